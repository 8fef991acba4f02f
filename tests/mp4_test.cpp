// The MP4 writer. Without any other program: the NAL units of access units
// and their sample sizes, the facts of sequence parameter sets, the layout
// predicted before writing against the boxes of the written file (every
// fragment's offset and size, every sample's size, flags and times), a
// fragment or any byte range written alone against the same bytes of the
// whole file, and every refusal and failure (bad input, a frame source or
// a sink that fails, a frame that changed). With ffmpeg and ffprobe as the
// independent judge: real H.264 streams (with and without B-frames,
// several frame rates and GOP lengths, one-frame GOPs, a 5 MB IDR picture,
// a picture order count that wraps inside long GOPs) wrapped by the
// export's MP4 step decode frame for frame to the elementary stream's
// pictures, as many frames as the stream holds, lasting exactly frames /
// fps; Chromium plays one with its duration.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mp4/avc.h"
#include "mp4/mp4.h"
#include "tests/support/cli.h"
#include "tests/support/mp4_boxes.h"
#include "vokexport/h264_order.h"
#include "vokexport/mp4.h"
#include "vokrec/annexb.h"

namespace vok {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using test::Be;
using test::Mp4_Boxes;
using test::Mp4_Find;
using test::Mp4Box;

// Parameter sets as x264 writes them: High profile 160x120, and Baseline
// 1920x1080 (1088 lines coded, 8 cropped).
const Bytes kSps160 = {0x67, 0x64, 0x00, 0x0A, 0xAC, 0xB2, 0x05, 0x08, 0xFC, 0xB8, 0x08, 0x80,
                       0x00, 0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x0A, 0x07, 0x89, 0x13, 0x24};
const Bytes kPps160 = {0x68, 0xEB, 0xC3, 0xCB, 0x22, 0xC0};
const Bytes kSps1080 = {0x67, 0x42, 0xC0, 0x28, 0xD9, 0x00, 0x78, 0x02, 0x27,
                        0xE5, 0xC0, 0x44, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00,
                        0x00, 0x03, 0x00, 0x50, 0x3C, 0x60, 0xC9, 0x20};

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<Bytes> Nals_Of(const Bytes &au) {
    std::vector<Bytes> out;
    mp4::NalCursor c{au};
    std::span<const uint8_t> nal;
    while (mp4::Next_Nal(c, nal)) out.emplace_back(nal.begin(), nal.end());
    return out;
}

// ---------------------------------------------------------------------------
// NAL units and sample sizes.

TEST(Mp4Avc, NalUnitsAndSampleSizes) {
    struct Case {
        const char *what;
        Bytes au;
        std::vector<Bytes> nals;
    };
    const std::vector<Case> cases = {
        {"4-byte start code", {0, 0, 0, 1, 0x65, 0xAA, 0xBB}, {{0x65, 0xAA, 0xBB}}},
        {"3-byte start codes",
         {0, 0, 1, 0x41, 0x11, 0, 0, 1, 0x41, 0x22},
         {{0x41, 0x11}, {0x41, 0x22}}},
        {"zero bytes at the end", {0, 0, 1, 0x41, 0x11, 0, 0}, {{0x41, 0x11}}},
        {"zero byte before a 4-byte start code",
         {0, 0, 1, 0x41, 0x11, 0, 0, 0, 1, 0x41, 0x22},
         {{0x41, 0x11}, {0x41, 0x22}}},
        {"bytes before the first start code", {0xAA, 0xBB, 0, 0, 1, 0x41, 0x11}, {{0x41, 0x11}}},
        {"an empty NAL unit", {0, 0, 1, 0, 0, 1, 0x41}, {{0x41}}},
        {"emulation prevention kept",
         {0, 0, 1, 0x41, 0, 0, 3, 1, 0x7F},
         {{0x41, 0, 0, 3, 1, 0x7F}}},
        {"no start code", {0xAA, 0xBB, 0xCC, 0x01}, {}},
        {"a start code alone", {0, 0, 1}, {}},
        {"nothing", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Nals_Of(c.au), c.nals);
        uint64_t bytes = 0;
        for (const Bytes &n : c.nals) bytes += 4 + n.size();
        EXPECT_EQ(mp4::Sample_Bytes(c.au), bytes);
    }
}

TEST(Mp4Avc, SequenceParameterSets) {
    struct Case {
        const char *what;
        Bytes nal;
        bool read;
        uint8_t profile;
        uint32_t width, height;
    };
    const std::vector<Case> cases = {
        {"High 160x120", kSps160, true, 100, 160, 120},
        {"Baseline 1920x1080, cropped from 1088 lines", kSps1080, true, 66, 1920, 1080},
        {"cut short", Bytes(kSps160.begin(), kSps160.begin() + 6), false, 0, 0, 0},
        {"a picture parameter set", kPps160, false, 0, 0, 0},
        {"nothing", {}, false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mp4::SpsFacts f;
        ASSERT_EQ(mp4::Read_Sps(c.nal, f), c.read);
        if (!c.read) continue;
        EXPECT_EQ(f.profile, c.profile);
        EXPECT_EQ(f.width, c.width);
        EXPECT_EQ(f.height, c.height);
        EXPECT_EQ(f.chroma_format, 1u);
        EXPECT_EQ(f.bit_depth_luma, 8u);
    }
}

// ---------------------------------------------------------------------------
// The layout against the written file.

// Frames of a made-up stream: access units of a few NAL units each, with
// 3- and 4-byte start codes, the first of each GOP an IDR picture with
// parameter sets; shown in the order of a stream with two B-frames
// between references when b_frames is set.
struct Made {
    std::vector<Bytes> aus;
    std::vector<mp4::Frame> frames;
    std::vector<uint32_t> gops;
    std::vector<uint32_t> reads;  // frames the source was asked for
    int fail_at = -1;             // the source fails at this frame
};

Made Make(const std::vector<uint32_t> &gops, bool b_frames, size_t bytes = 40) {
    Made m;
    m.gops = gops;
    uint32_t at = 0;
    for (const uint32_t n : gops) {
        for (uint32_t k = 0; k < n; k++) {
            const auto fill = static_cast<uint8_t>(0x10 + (at + k) % 200);
            Bytes au;
            if (k == 0) {
                au = Cat({{0, 0, 0, 1},
                          kSps160,
                          {0, 0, 0, 1},
                          kPps160,
                          {0, 0, 0, 1, 0x65},
                          Bytes(bytes * 3, fill)});
            } else {
                au = Cat({{0, 0, 0, 1, 0x09, 0xF0},
                          {0, 0, 1, 0x41},
                          Bytes(bytes + k, fill),
                          {0, 0, 1, 0x01},
                          Bytes(k, fill),
                          {0}});
            }
            mp4::Frame f;
            f.bytes = static_cast<uint32_t>(mp4::Sample_Bytes(au));
            f.sync = k == 0;
            // Decoding I P B B P B B ... shows I B B P B B P: a reference
            // is shown after the two B-frames decoded behind it.
            uint32_t shown = k;
            if (b_frames && k > 0) {
                const uint32_t group = (k - 1) / 3, pos = (k - 1) % 3;
                const uint32_t last = std::min(n - 1, group * 3 + 3);
                shown = pos == 0 ? last : group * 3 + pos;
            }
            f.shown = at + shown;
            m.aus.push_back(au);
            m.frames.push_back(f);
        }
        at += n;
    }
    return m;
}

bool Read_Made(void *ctx, uint32_t i, std::span<const uint8_t> &au) {
    Made &m = *static_cast<Made *>(ctx);
    m.reads.push_back(i);
    if (i >= m.aus.size() || static_cast<int>(i) == m.fail_at) return false;
    au = m.aus[i];
    return true;
}

// A sink into memory that refuses bytes past limit.
struct Memory {
    Bytes b;
    uint64_t limit = UINT64_MAX;
};
bool Write_Memory(void *ctx, const uint8_t *p, size_t n) {
    Memory &m = *static_cast<Memory *>(ctx);
    if (m.b.size() + n > m.limit) return false;
    m.b.insert(m.b.end(), p, p + n);
    return true;
}

mp4::Track Track160(unsigned fps) { return {fps, kSps160, kPps160}; }

// A byte range of b.
Bytes Slice(const Bytes &b, uint64_t from, uint64_t to) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(to));
}

