# shellcheck disable=SC2154 # launcher and short come from helpers.bash
load helpers

# refuses WHAT WHY COMMAND...: COMMAND fails with status 125 and one line.
refuses() {
    run_prog 125 "${@:3}"
    is err 'root-report-in: %s: %s\n' "$1" "$2"
    is out ''
}

export ASAN_OPTIONS=detect_leaks=0 # it needs /proc and ptrace, which a look drops
# As root, what holds for any user runs as long, differing ids.
as_user=() users_launcher=$launcher user_ids=$(id -u):$(id -g)
for_users() {
    own_short || mkdir -m 0755 "$short"
    [[ $(id -u) == 0 ]] || return 0
    user_ids=1234567:7654321
    as_user=(setpriv --reuid 1234567 --regid 7654321 --clear-groups)
    users_launcher=$short/root-report-in
    cp "$launcher" "$users_launcher"
}
need_user_namespace() {
    [[ -z ${EMULATOR:-} ]] && "${as_user[@]}" unshare --user true 2>/dev/null ||
        skip "a user's look needs a user namespace, which qemu-user's threads, a chroot, or the system forbid here"
}

# in_root_only TRACE DIR: strace -f saw cores limited, DIR opened once, root
# changed, then no path but / or . looked up.
in_root_only() {
    [[ -z ${EMULATOR:-} ]] || return 0
    ((EUID == 0)) || skip "only root's strace can read what a look, which can't be dumped, looks up"
    awk -v dir="\"$2\"" '{ pid = $1; sub(/^[0-9]+ +/, "") } /^execve\(/ { next }
        /RLIMIT_CORE, \{rlim_cur=0, rlim_max=0}/ { print "core" } index($0, dir) { print "DIR" }
        /^chroot\(/ { on[pid] = 1; print "chroot"; next }
        on[pid] && match($0, /"[^"]*"/) && substr($0, RSTART, RLENGTH) !~ /^"[\/.]?"$/' "$1" |
        is /dev/stdin 'core\nDIR\nchroot\n'
}

@test "a hostile root is reported, and stays as it was" {
    local root=$BATS_TEST_TMPDIR/root host=$BATS_TEST_TMPDIR/host tunables
    # Traps for a look that wrote into the root, followed its links, ran its
    # loader, or read what the C library reads lazily (FIFOs, which hang).
    mkdir -p "$host" "$root/proc/self/fd" "$root/lib64" "$root/lib" "$root/sys/kernel/mm/transparent_hugepage"
    ln -s "$host" "$root/tmp"
    ln -s relative/name "$root/proc/self/exe"
    echo planted | tee "$root"/{proc/self/fd/3,lib64/ld-linux-x86-64.so.2,lib/ld-linux.so.3} >/dev/null
    mkfifo "$root/proc/meminfo" "$root/sys/kernel/mm/transparent_hugepage/enabled"
    find "$root" -printf '%i %s %T@ %C@ %p\n' | sort >"$BATS_TEST_TMPDIR/before"
    # Told to, the allocator reads those FIFOs' paths when first used.
    # The second reads the root from outside, as where it may not change root.
    local from_outside=()
    for tunables in glibc.malloc.hugetlb=1 glibc.malloc.hugetlb=2; do
        GLIBC_TUNABLES=$tunables USER=tester run_prog 0 timeout 20 strace -f \
            -o "$BATS_TEST_TMPDIR/trace.$tunables" -e trace=%file,/rlimit "${from_outside[@]}" "$launcher" "$root"
        report tester "$(listing "$root")" | is out
        from_outside=(-e inject=chroot:error=EPERM)
    done
    find "$root" -printf '%i %s %T@ %C@ %p\n' | sort | is before
    ls -A "$host" | is /dev/stdin ''
    for trace in "$BATS_TEST_TMPDIR"/trace.*; do in_root_only "$trace" "$root"; done
}

@test "a look holds no core, nothing of the caller's, and can't be read" {
    local pid
    # Seen while its first read waits 3 s; by root, which descriptors it holds.
    for_users
    need_user_namespace
    exec 7<"$BATS_TEST_TMPDIR"
    "${as_user[@]}" strace -f -o /dev/null -e inject=getdents64:delay_enter=3000000:when=1 \
        "$users_launcher" / >/dev/null &
    for _ in {1..100}; do
        pid=$(pgrep -x -P "$(pgrep -x -P $! root-report-in)" root-report-in) &&
            ! "${as_user[@]}" cat "/proc/$pid/environ" >/dev/null 2>&1 && break
        sleep 0.01
    done
    run_prog 1 "${as_user[@]}" cat "/proc/$pid/environ"
    is err 'cat: /proc/%s/environ: Permission denied\n' "$pid"
    grep 'Max core file size' "/proc/$pid/limits" | tr -s ' ' | is /dev/stdin 'Max core file size 0 0 bytes \n'
    [[ $(id -u) != 0 ]] || find "/proc/$pid/fd" -mindepth 1 -printf '%f\n' | grep -vx '[0-3]' | is /dev/stdin ''
    wait
}

@test "what it can't enter: one line, status 125; else the report's status" {
    local usage='root-report-in [--json] [--timeout SECONDS] DIR... | --every-root'
    refuses usage "$usage" "$launcher"
    refuses usage "$usage" "$launcher" -x
    refuses -x 'No such file or directory' "$launcher" -- -x
    refuses "$PROG" 'Not a directory' "$launcher" "$PROG"
    refuses /proc/0/root 'No such file or directory' "$launcher" /proc/0/root
    run_prog 125 "$launcher" --json /proc/0/root
    is out '{"root":"/proc/0/root","cwd":null,"user":null,"entries":null,"errors":["%s"],"status":125}\n' \
        'root-report-in: /proc/0/root: No such file or directory'
    is err ''
    # DIR as the report shows names, on a terminal; as it is elsewhere.
    local file=$BATS_TEST_TMPDIR/$'\e]0;T\a\xc2\x9b'
    touch "$file"
    LC_ALL=C.UTF-8 on_terminal "$(printf '%q ' "$launcher" "$file") 2>&1 >/dev/null" |
        is /dev/stdin 'root-report-in: %s/?]0;T??: Not a directory\n' "$BATS_TEST_TMPDIR"
    LC_ALL=C.UTF-8 on_terminal "$(printf '%q ' "$launcher" "$file") 2>$(printf %q "$BATS_TEST_TMPDIR/err")" |
        is /dev/stdin ''
    is err 'root-report-in: %s: Not a directory\n' "$file"
    # What an ordinary user can't read.
    for_users
    refuses /proc/1/root 'Permission denied' "${as_user[@]}" "$users_launcher" /proc/1/root
    # Ids apart, as set-user-ID makes them; a secure run, as a file
    # capability makes it, but for qemu-user, which gets it.
    local id
    for id in uid gid; do
        refuses / 'refused: set-user-ID or set-group-ID' inject "/^get${id}(32)?\$:retval=12345" "$launcher" /
    done
    [[ $(id -u) != 0 || -n ${EMULATOR:-} ]] || { setcap cap_dac_read_search+ep "$users_launcher" &&
        refuses / 'refused: set-user-ID or set-group-ID' "${as_user[@]}" "$users_launcher" /; }

    for id in / --help --version; do
        returns 1 "$launcher" "$id" >/dev/full 2>"$BATS_TEST_TMPDIR/err"
        is err 'write error: No space left on device\n'
    done
    run_prog 0 "$launcher" --help
    grep -qxF 'usage: root-report-in [--json] [--timeout SECONDS] DIR...' "$BATS_TEST_TMPDIR/out"
    is err ''
    run_prog 0 "$launcher" --version
    is out 'root-report-in %s\n' "$(sed -n '1s/^root-report (\(.*\)) .*/\1/p' "$BATS_TEST_DIRNAME/../debian/changelog")"
}

@test "a look has the caller's own rights, no more, no fewer" {
    local tree=$short/tree listing
    for_users
    mkdir -p "$tree/dir"
    listing=$(listing "$tree")
    exec 6<"$tree"
    chmod 000 "$tree"
    # looks_in COMMAND...: COMMAND reports the tree, by path and by descriptor.
    looks_in() {
        for dir in "$tree" /dev/fd/6; do
            USER=tester run_prog 0 "$@" "$dir"
            report tester "$listing" | is out
        done
    }
    # Root: another user's tree, closed to all. A user: its own.
    [[ $(id -u) != 0 ]] || { chown 65534:65534 "$tree" && looks_in "$launcher"; }
    need_user_namespace
    chown "$user_ids" "$tree"
    looks_in "${as_user[@]}" "$users_launcher"
    # Where it may not make a user namespace, it reads the tree from outside,
    # with the rights of ls: its own tree of mode 000 is closed to it.
    local outside="read without entering it: can't make a user namespace: Operation not permitted"
    USER=tester run_prog 0 inject unshare:error=EPERM "${as_user[@]}" "$users_launcher" "$tree"
    report tester unopened | is out
    is err 'root-report-in: %s: %s\nopendir() error: Permission denied\n' "$tree" "$outside"
    chmod 0755 "$tree"
    looks_in inject unshare:error=EPERM "${as_user[@]}" "$users_launcher"
    is err 'root-report-in: /dev/fd/6: %s\n' "$outside"
    # Root without the capability to change root; a removed root shows as inside.
    [[ $(id -u) == 0 ]] || skip "needs root to give a tree to another user"
    outside="read without entering it: can't change root: Operation not permitted"
    USER=tester run_prog 0 setpriv --inh-caps=-sys_chroot --bounding-set=-sys_chroot "$launcher" "$tree"
    report tester "$listing" | is out
    is err 'root-report-in: %s: %s\n' "$tree" "$outside"
    mkdir "$tree/gone" && exec 5<"$tree/gone" && rmdir "$tree/gone"
    USER=tester run_prog 0 setpriv --inh-caps=-sys_chroot --bounding-set=-sys_chroot "$launcher" --json /dev/fd/5
    is out '{"root":"/dev/fd/5","cwd":"","user":"tester","entries":[],"errors":["%s","%s"],"status":0}\n' \
        "root-report-in: /dev/fd/5: $outside" 'getcwd() error: No such file or directory'
    # A user's look into a tree it may enter, not read.
    [[ $(id -u) == 0 ]] || skip "needs root to give a tree to another user"
    chown 0:0 "$tree" && chmod 0711 "$tree"
    USER=tester run_prog 0 "${as_user[@]}" "$users_launcher" "$tree"
    report tester unopened | is out
    is err 'opendir() error: Permission denied\n'
    # In one file, as with root-report, each root's error line comes first.
    USER=tester "${as_user[@]}" "$users_launcher" "$tree" "$tree" >"$BATS_TEST_TMPDIR/both" 2>&1
    { echo 'opendir() error: Permission denied'; printf '==> %s <==\n' "$tree"; report tester unopened
      echo 'opendir() error: Permission denied'; printf '\n==> %s <==\n' "$tree"; report tester unopened; } | is both
}

@test "several roots: each after a header; one held forever is given up on" {
    local tree=$BATS_TEST_TMPDIR/tree fuse=$BATS_TEST_TMPDIR/fuse server out
    mkdir -p "$tree/a" "$fuse"
    USER=tester run_prog 0 "$launcher" "$tree" "$tree"
    { printf '==> %s <==\n' "$tree"; report tester "$(listing "$tree")"
      printf '\n==> %s <==\n' "$tree"; report tester "$(listing "$tree")"; } | is out
    # A root whose server answers all but the read of its entries.
    [[ $(id -u) == 0 ]] || skip "needs root to mount a FUSE file system"
    coproc server { exec timeout 60 "$BATS_TEST_DIRNAME/fuse-root" "$fuse"; }
    read -r -u "${server[0]}" out && [[ $out == mounted ]]
    out=$(USER=tester timeout 5 "$launcher" --timeout 2 "$fuse" "$tree" 2>"$BATS_TEST_TMPDIR/err") || status=$?
    ((status == 124))
    # What the look found before the read reaches the caller.
    { printf '==> %s <==\n' "$fuse"; report tester ''; printf '\n==> %s <==\n' "$tree"
      report tester "$(listing "$tree")"; } | is /dev/stdin '%s\n' "$out"
    is err 'root-report-in: %s: no answer in 2 s\n' "$fuse"
    # Under qemu-user, a second look, while the first is held, sends nothing.
    USER=tester run_prog 124 "$launcher" --json --timeout 2 "$fuse"
    [[ -n ${EMULATOR:-} ]] ||
        is out '{"root":"%s","cwd":"/","user":"tester","entries":[],"errors":["%s"],"status":124}\n' \
            "$fuse" "root-report-in: $fuse: no answer in 2 s"
    kill "$server_PID"
    wait "$server_PID" || true
    umount -l "$fuse" # the look it held may be ending still
}

@test "--json: every name back byte for byte, in printable ASCII alone" {
    local root=$BATS_TEST_TMPDIR/root byte
    odd_names "$root"
    for byte in {1..255}; do
        ((byte == 0x2e || byte == 0x2f)) || touch "$root/$(printf "\\x$(printf %x "$byte")")"
    done
    USER=$'caf\xc3\xa9\xff' strace -f -o "$BATS_TEST_TMPDIR/trace" -e trace=%file,/rlimit \
        "$launcher" --json "$root" >"$BATS_TEST_TMPDIR/out"
    LC_ALL=C grep -n '[^ -~]' "$BATS_TEST_TMPDIR/out" | is /dev/stdin ''
    perl -e 'opendir(my $d, $ARGV[0]) or die; print unpack("H*", $_), "\n" while defined($_ = readdir $d)' "$root" |
        is /dev/stdin '%s\n' "$(python3 -c 'import json, sys
report = json.load(open(sys.argv[1]))
text = lambda value: bytes(value) if isinstance(value, list) else value.encode()
assert (report["root"], report["cwd"], text(report["user"])) == (sys.argv[2], "/", b"caf\xc3\xa9\xff"), report
assert (report["errors"], report["status"]) == ([], 0), report
print("\n".join(text(name).hex() for name in report["entries"]))' "$BATS_TEST_TMPDIR/out" "$root")"
    in_root_only "$BATS_TEST_TMPDIR/trace" "$root"
}

@test "--every-root: each root once, after its lowest process ID" {
    local dir pids=() lowest
    for_users
    need_user_namespace
    mkdir -p "$short/one/a" "$short/two/b"
    # As the user: two processes in one root, one in another, one in its own
    # mount namespace.
    for dir in one one two; do
        "${as_user[@]}" unshare -r perl -e 'chroot $ARGV[0] or die; sleep 60' "$short/$dir" &
        pids+=($!)
    done
    "${as_user[@]}" unshare -rm sleep 60 &
    pids+=($!)
    lowest=$((pids[0] < pids[1] ? pids[0] : pids[1]))
    for dir in 0 1 2; do
        until [[ $(readlink "/proc/${pids[$dir]}/root") == "$short"/* ]]; do sleep 0.01; done
    done
    # As the user, and as the caller, which may be root.
    "${as_user[@]}" "$users_launcher" --every-root --json >"$BATS_TEST_TMPDIR/out"
    "$launcher" --every-root --json >"$BATS_TEST_TMPDIR/err"
    kill "${pids[@]}"
    python3 -c 'import json, sys
for output in sys.argv[1], sys.argv[3]:
  reports = [json.loads(line) for line in open(output)]
  names = lambda report: sorted(report["entries"] or [])
  host = sorted(__import__("os").listdir("/") + [".", ".."])
  for entries, root in ([".", "..", "a"], sys.argv[2]), ([".", "..", "b"], None), (host, None):
    found = [report["root"] for report in reports if names(report) == entries]
    assert len(found) == 1 and root in (None, found[0]), (entries, found)' \
        "$BATS_TEST_TMPDIR/out" "/proc/$lowest/root" "$BATS_TEST_TMPDIR/err"
    # Its own root, when it comes first: without CAP_SYS_PTRACE, a look may
    # not open the launcher's /proc entries.
    [[ $(id -u) == 0 ]] || skip "needs root to make a process ID namespace"
    USER=tester run_prog 0 unshare -pf --mount-proc setpriv --inh-caps=-sys_ptrace \
        --bounding-set=-sys_ptrace "$launcher" --every-root
    report tester "$(listing /)" | is out
}
