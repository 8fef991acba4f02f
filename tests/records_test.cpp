// Stream records: byte offsets of every field, lossless round trips, the
// next-position rule, header recognition and the F_INFO moves.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "vok/records/coding.h"
#include "vok/records/records.h"

namespace vok {
namespace {

// Pins the on-card byte layout of the stream records and the small rules built on them. The field
// tables go through Check_Fields, which sets one field of a zeroed record, encodes it and compares
// the whole output, with expected bytes built by helpers that do not use the encoder. The
// round-trip tests work the other way, sending patterned bytes through decode and then encode, so
// a byte that either side drops shows up. The remaining tests call the position, recognition and
// F_INFO functions directly with boundary values. Each test builds its own records, so the tests
// can run in any order.
std::vector<uint8_t> Le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// Bytes i of a pattern that differs at every position of a 512-byte record.
uint8_t Pattern(size_t i) { return static_cast<uint8_t>(i * 7 + 3); }

// One field of a record: setting it alone must change exactly its bytes.
template <typename Record>
struct FieldCase {
    const char *name;
    size_t offset;
    // Receives a record that is all zero. An array setter has to fill the whole array, because
    // want covers every byte of it.
    std::function<void(Record &)> set;
    // Encoded bytes in card order, low byte first for integers. The size of this vector is also
    // the field's width in Check_Fields.
    std::vector<uint8_t> want;
};

// N appears only in the span handed to encode and cannot be deduced, so callers spell out Record
// and N and leave Encode to deduction.
template <typename Record, size_t N, typename Encode>
void Check_Fields(const std::vector<FieldCase<Record>> &cases, Encode encode) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh zeroed record for each case keeps an earlier setter's value from leaking into
        // this one.
        Record r{};
        c.set(r);
        // Left uninitialised on purpose of the check below: the encoder itself has to write all N
        // bytes, zeros and reserved bytes included.
        uint8_t bytes[N];
        encode(r, std::span<uint8_t, N>(bytes));
        for (size_t i = 0; i < N; i++) {
            // For p_pos, with offset 4 and four wanted bytes, bytes 4 to 7 are compared with
            // want[0] to want[3] and all others with 0. A field written too wide or in the wrong
            // place therefore fails as well.
            bool inside = i >= c.offset && i < c.offset + c.want.size();
            uint8_t expect = inside ? c.want[i - c.offset] : 0;
            // A mismatch returns from Check_Fields at once and drops the remaining cases, but the
            // calling test carries on after the call.
            ASSERT_EQ(bytes[i], expect) << "byte " << i;
        }
    }
}

TEST(GopHeaderTest, EveryFieldAtItsOffset) {
    std::vector<uint8_t> reserved(19);
    // Gives 0x60 to 0x72, all different and non-zero, so a shifted, shortened or reordered copy of
    // the 19 bytes is noticed.
    for (size_t i = 0; i < 19; i++) reserved[i] = static_cast<uint8_t>(0x60 + i);
    std::vector<FieldCase<GopHeader>> cases = {
        {"start_code", 0, [](GopHeader &h) { h.start_code = 0xA5A5A507; }, Le32(0xA5A5A507)},
        {"p_pos", 4, [](GopHeader &h) { h.p_pos = 0x01020304; }, Le32(0x01020304)},
        {"c_pos", 8, [](GopHeader &h) { h.c_pos = 0x11121314; }, Le32(0x11121314)},
        {"n_pos", 12, [](GopHeader &h) { h.n_pos = 0x21222324; }, Le32(0x21222324)},
        {"wrap", 16, [](GopHeader &h) { h.wrap = 1; }, {1}},
        {"reserved", 17,
         [](GopHeader &h) {
             for (size_t i = 0; i < 19; i++) h.reserved[i] = static_cast<uint8_t>(0x60 + i);
         },
         reserved},
        {"list", 36, [](GopHeader &h) { h.list = 0x31323334; }, Le32(0x31323334)},
        {"data_size", 40, [](GopHeader &h) { h.data_size = 0x41424344; }, Le32(0x41424344)},
        {"aux2", 44, [](GopHeader &h) { h.aux2 = 0x51525354; }, Le32(0x51525354)},
    };
    // The table covers bytes 0 to 47 without a gap. A new field has to take its bytes from
    // reserved, or every later offset moves.
    Check_Fields<GopHeader, GopHeader::kSize>(cases, Encode_Gop_Header);
}

