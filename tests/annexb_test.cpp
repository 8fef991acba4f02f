// The recorder's H.264 Annex B splitter: where access units begin (with and
// without access unit delimiters, parameter sets and SEI in front of their
// picture, pictures of several slices), that the access units give the
// stream back byte for byte whatever the read chunks, that memory stays
// bounded, and that malformed streams are refused with a reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "vokrec/annexb.h"

namespace vokrec {
namespace {

using Bytes = std::vector<uint8_t>;

// A NAL unit with a 4-byte (or 3-byte) start code.
Bytes Nal(uint8_t header, Bytes body, bool long_start = true) {
    // The body goes in exactly as given, with no emulation prevention bytes added. That lets a
    // test put 00 00 02 inside a NAL unit, and it means the bodies of valid units must hold no
    // such run.
    Bytes b = long_start ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
    b.push_back(header);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Slices: first_mb_in_slice 0 is a first byte with its top bit set
// (ue(v) "1"); 0x40 ("010", first_mb_in_slice 1) continues a picture.
Bytes Idr(bool first = true, bool long_start = true) {
    // The low five bits of the header byte are the NAL type: 0x65 & 0x1F = 5, a slice of an IDR
    // picture.
    return Nal(0x65, {static_cast<uint8_t>(first ? 0x88 : 0x40), 0x84, 0x21, 0x7F}, long_start);
}
// 0x41 & 0x1F = 1, a slice of a non-IDR picture. 0x9A is 1001 1010, so its top bit is set and the
// slice begins a picture.
Bytes P(bool first = true, bool long_start = true) {
    return Nal(0x41, {static_cast<uint8_t>(first ? 0x9A : 0x40), 0x21, 0x03, 0x5C}, long_start);
}
Bytes Aud() { return Nal(0x09, {0xF0}); }
Bytes Sps() { return Nal(0x67, {0x64, 0x00, 0x0A, 0xAC}); }
Bytes Pps() { return Nal(0x68, {0xEB, 0xE3, 0xCB}); }
Bytes Sei() { return Nal(0x06, {0x05, 0x01, 0xAA, 0x80}); }
// The two end units have no body, so their header byte is directly followed by the next start
// code, by zeros or by the end of the stream.
Bytes End_Of_Sequence() { return Nal(0x0A, {}); }
Bytes End_Of_Stream() { return Nal(0x0B, {}); }
Bytes Zeros(size_t n) { return Bytes(n, 0); }

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Reads from memory at most max_chunk bytes at a time.
struct Memory {
    // Borrowed, not copied: the vector must outlive every read and keep its contents.
    const Bytes *data;
    size_t at = 0;
    // At least 1. With 0 every read would return 0, which is also what the end of the data looks
    // like.
    size_t max_chunk;
};

long Read_Memory(void *ctx, uint8_t *buf, size_t cap) {
    auto &m = *static_cast<Memory *>(ctx);
    // With 10 bytes left, max_chunk 7 and a larger cap, the calls return 7, then 3, then 0. The
    // subtraction cannot wrap, because at grows only by n and so never passes the size.
    const size_t n = std::min({cap, m.max_chunk, m.data->size() - m.at});
    // The data() of an empty vector may be null, and memcpy must not get a null pointer even for
    // zero bytes.
    if (n > 0) std::memcpy(buf, m.data->data() + m.at, n);
    m.at += n;
    return static_cast<long>(n);
}

// Holds its own copy of the bytes, so that units already collected do not depend on what later
// calls do with the AccessUnit.
struct Unit {
    Bytes bytes;
    bool key;
};

// Splits stream; error gets the reason when the splitter refuses it.
std::vector<Unit> Split(const Bytes &stream, size_t read_chunk, size_t splitter_chunk,
                        std::string *error, size_t max_au = 1 << 20) {
    Memory m{&stream, 0, read_chunk};
    Splitter s;
    // The read function gets &m back as its ctx, so m has to live as long as s is in use.
    Splitter_Start(s, Read_Memory, &m, max_au, splitter_chunk);
    std::vector<Unit> out;
    AccessUnit au;
    // The bound turns a splitter that hands out units without end into a failed test instead of a
    // hang; the streams split here have only a few units each.
    for (int guard = 0; guard < 100000; guard++) {
        const AuResult r = Next_Access_Unit(s, au);
        if (r == AuResult::kEnd) return out;
        // Units found before the fault are still returned. On kEnd the error text is not touched,
        // so a caller that passes an empty string can tell the two endings apart by it.
        if (r == AuResult::kError) {
            if (error != nullptr) *error = s.error;
            return out;
        }
        out.push_back({Bytes(au.bytes.begin(), au.bytes.end()), au.key});
    }
    ADD_FAILURE() << "the splitter did not end";
    return out;
}

// keys[i] belongs to units[i], and both lists must have the same length: the test checks the
// number of results against units alone and then indexes both.
struct SplitCase {
    const char *what;
    std::vector<Bytes> units;  // the expected access units, joined give the stream
    std::vector<bool> keys;
};

TEST(AnnexBSplitterTest, AccessUnitsBeginWhereThePicturesDo) {
    const SplitCase cases[] = {
        {"delimited: AUD, SPS, PPS, IDR | AUD, P | AUD, P",
         {Join({Aud(), Sps(), Pps(), Idr()}), Join({Aud(), P()}), Join({Aud(), P()})},
         {true, false, false}},
        {"no delimiters: parameter sets and SEI go with the picture behind them",
         {Join({Sps(), Pps(), Sei(), Idr()}), P(), Join({Sei(), P()}), Join({Sps(), Pps(), Idr()}),
          P()},
         {true, false, false, true, false}},
        {"pictures of several slices",
         {Join({Sps(), Pps(), Idr(true), Idr(false), Idr(false)}), Join({P(true), P(false)}),
          P(true)},
         {true, false, false}},
        {"3-byte start codes and leading zeros",
         {Join({Zeros(5), Nal(0x67, {0x42}, false), Idr(true, false)}), P(true, false),
          P(true, false)},
         {true, false, false}},
        {"zeros between NAL units stay with the one before",
         {Join({Sps(), Zeros(3), Pps(), Idr(), Zeros(7)}), Join({P(), Zeros(1)}), P()},
         {true, false, false}},
        {"end of sequence, end of stream and a last parameter set stay with the last picture",
         {Join({Sps(), Pps(), Idr()}),
          Join({P(), End_Of_Sequence(), Sps(), End_Of_Stream(), Zeros(4)})},
         {true, false}},
        {"one picture", {Join({Sps(), Pps(), Idr()})}, {true}},
        {"no IDR picture: no key frame", {Join({Sps(), Pps(), P()}), P()}, {false, false}},
    };
    for (const SplitCase &c : cases) {
        Bytes stream;
        for (const Bytes &u : c.units) stream.insert(stream.end(), u.begin(), u.end());
        // Reads of 1, 2 and 3 bytes break start codes apart at different places. 1 << 20 is more
        // than any stream here, so there only the cap passed by the splitter limits a read.
        for (size_t read_chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{1} << 20}) {
            for (size_t splitter_chunk : {size_t{1}, size_t{5}, size_t{65536}}) {
                SCOPED_TRACE(std::string(c.what) + ", reads of " + std::to_string(read_chunk) +
                             ", chunks of " + std::to_string(splitter_chunk));
                std::string error;
                const std::vector<Unit> got = Split(stream, read_chunk, splitter_chunk, &error);
                EXPECT_EQ(error, "");
                // Must stop the test on a mismatch, since the loop below indexes the expected
                // lists by the size of the result.
                ASSERT_EQ(got.size(), c.units.size());
                for (size_t i = 0; i < got.size(); i++) {
                    EXPECT_EQ(got[i].bytes, c.units[i]) << "access unit " << i;
                    EXPECT_EQ(got[i].key, c.keys[i]) << "access unit " << i;
                }
            }
        }
    }
}

// A long stream of large access units: every byte comes back in order, and
// the splitter never holds more than about two access units and a chunk.
TEST(AnnexBSplitterTest, LongStreamsKeepMemoryBounded) {
    Bytes stream = Join({Sps(), Pps()});
    const size_t kUnits = 600;
    const size_t kPayload = 3000;
    for (size_t i = 0; i < kUnits; i++) {
        // The fill byte runs from 0x11 to 0x11 + 199 = 0xD8 and is never zero, so no payload can
        // contain a start code by chance.
        Bytes body(kPayload, static_cast<uint8_t>(0x11 + i % 200));
        // Top bit set, so every NAL unit begins a new picture and the number of units equals
        // kUnits.
        body[0] = 0x88;
        // IDR at i = 0, 30, ..., 570, which makes the 20 key frames expected below (600 / 30).
        Bytes nal = Nal(i % 30 == 0 ? 0x65 : 0x41, body);
        stream.insert(stream.end(), nal.begin(), nal.end());
    }
    Memory m{&stream, 0, 4096};
    Splitter s;
    // The largest unit is the first one, with the parameter sets in front: 9 + 8 + 3005 = 3022
    // bytes, within the limit of 3064.
    const size_t max_au = kPayload + 64;
    Splitter_Start(s, Read_Memory, &m, max_au, 4096);
    Bytes joined;
    size_t units = 0, keys = 0, most = 0;
    AccessUnit au;
    AuResult r;
    while ((r = Next_Access_Unit(s, au)) == AuResult::kAu) {
        joined.insert(joined.end(), au.bytes.begin(), au.bytes.end());
        units++;
        keys += au.key ? 1 : 0;
        // Capacity rather than size, because it shows the memory really held, including what an
        // earlier, larger fill left behind.
        most = std::max(most, s.buf.capacity());
    }
    EXPECT_EQ(r, AuResult::kEnd) << s.error;
    EXPECT_EQ(units, kUnits);
    EXPECT_EQ(keys, kUnits / 30);
    EXPECT_TRUE(joined == stream);
    // 2 * (2 * 3064 + 4096) = 20,448 bytes against a stream of about 1.8 million. The outer factor
    // 2 leaves room for a buffer that doubles when it grows.
    EXPECT_LE(most, 2 * (2 * max_au + 4096));
}

struct BadCase {
    const char *what;
    Bytes stream;
    const char *reason;  // part of the error text
    // Matters in the last case: its first unit takes 9 + 8 + 9 = 26 bytes, above the 16 allowed.
    size_t max_au;
};

TEST(AnnexBSplitterTest, MalformedStreamsAreRefusedWithAReason) {
    const BadCase cases[] = {
        {"empty", {}, "no start code", 1 << 20},
        {"zeros only", Zeros(9), "no start code", 1 << 20},
        {"bytes before the first start code", Join({Bytes{0x12, 0x34}, Idr()}),
         "does not begin with a start code", 1 << 20},
        {"a text file", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}, "does not begin with a start code",
         1 << 20},
        {"forbidden bit", Join({Sps(), Nal(0xE5, {0x88, 0x11})}), "forbidden bit", 1 << 20},
        {"NAL type 0", Join({Sps(), Nal(0x00, {0x88, 0x11})}), "type 0", 1 << 20},
        {"00 00 02 inside a NAL unit", Join({Sps(), Nal(0x65, {0x88, 0x00, 0x00, 0x02, 0x11})}),
         "00 00 02", 1 << 20},
        {"three zeros inside a NAL unit", Join({Sps(), Nal(0x65, {0x88, 0x00, 0x00, 0x00, 0x05})}),
         "zero bytes inside", 1 << 20},
        {"a slice cut after its header byte", Join({Sps(), Pps(), Bytes{0, 0, 0, 1, 0x65}}),
         "ends inside the slice", 1 << 20},
        {"a start code at the very end", Join({Sps(), Pps(), Idr(), Bytes{0, 0, 1}}),
         "ends inside a start code", 1 << 20},
        {"a slice with no header before the next start code",
         Join({Sps(), Bytes{0, 0, 1, 0x65}, Idr()}), "ends inside its header", 1 << 20},
        {"parameter sets without a picture", Join({Sps(), Pps(), Sei()}), "no picture", 1 << 20},
        {"an access unit above the limit", Join({Sps(), Pps(), Idr(), P()}), "allowed", 16},
    };
    for (const BadCase &c : cases) {
        // Byte by byte and in large reads, since the reason given must not depend on how the
        // stream arrives.
        for (size_t read_chunk : {size_t{1}, size_t{1} << 20}) {
            SCOPED_TRACE(std::string(c.what) + ", reads of " + std::to_string(read_chunk));
            std::string error;
            // The returned units are ignored. If the stream were accepted, error would stay empty
            // and the search for the reason below would fail.
            Split(c.stream, read_chunk, 64, &error, c.max_au);
            EXPECT_NE(error.find(c.reason), std::string::npos) << "error: '" << error << "'";
        }
    }
}

// A read error is an error, and the splitter stays stopped after it.
long Failing_Read(void *, uint8_t *, size_t) { return -1; }

TEST(AnnexBSplitterTest, ReadErrorStopsTheSplitter) {
    Splitter s;
    // Failing_Read ignores its ctx, so a null pointer will do here.
    Splitter_Start(s, Failing_Read, nullptr, 1024);
    AccessUnit au;
    EXPECT_EQ(Next_Access_Unit(s, au), AuResult::kError);
    EXPECT_NE(std::string(s.error).find("read error"), std::string::npos) << s.error;
    EXPECT_EQ(Next_Access_Unit(s, au), AuResult::kError);
}

}  // namespace
}  // namespace vokrec
