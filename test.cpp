// root-report: reports where the process stands, as report.h tells. It
// ignores its arguments.

#include "report.h"

// Returns the exit status: 1 when the report was not written in full.
int main()
{
    // Tested once: the answer holds for the whole run.
    Text text{shown_on(STDOUT_FILENO)};
    look(text);
    return text.status();
}
