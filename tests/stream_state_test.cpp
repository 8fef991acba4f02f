// Stream state: start values, the next-position advance, zone usage, the
// one T_Edata allocation and its release, and the refusal of modes above 3.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/capture.h"
#include "tests/support/card_fixture.h"
#include "vok/chain/stream_state.h"
#include "vok/records/layout.h"
#include "vok/state.h"
#include "vok/vok.h"

namespace vok {
namespace {

using test::Capture_Stdout;

// These tests write the library's shared stream and zone state directly, so they lean on the
// fixture's reset before and after each one. None of them installs a card.
class StreamStateTest : public test::CardTest {};

// Turns a header into its encoded bytes, so that Same_State can compare two headers without naming
// their fields. What counts is what Encode_Gop_Header writes.
std::vector<uint8_t> Gop_Bytes(const GopHeader &h) {
    std::vector<uint8_t> b(GopHeader::kSize);
    Encode_Gop_Header(h, std::span<uint8_t, GopHeader::kSize>(b.data(), GopHeader::kSize));
    return b;
}

// Compares by value, the header by its encoded form. Held against StreamState{}, it tells whether
// a stream is at its start values.
bool Same_State(const StreamState &a, const StreamState &b) {
    return a.fd == b.fd && a.mode == b.mode && a.gps_done == b.gps_done &&
           a.list_slot == b.list_slot && a.size == b.size && a.gsen_len == b.gsen_len &&
           a.file_code == b.file_code && a.read_off == b.read_off &&
           Gop_Bytes(a.my_gop) == Gop_Bytes(b.my_gop);
}

TEST_F(StreamStateTest, StartValues) {
    for (const StreamState &s : Streams_State().T_ENC) EXPECT_TRUE(Same_State(s, StreamState{}));
    EXPECT_TRUE(Same_State(Streams_State().T_DEC, StreamState{}));
    EXPECT_TRUE(Same_State(Streams_State().T_PRE, StreamState{}));
    EXPECT_EQ(Streams_State().T_Edata.buf, nullptr);
    EXPECT_EQ(T_Edata_Room(), 0u);
    EXPECT_EQ(Streams_State().T_Edata.edata_size, 2097152u);
    EXPECT_EQ(Streams_State().enc_busy.load(), 0);
    EXPECT_EQ(Streams_State().key_count, (std::array<uint8_t, 4>{0, 0, 0, 0}));
    // The two sides of the limit: mode 3 still gets its entry, mode 4 gets null.
    EXPECT_EQ(Enc_State(3), &Streams_State().T_ENC[3]);
    EXPECT_EQ(Enc_State(4), nullptr);
}

// n_pos becomes c_pos plus a sector count that grows with size: 0 bytes move it by one sector, 464
// by two, 1000 by three. A result that reaches zone_stop goes back to zone_start and sets wrap:
// 1000098 + 2 is the stop, 1000100, so n_pos becomes 1000000, while 1000097 + 2 = 1000099 is still
// inside.
TEST_F(StreamStateTest, NextGopPosAdvancesAndWraps) {
    struct Case {
        const char *what;
        uint32_t c_pos, size;
        uint8_t wrap_before;
        uint32_t n_pos;
        uint8_t wrap_after;
    };
    // Zone of mode 2: 1,000,000 .. 1,000,100.
    const Case cases[] = {
        {"464 bytes: two sectors on", 1000050, 464, 0, 1000052, 0},
        {"1000 bytes: three sectors on", 1000050, 1000, 0, 1000053, 0},
        {"lands on the stop: wraps", 1000098, 464, 0, 1000000, 1},
        {"just below the stop", 1000097, 464, 0, 1000099, 0},
        {"wrap stays once set", 1000010, 0, 1, 1000011, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Zone_State().zone_start[2] = 1000000;
        Zone_State().zone_stop[2] = 1000100;
        StreamState &s = Streams_State().T_ENC[2];
        // Clears the n_pos and wrap left by the case before, which could otherwise pass for this
        // case's result.
        s = {};
        s.my_gop.c_pos = c.c_pos;
        // A mark to find again below; with 0 here, an untouched field would look the same as a
        // cleared one.
        s.my_gop.p_pos = 77;
        s.my_gop.wrap = c.wrap_before;
        s.size = c.size;
        EXPECT_TRUE(Next_Gop_Pos(2));
        EXPECT_EQ(s.my_gop.n_pos, c.n_pos);
        EXPECT_EQ(s.my_gop.wrap, c.wrap_after);
        EXPECT_EQ(s.my_gop.c_pos, c.c_pos);  // only n_pos and wrap move
        EXPECT_EQ(s.my_gop.p_pos, 77u);
        EXPECT_EQ(s.size, c.size);
    }
    // The other streams are not touched.
    EXPECT_TRUE(Same_State(Streams_State().T_ENC[1], StreamState{}));
}

// A mode cut down to two bits would turn 4, 5 and 255 into 0, 1 and 3. The streams are set up so
// that such an advance must show: 500000 + 3 sectors is past the stop of 500001, so n_pos would
// become 400000 and wrap 1.
TEST_F(StreamStateTest, ModeAboveThreeTouchesNothing) {
    for (uint32_t m = 0; m < 4; m++) {
        Streams_State().T_ENC[m].my_gop.c_pos = 500000 + m;
        Streams_State().T_ENC[m].size = 1000;
        Zone_State().zone_start[m] = 400000;
        Zone_State().zone_stop[m] = 500001;  // any advance would wrap
    }
    auto before = Streams_State().T_ENC;
    for (uint8_t mode : {4, 5, 255}) {
        EXPECT_FALSE(Next_Gop_Pos(mode));
        // Marks other than zero, so that a refused call that stored even a 0 would be seen.
        uint32_t total = 0xDEAD, used = 0xBEEF;
        Get_Zone_Usage(mode, &total, &used);
        EXPECT_EQ(total, 0xDEADu);
        EXPECT_EQ(used, 0xBEEFu);
    }
    for (uint32_t m = 0; m < 4; m++) EXPECT_TRUE(Same_State(Streams_State().T_ENC[m], before[m]));
}

// Both figures are sector differences halved into KiB. The total is (3000000 - 1000000) / 2 =
// 1000000; used counts from the zone start to c_pos until wrap is set.
TEST_F(StreamStateTest, ZoneUsage) {
    Zone_State().zone_start[1] = 1000000;
    Zone_State().zone_stop[1] = 3000000;
    StreamState &s = Streams_State().T_ENC[1];
    // used starts at 1 because the first value expected is 0, which has to come from the call.
    uint32_t total = 0, used = 1;

    s.my_gop.c_pos = 1000000;  // never wrapped, at its start
    Get_Zone_Usage(1, &total, &used);
    EXPECT_EQ(total, 1000000u);
    EXPECT_EQ(used, 0u);

    s.my_gop.c_pos = 1005001;
    Get_Zone_Usage(1, &total, &used);
    EXPECT_EQ(used, 2500u);  // integer division: two sectors a KiB

    // Wrapped: the zone less one index chunk, whatever the position.
    s.my_gop.wrap = 1;
    // The first, a middle and the last sector of the zone all give 1000000 - 100000 = 900000,
    // since c_pos no longer enters the result.
    for (uint32_t pos : {1000000u, 1500000u, 2999999u}) {
        s.my_gop.c_pos = pos;
        Get_Zone_Usage(1, &total, &used);
        EXPECT_EQ(used, total - 100000);
    }
    // Either output may be left out; the other is still given.
    s.my_gop.wrap = 0;
    s.my_gop.c_pos = 1000200;
    // used still holds the loop's 900000 and total its earlier 1000000; each is cleared so that
    // the value checked comes from the call just made.
    used = 0;
    Get_Zone_Usage(1, nullptr, &used);
    EXPECT_EQ(used, 100u);
    total = 0;
    Get_Zone_Usage(1, &total, nullptr);
    EXPECT_EQ(total, 1000000u);
}

// The arithmetic is unsigned 32-bit even where a difference goes below
// zero: a wrapped zone shorter than one index chunk, a zone whose stop was
// never loaded, a position below the zone start.
TEST_F(StreamStateTest, ZoneUsageWrapsAt32Bits) {
    struct Case {
        const char *what;
        uint32_t start, stop, c_pos;
        uint8_t wrap;
        uint32_t total, used;
    };
    // The subtraction comes before the halving, which is why these results lie near 2^31. In the
    // first row the zone is 100000 sectors and the chunk 200000, so the difference is 2^32 -
    // 100000. Taking 100000 KiB from the finished total of 50000 KiB would give 4294917296
    // instead.
    const Case cases[] = {
        // (2^32 - 100000) / 2
        {"wrapped zone shorter than a chunk", 1000, 101000, 5000, 1, 50000, 2147433648u},
        // (2^32 - 400000) / 2
        {"stop never loaded", 400000, 0, 400000, 0, 2147283648u, 0},
        // (2^32 - 2) / 2
        {"position below the start", 400000, 500000, 399998, 0, 50000, 2147483647u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Zone_State().zone_start[2] = c.start;
        Zone_State().zone_stop[2] = c.stop;
        Streams_State().T_ENC[2].my_gop.c_pos = c.c_pos;
        Streams_State().T_ENC[2].my_gop.wrap = c.wrap;
        // No row expects a 1, so a used of 0 is known to have been stored by the call.
        uint32_t total = 1, used = 1;
        Get_Zone_Usage(2, &total, &used);
        EXPECT_EQ(total, c.total);
        EXPECT_EQ(used, c.used);
    }
}

// The 68 bytes are 48 ahead of the data run and 20 past edata_size in it. With 4096 the last index
// is 48 + 4096 + 19 = 4163, in a buffer of 4164 bytes.
TEST_F(StreamStateTest, EdataHasRoomForSizePlus68AndIsZero) {
    Streams_State().T_Edata.edata_size = 4096;
    ASSERT_TRUE(Alloc_T_Edata());
    ASSERT_NE(Streams_State().T_Edata.buf, nullptr);
    EXPECT_EQ(T_Edata_Room(), 4096u + 68);
    for (size_t i = 0; i < T_Edata_Room(); i++) ASSERT_EQ(Streams_State().T_Edata.buf[i], 0) << i;
    Streams_State().T_Edata.buf[48 + 4096 + 19] =
        0x5A;  // the last byte of an edata_size + 20 data run

    // An existing buffer that is large enough stays as it is.
    uint8_t *first = Streams_State().T_Edata.buf;
    // 1000 + 68 = 1068 bytes fit in the 4164 already held, so the buffer does not shrink: address,
    // room and the marked byte stay.
    Streams_State().T_Edata.edata_size = 1000;
    ASSERT_TRUE(Alloc_T_Edata());
    EXPECT_EQ(Streams_State().T_Edata.buf, first);
    EXPECT_EQ(T_Edata_Room(), 4096u + 68);
    EXPECT_EQ(Streams_State().T_Edata.buf[48 + 4096 + 19], 0x5A);

    // A larger edata_size grows it, keeping what it held.
    Streams_State().T_Edata.buf[0] = 0x11;
    // Growth may move the buffer, so first is not used from here on and the old bytes are looked
    // up through buf.
    Streams_State().T_Edata.edata_size = 100000;
    ASSERT_TRUE(Alloc_T_Edata());
    EXPECT_EQ(T_Edata_Room(), 100068u);
    EXPECT_EQ(Streams_State().T_Edata.buf[0], 0x11);
    EXPECT_EQ(Streams_State().T_Edata.buf[48 + 4096 + 19], 0x5A);
    // The bytes from the old end, 4164, onward are new and must be zero, as in a first allocation.
    for (size_t i = 4096 + 68; i < T_Edata_Room(); i++)
        ASSERT_EQ(Streams_State().T_Edata.buf[i], 0) << i;
    // Touches the last of the 100068 bytes, so that a memory checker would catch a block shorter
    // than the room reported.
    Streams_State().T_Edata.buf[100067] = 1;
}

TEST_F(StreamStateTest, FreePrintsOnceAndDropIsSilent) {
    ASSERT_TRUE(Alloc_T_Edata());
    EXPECT_EQ(T_Edata_Room(), 2097152u + 68);
    bool r1 = false, r2 = false;
    std::string out = Capture_Stdout([&] {
        r1 = Free_T_Edata();
        // With nothing left to release, the second call still returns true but prints no line.
        r2 = Free_T_Edata();
    });
    EXPECT_TRUE(r1);
    EXPECT_TRUE(r2);
    EXPECT_EQ(out, "free(T_Edata) \n");
    EXPECT_EQ(Streams_State().T_Edata.buf, nullptr);
    EXPECT_EQ(T_Edata_Room(), 0u);

    ASSERT_TRUE(Alloc_T_Edata());  // a release lets the next allocation make a new one
    out = Capture_Stdout([] {
        Drop_T_Edata();
        Drop_T_Edata();
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(Streams_State().T_Edata.buf, nullptr);
}

TEST_F(StreamStateTest, CPosIsPublishedAsOneWord) {
    StreamState &s = Streams_State().T_ENC[0];
    EXPECT_EQ(Load_C_Pos(s), 0u);
    // n_pos gets its own value, so that a publish that reached past c_pos would show.
    s.my_gop.n_pos = 400002;
    Publish_C_Pos(s, 400000);
    EXPECT_EQ(Load_C_Pos(s), 400000u);
    EXPECT_EQ(s.my_gop.c_pos, 400000u);
    EXPECT_EQ(s.my_gop.n_pos, 400002u);
}

TEST_F(StreamStateTest, TestingResetPutsEverythingBack) {
    // Moves fields all over the state away from their start values, so that the checks after the
    // reset cannot pass on state nobody changed.
    Streams_State().T_ENC[3].fd = 9;
    Streams_State().T_ENC[3].my_gop.list = 12;
    Streams_State().T_DEC.read_off = 5;
    Streams_State().T_PRE.file_code = 0xA5A5A501;
    Streams_State().T_Edata.edata_size = 64;
    // Made from the changed size, 64 + 68 = 132 bytes, so the reset has both a buffer to release
    // and a size to restore.
    ASSERT_TRUE(Alloc_T_Edata());
    Streams_State().gsen_buffer[kGsenBlockSize - 1] = 1;
    Streams_State().entry_image.start_pos = 3;
    Streams_State().f_info.text_len = 4;
    Streams_State().key_count[1] = 2;
    Streams_State().enc_busy = 1;
    // Empty output means the buffer goes without the line that Free_T_Edata prints.
    std::string out = Capture_Stdout([] { Library_Testing_Reset(); });
    EXPECT_EQ(out, "");
    EXPECT_TRUE(Same_State(Streams_State().T_ENC[3], StreamState{}));
    EXPECT_TRUE(Same_State(Streams_State().T_DEC, StreamState{}));
    EXPECT_TRUE(Same_State(Streams_State().T_PRE, StreamState{}));
    EXPECT_EQ(Streams_State().T_Edata.buf, nullptr);
    EXPECT_EQ(Streams_State().T_Edata.edata_size, 2097152u);
    EXPECT_EQ(Streams_State().gsen_buffer[kGsenBlockSize - 1], 0);
    EXPECT_EQ(Streams_State().entry_image.start_pos, 0u);
    EXPECT_EQ(Streams_State().f_info.text_len, 0);
    EXPECT_EQ(Streams_State().key_count[1], 0);
    EXPECT_EQ(Streams_State().enc_busy.load(), 0);
}

}  // namespace
}  // namespace vok
