// The report, shared by root-report and root-report-in, which writes it
// from inside another root: it moves to the file-system root, prints the
// working directory as the system reports it, the value of USER, and the
// names of all entries of the root directory on one line. Standard output
// keeps its default buffering and is closed once, at the end, so that its
// failure can be reported and turned into exit status 1.
//
// After the move, the only path it looks up is "/": root-report-in relies
// on that, as every other path would be the root's.

#ifndef ROOT_REPORT_REPORT_H
#define ROOT_REPORT_REPORT_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <dirent.h>
#include <unistd.h>

// Writes TEXT by FORMAT, which holds one %s, and returns what printf does.
// On a terminal, each C0 or C1 control and DEL goes out as '?', and so does
// each byte of malformed UTF-8, which a terminal in another encoding may read
// as a control: the names come from roots that others control. The rule is
// fixed, as a locale would be read from the root's files.
// NOLINTBEGIN(readability-magic-numbers): UTF-8's own bit patterns
static int put(bool terminal, const char *format, const char *text)
{
    if (!terminal) {
        return printf(format, text);
    }
    const char *after = format; // FORMAT's only %
    for (; *after != '%'; ++after) {
    }
    int result = printf("%.*s", static_cast<int>(after - format), format);
    // A length by the top four bits: ASCII, continuation, or lead byte.
    const int lengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};
    while (*text != '\0' && result >= 0) {
        const auto *byte = reinterpret_cast<const unsigned char *>(text);
        const int length = lengths[byte[0] >> 4U];
        unsigned long code = byte[0] & (0x7fU >> (length == 1 ? 0 : length));
        int seen = 1;
        for (; seen < length && (byte[seen] & 0xc0U) == 0x80; ++seen) {
            code = (code << 6U) | (byte[seen] & 0x3fU);
        }
        // Malformed: cut short (a NUL too), overlong, surrogate, > U+10FFFF.
        const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (length == 0 || seen < length || code < least[length] ||
            (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) {
            result = putchar('?');
            ++text;
        } else {
            const bool control = code < 0x20 || (code >= 0x7f && code < 0xa0);
            result = control ? putchar('?') : printf("%.*s", length, text);
            text += length;
        }
    }
    return result < 0 ? result : printf("%s", after + 2);
}
// NOLINTEND(readability-magic-numbers)

// Writes the report, closes standard output, reports what failed, and
// returns the exit status: 1 when the report was not written in full.
static int report()
{
    const char *const root = "/";

    // Any write to standard output, or its close, may be the one that fails,
    // as whichever fills the buffer writes it out. Only errno says why, and
    // only until the next call, so the first reason is kept.
    bool write_failed = false;
    int write_error = 0;
    const auto wrote = [&write_failed, &write_error](int result) {
        if (result < 0 && !write_failed) {
            write_failed = true;
            write_error = errno;
        }
    };

    // Tested once: the answer holds for the whole run.
    const bool terminal = isatty(STDOUT_FILENO) == 1;

    if (chdir(root) != 0) {
        // Not reported: line 1 then shows where the program was started, and
        // the listing opens the root by its absolute path.
    }

    // Holds a path of at most 99 bytes; a longer one is possible only when
    // the change to the root failed.
    constexpr size_t cwd_size = 100;
    char cwd[cwd_size];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        perror("getcwd() error");
        cwd[0] = '\0';
    }
    wrote(terminal ? put(terminal, "%s\n", cwd) : puts(cwd));

    // An unset USER reads as empty, as it would in a shell.
    const char *const user = getenv("USER");
    wrote(put(terminal, "user directory: %s\n", user != nullptr ? user : ""));

    int read_error = 0;
    DIR *const dir = opendir(root);
    if (dir == nullptr) {
        perror("opendir() error");
    } else {
        wrote(puts("contents of root:"));
        // readdir returns null both at the end and on error; only errno
        // tells the two apart. It is cleared before every read, since a
        // failed write in between may have set it.
        for (;;) {
            errno = 0;
            const dirent *const entry = readdir(dir);
            if (entry == nullptr) {
                break;
            }
            wrote(put(terminal, "  %s", entry->d_name));
        }
        read_error = errno;
        closedir(dir);
    }
    wrote(putchar('\n'));
    // Closing writes out what the buffer holds and reports what the file
    // system kept back until then (a lost write on a network file system).
    wrote(fclose(stdout));

    // Only now, so that in a file or pipe that both streams share the line
    // follows the whole listing instead of splitting it.
    if (read_error != 0) {
        errno = read_error;
        perror("readdir() error");
    }
    if (write_failed) {
        // A failure that left no reason is not given one.
        if (write_error == 0) {
            (void)fputs("write error\n", stderr);
        } else {
            errno = write_error;
            perror("write error");
        }
        return 1;
    }
    return 0;
}

#endif
