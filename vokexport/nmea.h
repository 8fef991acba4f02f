// NMEA 0183 RMC sentences ("recommended minimum" fix: time, status,
// position, speed, course, date) as the recorder stores them on the GPS
// track, read defensively: every field is bounded and checked, the
// checksum is verified when the sentence carries one, and no input can
// make the parser read outside the text it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vokexport {

enum class RmcStatus : uint8_t {
    kFix,          // a valid fix: every field of RmcFix is set
    kNoFix,        // an RMC sentence whose status is V (or mode N): no position
    kNotRmc,       // a well-formed sentence of another kind
    kMalformed,    // not a sentence, or a field out of shape or range
    kBadChecksum,  // the "*HH" checksum does not match
};

struct RmcFix {
    int year = 0;  // four digits (two-digit years 80 to 99 are 1980 to 1999, the rest 20xx)
    int month = 0, day = 0;
    int hour = 0, minute = 0, second = 0;
    int millis = -1;  // -1 when the time has no fraction
    double lat = 0;   // degrees, north positive
    double lon = 0;   // degrees, east positive
    bool has_speed = false;
    double speed_knots = 0;
    bool has_course = false;
    double course = 0;  // degrees from true north
};

// Longest sentence taken, "$" to the checksum (line end not counted).
inline constexpr size_t kMaxSentence = 128;

// Parses one sentence ("$..RMC,...[*HH]", a trailing CR/LF allowed).
// fix is set only for kFix.
RmcStatus Parse_Rmc(std::string_view sentence, RmcFix &fix);

// The XOR of the characters between "$" and "*" (or the end).
uint8_t Nmea_Checksum(std::string_view body);

// Calls line(ctx, text) for every non-empty line of a GPS payload: a
// leading "G" (the recorder's tag) is dropped, lines end at CR or LF, and
// a NUL ends the payload.
using Line_Fn = void (*)(void *ctx, std::string_view line);
void For_Each_Gps_Line(std::string_view payload, Line_Fn line, void *ctx);

}  // namespace vokexport
