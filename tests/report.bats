# shellcheck disable=SC2154 # prog, launcher and odd come from helpers.bash
load helpers

@test "from anywhere, with arguments, any USER: it reports the root" {
    mkdir "$BATS_TEST_TMPDIR/elsewhere"
    cd "$BATS_TEST_TMPDIR/elsewhere"
    USER=tester run_prog 0 "${prog[@]}" -l --help /tmp
    report tester "$(listing /)" | is out
    is err ''
    # USER as it stands: empty, unset, or holding % signs.
    USER='' run_prog 0 "${prog[@]}"
    report '' "$(listing /)" | is out
    run_prog 0 env -u USER "${prog[@]}"
    report '' "$(listing /)" | is out
    is err ''
    USER='%s%n%d 100%' run_prog 0 "${prog[@]}"
    report '%s%n%d 100%' "$(listing /)" | is out
}

@test "names are written byte for byte, in stream order, past one buffer" {
    local root=$BATS_TEST_TMPDIR/root
    make_root "$root"
    odd_names "$root"
    USER=tester run_prog 0 chroot "$root" /bin/test
    report tester "$(listing "$root")" | is out

    # A failed read is reported after the whole listing, not inside it.
    USER=tester inject getdents64:error=EIO:when=2 -P "$(realpath "$root")" chroot "$root" /bin/test \
        >"$BATS_TEST_TMPDIR/both" 2>&1
    { report tester "$(listing "$root")"; echo 'readdir() error: Input/output error'; } | is both

    # A write that fails mid-listing must not pass for a failed read.
    returns 1 chroot "$root" /bin/test >/dev/full 2>"$BATS_TEST_TMPDIR/err"
    is err 'write error: No space left on device\n'
}

@test "on a terminal, what could control it shows as ?" {
    local dir root=$BATS_TEST_TMPDIR/root utf8=() c=() name
    # Line 1 too, where a failed chdir left the program. Standard output
    # alone is the terminal.
    dir=$(dir_of_length 90)
    mkdir "$dir/"$'\e[1m'
    cd "$dir/"$'\e[1m'
    export -f inject
    USER=$'\e]0;T\a\tcaf\xc3\xa9\xc2\x9b\xff' LC_ALL=C.UTF-8 on_terminal \
        "inject chdir:error=EACCES $(printf '%q ' "${prog[@]}") 2>/dev/null </dev/null" >"$BATS_TEST_TMPDIR/out"
    report '?]0;T??café??' "$(listing /)" "$dir/?[1m" | is out
    # The character set: the first of LC_ALL, LC_CTYPE and LANG set and not
    # empty, naming UTF-8 in full, up to a modifier.
    on_terminal "for set in LANG=C.UTF-8 LC_CTYPE=de_DE.UTF-8@euro LANG=C.utf8 '' LANG=C.UTF-89 LANG=C.U8 \
        'LC_ALL=C LANG=C.UTF-8'; do env -u LC_ALL -u LC_CTYPE -u LANG USER=é \$set $(printf '%q ' "${prog[@]}")
        done" | sed -n '/^user directory: /p' | is /dev/stdin 'user directory: %s\n' é é é ?? ?? ?? ??

    # The names, through the launcher: in UTF-8, and in C, where each byte
    # from 0x80 up shows as '?'. A leak check can't work inside a root.
    export ASAN_OPTIONS=detect_leaks=0
    odd_names "$root"
    for name in "${!odd[@]}"; do
        utf8+=("$name" "${odd[$name]}")
        c+=("$name" "$(printf %s "$name" | LC_ALL=C tr -c ' -~' '?')")
    done
    USER=tester on_terminal "env LC_ALL= LC_CTYPE=de_DE.utf8 LANG=C $(printf '%q ' "$launcher" "$root")" \
        >"$BATS_TEST_TMPDIR/out"
    report tester "$(listing "$root" "${utf8[@]}")" | is out
    USER=tester on_terminal "env LC_ALL=POSIX LC_CTYPE=C.UTF-8 $(printf '%q ' "$launcher" "$root")" >"$BATS_TEST_TMPDIR/out"
    report tester "$(listing "$root" "${c[@]}")" | is out
}

@test "entries numbered past 2^32 are listed" {
    # Through an overlay whose upper layer is another file system, where a
    # 32-bit readdir without 64-bit inode numbers fails.
    local root=$BATS_TEST_TMPDIR/root wide=$BATS_TEST_TMPDIR/wide
    make_root "$root"
    odd_names "$root"
    mkdir "$wide" "$wide.layers"
    mount_in "$wide.layers" -t tmpfs tmpfs
    mkdir "$wide.layers/upper" "$wide.layers/work"
    mount_in "$wide" -t overlay overlay -o "xino=on,lowerdir=$root,upperdir=$wide.layers/upper,workdir=$wide.layers/work" &&
        mount_in "$wide/proc" -t proc proc &&
        perl -e 'exit !((stat $ARGV[0])[1] > 2**32)' "$wide/bin" ||
        skip "no overlay here numbers its entries past 2^32"
    USER=tester run_prog 0 chroot "$wide" /bin/test
    report tester "$(listing "$wide")" | is out
    is err ''
}
