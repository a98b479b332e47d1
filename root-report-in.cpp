// root-report-in: root-report's report for other roots. A child looks into
// each (look.h), and sends the parts here, to be written as root-report
// writes them or as JSON. A root's file system may hold its child forever:
// this process never waits on one, and gives up after a deadline.

#include "look.h"

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/timerfd.h>
#include <sys/wait.h>

static const char usage[] =
    "usage: root-report-in [--json] [--timeout SECONDS] DIR...\n"
    "       root-report-in [--json] [--timeout SECONDS] --every-root\n"
    "       root-report-in --help | --version\n"
    "Shows root-report's report for each root DIR, or for every root that a\n"
    "process has. It runs nothing of a root, and writes nothing into it.\n"
    "  --json             one JSON object per root, one per line\n"
    "  --timeout SECONDS  give up on a root after SECONDS, 10 by default\n"
    "Status: 0; 1 when the output could not be written; else 125 when it\n"
    "can't start or enter a root; else 124 when it gave up on one.\n";

// Says what stops the run or a look, and why; returns the status for it.
static int fail(const char *what, const char *why)
{
    (void)fputs("root-report-in: ", stderr);
    (void)put(stderr, shown_on(STDERR_FILENO), what);
    (void)fprintf(stderr, ": %s\n", why);
    return cant_enter;
}

// NOLINTBEGIN(readability-magic-numbers): UTF-16's own bit patterns
// Writes TEXT to STREAM as JSON in printable ASCII: a string where it is
// well-formed UTF-8, each other character a \u escape (two past U+FFFF);
// else the array of its bytes. Negative if a write failed.
static int put_json(FILE *stream, const char *text)
{
    unsigned long code = 0;
    const char *end = text;
    for (int length = 1; *end != '\0' && length != 0; end += length) {
        length = decode(end, code);
    }
    const bool bytes = *end != '\0';
    int result = putc(bytes ? '[' : '"', stream);
    for (const char *at = text; *at != '\0' && result >= 0;) {
        const int length = bytes ? 1 : decode(at, code);
        code = bytes ? static_cast<unsigned char>(*at) : code;
        if (bytes) {
            result = fprintf(stream, at == text ? "%lu" : ",%lu", code);
        } else if (code >= 0x10000) { // a pair, for code - 0x10000
            result = fprintf(stream, "\\u%04lx\\u%04lx", 0xd7c0 + (code >> 10U),
                             0xdc00 + (code & 0x3ffU));
        } else if (code < 0x20 || code > 0x7e || code == '"' || code == '\\') {
            result = fprintf(stream, "\\u%04lx", code);
        } else {
            result = putc(static_cast<int>(code), stream);
        }
        at += length;
    }
    return result < 0 ? result : putc(bytes ? ']' : '"', stream);
}
// NOLINTEND(readability-magic-numbers)

// What a look sends: its largest frame is a USER of 128 KiB, or 2,048 names.
static char frames[static_cast<size_t>(1) << 20U]; // NOLINT(*magic-numbers)

// Writes each root's report from the parts its look sends, as they come.
struct Render {
    Text text;    // how text shows, and whether the output was written
    bool several; // each report follows a header line
    int timer;    // readable once the look's deadline has passed
    const char *root = nullptr;
    bool first = true;
    bool told = false;      // the look said why it could not enter
    char stage = 0;         // the last part: 'c', 'u', 'o', 'n' or 'd'
    FILE *errors = nullptr; // JSON: the root's error lines, as values
    char *noted = nullptr;
    size_t size = 0;