struct LayoutCase {
    const char *what;
    std::vector<uint32_t> gops;
    bool b_frames;
    unsigned fps;
};

class Mp4Layout : public ::testing::TestWithParam<LayoutCase> {};

// Every box where the layout puts it, with the frames' times and flags.
TEST_P(Mp4Layout, PredictedLayoutIsTheWrittenFile) {
    const LayoutCase &c = GetParam();
    Made m = Make(c.gops, c.b_frames);
    mp4::Layout l;
    ASSERT_EQ(mp4::Plan(Track160(c.fps), m.frames, m.gops, l), mp4::Status::kOk);
    Memory out;
    ASSERT_EQ(mp4::Write_File(l, {Read_Made, &m}, {Write_Memory, &out}), mp4::Status::kOk);
    const Bytes &f = out.b;
    ASSERT_EQ(f.size(), l.total_bytes);

    const std::vector<Mp4Box> top = Mp4_Boxes(f, 0, f.size());
    ASSERT_EQ(top.size(), 2 + 2 * l.fragments.size());
    EXPECT_EQ(top[0].type, "ftyp");
    EXPECT_EQ(top[1].type, "moov");
    EXPECT_EQ(top[1].End(), l.init.size());
    uint32_t delay = 0;
    for (uint32_t i = 0; i < m.frames.size(); i++)
        delay = std::max(delay, i - std::min(i, m.frames[i].shown));
    EXPECT_EQ(l.delay, delay);
    EXPECT_EQ(delay, c.b_frames ? 1u : 0u);

    // The init segment: timescale, durations, where the presentation starts, the parameter sets.
    const uint64_t n = m.frames.size();
    const Mp4Box mvhd = Mp4_Find(f, "moov/mvhd");
    EXPECT_EQ(Be(f, mvhd.Body() + 12, 4), c.fps * 1000u);
    EXPECT_EQ(Be(f, mvhd.Body() + 16, 4), n * 1000);
    const Mp4Box mdhd = Mp4_Find(f, "moov/trak/mdia/mdhd");
    EXPECT_EQ(Be(f, mdhd.Body() + 12, 4), c.fps * 1000u);
    EXPECT_EQ(Be(f, mdhd.Body() + 16, 4), n * 1000);
    const Mp4Box elst = Mp4_Find(f, "moov/trak/edts/elst");
    EXPECT_EQ(Be(f, elst.Body() + 4, 4), 1u);
    EXPECT_EQ(Be(f, elst.Body() + 8, 4), n * 1000);
    EXPECT_EQ(Be(f, elst.Body() + 12, 4), delay * 1000u);
    EXPECT_EQ(Be(f, Mp4_Find(f, "moov/mvex/mehd").Body() + 4, 4), n * 1000);
    const Mp4Box tkhd = Mp4_Find(f, "moov/trak/tkhd");
    EXPECT_EQ(Be(f, tkhd.Body() + 76, 4), 160u << 16);
    EXPECT_EQ(Be(f, tkhd.Body() + 80, 4), 120u << 16);
    const Mp4Box avcc = Mp4_Find(f, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
    ASSERT_EQ(avcc.type, "avcC");
    EXPECT_EQ(Be(f, avcc.Body() + 4, 1), 0xFFu);  // 4-byte lengths
    EXPECT_EQ(Be(f, avcc.Body() + 5, 1), 0xE1u);  // one SPS
    EXPECT_EQ(Slice(f, avcc.Body() + 8, avcc.Body() + 8 + kSps160.size()), kSps160);
    const uint64_t pps_at = avcc.Body() + 8 + kSps160.size();
    EXPECT_EQ(Be(f, pps_at, 1), 1u);
    EXPECT_EQ(Slice(f, pps_at + 3, pps_at + 3 + kPps160.size()), kPps160);

    for (size_t k = 0; k < l.fragments.size(); k++) {
        SCOPED_TRACE(k);
        const mp4::FragmentPlace &p = l.fragments[k];
        const Mp4Box &moof = top[2 + 2 * k];
        const Mp4Box &mdat = top[3 + 2 * k];
        ASSERT_EQ(moof.type, "moof");
        ASSERT_EQ(mdat.type, "mdat");
        EXPECT_EQ(moof.offset, p.offset);
        EXPECT_EQ(moof.size, p.moof_bytes);
        EXPECT_EQ(mdat.header, p.mdat_header);
        EXPECT_EQ(mdat.End() - moof.offset, p.bytes);
        EXPECT_EQ(p.count, c.gops[k]);
        EXPECT_EQ(Be(f, Mp4_Find(f, "mfhd", moof.Body(), moof.End()).Body() + 4, 4), k + 1);
        const Mp4Box tfdt = Mp4_Find(f, "traf/tfdt", moof.Body(), moof.End());
        EXPECT_EQ(Be(f, tfdt.Body() + 4, 8), uint64_t{p.first} * 1000);
        const Mp4Box tfhd = Mp4_Find(f, "traf/tfhd", moof.Body(), moof.End());
        EXPECT_EQ(Be(f, tfhd.Body() + 8, 4), 1000u);  // each frame lasts 1000 ticks
        const Mp4Box trun = Mp4_Find(f, "traf/trun", moof.Body(), moof.End());
        ASSERT_EQ(Be(f, trun.Body() + 4, 4), p.count);
        EXPECT_EQ(moof.offset + Be(f, trun.Body() + 8, 4), mdat.Body());
        uint64_t data = mdat.Body();
        for (uint32_t s = 0; s < p.count; s++) {
            const uint32_t i = p.first + s;
            const uint64_t e = trun.Body() + 12 + 12 * uint64_t{s};
            EXPECT_EQ(Be(f, e, 4), m.frames[i].bytes);
            const uint64_t flags = Be(f, e + 4, 4);
            EXPECT_EQ((flags >> 16) & 1, m.frames[i].sync ? 0u : 1u)
                << i;  // sample_is_non_sync_sample
            // Shown at (shown + delay) frames, decoded at i frames.
            EXPECT_EQ(Be(f, e + 8, 4), (m.frames[i].shown + delay - i) * 1000u) << i;
            // The sample: the frame's NAL units, each behind its length.
            std::vector<Bytes> nals;
            for (uint64_t at = data; at < data + m.frames[i].bytes;) {
                const uint64_t len = Be(f, at, 4);
                nals.push_back(Slice(f, at + 4, at + 4 + len));
                at += 4 + len;
            }
            EXPECT_EQ(nals, Nals_Of(m.aus[i])) << i;
            data += m.frames[i].bytes;
        }
        EXPECT_EQ(data, mdat.End());
    }
}

// The init segment and each fragment written alone are the file's bytes
// there; any byte range is the file's bytes there, and only the frames
// whose samples it touches are read.
TEST_P(Mp4Layout, RangesBuiltAloneAreTheFilesBytes) {
    const LayoutCase &c = GetParam();
    Made m = Make(c.gops, c.b_frames);
    mp4::Layout l;
    ASSERT_EQ(mp4::Plan(Track160(c.fps), m.frames, m.gops, l), mp4::Status::kOk);
    Memory whole;
    ASSERT_EQ(mp4::Write_File(l, {Read_Made, &m}, {Write_Memory, &whole}), mp4::Status::kOk);
    const Bytes &f = whole.b;

    Memory init;
    ASSERT_EQ(mp4::Write_Init(l, {Write_Memory, &init}), mp4::Status::kOk);
    EXPECT_EQ(init.b, Slice(f, 0, l.init.size()));
    for (size_t k = 0; k < l.fragments.size(); k++) {
        Memory one;
        ASSERT_EQ(mp4::Write_Fragment(l, k, {Read_Made, &m}, {Write_Memory, &one}),
                  mp4::Status::kOk);
        EXPECT_EQ(one.b,
                  Slice(f, l.fragments[k].offset, l.fragments[k].offset + l.fragments[k].bytes))
            << k;
    }

    std::vector<std::pair<uint64_t, uint64_t>> ranges = {
        {0, f.size()}, {0, 1}, {f.size() - 1, f.size()}, {l.init.size() - 1, l.init.size() + 1}};
    for (const mp4::FragmentPlace &p : l.fragments) {
        ranges.push_back({p.offset, p.offset + p.bytes});
        ranges.push_back({p.offset - 1, p.offset + p.moof_bytes + p.mdat_header + 5});
        ranges.push_back({p.offset + p.moof_bytes + p.mdat_header + 7,
                          std::min<uint64_t>(f.size(), p.offset + p.bytes + 9)});
    }
    for (const auto &[from, to] : ranges) {
        SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
        m.reads.clear();
        Memory part;
        ASSERT_EQ(mp4::Write_Range(l, from, to, {Read_Made, &m}, {Write_Memory, &part}),
                  mp4::Status::kOk);
        EXPECT_EQ(part.b, Slice(f, from, to));
        // Only the frames whose samples lie (partly) in the range.
        std::vector<uint32_t> touched;
        for (const mp4::FragmentPlace &p : l.fragments) {
            uint64_t at = p.offset + p.moof_bytes + p.mdat_header;
            for (uint32_t i = p.first; i < p.first + p.count; i++) {
                if (at < to && at + m.frames[i].bytes > from) touched.push_back(i);
                at += m.frames[i].bytes;
            }
        }
        EXPECT_EQ(m.reads, touched);
        size_t holding = l.fragments.size();
        for (size_t k = 0; k < l.fragments.size(); k++) {
            if (l.fragments[k].offset <= from &&
                from < l.fragments[k].offset + l.fragments[k].bytes)
                holding = k;
        }
        EXPECT_EQ(mp4::Fragment_At(l, from), holding);
    }
    Memory past;
    EXPECT_EQ(mp4::Write_Range(l, f.size(), f.size() + 10, {Read_Made, &m}, {Write_Memory, &past}),
              mp4::Status::kOk);
    EXPECT_TRUE(past.b.empty());
    EXPECT_EQ(mp4::Fragment_At(l, f.size()), l.fragments.size());
}

INSTANTIATE_TEST_SUITE_P(Gops, Mp4Layout,
                         ::testing::Values(LayoutCase{"one GOP", {12}, false, 10},
                                           LayoutCase{"GOPs with B-frames", {10, 7, 13}, true, 25},
                                           LayoutCase{"one-frame GOPs", {1, 1, 1, 1, 1}, false, 30},
                                           LayoutCase{"uneven GOPs", {1, 9, 2, 30, 1}, true, 7}),
                         [](const auto &info) {
                             std::string n = info.param.what;
                             for (char &ch : n)
                                 ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return n;
                         });

// Input the writer refuses before it lays out anything.
TEST(Mp4Plan, RefusesWhatMakesNoStream) {
    const Made m = Make({3, 2}, false);
    struct Case {
        const char *what;
        mp4::Track track;
        std::vector<mp4::Frame> frames;
        std::vector<uint32_t> gops;
        mp4::Status status;
    };
    std::vector<mp4::Frame> twice = m.frames;
    twice[2].shown = 1;
    std::vector<mp4::Frame> past = m.frames;
    past[4].shown = 5;
    const std::vector<Case> cases = {
        {"frame rate 0", Track160(0), m.frames, m.gops, mp4::Status::kBadTrack},
        {"frame rate past the largest", Track160(mp4::kMaxFps + 1), m.frames, m.gops,
         mp4::Status::kBadTrack},
        {"no SPS", {10, {}, kPps160}, m.frames, m.gops, mp4::Status::kBadTrack},
        {"a PPS for the SPS", {10, kPps160, kPps160}, m.frames, m.gops, mp4::Status::kBadTrack},
        {"no PPS", {10, kSps160, {}}, m.frames, m.gops, mp4::Status::kBadTrack},
        {"an SPS for the PPS", {10, kSps160, kSps160}, m.frames, m.gops, mp4::Status::kBadTrack},
        {"no frames", Track160(10), {}, {}, mp4::Status::kBadFrames},
        {"no GOPs", Track160(10), m.frames, {}, mp4::Status::kBadFrames},
        {"a GOP of no frames", Track160(10), m.frames, {3, 0, 2}, mp4::Status::kBadFrames},
        {"GOPs short of the frames", Track160(10), m.frames, {3, 1}, mp4::Status::kBadFrames},
        {"GOPs past the frames", Track160(10), m.frames, {3, 3}, mp4::Status::kBadFrames},
        {"a place shown twice", Track160(10), twice, m.gops, mp4::Status::kBadFrames},
        {"a place past the frames", Track160(10), past, m.gops, mp4::Status::kBadFrames},
        {"the same, well formed", Track160(10), m.frames, m.gops, mp4::Status::kOk},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mp4::Layout l;
        EXPECT_EQ(mp4::Plan(c.track, c.frames, c.gops, l), c.status);
        EXPECT_EQ(l.init.empty(), c.status != mp4::Status::kOk);
    }
    mp4::Layout none;
    Memory out;
    EXPECT_EQ(mp4::Write_Init(none, {Write_Memory, &out}), mp4::Status::kBadTrack);
    EXPECT_TRUE(out.b.empty());
}

// A track is H.264 as a recorder sends it when its first frame that holds
// any bytes begins with a start code; any other track is counted frame by
// frame, never searched, and takes no parameter sets (so it makes no MP4),
// whatever its later frames hold.
TEST(Mp4Scan, ATrackIsAnnexBByItsFirstFrame) {
    const auto unit = [](Bytes code, std::initializer_list<Bytes> nals) {
        Bytes b;
        for (const Bytes &n : nals) {
            b.insert(b.end(), code.begin(), code.end());
            b.insert(b.end(), n.begin(), n.end());
        }
        return b;
    };
    const Bytes idr = {0x65, 0x88, 0x84, 0x00, 0x33};
    const Bytes key = unit({0, 0, 0, 1}, {kSps160, kPps160, idr});
    const Bytes key3 = unit({0, 0, 1}, {kSps160, kPps160, idr});
    Bytes junk_first = {0x3c, 0x3c};
    junk_first.insert(junk_first.end(), key.begin(), key.end());
    const Bytes filler(4096, 0x3c);
    struct Case {
        const char *what;
        std::vector<Bytes> frames;
        vokexport::StreamForm form;
        bool sps;
    };
    const std::vector<Case> cases = {
        {"four-byte start codes", {key, filler}, vokexport::StreamForm::kAnnexB, true},
        {"three-byte start codes", {key3}, vokexport::StreamForm::kAnnexB, true},
        {"zero bytes before the start code",
         {Bytes{0, 0, 0, 0, 0, 1, 0x09, 0x10}, key},
         vokexport::StreamForm::kAnnexB,
         true},
        {"an empty first frame", {Bytes{}, key}, vokexport::StreamForm::kAnnexB, true},
        {"bytes before the first start code",
         {junk_first, key},
         vokexport::StreamForm::kOther,
         false},
        {"no start code, then H.264", {filler, key, key}, vokexport::StreamForm::kOther, false},
        {"a lone zero", {Bytes{0, 1, 0x67}, key}, vokexport::StreamForm::kOther, false},
        {"no start code at all", {filler, filler, filler}, vokexport::StreamForm::kOther, false},
        {"only empty frames", {Bytes{}, Bytes{}}, vokexport::StreamForm::kUnknown, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vokexport::StreamPlan s;
        for (const Bytes &f : c.frames) vokexport::Plan_Frame(s, f);
        EXPECT_EQ(s.form, c.form);
        EXPECT_EQ(!s.sps.empty(), c.sps);
        EXPECT_EQ(s.frames.size(), c.frames.size());
        EXPECT_EQ(s.units.size(), c.frames.size());
        uint64_t in_gops = 0;
        for (const uint32_t g : s.gop_frames) in_gops += g;
        EXPECT_EQ(in_gops, c.frames.size());
    }
}

// A source that fails, a frame that is not the one laid out and a sink
// that fails each end the write with their own status; a fragment that is
// not there is refused.
TEST(Mp4Write, FailuresEndTheWrite) {
    Made m = Make({4, 4}, true);
    mp4::Layout l;
    ASSERT_EQ(mp4::Plan(Track160(10), m.frames, m.gops, l), mp4::Status::kOk);
    Memory whole;
    ASSERT_EQ(mp4::Write_File(l, {Read_Made, &m}, {Write_Memory, &whole}), mp4::Status::kOk);

    Made failing = m;
    failing.fail_at = 5;
    Memory out;
    EXPECT_EQ(mp4::Write_File(l, {Read_Made, &failing}, {Write_Memory, &out}),
              mp4::Status::kReadFailed);
    // What was written is the file up to that frame's sample.
    const uint64_t sample5 = l.fragments[1].offset + l.fragments[1].moof_bytes +
                             l.fragments[1].mdat_header + m.frames[4].bytes;
    EXPECT_EQ(out.b, Slice(whole.b, 0, sample5));

    // Frame 6 is a delimiter, a slice and a filler behind 3-byte start codes.
    struct Change {
        const char *what;
        size_t at;
        Bytes bytes;
        mp4::Status status;
    };
    const size_t end = m.aus[6].size();
    for (const Change &c : std::vector<Change>{
             {"a byte more in a NAL unit", end - 1, {0x55}, mp4::Status::kFrameChanged},
             {"a NAL unit more", end, {0, 0, 1, 0x0C, 0xFF}, mp4::Status::kFrameChanged},
             {"a 4-byte start code for a 3-byte one: the same sample", 6, {0}, mp4::Status::kOk},
             {"trailing zero bytes: the same sample", end, {0, 0, 0}, mp4::Status::kOk}}) {
        SCOPED_TRACE(c.what);
        Made changed = m;
        Bytes &au = changed.aus[6];
        au.insert(au.begin() + static_cast<std::ptrdiff_t>(c.at), c.bytes.begin(), c.bytes.end());
        Memory o;
        EXPECT_EQ(mp4::Write_File(l, {Read_Made, &changed}, {Write_Memory, &o}), c.status);
        if (c.status == mp4::Status::kOk) {
            EXPECT_EQ(o.b, whole.b);
        }
    }
    for (const uint64_t limit :
         std::vector<uint64_t>{0, 10, l.init.size() + 3, sample5 + 2, whole.b.size() - 1}) {
        SCOPED_TRACE(limit);
        Memory o;
        o.limit = limit;
        EXPECT_EQ(mp4::Write_File(l, {Read_Made, &m}, {Write_Memory, &o}),
                  mp4::Status::kWriteFailed);
    }
    Memory o;
    EXPECT_EQ(mp4::Write_Fragment(l, 2, {Read_Made, &m}, {Write_Memory, &o}),
              mp4::Status::kBadFrames);
    EXPECT_TRUE(o.b.empty());
    EXPECT_STREQ(mp4::Status_Text(mp4::Status::kFrameChanged), "a frame is not the one laid out");
}

// Sizes past 32 bits: an mdat of more than 4 GiB takes a 64-bit size and
// the fragments behind it lie past 4 GiB; a duration past 32 bits of ticks
// takes version 1 boxes. Laid out and written as far as the boxes go,
// without the frames' bytes.
TEST(Mp4Plan, SizesAndDurationsPast32Bits) {
    Made m = Make({2, 1}, false);
    m.frames[0].bytes = 0xF0000000u;
    m.frames[1].bytes = 0xF0000000u;
    mp4::Layout l;
    ASSERT_EQ(mp4::Plan(Track160(10), m.frames, m.gops, l), mp4::Status::kOk);
    ASSERT_EQ(l.fragments.size(), 2u);
    EXPECT_EQ(l.fragments[0].mdat_header, 16u);
    EXPECT_EQ(l.fragments[1].mdat_header, 8u);
    EXPECT_EQ(l.fragments[1].offset,
              l.init.size() + l.fragments[0].moof_bytes + 16 + 2 * uint64_t{0xF0000000u});
    EXPECT_EQ(l.total_bytes, l.fragments[1].offset + l.fragments[1].bytes);
    const uint64_t head = l.fragments[0].offset + l.fragments[0].moof_bytes + 16;
    Memory out;
    m.reads.clear();
    ASSERT_EQ(mp4::Write_Range(l, 0, head, {Read_Made, &m}, {Write_Memory, &out}),
              mp4::Status::kOk);
    EXPECT_TRUE(m.reads.empty());
    const std::vector<Mp4Box> top =
        Mp4_Boxes(out.b, l.init.size() + l.fragments[0].moof_bytes, out.b.size());
    ASSERT_EQ(top.size(), 1u);  // the mdat's header only
    EXPECT_EQ(Be(out.b, top[0].offset, 4), 1u);
    EXPECT_EQ(Be(out.b, top[0].offset + 8, 8), 16 + 2 * uint64_t{0xF0000000u});
    EXPECT_EQ(mp4::Fragment_At(l, l.fragments[1].offset + 1), 1u);

    // 4,294,968 frames of 1000 ticks pass 2^32 ticks.
    const uint32_t n = 4294968;
    std::vector<mp4::Frame> many(n);
    for (uint32_t i = 0; i < n; i++) many[i] = {8, i, i == 0};
    const std::vector<uint32_t> one = {n};
    mp4::Layout big;
    ASSERT_EQ(mp4::Plan(Track160(25), many, one, big), mp4::Status::kOk);
    for (const char *path : {"moov/mvhd", "moov/trak/tkhd", "moov/trak/mdia/mdhd",
                             "moov/trak/edts/elst", "moov/mvex/mehd"}) {
        SCOPED_TRACE(path);
        const Mp4Box box = Mp4_Find(big.init, path);
        ASSERT_EQ(box.type.size(), 4u);
        EXPECT_EQ(Be(big.init, box.Body(), 1), 1u);  // version 1
    }
    const Mp4Box mvhd = Mp4_Find(big.init, "moov/mvhd");
    EXPECT_EQ(Be(big.init, mvhd.Body() + 20, 4), 25000u);
    EXPECT_EQ(Be(big.init, mvhd.Body() + 24, 8), uint64_t{n} * 1000);
}

// ---------------------------------------------------------------------------
// Real H.264, judged by ffmpeg and ffprobe.

struct StreamCase {
    const char *what;
    std::string source;  // the lavfi source, its rate and duration added
    std::string filter;  // a lavfi filter behind it, or none
    unsigned fps;
    int gop;
    std::vector<std::string> codec;  // libx264 options
    double seconds;
    bool reordered;
    size_t first_bytes = 0;  // the least bytes of the first access unit
};

class Mp4Ffmpeg : public ::testing::Test {
  protected:
    void SetUp() override {
        ffmpeg_ = test::Find_Program("ffmpeg");
        ffprobe_ = test::Find_Program("ffprobe");
        if (ffmpeg_.empty() || ffprobe_.empty()) {
            GTEST_SKIP()
                << "ffmpeg and ffprobe are not installed (scripts/deps.sh installs them): the MP4s "
                   "were not checked by an independent reader";
        }
        char dir[] = "/tmp/vok-mp4-test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    test::RunResult Ffmpeg(const std::vector<std::string> &args) {
        std::vector<std::string> a = {"-nostdin", "-hide_banner", "-loglevel", "error"};
        a.insert(a.end(), args.begin(), args.end());
        return test::Run_Program(ffmpeg_, a, "");
    }
    std::string Probe(const fs::path &file, const std::vector<std::string> &what) {
        std::vector<std::string> a = {"-v", "error", "-select_streams", "v:0"};
        a.insert(a.end(), what.begin(), what.end());
        a.insert(a.end(), {"-of", "csv=p=0", file.string()});
        test::RunResult r = test::Run_Program(ffprobe_, a, "");
        EXPECT_EQ(r.status, 0) << r.out;
        std::string out = r.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
        return out;
    }
    // The checksums of the decoded frames, in the order shown.
    std::vector<std::string> Frame_Sums(const fs::path &file) {
        test::RunResult r = Ffmpeg({"-i", file.string(), "-f", "framemd5", "-"});
        EXPECT_EQ(r.status, 0) << r.out;
        std::vector<std::string> sums;
        for (const std::string &l : r.Lines()) {
            if (!l.empty() && l[0] != '#') sums.push_back(l.substr(l.rfind(',') + 1));
        }
        return sums;
    }

    std::string ffmpeg_, ffprobe_;
    fs::path dir_;
};

class Mp4Streams : public Mp4Ffmpeg, public ::testing::WithParamInterface<StreamCase> {};

struct SplitStream {
    std::vector<Bytes> aus;
    std::vector<uint32_t> sizes;
    bool ok = true;
};

SplitStream Split(const fs::path &file) {
    SplitStream s;
    std::FILE *f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) {
        s.ok = false;
        return s;
    }
    vokrec::Splitter sp;
    vokrec::Splitter_Start(sp, vokrec::Read_File, f, 16u << 20);
    vokrec::AccessUnit au;
    vokrec::AuResult r;
    while ((r = vokrec::Next_Access_Unit(sp, au)) == vokrec::AuResult::kAu) {
        s.aus.emplace_back(au.bytes.begin(), au.bytes.end());
        s.sizes.push_back(static_cast<uint32_t>(au.bytes.size()));
    }
    s.ok = r == vokrec::AuResult::kEnd;
    std::fclose(f);
    return s;
}

// The stream made with libx264, wrapped by the export's MP4 step: the
// frames decode to the stream's pictures in the stream's order, as many as
// it holds, over exactly frames / fps seconds from 0, its IDR pictures the
// key frames.
TEST_P(Mp4Streams, EveryFrameDecodesInItsPlace) {
    const StreamCase &c = GetParam();
    const fs::path h264 = dir_ / "stream.h264", mp4 = dir_ / "stream.mp4";
    char rate[64];
    std::snprintf(rate, sizeof rate, ":rate=%u:duration=%g", c.fps, c.seconds);
    std::vector<std::string> args = {
        "-f",       "lavfi",
        "-i",       c.source + rate + (c.filter.empty() ? "" : "," + c.filter),
        "-c:v",     "libx264",
        "-pix_fmt", "yuv420p",
        "-g",       std::to_string(c.gop)};
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    args.insert(args.end(), {"-f", "h264", h264.string()});
    const test::RunResult made = Ffmpeg(args);
    ASSERT_EQ(made.status, 0) << made.out;
    const SplitStream s = Split(h264);
    ASSERT_TRUE(s.ok);
    const size_t frames = static_cast<size_t>(c.seconds * c.fps + 0.5);
    ASSERT_EQ(s.aus.size(), frames);
    EXPECT_GE(s.aus[0].size(), c.first_bytes);

    vokexport::Mp4Facts facts;
    char error[256] = {};
    ASSERT_EQ(vokexport::Wrap_Mp4(h264.string(), s.sizes, mp4.string(), c.fps, facts, error,
                                  sizeof error),
              vokexport::Mp4Result::kDone)
        << error;
    EXPECT_EQ(facts.frames, frames);
    EXPECT_EQ(facts.fps, c.fps);
    EXPECT_EQ(facts.reordered, c.reordered);

    const std::vector<std::string> sums = Frame_Sums(mp4);
    EXPECT_EQ(sums.size(), frames);
    EXPECT_TRUE(sums == Frame_Sums(h264))
        << "the MP4's pictures are not the stream's, in its order";
    EXPECT_EQ(Probe(mp4, {"-count_frames", "-show_entries", "stream=codec_name,nb_read_frames"}),
              "h264," + std::to_string(frames));
    char duration[64];
    std::snprintf(duration, sizeof duration, "0.000000,%.6f", static_cast<double>(frames) / c.fps);
    EXPECT_EQ(Probe(mp4, {"-show_entries", "format=start_time,duration"}), duration);
    EXPECT_EQ(Probe(mp4, {"-show_entries", "stream=r_frame_rate"}), std::to_string(c.fps) + "/1");
    // Key frames: the IDR pictures.
    size_t idr = 0;
    for (const Bytes &au : s.aus) {
        for (const Bytes &n : Nals_Of(au)) {
            if ((n[0] & 0x1F) == mp4::kNalIdr) {
                idr++;
                break;
            }
        }
    }
    const test::RunResult keys = test::Run_Program(
        ffprobe_,
        {"-v", "error", "-select_streams", "v:0", "-skip_frame", "nokey", "-count_frames",
         "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", mp4.string()},
        "");
    EXPECT_EQ(std::strtoul(keys.out.c_str(), nullptr, 10), idr);
}

// A stream whose picture order count wraps inside its GOPs: the wrap is
// there (a count past the largest lsb), and the frames still come out in
// their places.
TEST_F(Mp4Ffmpeg, PictureOrderCountWrapsInsideAGop) {
    const fs::path h264 = dir_ / "wrap.h264", mp4 = dir_ / "wrap.mp4";
    // x264 sizes the lsb to its B-frames: 3 non-reference B-frames between
    // references give a 5-bit lsb, wrapping every 16 frames of a 60-frame GOP.
    const test::RunResult made =
        Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=128x96:rate=10:duration=13", "-c:v", "libx264",
                "-pix_fmt", "yuv420p", "-g", "60", "-x264-params",
                "bframes=3:b-pyramid=none:b-adapt=0:scenecut=0", "-f", "h264", h264.string()});
    ASSERT_EQ(made.status, 0) << made.out;
    const SplitStream s = Split(h264);
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.aus.size(), 130u);
    vokexport::H264State state;
    int64_t largest = 0;
    size_t non_reference = 0;
    for (const Bytes &au : s.aus) {
        const vokexport::AccessUnitOrder o =
            vokexport::Read_Access_Unit(state, au.data(), au.size());
        ASSERT_TRUE(o.ordered);
        largest = std::max(largest, o.poc);
        for (const Bytes &n : Nals_Of(au)) {
            if ((n[0] & 0x1F) == 1 && (n[0] & 0x60) == 0) non_reference++;
        }
    }
    const uint32_t lsb = state.sps[0].log2_max_poc_lsb;
    ASSERT_LE(lsb, 6u);
    EXPECT_GE(largest, int64_t{3} << lsb) << "the picture order count does not wrap inside a GOP";
    EXPECT_GT(non_reference, 30u);

    vokexport::Mp4Facts facts;
    char error[256] = {};
    ASSERT_EQ(vokexport::Wrap_Mp4(h264.string(), s.sizes, mp4.string(), 10, facts, error,
                                  sizeof error),
              vokexport::Mp4Result::kDone)
        << error;
    EXPECT_TRUE(facts.reordered);
    const std::vector<std::string> sums = Frame_Sums(mp4);
    EXPECT_EQ(sums.size(), 130u);
    EXPECT_TRUE(sums == Frame_Sums(h264))
        << "the MP4's pictures are not the stream's, in its order";
    EXPECT_EQ(Probe(mp4, {"-show_entries", "format=start_time,duration"}), "0.000000,13.000000");
}

