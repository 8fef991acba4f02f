#include "mp4.h"

#include <fcntl.h>
#include <unistd.h>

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

// The first pass: every frame's sample size, kind and place in the
// presentation order, and the parameter sets. False when a frame cannot
// be read.
bool Read_Stream(StreamFrames &in, StreamPlan &s) {
    const auto n = static_cast<uint32_t>(in.bytes->size());
    s.frames.reserve(n);
    for (uint32_t i = 0; i < n; i++) {
        std::span<const uint8_t> au;
        if (!Read_Frame(&in, i, au)) return false;
        Plan_Frame(s, au);
    }
    Plan_Order(s);
    return true;
}

}  // namespace

void Plan_Frame(StreamPlan &s, std::span<const uint8_t> au) {
    s.units.push_back(Read_Access_Unit(s.state, au.data(), au.size()));
    mp4::Frame frame;
    frame.bytes = static_cast<uint32_t>(mp4::Sample_Bytes(au));  // at most 4/3 of a frame's bytes
    mp4::NalCursor c{au};
    std::span<const uint8_t> nal;
    while (mp4::Next_Nal(c, nal)) {
        const uint8_t type = mp4::Nal_Type(nal);
        mp4::SpsFacts facts;
        if (type == mp4::kNalIdr) {
            frame.sync = true;
        } else if (type == mp4::kNalSps && s.sps.empty() && mp4::Read_Sps(nal, facts)) {
            s.sps.assign(nal.begin(), nal.end());
        } else if (type == mp4::kNalPps && s.pps.empty()) {
            s.pps.assign(nal.begin(), nal.end());
        }
    }
    if (s.frames.empty() || frame.sync) s.gop_frames.push_back(0);
    s.gop_frames.back()++;
    s.frames.push_back(frame);
}

void Plan_Order(StreamPlan &s) {
    const std::vector<uint32_t> order = Presentation_Order(s.units);
    s.reordered = false;
    for (size_t i = 0; i < s.frames.size() && i < order.size(); i++) {
        s.frames[i].shown = order[i];
        if (order[i] != i) s.reordered = true;
    }
}

Mp4Result Wrap_Mp4(const std::string &in, const std::vector<uint32_t> &frame_bytes, const std::string &out,
                   unsigned fps, Mp4Facts &facts, char *error, size_t error_size) {
    facts = {};
    facts.fps = fps != 0 ? fps : kDefaultFps;
    StreamFrames frames;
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
        return Mp4Result::kFailed;
    }
    StreamPlan s;
    if (!Read_Stream(frames, s)) {
        std::snprintf(error, error_size, "%s could not be read to its end", in.c_str());
        std::fclose(frames.f);
        return Mp4Result::kFailed;
    }
    const mp4::Track track{facts.fps, s.sps, s.pps};
    mp4::Layout layout;
    const mp4::Status planned = mp4::Plan(track, s.frames, s.gop_frames, layout);
    if (planned != mp4::Status::kOk) {
        std::snprintf(error, error_size, "%s: %s", in.c_str(), mp4::Status_Text(planned));
        std::fclose(frames.f);
        return planned == mp4::Status::kBadTrack ? Mp4Result::kNotH264 : Mp4Result::kFailed;
    }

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
            std::snprintf(error, error_size, "cannot write %s: %s", out.c_str(), std::strerror(saved));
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
