// The look into one root, made by a child of root-report-in. The root and
// all it holds may be hostile, so nothing of it is run, and nothing is
// written into it. The child enters the root itself, finds the report's
// parts there with report.h's look(), and sends them to the launcher
// through a pipe. It holds nothing else of the caller's.
//
// An ordinary user enters the root as root of a user namespace of its own,
// in which only the user's ids are mapped: that gives the right to change
// root, and no right to any file.

#ifndef ROOT_REPORT_LOOK_H
#define ROOT_REPORT_LOOK_H

#include "report.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>

// The status of a look that could not enter its root.
static constexpr int cant_enter = 125;

// How the caller's standard output takes text: its character set, and the
// buffering that the C library would give it, which the launcher finds.
struct Caller {
    bool json;
    Shown shown;
    int buffering; // _IOFBF or _IOLBF
    size_t size;
};

// Where frames go to the launcher: a kind, a text and a NUL, which no text
// holds. The kinds, in JSON: the Frames sink's parts. In text: 'O' what
// standard output would get, 'E' what standard error would, and 'o' once
// the heading of the entries is out. In both: 'F', why the root could not
// be entered.
static FILE *relayed;

static void frame(char kind, const char *text, size_t length)
{
    (void)putc(kind, relayed);
    (void)fwrite(text, 1, length, relayed);
    (void)putc('\0', relayed);
}

// Writes to standard output or error, where COOKIE names the kind.
static ssize_t write_frame(void *cookie, const char *text, size_t length)
{
    frame(*static_cast<const char *>(cookie), text, length);
    return static_cast<ssize_t>(length);
}

// The report's parts for JSON: 'E' an error line, 'c' the working
// directory, 'u' USER ('U' unset), 'o' the root opened, 'n' a name, 'd' the
// end of the entries.
struct Frames {
    static void part(char kind, const char *text)
    {
        frame(kind, text, strlen(text));
    }
    static void error(const char *line) { part('E', line); }
    static void cwd(const char *text) { part('c', text); }
    static void user(const char *text)
    {
        part(text != nullptr ? 'u' : 'U', text != nullptr ? text : "");
    }
    // What is known so far goes out before the first read of the root,
    // which a file system may hold forever.
    static void opened()
    {
        part('o', "");
        (void)fflush(relayed);
    }
    static void name(const char *text) { part('n', text); }
    static void done() { part('d', ""); }
};

// The report as text, written as root-report writes it, to streams that
// send it to the launcher. What is known so far goes out before the first
// read of the root.
struct Relayed : Text {
    // It hides Text's on purpose: look() takes its sink's.
    // cppcheck-suppress duplInheritedMember
    void opened()
    {
        Text::opened();
        (void)fflush(stdout);
        Frames::opened();
    }
};

// Writes TEXT to the file at PATH in one write.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): one caller, named
static bool write_file(const char *path, const char *text)
{
    const int file = open(path, O_WRONLY | O_CLOEXEC);
    const auto length = static_cast<ssize_t>(strlen(text));
    const bool written = file >= 0 && write(file, text, length) == length;
    return file >= 0 && close(file) == 0 && written;
}

// Makes a user namespace in which the caller's user and group are root,
// and no other user or group exists. Only a process that can be dumped
// may write its own maps; the launcher made itself one that can't.
static bool become_root()
{
    char users[sizeof "0 4294967295 1"];
    char groups[sizeof users];
    (void)snprintf(users, sizeof users, "0 %u 1", geteuid());
    (void)snprintf(groups, sizeof groups, "0 %u 1", getegid());
    // A user may map its own group only once it has given up setgroups.
    return prctl(PR_SET_DUMPABLE, 1) == 0 && unshare(CLONE_NEWUSER) == 0 &&
           write_file("/proc/self/uid_map", users) &&
           write_file("/proc/self/setgroups", "deny") &&
           write_file("/proc/self/gid_map", groups);
}

// Writes the report as root-report writes it, to streams that send each
// write as a frame: standard output with the caller's buffering, standard
// error with none.
static void relay_text(const Caller &caller)
{
    static char out_kind = 'O';
    static char error_kind = 'E';
    // Given no buffer, the C library would take one of its own size.
    static char buffer[BUFSIZ];
    const cookie_io_functions_t send{nullptr, write_frame, nullptr, nullptr};
    stdout = fopencookie(&out_kind, "w", send);
    stderr = fopencookie(&error_kind, "w", send);
    if (stdout == nullptr || stderr == nullptr ||
        setvbuf(stdout, buffer, caller.buffering, caller.size) != 0 ||
        setvbuf(stderr, nullptr, _IONBF, 0) != 0) {
        Frames::part('F', strerror(errno));
        return;
    }
    Relayed text{{caller.shown, {}}};
    const int read_error = look(text);
    text.out.close();
    if (read_error != 0) {
        failed(text, "readdir() error", read_error);
    }
}

// Enters the root DIR, or ROOT where it is open already, and sends its
// report through PIPE, for CALLER. Ends the process: with status 0, or
// cant_enter after saying why.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): named, one caller
[[noreturn]] static void look_into(const char *dir, int root, int pipe,
                                   const Caller &caller)
{
    // The pipe takes the place of the caller's standard output before
    // DIR's path is looked up, which a file system may hold forever. Its
    // buffer is large: each write wakes the launcher.
    constexpr size_t buffer = 65536;
    relayed = dup2(pipe, STDOUT_FILENO) == STDOUT_FILENO
                  ? fdopen(STDOUT_FILENO, "w")
                  : nullptr;
    if (relayed == nullptr || setvbuf(relayed, nullptr, _IOFBF, buffer) != 0) {
        _exit(cant_enter);
    }
    close(STDERR_FILENO);
    const auto refuse = [](const char *why) {
        constexpr size_t longest = 128;
        char line[longest];
        (void)snprintf(line, sizeof line, "%s%s", why, strerror(errno));
        Frames::part('F', line);
        (void)fflush(relayed);
        _exit(cant_enter);
    };
    // The directory itself, wherever a link in its path leads: /proc/PID/root
    // is such a link, to another mount namespace's root. It is opened with
    // the caller's own rights, before any namespace is made, and before the
    // caller's other descriptors are closed, as DIR may name one (/dev/fd/3).
    const int opened = root >= 0 ? root : open(dir, O_PATH | O_DIRECTORY);
    // Nothing else that the caller holds open goes into DIR.
    constexpr int entered = 3;
    if (opened < 0 ||
        (opened != entered && dup3(opened, entered, O_CLOEXEC) != entered) ||
        close_range(entered + 1, ~0U, 0) != 0) {
        refuse("");
    }
    close(STDIN_FILENO);
    close(STDERR_FILENO);
    if (geteuid() != 0 && !become_root()) {
        refuse("can't make a user namespace to enter it: ");
    }
    // No process of DIR, even of the same user, may read this one's memory
    // or environment through /proc or ptrace. It comes after the maps: a
    // process that can't be dumped can't write its own.
    if (prctl(PR_SET_DUMPABLE, 0) != 0 || fchdir(entered) != 0 ||
        chroot(".") != 0) {
        refuse("");
    }
    close(entered);
    if (caller.json) {
        Frames out;
        const int read_error = look(out);
        if (read_error != 0) {
            failed(out, "readdir() error", read_error);
        }
    } else {
        relay_text(caller);
    }
    // The report closed standard output, not this stream.
    // cppcheck-suppress deallocuse
    _exit(fclose(relayed) == 0 ? 0 : cant_enter);
}

#endif
