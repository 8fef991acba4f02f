// Where the export's lines go: what was written on the one stream, progress,
// warnings and errors on the other, the live progress line kept out of
// their way.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace vokexport {

struct Progress;  // progress.h

// Where messages go: out for the lines of what was written, err for
// progress, warnings and errors.
struct Console {
    std::FILE *out = stdout;
    std::FILE *err = stderr;
    // When set, every warning and error line (without "vokexport: ") is
    // also kept here, for the viewer page.
    std::vector<std::string> *warnings = nullptr;
    // When set, the live progress line on the terminal: told of the bytes
    // read, taken off the screen before each line; the per-file progress
    // lines are then left out.
    Progress *progress = nullptr;
};

// A line of what was written, on con.out.
__attribute__((format(printf, 2, 3))) void Say(const Console &con, const char *format, ...);

// "vokexport: " and a progress line, warning or error, on con.err (and
// kept in con.warnings when set).
__attribute__((format(printf, 2, 3))) void Warn(const Console &con, const char *format, ...);

}  // namespace vokexport
