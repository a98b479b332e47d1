// root-report: reports where the process stands, as report.h tells. It
// ignores its arguments.

#include "report.h"

// Writes the report, closes standard output, reports what failed, and
// returns the exit status: 1 when the report was not written in full.
int main()
{
    // Tested once: the answer holds for the whole run.
    Text text{shown_on(STDOUT_FILENO)};
    const int read_error = look(text);
    text.close();
    // Only now, so that in a file or pipe that both streams share the line
    // follows the whole listing instead of splitting it.
    if (read_error != 0) {
        failed(text, "readdir() error", read_error);
    }
    return text.status();
}