TEST(GopHeaderTest, DecodeEncodeKeepsEveryByte) {
    uint8_t in[GopHeader::kSize], out[GopHeader::kSize];
    for (size_t i = 0; i < sizeof in; i++) in[i] = Pattern(i);
    Encode_Gop_Header(Decode_Gop_Header(in), out);
    EXPECT_EQ(0, memcmp(in, out, sizeof in));
    GopHeader h = Decode_Gop_Header(in);
    // A round trip alone would pass if decode and encode swapped the same two fields. Reading
    // c_pos straight from byte 8 rules that out for this field.
    EXPECT_EQ(h.c_pos, Get_U32(in + 8));
}

TEST(PacketHeaderTest, EveryFieldAtItsOffset) {
    std::vector<FieldCase<PacketHeader>> cases = {
        {"marker", 0, [](PacketHeader &h) { h.marker = kPacketMarker; }, Le32(0xDCDCDCDC)},
        {"f_type", 4, [](PacketHeader &h) { h.f_type = 2; }, {2}},
        {"p_type", 5, [](PacketHeader &h) { h.p_type = 4; }, {4}},
        {"track", 6, [](PacketHeader &h) { h.track = 3; }, {3}},
        {"reserved", 7, [](PacketHeader &h) { h.reserved = 0x99; }, {0x99}},
        {"length", 8, [](PacketHeader &h) { h.length = 0x00080000; }, Le32(0x00080000)},
        {"aux1", 12, [](PacketHeader &h) { h.aux1 = 0xCAFEBABE; }, Le32(0xCAFEBABE)},
        {"aux2", 16, [](PacketHeader &h) { h.aux2 = 0x0BADF00D; }, Le32(0x0BADF00D)},
    };
    Check_Fields<PacketHeader, PacketHeader::kSize>(cases, Encode_Packet_Header);

    uint8_t in[PacketHeader::kSize], out[PacketHeader::kSize];
    for (size_t i = 0; i < sizeof in; i++) in[i] = Pattern(i);
    // Includes the reserved byte at offset 7, which has to survive although the pattern gives it
    // an arbitrary value.
    Encode_Packet_Header(Decode_Packet_Header(in), out);
    EXPECT_EQ(0, memcmp(in, out, sizeof in));
}

// Per-track arrays: element t gets a value whose bytes name t.
std::vector<uint8_t> Track_Bytes(size_t width, uint8_t tag) {
    std::vector<uint8_t> v;
    for (size_t t = 0; t < kTracks; t++) {
        v.push_back(static_cast<uint8_t>(t));
        // The tag goes into the highest byte, with zeros between. Track 3 with width 4 and tag
        // 0xB0 gives 03 00 00 B0, which is 0xB0000003 stored low byte first; with width 2 the tag
        // directly follows the track number.
        for (size_t b = 1; b < width; b++) v.push_back(b + 1 == width ? tag : 0);
    }
    return v;
}

// Counts upwards from first. The longest run used here starts at 0x41 and ends at 0xC0, so no call
// wraps round and no expected byte is zero.
std::vector<uint8_t> Filled(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(first + i);
    return v;
}