    void write(const char *data) { text.check(fputs(data, stdout)); }
    void part(char kind, const char *data, size_t length)
    {
        if (kind == 'F' || kind == 'W' || (kind == 'E' && Frames::json)) {
            told = told || kind == 'F';
            note(kind != 'E', data);
        } else if (kind == 'E') {
            // After the entries, once the output is closed, as root-report.
            text.check(stage == 'd' ? fflush(stdout) : 0);
            Text::error(data);
        } else if (kind == 'L') {
            text.check(fwrite(data, 1, length, stdout) == length ? 0 : -1);
            stage = 'n';
        } else {
            (Frames::json ? part_json(kind, data) : part_text(kind, data));
            stage = kind == 'U' ? 'u' : kind;
        }
    }
    void part_json(char kind, const char *data)
    {
        if (kind == 'n') {
            write(stage == 'n' ? "," : "");
        } else if (kind == 'd') {
            write(stage == 'o' || stage == 'n' ? "]" : ",\"entries\":null");
        } else {
            write(kind == 'c' ? ",\"cwd\":" : "");
            write(kind == 'u' || kind == 'U' ? ",\"user\":" : "");
            write(kind == 'U' ? "null" : "");
            write(kind == 'o' ? ",\"entries\":[" : "");
        }
        if (kind == 'c' || kind == 'u' || kind == 'n') {
            text.check(put_json(stdout, data));
        }
    }
    void part_text(char kind, const char *data)
    {
        if (kind == 'c' && several) {
            write(first ? "==> " : "\n==> ");
            text.check(put(stdout, text.shown, root));
            write(" <==\n");
            first = false;
        }
        if (kind == 'c') {
            text.cwd(data);
        } else if (kind == 'u' || kind == 'U') {
            text.user(kind == 'u' ? data : nullptr);
        } else if (kind == 'o') {
            text.opened();
        } else if (kind == 'd') {
            text.done();
        }
    }
    // Notes an error line: among the JSON errors, or after what came before.
    void note(bool launcher, const char *why)
    {
        if (!Frames::json) {
            text.check(fflush(stdout));
            (void)fail(root, why);
            return;
        }
        static char line[sizeof frames]; // DIR is at most 128 KiB
        (void)snprintf(line, sizeof line, "root-report-in: %s: %s", root, why);
        (void)fputs(ftell(errors) > 0 ? "," : "", errors);
        (void)put_json(errors, launcher ? line : why);
    }
    // Ends the report: its STATUS, after REASON, if any, for the look's end.
    int end(int status, const char *reason)
    {
        const bool listing = stage == 'o' || stage == 'n';
        // A listing given up on still ends its line.
        text.check(listing && !Frames::json ? putchar('\n') : 0);
        reason != nullptr ? note(true, reason) : void();
        if (Frames::json) {
            // What the look did not send is null.
            write(stage == 0 ? ",\"cwd\":null" : "");
            stage == 0 || stage == 'c' ? part_json('U', "") : void();
            stage != 'd' ? part_json('d', "") : void();
            write(",\"errors\":[");
            (void)fflush(errors);
            text.check(fwrite(noted, 1, size, stdout) == size ? 0 : -1);
            text.check(printf("],\"status\":%d}\n", status));
        }
        // Before the next root's error lines.
        text.check(fflush(stdout));
        return status;
    }
};

// Waits until DESCRIPTOR is ready: false if the deadline came first.
static bool wait_for(const Render &render, int descriptor)
{
    pollfd ready[] = {{descriptor, POLLIN, 0}, {render.timer, POLLIN, 0}};
    return poll(ready, 2, -1) > 0 && ready[1].revents == 0;
}

// Writes the parts that come through PIPE until it ends. False if the
// deadline came first, or a frame larger than any of the look's.
static bool relay(Render &render, int pipe)
{
    size_t have = 0;
    while (have < sizeof frames - 1 && wait_for(render, pipe)) {
        const ssize_t got = read(pipe, frames + have, sizeof frames - 1 - have);
        if (got == 0 || (got < 0 && errno != EINTR)) {
            return true;
        }
        have += got > 0 ? static_cast<size_t>(got) : 0;
        size_t next = 0;
        for (size_t length = 0;
             (length = strnlen(frames + next, have - next)) < have - next;
             next += length + 1) {
            render.part(frames[next], frames + next + 1, length - 1);
        }
        memmove(frames, frames + next, have - next);
        have -= next;
    }
    return false;
}

