// root-report-in [--json] [--timeout SECONDS] DIR... | --every-root: writes
// root-report's report for other roots: trees, or /proc/PID/root of running
// processes. A child looks into each root (look.h) and sends the report's
// parts here, which this process writes as root-report would, or as JSON.
// A root's file system may hold its child forever: this process never waits
// on one, and gives up on a child after a deadline.
//
// It ends with status 125 when it can't start, with one line on standard
// error and nothing on standard output. Otherwise the status is the
// roots': 1 when the output could not be written; else 125 when a root
// could not be entered; else 124 when one was given up on; else 0.

#include "look.h"

#include <ctime>

#include <poll.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

static constexpr int given_up = 124;
// volatile, so that the compiler can't drop the allocation that sets the
// allocator up.
static void *volatile primed;

static const char usage[] =
    "usage: root-report-in [--json] [--timeout SECONDS] DIR...\n"
    "       root-report-in [--json] [--timeout SECONDS] --every-root\n"
    "       root-report-in --help | --version\n"
    "Shows root-report's report for each root DIR: a tree, or /proc/PID/root\n"
    "for the root of process PID; with --every-root, for each root that the\n"
    "processes of this machine have. It runs nothing of a root, and writes\n"
    "nothing into it.\n"
    "  --json             one JSON object per root, one per line\n"
    "  --timeout SECONDS  give up on a root after SECONDS, 10 by default\n"
    "Status: 0; 1 when the output could not be written; else 125 when it\n"
    "can't start or enter a root; else 124 when it gave up on one.\n";

// Says what stops the run, or a root's look, and why, and returns the
// status for it. WHAT may be DIR, shown as the report shows a name.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): in the order shown
static int fail(const char *what, const char *why)
{
    (void)fputs("root-report-in: ", stderr);
    (void)put(stderr, shown_on(STDERR_FILENO), what);
    (void)fprintf(stderr, ": %s\n", why);
    return cant_enter;
}

// NOLINTBEGIN(readability-magic-numbers): UTF-16's own bit patterns
// Writes TEXT to STREAM as a JSON value in printable ASCII: a string where
// it is well-formed UTF-8, with every other character as a \u escape (a
// pair of them past U+FFFF); else the array of its byte values. Returns a
// negative number if a write failed.
static int put_json(FILE *stream, const char *text)
{
    unsigned long code = 0;
    const char *end = text;
    for (int length = 1; *end != '\0' && length != 0; end += length) {
        length = decode(end, code);
    }
    const bool bytes = *end != '\0';
    int result = putc(bytes ? '[' : '"', stream);
    for (const char *byte = text; bytes && *byte != '\0' && result >= 0;
         ++byte) {
        result = fprintf(stream, byte == text ? "%u" : ",%u",
                         static_cast<unsigned char>(*byte));
    }
    while (!bytes && *text != '\0' && result >= 0) {
        text += decode(text, code);
        if (code >= 0x10000) {
            code -= 0x10000;
            result = fprintf(stream, "\\u%04lx\\u%04lx", 0xd800 + (code >> 10U),
                             0xdc00 + (code & 0x3ffU));
        } else if (code < 0x20 || code > 0x7e || code == '"' || code == '\\') {
            result = fprintf(stream, "\\u%04lx", code);
        } else {
            result = putc(static_cast<int>(code), stream);
        }
    }
    return result < 0 ? result : putc(bytes ? ']' : '"', stream);
}
// NOLINTEND(readability-magic-numbers)

// The frames a look sends, read into a buffer that holds the largest: a
// USER of 128 KiB. Between looks, it holds a JSON error line.
static char frames[static_cast<size_t>(1) << 20U]; // NOLINT(*magic-numbers)

// Writes each root's report, as root-report would or as a JSON object,
// from the parts that its look sends, as they come.
struct Render {
    Text text;    // how text shows, and whether the output was written
    bool several; // each report follows a header line
    const char *root = nullptr;
    bool first = true;
    char stage = 0; // the last part of the report: 'c', 'u', 'o', 'n' or 'd'
    char why[256] = "";     // NOLINT(*magic-numbers): why the look failed
    char errors[1024] = ""; // NOLINT(*magic-numbers): its error lines

