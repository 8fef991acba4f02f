/*
 * Plans a fragmented MP4 in memory, then writes all or part of it through callbacks. Plan checks
 * the track and frame order, builds the init segment and fixes the offset and size of each
 * fragment in a Layout. The write calls only read that Layout, so they can run in whatever order
 * the caller likes once Plan has succeeded. Emit_Fragment rebuilds a moof, fetches frames and
 * converts start codes to lengths, while Clip tracks the file offset and drops bytes outside the
 * requested range. The planned sizes must match what is emitted, or later offsets would be wrong.
 */
#include "mp4.h"

#include <algorithm>
#include <array>
#include <limits>

#include "avc.h"

namespace mp4 {
namespace {

constexpr uint32_t kTrackId = 1;
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kMdatHeader = 8;
constexpr uint32_t kLargeMdatHeader = 16;
// The boxes of a moof around its trun's samples: moof 8, mfhd 16, traf 8,
// tfhd 20, tfdt 20, trun 20 (header, count and data offset).
constexpr uint32_t kMoofFixedBytes = 8 + 16 + 8 + 20 + 20 + 20;
constexpr uint32_t kTrunSampleBytes = 12;  // size, flags, composition offset
// trun: data offset, each sample's size, flags and composition time offset.
constexpr uint32_t kTrunFlags = 0x000001 | 0x000200 | 0x000400 | 0x000800;
// tfhd: the data's base is the moof; a default sample duration.
constexpr uint32_t kTfhdFlags = 0x020000 | 0x000008;
// Sample flags: a sync sample depends on no other (sample_depends_on 2);
// any other depends on others (1) and is not a sync sample.
constexpr uint32_t kSyncSampleFlags = 0x02000000;
constexpr uint32_t kOtherSampleFlags = 0x01010000;
// Identity transform: the ones are 16.16 fixed point, except the last, which is 2.30 and so is
// 0x40000000.
constexpr std::array<uint32_t, 9> kUnityMatrix = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};

// Box bytes built in memory, big-endian.
struct Bytes {
    // Borrowed from the caller, which must keep the vector alive while boxes are being built.
    std::vector<uint8_t> &b;

