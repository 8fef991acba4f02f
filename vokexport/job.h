// The export of one file as it goes: the files written, the counts and
// what is kept for the info file and the viewer page.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "console.h"
#include "entry.h"
#include "mp4.h"
#include "outputs.h"
#include "viewer.h"

namespace vokexport {

// The export of one file: its output folder (dir is out_dir/NAME), its
// files and what the walk found.
struct Job : OutputFolder {
    const Console *con = nullptr;
    const FileEntry *e = nullptr;

    std::array<Out, kReaderTracks> video, media;
    Out nmea, gpx, gsensor, user, info;
    std::array<uint64_t, kReaderTracks> frames{}, counted{};
    std::array<std::vector<uint32_t>, kMp4Tracks>
        frame_bytes;    // each frame's size, for the MP4 wrap
    bool scan = false;  // the MP4s are made: their frames are scanned as they pass
    std::array<Mp4Scan, kMp4Tracks> scans;
    std::vector<RoutePoint> route;  // the valid fixes, for the viewer page
    std::vector<uint8_t> gsensor_block;
    std::vector<uint8_t> user_data;
    bool has_user = false;
    uint64_t gps_lines = 0, fixes = 0, no_fix = 0, bad = 0, other_sentences = 0;
    uint64_t control_packets = 0;  // control packets other than user data and the end marker
    uint32_t too_large = 0;
    uint64_t read_bytes = 0;
    bool end_marker = false, next_file = false, read_error = false;
};

}  // namespace vokexport
