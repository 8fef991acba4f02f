/*
 * Cuts a GPS text payload into lines and reads an RMC sentence into a fix of time, date, position,
 * speed and course. Parse_Rmc checks the sentence's framing and checksum first, splits it at
 * commas, then hands single fields to the helpers above it, which return false on text that does
 * not fit. A helper may have filled part of its result by then, so Parse_Rmc works on a local fix
 * and copies it out only on success. Nothing is kept between calls, and the pieces passed around
 * are views into the caller's text.
 */
#include "nmea.h"

#include <array>

namespace vokexport {
namespace {

// Counts the address as well, so a sentence may have at most 15 commas.
constexpr size_t kMaxFields = 16;
// Twelve digits stay below 2^53, so Decimal holds a whole number exactly in its double.
constexpr size_t kMaxNumber = 12;  // characters of a decimal field

bool Is_Digit(char c) { return c >= '0' && c <= '9'; }

int Hex_Value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// n decimal digits at text[at..] as a number; false unless all are digits.
bool Digits(std::string_view text, size_t at, size_t n, int &out) {
    // out is written only after every digit has passed, so a refused field leaves it as it was.
    if (at + n > text.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + n; i++) {
        if (!Is_Digit(text[i])) return false;
        v = v * 10 + (text[i] - '0');
    }
    out = v;
    return true;
}

// "123" or "123.45" (no sign, no exponent, at most kMaxNumber characters).
bool Decimal(std::string_view text, double &out) {
    if (text.empty() || text.size() > kMaxNumber) return false;
    // For "12.34", whole reaches 12 while frac gathers 3 * 0.1 and 4 * 0.01. "5." and ".5" both
    // pass; any refuses a lone ".".
    double whole = 0, frac = 0, scale = 1;
    bool dot = false, any = false;
    for (char c : text) {
        if (c == '.') {
            if (dot) return false;
            dot = true;
            continue;
        }
        if (!Is_Digit(c)) return false;
        any = true;
        if (dot) {
            scale /= 10;
            frac += (c - '0') * scale;
        } else {
            whole = whole * 10 + (c - '0');
        }
    }
    if (!any) return false;
    out = whole + frac;
    return true;
}

// "hhmmss" with an optional fraction ".s" to ".ssss…" (milliseconds kept).
bool Time_Field(std::string_view t, RmcFix &fix) {
    if (t.size() < 6 || t.size() > kMaxNumber) return false;
    if (!Digits(t, 0, 2, fix.hour) || !Digits(t, 2, 2, fix.minute) ||
        !Digits(t, 4, 2, fix.second)) {
        return false;
    }
    if (fix.hour > 23 || fix.minute > 59 || fix.second > 60) return false;
    // -1 marks a time without a fraction, which keeps it apart from ".0", stored as 0.
    fix.millis = -1;
    if (t.size() == 6) return true;
    if (t[6] != '.' || t.size() == 7) return false;
    int millis = 0, digits = 0;
    for (size_t i = 7; i < t.size(); i++) {
        if (!Is_Digit(t[i])) return false;
        // Digits past the third are still checked but dropped, not rounded: ".1239" gives 123.
        if (digits < 3) {
            millis = millis * 10 + (t[i] - '0');
            digits++;
        }
    }
    // Pads a short fraction to thousandths: ".5" goes from 5 to 50 to 500.
    while (digits < 3) {
        millis *= 10;
        digits++;
    }
    fix.millis = millis;
    return true;
}

// "ddmm.mmmm" (degree_digits 2) or "dddmm.mmmm" (3) and its hemisphere
// letter; negative for the hemisphere given as negative.
bool Angle_Field(std::string_view v, std::string_view hemi, int degree_digits, char positive,
                 char negative, double limit, double &out) {
    const size_t whole = static_cast<size_t>(degree_digits) + 2;
    if (v.size() < whole || v.size() > kMaxNumber) return false;
    // The point must follow the two minute digits directly; without this "48001.5" would pass as
    // 48 degrees 1.5 minutes.
    if (v.size() > whole && v[whole] != '.') return false;
    int degrees = 0, whole_minutes = 0;
    // whole_minutes is read only to prove that both digits are there: "487." is long enough, and
    // Decimal alone would take its "7.".
    if (!Digits(v, 0, static_cast<size_t>(degree_digits), degrees) ||
        !Digits(v, static_cast<size_t>(degree_digits), 2, whole_minutes)) {
        return false;
    }
    double minutes = 0;
    if (!Decimal(v.substr(static_cast<size_t>(degree_digits)), minutes)) return false;
    if (minutes >= 60.0) return false;
    // "4807.038" with N gives 48 + 7.038 / 60 = 48.1173; with S the same value is negated.
    const double value = degrees + minutes / 60.0;
    if (value > limit) return false;
    if (hemi.size() != 1 || (hemi[0] != positive && hemi[0] != negative)) return false;
    out = hemi[0] == negative ? -value : value;
    return true;
}

bool Leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// "ddmmyy", a day that exists.
bool Date_Field(std::string_view d, RmcFix &fix) {
    int yy = 0;
    if (d.size() != 6 || !Digits(d, 0, 2, fix.day) || !Digits(d, 2, 2, fix.month) ||
        !Digits(d, 4, 2, yy)) {
        return false;
    }
    // Two-digit years 80 to 99 fall in 1980 to 1999, and 00 to 79 in 2000 to 2079.
    fix.year = yy >= 80 ? 1900 + yy : 2000 + yy;
    constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month has to be checked before it indexes kDays.
    if (fix.month < 1 || fix.month > 12 || fix.day < 1) return false;
    const int days =
        kDays[static_cast<size_t>(fix.month - 1)] + (fix.month == 2 && Leap(fix.year) ? 1 : 0);
    return fix.day <= days;
}

}  // namespace

// XOR of the characters between '$' and '*'. Both marks are optional, so a whole sentence and its
// bare body give the same sum.
uint8_t Nmea_Checksum(std::string_view body) {
    uint8_t sum = 0;
    size_t i = !body.empty() && body[0] == '$' ? 1 : 0;
    for (; i < body.size() && body[i] != '*'; i++) sum ^= static_cast<uint8_t>(body[i]);
    return sum;
}

RmcStatus Parse_Rmc(std::string_view s, RmcFix &fix) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    if (s.size() < 2 || s.size() > kMaxSentence || s[0] != '$') return RmcStatus::kMalformed;
    for (char c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
            return RmcStatus::kMalformed;
        }
    }
    // The checksum, when there is one: exactly two hex digits at the end.
    std::string_view body = s.substr(1);
    const size_t star = body.find('*');
    if (star != std::string_view::npos) {
        // The star and its two digits make three characters; a sentence without a star goes on
        // unchecked.
        if (body.size() - star != 3) return RmcStatus::kMalformed;
        const int hi = Hex_Value(body[star + 1]), lo = Hex_Value(body[star + 2]);
        if (hi < 0 || lo < 0) return RmcStatus::kMalformed;
        body = body.substr(0, star);
        if (Nmea_Checksum(body) != static_cast<uint8_t>(hi * 16 + lo))
            return RmcStatus::kBadChecksum;
    }

    std::array<std::string_view, kMaxFields> f{};
    size_t n = 0;
    for (size_t from = 0;;) {
        // Tested before the store, so a seventeenth field is refused instead of written past the
        // array. Empty fields are kept, which holds the later ones at their fixed positions.
        if (n == kMaxFields) return RmcStatus::kMalformed;
        const size_t comma = body.find(',', from);
        f[n++] = body.substr(from, comma == std::string_view::npos ? std::string_view::npos
                                                                   : comma - from);
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    const std::string_view address = f[0];
    if (address.size() != 5) return address.empty() ? RmcStatus::kMalformed : RmcStatus::kNotRmc;
    for (char c : address) {
        if (c < 'A' || c > 'Z') return RmcStatus::kMalformed;
    }
    // The first two letters are not compared, so GPRMC and GNRMC are both read.
    if (address.substr(2) != "RMC") return RmcStatus::kNotRmc;
    // time, status, lat, N/S, lon, E/W, speed, course, date; then optional
    // magnetic variation, its direction and the mode.
    if (n < 10) return RmcStatus::kMalformed;

    RmcFix out;
    // Tested before the other fields, so a void sentence with an empty position is reported as
    // kNoFix, not kMalformed.
    if (f[2] == "V") return RmcStatus::kNoFix;
    if (f[2] != "A") return RmcStatus::kMalformed;
    if (n > 12 && f[12] == "N") return RmcStatus::kNoFix;
    if (!Time_Field(f[1], out) || !Date_Field(f[9], out)) return RmcStatus::kMalformed;
    if (!Angle_Field(f[3], f[4], 2, 'N', 'S', 90.0, out.lat)) return RmcStatus::kMalformed;
    if (!Angle_Field(f[5], f[6], 3, 'E', 'W', 180.0, out.lon)) return RmcStatus::kMalformed;
    // Speed and course may be empty; the has_ flags tell a missing value from a real zero.
    if (!f[7].empty()) {
        if (!Decimal(f[7], out.speed_knots)) return RmcStatus::kMalformed;
        out.has_speed = true;
    }
    if (!f[8].empty()) {
        if (!Decimal(f[8], out.course) || out.course > 360.0) return RmcStatus::kMalformed;
        out.has_course = true;
    }
    fix = out;
    return RmcStatus::kFix;
}

void For_Each_Gps_Line(std::string_view payload, Line_Fn line, void *ctx) {
    const size_t nul = payload.find('\0');
    if (nul != std::string_view::npos) payload = payload.substr(0, nul);
    // Drops one leading 'G', so "G$GPRMC,..." yields a line that starts with the '$' Parse_Rmc
    // requires.
    if (!payload.empty() && payload[0] == 'G') payload.remove_prefix(1);
    size_t from = 0;
    while (from < payload.size()) {
        const size_t end = payload.find_first_of("\r\n", from);
        const size_t stop = end == std::string_view::npos ? payload.size() : end;
        // Between '\r' and '\n' stop equals from, so a CRLF pair or a blank line makes no call.
        // The view passed on is valid only as long as the payload's storage.
        if (stop > from) line(ctx, payload.substr(from, stop - from));
        from = stop + 1;
    }
}

}  // namespace vokexport
