// root-report-in DIR: runs the report program, root-report, with DIR as its
// root: a tree, or /proc/PID/root of a running process. DIR may belong to
// someone else, so nothing of it is run and nothing is written into it. The
// report comes from this program's own directory, and is opened before the
// change of root. It runs through that descriptor, so no path is looked up
// inside DIR. It must be static: the kernel would start a dynamic
// executable's loader, or a script's interpreter, from DIR.
//
// Failures end it with one line on standard error, and chroot's statuses:
// 125 when it can't enter DIR, 126 when it can't run the report, and 127
// when the report is missing. Otherwise the status is the report's own.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <link.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);

static constexpr int cant_enter = 125;
static constexpr int cant_run = 126;
static constexpr int missing = 127;
// More program headers than any linker writes for a small program.
static constexpr int max_headers = 64;

// Says what failed, and why, and returns STATUS.
static int fail(int status, const char *what, const char *why)
{
    (void)fprintf(stderr, "root-report-in: %s: %s\n", what, why);
    return status;
}

// Why the open file REPORT can't be run as the report, or null if it can: it
// must be an executable of this program's own machine (as SELF, this
// program's ELF header, gives it), without a loader or an interpreter, that
// nobody but root and the caller can change.
static const char *unfit(int report, const Ehdr &self)
{
    struct stat status;
    if (fstat(report, &status) != 0) {
        return strerror(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return "not a regular file";
    }
    if (status.st_uid != 0 && status.st_uid != getuid()) {
        return "owned by another user than root or you";
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "others than its owner can change it";
    }
    Ehdr header{};
    const ssize_t got = pread(report, &header, sizeof header, 0);
    if (got >= 2 && memcmp(&header, "#!", 2) == 0) {
        return "a script: the root's own interpreter would run it";
    }
    if (got != sizeof header || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        return "not an executable";
    }
    if (header.e_ident[EI_CLASS] != self.e_ident[EI_CLASS] ||
        header.e_ident[EI_DATA] != self.e_ident[EI_DATA] ||
        header.e_machine != self.e_machine) {
        return "built for another machine";
    }
    if ((header.e_type != ET_EXEC && header.e_type != ET_DYN) ||
        header.e_phentsize != sizeof(Phdr) || header.e_phnum == 0 ||
        header.e_phnum > max_headers) {
        return "not an executable";
    }
    Phdr headers[max_headers]{};
    const auto size = static_cast<ssize_t>(header.e_phnum * sizeof headers[0]);
    if (pread(report, headers, size, static_cast<off_t>(header.e_phoff)) !=
        size) {
        return "not an executable";
    }
    for (int i = 0; i < header.e_phnum; ++i) {
        if (headers[i].p_type == PT_INTERP) {
            return "dynamically linked: the root's own loader would run it; "
                   "build it static";
        }
    }
    return nullptr;
}

// Opens root-report in this program's own directory, as /proc/self/exe
// names it with every link followed, into REPORT, and reads this program's
// ELF header into SELF. On failure it returns the status, with PATH naming
// what failed and WHY saying why; else 0.
static int open_report(char *path, Ehdr &self, int &report, const char *&why)
{
    const char *const self_path = "/proc/self/exe";
    const auto failed = [&path, &why, self_path](const char *reason) {
        why = reason;
        memcpy(path, self_path, sizeof "/proc/self/exe");
        return cant_run;
    };
    const ssize_t length = readlink(self_path, path, PATH_MAX);
    if (length < 0) {
        return failed(strerror(errno));
    }
    char *const slash = length < PATH_MAX ? strrchr(path, '/') : nullptr;
    if (slash == nullptr) {
        return failed("not a path to a program");
    }
    const int own = open(self_path, O_RDONLY | O_CLOEXEC);
    if (own < 0) {
        return failed(strerror(errno));
    }
    const ssize_t got = pread(own, &self, sizeof self, 0);
    if (got < 0) {
        return failed(strerror(errno));
    }
    close(own);
    if (got != sizeof self) {
        return failed("too short for a program");
    }
    memcpy(slash + 1, "root-report", sizeof "root-report");
    report = open(path, O_RDONLY | O_CLOEXEC);
    if (report < 0) {
        const int error = errno;
        why = strerror(error);
        return error == ENOENT ? missing : cant_run;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        return fail(cant_enter, "usage", "root-report-in DIR");
    }
    const char *const dir = argv[1];

    // The report is opened before the change of root, but judged after it,
    // so that failures come in chroot's order: first those of DIR, then the
    // report's. Its checks read only the open file.
    char path[PATH_MAX + sizeof "root-report"] = {};
    Ehdr own{};
    int report = -1;
    const char *why = nullptr;
    const int status = open_report(path, own, report, why);

    // The directory itself, wherever a link in its path leads: /proc/PID/root
    // is such a link, to another mount namespace's root.
    const int root = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0 || fchdir(root) != 0 || chroot(".") != 0 || chdir("/") != 0) {
        return fail(cant_enter, dir, strerror(errno));
    }
    close(root);
    if (status != 0) {
        return fail(status, path, why);
    }
    why = unfit(report, own);
    if (why != nullptr) {
        return fail(cant_run, path, why);
    }

    // Nothing that the caller holds open reaches the root, and a crash
    // leaves no core file there. The report's descriptor closes on exec.
    const rlimit no_core{0, 0};
    if (setrlimit(RLIMIT_CORE, &no_core) != 0 ||
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        return fail(cant_run, path, strerror(errno));
    }
    char name[] = "root-report";
    char *const args[] = {name, nullptr};
    execveat(report, "", args, environ, AT_EMPTY_PATH);
    return fail(cant_run, path, strerror(errno));
}
