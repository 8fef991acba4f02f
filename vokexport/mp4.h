// Wrapping an exported H.264 elementary stream into an MP4 file with
// ffmpeg: stream copy (no re-encoding) at the file's frame rate. ffmpeg is
// started from an argument vector (posix_spawnp), never through a shell,
// so no name from the card is ever parsed as a command.
#pragma once

#include <cstddef>
#include <string>

namespace vokexport {

enum class Mp4Result {
    kDone,
    kNoFfmpeg,  // the ffmpeg program could not be started (not installed)
    kFailed,    // ffmpeg ran and failed; the reason is in error
};

// The ffmpeg program: $VOKEXPORT_FFMPEG when set and not empty, else
// "ffmpeg" looked up on PATH.
const char *Ffmpeg_Program();

// Runs ffmpeg -nostdin -hide_banner -loglevel error -f h264 -framerate fps
// -i in -c copy -f mp4 -n out (fps 0: ffmpeg's default rate). ffmpeg's
// own messages go to standard error.
Mp4Result Wrap_Mp4(const std::string &in, const std::string &out, unsigned fps, char *error,
                   size_t error_size);

}  // namespace vokexport
