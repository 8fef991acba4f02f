// Synthetic dash-camera data: frame sizes from a bit rate, file names, a
// plausible drive with its GPS sentences and G-sensor samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "options.h"

namespace vokrec {

// Stream names by mode, as the options take them: "event", "normal",
// "parking", "manual". Null for a mode above 3.
const char *Mode_Name(uint8_t mode);

// Writes the name of a file of stream mode recorded from local time t:
// EVENT_, REC_, PARK_ or MANUAL_ followed by YYYYMMDD_HHMMSS. False when
// mode is above 3, t cannot be converted, or out is too small.
bool File_Name(char *out, size_t cap, uint8_t mode, std::time_t t);

// A small deterministic pseudo-random generator (one 32-bit word).
uint32_t Next_Random(uint32_t &state);

// Frame sizes of a track: a key frame weighs as much as kKeyWeight other
// frames, and one GOP of gop frames carries the bit rate's bytes for its
// duration. Each frame's size varies around the nominal size: key frames
// by up to 5 %, the others by up to 10 %; no frame is below kMinFrameBytes.
inline constexpr uint32_t kKeyWeight = 6;
inline constexpr uint32_t kMinFrameBytes = 32;
uint32_t Nominal_Frame_Bytes(const TrackSettings &t, bool key);
uint32_t Frame_Bytes(const TrackSettings &t, bool key, uint32_t &rng);
// The largest size Frame_Bytes can give for the track.
uint32_t Max_Frame_Bytes(const TrackSettings &t);

// Where the car is: position in degrees (north and east positive), speed
// over ground in m/s and course in degrees from true north.
struct DrivePoint {
    double lat;
    double lon;
    double speed;
    double course;
};

// The drive: speed and course are smooth functions of the time since the
// recording started; the position follows from them.
struct Drive {
    double t;  // seconds since the start of the drive
    DrivePoint at;
};

// A drive at its start point.
Drive Drive_Start();
// Moves the drive forward to time t (seconds; earlier times are ignored),
// in steps of at most one second.
void Drive_Advance(Drive &d, double t);
// Speed (m/s) and course (degrees) at time t, and the car's longitudinal and
// lateral acceleration in m/s^2.
double Drive_Speed(double t);
double Drive_Course(double t);
double Drive_Accel_Long(double t);
double Drive_Accel_Lat(double t);
// An acceleration in m/s^2 as milli-g, clamped to the 16-bit range.
int16_t Milli_G(double accel);

// Writes the GPS payload for a fix at UTC time utc: "G" and an NMEA RMC
// sentence ("$GPRMC,hhmmss.00,A,ddmm.mmmm,N,dddmm.mmmm,E,knots,course,ddmmyy,,,A*CS"
// and CR LF) with its checksum. Returns the payload length (no NUL counted),
// or 0 when it does not fit cap (cap includes room for a NUL).
size_t Gps_Payload(char *out, size_t cap, std::time_t utc, const DrivePoint &p);

// The NMEA checksum of a sentence: the XOR of the characters between "$"
// and "*" (or the end of the text), both excluded.
uint8_t Nmea_Checksum(const char *sentence);

// One 15-byte G-sensor sample, all little-endian:
//   0      0x5A, the sample tag
//   1..4   u32 milliseconds since the start of the file
//   5..10  i16 x (longitudinal), y (lateral), z (vertical) in mg
//   11..12 u16 sample number within the file
//   13     flags: bit 0 set when the horizontal acceleration exceeds 400 mg
//   14     XOR of bytes 0 to 13
inline constexpr size_t kGsensorSampleBytes = 15;
inline constexpr uint8_t kGsensorTag = 0x5A;
void Gsensor_Sample(uint8_t out[kGsensorSampleBytes], uint32_t ms, uint16_t number, int16_t x,
                    int16_t y, int16_t z);

}  // namespace vokrec
