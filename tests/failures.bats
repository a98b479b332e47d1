# shellcheck disable=SC2154 # prog and launcher come from helpers.bash
load helpers

@test "a root that can't be opened: error line, empty line, status 0" {
    local root=$BATS_TEST_TMPDIR/root run
    if [[ $(id -u) == 0 && -z ${MEMCHECK:-} ]] && own_mounts; then
        # A real failure: a root that can be entered but not read.
        make_root "$root"
        chmod 0711 "$root"
        run=(chroot --userspec=65534:65534 "$root" /bin/test)
    else
        run=(inject openat:error=EACCES -P / "${prog[@]}")
    fi
    USER=tester run_prog 0 "${run[@]}"
    report tester unopened | is out
    is err 'opendir() error: Permission denied\n'

    # In one file the error line comes first: stdout waits in its buffer.
    USER=tester "${run[@]}" >"$BATS_TEST_TMPDIR/both" 2>&1
    { echo 'opendir() error: Permission denied'; report tester unopened; } | is both
}

@test "a read that fails part way ends the entry line and is reported" {
    # The first read returns every entry of a small root; the second fails.
    USER=tester run_prog 0 inject getdents64:error=EIO:when=2 -P / "${prog[@]}"
    report tester "$(listing /)" | is out
    is err 'readdir() error: Input/output error\n'

    # A close that fails too must not change the read's reason.
    USER=tester run_prog 0 inject getdents64:error=EIO:when=1 -e inject=close:error=EINTR -P / "${prog[@]}"
    report tester '' | is out
    is err 'readdir() error: Input/output error\n'

    # In one file the error line follows the report, a look's too.
    USER=tester inject getdents64:error=EIO:when=2 -P / "${prog[@]}" >"$BATS_TEST_TMPDIR/both" 2>&1
    { report tester "$(listing /)"; echo 'readdir() error: Input/output error'; } | is both
    returns 1 inject getdents64:error=EIO:when=2 -P / "${prog[@]}" >/dev/full 2>"$BATS_TEST_TMPDIR/err"
    is err 'readdir() error: Input/output error\nwrite error: No space left on device\n'
    ((EUID == 0)) || skip "only root's strace can fail a look's read: a look can't be dumped"
    USER=tester inject getdents64:error=EIO:when=2 -P / "$launcher" / >"$BATS_TEST_TMPDIR/both" 2>&1
    { report tester "$(listing /)"; echo 'readdir() error: Input/output error'; } | is both
}

@test "a failed chdir: a path of 99 bytes is line 1; of 100, the getcwd error" {
    local dir
    dir=$(dir_of_length 99)
    cd "$dir"
    USER=tester run_prog 0 inject chdir:error=EACCES "${prog[@]}"
    report tester "$(listing /)" "$dir" | is out
    is err ''

    dir=$(dir_of_length 100)
    cd "$dir"
    USER=tester run_prog 0 inject chdir:error=EACCES "${prog[@]}"
    report tester "$(listing /)" '' | is out
    is err 'getcwd() error: Numerical result out of range\n'
}

# long_users BLOCK: USERs for a report that fills a buffer of BLOCK bytes
# just before the final newline, and for one that first fills it at the
# first entry, where a stale errno could pass for a read error. Lines 1 to 3
# hold 37 bytes besides USER. The buffer is the block size, at most 8 KiB.
long_users() {
    local buffer=$(($1 < 8192 ? $1 : 8192)) size
    for size in $((buffer - 37 - $(listing / | wc -c))) $((buffer - 38)); do
        ((size > 0)) || return 1
        printf 'u%.0s' $(seq "$size")
        printf '\n'
    done
}

@test "a full device, a closed output, a failed close: status 1 and why" {
    local user users out=$BATS_TEST_TMPDIR/out
    users=$(long_users "$(stat -L -c %o /dev/full)")
    for user in tester $users; do
        USER=$user returns 1 "${prog[@]}" >/dev/full 2>"$BATS_TEST_TMPDIR/err"
        is err 'write error: No space left on device\n'
    done
    returns 1 "${prog[@]}" >&- 2>"$BATS_TEST_TMPDIR/err"
    is err 'write error: Bad file descriptor\n'
    # A file system that kept the write back; -P fails only stdout's close.
    returns 1 inject close:error=EDQUOT -P "$out" "${prog[@]}" >"$out" 2>"$BATS_TEST_TMPDIR/err"
    is err 'write error: Disk quota exceeded\n'
}

@test "a pipe whose reader has gone: the write error, or SIGPIPE's status" {
    local fifo=$BATS_TEST_TMPDIR/fifo
    mkfifo "$fifo"
    # Open for reading and writing, so that the open for writing doesn't
    # block; closing the reader then leaves the writer alone.
    exec 6<>"$fifo" 7>"$fifo" 6<&-
    returns 1 env --ignore-signal=PIPE "${prog[@]}" >&7 2>"$BATS_TEST_TMPDIR/err"
    is err 'write error: Broken pipe\n'
    # With the default SIGPIPE, the signal ends it quietly.
    returns 141 env --default-signal=PIPE "${prog[@]}" >&7 2>"$BATS_TEST_TMPDIR/err"
    exec 7>&-
    is err ''
}

@test "a write that fails once: status 1 and the first failure's reason" {
    # The first failure's reason, not that of the failed close after it.
    local out=$BATS_TEST_TMPDIR/out user users when
    : >"$out"
    users=$(long_users "$(stat -c %o "$out")")
    for user in $users; do
        USER=$user returns 1 inject write:error=EAGAIN:when=1 -e inject=close:error=EDQUOT -P "$out" \
            "${prog[@]}" >"$out" 2>"$BATS_TEST_TMPDIR/err"
        is err 'write error: Resource temporarily unavailable\n'
    done
    # On a terminal each line is written as it ends: on line 1, 2 or 3.
    export -f inject
    for when in 1 2 3; do
        : >"$BATS_TEST_TMPDIR/err"
        returns 1 on_terminal "inject write:error=EAGAIN:when=$when -P \"\$(tty)\" $(printf '%q ' "${prog[@]}") \
            2>$(printf %q "$BATS_TEST_TMPDIR/err")" >/dev/null
        is err 'write error: Resource temporarily unavailable\n'
    done
}
