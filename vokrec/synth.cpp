/*
 * Makes up what a camera would deliver: frame sizes, file names, a moving position, and the bytes
 * of GPS and G-sensor packets. Speed and course are fixed functions of time, and Drive_Advance
 * adds them up into a position, while the accelerations come from their derivatives, so that both
 * sensors describe the same drive. Nothing is kept between calls in this code: the random state
 * and the Drive belong to the caller, and equal inputs give equal frame sizes and routes.
 */
#include "synth.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <vok/vok_layout.h>

namespace vokrec {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kMetresPerDegree = 111320.0;
constexpr double kKnotsPerMps = 1.9438444924;
constexpr double kGravity = 9.80665;

// The drive starts here, heading roughly east.
constexpr double kStartLat = 47.6062;
constexpr double kStartLon = 11.3321;

// The streams by name; their files' name prefixes come from vok_layout.h.
// Speed in km/h: between about 12 and 78, two overlaid slow waves.
double Speed_Kmh(double t) {
    return 45.0 + 25.0 * std::sin(2 * kPi * t / 120.0) + 8.0 * std::sin(2 * kPi * t / 37.0);
}

// Written out by hand from Speed_Kmh, so amplitudes and periods must be changed in both. At t = 0
// it gives about 2.67 km/h per second, which Drive_Accel_Long turns into 0.74 m/s^2.
double Speed_Kmh_Rate(double t) {  // d/dt of Speed_Kmh, km/h per second
    return 25.0 * 2 * kPi / 120.0 * std::cos(2 * kPi * t / 120.0) +
           8.0 * 2 * kPi / 37.0 * std::cos(2 * kPi * t / 37.0);
}

// Course in degrees before wrapping into 0..360: gentle bends.
double Course_Raw(double t) {
    return 80.0 + 60.0 * std::sin(2 * kPi * t / 400.0) + 20.0 * std::sin(2 * kPi * t / 53.0);
}

// The derivative of Course_Raw, with the same need to change both together. It uses the unwrapped
// course, which has no jump at 360.
double Course_Rate(double t) {  // degrees per second
    return 60.0 * 2 * kPi / 400.0 * std::cos(2 * kPi * t / 400.0) +
           20.0 * 2 * kPi / 53.0 * std::cos(2 * kPi * t / 53.0);
}

void Put_U16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Shifting byte by byte gives little-endian order whatever the host's own order is.
void Put_U32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// "ddmm.mmmm" (degree_digits 2) or "dddmm.mmmm" (3) of an absolute angle
// (at most 180 degrees), minutes rounded to four decimals.
void Format_Angle(char *out, size_t cap, double deg, int degree_digits) {
    const double clamped = deg < 0 ? 0 : (deg > 180 ? 180 : deg);
    // Ten-thousandths of a minute; rounding may carry into the degrees.
    const auto total = static_cast<uint64_t>(std::llround(clamped * 600000.0));
    // 47.6062 degrees give a total of 28,563,720: 47 whole degrees and a rest of 363,720, printed
    // as "4736.3720".
    const unsigned whole = static_cast<unsigned>(total / 600000u) % 1000u;
    const unsigned minutes = static_cast<unsigned>(total % 600000u);
    std::snprintf(out, cap, "%0*u%02u.%04u", degree_digits, whole, (minutes / 10000u) % 100u,
                  minutes % 10000u);
}

}  // namespace

const char *Mode_Name(uint8_t mode) { return mode < VOK_MODES ? vok_stream_name(mode) : nullptr; }

bool File_Name(char *out, size_t cap, uint8_t mode, std::time_t t) {
    if (mode >= 4 || out == nullptr || cap == 0) return false;
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return false;
    const int n = std::snprintf(out, cap, "%s%04d%02d%02d_%02d%02d%02d", vok_name_prefix(mode),
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                tm.tm_sec);
    // snprintf returns the length it needed without the NUL, so a result equal to cap already
    // means a cut name.
    return n > 0 && static_cast<size_t>(n) < cap;
}

