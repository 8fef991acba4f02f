/*
 * Prints formatted lines on a Console's two streams, taking the live progress line off the screen
 * first and flushing after each line.
 */
#include "console.h"

#include <cstdarg>

#include "progress.h"

namespace vokexport {

void Say(const Console &con, const char *format, ...) {
    Progress_Clear(con.progress);
    va_list args;
    va_start(args, format);
    std::vfprintf(con.out, format, args);
    va_end(args);
    std::fflush(con.out);
}

void Warn(const Console &con, const char *format, ...) {
    Progress_Clear(con.progress);
    // Keeps earlier output ahead of this line when both streams share a terminal.
    std::fflush(con.out);
    std::fputs("vokexport: ", con.err);
    va_list args;
    va_start(args, format);
    std::vfprintf(con.err, format, args);
    va_end(args);
    std::fputc('\n', con.err);
    std::fflush(con.err);
    if (con.warnings != nullptr) {
        char line[1024];
        // vfprintf has used up args, so it is started again; the kept copy is cut at 1023 bytes.
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        con.warnings->emplace_back(line);
    }
}

}  // namespace vokexport