    void U8(uint32_t v) { b.push_back(static_cast<uint8_t>(v)); }
    void U16(uint32_t v) {
        U8(v >> 8);
        U8(v);
    }
    void U24(uint32_t v) {
        U8(v >> 16);
        U16(v & 0xFFFF);
    }
    void U32(uint32_t v) {
        U16(v >> 16);
        U16(v & 0xFFFF);
    }
    void U64(uint64_t v) {
        U32(static_cast<uint32_t>(v >> 32));
        U32(static_cast<uint32_t>(v));
    }
    // A 32-bit field in version 0, a 64-bit one in version 1.
    void Sized(unsigned version, uint64_t v) {
        if (version == 1) {
            U64(v);
        } else {
            U32(static_cast<uint32_t>(v));
        }
    }
    void Zeros(size_t n) { b.insert(b.end(), n, 0); }
    void Raw(std::span<const uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }
    void Type(const char (&t)[5]) {
        for (int i = 0; i < 4; i++) U8(static_cast<uint8_t>(t[i]));
    }
    // Opens a box; End closes it with its size.
    size_t Begin(const char (&t)[5]) {
        // An offset rather than a pointer, since later appends may reallocate the vector. The zero
        // size written next is a placeholder that End overwrites.
        const size_t at = b.size();
        U32(0);
        Type(t);
        return at;
    }
    size_t Begin_Full(const char (&t)[5], unsigned version, uint32_t flags) {
        const size_t at = Begin(t);
        U8(version);
        U24(flags);
        return at;
    }
    // The size runs from the box's start to the current end of the vector, header included, so
    // inner boxes must be closed before outer ones. An mfhd of 8 + 4 + 4 bytes gets 00 00 00 10.
    void End(size_t at) {
        const auto n = static_cast<uint32_t>(b.size() - at);
        for (int i = 0; i < 4; i++)
            b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
    }
    void Matrix() {
        for (uint32_t v : kUnityMatrix) U32(v);
    }
};

bool High_Profile_Record(uint8_t profile) {
    return profile == 100 || profile == 110 || profile == 122 || profile == 144;
}

void Put_Avc1(Bytes &o, const Track &t, const SpsFacts &sps) {
    const size_t avc1 = o.Begin("avc1");
    o.Zeros(6);
    o.U16(1);  // data_reference_index
    o.Zeros(2 + 2 + 12);
    // Read_Sps caps both dimensions at 16384, so they fit 16 bits.
    o.U16(sps.width);
    o.U16(sps.height);
    o.U32(0x00480000);  // 72 dpi
    o.U32(0x00480000);
    o.U32(0);
    o.U16(1);     // frame_count
    o.Zeros(32);  // compressorname
    o.U16(0x0018);
    o.U16(0xFFFF);
    const size_t avcc = o.Begin("avcC");
    o.U8(1);
    o.U8(sps.profile);
    o.U8(sps.compatibility);
    o.U8(sps.level);
    o.U8(0xFC | 3);  // 4-byte NAL unit lengths
    o.U8(0xE0 | 1);  // one sequence parameter set
    // Plan refuses parameter sets longer than 0xFFFF bytes, so this length and the one for the
    // picture parameter set are not cut.
    o.U16(static_cast<uint32_t>(t.sps.size()));
    o.Raw(t.sps);
    o.U8(1);  // one picture parameter set
    o.U16(static_cast<uint32_t>(t.pps.size()));
    o.Raw(t.pps);
    if (High_Profile_Record(sps.profile)) {
        o.U8(0xFC | sps.chroma_format);
        o.U8(0xF8 | (sps.bit_depth_luma - 8));
        o.U8(0xF8 | (sps.bit_depth_chroma - 8));
        o.U8(0);  // no sequence parameter set extensions
    }
    o.End(avcc);
    o.End(avc1);
}

void Put_Stbl(Bytes &o, const Track &t, const SpsFacts &sps) {
    const size_t stbl = o.Begin("stbl");
    const size_t stsd = o.Begin_Full("stsd", 0, 0);
    o.U32(1);
    Put_Avc1(o, t, sps);
    o.End(stsd);
    // The samples are all in the fragments: empty tables.
    for (const char *name : {"stts", "stsc", "stco"}) {
        // Type takes a reference to a five-character array, which the loop's pointer cannot bind
        // to, hence the copy.
        const char type[5] = {name[0], name[1], name[2], name[3], '\0'};
        const size_t box = o.Begin_Full(type, 0, 0);
        o.U32(0);
        o.End(box);
    }
    // Kept out of the loop above because this box has two words, a common sample size and a count,
    // where the others have only a count.
    const size_t stsz = o.Begin_Full("stsz", 0, 0);
    o.U32(0);
    o.U32(0);
    o.End(stsz);
    o.End(stbl);
}

void Put_Mdia(Bytes &o, const Track &t, const SpsFacts &sps, const Layout &l, unsigned version) {
    const size_t mdia = o.Begin("mdia");
    const size_t mdhd = o.Begin_Full("mdhd", version, 0);
    o.Sized(version, 0);  // creation and modification times
    o.Sized(version, 0);
    o.U32(l.timescale);
    o.Sized(version, static_cast<uint64_t>(l.frames.size()) * kTicksPerFrame);
    o.U16(0x55C4);  // "und"
    o.U16(0);
    o.End(mdhd);
    const size_t hdlr = o.Begin_Full("hdlr", 0, 0);
    o.U32(0);
    o.Type("vide");
    o.Zeros(12);
    for (const char c : "VideoHandler") o.U8(static_cast<uint8_t>(c));  // with its terminating zero
    o.End(hdlr);
    const size_t minf = o.Begin("minf");
    const size_t vmhd = o.Begin_Full("vmhd", 0, 1);
    o.Zeros(8);
    o.End(vmhd);
    const size_t dinf = o.Begin("dinf");
    const size_t dref = o.Begin_Full("dref", 0, 0);
    o.U32(1);
    const size_t url = o.Begin_Full("url ", 0, 1);  // the media is in this file
    o.End(url);
    o.End(dref);
    o.End(dinf);
    Put_Stbl(o, t, sps);
    o.End(minf);
    o.End(mdia);
}

// Reads the frames, delay, timescale and duration of l, so Plan must set them before this call.
// The result's length then decides where the first fragment begins.
void Build_Init(const Track &t, const SpsFacts &sps, Layout &l) {
    l.init.clear();
    Bytes o{l.init};
    const size_t ftyp = o.Begin("ftyp");
    o.Type("isom");
    o.U32(0x200);
    for (const auto &brand : {"isom", "iso6", "avc1", "mp41"}) {
        for (int i = 0; i < 4; i++) o.U8(static_cast<uint8_t>(brand[i]));
    }
    o.End(ftyp);

    const uint64_t media = static_cast<uint64_t>(l.frames.size()) * kTicksPerFrame;
    const uint64_t start = uint64_t{l.delay} * kTicksPerFrame;
    // One version serves all the boxes with times here, so a single value past 32 bits widens them
    // all. At 1000 ticks a frame, 4294967 frames still fit version 0 and 4294968 do not.
    const unsigned version = media > kMax32 || start > kMax32 ? 1 : 0;
    const size_t moov = o.Begin("moov");
    const size_t mvhd = o.Begin_Full("mvhd", version, 0);
    o.Sized(version, 0);
    o.Sized(version, 0);
    o.U32(l.timescale);  // the movie's timescale is the media's
    o.Sized(version, l.duration);
    o.U32(0x00010000);  // rate 1.0
    o.U16(0x0100);      // volume 1.0
    o.Zeros(2 + 8);
    o.Matrix();
    o.Zeros(24);
    o.U32(kTrackId + 1);  // next track ID
    o.End(mvhd);

    const size_t trak = o.Begin("trak");
    const size_t tkhd = o.Begin_Full("tkhd", version, 0x000003);  // enabled, in the movie
    o.Sized(version, 0);
    o.Sized(version, 0);
    o.U32(kTrackId);
    o.U32(0);
    o.Sized(version, l.duration);
    o.Zeros(8);
    o.U16(0);  // layer
    o.U16(0);  // alternate group
    o.U16(0);  // volume
    o.U16(0);
    o.Matrix();
    // 16.16 fixed point: 1920 becomes 0x07800000. The limit of 16384 keeps the shift within 32
    // bits.
    o.U32(sps.width << 16);
    o.U32(sps.height << 16);
    o.End(tkhd);
    const size_t edts = o.Begin("edts");
    const size_t elst = o.Begin_Full("elst", version, 0);
    o.U32(1);
    o.Sized(version, l.duration);  // segment duration, movie timescale
    // The frame shown first has composition time delay * 1000, so with a delay of 2 the edit
    // starts at 2000 and playback opens without a gap.
    o.Sized(version, start);       // media time where the presentation begins
    o.U16(1);                      // rate 1.0
    o.U16(0);
    o.End(elst);
    o.End(edts);
    Put_Mdia(o, t, sps, l, version);
    o.End(trak);

    const size_t mvex = o.Begin("mvex");
    const size_t mehd = o.Begin_Full("mehd", version, 0);
    o.Sized(version, media);
    o.End(mehd);
    const size_t trex = o.Begin_Full("trex", 0, 0);
    o.U32(kTrackId);
    o.U32(1);  // sample description
    // The defaults for duration, size and flags stay zero because each fragment supplies its own:
    // duration in tfhd, size and flags in trun.
    o.U32(0);
    o.U32(0);
    o.U32(0);
    o.End(trex);
    o.End(mvex);
    o.End(moov);
}

// Must agree with the boxes Build_Moof writes: 30 samples give 92 + 360 = 452 bytes. Plan limits
// the count before calling, so the product does not overflow.
uint32_t Moof_Bytes(uint32_t samples) { return kMoofFixedBytes + kTrunSampleBytes * samples; }

// The moof of fragment k.
void Build_Moof(const Layout &l, size_t k, std::vector<uint8_t> &b) {
    const FragmentPlace &f = l.fragments[k];
    b.clear();
    b.reserve(f.moof_bytes);
    Bytes o{b};
    const size_t moof = o.Begin("moof");
    const size_t mfhd = o.Begin_Full("mfhd", 0, 0);
    // Fragment sequence numbers start at 1, while k starts at 0.
    o.U32(static_cast<uint32_t>(k + 1));
    o.End(mfhd);
    const size_t traf = o.Begin("traf");
    const size_t tfhd = o.Begin_Full("tfhd", 0, kTfhdFlags);
    o.U32(kTrackId);
    o.U32(kTicksPerFrame);
    o.End(tfhd);
    const size_t tfdt = o.Begin_Full("tfdt", 1, 0);
    // Decode time counts from the start of the track, not of the fragment: if the first GOP has 30
    // frames, the second begins at tick 30000.
    o.U64(uint64_t{f.first} * kTicksPerFrame);
    o.End(tfdt);
    const size_t trun = o.Begin_Full("trun", 0, kTrunFlags);
    o.U32(f.count);
    o.U32(f.moof_bytes + f.mdat_header);  // the data's offset from the moof
    for (uint32_t i = f.first; i < f.first + f.count; i++) {
        const Frame &fr = l.frames[i];
        o.U32(fr.bytes);
        o.U32(fr.sync ? kSyncSampleFlags : kOtherSampleFlags);
        // Plan's delay keeps this from going below zero. Decoding order I P B B with places 0, 3,
        // 1, 2 has delay 1 and offsets 1000, 3000, 0 and 0, so the frames appear at ticks 1000,
        // 4000, 2000 and 3000.
        o.U32((fr.shown + l.delay - i) * kTicksPerFrame);
    }
    o.End(trun);
    o.End(traf);
    o.End(moof);
}

// The bytes of the file inside [from, to) that pass, in file order.
struct Clip {
    Sink sink;
    // The defaults let every byte through, which Write_Fragment relies on.
    uint64_t from = 0, to = std::numeric_limits<uint64_t>::max();
    uint64_t pos = 0;  // the file offset of the next byte

