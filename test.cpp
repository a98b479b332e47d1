// root-report: reports where the process stands, as report.h tells. It
// ignores its arguments.

#include "report.h"

int main() { return report(); }
