// Recovery on the in-memory card: the counts of an unfinished file recounted
// from its GOPs by the recorder's rule, the ends of the walk (zeroed header,
// 60-GOP cap, next file, fresh zone, chain looping back), skipped GOPs,
// failed reads, GOPs too large for T_Edata, the printed lines, and T_Edata
// taken from the recorder.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/card_fixture.h"
#include "tests/support/gop_chain.h"
#include "tests/support/memcard.h"
#include "vok/base/clock.h"
#include "vok/card/io.h"
#include "vok/chain/stream_state.h"
#include "vok/engine/engine.h"
#include "vok/readers/reader.h"
#include "vok/records/coding.h"
#include "vok/records/records.h"
#include "vok/vok.h"

namespace vok {
namespace {

using test::Bytes;
using test::Capture_Stdout;
using test::Chain;
using test::Gop_Header;
using test::Join;
using test::MemCard;
using test::MemCardScope;
using test::Packet;
using test::Put_Chain;
using test::Put_Chain_After;
using test::Put_Gop;

constexpr uint32_t kLimit = 1 << 16;  // packet-data limit of most tests
constexpr uint32_t kFile = 500000;
constexpr uint32_t kCodeA = 0xA5A5A501;
constexpr uint32_t kCodeB = 0xA5A5A502;
constexpr uint8_t kFill = 0x6B;  // entry bytes recovery must leave alone

int sleeps = 0;
void Count_Sleep(uint32_t us) {
    EXPECT_EQ(us, 1u);
    sleeps++;
}

// A frame (f_type 2) of length bytes on track.
Bytes Frame(uint8_t track, uint32_t length) { return Packet(track, 2, 0, length); }
// A packet counted in size only (f_type 1).
Bytes Bytes_Packet(uint8_t track, uint32_t length) { return Packet(track, 1, 0, length); }
// An end-of-file marker (f_type 0, p_type 0): not counted.
Bytes Marker() { return Packet(0, 0, 0, 1, packet::kEndMarkerByte); }

// The counts as recovery stores them in the entry.
struct Counts {
    uint16_t frame0, frame1;
    uint32_t size0, size1;
    bool operator==(const Counts &) const = default;
};

std::string Start_Line(int mode, uint32_t pos, int frame0 = 0, int size0 = 0) {
    char line[160];
    std::snprintf(line, sizeof line,
                  " Recovery Mode = %d Check_pos = %d, frmae[0] = %d, size[0] = %d\n", mode,
                  static_cast<int>(pos), frame0, size0);
    return line;
}

std::string End_Lines(int mode, int gop_frame, const Counts &c) {
    char line[240];
    std::snprintf(line, sizeof line,
                  " Gop_Frame = %d\nRecovery  Mode  %d complete  frame[0] = %d , frame[1] = %d "
                  "size[0] = %d size[1] = %d \n",
                  gop_frame, mode, c.frame0, c.frame1, static_cast<int>(c.size0),
                  static_cast<int>(c.size1));
    return line;
}

class RecoveryTest : public test::CardTest {
  protected:
    void SetUp() override {
        Blank_Card();
        Start_Process();
        Set_Sleep_Hook(Count_Sleep);
        sleeps = 0;
        Streams_State().T_Edata.edata_size = kLimit;
        ASSERT_TRUE(Alloc_T_Edata());
        Streams_State().T_PRE.fd = Fs_Open_Card();
        // The 168 bytes of an unfinished entry: counts zero, the rest set.
        entry_.assign(kRecoveryEntryBytes, kFill);
        Put_U16(entry_.data() + ListEntry::kFrame, 0);
        Put_U32(entry_.data() + ListEntry::kSizes, 0);
    }
    // Runs Recover_File on entry_ and returns what it printed.
    std::string Recover(uint8_t mode, uint32_t pos) {
        int r = -1;
        std::string out = Capture_Stdout([&] { r = Recover_File(mode, pos, entry_.data()); });
        EXPECT_EQ(r, 0);
        return out;
    }

    Counts Entry_Counts() const {
        const uint8_t *e = entry_.data();
        return {Get_U16(e + ListEntry::kFrame), Get_U16(e + ListEntry::kFrame + 2),
                Get_U32(e + ListEntry::kSizes), Get_U32(e + ListEntry::kSizes + 4)};
    }

