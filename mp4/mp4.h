// An MP4 writer for one H.264 video track: a fragmented ISO base media
// file laid out as
//
//   ftyp                     isom, minor version 0x200; isom iso6 avc1 mp41
//   moov  mvhd               the whole duration, timescale fps * 1000
//         trak tkhd, edts/elst (the presentation starts at its first
//              frame), mdia mdhd/hdlr/minf (vmhd, dinf/dref, stbl with
//              stsd/avc1/avcC and empty sample tables)
//         mvex mehd/trex
//   then per GOP
//   moof  mfhd, traf tfhd (base is the moof, 1000 ticks a frame), tfdt,
//              trun (each sample's size, flags and composition offset)
//   mdat  the GOP's frames, each NAL unit behind its 4-byte length
//
// Every frame lasts 1000 ticks; frame i (in decoding order) is decoded at
// tick 1000 * i and shown at 1000 * (shown + delay), delay being the most
// frames any frame is decoded before its place in the presentation, and
// the edit list starts the presentation at tick 1000 * delay. The avcC
// carries the stream's first sequence and picture parameter sets; the
// samples keep every NAL unit of the access unit, parameter sets and
// delimiters included. IDR pictures are the sync samples.
//
// The layout is computed from the frames alone (each one's sample size,
// presentation place and kind) before a byte is written: the size and
// offset of every box, so that any byte range of the file can be written
// by building only the fragments it covers.
//
// Durations and offsets are 64-bit; boxes whose durations pass 32 bits
// take version 1, an mdat whose size passes 32 bits a 64-bit size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mp4 {

// Ticks of the media timescale a frame lasts; the timescale is fps times this.
inline constexpr uint32_t kTicksPerFrame = 1000;
inline constexpr unsigned kMaxFps = 1000;

enum class Status {
    kOk,
    kBadTrack,  // no usable sequence or picture parameter set, or a frame rate outside 1 to kMaxFps
    kBadFrames,     // no frames, a GOP of none, GOPs that do not add up to the frames, or a
                    // presentation order that is not one
    kTooLarge,      // a count or size past what the boxes hold
    kReadFailed,    // the frame source could not give a frame
    kFrameChanged,  // a frame's sample size is not the one laid out
    kWriteFailed,   // the sink refused bytes
};

// A line of text for s ("the frame source could not give a frame", ...).
const char *Status_Text(Status s);

// What the init segment is made from.
struct Track {
    unsigned fps = 0;              // frames a second, 1 to kMaxFps
    std::span<const uint8_t> sps;  // a sequence parameter set NAL unit, its header byte first
    std::span<const uint8_t> pps;  // a picture parameter set NAL unit
};

// One frame, in decoding order.
struct Frame {
    uint32_t bytes = 0;  // its sample size: Sample_Bytes() of its access unit
    uint32_t shown = 0;  // its index in presentation order (decoding order: its own index)
    bool sync = false;   // an IDR picture: decoding may begin here
};

// Where one fragment (one GOP) lies in the file.
struct FragmentPlace {
    uint64_t offset = 0;  // of its moof
    uint64_t bytes = 0;   // moof and mdat
    uint32_t moof_bytes = 0;
    uint32_t mdat_header = 0;  // 8, or 16 with a 64-bit size
    uint32_t first = 0;        // its first frame
    uint32_t count = 0;        // its frames
};

// The whole file, computed before a byte is written.
struct Layout {
    std::vector<uint8_t> init;             // ftyp and moov, as written
    std::vector<Frame> frames;             // as planned
    std::vector<FragmentPlace> fragments;  // one per GOP, in file order
    uint32_t delay = 0;                    // frames the presentation runs behind decoding
    uint64_t total_bytes = 0;              // the file's size
    uint32_t timescale = 0;                // ticks a second
    uint64_t duration = 0;                 // of the presentation, in ticks
};

// Computes the file of track's frames, GOP after GOP: gop_frames[k] frames
// in fragment k (their sum is frames.size()). On kOk, layout holds it.
Status Plan(const Track &track, std::span<const Frame> frames, std::span<const uint32_t> gop_frames,
            Layout &layout);

// Where bytes go: write(ctx, p, n) is true when all n bytes were taken.
struct Sink {
    bool (*write)(void *ctx, const uint8_t *p, size_t n) = nullptr;
    void *ctx = nullptr;
};

// Where frames come from: read(ctx, i, au) sets au to frame i's access
// unit (Annex B), valid until the next call; false when it cannot.
// Frames are asked for in decoding order within a fragment.
struct FrameSource {
    bool (*read)(void *ctx, uint32_t frame, std::span<const uint8_t> &au) = nullptr;
    void *ctx = nullptr;
};

// Writes the init segment (ftyp and moov) alone.
Status Write_Init(const Layout &layout, Sink out);

// Writes fragment k (moof and mdat) alone. Its frames must have the sizes
// laid out; a frame that does not ends the write with kFrameChanged (the
// bytes written before it stay written).
Status Write_Fragment(const Layout &layout, size_t k, FrameSource in, Sink out);

// Writes the whole file: the init segment and every fragment.
Status Write_File(const Layout &layout, FrameSource in, Sink out);

// Writes the bytes [from, to) of the file (to clipped to its size): the
// init segment's part of them and the fragments they cover; of those,
// only the frames inside the range are read.
Status Write_Range(const Layout &layout, uint64_t from, uint64_t to, FrameSource in, Sink out);

// The fragment holding the byte at offset: fragments.size() when the
// offset lies in the init segment or past the end.
size_t Fragment_At(const Layout &layout, uint64_t offset);

}  // namespace mp4
