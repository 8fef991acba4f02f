// The tools' quiet mode. The library prints its own lines on standard
// output; a tool that wants only its own lines there sends standard output
// to /dev/null and prints on a copy of the original kept aside.
#pragma once

#include <cstdio>

namespace vok_tools {

// Sends standard output (the library's lines) to /dev/null and returns a
// stream on a duplicate of the original standard output, for the tool's own
// lines; the caller closes it at the end. When any step fails nothing is
// changed and standard output itself comes back.
FILE *Silence_Library();

}  // namespace vok_tools
