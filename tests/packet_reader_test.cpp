// Packet reader on the in-memory card: packets handed out against the
// caller's capacity, GOP ends (exact, invalid or damaged packets, skipped
// types), the end of a record (chain end, zeroed header, next file, a
// chain looping back), refusals, failed reads, GOPs too large for T_Edata,
// the reads made per GOP, and T_Edata shared with the recorder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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
#include "vok/maint/identity.h"
#include "vok/readers/reader.h"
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

constexpr uint32_t kLimit = 1 << 16;  // packet-data limit of these tests
constexpr uint32_t kFile = 500000;    // where the hand-built files start
constexpr uint32_t kCodeA = 0xA5A5A501;
constexpr uint32_t kCodeB = 0xA5A5A502;
constexpr uint32_t kBufBytes = 4096;  // the caller's buffer
constexpr uint8_t kSentinel = 0xEE;   // buffer bytes the reader must not touch

// A packet identified by its aux1 (and its fill byte).
Bytes Pkt(uint32_t aux1, uint32_t length = 40, uint8_t track = 0, uint8_t f_type = 2,
          uint8_t p_type = 0) {
    return Packet(track, f_type, p_type, length, static_cast<uint8_t>(aux1), aux1);
}

// What one T_PB_Read call gave back.
struct Got {
    int rc;
    uint8_t track, f_type, p_type;
    uint32_t size, aux1;
    Bytes data;       // the first size bytes of the buffer
    bool untouched;   // no buffer byte beyond size was written
    std::string out;  // what the call printed
};

class PacketReaderTest : public test::CardTest {
  protected:
    void SetUp() override {
        Blank_Card();
        Start_Process();
        Streams_State().T_Edata.edata_size = kLimit;
        Identity_State().check_mark = kCheckMarkSet;
    }
    void Init() {
        int8_t r = 0;
        EXPECT_EQ(Capture_Stdout([&] { r = T_PB_Init(); }), "");
        ASSERT_EQ(r, 1);
    }
    void Init_And_Seek(uint32_t pos) {
        Init();
        int8_t r = 0;
        EXPECT_EQ(Capture_Stdout([&] { r = T_PB_Seek(1, pos); }), "");
        ASSERT_EQ(r, 1);
    }

    // One T_PB_Read with capacity cap; the outputs persist between calls,
    // as in the tool's playback loop.
    Got Read(uint32_t cap = kBufBytes) {
        std::vector<uint8_t> buf(std::max(cap, kBufBytes) + 64, kSentinel);
        Got g{};
        uint32_t size = cap;
        g.out = Capture_Stdout(
            [&] { g.rc = T_PB_Read(&track_, &f_type_, &p_type_, &size, buf.data(), &aux1_); });
        g.track = track_;
        g.f_type = f_type_;
        g.p_type = p_type_;
        g.size = size;
        g.aux1 = aux1_;
        const size_t n = std::min<size_t>(size, buf.size());
        g.data.assign(buf.begin(), buf.begin() + static_cast<long>(n));
        g.untouched = std::all_of(buf.begin() + static_cast<long>(n), buf.end(),
                                  [](uint8_t b) { return b == kSentinel; });
        return g;
    }

    // Reads until a result other than 0 (at most limit calls); returns the
    // aux1 of every packet delivered, and the last result and output.
    struct Walk {
        std::vector<uint32_t> aux1;
        int rc = 0;
        std::string out;
    };
    Walk Read_All(int limit = 200) {
        Walk w;
        for (int i = 0; i < limit; i++) {
            Got g = Read();
            w.out += g.out;
            if (g.rc != 0) {
                w.rc = g.rc;
                return w;
            }
            if (g.size != 0) w.aux1.push_back(g.aux1);
        }
        ADD_FAILURE() << "no end of record after " << limit << " reads";
        return w;
    }

    static void Expect_Packet(const Got &g, uint32_t aux1, uint32_t length, uint8_t track = 0,
                              uint8_t f_type = 2, uint8_t p_type = 0) {
        EXPECT_EQ(g.rc, 0);
        EXPECT_EQ(g.aux1, aux1);
        EXPECT_EQ(g.size, length);
        EXPECT_EQ(g.track, track);
        EXPECT_EQ(g.f_type, f_type);
        EXPECT_EQ(g.p_type, p_type);
        EXPECT_EQ(g.data, Bytes(length, static_cast<uint8_t>(aux1)));
        EXPECT_TRUE(g.untouched);
    }
    static void Expect_Placeholder(const Got &g) {
        EXPECT_EQ(g.rc, 0);
        EXPECT_EQ(g.size, 0u);
        EXPECT_EQ(g.track, 4);
        EXPECT_EQ(g.f_type, 5);
        EXPECT_EQ(g.p_type, 3);
        EXPECT_EQ(g.aux1, 0u);
        EXPECT_TRUE(g.untouched) << "nothing is copied for a packet that does not fit";
    }

    uint8_t track_ = 0, f_type_ = 0, p_type_ = 0;
    uint32_t aux1_ = 0;
};

// ---------------------------------------------------------------------------
// Packets against the caller's capacity.

struct CapCase {
    const char *name;
    uint32_t cap;
    std::vector<bool> delivered;  // per packet of lengths 9, 10, 11, 3
};

void PrintTo(const CapCase &c, std::ostream *os) { *os << c.name; }

class PacketReaderCapacityTest : public PacketReaderTest,
                                 public ::testing::WithParamInterface<CapCase> {};