// Looks into PATH in a child, which opens it as DIR, until the child ends or
// TIMEOUT s pass: its status.
static int look_in(Render &render, const char *path, const char *dir,
                   long timeout)
{
    render.root = path;
    render.stage = 0;
    render.told = false;
    if (Frames::json) {
        (void)fseek(render.errors, 0, SEEK_SET);
        render.write("{\"root\":");
        render.text.check(put_json(stdout, path));
    }
    int ends[2] = {-1, -1};
    const itimerspec deadline{{0, 0}, {timeout, 0}};
    const pid_t child =
        pipe2(ends, O_CLOEXEC) == 0 &&
                timerfd_settime(render.timer, 0, &deadline, nullptr) == 0
            ? fork()
            : -1;
    if (child == 0) {
        close(ends[0]);
        look_into(dir, ends[1]);
    }
    const int error = errno;
    close(ends[1]);
    if (child < 0) {
        close(ends[0]);
        return render.end(cant_enter, strerror(error));
    }
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    // The child ends after its pipe: it is waited for until the deadline,
    // or at once without a pidfd (under an emulator). Given up on, it is
    // killed and waited for a moment: the kernel may hold it past a signal.
    const bool ended =
        relay(render, ends[0]) && (pidfd < 0 || wait_for(render, pidfd));
    close(ends[0]);
    if (!ended) {
        kill(child, SIGKILL);
        pollfd gone{pidfd, POLLIN, 0};
        (void)poll(&gone, 1, 100); // NOLINT(*magic-numbers): milliseconds
    }
    int status = 0;
    const bool waited =
        waitpid(child, &status, ended && pidfd < 0 ? 0 : WNOHANG) == child;
    close(pidfd);
    status = waited && WIFEXITED(status) ? WEXITSTATUS(status) : cant_enter;
    char reason[sizeof "no answer in 1000000 s"];
    (void)snprintf(reason, sizeof reason, "no answer in %ld s", timeout);
    const bool early = status != 0 && !render.told;
    return ended
               ? render.end(status, early ? "the look ended early" : nullptr)
               : render.end(124, reason); // NOLINT(*magic-numbers): as timeout
}

// The root of process PID: its path, and its device and inode, from the
// kernel's cache, which no file system's server can hold.
struct Root {
    long pid;
    char path[sizeof "/proc/-9223372036854775808/root"];
    dev_t device;
    unsigned long long inode;
    bool find() // false if the caller can't see it
    {
        (void)snprintf(path, sizeof path, "/proc/%ld/root", pid);
        struct statx seen = {};
        const bool known =
            statx(AT_FDCWD, path, AT_STATX_DONT_SYNC, STATX_INO, &seen) == 0;
        device = makedev(seen.stx_dev_major, seen.stx_dev_minor);
        inode = seen.stx_ino;
        return pid > 0 && known;
    }
    bool is(const Root &other) const
    {
        return device == other.device && inode == other.inode;
    }
};

// Each distinct root of the processes that the caller may look into, after
// the lowest process ID that has it, in order. Returns their number, or -1.
static long sweep(Root **roots)
{
    DIR *const proc = opendir("/proc");
    long count = 0;
    for (const dirent *entry = nullptr;
         proc != nullptr && (entry = readdir(proc)) != nullptr;) {
        Root root{strtol(entry->d_name, nullptr, 10), "", 0, 0}; // NOLINT
        long known = 0;
        const bool seen = root.find();
        while (seen && known < count && !(*roots)[known].is(root)) {
            ++known;
        }
        void *const more = seen && known == count
                               ? realloc(*roots, (count + 1) * sizeof root)
                               : nullptr;
        if (more != nullptr) {
            *roots = static_cast<Root *>(more);
            (*roots)[count++] = root;
        }
    }
    return proc != nullptr && closedir(proc) == 0 ? count : -1;
}

