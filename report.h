// The report, shared by root-report and root-report-in's looks. look()
// moves to the root, then gives a sink each part as it finds it. It looks
// up no path but "/": in another root, any other would be the root's. A
// root it reads from outside, it reads through a descriptor alone.

#ifndef ROOT_REPORT_REPORT_H
#define ROOT_REPORT_REPORT_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// How text from outside is shown: as it is off a terminal. On one, '?'
// stands for what could control it: in UTF-8, each C0 or C1 control, DEL,
// mark that reorders text or ends a line, and byte not in well-formed
// UTF-8; in another set, also each byte from 0x80 up (8-bit controls).
enum class Shown : unsigned char { raw, utf8, ascii };

// How text written to DESCRIPTOR is shown. The set is UTF-8 where the
// first of LC_ALL, LC_CTYPE and LANG that is set and not empty names it:
// no locale files are read, as they may be the root's. No string function
// either: each would cost every run the binding of its variant.
static Shown shown_on(int descriptor)
{
    if (isatty(descriptor) != 1) {
        return Shown::raw;
    }
    const char *const names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char *const name : names) {
        const char *codeset = getenv(name);
        if (codeset == nullptr || *codeset == '\0') {
            continue;
        }
        while (*codeset != '\0' && *codeset != '.') {
            ++codeset;
        }
        const char *utf = ".utf"; // in any case, then an optional '-'
        for (; *utf != '\0' && (*codeset | ('a' - 'A')) == *utf; ++utf) {
            ++codeset;
        }
        codeset += *codeset == '-' ? 1 : 0;
        const bool utf8 = *utf == '\0' && codeset[0] == '8' &&
                          (codeset[1] == '\0' || codeset[1] == '@');
        return utf8 ? Shown::utf8 : Shown::ascii;
    }
    return Shown::ascii;
}

// NOLINTBEGIN(readability-magic-numbers): UTF-8's own bit patterns
// The length of the well-formed UTF-8 sequence that TEXT begins, with its
// code point in CODE; 0 where TEXT begins none.
static int decode(const char *text, unsigned long &code)
{
    const auto *byte = reinterpret_cast<const unsigned char *>(text);
    // The length by the top five bits; C0, C1, F5 to F7 are rejected below.
    const int length = "11111111111111110000000022223340"[byte[0] >> 3U] - '0';
    const unsigned int marks[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
    code = byte[0] & marks[length];
    int seen = 1;
    for (; seen < length && (byte[seen] & 0xc0U) == 0x80; ++seen) {
        code = (code << 6U) | (byte[seen] & 0x3fU);
    }
    // Malformed: cut short (a NUL too), overlong, surrogate, > U+10FFFF.
    const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
    const bool bad = length == 0 || seen < length || code < least[length] ||
                     (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff;
    return bad ? 0 : length;
}

// Writes TEXT to STREAM, shown as SHOWN says. Negative if a write failed.
static int put(FILE *stream, Shown shown, const char *text)
{
    if (shown == Shown::raw) {
        return fputs_unlocked(text, stream);
    }
    int result = 0;
    while (*text != '\0' && result >= 0) {
        unsigned long code = 0;
        int length = decode(text, code);
        length = shown == Shown::ascii && length > 1 ? 0 : length;
        // The names share one line: a mark could reorder or end it.
        const bool hidden = code < 0x20 || (code >= 0x7f && code < 0xa0) ||
                            code == 0x61c || code == 0x200e || code == 0x200f ||
                            (code >= 0x2028 && code <= 0x202e) ||
                            (code >= 0x2066 && code <= 0x2069);
        result = length == 0 || hidden ? putc('?', stream)
                                       : fprintf(stream, "%.*s", length, text);
        text += length == 0 ? 1 : length;
    }
    return result;
}
// NOLINTEND(readability-magic-numbers)

// The report as root-report writes it: four lines on standard output, an
// error line on standard error as it happens. It keeps the first failed
// write's errno: any write may fill the buffer and fail.
struct Text {
    Shown shown = Shown::raw;
    int failure = -1; // none yet
    void check(int result)
    {
        failure = result < 0 && failure < 0 ? errno : failure;
    }
    // Closing writes out the buffer, and what a file system kept back.
    void close() { check(fclose(stdout)); }
    // Says why the output was not written in full, if so: status 1.
    int status() const
    {
        if (failure >= 0) {
            (void)fprintf(stderr, "write error%s%s\n", failure != 0 ? ": " : "",
                          failure != 0 ? strerror(failure) : "");
        }
        return failure >= 0 ? 1 : 0;
    }
    static void error(const char *line) { (void)fprintf(stderr, "%s\n", line); }
    void cwd(const char *text)
    {
        check(put(stdout, shown, text));
        check(putchar('\n'));
    }
    // An unset USER reads as empty, as in a shell.
    void user(const char *text)
    {
        check(fputs("user directory: ", stdout));
        cwd(text != nullptr ? text : "");
    }
    void opened() { check(puts("contents of root:")); }
    void name(const char *text)
    {
        check(fputs_unlocked("  ", stdout));
        check(put(stdout, shown, text));
    }
    void done() { check(putchar('\n')); }
};

// Gives SINK the line of a failed call, as perror writes it.
template <typename Sink>
static void failed(Sink &sink, const char *label, int error)
{
    char line[256]; // NOLINT(readability-magic-numbers): the longest reason
    (void)snprintf(line, sizeof line, "%s: %s", label, strerror(error));
    sink.error(line);
}

// Moves to the root, and gives SINK each part of the report, then closes
// it. A failed read of the root is told last, so that in a file that both
// streams share the line follows the listing instead of splitting it. With
// OUTSIDE, it reads ROOT, an open directory, from outside instead: it moves
// nowhere, and looks up nothing but ROOT itself. Only root-report-in's looks
// call what that takes, so root-report's start-up binds none of it.
template <bool outside = false, typename Sink>
static void look(Sink &sink, int root = -1)
{
    // NOLINTNEXTLINE(*magic-numbers): longer only where chdir failed
    char cwd[100] = "/";
    bool found = true;
    if constexpr (outside) {
        // Line 1 is "/" as inside, unless the root was removed. What the
        // kernel has cached tells: no file system's server may hold it.
        struct statx seen = {};
        found = statx(root, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_NLINK,
                      &seen) != 0 ||
                seen.stx_nlink != 0;
        errno = ENOENT;
    } else {
        // Where the move fails, line 1 shows where the program started.
        (void)(chdir("/") != 0);
        found = getcwd(cwd, sizeof cwd) != nullptr;
    }
    if (!found) {
        failed(sink, "getcwd() error", errno);
        cwd[0] = '\0';
    }
    sink.cwd(cwd);
    sink.user(getenv("USER"));
    DIR *dir = nullptr;
    if constexpr (outside) {
        const int opened =
            openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir = opened >= 0 ? fdopendir(opened) : nullptr;
    } else {
        dir = opendir("/");
    }
    if (dir == nullptr) {
        failed(sink, "opendir() error", errno);
    } else {
        sink.opened();
    }
    // readdir returns null at the end and on error; only errno tells them
    // apart. A failed write in between may have set it.
    errno = 0;
    for (const dirent *entry = nullptr;
         dir != nullptr && (entry = readdir(dir)) != nullptr; errno = 0) {
        sink.name(entry->d_name);
    }
    const int read_error = dir != nullptr ? errno : 0;
    (void)(dir != nullptr ? closedir(dir) : 0);
    sink.done();
    sink.close();
    if (read_error != 0) {
        failed(sink, "readdir() error", read_error);
    }
}

#endif