    bool Wants(uint64_t n) const { return pos < to && pos + n > from; }
    bool Put(const uint8_t *p, size_t n) {
        const uint64_t begin = pos, end = pos + n;
        // Advances even when nothing passes, so that pos stays the true file offset for the next
        // call.
        pos = end;
        // With from at 100, eight bytes at offset 96 give a = 100 and z = 104: the last four are
        // written, starting at p + 4.
        const uint64_t a = std::max(begin, from), z = std::min(end, to);
        if (a >= z) return true;
        return sink.write(sink.ctx, p + (a - begin), static_cast<size_t>(z - a));
    }
};

Status Emit_Fragment(const Layout &l, size_t k, FrameSource in, Clip &out) {
    const FragmentPlace &f = l.fragments[k];
    // The position comes from the plan, so a fragment can be emitted without the ones before it.
    out.pos = f.offset;
    if (!out.Wants(f.bytes)) {
        out.pos += f.bytes;
        return Status::kOk;
    }
    std::vector<uint8_t> head;
    Build_Moof(l, k, head);
    if (head.size() != f.moof_bytes)
        return Status::kTooLarge;  // never: the plan counts the same boxes
    Bytes o{head};
    const uint64_t mdat = f.bytes - f.moof_bytes;
    // A 32-bit size of 1 announces that the real size follows the type as 64 bits.
    if (f.mdat_header == kLargeMdatHeader) {
        o.U32(1);
        o.Type("mdat");
        o.U64(mdat);
    } else {
        o.U32(static_cast<uint32_t>(mdat));
        o.Type("mdat");
    }
    if (!out.Put(head.data(), head.size())) return Status::kWriteFailed;
    for (uint32_t i = f.first; i < f.first + f.count; i++) {
        const uint32_t bytes = l.frames[i].bytes;
        // A frame wholly outside the range is stepped over by its planned size, without asking the
        // source for it.
        if (!out.Wants(bytes)) {
            out.pos += bytes;
            continue;
        }
        std::span<const uint8_t> au;
        if (!in.read(in.ctx, i, au)) return Status::kReadFailed;
        // Checked before any of this frame's bytes go out, because the mdat size and the following
        // offsets are already fixed by the plan.
        if (Sample_Bytes(au) != bytes) return Status::kFrameChanged;
        NalCursor c{au};
        std::span<const uint8_t> nal;
        while (Next_Nal(c, nal)) {
            const auto n = static_cast<uint32_t>(nal.size());
            const uint8_t length[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                       static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
            if (!out.Put(length, 4) || !out.Put(nal.data(), nal.size()))
                return Status::kWriteFailed;
        }
    }
    return Status::kOk;
}

}  // namespace

const char *Status_Text(Status s) {
    switch (s) {
        case Status::kOk: return "done";
        case Status::kBadTrack:
            return "no usable H.264 sequence and picture parameter sets, or no frame rate";
        case Status::kBadFrames: return "the frames and their order do not make a stream";
        case Status::kTooLarge: return "the stream is too large for the MP4 boxes";
        case Status::kReadFailed: return "a frame could not be read";
        case Status::kFrameChanged: return "a frame is not the one laid out";
        case Status::kWriteFailed: return "the MP4 could not be written";
    }
    return "unknown";
}

Status Plan(const Track &track, std::span<const Frame> frames, std::span<const uint32_t> gop_frames,
            Layout &layout) {
    SpsFacts sps;
    if (track.fps < 1 || track.fps > kMaxFps || !Read_Sps(track.sps, sps) ||
        track.sps.size() > 0xFFFF || track.pps.empty() || track.pps.size() > 0xFFFF ||
        Nal_Type(track.pps) != kNalPps) {
        return Status::kBadTrack;
    }
    if (frames.empty() || gop_frames.empty() || frames.size() > kMax32) return Status::kBadFrames;
    const auto n = static_cast<uint32_t>(frames.size());
    // The presentation order: every place taken once.
    std::vector<bool> taken(n, false);
    uint32_t delay = 0;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t shown = frames[i].shown;
        // With n frames, n different places below n use each place exactly once, so no separate
        // check for gaps is needed.
        if (shown >= n || taken[shown]) return Status::kBadFrames;
        taken[shown] = true;
        if (i > shown) delay = std::max(delay, i - shown);
    }
    // Needs its own pass, since the delay is final only after all frames have been seen.
    for (uint32_t i = 0; i < n; i++) {
        if ((uint64_t{frames[i].shown} + delay - i) * kTicksPerFrame > kMax32)
            return Status::kTooLarge;
    }

