// root-report-in DIR: writes root-report's report for another root: a tree,
// or /proc/PID/root of a running process. DIR and all it holds may be
// hostile, so nothing of it is run, and nothing is written into it. This
// process enters DIR itself and writes the report there with the report's
// own code, report.h. Whatever the C library would set up lazily, from
// files, is set up before, so that after the change of root the only path
// looked up is "/".
//
// An ordinary user opens DIR with the user's own rights, then enters it as
// root of a user namespace of its own, in which only the user's ids are
// mapped: that gives the right to change root, and no right to any file.
//
// It ends with status 125 when it can't enter DIR, with one line on
// standard error and nothing on standard output. Otherwise the status is
// the report's own.

#include "report.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/resource.h>

static constexpr int cant_enter = 125;
// volatile, so that the compiler can't drop the allocation that sets the
// allocator up.
static void *volatile primed;

static const char usage[] =
    "usage: root-report-in DIR\n"
    "       root-report-in --help | --version\n"
    "Shows root-report's report for the root DIR: a tree, or /proc/PID/root\n"
    "for the root of process PID. It runs nothing of DIR, and writes nothing\n"
    "into it. It ends with the report's status, or 125 when it can't enter\n"
    "DIR.\n";

// Says what failed, and why: WHY, then the reason for ERROR unless it is
// 0. Returns the status for it. WHAT may be DIR, shown as the report shows
// a name.
static int fail(const char *what, int error, const char *why = "")
{
    (void)fputs("root-report-in: ", stderr);
    (void)put(stderr, shown_on(STDERR_FILENO), what);
    (void)fprintf(stderr, ": %s%s\n", why, error != 0 ? strerror(error) : "");
    return cant_enter;
}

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
// and no other user or group exists.
static bool become_root()
{
    char users[sizeof "0 4294967295 1"];
    char groups[sizeof users];
    (void)snprintf(users, sizeof users, "0 %u 1", geteuid());
    (void)snprintf(groups, sizeof groups, "0 %u 1", getegid());
    // A user may map its own group only once it has given up setgroups.
    return unshare(CLONE_NEWUSER) == 0 &&
           write_file("/proc/self/uid_map", users) &&
           write_file("/proc/self/setgroups", "deny") &&
           write_file("/proc/self/gid_map", groups);
}

int main(int argc, char **argv)
{
    // No core file from here on: one written in DIR would hold the caller's
    // memory, environment and all.
    const rlimit no_core{0, 0};
    if (setrlimit(RLIMIT_CORE, &no_core) != 0) {
        return fail("core limit", errno);
    }
    const bool help = argc == 2 && strcmp(argv[1], "--help") == 0;
    if (help || (argc == 2 && strcmp(argv[1], "--version") == 0)) {
        Written out;
        out.check(fputs(
            help ? usage : "root-report-in " ROOT_REPORT_VERSION "\n", stdout));
        out.close();
        return out.status();
    }
    // An option it doesn't know is not taken for a directory.
    if (argc != 2 || (argv[1][0] == '-' && argv[1][1] != '\0')) {
        return fail("usage", 0, "root-report-in DIR");
    }
    const char *const dir = argv[1];
    // Installed set-user-ID, set-group-ID or with file capabilities, it
    // would let anyone list any directory. The kernel marks such a run
    // secure; real and effective ids apart mean the same.
    if (getauxval(AT_SECURE) != 0 || getuid() != geteuid() ||
        getgid() != getegid()) {
        return fail(dir, 0, "refused: set-user-ID or set-group-ID");
    }
    // The allocator reads the files that GLIBC_TUNABLES names (in /sys and
    // /proc) when first used: that must happen here, not in DIR.
    primed = malloc(1);
    free(primed);
    // The directory itself, wherever a link in its path leads: /proc/PID/root
    // is such a link, to another mount namespace's root. It is opened with
    // the caller's own rights, before any namespace is made, and before the
    // caller's descriptors are closed, as DIR may name one (/dev/fd/3).
    const int opened = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) {
        return fail(dir, errno);
    }
    // Nothing else that the caller holds open goes into DIR.
    constexpr int root = 3;
    if ((opened != root && dup3(opened, root, O_CLOEXEC) != root) ||
        close_range(root + 1, ~0U, 0) != 0) {
        return fail("close_range", errno);
    }
    if (geteuid() != 0 && !become_root()) {
        return fail(dir, errno, "can't make a user namespace to enter it: ");
    }
    // No process of DIR, even of the same user, may read this one's memory
    // or environment through /proc or ptrace. It comes after the maps: a
    // process that can't be dumped can't write its own.
    if (prctl(PR_SET_DUMPABLE, 0) != 0 || fchdir(root) != 0 ||
        chroot(".") != 0) {
        return fail(dir, errno);
    }
    close(root);
    return report();
}
