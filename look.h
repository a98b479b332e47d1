// The look into one root, by a child of root-report-in: it enters the root,
// or reads it from outside where it may not, and sends what look() finds
// to the launcher. The root may be hostile: the child runs nothing of it,
// writes nothing into it, and holds nothing else of the caller's. A user
// enters as root of a user namespace with only its own ids: it may change
// root, and gains no right to any file.

#ifndef ROOT_REPORT_LOOK_H
#define ROOT_REPORT_LOOK_H

#include "report.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>

static constexpr int cant_enter = 125;

// The report's parts, as frames: a kind, a text and a NUL. 'F' and 'W'
// are the launcher's lines, below, 'E' is an error line, 'c' the working
// directory, 'u' USER ('U' unset), 'o' the root opened, 'n' a name in JSON,
// 'd' the end. In text, 'L' holds 2,048 names as root-report writes them.
struct Frames {
    static inline FILE *pipe = nullptr;
    static inline bool json = false;
    static inline Shown shown = Shown::raw;
    static inline int listed = 0; // names in the open 'L' frame
    static void part(char kind, const char *text)
    {
        (void)(listed != 0 ? putc_unlocked('\0', pipe) : 0);
        listed = 0;
        (void)putc_unlocked(kind, pipe);
        (void)fputs_unlocked(text, pipe);
        (void)putc_unlocked('\0', pipe);
    }
    static void error(const char *line) { part('E', line); }
    static void cwd(const char *text) { part('c', text); }
    static void user(const char *text)
    {
        part(text != nullptr ? 'u' : 'U', text != nullptr ? text : "");
    }
    // What is known goes out before the first read of the root, which a
    // file system may hold forever.
    static void opened()
    {
        part('o', "");
        (void)fflush(pipe);
    }
    static void name(const char *text)
    {
        constexpr int most = 2048;
        if (json) {
            part('n', text);
            return;
        }
        (void)(listed++ == 0 ? putc_unlocked('L', pipe) : 0);
        (void)fputs_unlocked("  ", pipe);
        (void)put(pipe, shown, text);
        (void)(listed == most ? putc_unlocked('\0', pipe) : 0);
        listed %= most;
    }
    static void done() { part('d', ""); }
    static void close() {}
    // Sends a line of the launcher's at once: WHY, then why the last call
    // failed. 'F' says why the look could not enter, 'W' why it read from
    // outside: before any call that a file system may hold.
    static void tell(char kind, const char *why)
    {
        char line[128]; // NOLINT(readability-magic-numbers): the longest
        (void)snprintf(line, sizeof line, "%s%s", why, strerror(errno));
        part(kind, line);
        (void)fflush(pipe);
    }
    // Ends the look, saying WHY it could not enter.
    [[noreturn]] static void refuse(const char *why)
    {
        tell('F', why);
        _exit(cant_enter);
    }
};

// Writes TEXT to the file at PATH in one write.
static bool write_file(const char *path, const char *text)
{
    const int file = open(path, O_WRONLY | O_CLOEXEC);
    const auto length = static_cast<ssize_t>(strlen(text));
    const bool written = file >= 0 && write(file, text, length) == length;
    return file >= 0 && close(file) == 0 && written;
}

// Makes a user namespace where the caller's user and group are root, and
// no other exists. Only a dumpable process may write its maps, and the
// group's only without setgroups.
static bool become_root()
{
    char users[sizeof "0 4294967295 1"];
    char groups[sizeof users];
    (void)snprintf(users, sizeof users, "0 %u 1", geteuid());
    (void)snprintf(groups, sizeof groups, "0 %u 1", getegid());
    return prctl(PR_SET_DUMPABLE, 1) == 0 && unshare(CLONE_NEWUSER) == 0 &&
           write_file("/proc/self/uid_map", users) &&
           write_file("/proc/self/setgroups", "deny") &&
           write_file("/proc/self/gid_map", groups);
}

// Enters the root DIR, or reads it from outside where it may not, and sends
// the report's parts through PIPE. Ends with status 0, or cant_enter after
// saying why.
[[noreturn]] static void look_into(const char *dir, int pipe)
{
    // Before DIR's path is looked up, which may hang, the caller's standard
    // output and error go. Each write wakes the launcher: the buffer is large.
    static char buffer[65536]; // NOLINT(readability-magic-numbers)
    Frames::pipe = dup2(pipe, STDOUT_FILENO) == STDOUT_FILENO
                       ? fdopen(STDOUT_FILENO, "w")
                       : nullptr;
    if (Frames::pipe == nullptr ||
        setvbuf(Frames::pipe, buffer, _IOFBF, sizeof buffer) != 0) {
        _exit(cant_enter);
    }
    close(STDERR_FILENO);
    // DIR itself, where links lead, as /proc/PID/root to another mount
    // namespace's root, with the caller's rights: before any namespace, and
    // before closing the caller's descriptors, as DIR may be /dev/fd/3.
    const int opened = open(dir, O_PATH | O_DIRECTORY);
    constexpr int entered = 3;
    if (opened < 0 ||
        (opened != entered && dup3(opened, entered, O_CLOEXEC) != entered) ||
        close_range(entered + 1, ~0U, 0) != 0) {
        Frames::refuse("");
    }
    close(STDIN_FILENO);
    close(STDERR_FILENO); // where DIR may have been opened
    // Where it may not change root, as in a container without the
    // capabilities or user namespaces for it, it reads the root from outside.
    bool outside = geteuid() != 0 && !become_root();
    if (outside) {
        Frames::tell('W', "read without entering it: "
                          "can't make a user namespace: ");
    }
    // No process of the root may read this one's memory or environment
    // through /proc or ptrace. It comes after the maps.
    if (prctl(PR_SET_DUMPABLE, 0) != 0 || (!outside && fchdir(entered) != 0)) {
        Frames::refuse("");
    }
    if (!outside && chroot(".") != 0) {
        outside = true;
        Frames::tell('W', "read without entering it: can't change root: ");
    }
    Frames sink;
    outside ? look<true>(sink, entered) : look(sink);
    // The pipe closes as the process ends, which the launcher then sees.
    _exit(fflush(Frames::pipe) == 0 ? 0 : cant_enter);
}

#endif