TEST(ListEntryTest, EveryFieldAtItsOffset) {
    std::vector<FieldCase<ListEntry>> cases = {
        {"name", 0, [](ListEntry &e) { memcpy(e.name, Filled(40, 0x20).data(), 40); },
         Filled(40, 0x20)},
        {"start_pos", 40, [](ListEntry &e) { e.start_pos = 0x00061A80; }, Le32(0x00061A80)},
        {"start_code", 44, [](ListEntry &e) { e.start_code = 0xA5A5A501; }, Le32(0xA5A5A501)},
        {"info1", 48, [](ListEntry &e) { e.info1 = 0x81; }, {0x81}},
        {"info2", 49, [](ListEntry &e) { e.info2 = 0x82; }, {0x82}},
        {"text_len", 50, [](ListEntry &e) { e.text_len = 0x83; }, {0x83}},
        {"reserved1", 51, [](ListEntry &e) { e.reserved1 = 0x84; }, {0x84}},
        {"frame_rate", 52, [](ListEntry &e) { memcpy(e.frame_rate, Filled(16, 0x90).data(), 16); },
         Filled(16, 0x90)},
        {"frame", 68,
         [](ListEntry &e) {
             for (size_t t = 0; t < kTracks; t++) e.frame[t] = static_cast<uint16_t>(0xA000 + t);
         },
         Track_Bytes(2, 0xA0)},
        {"size", 100,
         [](ListEntry &e) {
             // Sixteen 4-byte elements fill bytes 100 to 163, which is why param1 starts at 164.
             for (size_t t = 0; t < kTracks; t++)
                 e.size[t] = 0xB0000000u + static_cast<uint32_t>(t);
         },
         Track_Bytes(4, 0xB0)},
        {"param1", 164,
         [](ListEntry &e) {
             for (size_t t = 0; t < kTracks; t++) e.param1[t] = static_cast<uint16_t>(0xC000 + t);
         },
         Track_Bytes(2, 0xC0)},
        {"param2", 196,
         [](ListEntry &e) {
             for (size_t t = 0; t < kTracks; t++) e.param2[t] = static_cast<uint16_t>(0xD000 + t);
         },
         Track_Bytes(2, 0xD0)},
        {"start_time", 228, [](ListEntry &e) { e.start_time = 0x65000001; }, Le32(0x65000001)},
        {"open_time", 232, [](ListEntry &e) { e.open_time = 0x65000002; }, Le32(0x65000002)},
        {"gsen_pos", 236, [](ListEntry &e) { e.gsen_pos = 0x65000003; }, Le32(0x65000003)},
        {"gsen_size", 240, [](ListEntry &e) { e.gsen_size = 0x65000004; }, Le32(0x65000004)},
        {"gps", 244, [](ListEntry &e) { memcpy(e.gps, Filled(128, 0x01).data(), 128); },
         Filled(128, 0x01)},
        {"user_pos", 372, [](ListEntry &e) { e.user_pos = 0x65000005; }, Le32(0x65000005)},
        {"user_size", 376, [](ListEntry &e) { e.user_size = 0x65000006; }, Le32(0x65000006)},
        {"text", 380, [](ListEntry &e) { memcpy(e.text, Filled(128, 0x41).data(), 128); },
         Filled(128, 0x41)},
        {"reserved2",
         508,
         [](ListEntry &e) { memcpy(e.reserved2, "\x01\x02\x03\x04", 4); },
         {1, 2, 3, 4}},
    };
    // The cases join up from byte 0 to byte 511, so each byte of the entry belongs to exactly one
    // field.
    Check_Fields<ListEntry, ListEntry::kSize>(cases, Encode_List_Entry);
}

TEST(ListEntryTest, DecodeEncodeKeepsEveryByte) {
    uint8_t in[ListEntry::kSize], out[ListEntry::kSize];
    for (size_t i = 0; i < sizeof in; i++) in[i] = Pattern(i);
    ListEntry e = Decode_List_Entry(in);
    Encode_List_Entry(e, out);
    EXPECT_EQ(0, memcmp(in, out, sizeof in));
    // frame starts at byte 68, so element 1 lies at 70 and 71. The pattern gives 0xED and 0xF4
    // there, hence 0xF4ED.
    EXPECT_EQ(e.frame[1], static_cast<uint16_t>(Pattern(70) | (Pattern(71) << 8)));
    // The last element, at 100 + 15 * 4, confirms both the element width and the array length.
    EXPECT_EQ(e.size[15], Get_U32(in + 100 + 60));
}