    void write(const char *data) { text.out.check(fputs(data, stdout)); }
    void value(const char *data)
    {
        text.out.check(data != nullptr ? put_json(stdout, data)
                                       : fputs("null", stdout));
    }
    void begin(const char *path)
    {
        root = path;
        stage = why[0] = errors[0] = '\0';
        if (Frames::json) {
            write("{\"root\":");
            value(root);
        }
    }
    // Writes the part of KIND: DATA, of LENGTH bytes.
    void part(char kind, const char *data, size_t length)
    {
        const size_t used = kind == 'E' ? strlen(errors) : 0;
        if (kind == 'F') {
            (void)snprintf(why, sizeof why, "%s", data);
        } else if (kind == 'E' && Frames::json) {
            (void)snprintf(errors + used, sizeof errors - used, "%s\n", data);
        } else if (kind == 'E') {
            // root-report writes what follows the entries once its output
            // is closed.
            text.out.check(stage == 'd' ? fflush(stdout) : 0);
            Text::error(data);
        } else if (kind == 'L') {
            text.out.check(fwrite(data, 1, length, stdout) == length ? 0 : -1);
            stage = 'n';
        } else {
            data = kind == 'U' ? nullptr : data;
            kind = kind == 'U' ? 'u' : kind;
            if (Frames::json) {
                part_json(kind, data);
            } else {
                part_text(kind, data);
            }
            stage = kind;
        }
    }
    void part_json(char kind, const char *data)
    {
        const bool listing = stage == 'o' || stage == 'n';
        write(kind == 'c' ? ",\"cwd\":" : "");
        write(kind == 'u' ? ",\"user\":" : "");
        write(kind == 'o' ? ",\"entries\":[" : "");
        write(kind == 'n' && stage == 'n' ? "," : "");
        write(kind == 'd' && listing ? "]" : "");
        write(kind == 'd' && !listing ? ",\"entries\":null" : "");
        if (kind == 'c' || kind == 'u' || kind == 'n') {
            value(data);
        }
    }
    void part_text(char kind, const char *data)
    {
        if (kind == 'c' && several) {
            write(first ? "==> " : "\n==> ");
            text.out.check(put(stdout, text.shown, root));
            write(" <==\n");
            first = false;
        }
        if (kind == 'c') {
            text.cwd(data);
        } else if (kind == 'u') {
            text.user(data);
        } else if (kind == 'o') {
            text.opened();
        } else if (kind == 'd') {
            text.done();
        }
    }
    // Ends the root's report, with its STATUS, and REASON, if not null, for
    // what became of its look. The launcher's line about it, "root-report-in:
    // ROOT: REASON", goes to standard error, or among the JSON errors.
    // Returns STATUS.
    int end(int status, const char *reason)
    {
        reason = why[0] != '\0' ? why : reason;
        const bool listing = stage == 'o' || stage == 'n';
        if (!Frames::json) {
            // A listing given up on still ends its line.
            text.out.check(listing ? putchar('\n') : 0);
            text.out.check(reason != nullptr ? fflush(stdout) : 0);
            (void)(reason != nullptr ? fail(root, reason) : 0);
            return status;
        }
        // What the look did not send is null.
        write(stage == 0 ? ",\"cwd\":null" : "");
        write(stage == 0 || stage == 'c' ? ",\"user\":null" : "");
        write(listing ? "]" : "");
        write(!listing && stage != 'd' ? ",\"entries\":null" : "");
        write(",\"errors\":[");
        for (char *line = errors; *line != '\0';) {
            char *const next = strchr(line, '\n');
            *next = '\0';
            write(line == errors ? "" : ",");
            value(line);
            line = next + 1;
        }
        if (reason != nullptr) {
            write(errors[0] != '\0' ? "," : "");
            (void)snprintf(frames, sizeof frames, "root-report-in: %s: %s",
                           root, reason);
            value(frames);
        }
        text.out.check(printf("],\"status\":%d}\n", status));
        return status;
    }
};

// Milliseconds on a clock that only goes forward. The nanoseconds are
// divided as a long: 32-bit ARM would divide a long long in libgcc_s.
static long long now_ms()
{
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    constexpr long thousand = 1000;
    return (static_cast<long long>(now.tv_sec) * thousand) +
           (now.tv_nsec / (thousand * thousand));
}

// Writes the parts that come through PIPE until it ends. Returns false if
// DEADLINE passed first.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): named, one caller
static bool relay(Render &render, int pipe, long long deadline)
{
    size_t have = 0;
    pollfd ready{pipe, POLLIN, 0};
    // A frame larger than the buffer can't come from the look.
    while (have < sizeof frames - 1) {
        const long long left = deadline - now_ms();
        if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) != 1) {
            return false;
        }
        const ssize_t got = read(pipe, frames + have, sizeof frames - 1 - have);
        if (got == 0 || (got < 0 && errno != EINTR)) {
            return true;
        }
        have += got > 0 ? static_cast<size_t>(got) : 0;
        size_t next = 0;
        for (const char *end = nullptr;
             (end = static_cast<char *>(
                  memchr(frames + next, '\0', have - next))) != nullptr;
             next = end + 1 - frames) {
            render.part(frames[next], frames + next + 1,
                        end - frames - next - 1);
        }
        memmove(frames, frames + next, have - next);
        have -= next;
    }
    return false;
}