// Looks into the COUNT roots that ARGV names, or every root for 0.
static int run(char **argv, long count, long timeout)
{
    const bool every = count == 0;
    Root *roots = nullptr;
    count = every ? sweep(&roots) : count;
    // Tested once: the answer holds for the whole run. The looks inherit it.
    Frames::shown = shown_on(STDOUT_FILENO);
    Render render{{Frames::shown},
                  count > 1,
                  timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)};
    render.errors = count < 0 || render.timer < 0
                        ? nullptr
                        : open_memstream(&render.noted, &render.size);
    if (render.errors == nullptr) {
        const int error = errno;
        free(roots);
        return fail(count < 0 ? "/proc" : "set-up", strerror(error));
    }
    // Its own root is "/" to a look, which may not open this process's /proc
    // entries: it can't be dumped.
    Root own{getpid(), "", 0, 0};
    (void)(every && own.find());
    int worst = 0;
    for (long i = 0; i < count; ++i) {
        // A process that has ended, or now has another root, is skipped.
        Root now{every ? roots[i].pid : 0, "", 0, 0};
        if (!every || (now.find() && now.is(roots[i]))) {
            const char *const path = every ? now.path : argv[i];
            const int status = look_in(
                render, path, every && now.is(own) ? "/" : path, timeout);
            worst = status > worst ? status : worst; // 125, then 124, then 0
        }
    }
    free(roots);
    (void)fclose(render.errors);
    free(render.noted);
    render.text.close();
    return render.text.status() != 0 ? 1 : worst;
}

// Reads the options, which end at DIR or --: DIR's index, > ARGC if bad.
static int take(int argc, char **argv, bool &every, long &timeout)
{
    int first = 1;
    for (; first < argc && argv[first][0] == '-' && argv[first][1] != '\0';
         ++first) {
        const char *const option = argv[first];
        char *end = nullptr;
        constexpr long longest = 1000000;
        if (strcmp(option, "--json") == 0 ||
            strcmp(option, "--every-root") == 0) {
            (option[2] == 'j' ? Frames::json : every) = true;
        } else if (strcmp(option, "--timeout") == 0 && first + 1 < argc &&
                   argv[first + 1][0] >= '0' && argv[first + 1][0] <= '9') {
            timeout = strtol(argv[++first], &end, 10); // NOLINT(*numbers)
            first = *end != '\0' || timeout <= 0 || timeout > longest ? argc
                                                                      : first;
        } else {
            return first + (strcmp(option, "--") == 0 ? 1 : argc);
        }
    }
    return first;
}

int main(int argc, char **argv)
{
    // No core file, which a root would get, and no process of a root may
    // read the caller's memory or environment.
    const rlimit no_core{0, 0};
    if (setrlimit(RLIMIT_CORE, &no_core) != 0 ||
        prctl(PR_SET_DUMPABLE, 0) != 0) {
        return fail("set-up", strerror(errno));
    }
    // A closed standard stream stays one that can't be written.
    for (int stream = 0; stream <= STDERR_FILENO; ++stream) {
        (void)(fcntl(stream, F_GETFD) < 0 ? open("/dev/null", O_PATH) : 0);
    }
    const bool help = argc == 2 && strcmp(argv[1], "--help") == 0;
    if (help || (argc == 2 && strcmp(argv[1], "--version") == 0)) {
        Text out;
        out.check(fputs(
            help ? usage : "root-report-in " ROOT_REPORT_VERSION "\n", stdout));
        out.close();
        return out.status();
    }
    bool every = false;
    long timeout = 10; // NOLINT(readability-magic-numbers): seconds
    const int first = take(argc, argv, every, timeout);
    if (first > argc || (first < argc) == every) {
        return fail("usage", "root-report-in [--json] [--timeout SECONDS] "
                             "DIR... | --every-root");
    }
    // Set-user-ID, set-group-ID or with file capabilities, it would let
    // anyone list any directory. The kernel marks such a run secure.
    if (getauxval(AT_SECURE) != 0 || getuid() != geteuid() ||
        getgid() != getegid()) {
        return fail(every ? "--every-root" : argv[first],
                    "refused: set-user-ID or set-group-ID");
    }
    (void)malloc_trim(0); // it reads what GLIBC_TUNABLES names: not in a root
    return run(argv + first, argc - first, timeout);
}
