# Read by bats once, before any case. It stops the run, in one line, when
# PROG is not an executable or a tool the cases run is missing. A failing
# setup_suite would show instead as a failed case, with bats's trace.
stop() {
    echo "$1" >&2
    trap - EXIT
    exit 1
}
[[ -f ${PROG:-} && -x $PROG ]] ||
    stop "PROG=${PROG:-}: no executable there; set PROG to the built one, e.g. PROG=build/bin/root-report"
missing=()
# Root gives the launcher a file capability, with setcap.
for tool in perl python3 readelf strace script pgrep setpriv timeout ${MEMCHECK:+valgrind} $( ((EUID)) || echo setcap); do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
((${#missing[@]} == 0)) || stop "not found: ${missing[*]}; tools/deps test installs every tool the tests need"

setup_suite() { :; }
