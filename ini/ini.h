// INI reader shared by vokctl and apgen.
//
// Text as read: lines end at LF or at a byte 0xFF, CR is dropped anywhere,
// at most 254 characters before the line end. Lines and parts are trimmed
// of spaces (0x20 only). "[S..." opens section S by prefix; key lines are
// split at runs of '=' and must give exactly two parts. No comment syntax.
#pragma once

#include <cstdio>

namespace vok {

inline constexpr int kIniLineLimit = 255;  // characters read per line, line end included
inline constexpr int kIniLineBuffer = 256;

// Requires: buf holds at least limit + 1 bytes (kIniLineBuffer for 255).
// Returns the characters stored (NUL-terminated), or -1 when no complete
// line could be read (limit reached, or end of file before a line end).
int Ini_Next_Line(std::FILE *stream, char *buf, int limit);

// Removes leading and trailing spaces of text in place.
void Ini_Trim(char *text);

// Looks key up in section of the INI file at path. Returns 1 with the value
// NUL-terminated in out (and prints the reader's line), or 0 with out
// untouched: file, section or key missing, or value longer than out_size - 1.
int Ini_Get(const char *path, const char *section, const char *key, char *out, unsigned out_size);
// As Ini_Get, without printing the reader's line: for values that must not
// be shown, such as a network passphrase.
int Ini_Get_Quiet(const char *path, const char *section, const char *key, char *out,
                  unsigned out_size);

// Decimal conversion with atoi semantics (leading blanks, one sign, digits
// up to the first non-digit; 0 when there are none), without atoi's
// undefined overflow: the value wraps to 32 bits.
int Parse_Atoi(const char *text);

}  // namespace vok
