# shellcheck disable=SC2034 # prog and launcher are for the cases
# Shared by the bats files. The cases run PROG, the report, as "${prog[@]}",
# under valgrind's memcheck with MEMCHECK set: its log must stay empty.
PROG=$(realpath "$PROG")
prog=("$PROG")
launcher=${PROG%/*}/root-report-in # beside the report

setup() {
    exec 8>&2 # for returns' message, whatever the case does with stderr
    [[ ${MEMCHECK:-} ]] || return 0
    # A log that valgrind opened could take a closed standard output's place.
    exec 9>"$BATS_TEST_TMPDIR/memcheck"
    # No gdb server, whose pipe's name holds USER, which may be long.
    prog=(valgrind -q --error-exitcode=99 --leak-check=full --vgdb=no --log-fd=9 "$PROG")
    # valgrind can't run another machine's executable: it stops at once,
    # saying why; anything else is for the cases to find.
    local rc=0
    valgrind -q "$PROG" >/dev/null 2>"$BATS_TEST_TMPDIR/why" || rc=$?
    ((rc == 0)) || ! grep -q '^valgrind:' "$BATS_TEST_TMPDIR/why" ||
        skip "valgrind can't run $PROG: $(sed -n 's/^valgrind: *//; /./ { p; q; }' "$BATS_TEST_TMPDIR/why")"
}

teardown() {
    local dir
    for dir in "${mounted[@]}"; do umount "$dir"; done
    ! own_short || rm -rf "$short"
    [[ -z ${MEMCHECK:-} || ! -s $BATS_TEST_TMPDIR/memcheck ]] ||
        { cat "$BATS_TEST_TMPDIR/memcheck"; return 1; }
}

# returns STATUS CMD...: runs CMD, and fails unless it ends with STATUS.
returns() {
    local rc=0
    "${@:2}" || rc=$?
    ((rc == $1)) || { echo "status $rc, not $1: ${*:2}" >&8; return 1; }
}

# run_prog STATUS CMD...: returns STATUS CMD, its output in out and err.
run_prog() {
    returns "$@" >"$BATS_TEST_TMPDIR/out" 2>"$BATS_TEST_TMPDIR/err"
}