uint32_t Next_Random(uint32_t &state) {
    // xorshift32; a zero state would stay zero.
    if (state == 0) state = 0x9E3779B9u;
    // The caller's state is both the seed and the last result. These three shifts never lead from
    // a nonzero state to zero.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// Shares a GOP's bytes out by weight. At 4000 kbit/s, 30 fps and GOP 30 a GOP has 500,000 bytes
// and weight 6 + 29 = 35, so a key frame gets 85,714 and another frame 14,285. The product is
// taken in 64 bits because 60000 * 125 * 600 exceeds 32.
uint32_t Nominal_Frame_Bytes(const TrackSettings &t, bool key) {
    if (t.fps == 0 || t.gop == 0) return kMinFrameBytes;
    // Bytes of one GOP: kbps * 1000 / 8 per second, gop / fps seconds.
    const uint64_t gop_bytes = uint64_t{t.kbps} * 125u * t.gop / t.fps;
    const uint64_t weight = uint64_t{kKeyWeight} + t.gop - 1;
    uint64_t bytes = key ? gop_bytes * kKeyWeight / weight : gop_bytes / weight;
    // At very low rates this floor outweighs the bit rate: 8 kbit/s at 120 fps and GOP 600 would
    // give 8 bytes per ordinary frame, and 32 are used.
    if (bytes < kMinFrameBytes) bytes = kMinFrameBytes;
    return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

uint32_t Frame_Bytes(const TrackSettings &t, bool key, uint32_t &rng) {
    const uint64_t nominal = Nominal_Frame_Bytes(t, key);
    const uint32_t span = key ? 50 : 100;  // per mille either way
    // The remainder is 0 to 100 for a key frame, so delta runs from -50 to 50. The cast to a
    // signed type comes before the subtraction, which would otherwise wrap round below zero.
    const int64_t delta = static_cast<int64_t>(Next_Random(rng) % (2 * span + 1)) - span;
    int64_t bytes = static_cast<int64_t>(nominal) + static_cast<int64_t>(nominal) * delta / 1000;
    if (bytes < kMinFrameBytes) bytes = kMinFrameBytes;
    return static_cast<uint32_t>(bytes);
}

// The 50 and 100 per mille must match the spans in Frame_Bytes. Both kinds are compared because
// the key frame is not always the larger: when both sit at the 32-byte floor, the limits are 33
// and 35.
uint32_t Max_Frame_Bytes(const TrackSettings &t) {
    const uint64_t key = Nominal_Frame_Bytes(t, true);
    const uint64_t other = Nominal_Frame_Bytes(t, false);
    const uint64_t a = key + key * 50 / 1000;
    const uint64_t b = other + other * 100 / 1000;
    const uint64_t m = a > b ? a : b;
    return m > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(m);
}

double Drive_Speed(double t) { return Speed_Kmh(t) / 3.6; }

// fmod keeps the sign of its argument, so a raw course of -10 becomes 350 by the added turn.
double Drive_Course(double t) {
    const double c = std::fmod(Course_Raw(t), 360.0);
    return c < 0 ? c + 360.0 : c;
}

double Drive_Accel_Long(double t) { return Speed_Kmh_Rate(t) / 3.6; }

// Sideways acceleration in a bend is speed times turning rate in radians per second. At t = 0 that
// is 12.5 m/s at about 3.31 degrees per second, or 0.72 m/s^2, positive while the course grows.
double Drive_Accel_Lat(double t) { return Drive_Speed(t) * Course_Rate(t) * kPi / 180.0; }

int16_t Milli_G(double accel) {
    const double mg = std::round(accel / kGravity * 1000.0);
    // Clamped before the cast, since converting a double outside the target's range is undefined.
    if (mg > INT16_MAX) return INT16_MAX;
    if (mg < INT16_MIN) return INT16_MIN;
    return static_cast<int16_t>(mg);
}

Drive Drive_Start() {
    Drive d{};
    d.t = 0;
    d.at = {kStartLat, kStartLon, Drive_Speed(0), Drive_Course(0)};
    return d;
}

void Drive_Advance(Drive &d, double t) {
    while (d.t < t) {
        // The last step is shortened to end at t. Speed and course are taken at the middle of the
        // step, which follows a bend more closely than the values at its start.
        const double step = t - d.t < 1.0 ? t - d.t : 1.0;
        const double mid = d.t + step / 2;
        const double v = Drive_Speed(mid);
        const double c = Drive_Course(mid) * kPi / 180.0;
        d.at.lat += v * std::cos(c) * step / kMetresPerDegree;
        // A degree of longitude shrinks with the cosine of the latitude: near 47.6 degrees it is
        // about 75 km instead of 111.
        d.at.lon += v * std::sin(c) * step / (kMetresPerDegree * std::cos(d.at.lat * kPi / 180.0));
        d.t += step;
    }
    // Taken at d.t rather than t, so a call with an earlier time leaves speed and course in step
    // with the position.
    d.at.speed = Drive_Speed(d.t);
    d.at.course = Drive_Course(d.t);
}

uint8_t Nmea_Checksum(const char *sentence) {
    const char *p = std::strchr(sentence, '$');
    p = p == nullptr ? sentence : p + 1;
    uint8_t sum = 0;
    for (; *p != '\0' && *p != '*'; p++) sum ^= static_cast<uint8_t>(*p);
    return sum;
}

// Builds the sentence first and frames it second, since the checksum needs the finished text.
// Format_Angle gets absolute angles; the sign lives on in the letters N or S and E or W.
size_t Gps_Payload(char *out, size_t cap, std::time_t utc, const DrivePoint &p) {
    std::tm tm{};
    if (out == nullptr || cap == 0 || gmtime_r(&utc, &tm) == nullptr) return 0;
    char lat[32], lon[32];
    Format_Angle(lat, sizeof lat, std::fabs(p.lat), 2);
    Format_Angle(lon, sizeof lon, std::fabs(p.lon), 3);
    char body[128];
    int n = std::snprintf(body, sizeof body,
                          "$GPRMC,%02d%02d%02d.00,A,%s,%c,%s,%c,%.1f,%.1f,%02d%02d%02d,,,A",
                          tm.tm_hour, tm.tm_min, tm.tm_sec, lat, p.lat < 0 ? 'S' : 'N', lon,
                          p.lon < 0 ? 'W' : 'E', p.speed * kKnotsPerMps, p.course, tm.tm_mday,
                          tm.tm_mon + 1, tm.tm_year % 100);
    // A cut sentence would still get a matching checksum, so it is refused before one is computed.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof body) return 0;
    n = std::snprintf(out, cap, "G%s*%02X\r\n", body, Nmea_Checksum(body));
    if (n <= 0 || static_cast<size_t>(n) >= cap) return 0;
    return static_cast<size_t>(n);
}

void Gsensor_Sample(uint8_t out[kGsensorSampleBytes], uint32_t ms, uint16_t number, int16_t x,
                    int16_t y, int16_t z) {
    out[0] = kGsensorTag;
    Put_U32(out + 1, ms);
    Put_U16(out + 5, static_cast<uint16_t>(x));
    Put_U16(out + 7, static_cast<uint16_t>(y));
    Put_U16(out + 9, static_cast<uint16_t>(z));
    Put_U16(out + 11, number);
    const double dx = x, dy = y;
    // Only x and y count, so gravity on z cannot set the flag. 300 and 300 mg give 424 and set it;
    // exactly 400 does not. Doubles are used because the squares of two extreme values add up to
    // 2^31, too much for a 32-bit int.
    const double horizontal = std::sqrt(dx * dx + dy * dy);
    out[13] = horizontal > 400.0 ? 1 : 0;
    // Comes last because it also covers the flags in byte 13.
    uint8_t sum = 0;
    for (size_t i = 0; i < 14; i++) sum ^= out[i];
    out[14] = sum;
}

}  // namespace vokrec
