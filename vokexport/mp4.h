// Wrapping an exported H.264 elementary stream into an MP4 file with
// ffmpeg, stream copy (no re-encoding), every frame with its timestamps.
// An elementary stream carries no timestamps, and ffmpeg, left to make
// them up while it copies, gives each frame its decoding time as its
// presentation time: a stream with B-frames then plays out of order and
// the frames before the first presentation time are cut. So the frames go
// to ffmpeg through a pipe as an MPEG transport stream that this program
// writes, one PES packet per frame (one frame packet of the card is one
// access unit) with its decoding time from its place in the stream and its
// presentation time from its picture order count (h264_order.h), both at
// the entry's frame rate; ffmpeg copies them into the MP4.
// ffmpeg is started from an argument vector (posix_spawnp), never through
// a shell, so no name from the card is ever parsed as a command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vokexport {

enum class Mp4Result {
    kDone,
    kNoFfmpeg,  // the ffmpeg program could not be started (not installed)
    kFailed,    // the stream could not be read, or ffmpeg ran and failed; the reason is in error
};

// The frame rate used where the entry names none.
inline constexpr unsigned kDefaultFps = 25;

// The ffmpeg program: $VOKEXPORT_FFMPEG when set and not empty, else
// "ffmpeg" looked up on PATH.
const char *Ffmpeg_Program();

// What the wrap did.
struct Mp4Facts {
    uint64_t frames = 0;     // frames written, each with its timestamps
    unsigned fps = 0;        // the frame rate of the timestamps
    bool reordered = false;  // frames are shown in another order than decoded
};

// Runs ffmpeg -nostdin -hide_banner -loglevel error -f mpegts -i pipe:0
// -map 0:v:0 -c copy -f mp4 -n file:OUT and writes into its standard input
// the frames of the elementary stream in, frame_bytes[i] bytes each in
// turn, at fps (0: kDefaultFps). ffmpeg's own messages go to standard error.
Mp4Result Wrap_Mp4(const std::string &in, const std::vector<uint32_t> &frame_bytes, const std::string &out,
                   unsigned fps, Mp4Facts &facts, char *error, size_t error_size);

}  // namespace vokexport