TEST_P(PacketReaderCapacityTest, APacketIsDeliveredOnlyWhenShorterThanTheCapacity) {
    const CapCase &c = GetParam();
    const std::vector<uint32_t> lengths = {9, 10, 11, 3};
    Chain chain = Put_Chain(card_, kFile, kCodeA,
                            {Join({Pkt(11, 9, 1, 2, 1), Pkt(12, 10, 0, 1, 0), Pkt(13, 11, 2, 2, 0),
                                   Pkt(14, 3, 3, 1, 1)})});
    Init_And_Seek(chain.pos[0]);
    const std::vector<uint8_t> tracks = {1, 0, 2, 3}, f_types = {2, 1, 2, 1},
                               p_types = {1, 0, 0, 1};
    for (size_t i = 0; i < lengths.size(); i++) {
        SCOPED_TRACE(i);
        Got g = Read(c.cap);
        if (c.delivered[i]) {
            Expect_Packet(g, 11 + static_cast<uint32_t>(i), lengths[i], tracks[i], f_types[i],
                          p_types[i]);
        } else {
            Expect_Placeholder(g);
        }
        EXPECT_EQ(g.out, i == 0 ? " PB file = 0xa5a5a501 \n" : "");
    }
    EXPECT_EQ(Streams_State().T_DEC.my_gop.c_pos, chain.end) << "the last packet ended the GOP";
    EXPECT_EQ(Readers_State().packet.loaded, 0);
}

