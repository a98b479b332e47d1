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

// Sends each part to the launcher as a frame: its kind, its text and a
// NUL, which no part holds. The kinds: 'E' an error line, 'c' the working
// directory, 'u' USER ('U' unset), 'o' the root opened, 'n' a name, 'd'
// the end of the entries; 'F' why the root could not be entered.
struct Frames {
    FILE *pipe;
    void frame(char kind, const char *text) const
    {
        (void)putc(kind, pipe);
        (void)fwrite(text, 1, strlen(text) + 1, pipe);
    }
    void error(const char *line) const { frame('E', line); }
    void cwd(const char *text) const { frame('c', text); }
    void user(const char *text) const
    {
        frame(text != nullptr ? 'u' : 'U', text != nullptr ? text : "");
    }
    // What is known so far goes out before the first read of the root,
    // which a file system may hold forever.
    void opened() const
    {
        frame('o', "");
        (void)fflush(pipe);
    }
    void name(const char *text) const { frame('n', text); }
    void done() const { frame('d', ""); }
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

// Enters the root DIR, or ROOT where it is open already, and sends its
// report through PIPE. Ends the process: with status 0, or cant_enter
// after saying why.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): named, one caller
[[noreturn]] static void look_into(const char *dir, int root, int pipe)
{
    // The pipe takes the place of the caller's standard output before
    // DIR's path is looked up, which a file system may hold forever.
    FILE *const sent = dup2(pipe, STDOUT_FILENO) == STDOUT_FILENO
                           ? fdopen(STDOUT_FILENO, "w")
                           : nullptr;
    // A large buffer: each write wakes the launcher.
    constexpr size_t buffer = 65536;
    if (sent == nullptr || setvbuf(sent, nullptr, _IOFBF, buffer) != 0) {
        _exit(cant_enter);
    }
    close(STDERR_FILENO);
    const Frames out{sent};
    const auto refuse = [&out](const char *why) {
        constexpr size_t longest = 128;
        char line[longest];
        (void)snprintf(line, sizeof line, "%s%s", why, strerror(errno));
        out.frame('F', line);
        (void)fclose(out.pipe);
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
    const int read_error = look(out);
    if (read_error != 0) {
        failed(out, "readdir() error", read_error);
    }
    _exit(fclose(sent) == 0 ? 0 : cant_enter);
}

#endif
