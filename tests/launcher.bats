load helpers
# The launcher, root-report-in, runs PROG from its own directory.
launcher=${PROG%/*}/root-report-in
dynamic="dynamically linked: the root's own loader would run it; build it static"

# refuses STATUS WHAT WHY COMMAND...: COMMAND fails so, with one line.
refuses() {
    run_prog "$1" "${@:4}"
    is err 'root-report-in: %s: %s\n' "$2" "$3"
    is out ''
}

@test "a hostile root is reported, and stays as it was" {
    local root=$BATS_TEST_TMPDIR/root host=$BATS_TEST_TMPDIR/host pid
    [[ $(id -u) == 0 ]] || skip "needs root to change root; run the suite as root"
    ! readelf -lW "$PROG" | grep -q 'program interpreter' || skip "$PROG is dynamic, which it refuses"
    [[ -z ${EMULATOR:-} ]] || skip "qemu-user can't run a program from its descriptor (execveat)"
    # Traps for a launcher that copied into the root, or ran a path in it.
    mkdir -p "$host" "$root/proc/self/fd" "$root/lib64" "$root/lib"
    ln -s "$host" "$root/tmp"
    echo planted | tee "$root"/{proc/self/fd/3,lib64/ld-linux-x86-64.so.2,lib/ld-linux.so.3} >/dev/null
    find "$root" -printf '%i %s %T@ %C@ %p\n' | sort >"$BATS_TEST_TMPDIR/before"
    USER=tester run_prog 0 "$launcher" "$root"
    report tester "$(listing "$root")" | is out
    # Nothing the caller holds open reaches the report, nor may it dump core:
    # seen while its first read of the root waits 3 s.
    exec 7<"$host"
    strace -o /dev/null -e inject=getdents64:delay_enter=3000000:when=1 "$launcher" "$root" >/dev/null &
    for _ in {1..300}; do
        pid=$(pgrep -P $!) && [[ $(readlink /proc/"$pid"/exe) == "$PROG" && -e /proc/$pid/fd/3 ]] && break || sleep 0.01
    done
    ls /proc/"$pid"/fd | is /dev/stdin '0\n1\n2\n3\n'
    grep 'Max core file size' /proc/"$pid"/limits | tr -s ' ' | is /dev/stdin 'Max core file size 0 0 bytes \n'
    wait
    find "$root" -printf '%i %s %T@ %C@ %p\n' | sort | is before
    ls -A "$host" | is /dev/stdin ''
}

@test "what it can't enter or run safely: one line, and chroot's status" {
    local dir=$BATS_TEST_TMPDIR/bin
    refuses 125 usage 'root-report-in DIR' "$launcher"
    refuses 125 usage 'root-report-in DIR' "$launcher" / /
    refuses 125 "$PROG" 'Not a directory' "$launcher" "$PROG"
    refuses 125 /proc/0/root 'No such file or directory' "$launcher" /proc/0/root
    refuses 125 / 'Operation not permitted' setpriv --reuid 65534 --regid 65534 --clear-groups "$launcher" /
    # A report the kernel would start through a path in the root, one that
    # others could change, and none.
    install -D "$launcher" "$dir/root-report-in"
    cp "$launcher" "$dir/root-report"
    refuses 126 "$dir/root-report" "$dynamic" "$dir/root-report-in" /
    printf '#!/bin/sh\n' >"$dir/root-report"
    refuses 126 "$dir/root-report" "a script: the root's own interpreter would run it" "$dir/root-report-in" /
    install -m 0775 "$PROG" "$dir/root-report"
    refuses 126 "$dir/root-report" 'others than its owner can change it' "$dir/root-report-in" /
    rm "$dir/root-report"
    refuses 127 "$dir/root-report" 'No such file or directory' "$dir/root-report-in" /
}