TEST(NextPositionTest, RuleAndWrap) {
    struct Case {
        // Positions count 512-byte sectors, while data_size counts the bytes behind the 48-byte
        // header. stop is exclusive: a result equal to it already wraps to start.
        uint32_t c_pos, data_size, start, stop;
        uint32_t n_pos;
        bool wrapped;
    };
    // The expected values follow c_pos + (48 + data_size) / 512 + 1 with whole-number division.
    // For 1000 bytes that is 1048 / 512 = 2, plus 1, giving 1003.
    const Case cases[] = {
        {1000, 464, 400, 5000, 1002, false},   // 48 + 464 = 512: one sector, one left free
        {1000, 463, 400, 5000, 1001, false},   // 511 bytes: the next sector
        {1000, 465, 400, 5000, 1002, false},   // 513 bytes: two sectors
        {1000, 1000, 400, 5000, 1003, false},  // 1,048 bytes: three sectors
        {1000, 0, 400, 5000, 1001, false},
        {4998, 464, 400, 5000, 400, true},      // lands exactly on the stop: wraps
        {4997, 464, 400, 5000, 4999, false},    // just below the stop: stays
        {4999, 2097172, 400, 5000, 400, true},  // a GOP running past the stop wraps
        // No 32-bit overflow: a huge GOP near the top of the sector range wraps.
        {0xFFFFFF00u, 0xFFFFFFFFu, 7, 0xFFFFFFFFu, 7, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.c_pos << " + " << c.data_size);
        // The last row needs a wider sum: in 32 bits 0xFFFFFFFF + 48 would become 47, and the
        // result 0xFFFFFF01 would lie below stop and not wrap.
        NextPosition n = Next_Position(c.c_pos, c.data_size, c.start, c.stop);
        EXPECT_EQ(n.n_pos, c.n_pos);
        EXPECT_EQ(n.wrapped, c.wrapped);
    }
    // Also requires Next_Position to stay usable in constant expressions; otherwise this test no
    // longer builds.
    static_assert(Next_Position(10, 464, 0, 100).n_pos == 12);
}

TEST(RecognitionTest, StartCodeNeedsEveryBitOfTheBase) {
    struct Case {
        uint32_t code;
        bool ok;
    };
    // Extra bits are allowed, so 0xFFFFFFFF passes. A single missing base bit is enough to fail:
    // 0xA5A5A400 lacks bit 8 and 0x25A5A500 lacks the top bit.
    const Case cases[] = {
        {0xA5A5A500, true},  {0xA5A5A5FF, true},  {0xFFFFFFFF, true}, {0xA5A5A501, true},
        {0xA5A5A400, false}, {0x25A5A500, false}, {0, false},         {0xA5A5A5, false},
    };
    for (const Case &c : cases) EXPECT_EQ(Is_Start_Code(c.code), c.ok) << std::hex << c.code;

    GopHeader h{};
    h.start_code = 0xA5A5A503;
    h.c_pos = 400000;
    // A header whose n_pos names its own sector marks the end of the chain.
    h.n_pos = 400000;
    EXPECT_TRUE(Is_Gop_Header_At(h, 400000));
    EXPECT_FALSE(Is_Gop_Header_At(h, 400001));  // c_pos must name the sector read
    EXPECT_TRUE(Is_Chain_End(h));
    h.n_pos = 400002;
    EXPECT_FALSE(Is_Chain_End(h));
    // c_pos still matches, so only the start code can cause the refusal.
    h.start_code = 0;
    EXPECT_FALSE(Is_Gop_Header_At(h, 400000));
}

TEST(RecognitionTest, StartCodesAndListSlotsCycle) {
    EXPECT_EQ(Next_Start_Code(0xA5A5A500), 0xA5A5A501u);
    // Only the low byte counts. A plain increment would carry to 0xA5A5A600, which lacks a base
    // bit and would not be recognised as a start code.
    EXPECT_EQ(Next_Start_Code(0xA5A5A5FF), 0xA5A5A500u);  // file 0xFF is followed by file 0
    EXPECT_EQ(List_Slot(0), 0u);
    EXPECT_EQ(List_Slot(9999), 9999u);
    EXPECT_EQ(List_Slot(10000), 0u);  // the 10,001st file reuses slot 0
}

TEST(GsensorBlockTest, Layout) {
    EXPECT_EQ(kGsenBlockSize, 524288u);
    EXPECT_EQ(0, memcmp(kGsenTag, "GSEN", 4));
    // A full set of records leaves the last 4 bytes of the block over.
    EXPECT_EQ(kGsenTagSize + kGsenRecordSize * kGsenMaxRecords, 524284u);
}

TEST(GpsTest, PresentOnlyWithGpTagAndR) {
    ListEntry e{};
    EXPECT_FALSE(Gps_Present(e));
    // Copies nine characters without the terminator, which puts the R at index 4.
    memcpy(e.gps, "G$GPRMC,1", 9);
    EXPECT_TRUE(Gps_Present(e));
    e.gps[4] = 'G';
    EXPECT_FALSE(Gps_Present(e));
    memcpy(e.gps, "G$GX", 4);
    // Puts back the R that was overwritten above, so the X at index 3 is the only thing wrong.
    e.gps[4] = 'R';
    EXPECT_FALSE(Gps_Present(e));
}