INSTANTIATE_TEST_SUITE_P(Caps, PacketReaderCapacityTest,
                         ::testing::Values(CapCase{"cap10", 10, {true, false, false, true}},
                                           CapCase{"cap11", 11, {true, true, false, true}},
                                           CapCase{"cap12", 12, {true, true, true, true}},
                                           CapCase{"cap0", 0, {false, false, false, false}},
                                           CapCase{"cap4", 4, {false, false, false, true}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PacketReaderTest, NoBufferMeansNoCapacity) {
    Chain chain = Put_Chain(card_, kFile, kCodeA, {Pkt(7, 5)});
    Init_And_Seek(chain.pos[0]);
    uint32_t size = 100;
    std::string out = Capture_Stdout(
        [&] { EXPECT_EQ(T_PB_Read(&track_, &f_type_, &p_type_, &size, nullptr, &aux1_), 0); });
    EXPECT_EQ(out, " PB file = 0xa5a5a501 \n");
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(f_type_, 5) << "placeholder";
}

// ---------------------------------------------------------------------------
// GOP ends.

TEST_F(PacketReaderTest, TheLastPacketOfAGopMovesToTheNextGop) {
    Chain chain = Put_Chain(card_, kFile, kCodeA, {Join({Pkt(1), Pkt(2)}), Pkt(3)});
    Init_And_Seek(chain.pos[0]);
    card_.Start_Log();
    Expect_Packet(Read(), 1, 40);
    EXPECT_EQ(card_.reads, 2) << "header, then the whole GOP";
    EXPECT_EQ(Readers_State().packet.loaded, 1);
    EXPECT_EQ(Streams_State().T_DEC.read_off, 60u);

    Expect_Packet(Read(), 2, 40);
    EXPECT_EQ(Streams_State().T_DEC.my_gop.c_pos, chain.pos[1]);
    EXPECT_EQ(Readers_State().packet.loaded, 0);
    EXPECT_EQ(Streams_State().T_DEC.read_off, 0u);
    EXPECT_EQ(card_.reads, 2) << "served from memory";

    Expect_Packet(Read(), 3, 40);
    EXPECT_EQ(card_.reads, 4);
    EXPECT_EQ(Readers_State().packet.gop_count, 2);
}

// The second packet of the middle GOP is damaged in one way or another: the
// call that meets it ends the GOP without a packet (outputs as they were,
// size 0, nothing copied), and the next call goes on with the next GOP. The
// GOP before has the same packets intact, so T_Edata holds a valid packet
// behind a GOP cut short.
struct DamageCase {
    const char *name;
    Bytes second;      // the damaged packet as stored
    uint32_t cut = 0;  // nonzero: data_size ends this many bytes into it
};

void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.name; }

class PacketReaderDamageTest : public PacketReaderTest,
                               public ::testing::WithParamInterface<DamageCase> {};

TEST_P(PacketReaderDamageTest, EndsTheGop) {
    const DamageCase &c = GetParam();
    const Bytes intact = Join({Pkt(1, 30, 1), Pkt(2, 50, 1)});
    const Bytes damaged = Join({Pkt(1, 30, 1), c.second});
    const uint32_t data_size = c.cut != 0 ? 50 + c.cut : static_cast<uint32_t>(damaged.size());
    const uint32_t p0 = kFile, p1 = kFile + 10, p2 = kFile + 20;
    Put_Gop(card_, p0, Gop_Header(kCodeA, p0, p1, static_cast<uint32_t>(intact.size())), intact);
    Put_Gop(card_, p1, Gop_Header(kCodeA, p1, p2, data_size, p0), damaged);
    Put_Chain_After(card_, p1, p2, kCodeA, {Pkt(3)});
    Init_And_Seek(p0);
    Expect_Packet(Read(), 1, 30, 1);
    Expect_Packet(Read(), 2, 50, 1);
    Expect_Packet(Read(), 1, 30, 1);

    Got g = Read();
    EXPECT_EQ(g.rc, 0);
    EXPECT_EQ(g.size, 0u);
    EXPECT_EQ(g.aux1, 1u) << "outputs keep their values";
    EXPECT_EQ(g.track, 1);
    EXPECT_TRUE(g.untouched);
    EXPECT_EQ(g.out, "");
    EXPECT_EQ(Streams_State().T_DEC.my_gop.c_pos, p2);
    EXPECT_EQ(Readers_State().packet.loaded, 0);

    Expect_Packet(Read(), 3, 40);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, PacketReaderDamageTest,
    ::testing::Values(DamageCase{"LengthZero", Packet(1, 2, 0, 0, 0, 2)},
                      DamageCase{"WrongMarker", Packet(1, 2, 0, 50, 2, 2, 0xDCDCDCDD)},
                      DamageCase{"HeaderPastDataSize", Pkt(2, 50, 1), 12},
                      DamageCase{"PayloadPastDataSize", Pkt(2, 50, 1), 20 + 49}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PacketReaderTest, APacketEndingExactlyAtDataSizeIsDelivered) {
    // data_size cut to end exactly at the second packet's last byte.
    const Bytes data = Join({Pkt(1, 30), Pkt(2, 50), Pkt(9, 5)});
    Put_Gop(card_, kFile, Gop_Header(kCodeA, kFile, kFile + 10, 50 + 70), data);
    Put_Chain_After(card_, kFile, kFile + 10, kCodeA, {Pkt(3)});
    Init_And_Seek(kFile);
    Expect_Packet(Read(), 1, 30);
    Expect_Packet(Read(), 2, 50);
    EXPECT_EQ(Streams_State().T_DEC.my_gop.c_pos, kFile + 10u);
    Expect_Packet(Read(), 3, 40);
}

// Types beyond the reader's limits skip the rest of the GOP; the limits
// themselves pass.
struct TypeCase {
    const char *name;
    uint8_t track, f_type, p_type;
    bool skipped;
};

void PrintTo(const TypeCase &c, std::ostream *os) { *os << c.name; }

class PacketReaderTypeTest : public PacketReaderTest,
                             public ::testing::WithParamInterface<TypeCase> {};

TEST_P(PacketReaderTypeTest, OutOfRangeTypesSkipTheRestOfTheGop) {
    const TypeCase &c = GetParam();
    Chain chain =
        Put_Chain(card_, kFile, kCodeA,
                  {Join({Pkt(1), Packet(c.track, c.f_type, c.p_type, 10, 2, 2), Pkt(4)}), Pkt(3)});
    Init_And_Seek(chain.pos[0]);
    Expect_Packet(Read(), 1, 40);
    Got g = Read();
    if (c.skipped) {
        EXPECT_EQ(g.rc, 0);
        EXPECT_EQ(g.size, 0u);
        EXPECT_EQ(g.out, " packet skip next = " + std::to_string(chain.pos[1]) + "  \n");
        EXPECT_EQ(Streams_State().T_DEC.my_gop.c_pos, chain.pos[1]);
        EXPECT_EQ(Readers_State().packet.loaded, 0);
        Expect_Packet(Read(), 3, 40);
    } else {
        Expect_Packet(g, 2, 10, c.track, c.f_type, c.p_type);
        Expect_Packet(Read(), 4, 40);
    }
}

INSTANTIATE_TEST_SUITE_P(Types, PacketReaderTypeTest,
                         ::testing::Values(TypeCase{"Track5", 5, 2, 0, true},
                                           TypeCase{"FType6", 0, 6, 0, true},
                                           TypeCase{"PType6", 0, 1, 6, true},
                                           TypeCase{"AllAtTheirLimit", 4, 5, 5, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// End of record.

// The first header of a zone that holds no GOP links to itself. Whatever
// T_Edata held before is not handed out as a packet of it, and the reader
// does not load it again and again.
TEST_F(PacketReaderTest, AFreshZoneEndsAtOnce) {
    constexpr uint32_t kZone = 400000;
    Put_Gop(card_, kZone, Gop_Header(kStartCodeBase, kZone, kZone, 0), {});
    Init_And_Seek(kZone);
    const Bytes stale = Pkt(9);
    std::memcpy(Streams_State().T_Edata.buf + GopHeader::kSize, stale.data(), stale.size());

    Got g = Read();
    EXPECT_EQ(g.rc, 2);
    EXPECT_EQ(g.out, "1 end of record\n");
    EXPECT_EQ(Readers_State().packet.loaded, 1) << "the GOP stays loaded";

    g = Read();
    EXPECT_EQ(g.rc, 0);
    EXPECT_EQ(g.size, 0u);
    EXPECT_EQ(g.out, "") << "an empty GOP has no packet";

    card_.Start_Log();
    for (int i = 0; i < 2; i++) {
        g = Read();
        EXPECT_EQ(g.rc, 2);
        EXPECT_EQ(g.out, "2 end of record\n");
    }
    EXPECT_EQ(card_.reads, 0);
}

TEST_F(PacketReaderTest, TheZeroedHeaderAfterTheNewestGopEndsTheRecord) {
    Chain chain = Put_Chain(card_, kFile, kCodeA, {Pkt(1), Pkt(2)});
    Init_And_Seek(chain.pos[0]);
    Walk w = Read_All();
    EXPECT_EQ(w.aux1, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(w.rc, 2);
    EXPECT_EQ(w.out, " PB file = 0xa5a5a501 \n2 end of record\n");
    EXPECT_EQ(Readers_State().packet.loaded, 0);
    EXPECT_EQ(Readers_State().packet.gop_count, 2) << "the zeroed header is not counted";
}

// The record ends at another file's GOP only from the sixth GOP loaded
// after the seek on; that GOP stays loaded and a further call hands it out.
TEST_F(PacketReaderTest, AShortFileIsFollowedIntoTheNextFileUntilTheSixthGop) {
    Chain a = Put_Chain(card_, kFile, kCodeA, {Pkt(1), Pkt(2), Pkt(3)});
    Chain b = Put_Chain_After(card_, a.pos.back(), a.end, kCodeB, {Pkt(4), Pkt(5), Pkt(6), Pkt(7)});
    Init_And_Seek(a.pos[0]);
    Walk w = Read_All();
    EXPECT_EQ(w.aux1, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(w.rc, 2);
    EXPECT_EQ(w.out,
              " PB file = 0xa5a5a501 \n"
              " T_DEC.file_code = 0xa5a5a501, T_DEC.my_gop.start_code = 0xa5a5a502,  \n");
    EXPECT_EQ(Readers_State().packet.gop_count, 6);
    EXPECT_EQ(Readers_State().packet.loaded, 1);
    EXPECT_EQ(Streams_State().T_DEC.file_code, 0u);
    EXPECT_EQ(Streams_State().T_DEC.my_gop.c_pos, b.pos[2]);

    Got g = Read();
    Expect_Packet(g, 6, 40);
    EXPECT_EQ(g.out, " PB file = 0xa5a5a502 \n");
}

TEST_F(PacketReaderTest, ALongFileEndsAtTheFirstGopOfTheNextFile) {
    Chain a = Put_Chain(card_, kFile, kCodeA, {Pkt(1), Pkt(2), Pkt(3), Pkt(4), Pkt(5), Pkt(6)});
    Put_Chain_After(card_, a.pos.back(), a.end, kCodeB, {Pkt(7), Pkt(8)});
    Init_And_Seek(a.pos[0]);
    Walk w = Read_All();
    EXPECT_EQ(w.aux1, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(w.rc, 2);
    EXPECT_EQ(Readers_State().packet.gop_count, 7);
}

// Links that lead back into GOPs already walked (or past the start after
// the wrap) end the record; a chain that wraps once is followed.
struct LoopCase {
    const char *name;
    std::vector<uint32_t> pos;   // GOP positions in chain order
    uint32_t last_link;          // n_pos of the last GOP
    std::vector<uint32_t> aux1;  // packets delivered
};

void PrintTo(const LoopCase &c, std::ostream *os) { *os << c.name; }

class PacketReaderLoopTest : public PacketReaderTest,
                             public ::testing::WithParamInterface<LoopCase> {};

TEST_P(PacketReaderLoopTest, EveryChainEnds) {
    const LoopCase &c = GetParam();
    for (size_t i = 0; i < c.pos.size(); i++) {
        const uint32_t next = i + 1 < c.pos.size() ? c.pos[i + 1] : c.last_link;
        const Bytes data = Pkt(static_cast<uint32_t>(i + 1));
        // Each GOP links back to the one whose n_pos leads to it, so that
        // only the order of the positions tells the loop.
        const uint32_t prev = i > 0 ? c.pos[i - 1] : (c.last_link == c.pos[0] ? c.pos.back() : 0);
        Put_Gop(card_, c.pos[i],
                Gop_Header(kCodeA, c.pos[i], next, static_cast<uint32_t>(data.size()), prev), data);
    }
    Init_And_Seek(c.pos[0]);
    Walk w = Read_All();
    EXPECT_EQ(w.aux1, c.aux1);
    EXPECT_EQ(w.rc, 2);
    EXPECT_EQ(w.out, " PB file = 0xa5a5a501 \n2 end of record\n");
}

INSTANTIATE_TEST_SUITE_P(
    Loops, PacketReaderLoopTest,
    ::testing::Values(
        LoopCase{"BackToTheFirst", {kFile, kFile + 5}, kFile, {1, 2}},
        LoopCase{"BackIntoTheMiddle", {kFile, kFile + 5, kFile + 9}, kFile + 5, {1, 2, 3}},
        LoopCase{"PastTheStartAfterTheWrap", {kFile, 400000, 400100}, kFile + 7, {1, 2, 3}},
        LoopCase{"WrapOnceThenTheZeroedHeader", {kFile, 400000, 400100}, 400200, {1, 2, 3}}),
    [](const auto &info) { return std::string(info.param.name); });

// A power loss between the header write of the newest GOP and the clearing
// of the header behind it leaves whatever that sector held: on a ring that
// has wrapped, a header of an older lap. The record ends there, and so it
// does at any header that does not continue the GOP before it; the next
// file's GOPs, which do, are followed as before.
struct StaleCase {
    const char *name;
    uint32_t start_code;   // of the header behind the file
    uint32_t p_pos_delta;  // its p_pos: the file's last GOP + delta
    uint32_t list;         // the file's GOPs have list 7
    uint8_t wrap;          // the file's GOPs have wrap 1
    int32_t c_pos_delta;   // its c_pos: its own sector + delta
    bool followed;
};

void PrintTo(const StaleCase &c, std::ostream *os) { *os << c.name; }

class PacketReaderStaleTest : public PacketReaderTest,
                              public ::testing::WithParamInterface<StaleCase> {};

TEST_P(PacketReaderStaleTest, OnlyAHeaderThatContinuesTheChainIsFollowed) {
    const StaleCase &c = GetParam();
    std::vector<uint32_t> pos = {kFile, kFile + 2, kFile + 4};
    for (size_t i = 0; i < pos.size(); i++) {
        GopHeader h = Gop_Header(kCodeA, pos[i], pos[i] + 2, 60, i > 0 ? pos[i - 1] : 0);
        h.list = 7;
        h.wrap = 1;
        Put_Gop(card_, pos[i], h, Pkt(static_cast<uint32_t>(i + 1)));
    }
    const uint32_t behind = kFile + 6;
    GopHeader stale = Gop_Header(c.start_code, behind + static_cast<uint32_t>(c.c_pos_delta),
                                 behind + 2, 60, pos.back() + c.p_pos_delta);
    stale.list = c.list;
    stale.wrap = c.wrap;
    Put_Gop(card_, behind, stale, Pkt(9));
    Put_Gop(card_, behind + 2, GopHeader{}, {});
    Init_And_Seek(kFile);
    Walk w = Read_All();
    EXPECT_EQ(w.rc, 2);
    const std::vector<uint32_t> file = {1, 2, 3}, followed = {1, 2, 3, 9};
    EXPECT_EQ(w.aux1, c.followed ? followed : file);
    EXPECT_EQ(w.out, " PB file = 0xa5a5a501 \n2 end of record\n");
}

INSTANTIATE_TEST_SUITE_P(
    Stale, PacketReaderStaleTest,
    ::testing::Values(StaleCase{"OlderLapOfAnotherFile", kCodeB, 7, 3, 1, 0, false},
                      StaleCase{"OlderLapThatLinksBackAlike", kCodeB, 0, 3, 1, 0, false},
                      StaleCase{"OlderLapBeforeTheWrap", kCodeA, 0, 7, 0, 0, false},
                      StaleCase{"HeaderOfAnotherSector", kCodeA, 0, 7, 1, 1, false},
                      StaleCase{"NextFile", kCodeB, 0, 8, 1, 0, true},
                      StaleCase{"SameFile", kCodeA, 0, 7, 1, 0, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A seek to a sector that holds no header of its own (a file whose start
// was recorded over, a damaged entry) reads nothing beyond that sector,
// even when its bytes name another position that holds a GOP.
TEST_F(PacketReaderTest, ASeekWhereNoHeaderLiesReadsNothingElse) {
    Chain other = Put_Chain(card_, kFile + 100, kCodeA, {Pkt(5)});
    Put_Gop(card_, kFile, Gop_Header(kCodeA, other.pos[0], other.end, 60), Pkt(1));
    Init_And_Seek(kFile);
    EXPECT_EQ(Streams_State().T_DEC.my_gop.c_pos, kFile);
    card_.Start_Log();
    Walk w = Read_All();
    EXPECT_EQ(w.rc, 2);
    EXPECT_TRUE(w.aux1.empty());
    EXPECT_EQ(w.out, "2 end of record\n");
    EXPECT_EQ(card_.reads, 1) << "only the header at the seek position";
    EXPECT_EQ(Streams_State().T_DEC.my_gop.c_pos, kFile) << "a further read looks there again";
}

// ---------------------------------------------------------------------------
// Open, seek and stop.

TEST_F(PacketReaderTest, ASecondInitKeepsTheHandleAndClearsTheBufferAgain) {
    Init();
    const int fd = Streams_State().T_DEC.fd;
    EXPECT_GT(fd, 0);
    ASSERT_NE(Streams_State().T_Edata.buf, nullptr);
    EXPECT_GE(Streams_State().T_Edata.room, size_t{kLimit} + 68);
    EXPECT_EQ(Streams_State().T_Edata.holder, kEdataDec);
    std::memset(Streams_State().T_Edata.buf, 0x77, Streams_State().T_Edata.room);
    uint8_t *buf = Streams_State().T_Edata.buf;
    Init();
    EXPECT_EQ(Streams_State().T_DEC.fd, fd);
    EXPECT_EQ(card_.opens, 1);
    EXPECT_EQ(Streams_State().T_Edata.buf, buf);
    EXPECT_TRUE(std::all_of(buf, buf + kLimit, [](uint8_t b) { return b == 0; }));
}

TEST_F(PacketReaderTest, WithoutACardNothingPlays) {
    card_.fail_open = true;
    int8_t r = 1;
    EXPECT_EQ(Capture_Stdout([&] { r = T_PB_Init(); }), "");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(Streams_State().T_DEC.fd, 0);
    EXPECT_EQ(T_PB_Seek(1, kFile), 0);
    Got g = Read();
    EXPECT_EQ(g.rc, 3);
    EXPECT_EQ(g.out, "");
}

TEST_F(PacketReaderTest, SeekRefusesWithoutPositionHandleOrBuffer) {
    EXPECT_EQ(T_PB_Seek(1, kFile), 0) << "no handle";
    Init();
    card_.Start_Log();
    EXPECT_EQ(T_PB_Seek(1, 0), 0);
    Drop_T_Edata();
    EXPECT_EQ(T_PB_Seek(1, kFile), 0) << "no T_Edata";
    EXPECT_EQ(card_.reads, 0);
    Got g = Read();
    EXPECT_EQ(g.rc, 3) << "no T_Edata";
}

TEST_F(PacketReaderTest, SeekAndStopNeedTheIdentityCheck) {
    Chain chain = Put_Chain(card_, kFile, kCodeA, {Pkt(1)});
    Identity_State().check_mark = 0;
    Init();  // not tested by the open
    card_.Start_Log();
    int8_t r = 1;
    EXPECT_EQ(Capture_Stdout([&] { r = T_PB_Seek(1, chain.pos[0]); }),
              "Failed T_Check( ) function ()\n");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(Capture_Stdout([&] { r = T_PB_Stop(); }), "Failed T_Check( ) function ()\n");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(card_.reads, 0);

    // Nor by the read.
    Identity_State().check_mark = kCheckMarkSet;
    ASSERT_EQ(T_PB_Seek(1, chain.pos[0]), 1);
    Identity_State().check_mark = 0;
    Expect_Packet(Read(), 1, 40);
}

TEST_F(PacketReaderTest, SeekReadsTheHeaderAndStartsAfresh) {
    Chain a = Put_Chain(card_, kFile, kCodeA, {Join({Pkt(1), Pkt(5)}), Pkt(2)});
    Init_And_Seek(a.pos[0]);
    Read();
    ASSERT_EQ(Readers_State().packet.loaded, 1);
    card_.Start_Log();
    int8_t r = 0;
    std::string out = Capture_Stdout([&] { r = T_PB_Seek(7, a.pos[1]); });
    EXPECT_EQ(r, 1) << "a mode above 3 is only remembered";
    EXPECT_EQ(out, "");
    EXPECT_EQ(card_.reads, 1);
    EXPECT_EQ(Streams_State().T_DEC.mode, 7);
    EXPECT_EQ(Streams_State().T_DEC.file_code, 0u);
    EXPECT_EQ(Readers_State().packet.loaded, 0);
    EXPECT_EQ(Readers_State().packet.gop_count, 0);
    EXPECT_EQ(Streams_State().T_DEC.my_gop.c_pos, a.pos[1]);
    EXPECT_EQ(Streams_State().T_DEC.my_gop.n_pos, a.end);
    Got g = Read();
    Expect_Packet(g, 2, 40);
    EXPECT_EQ(g.out, " PB file = 0xa5a5a501 \n");
}

TEST_F(PacketReaderTest, AFailedSeekLeavesTheHeaderAsItWas) {
    Chain a = Put_Chain(card_, kFile, kCodeA, {Pkt(1), Pkt(2)});
    Init_And_Seek(a.pos[0]);
    card_.Start_Log();
    card_.short_read_at = 1;
    card_.short_bytes = 20;
    EXPECT_EQ(T_PB_Seek(1, a.pos[1]), 0);
    EXPECT_EQ(Streams_State().T_DEC.my_gop.c_pos, a.pos[0]);
    EXPECT_EQ(Get_Io_Error(), 1);
}

TEST_F(PacketReaderTest, StopClearsTheHeaderOnly) {
    Chain a = Put_Chain(card_, kFile, kCodeA, {Join({Pkt(1), Pkt(2)})});
    Init_And_Seek(a.pos[0]);
    Read();
    const int fd = Streams_State().T_DEC.fd;
    int8_t r = 0;
    std::string out = Capture_Stdout([&] { r = T_PB_Stop(); });
    EXPECT_EQ(r, 1);
    EXPECT_EQ(out, " ^^^^^^^^^^^^^    T_PB_Stop( )^^^^^^^ \n");
    GopHeader zero{};
    EXPECT_EQ(std::memcmp(&Streams_State().T_DEC.my_gop, &zero, sizeof zero), 0);
    EXPECT_EQ(Streams_State().T_DEC.fd, fd);
    EXPECT_EQ(Readers_State().packet.loaded, 1);
    EXPECT_EQ(Readers_State().packet.gop_count, 1);
    EXPECT_EQ(Streams_State().T_DEC.file_code, kCodeA);
    EXPECT_EQ(Streams_State().T_DEC.read_off, 60u);
}

// ---------------------------------------------------------------------------
// Failed reads and GOPs that do not fit.

struct FailCase {
    const char *name;
    int fail_read_at, short_read_at, fail_seek_at;  // counted from the read call
    const char *out;
};

void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

class PacketReaderFailedReadTest : public PacketReaderTest,
                                   public ::testing::WithParamInterface<FailCase> {};

TEST_P(PacketReaderFailedReadTest, EndsTheReadWith3) {
    const FailCase &c = GetParam();
    Chain a = Put_Chain(card_, kFile, kCodeA, {Pkt(1)});
    Init_And_Seek(a.pos[0]);
    card_.Start_Log();
    card_.fail_read_at = c.fail_read_at;
    card_.short_read_at = c.short_read_at;
    card_.short_bytes = 47;
    card_.fail_seek_at = c.fail_seek_at;
    Got g = Read();
    EXPECT_EQ(g.rc, 3);
    EXPECT_EQ(g.out, c.out);
    EXPECT_EQ(g.size, 0u);
    EXPECT_EQ(Readers_State().packet.loaded, 0);
    EXPECT_EQ(Get_Io_Error(), 1);

    // The card answers again: the same GOP is loaded from its header.
    card_.fail_read_at = card_.short_read_at = card_.fail_seek_at = 0;
    Expect_Packet(Read(), 1, 40);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, PacketReaderFailedReadTest,
    ::testing::Values(FailCase{"HeaderRead", 1, 0, 0, "else  = 0\n"},
                      FailCase{"ShortHeaderRead", 0, 1, 0, "else  = 0\n"},
                      FailCase{"HeaderSeek", 0, 0, 1, "Fs_Read lseek64 error \nelse  = 0\n"},
                      FailCase{"DataRead", 2, 0, 0, " my_Gop data read  rtn = 0\n"},
                      FailCase{"ShortDataRead", 0, 2, 0, " my_Gop data read  rtn = 0\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A GOP recorded with a larger packet-data limit than T_Edata has room for
// is not loaded but skipped; the largest GOP this limit allows is played.
TEST_F(PacketReaderTest, AGopLargerThanTheBufferIsSkipped) {
    const uint32_t p0 = kFile, p1 = kFile + 1000, p2 = kFile + 2000;
    const Bytes largest = Pkt(1, kLimit);  // 20 + kLimit: what T_Enc lets a GOP reach
    Put_Gop(card_, p0, Gop_Header(kCodeA, p0, p1, static_cast<uint32_t>(largest.size())), largest);
    const Bytes over = Pkt(2, kLimit + 1);
    Put_Gop(card_, p1, Gop_Header(kCodeA, p1, p2, static_cast<uint32_t>(over.size()), p0), over);
    Put_Chain_After(card_, p1, p2, kCodeA, {Pkt(3)});
    Init_And_Seek(p0);
    Got g = Read(kLimit + 1);
    EXPECT_EQ(g.rc, 0);
    EXPECT_EQ(g.size, kLimit) << "the largest GOP fits";

    card_.Start_Log();
    g = Read(kLimit + 2);
    EXPECT_EQ(g.rc, 0);
    EXPECT_EQ(g.size, 0u);
    EXPECT_EQ(g.out, " packet skip next = " + std::to_string(p2) + "  \n");
    EXPECT_EQ(card_.reads, 1) << "only its header was read";
    EXPECT_EQ(Readers_State().packet.gop_count, 2);
    Expect_Packet(Read(), 3, 40);
}

// A GOP that fills T_Edata to its last byte and ends in a few bytes that
// cannot hold a PacketHeader: nothing is read beyond T_Edata.
TEST_F(PacketReaderTest, AHeaderCutByTheEndOfAFullBufferIsNotRead) {
    const Bytes data = Join({Pkt(1, kLimit - 5), Bytes(5, 0xDC)});
    ASSERT_EQ(GopHeader::kSize + data.size(), size_t{kLimit} + 68);
    Put_Gop(card_, kFile,
            Gop_Header(kCodeA, kFile, kFile + 1000, static_cast<uint32_t>(data.size())), data);
    Put_Chain_After(card_, kFile, kFile + 1000, kCodeA, {Pkt(3)});
    Init_And_Seek(kFile);
    ASSERT_EQ(Streams_State().T_Edata.room, size_t{kLimit} + 68);
    Got g = Read(kLimit);
    EXPECT_EQ(g.size, kLimit - 5);
    g = Read();
    EXPECT_EQ(g.rc, 0);
    EXPECT_EQ(g.size, 0u);
    EXPECT_EQ(Streams_State().T_DEC.my_gop.c_pos, kFile + 1000);
    Expect_Packet(Read(), 3, 40);
}

// ---------------------------------------------------------------------------
// Reads per GOP.

TEST_F(PacketReaderTest, EachGopIsLoadedWithOneHeaderReadAndOneDataRead) {
    std::vector<Bytes> gops;
    for (uint32_t i = 0; i < 5; i++) gops.push_back(Join({Pkt(10 + i), Pkt(20 + i, 700)}));
    Chain a = Put_Chain(card_, kFile, kCodeA, gops);
    Init_And_Seek(a.pos[0]);
    uint8_t *buf = Streams_State().T_Edata.buf;
    card_.Start_Log();
    Walk w = Read_All();
    EXPECT_EQ(w.aux1.size(), 10u);
    EXPECT_EQ(w.rc, 2);
    EXPECT_EQ(card_.reads, 5 * 2 + 1) << "plus the zeroed header at the end";
    EXPECT_EQ(card_.writes, 0);
    EXPECT_EQ(Streams_State().T_Edata.buf, buf);
}

// ---------------------------------------------------------------------------
// T_Edata shared with the recorder.

class PacketReaderSharedBufferTest : public PacketReaderTest {
  protected:
    static constexpr uint8_t kRec = 1;
    static constexpr uint32_t kZ = 1000000, kStop = 1400000;

    // A recording stream positioned on a fresh zone with a file just
    // started, as after the engine start and T_Start.
    void Open_Stream() {
        ASSERT_TRUE(Alloc_T_Edata());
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
    // A packet of len bytes of id, with aux1 id.
    static bool Enc(uint8_t track, uint8_t f_type, uint8_t p_type, uint32_t len, uint8_t id) {
        std::vector<uint8_t> payload(len, id);
        return T_Enc(kRec, track, f_type, p_type, len, payload.data(), 0, id, 0);
    }
    static bool Marker() {
        const uint8_t w = packet::kEndMarkerByte;
        return T_Enc(kRec, 0, 0, 0, 1, &w, 0, 0, 0);
    }
};

// The recorder's end marker waits in T_Edata; the playback open writes it
// to the card before it clears the buffer, and the recording plays back
// whole.
TEST_F(PacketReaderSharedBufferTest, TheOpenWritesThePendingMarkerFirst) {
    Open_Stream();
    ASSERT_TRUE(Enc(0, 2, 1, 100, 31));
    ASSERT_TRUE(Marker());
    ASSERT_GT(Streams_State().T_ENC[kRec].size, 0u);
    Init();
    EXPECT_EQ(Streams_State().T_ENC[kRec].size, 0u);
    EXPECT_EQ(Streams_State().T_Edata.holder, kEdataDec);

    ASSERT_EQ(T_PB_Seek(kRec, kZ), 1);
    Got g = Read();
    Expect_Packet(g, 31, 100, 0, 2, 1);
    g = Read();
    EXPECT_EQ(g.rc, 0);
    EXPECT_EQ(g.size, 1u);
    EXPECT_EQ(g.data, Bytes{packet::kEndMarkerByte});
    EXPECT_EQ(g.f_type, 0);
    g = Read();
    EXPECT_EQ(g.rc, 2);
    EXPECT_EQ(g.out, "2 end of record\n");
}

TEST_F(PacketReaderSharedBufferTest, TheOpenRefusesWhenThePendingGopCannotBeWritten) {
    Open_Stream();
    ASSERT_TRUE(Enc(0, 2, 1, 100, 31));
    ASSERT_TRUE(Marker());
    const uint32_t pending = Streams_State().T_ENC[kRec].size;
    const Bytes before(Streams_State().T_Edata.buf,
                       Streams_State().T_Edata.buf + GopHeader::kSize + pending);
    card_.Start_Log();
    card_.fail_write_at = 1;
    int8_t r = 1;
    Capture_Stdout([&] { r = T_PB_Init(); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(Streams_State().T_Edata.holder, kRec);
    EXPECT_EQ(Streams_State().T_ENC[kRec].size, pending);
    EXPECT_TRUE(std::equal(before.begin() + GopHeader::kSize, before.end(),
                           Streams_State().T_Edata.buf + GopHeader::kSize))
        << "the recorder's packets are not cleared";
}

// The recorder fills T_Edata between two reads: the read takes the buffer
// back (the recorder's GOP goes to the card), loads its GOP again and
// hands out the right packet.
TEST_F(PacketReaderSharedBufferTest, PlaybackGoesOnAfterTheRecorderUsedTheBuffer) {
    Chain a = Put_Chain(card_, kFile, kCodeA, {Join({Pkt(1), Pkt(2, 300), Pkt(3)}), Pkt(4)});
    Open_Stream();
    Init_And_Seek(a.pos[0]);
    Expect_Packet(Read(), 1, 40);

    ASSERT_TRUE(Enc(0, 2, 1, 500, 41));
    ASSERT_TRUE(Enc(0, 2, 0, 200, 42));
    ASSERT_EQ(Streams_State().T_Edata.holder, kRec);
    card_.Start_Log();
    Expect_Packet(Read(), 2, 300);
    EXPECT_EQ(card_.reads, 1) << "the GOP read again, in one transfer";
    EXPECT_EQ(Streams_State().T_Edata.holder, kEdataDec);
    EXPECT_EQ(Streams_State().T_ENC[kRec].size, 0u);
    // The recorder's packets reached the card as one GOP at the zone start.
    auto raw = card_.Get(uint64_t{kZ} * 512, GopHeader::kSize);
    GopHeader h = Decode_Gop_Header(std::span<const uint8_t, GopHeader::kSize>(raw.data(), 48));
    EXPECT_EQ(h.start_code, kCodeB);
    EXPECT_EQ(h.data_size, 20u + 500 + 20 + 200);

    Expect_Packet(Read(), 3, 40);
    Expect_Packet(Read(), 4, 40);
}

TEST_F(PacketReaderSharedBufferTest, AFailedReloadIsTriedAgain) {
    Chain a = Put_Chain(card_, kFile, kCodeA, {Join({Pkt(1), Pkt(2)})});
    Open_Stream();
    Init_And_Seek(a.pos[0]);
    Expect_Packet(Read(), 1, 40);
    ASSERT_TRUE(Enc(0, 2, 1, 500, 41));
    card_.Start_Log();
    card_.fail_read_at = 1;
    Got g = Read();
    EXPECT_EQ(g.rc, 3);
    EXPECT_EQ(g.out, " my_Gop data read  rtn = 0\n");
    Expect_Packet(Read(), 2, 40);
}

TEST_F(PacketReaderSharedBufferTest, AReadRefusesWhenThePendingGopCannotBeWritten) {
    Chain a = Put_Chain(card_, kFile, kCodeA, {Join({Pkt(1), Pkt(2)})});
    Open_Stream();
    Init_And_Seek(a.pos[0]);
    Expect_Packet(Read(), 1, 40);
    ASSERT_TRUE(Enc(0, 2, 1, 500, 41));
    card_.Start_Log();
    card_.fail_write_at = 1;
    Got g = Read();
    EXPECT_EQ(g.rc, 3);
    EXPECT_EQ(Streams_State().T_Edata.holder, kRec);
    EXPECT_EQ(Streams_State().T_ENC[kRec].size, 520u) << "the recorder's packets stay";
    EXPECT_EQ(card_.reads, 0);

    card_.fail_write_at = 0;
    Expect_Packet(Read(), 2, 40);
}

TEST_F(PacketReaderTest, AReadAfterTheBufferWasReleasedFailsSafely) {
    Chain a = Put_Chain(card_, kFile, kCodeA, {Join({Pkt(1), Pkt(2)})});
    Init_And_Seek(a.pos[0]);
    Expect_Packet(Read(), 1, 40);
    Drop_T_Edata();
    EXPECT_EQ(Read().rc, 3);
    // A new open creates the buffer again; the loaded GOP is read again.
    Init();
    Expect_Packet(Read(), 2, 40);
}

// An open between two reads clears T_Edata; the loaded GOP is read again.
TEST_F(PacketReaderTest, AnOpenBetweenTwoReadsLoadsTheGopAgain) {
    Chain a = Put_Chain(card_, kFile, kCodeA, {Join({Pkt(1), Pkt(2)}), Pkt(3)});
    Init_And_Seek(a.pos[0]);
    Expect_Packet(Read(), 1, 40);
    Init();
    card_.Start_Log();
    Expect_Packet(Read(), 2, 40);
    EXPECT_EQ(card_.reads, 1);
    Expect_Packet(Read(), 3, 40);
}

}  // namespace
}  // namespace vok
