// Text formats of an export: the GPX 1.1 route and JSON strings, written
// to stdio streams. Every text that comes from the card is escaped for the
// format it goes into.
#pragma once

#include <cstdio>
#include <string_view>

#include "nmea.h"

namespace vokexport {

// JSON string literal of raw card bytes, quotes included: quote and
// backslash escaped, control characters, DEL and every byte above 0x7F as
// \u00XX (bytes taken as Latin-1), so the output is ASCII and valid JSON
// whatever the bytes are.
void Put_Json_String(std::FILE *f, std::string_view bytes);

// XML character data or attribute text: & < > " ' escaped, bytes that XML
// 1.0 does not allow (control characters but tab, LF, CR; DEL; bytes above
// 0x7F) written as "?".
void Put_Xml_Text(std::FILE *f, std::string_view bytes);

// GPX 1.1: the document head with a track named name and its segment open.
void Gpx_Begin(std::FILE *f, std::string_view name);
// One track point: latitude, longitude, time in UTC, and the speed (m/s)
// and course of the fix in the extensions under the vok namespace (GPX 1.1
// itself has no speed element).
void Gpx_Point(std::FILE *f, const RmcFix &fix);
// Closes the segment, the track and the document.
void Gpx_End(std::FILE *f);

// "YYYY-MM-DDThh:mm:ss[.mmm]Z" of a fix, into out (at least 32 bytes).
void Fix_Time(char *out, size_t cap, const RmcFix &fix);

// Knots to metres per second.
inline constexpr double kMetresPerSecondPerKnot = 1852.0 / 3600.0;

}  // namespace vokexport