# is FILE [FORMAT [ARG...]]: FILE (out, err, or a path) holds exactly, byte
# for byte, what printf makes of FORMAT and the ARGs, or else standard input.
is() {
    local file=$1
    [[ $file == */* ]] || file=$BATS_TEST_TMPDIR/$file
    diff -u --text <(if (($# > 1)); then printf "${@:2}"; else cat; fi) "$file"
}

# report USER LISTING [LINE1]: the report for USER and the entry line
# LISTING ("unopened": none); line 1 is LINE1, / by default.
report() {
    printf '%s\nuser directory: %s\n' "${3-/}" "$1"
    [[ $2 == unopened ]] || printf 'contents of root:\n%s' "$2"
    printf '\n'
}

# listing DIR [NAME SHOWN]...: the entry line for DIR, read apart from the
# program, in the directory's order; each NAME given is written as its SHOWN.
listing() {
    perl -e 'my ($dir, %shown) = @ARGV; opendir(my $d, $dir) or die "$dir: $!\n";
             print "  ", $shown{$_} // $_ while defined($_ = readdir $d)' "$@"
}

# on_terminal COMMAND: runs COMMAND with standard output on a pseudo-terminal
# that script makes, and copies it out, with no CR added.
on_terminal() {
    script -qec true /dev/null </dev/null >/dev/null 2>&1 ||
        skip "needs a terminal, and script can't open a pseudo-terminal here"
    SHELL=/bin/bash script -qec "stty -onlcr; $1" /dev/null </dev/null
}

# Awkward names, each as a UTF-8 terminal shows it, spanning each class of
# byte and each side of each bound. Those of the loop show as they are.
declare -gA odd=([$'new\nline']='new?line' [$'title\e]0;TITLE\a']='title?]0;TITLE?' [$'tab\there']='tab?here'
    [$'1f\x1f 20~7e']='1f? 20~7e' [$'7f\x7f']='7f?' [$'80\x80']='80?' [$'bf\xbf']='bf?' [$'80-\xc2\x80']='80-?'
    [$'9f\xc2\x9f']='9f?' [$'csi\xc2\x9b']='csi?' [$'c0\xc0\x80']='c0??' [$'c1\xc1\xbf']='c1??' [$'ff\xff']='ff?'
    [$'e0\xe0\x9f\xbf']='e0???' [$'d800\xed\xa0\x80']='d800???' [$'dfff\xed\xbf\xbf']='dfff???' [$'cut\xe6\x97']='cut??'
    [$'f0\xf0\x8f\xbf\xbf']='f0????' [$'110000\xf4\x90\x80\x80']='110000????' [$'f5\xf5\x80\x80\x80']='f5????'
    [$'f8\xf8\x9b\x80\x80']='f8????' [$'c3c3\xc3\xc3']='c3c3??' [$'61c\xd8\x9c']='61c?' [$'200e\xe2\x80\x8e']='200e?'
    [$'200f\xe2\x80\x8f']='200f?' [$'2028\xe2\x80\xa8']='2028?' [$'202e\xe2\x80\xae']='202e?'
    [$'2066\xe2\x81\xa6']='2066?' [$'2069\xe2\x81\xa9']='2069?')
for odd_name in 'two  blanks' -n '%s%n%%' 'back\slash' .hidden $'a0\xc2\xa0' $'7ff\xdf\xbf' $'800\xe0\xa0\x80' \
    $'d7ff\xed\x9f\xbf' $'e000\xee\x80\x80' $'fffd\xef\xbf\xbd' $'10000\xf0\x90\x80\x80' 😀 Л2J \
    $'10ffff\xf4\x8f\xbf\xbf' $'61b\xd8\x9b' $'61d\xd8\x9d' $'200d\xe2\x80\x8d' $'2010\xe2\x80\x90' \
    $'2027\xe2\x80\xa7' $'202f\xe2\x80\xaf' $'2065\xe2\x81\xa5' $'206a\xe2\x81\xaa'; do
    odd[$odd_name]=$odd_name
done

# odd_names DIR: makes DIR hold those names, and more than 8 KiB of them.
odd_names() {
    local name
    mkdir -p "$1"
    for name in "${!odd[@]}" name-of-twenty-{001..450}; do
        touch "$1/$name"
    done
}

# own_mounts: true in the mount namespace that tests/with-own-mounts made.
own_mounts() { [[ -n ${TEST_MOUNT_NS:-} && $(readlink /proc/self/ns/mnt) == "$TEST_MOUNT_NS" ]]; }

# make_root DIR: makes DIR a root for chroot, with the program as /bin/test,
# the libraries its own loader lists, and /proc, which a sanitized build reads.
make_root() {
    local loader libs lib
    [[ $(id -u) == 0 ]] || skip "needs root to chroot; run the suite as root"
    [[ -z ${MEMCHECK:-} ]] || skip "runs the program in a chroot, which holds no valgrind"
    own_mounts ||
        skip "needs a mount namespace of its own, which tests/with-own-mounts gives root where unshare works"
    mkdir -p "$1/bin" "$1/proc"
    cp "$PROG" "$1/bin/test"
    loader=$(readelf -lW "$PROG" | sed -n 's/.*program interpreter: \(.*\)]$/\1/p')
    if [[ $loader ]]; then
        libs=$("$loader" --list "$PROG")
        for lib in $(grep -o '/[^ ]*' <<<"$libs"); do
            cp -L --parents "$lib" "$1"
        done
    fi
    mount_in "$1/proc" -t proc proc || skip "can't mount /proc in the test root"
}

# mount_in DIR MOUNT-ARG...: mounts on DIR, for teardown to unmount.
mount_in() { mount "${@:2}" "$1" && mounted=("$1" "${mounted[@]}"); }
mounted=()

# inject RULE CMD...: runs CMD with one system call failing as RULE tells,
# e.g. openat:error=EACCES. LeakSanitizer can't work under ptrace.
inject() {
    local rule=$1
    shift
    ASAN_OPTIONS=detect_leaks=0 strace -o /dev/null -f -e inject="$rule" "$@"
}

# dir_of_length N: makes, and prints, a directory whose real path is N bytes
# long. Run it as dir=$(dir_of_length N), so that a failure fails the test.
short=/tmp/root-report-test.$$
own_short() { [[ -d $short && ! -L $short && -O $short ]]; }
dir_of_length() {
    local dir
    dir=$(realpath "$BATS_TEST_TMPDIR")/
    if (($1 <= ${#dir})); then
        # Made by this test's own earlier call, or now; never another's.
        own_short || mkdir -m 0700 "$short" || return 1
        dir=$(realpath "$short")/
    fi
    (($1 > ${#dir})) || { echo "$dir is $1 bytes or longer" >&2; return 1; }
    dir+=$(printf 'd%.0s' $(seq $(($1 - ${#dir}))))
    mkdir -p "$dir"
    echo "$dir"
}