    // Built in a local and moved out at the end, so a failure leaves the caller's layout as it
    // was.
    Layout l;
    l.frames.assign(frames.begin(), frames.end());
    l.delay = delay;
    l.timescale = track.fps * kTicksPerFrame;
    l.duration = uint64_t{n} * kTicksPerFrame;
    Build_Init(track, sps, l);
    uint64_t offset = l.init.size();
    uint32_t first = 0;
    l.fragments.reserve(gop_frames.size());
    for (const uint32_t count : gop_frames) {
        // Comparing with n - first avoids the overflow that first + count could have; first never
        // exceeds n here.
        if (count == 0 || count > n - first) return Status::kBadFrames;
        // The trun's data offset is a signed 32-bit count from the moof.
        if (count >
            (uint64_t{std::numeric_limits<int32_t>::max()} - kMoofFixedBytes - kLargeMdatHeader) /
                kTrunSampleBytes) {
            return Status::kTooLarge;
        }
        FragmentPlace f;
        f.offset = offset;
        f.first = first;
        f.count = count;
        f.moof_bytes = Moof_Bytes(count);
        uint64_t payload = 0;
        for (uint32_t i = first; i < first + count; i++) payload += l.frames[i].bytes;
        // The size field counts the header too, so the switch to 16 bytes comes when payload + 8
        // passes 32 bits.
        f.mdat_header = payload + kMdatHeader > kMax32 ? kLargeMdatHeader : kMdatHeader;
        f.bytes = f.moof_bytes + f.mdat_header + payload;
        offset += f.bytes;
        first += count;
        l.fragments.push_back(f);
    }
    // Frames left over after the last GOP would be announced in moov but belong to no fragment.
    if (first != n) return Status::kBadFrames;
    l.total_bytes = offset;
    layout = std::move(l);
    return Status::kOk;
}

