// vokrec's command line: the settings of one run and their parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include <vok/vok_layout.h>

namespace vokrec {

// Per video track (0 and 1) settings.
struct TrackSettings {
    uint32_t fps;   // frames per second
    uint32_t gop;   // frames per GOP: one key frame, then gop - 1 others
    uint32_t kbps;  // bit rate in kilobits (1000 bits) per second
};

struct Settings {
    uint8_t mode = 1;  // 0 event, 1 normal, 2 parking, 3 manual
    uint32_t files = 1;
    uint32_t seconds = 10;  // per file
    TrackSettings track[2] = {{30, 30, 4000}, {30, 30, 2000}};
    uint32_t gsensor_hz = 10;                   // 0: no G-sensor track
    uint32_t user_data = 0;                     // bytes of user data per file; 0: none
    uint32_t edata = 2097152;                   // T_Init's GOP limit
    uint32_t cut_after = 0;                     // GOPs after which the power fails; 0: never
    const char *video[2] = {nullptr, nullptr};  // H.264 Annex B stream per track; null: synthetic
    bool start_given = false;
    std::time_t start = 0;  // recording clock of the first file
    bool quiet = false;
    bool realtime = false;  // each packet handed over at its due time, not at once
    bool usage = false;     // print the zone usage only
    bool help = false;
};

// Limits of the values (inclusive).
inline constexpr uint32_t kMaxFiles = VOK_LIST_SLOTS;  // the list ring of a stream
inline constexpr uint32_t kMaxSeconds = 3600;
inline constexpr uint32_t kMaxFps = 120;
inline constexpr uint32_t kMaxGop = 600;
inline constexpr uint32_t kMinKbps = 8;
inline constexpr uint32_t kMaxKbps = 60000;  // stored as a 16-bit per-track parameter
inline constexpr uint32_t kMaxGsensorHz = 200;
// The engine keeps a file's frame counts in 16 bits and at most 34,952
// G-sensor samples per file.
inline constexpr uint32_t kMaxFramesPerFile = 65535;
inline constexpr uint32_t kMaxGsensorSamples = 34952;
// The GOP limits the engine accepts: the whole 512 KiB G-sensor block must
// fit one GOP, and a GOP may not outgrow the 10,000-sector gap behind a zone.
inline constexpr uint32_t kMinEdata = 524288;
inline constexpr uint32_t kMaxEdata = VOK_MAX_GOP_BYTES;

// Parses argv[1..argc-1] into settings (which holds the defaults on entry).
// Returns true on success; otherwise writes a one-line reason (without
// the program name or a line end) into error and returns false.
bool Parse_Options(int argc, char **argv, Settings &settings, char *error, size_t error_size);

// The text of --help.
const char *Help_Text();

}  // namespace vokrec
