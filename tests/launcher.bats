# shellcheck disable=SC2154 # odd comes from helpers.bash
load helpers
# The launcher, root-report-in, runs PROG from its own directory.
launcher=${PROG%/*}/root-report-in

# needs_static: skips the case, once it has checked that the launcher
# refuses PROG, where PROG is dynamic (a sanitized build, or one with
# ROOT_REPORT_STATIC=OFF), or where qemu-user runs it.
needs_static() {
    if readelf -lW "$PROG" | grep -q 'program interpreter'; then
        run_prog 126 "$launcher" /
        is err 'root-report-in: %s: %s\n' "$PROG" \
            "dynamically linked: the root's own loader would run it; build it static"
        skip "$PROG is dynamic, and so refused"
    fi
    [[ -z ${EMULATOR:-} ]] || skip "qemu-user can't run a program from its descriptor (execveat)"
}

@test "a hostile root is reported, and stays as it was" {
    local root=$BATS_TEST_TMPDIR/root host=$BATS_TEST_TMPDIR/host pid
    [[ $(id -u) == 0 ]] || skip "needs root to change root; run the suite as root"
    needs_static
    # Each trap for a launcher that copied into the root or ran a path in it.
    mkdir -p "$host" "$root/proc/self/fd" "$root/lib64" "$root/lib" "$root/usr"
    ln -s "$host" "$root/tmp"
    ln -s /etc/passwd "$root/usr/root-report"
    for name in proc/self/fd/3 lib64/ld-linux-x86-64.so.2 lib/ld-linux.so.3 "${!odd[@]}"; do
        printf 'planted' >"$root/$name"
    done
    find "$root" -printf '%i %s %T@ %C@ %p\n' | sort >"$BATS_TEST_TMPDIR/before"
    # Nothing the caller holds open reaches the report, nor may it dump core.
    exec 7<"$host"
    USER=tester run_prog 0 "$launcher" "$root"
    report tester "$(listing "$root")" | is out
    is err ''
    strace -o /dev/null -e inject=getdents64:delay_enter=2000000:when=1 "$launcher" "$root" >/dev/null &
    until pid=$(pgrep -P $!) && [[ -e /proc/$pid/fd/3 ]]; do sleep 0.05; done
    ls /proc/"$pid"/fd | is /dev/stdin '0\n1\n2\n3\n'
    grep 'Max core file size' /proc/"$pid"/limits | tr -s ' ' | is /dev/stdin 'Max core file size 0 0 bytes \n'
    wait
    find "$root" -printf '%i %s %T@ %C@ %p\n' | sort | is before
    ls -A "$host" | is /dev/stdin ''
}

@test "what it can't run safely, or enter, gets one line and chroot's status" {
    local dir=$BATS_TEST_TMPDIR/bin pid
    run_prog 125 "$launcher"
    is err 'root-report-in: usage: root-report-in DIR\n'
    run_prog 125 "$launcher" / /
    is out ''
    run_prog 125 "$launcher" "$BATS_TEST_TMPDIR/none"
    is err 'root-report-in: %s: No such file or directory\n' "$BATS_TEST_TMPDIR/none"
    run_prog 125 "$launcher" "$PROG"
    is err 'root-report-in: %s: Not a directory\n' "$PROG"
    pid=$(sh -c 'echo $$')
    run_prog 125 "$launcher" "/proc/$pid/root"
    run_prog 125 setpriv --reuid 65534 --regid 65534 --clear-groups "$launcher" /
    is err 'root-report-in: /: Operation not permitted\n'

    # A report that the kernel would start through a path in the root, or
    # that someone else could change, or none.
    mkdir "$dir"
    cp "$launcher" "$dir/"
    cp "$launcher" "$dir/root-report"
    run_prog 126 "$dir/root-report-in" /
    is err 'root-report-in: %s: %s\n' "$dir/root-report" \
        "dynamically linked: the root's own loader would run it; build it static"
    printf '#!/bin/sh\n' >"$dir/root-report"
    run_prog 126 "$dir/root-report-in" /
    is err 'root-report-in: %s: %s\n' "$dir/root-report" "a script: the root's own interpreter would run it"
    cp "$PROG" "$dir/root-report"
    chmod g+w "$dir/root-report"
    run_prog 126 "$dir/root-report-in" /
    is err 'root-report-in: %s: %s\n' "$dir/root-report" "others than root and you can change it"
    rm "$dir/root-report"
    run_prog 127 "$dir/root-report-in" /
    is err 'root-report-in: %s: No such file or directory\n' "$dir/root-report"
}