Status Write_Init(const Layout &layout, Sink out) {
    // Plan leaves init filled on success, so an empty one means there is no planned file to write.
    if (layout.init.empty()) return Status::kBadTrack;
    return out.write(out.ctx, layout.init.data(), layout.init.size()) ? Status::kOk
                                                                      : Status::kWriteFailed;
}

Status Write_Fragment(const Layout &layout, size_t k, FrameSource in, Sink out) {
    if (k >= layout.fragments.size()) return Status::kBadFrames;
    Clip clip{out};
    return Emit_Fragment(layout, k, in, clip);
}

Status Write_File(const Layout &layout, FrameSource in, Sink out) {
    return Write_Range(layout, 0, layout.total_bytes, in, out);
}

Status Write_Range(const Layout &layout, uint64_t from, uint64_t to, FrameSource in, Sink out) {
    if (layout.init.empty()) return Status::kBadTrack;
    Clip clip{out, from, std::min(to, layout.total_bytes)};
    // An empty or reversed range, or one starting at or past the end, succeeds without writing.
    if (clip.from >= clip.to) return Status::kOk;
    // Runs even when the range starts later: the clip then passes nothing.
    if (!clip.Put(layout.init.data(), layout.init.size())) return Status::kWriteFailed;
    // Fragment_At returns fragments.size() for offsets in the init segment, which would end the
    // loop at once, so that case starts at 0.
    for (size_t k = from < layout.init.size() ? 0 : Fragment_At(layout, from);
         k < layout.fragments.size() && layout.fragments[k].offset < clip.to; k++) {
        const Status s = Emit_Fragment(layout, k, in, clip);
        if (s != Status::kOk) return s;
    }
    return Status::kOk;
}

size_t Fragment_At(const Layout &layout, uint64_t offset) {
    const auto &f = layout.fragments;
    if (offset >= layout.total_bytes) return f.size();
    // The last fragment that begins at or before offset.
    const auto after =
        std::upper_bound(f.begin(), f.end(), offset,
                         [](uint64_t o, const FragmentPlace &p) { return o < p.offset; });
    return after == f.begin() ? f.size() : static_cast<size_t>(after - f.begin() - 1);
}

}  // namespace mp4