// Looks into the root PATH, open as ROOT unless that is negative, in a
// child, and writes what it sends until it ends, or TIMEOUT seconds have
// passed. Returns the root's status.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): named, one caller
static int look_in(Render &render, const char *path, int root, long timeout)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return render.end(cant_enter, strerror(errno));
    }
    const pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        look_into(path, root, ends[1]);
    }
    const int error = errno;
    close(ends[1]);
    if (child < 0) {
        close(ends[0]);
        return render.end(cant_enter, strerror(error));
    }
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    constexpr long long thousand = 1000;
    const long long deadline = now_ms() + (thousand * timeout);
    bool ended = relay(render, ends[0], deadline);
    close(ends[0]);
    // The child ends once its pipe has: it is waited for until the deadline,
    // or, without a pidfd (under an emulator), at once. Given up on, it is
    // killed, then waited for a moment: the kernel may hold it past any
    // signal.
    pollfd gone{pidfd, POLLIN, 0};
    const long long left = deadline - now_ms();
    ended =
        ended && (pidfd < 0 ||
                  (left > 0 && poll(&gone, 1, static_cast<int>(left)) == 1));
    if (!ended) {
        constexpr int moment = 100;
        kill(child, SIGKILL);
        (void)poll(&gone, 1, moment);
    }
    int status = 0;
    const int how = ended && pidfd < 0 ? 0 : WNOHANG;
    const bool waited = waitpid(child, &status, how) == child;
    close(pidfd);
    status = waited && WIFEXITED(status) ? WEXITSTATUS(status) : cant_enter;
    if (!ended) {
        char reason[sizeof "no answer in 1000000 s"];
        (void)snprintf(reason, sizeof reason, "no answer in %ld s", timeout);
        return render.end(given_up, reason);
    }
    const bool early = status != 0 && render.why[0] == '\0';
    return render.end(status, early ? "the look ended early" : nullptr);
}

// A root that a process has: its device and inode, as statx gives them
// from the kernel's cache, which no file system's server can hold.
struct Root {
    long pid;
    dev_t device;
    unsigned long long inode;
};

// Fills ROOT from PATH at the directory AT, or from AT where PATH is
// empty. False if the caller may not see it.
static bool root_of(int directory, const char *path, Root &root)
{
    struct statx seen = {};
    const int flags = AT_STATX_DONT_SYNC | (*path == '\0' ? AT_EMPTY_PATH : 0);
    if (statx(directory, path, flags, STATX_INO, &seen) != 0) {
        return false;
    }
    root.device = makedev(seen.stx_dev_major, seen.stx_dev_minor);
    root.inode = seen.stx_ino;
    return true;
}

// The distinct roots of this machine's processes that the caller may look
// into, each after the lowest process ID that has it, in that order: /proc
// lists processes by ID. Returns their number, or -1.
static long sweep(Root **roots)
{
    DIR *const proc = opendir("/proc");
    long count = 0;
    for (const dirent *entry = nullptr;
         proc != nullptr && (entry = readdir(proc)) != nullptr;) {
        char path[sizeof "/proc/4294967295/root"];
        constexpr int decimal = 10;
        Root root{strtol(entry->d_name, nullptr, decimal), 0, 0};
        (void)snprintf(path, sizeof path, "/proc/%ld/root", root.pid);
        if (root.pid <= 0 || !root_of(AT_FDCWD, path, root)) {
            continue;
        }
        long known = 0;
        while (known < count && ((*roots)[known].device != root.device ||
                                 (*roots)[known].inode != root.inode)) {
            ++known;
        }
        void *const more = known == count
                               ? realloc(*roots, (count + 1) * sizeof root)
                               : nullptr;
        if (more != nullptr) {
            *roots = static_cast<Root *>(more);
            (*roots)[count++] = root;
        }
    }
    return proc != nullptr && closedir(proc) == 0 ? count : -1;
}

// The options, which end at the first DIR, or at --.
struct Options {
    bool json = false;
    bool every = false;
    long timeout = 10; // NOLINT(readability-magic-numbers): seconds
    int first = 1;     // the first DIR
};