// Chromium plays the MP4 of a stream with B-frames: it loads with the
// frames' duration exactly and the picture's size, and shows the last frame
// after a seek to it. The page writes what it saw into #out, which
// --dump-dom prints; Chromium runs with a fresh profile and is killed after
// 90 seconds.
TEST_F(Mp4Ffmpeg, ChromiumPlaysItWithItsDuration) {
    std::string chromium = test::Find_Program("chromium");
    if (chromium.empty()) chromium = test::Find_Program("chromium-browser");
    if (chromium.empty())
        GTEST_SKIP() << "chromium is not installed: the MP4 was not played in a browser";
    const fs::path h264 = dir_ / "b.h264", mp4 = dir_ / "b.mp4", page = dir_ / "play.html";
    const test::RunResult made =
        Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=176x144:rate=25:duration=3", "-c:v", "libx264",
                "-pix_fmt", "yuv420p", "-g", "12", "-x264-params", "bframes=3:b-pyramid=normal",
                "-f", "h264", h264.string()});
    ASSERT_EQ(made.status, 0) << made.out;
    const SplitStream s = Split(h264);
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.aus.size(), 75u);
    vokexport::Mp4Facts facts;
    char error[256] = {};
    ASSERT_EQ(vokexport::Wrap_Mp4(h264.string(), s.sizes, mp4.string(), 25, facts, error,
                                  sizeof error),
              vokexport::Mp4Result::kDone)
        << error;
    ASSERT_TRUE(facts.reordered);
    {
        std::ofstream f(page);
        f << "<!doctype html><video id=v muted preload=auto src=\"b.mp4\"></video><pre "
             "id=out></pre><script>\n"
             "const v = document.getElementById('v'), out = document.getElementById('out');\n"
             "const done = t => { out.textContent = t; out.dataset.done = 1; };\n"
             "v.onerror = () => done('error ' + (v.error && v.error.code));\n"
             "v.onloadedmetadata = () => { v.currentTime = v.duration - 0.02; };\n"
             "v.onseeked = () => done([v.duration, v.videoWidth, v.videoHeight, v.readyState >= "
             "2].join(','));\n"
             "</script>\n";
    }
    const fs::path profile = dir_ / "profile";
    fs::create_directories(profile);
    const test::RunResult r = test::Run_Program(
        "/bin/sh",
        {"-c", "exec timeout -k 5 90 \"$0\" \"$@\" 2>/dev/null", chromium, "--headless",
         "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions", "--mute-audio",
         "--user-data-dir=" + profile.string(), "--virtual-time-budget=20000", "--dump-dom",
         "file://" + page.string()},
        "", {"HOME=" + profile.string()});
    EXPECT_EQ(r.status, 0) << "chromium ended with status " << r.status
                           << " (124: killed at the time limit)";
    const std::string open = "<pre id=\"out\" data-done=\"1\">";
    const size_t at = r.out.find(open);
    ASSERT_NE(at, std::string::npos) << r.out.substr(0, 2000);
    EXPECT_EQ(r.out.substr(at + open.size(), r.out.find("</pre>", at) - at - open.size()),
              "3,176,144,true");
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Mp4Streams,
    ::testing::Values(
        StreamCase{"no B-frames, 10 fps, GOPs of 10",
                   "testsrc=size=160x120",
                   "",
                   10,
                   10,
                   {"-bf", "0"},
                   4,
                   false},
        StreamCase{"B-frames and delimiters, 25 fps, GOPs of 12",
                   "testsrc2=size=176x144",
                   "",
                   25,
                   12,
                   {"-x264-params", "aud=1"},
                   3,
                   true},
        StreamCase{"B-pyramid, 30 fps, GOPs of 30",
                   "testsrc=size=320x240",
                   "",
                   30,
                   30,
                   {"-x264-params", "bframes=3:b-pyramid=normal"},
                   2,
                   true},
        StreamCase{"odd frame rate and GOP, 7 fps, GOPs of 5",
                   "smptebars=size=160x120",
                   "",
                   7,
                   5,
                   {"-x264-params", "bframes=2"},
                   3,
                   true},
        StreamCase{"one-frame GOPs, 15 fps", "testsrc=size=160x120", "", 15, 1, {}, 2, false},
        StreamCase{"a 5 MB IDR picture, 2 fps",
                   "nullsrc=size=2560x1440",
                   "geq=lum='random(1)*255':cb=128:cr=128",
                   2,
                   2,
                   {"-qp", "0", "-preset", "ultrafast", "-bf", "0"},
                   1,
                   false,
                   5000000}),
    [](const auto &info) {
        std::string n = info.param.what;
        for (char &ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return n;
    });

}  // namespace
}  // namespace vok