    // True when every entry byte but frame[0..1] and size[0..1] is kFill.
    bool Rest_Untouched() const {
        for (size_t i = 0; i < entry_.size(); i++) {
            const bool counted = (i >= ListEntry::kFrame && i < ListEntry::kFrame + 4) ||
                                 (i >= ListEntry::kSizes && i < ListEntry::kSizes + 8);
            if (!counted && entry_[i] != kFill) return false;
        }
        return true;
    }

    Bytes entry_;
};

// ---------------------------------------------------------------------------
// Counting and the ends of the walk.

TEST_F(RecoveryTest, AThreeGopFileEndsAtTheZeroedHeader) {
    Chain a = Put_Chain(card_, kFile, kCodeA,
                        {Join({Frame(0, 100), Frame(1, 80), Bytes_Packet(0, 7)}),
                         Join({Frame(0, 60), Bytes_Packet(2, 30), Frame(1, 40)}),
                         Join({Frame(0, 10), Marker()})});
    std::string out = Recover(1, a.pos[0]);
    const Counts want{3, 2, 100 + 7 + 60 + 10 + 4 * 20, 80 + 40 + 2 * 20};
    EXPECT_EQ(out,
              Start_Line(1, kFile) + " PB file = 0xa5a5a501 \nelse  = 4\n" + End_Lines(1, 4, want));
    EXPECT_EQ(Entry_Counts(), want);
    EXPECT_TRUE(Rest_Untouched());
    EXPECT_EQ(Streams_State().entry_image.size[2], 50u)
        << "other tracks are counted in entry_image";
    EXPECT_EQ(Engine_State().recovery.gop_frame, 4);
    EXPECT_EQ(sleeps, 8) << "one sleep per packet step";
}

TEST_F(RecoveryTest, TheStartLineShowsTheEntryAsHandedIn) {
    Put_U16(entry_.data() + ListEntry::kFrame, 7);
    Put_U32(entry_.data() + ListEntry::kSizes, 0x80000001);
    Chain a = Put_Chain(card_, 1800000, kCodeA, {Frame(0, 10)});
    std::string out = Recover(3, a.pos[0]);
    EXPECT_EQ(out.substr(0, out.find('\n') + 1),
              " Recovery Mode = 3 Check_pos = " + std::to_string(a.pos[0]) +
                  ", frmae[0] = 7, size[0] = -2147483647\n");
    EXPECT_EQ(Entry_Counts(), (Counts{1, 0, 30, 0}));
}

TEST_F(RecoveryTest, AtMostSixtyGopsAreCounted) {
    std::vector<Bytes> gops(70, Frame(0, 10));
    Chain a = Put_Chain(card_, kFile, kCodeA, gops);
    card_.Start_Log();
    std::string out = Recover(0, a.pos[0]);
    const Counts want{60, 0, 60 * 30, 0};
    EXPECT_EQ(out, Start_Line(0, kFile) + " PB file = 0xa5a5a501 \n" + End_Lines(0, 61, want));
    EXPECT_EQ(Entry_Counts(), want);
    EXPECT_EQ(card_.reads, 60 * 2) << "a header and one data transfer per GOP";
}

TEST_F(RecoveryTest, AUserDataGopIsSkipped) {
    Chain a = Put_Chain(card_, kFile, kCodeA,
                        {Frame(0, 10), Join({Packet(0, 0, 4, 300), Frame(0, 10), Frame(1, 10)}),
                         Frame(1, 20)});
    std::string out = Recover(2, a.pos[0]);
    const Counts want{1, 1, 30, 40};
    EXPECT_EQ(out, Start_Line(2, kFile) + " PB file = 0xa5a5a501 \n packet skip next = " +
                       std::to_string(a.pos[2]) + "  \nelse  = 4\n" + End_Lines(2, 4, want));
    EXPECT_EQ(Entry_Counts(), want);
}

TEST_F(RecoveryTest, TheNextFileEndsTheWalk) {
    Chain a = Put_Chain(card_, kFile, kCodeA, {Frame(0, 10), Frame(0, 10)});
    Put_Chain_After(card_, a.pos.back(), a.end, kCodeB, {Frame(0, 10), Frame(0, 10)});
    std::string out = Recover(1, a.pos[0]);
    const Counts want{2, 0, 60, 0};
    EXPECT_EQ(out, Start_Line(1, kFile) +
                       " PB file = 0xa5a5a501 \n T_PRE.file_code = 0xa5a5a501\n" +
                       End_Lines(1, 3, want));
    EXPECT_EQ(Entry_Counts(), want);
    EXPECT_EQ(Streams_State().T_PRE.file_code, 0u);
}

// Behind the file's last GOP, where the power failed before the header
// there was cleared, a GOP of an older lap with the same file code (256
// files earlier) is not counted: it does not continue the file's chain.
TEST_F(RecoveryTest, AnOlderLapBehindTheFileIsNotCounted) {
    Chain a = Put_Chain(card_, kFile, kCodeA, {Frame(0, 10), Frame(1, 10)});
    for (uint32_t p : a.pos) {
        GopHeader h = Gop_Header(kCodeA, p, p + 1, 30, p == kFile ? 0 : kFile);
        h.list = 300;
        Put_Gop(card_, p, h, Frame(p == kFile ? 0 : 1, 10));
    }
    GopHeader stale = Gop_Header(kCodeA, a.end, a.end + 1, 30, 123);
    stale.list = 44;
    Put_Gop(card_, a.end, stale, Frame(0, 10));
    std::string out = Recover(1, kFile);
    EXPECT_EQ(Entry_Counts(), (Counts{1, 1, 30, 30}));
    EXPECT_NE(out.find("else  = 3\n"), std::string::npos) << out;
}

// The check position holds no header of its own: nothing is counted, and
// the position its bytes name is not read.
TEST_F(RecoveryTest, ACheckPositionWithoutItsHeaderCountsNothing) {
    Chain other = Put_Chain(card_, kFile + 100, kCodeA, {Frame(0, 10)});
    Put_Gop(card_, kFile, Gop_Header(kCodeA, other.pos[0], other.end, 30), Frame(0, 10));
    card_.Start_Log();
    Recover(1, kFile);
    EXPECT_EQ(Entry_Counts(), (Counts{0, 0, 0, 0}));
    EXPECT_EQ(card_.reads, 1);
}

TEST_F(RecoveryTest, AFreshZoneHasNothingToCount) {
    constexpr uint32_t kZone = 400000;
    Put_Gop(card_, kZone, Gop_Header(kStartCodeBase, kZone, kZone, 0), {});
    // Whatever T_Edata held is not taken for packets of the empty GOP.
    const Bytes stale = Frame(0, 10);
    std::copy(stale.begin(), stale.end(), Streams_State().T_Edata.buf + GopHeader::kSize);
    std::string out = Recover(0, kZone);
    EXPECT_EQ(out, Start_Line(0, kZone) + "end of record\n" + End_Lines(0, 1, {}));
    EXPECT_EQ(Entry_Counts(), Counts{});
    EXPECT_EQ(sleeps, 0);
}

// Two streams repaired one after the other: each walk starts afresh.
TEST_F(RecoveryTest, TwoFilesAreRecoveredOneAfterTheOther) {
    Chain a = Put_Chain(card_, 400000, 0xA5A5A507, {Frame(0, 10), Frame(1, 10)});
    Chain b = Put_Chain(card_, kFile, 0xA5A5A503, {Frame(0, 20), Frame(0, 20), Frame(0, 20)});
    Recover(0, a.pos[0]);
    EXPECT_EQ(Entry_Counts(), (Counts{1, 1, 30, 30}));

    entry_.assign(kRecoveryEntryBytes, 0);
    std::string out = Recover(1, b.pos[0]);
    const Counts want{3, 0, 120, 0};
    EXPECT_EQ(out,
              Start_Line(1, kFile) + " PB file = 0xa5a5a503 \nelse  = 4\n" + End_Lines(1, 4, want));
    EXPECT_EQ(Entry_Counts(), want);
}

// What one packet adds, by its classes; the packet after it in the same
// GOP (a track-1 frame of 10 bytes) shows whether the GOP was skipped.
struct CountCase {
    const char *name;
    uint8_t track, f_type, p_type;
    uint32_t length;
    bool skipped;
    uint16_t frame;  // added to entry_image.frame[track]
    uint32_t size;   // added to entry_image.size[track]
};

void PrintTo(const CountCase &c, std::ostream *os) { *os << c.name; }

class RecoveryCountTest : public RecoveryTest, public ::testing::WithParamInterface<CountCase> {
  protected:
    void SetUp() override {
        RecoveryTest::SetUp();
        // Room for the largest packet the recovery counts.
        Drop_T_Edata();
        Streams_State().T_Edata.edata_size = packet::kMaxLengthRecovery + 100;
        ASSERT_TRUE(Alloc_T_Edata());
    }
};

TEST_P(RecoveryCountTest, CountsByTheRecordersRule) {
    const CountCase &c = GetParam();
    Chain a = Put_Chain(card_, kFile, kCodeA,
                        {Join({Packet(c.track, c.f_type, c.p_type, c.length), Frame(1, 10)}),
                         Frame(1, 10)});
    std::string out = Recover(1, a.pos[0]);
    EXPECT_EQ(out.find("packet skip next") != std::string::npos, c.skipped);
    std::array<uint16_t, 5> frame{};
    std::array<uint32_t, 5> size{};
    frame[1] = c.skipped ? 1 : 2;
    size[1] = frame[1] * 30u;
    if (!c.skipped) {
        frame[c.track] = static_cast<uint16_t>(frame[c.track] + c.frame);
        size[c.track] += c.size;
    }
    for (size_t t = 0; t < 5; t++) {
        EXPECT_EQ(Streams_State().entry_image.frame[t], frame[t]) << "track " << t;
        EXPECT_EQ(Streams_State().entry_image.size[t], size[t]) << "track " << t;
    }
    EXPECT_EQ(Entry_Counts(), (Counts{frame[0], frame[1], size[0], size[1]}));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RecoveryCountTest,
    ::testing::Values(CountCase{"FType2CountsFrameAndBytes", 0, 2, 1, 100, false, 1, 120},
                      CountCase{"FType1CountsBytesOnly", 0, 1, 0, 100, false, 0, 120},
                      CountCase{"FType0IsNotCounted", 0, 0, 0, 100, false, 0, 0},
                      CountCase{"FType3IsNotCounted", 0, 3, 0, 100, false, 0, 0},
                      CountCase{"FType5IsNotCounted", 0, 5, 0, 100, false, 0, 0},
                      CountCase{"FType6IsSkipped", 0, 6, 0, 100, true, 0, 0},
                      CountCase{"PType3Counts", 0, 2, 3, 100, false, 1, 120},
                      CountCase{"PType4IsSkipped", 0, 2, 4, 100, true, 0, 0},
                      CountCase{"PType5IsSkipped", 0, 2, 5, 100, true, 0, 0},
                      CountCase{"Track4Counts", 4, 2, 0, 100, false, 1, 120},
                      CountCase{"Track5IsSkipped", 5, 2, 0, 100, true, 0, 0},
                      CountCase{"OneMebibyteCounts", 0, 1, 0, packet::kMaxLengthRecovery, false, 0,
                                packet::kMaxLengthRecovery + 20},
                      CountCase{"LongerIsSkipped", 0, 1, 0, packet::kMaxLengthRecovery + 1, true, 0,
                                0}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Damaged chains and failed reads.

struct LoopCase {
    const char *name;
    std::vector<uint32_t> pos;  // GOP positions in chain order
    uint32_t last_link;         // n_pos of the last GOP
};

void PrintTo(const LoopCase &c, std::ostream *os) { *os << c.name; }

class RecoveryLoopTest : public RecoveryTest, public ::testing::WithParamInterface<LoopCase> {};

// Each GOP holds one 10-byte frame: the walk counts every GOP once and
// ends without reaching the 60-GOP cap.
TEST_P(RecoveryLoopTest, EveryChainEnds) {
    const LoopCase &c = GetParam();
    for (size_t i = 0; i < c.pos.size(); i++) {
        const uint32_t next = i + 1 < c.pos.size() ? c.pos[i + 1] : c.last_link;
        // Each GOP links back to the one whose n_pos leads to it, so that
        // only the order of the positions tells the loop.
        const uint32_t prev = i > 0 ? c.pos[i - 1] : (c.last_link == c.pos[0] ? c.pos.back() : 0);
        Put_Gop(card_, c.pos[i], Gop_Header(kCodeA, c.pos[i], next, 30, prev), Frame(0, 10));
    }
    std::string out = Recover(1, c.pos[0]);
    const auto n = static_cast<uint16_t>(c.pos.size());
    const Counts want{n, 0, n * 30u, 0};
    EXPECT_EQ(out, Start_Line(1, c.pos[0]) + " PB file = 0xa5a5a501 \n" +
                       End_Lines(1, static_cast<int>(n) + 1, want));
    EXPECT_EQ(Entry_Counts(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Loops, RecoveryLoopTest,
    ::testing::Values(LoopCase{"BackToTheFirst", {kFile, kFile + 5}, kFile},
                      LoopCase{"BackIntoTheMiddle", {kFile, kFile + 5, kFile + 9}, kFile + 5},
                      LoopCase{"PastTheStartAfterTheWrap", {kFile, 400000, 400100}, kFile + 7}),
    [](const auto &info) { return std::string(info.param.name); });

// A failed read ends the walk; the counts gathered so far are stored.
struct FailCase {
    const char *name;
    int fail_read_at, short_read_at;  // reads counted from the walk's start
    std::string lines;                // printed between the file code and Gop_Frame
    int gop_frame;
};

void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

class RecoveryFailedReadTest : public RecoveryTest,
                               public ::testing::WithParamInterface<FailCase> {};

TEST_P(RecoveryFailedReadTest, EndsTheWalkWithTheCountsSoFar) {
    const FailCase &c = GetParam();
    Chain a = Put_Chain(card_, kFile, kCodeA, {Frame(0, 10), Frame(0, 10), Frame(0, 10)});
    card_.Start_Log();
    card_.fail_read_at = c.fail_read_at;
    card_.short_read_at = c.short_read_at;
    card_.short_bytes = 40;
    std::string out = Recover(1, a.pos[0]);
    const Counts want{1, 0, 30, 0};
    EXPECT_EQ(out, Start_Line(1, kFile) + " PB file = 0xa5a5a501 \n" + c.lines +
                       End_Lines(1, c.gop_frame, want));
    EXPECT_EQ(Entry_Counts(), want);
    EXPECT_EQ(Get_Io_Error(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RecoveryFailedReadTest,
    ::testing::Values(FailCase{"HeaderRead", 3, 0, "else  = 2\n", 2},
                      FailCase{"ShortHeaderRead", 0, 3, "else  = 2\n", 2},
                      FailCase{"DataRead", 4, 0, " my_Gop data read  rtn = 0\n", 2},
                      FailCase{"ShortDataRead", 0, 4, " my_Gop data read  rtn = 0\n", 2}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RecoveryTest, TheFirstHeaderReadFailing) {
    Put_Chain(card_, kFile, kCodeA, {Frame(0, 10)});
    card_.Start_Log();
    card_.fail_seek_at = 1;
    std::string out = Recover(1, kFile);
    EXPECT_EQ(out,
              Start_Line(1, kFile) + "Fs_Read lseek64 error \nelse  = 1\n" + End_Lines(1, 1, {}));
}

// A GOP recorded with a larger packet-data limit stops the walk before
// anything is read into T_Edata.
TEST_F(RecoveryTest, AGopLargerThanTheBufferStopsTheWalk) {
    const uint32_t p1 = kFile + 10, p2 = kFile + 1000;
    Put_Gop(card_, kFile, Gop_Header(kCodeA, kFile, p1, 30), Frame(0, 10));
    const Bytes over = Frame(0, kLimit + 1);
    Put_Gop(card_, p1, Gop_Header(kCodeA, p1, p2, static_cast<uint32_t>(over.size()), kFile), over);
    Put_Chain_After(card_, p1, p2, kCodeA, {Frame(0, 10)});
    card_.Start_Log();
    std::string out = Recover(1, kFile);
    const Counts want{1, 0, 30, 0};
    EXPECT_EQ(out, Start_Line(1, kFile) + " PB file = 0xa5a5a501 \n" + End_Lines(1, 2, want));
    EXPECT_EQ(card_.reads, 3) << "GOP 1, and the header of GOP 2";
}

// Packets that do not lie wholly inside their GOP end it uncounted; the
// walk goes on with the next GOP.
TEST_F(RecoveryTest, APacketRunningPastItsGopEndsTheGop) {
    const uint32_t p1 = kFile + 10;
    const Bytes data = Join({Frame(0, 10), Frame(0, 50), Frame(0, 10)});
    // data_size ends 10 bytes into the second packet's payload.
    Put_Gop(card_, kFile, Gop_Header(kCodeA, kFile, p1, 30 + 20 + 10), data);
    Put_Chain_After(card_, kFile, p1, kCodeA, {Frame(1, 10)});
    std::string out = Recover(1, kFile);
    const Counts want{1, 1, 30, 30};
    EXPECT_EQ(out,
              Start_Line(1, kFile) + " PB file = 0xa5a5a501 \nelse  = 3\n" + End_Lines(1, 3, want));
    EXPECT_EQ(Entry_Counts(), want);
}

// A GOP that fills T_Edata to its last byte and ends in a few bytes that
// cannot hold a PacketHeader: nothing is read beyond T_Edata.
TEST_F(RecoveryTest, AHeaderCutByTheEndOfAFullBufferIsNotRead) {
    const Bytes data = Join({Frame(0, kLimit - 5), Bytes(5, 0xDC)});
    ASSERT_EQ(GopHeader::kSize + data.size(), Streams_State().T_Edata.room);
    const uint32_t p1 = kFile + 1000;
    Put_Gop(card_, kFile, Gop_Header(kCodeA, kFile, p1, static_cast<uint32_t>(data.size())), data);
    Put_Chain_After(card_, kFile, p1, kCodeA, {Frame(1, 10)});
    Recover(1, kFile);
    EXPECT_EQ(Entry_Counts(), (Counts{1, 1, kLimit + 15, 30}));
}

// An invalid packet in the GOP where the chain ends stops the walk.
TEST_F(RecoveryTest, AnInvalidPacketWhereTheChainEndsStops) {
    Put_Gop(card_, kFile, Gop_Header(kCodeA, kFile, kFile, 30), Packet(5, 2, 0, 10));
    std::string out = Recover(1, kFile);
    EXPECT_EQ(out, Start_Line(1, kFile) + "end of record\n" + End_Lines(1, 1, {}));
    EXPECT_EQ(Engine_State().recovery.loaded, 1);
    uint8_t track = 0, f_type = 0, p_type = 0;
    uint32_t size = 9;
    out = Capture_Stdout([&] { EXPECT_EQ(T_Pre_Read(&track, &f_type, &p_type, &size), 3); });
    EXPECT_EQ(out, " PB file = 0xa5a5a501 \n");
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(Streams_State().T_PRE.my_gop.c_pos, kFile);
}

TEST_F(RecoveryTest, WithoutAHandleNothingIsRead) {
    Put_Chain(card_, kFile, kCodeA, {Frame(0, 10)});
    Streams_State().T_PRE.fd = 0;
    card_.Start_Log();
    std::string out = Recover(1, kFile);
    EXPECT_EQ(out, Start_Line(1, kFile) + End_Lines(1, 1, {}));
    EXPECT_EQ(card_.reads, 0);
}

// ---------------------------------------------------------------------------
// T_Edata shared with the recorder.

class RecoveryRecorderTest : public RecoveryTest {
  protected:
    static constexpr uint8_t kRec = 1;
    static constexpr uint32_t kZ = 1000000, kStop = 1400000;

    // A recording stream positioned on a fresh zone with a file just
    // started, as after the engine start and T_Start.
    void Open_Stream() {
        Zone_State().zone_start[kRec] = kZ;
        Zone_State().zone_stop[kRec] = kStop;
        StreamState &s = Streams_State().T_ENC[kRec];
        s = {};
        s.fd = Fs_Open_Card();
        s.my_gop.start_code = kCodeB;
        s.my_gop.c_pos = s.my_gop.n_pos = kZ;
        s.gsen_len = kGsenTagSize;
        Streams_State().key_count = {1, 1, 0, 0};
    }
    static bool Enc(uint8_t track, uint8_t f_type, uint8_t p_type, uint32_t len) {
        std::vector<uint8_t> payload(len, 0x5A);
        return T_Enc(kRec, track, f_type, p_type, len, payload.data(), 0, 0, 0);
    }
    static bool End_Marker() {
        const uint8_t w = packet::kEndMarkerByte;
        return T_Enc(kRec, 0, 0, 0, 1, &w, 0, 0, 0);
    }
};

// A file recorded through the engine and cut off with its end marker still
// in T_Edata: recovery writes the marker to the card first and counts
// exactly what the recorder counted.
TEST_F(RecoveryRecorderTest, CountsARecordedFileAsTheRecorderDid) {
    Open_Stream();
    for (int gop = 0; gop < 4; gop++) {
        ASSERT_TRUE(Enc(0, 2, 1, 900 + gop));
        ASSERT_TRUE(Enc(0, 2, 0, 300));
        ASSERT_TRUE(Enc(1, 2, 1, 500));
        ASSERT_TRUE(Enc(1, 2, 0, 200 + gop));
        ASSERT_TRUE(Enc(2, 1, 0, 64));
        ASSERT_TRUE(Enc(3, 1, 0, 15));
    }
    ASSERT_TRUE(End_Marker());
    const ListEntry recorded = Streams_State().entry_image;
    ASSERT_GT(Streams_State().T_ENC[kRec].size, 0u) << "the marker waits in T_Edata";

    std::string out = Recover(kRec, kZ);
    EXPECT_EQ(Streams_State().T_ENC[kRec].size, 0u);
    EXPECT_EQ(Streams_State().T_Edata.holder, kEdataPre);
    for (size_t t = 0; t < 4; t++) {
        EXPECT_EQ(Streams_State().entry_image.frame[t], recorded.frame[t]) << "track " << t;
        EXPECT_EQ(Streams_State().entry_image.size[t], recorded.size[t]) << "track " << t;
    }
    EXPECT_EQ(Entry_Counts(),
              (Counts{recorded.frame[0], recorded.frame[1], recorded.size[0], recorded.size[1]}));
    // Four GOPs of packets and the marker's GOP, then the zeroed header.
    EXPECT_NE(out.find("else  = 6\n"), std::string::npos) << out;
}

// When the recorder's pending GOP cannot be written, recovery walks nothing
// and leaves the recorder's packets where they are.
TEST_F(RecoveryRecorderTest, WalksNothingWhenTheBufferCannotBeTaken) {
    Put_Chain(card_, kFile, kCodeA, {Frame(0, 10)});
    Open_Stream();
    ASSERT_TRUE(Enc(0, 2, 1, 100));
    ASSERT_TRUE(End_Marker());
    const uint32_t pending = Streams_State().T_ENC[kRec].size;
    card_.Start_Log();
    card_.fail_write_at = 1;
    sleeps = 0;
    Put_U16(entry_.data() + ListEntry::kFrame + 2, 0x1234);
    std::string out = Recover(1, kFile);
    EXPECT_EQ(out, Start_Line(1, kFile) + End_Lines(1, 0, {}));
    EXPECT_EQ(Entry_Counts(), Counts{});
    EXPECT_EQ(card_.reads, 0);
    EXPECT_EQ(Streams_State().T_Edata.holder, kRec);
    EXPECT_EQ(Streams_State().T_ENC[kRec].size, pending);
    EXPECT_EQ(sleeps, 0);
}

// A step of the walk never loads a GOP over the recorder's packets.
TEST_F(RecoveryRecorderTest, AStepRefusesWhileTheRecorderHoldsTheBuffer) {
    Put_Chain(card_, kFile, kCodeA, {Frame(0, 10)});
    Open_Stream();
    ASSERT_TRUE(Enc(0, 2, 1, 100));
    ASSERT_EQ(Streams_State().T_Edata.holder, kRec);
    const Bytes before(Streams_State().T_Edata.buf,
                       Streams_State().T_Edata.buf + Streams_State().T_Edata.room);
    Streams_State().T_PRE.my_gop.c_pos = kFile;
    card_.Start_Log();
    uint8_t track = 0, f_type = 0, p_type = 0;
    uint32_t size = 0;
    EXPECT_EQ(T_Pre_Read(&track, &f_type, &p_type, &size), 3);
    EXPECT_EQ(card_.reads, 0);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), Streams_State().T_Edata.buf));
}

TEST_F(RecoveryTest, WalksNothingWithoutTheBuffer) {
    Put_Chain(card_, kFile, kCodeA, {Frame(0, 10)});
    Drop_T_Edata();
    card_.Start_Log();
    std::string out = Recover(1, kFile);
    EXPECT_EQ(out, Start_Line(1, kFile) + End_Lines(1, 0, {}));
    EXPECT_EQ(card_.reads, 0);
}

}  // namespace
}  // namespace vok