// Reads the options into OPTIONS. False if they can't be taken.
static bool take(int argc, char **argv, Options &options)
{
    constexpr long longest = 1000000;
    constexpr int decimal = 10;
    int &first = options.first;
    for (; first < argc && argv[first][0] == '-' && argv[first][1] != '\0';
         ++first) {
        const char *const option = argv[first];
        char *end = nullptr;
        if (strcmp(option, "--json") == 0 ||
            strcmp(option, "--every-root") == 0) {
            (option[2] == 'j' ? options.json : options.every) = true;
        } else if (strcmp(option, "--timeout") == 0 && first + 1 < argc &&
                   argv[first + 1][0] >= '0' && argv[first + 1][0] <= '9') {
            options.timeout = strtol(argv[++first], &end, decimal);
            if (*end != '\0' || options.timeout <= 0 ||
                options.timeout > longest) {
                return false;
            }
        } else {
            first += strcmp(option, "--") == 0 ? 1 : argc;
            break;
        }
    }
    return first <= argc && (first < argc) != options.every;
}

// Looks into each root that OPTIONS name, and returns the run's status.
static int run(int argc, char **argv, const Options &options)
{
    Root *roots = nullptr;
    const long count = options.every ? sweep(&roots) : argc - options.first;
    if (count < 0) {
        const int error = errno;
        free(roots);
        return fail("/proc", strerror(error));
    }
    // Tested once: the answer holds for the whole run. The looks inherit
    // it.
    Frames::json = options.json;
    Frames::shown = shown_on(STDOUT_FILENO);
    Render render{{Frames::shown, {}}, count > 1};
    int worst = 0;
    for (long i = 0; i < count; ++i) {
        char path[sizeof "/proc/4294967295/root"];
        const char *dir = argv[options.first + (options.every ? 0 : i)];
        int root = -1;
        if (options.every) {
            // A process that has ended, or now has another root, is skipped.
            (void)snprintf(path, sizeof path, "/proc/%ld/root", roots[i].pid);
            dir = path;
            Root now = roots[i];
            root = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (root < 0 || !root_of(root, "", now) ||
                now.device != roots[i].device || now.inode != roots[i].inode) {
                close(root);
                continue;
            }
        }
        render.begin(dir);
        const int status = look_in(render, dir, root, options.timeout);
        close(root);
        // The worst status: 125 before 124 before 0.
        worst = status > worst ? status : worst;
    }
    free(roots);
    render.text.out.close();
    return render.text.out.status() != 0 ? 1 : worst;
}

int main(int argc, char **argv)
{
    // No core file from here on: one written in a root would hold the
    // caller's memory, environment and all. No process of a root, even of
    // the same user, may read this one's memory or environment.
    const rlimit no_core{0, 0};
    if (setrlimit(RLIMIT_CORE, &no_core) != 0 ||
        prctl(PR_SET_DUMPABLE, 0) != 0) {
        return fail("set-up", strerror(errno));
    }
    // A closed standard stream stays one that can't be written, whatever
    // this process opens: a descriptor of no file's content takes its place.
    for (int stream = 0; stream <= STDERR_FILENO; ++stream) {
        if (fcntl(stream, F_GETFD) < 0) {
            (void)open("/dev/null", O_PATH | O_CLOEXEC);
        }
    }
    const bool help = argc == 2 && strcmp(argv[1], "--help") == 0;
    if (help || (argc == 2 && strcmp(argv[1], "--version") == 0)) {
        Written out;
        out.check(fputs(
            help ? usage : "root-report-in " ROOT_REPORT_VERSION "\n", stdout));
        out.close();
        return out.status();
    }
    Options options;
    if (!take(argc, argv, options)) {
        return fail("usage", "root-report-in [--json] [--timeout SECONDS] "
                             "DIR... | --every-root");
    }
    // Installed set-user-ID, set-group-ID or with file capabilities, it
    // would let anyone list any directory. The kernel marks such a run
    // secure; real and effective ids apart mean the same.
    if (getauxval(AT_SECURE) != 0 || getuid() != geteuid() ||
        getgid() != getegid()) {
        return fail(options.every ? "--every-root" : argv[options.first],
                    "refused: set-user-ID or set-group-ID");
    }
    // The allocator reads the files that GLIBC_TUNABLES names (in /sys and
    // /proc) when first used: that must happen here, not in a root. The
    // looks inherit it as it is.
    primed = malloc(1);
    free(primed);
    return run(argc, argv, options);
}
