#include "mp4.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "h264_order.h"
#include "mp4/avc.h"
#include "mp4/mp4.h"

namespace vokexport {
namespace {

// The largest frame read for the wrap: far more than a card's GOP holds
// (5,119,932 bytes), so that only a damaged size list is refused.
constexpr uint32_t kMaxFrameBytes = 64u << 20;
// The MP4 goes out in writes of this size.
constexpr size_t kOutBuffer = 1u << 20;

// The elementary stream, one frame at a time.
struct StreamFrames {
    std::FILE *f = nullptr;
    const std::vector<uint32_t> *bytes = nullptr;
    std::vector<uint64_t> offsets;  // of each frame in the file
    uint32_t next = 0;              // the frame the file stands at
    std::vector<uint8_t> buf;
};

bool Read_Frame(void *ctx, uint32_t i, std::span<const uint8_t> &au) {
    StreamFrames &s = *static_cast<StreamFrames *>(ctx);
    if (i >= s.bytes->size() || (*s.bytes)[i] > kMaxFrameBytes) return false;
    if (i != s.next && fseeko(s.f, static_cast<off_t>(s.offsets[i]), SEEK_SET) != 0) return false;
    s.next = i + 1;
    s.buf.resize((*s.bytes)[i]);
    if (std::fread(s.buf.data(), 1, s.buf.size(), s.f) != s.buf.size()) {
        s.next = UINT32_MAX;  // the file's position is not known
        return false;
    }
    au = s.buf;
    return true;
}

bool Write_Out(void *ctx, const uint8_t *p, size_t n) {
    return std::fwrite(p, 1, n, static_cast<std::FILE *>(ctx)) == n;
}

// The bytes of a slice header the presentation order reads, with room to
// spare: its fields up to the picture order count take at most 57 bytes,
// emulation prevention bytes included.
constexpr size_t kSliceHeadBytes = 128;

// One NAL unit behind a start code, as the presentation-order reader
// takes an access unit: all of it, or its first kSliceHeadBytes bytes.
AccessUnitOrder Read_Nal(H264State &state, std::span<const uint8_t> nal, size_t keep,
                         std::vector<uint8_t> &scratch) {
    const size_t n = std::min(nal.size(), keep);
    scratch.resize(3 + n);
    scratch[0] = 0;
    scratch[1] = 0;
    scratch[2] = 1;
    std::memcpy(scratch.data() + 3, nal.data(), n);
    return Read_Access_Unit(state, scratch.data(), scratch.size());
}

// Whether au begins as an Annex B access unit: zero bytes (two at least),
// then a one.
bool Begins_Annex_B(std::span<const uint8_t> au) {
    size_t i = 0;
    while (i < au.size() && au[i] == 0) i++;
    return i >= 2 && i < au.size() && au[i] == 1;
}

// The order of an access unit and its sample facts, in one pass over its
// NAL units: the parameter sets read in turn and the first slice's header
// (as Read_Access_Unit reads the whole unit, which ends at a first slice
// it cannot read), each unit's 4 + size bytes of the sample, whether it
// holds an IDR picture, and the first SPS and PPS of the stream.
void Scan_Unit(StreamPlan &s, std::span<const uint8_t> au) {
    if (s.form == StreamForm::kUnknown && !au.empty()) {
        s.form = Begins_Annex_B(au) ? StreamForm::kAnnexB : StreamForm::kOther;
    }
    if (s.form == StreamForm::kOther) {
        // Counted, not searched: the track makes no MP4.
        s.units.emplace_back();
        if (s.frames.empty()) s.gop_frames.push_back(0);
        s.gop_frames.back()++;
        s.frames.emplace_back();
        return;
    }
    H264State &state = s.state;
    std::vector<AccessUnitOrder> &units = s.units;
    std::vector<uint8_t> &scratch = s.scratch;
    AccessUnitOrder order;
    bool order_done = false;
    mp4::Frame frame;
    uint64_t bytes = 0;
    mp4::NalCursor c{au};
    std::span<const uint8_t> nal;
    while (mp4::Next_Nal(c, nal)) {
        bytes += 4 + nal.size();
        const uint8_t type = mp4::Nal_Type(nal);
        mp4::SpsFacts facts;
        if (type == mp4::kNalIdr) {
            frame.sync = true;
        } else if (type == mp4::kNalSps && s.sps.empty() && mp4::Read_Sps(nal, facts)) {
            s.sps.assign(nal.begin(), nal.end());
        } else if (type == mp4::kNalPps && s.pps.empty()) {
            s.pps.assign(nal.begin(), nal.end());
        }
        if (order_done) continue;
        if (type == mp4::kNalSps || type == mp4::kNalPps) {
            Read_Nal(state, nal, nal.size(), scratch);
        } else if ((type == mp4::kNalIdr || type == 1) && !order.has_slice) {
            order = Read_Nal(state, nal, kSliceHeadBytes, scratch);
            order_done = !order.has_slice;
        }
    }
    frame.bytes = static_cast<uint32_t>(bytes);  // at most 4/3 of a frame's bytes
    units.push_back(order);
    if (s.frames.empty() || frame.sync) s.gop_frames.push_back(0);
    s.gop_frames.back()++;
    s.frames.push_back(frame);
}

}  // namespace

struct Mp4Scan::Facts {
    StreamPlan stream;
};

void Plan_Frame(StreamPlan &s, std::span<const uint8_t> au) { Scan_Unit(s, au); }

void Plan_Order(StreamPlan &s) {
    const std::vector<uint32_t> order = Presentation_Order(s.units);
    s.reordered = false;
    for (size_t i = 0; i < s.frames.size() && i < order.size(); i++) {
        s.frames[i].shown = order[i];
        if (order[i] != i) s.reordered = true;
    }
}

Mp4Scan::Mp4Scan() : facts(new Facts) {}
Mp4Scan::~Mp4Scan() { delete facts; }

void Scan_Frame(Mp4Scan &scan, const uint8_t *au, size_t n) {
    Mp4Scan::Facts &f = *scan.facts;
    Scan_Unit(f.stream, std::span<const uint8_t>(au, n));
}

void Reserve_Frames(Mp4Scan &scan, size_t frames) {
    StreamPlan &s = scan.facts->stream;
    s.frames.reserve(frames);
    s.units.reserve(frames);
}

namespace {

// The first pass over a stream's file, for a stream no scan has taken.
bool Read_Stream(StreamFrames &in, Mp4Scan &scan) {
    const auto n = static_cast<uint32_t>(in.bytes->size());
    for (uint32_t i = 0; i < n; i++) {
        std::span<const uint8_t> au;
        if (!Read_Frame(&in, i, au)) return false;
        Scan_Frame(scan, au.data(), au.size());
    }
    return true;
}

bool Open_Frames(const std::string &in, const std::vector<uint32_t> &frame_bytes,
                 StreamFrames &frames, char *error, size_t error_size) {
    frames.bytes = &frame_bytes;
    frames.offsets.reserve(frame_bytes.size());
    uint64_t at = 0;
    for (const uint32_t b : frame_bytes) {
        frames.offsets.push_back(at);
        at += b;
    }
    frames.f = std::fopen(in.c_str(), "rbe");
    if (frames.f == nullptr) {
        std::snprintf(error, error_size, "cannot read %s: %s", in.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

Mp4Result Wrap_Mp4(const std::string &in, const std::vector<uint32_t> &frame_bytes,
                   const std::string &out, unsigned fps, Mp4Facts &facts, char *error,
                   size_t error_size) {
    Mp4Scan scan;
    StreamFrames frames;
    if (!Open_Frames(in, frame_bytes, frames, error, error_size)) {
        facts = {};
        return Mp4Result::kFailed;
    }
    const bool read = Read_Stream(frames, scan);
    std::fclose(frames.f);
    if (!read) {
        facts = {};
        std::snprintf(error, error_size, "%s could not be read to its end", in.c_str());
        return Mp4Result::kFailed;
    }
    return Wrap_Mp4(in, frame_bytes, scan, out, fps, facts, error, error_size);
}

Mp4Result Wrap_Mp4(const std::string &in, const std::vector<uint32_t> &frame_bytes, Mp4Scan &scan,
                   const std::string &out, unsigned fps, Mp4Facts &facts, char *error,
                   size_t error_size) {
    facts = {};
    facts.fps = fps != 0 ? fps : kDefaultFps;
    StreamPlan &s = scan.facts->stream;
    if (s.frames.size() != frame_bytes.size()) {
        std::snprintf(error, error_size, "%s: %zu frames, %zu of them scanned", in.c_str(),
                      frame_bytes.size(), s.frames.size());
        return Mp4Result::kFailed;
    }
    Plan_Order(scan.facts->stream);
    const mp4::Track track{facts.fps, s.sps, s.pps};
    mp4::Layout layout;
    const mp4::Status planned = mp4::Plan(track, s.frames, s.gop_frames, layout);
    if (planned != mp4::Status::kOk) {
        std::snprintf(error, error_size, "%s: %s", in.c_str(), mp4::Status_Text(planned));
        return planned == mp4::Status::kBadTrack ? Mp4Result::kNotH264 : Mp4Result::kFailed;
    }
    StreamFrames frames;
    if (!Open_Frames(in, frame_bytes, frames, error, error_size)) return Mp4Result::kFailed;

    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    std::FILE *o = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (o == nullptr) {
        std::snprintf(error, error_size, "cannot create %s: %s", out.c_str(), std::strerror(errno));
        if (fd >= 0) close(fd);
        std::fclose(frames.f);
        return Mp4Result::kFailed;
    }
    std::vector<char> buffer(kOutBuffer);
    std::setvbuf(o, buffer.data(), _IOFBF, buffer.size());
    const mp4::Status written = mp4::Write_File(layout, {Read_Frame, &frames}, {Write_Out, o});
    const bool flushed = std::fflush(o) == 0 && !std::ferror(o);
    const int saved = errno;
    std::fclose(o);
    std::fclose(frames.f);
    if (written != mp4::Status::kOk || !flushed) {
        if (written == mp4::Status::kOk || written == mp4::Status::kWriteFailed) {
            std::snprintf(error, error_size, "cannot write %s: %s", out.c_str(),
                          std::strerror(saved));
        } else {
            std::snprintf(error, error_size, "%s: %s", in.c_str(), mp4::Status_Text(written));
        }
        unlink(out.c_str());
        return Mp4Result::kFailed;
    }
    facts.frames = s.frames.size();
    facts.reordered = s.reordered;
    return Mp4Result::kDone;
}

}  // namespace vokexport