// Values carry their track index, so a copy from the wrong element is visible. All 128 text bytes
// are filled whatever text_len says, which lets the callers detect a copy that goes too far.
F_INFO Sample_Info(uint8_t text_len) {
    F_INFO info{};
    info.text_len = text_len;
    info.info1 = 0x11;
    info.info2 = 0x22;
    for (int t = 0; t < 16; t++) {
        info.frame_rate[t] = static_cast<uint8_t>(30 + t);
        info.param1[t] = static_cast<uint16_t>(1920 + t);
        info.param2[t] = static_cast<uint16_t>(1080 + t);
    }
    for (int i = 0; i < 128; i++) info.text[i] = static_cast<char>('a' + i % 26);
    return info;
}

TEST(FileInfoTest, EntryKeepsTracksZeroAndOneAndTextLenBytes) {
    ListEntry e;
    // The filler differs from zero and from the sample values, so a field that was cleared can be
    // told from one left alone.
    memset(&e, 0xEE, sizeof e);
    Entry_From_File_Info(e, Sample_Info(5));
    EXPECT_EQ(e.info1, 0x11);
    EXPECT_EQ(e.info2, 0x22);
    EXPECT_EQ(e.text_len, 5);
    EXPECT_EQ(e.frame_rate[0], 30);
    EXPECT_EQ(e.frame_rate[1], 31);
    EXPECT_EQ(e.frame_rate[2], 0xEE);  // only tracks 0 and 1 are kept
    EXPECT_EQ(e.param1[1], 1921);
    EXPECT_EQ(e.param2[0], 1080);
    // Copying track 2 would have put 1082 here.
    EXPECT_EQ(e.param2[2], 0xEEEE);
    EXPECT_EQ(0, memcmp(e.text, "abcde", 5));
    EXPECT_EQ(static_cast<uint8_t>(e.text[5]), 0xEE);  // beyond text_len untouched
    EXPECT_EQ(e.start_pos, 0xEEEEEEEEu);

    // A text_len above 128 never runs past the field.
    ListEntry big{};
    Entry_From_File_Info(big, Sample_Info(200));
    EXPECT_EQ(big.text_len, 128);
    // 127 % 26 is 23, so the last byte is 'x': the limited copy still fills the whole field.
    EXPECT_EQ(big.text[127], static_cast<char>('a' + 127 % 26));
    EXPECT_EQ(big.reserved2[0], 0);
}

TEST(FileInfoTest, InfoFromEntryWritesOnlyTheStoredFields) {
    ListEntry e{};
    // The entry comes from the opposite move, so a fault there can fail this test too.
    Entry_From_File_Info(e, Sample_Info(3));
    F_INFO out;
    memset(&out, 0x5A, sizeof out);
    File_Info_From_Entry(out, e);
    EXPECT_EQ(out.text_len, 3);
    EXPECT_EQ(out.info1, 0x11);
    EXPECT_EQ(out.frame_rate[1], 31);
    EXPECT_EQ(out.frame_rate[2], 0x5A);
    EXPECT_EQ(out.param1[0], 1920);
    EXPECT_EQ(out.param2[1], 1081);
    EXPECT_EQ(out.param2[5], 0x5A5A);
    EXPECT_EQ(0, memcmp(out.text, "abc", 3));
    EXPECT_EQ(out.text[3], 0x5A);  // no terminator added

    // text_len 0 leaves the caller's text as it was; a damaged text_len
    // copies no more than the field and says so, so that a caller that
    // trusts text_len stays inside text.
    ListEntry damaged{};
    // Set by hand, because Entry_From_File_Info would have limited it to 128.
    damaged.text_len = 250;
    memset(damaged.text, 'x', sizeof damaged.text);
    F_INFO out2;
    memset(&out2, 0x5A, sizeof out2);
    File_Info_From_Entry(out2, damaged);
    EXPECT_EQ(out2.text_len, 128);
    EXPECT_EQ(out2.text[127], 'x');
    e.text_len = 0;
    // The filler has to be renewed, since the first move left "abc" in out. e.text still holds
    // those letters, so copying even one byte would show.
    memset(&out, 0x5A, sizeof out);
    File_Info_From_Entry(out, e);
    EXPECT_EQ(out.text[0], 0x5A);
}

}  // namespace
}  // namespace vok
