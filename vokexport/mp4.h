// Wrapping an exported H.264 elementary stream into an MP4 file with the
// project's own writer (mp4/mp4.h): no re-encoding, every frame with its
// timestamps. An elementary stream carries no timestamps, so each frame
// is decoded at its place in the stream and shown at its place in the
// presentation order read from its slice headers (h264_order.h), both at
// the entry's frame rate; a stream whose order cannot be read is shown in
// decoding order. One fragment holds the frames from one IDR picture to
// the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "h264_order.h"
#include "mp4/mp4.h"

namespace vokexport {

enum class Mp4Result {
    kDone,
    kNotH264,  // the stream holds no usable H.264 parameter sets: no MP4 can be made of it
    kFailed,   // the stream could not be read or the MP4 not written; the reason is in error
};

// The frame rate used where the entry names none.
inline constexpr unsigned kDefaultFps = 25;

// What the wrap did.
struct Mp4Facts {
    uint64_t frames = 0;     // frames written, each with its timestamps
    unsigned fps = 0;        // the frame rate of the timestamps
    bool reordered = false;  // frames are shown in another order than decoded
};

// Whether a track's frames are H.264 as a recorder sends it (Annex B:
// each access unit begins with a start code, after zero bytes or none),
// decided by its first frame that holds any bytes.
enum class StreamForm : uint8_t { kUnknown, kAnnexB, kOther };

// What the first pass over a stream learns for the MP4's layout, frame by
// frame in decoding order: each frame's sample size, kind and place in the
// presentation order, the GOPs (from one IDR picture to the next) and the
// first parameter sets.
struct StreamPlan {
    StreamForm form = StreamForm::kUnknown;
    std::vector<mp4::Frame> frames;
    std::vector<uint32_t> gop_frames;  // frames from one IDR picture to the next
    std::vector<uint8_t> sps, pps;     // the first of each
    bool reordered = false;            // set by Plan_Order
    H264State state;
    std::vector<AccessUnitOrder> units;
    std::vector<uint8_t> scratch;
};

// Takes the next frame's access unit (Annex B) into the plan. A track
// whose first frame with any bytes does not begin with a start code is not
// H.264 as a recorder sends it: its frames are counted and not searched,
// and it makes no MP4 (no parameter sets are taken).
void Plan_Frame(StreamPlan &s, std::span<const uint8_t> au);
// Gives every frame taken its place in the presentation order.
void Plan_Order(StreamPlan &s);

// What the wrap learns of a stream's frames before it writes: every
// frame's sample size and kind, the parameter sets, and each frame's place
// in the presentation order. Gathered frame by frame (Scan_Frame), while
// the export has the frame in memory anyway, so that the wrap reads the
// stream once, to write it.
struct Mp4Scan {
    struct Facts;
    Mp4Scan();
    ~Mp4Scan();
    Mp4Scan(const Mp4Scan &) = delete;
    Mp4Scan &operator=(const Mp4Scan &) = delete;
    Facts *facts;
};

// Takes the next frame (one access unit, Annex B) of the stream into scan.
void Scan_Frame(Mp4Scan &scan, const uint8_t *au, size_t n);
// Makes room in scan for frames frames, the count the file's entry gives
// (a hint: more frames are still taken), so that its lists are not copied
// as they grow.
void Reserve_Frames(Mp4Scan &scan, size_t frames);

// Writes out (created, never overwritten) from the frames of the
// elementary stream in, frame_bytes[i] bytes each in turn, at fps (0:
// kDefaultFps). A failed write leaves no out behind.
Mp4Result Wrap_Mp4(const std::string &in, const std::vector<uint32_t> &frame_bytes,
                   const std::string &out, unsigned fps, Mp4Facts &facts, char *error,
                   size_t error_size);

// As above, for a stream whose every frame scan has taken, in order: in is
// read only to write out, and only when it can be wrapped.
Mp4Result Wrap_Mp4(const std::string &in, const std::vector<uint32_t> &frame_bytes, Mp4Scan &scan,
                   const std::string &out, unsigned fps, Mp4Facts &facts, char *error,
                   size_t error_size);

}  // namespace vokexport
