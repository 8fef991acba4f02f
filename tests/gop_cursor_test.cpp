// The GOP cursor on the in-memory card, apart from the two readers that walk
// with it: the packets each set of limits hands out and passes over, the
// GOP of another file by each limit set, and a walk to the end of its chain.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/card_fixture.h"
#include "tests/support/gop_chain.h"
#include "tests/support/memcard.h"
#include "vok/card/io.h"
#include "vok/chain/gop_cursor.h"
#include "vok/engine/engine.h"
#include "vok/records/records.h"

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

constexpr uint32_t kFile = 500000;
constexpr uint32_t kCodeA = 0xA5A5A501;
constexpr uint32_t kCodeB = 0xA5A5A502;
constexpr uint8_t kFill = 0x3C;

// The two uses of the cursor, each with what it must give.
template <typename T>
struct Use {
    const char *name;
    GopLimits limits;
    T want;
};

template <typename T>
std::array<Use<T>, 2> Uses(T playback, T recovery) {
    return {Use<T>{"playback", kPlaybackLimits, playback},
            Use<T>{"recovery", kRecoveryLimits, recovery}};
}

// A cursor over a walk of the test's own, so that neither reader's state
// is involved.
class GopCursorTest : public test::CardTest {
  protected:
    void SetUp() override {
        CardTest::SetUp();
        Install_Card();
        // Room for the longest packet the recovery accepts, and more.
        Streams_State().T_Edata.edata_size = packet::kMaxLengthRecovery + 4096;
        ASSERT_TRUE(Alloc_T_Edata());
        s_.fd = Fs_Open_Card();
        ASSERT_GT(s_.fd, 0);
    }

    GopCursor Cursor(const GopLimits &limits) { return {s_, loaded_, walk_, &gops_, limits}; }

    // A walk from pos, as the readers start theirs.
    GopCursor Start(const GopLimits &limits, uint32_t pos) {
        GopCursor c = Cursor(limits);
        c.Start(pos);
        s_.my_gop.c_pos = pos;
        return c;
    }

    StreamState s_{};
    uint8_t loaded_ = 0;
    GopWalk walk_{ChainGuard::Start(0), false, {}, false};
    uint8_t gops_ = 0;
};

// ---------------------------------------------------------------------------
// One packet, by the playback and by the recovery limits: one within them is
// handed out and passed; one beyond them passes the rest of its GOP over.

struct LimitCase {
    const char *name;
    uint8_t track, f_type, p_type;
    uint32_t length;
    GopPacket playback, recovery;  // kPacket or kGopEnd
};

void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

class GopCursorLimitTest : public GopCursorTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(GopCursorLimitTest, HandsOutWhatItsLimitsAccept) {
    const LimitCase &c = GetParam();
    const Bytes first = Packet(c.track, c.f_type, c.p_type, c.length, kFill);
    Chain a = Put_Chain(card_, kFile, kCodeA, {Join({first, Packet(1, 2, 0, 10)})});
    const std::string skipped = " packet skip next = " + std::to_string(a.end) + "  \n";
    for (const Use<GopPacket> &u : Uses(c.playback, c.recovery)) {
        SCOPED_TRACE(u.name);
        GopCursor cur = Start(u.limits, a.pos[0]);
        ASSERT_EQ(cur.Load(), GopLoad::kLoaded);
        PacketHeader p{};
        std::string out = Capture_Stdout([&] { EXPECT_EQ(cur.Packet(&p), u.want); });
        EXPECT_EQ(p.length, c.length);
        if (u.want != GopPacket::kPacket) {
            EXPECT_EQ(out, " PB file = 0xa5a5a501 \n" + skipped);
            EXPECT_EQ(loaded_, 0);
            EXPECT_EQ(s_.my_gop.c_pos, a.end);
            continue;
        }
        EXPECT_EQ(out, " PB file = 0xa5a5a501 \n");
        EXPECT_EQ(cur.Payload()[0], kFill);
        EXPECT_EQ(cur.Payload()[c.length - 1], kFill);
        cur.Pass(p);
        EXPECT_EQ(s_.read_off, first.size());
        ASSERT_EQ(cur.Packet(&p), GopPacket::kPacket);
        EXPECT_EQ(p.track, 1);
        cur.Pass(p);
        EXPECT_EQ(loaded_, 0) << "the GOP is left at its end";
        EXPECT_EQ(s_.my_gop.c_pos, a.end);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, GopCursorLimitTest,
    ::testing::Values(
        LimitCase{"AKeyFrame", 0, 2, 1, 100, GopPacket::kPacket, GopPacket::kPacket},
        LimitCase{"PType3", 0, 2, 3, 100, GopPacket::kPacket, GopPacket::kPacket},
        LimitCase{"PType4OnlyPlayback", 0, 0, 4, 100, GopPacket::kPacket, GopPacket::kGopEnd},
        LimitCase{"PType5OnlyPlayback", 0, 2, 5, 100, GopPacket::kPacket, GopPacket::kGopEnd},
        LimitCase{"PType6Neither", 0, 2, 6, 100, GopPacket::kGopEnd, GopPacket::kGopEnd},
        LimitCase{"FType5", 0, 5, 0, 100, GopPacket::kPacket, GopPacket::kPacket},
        LimitCase{"FType6Neither", 0, 6, 0, 100, GopPacket::kGopEnd, GopPacket::kGopEnd},
        LimitCase{"Track4", 4, 2, 0, 100, GopPacket::kPacket, GopPacket::kPacket},
        LimitCase{"Track5Neither", 5, 2, 0, 100, GopPacket::kGopEnd, GopPacket::kGopEnd},
        LimitCase{"OneMebibyte", 0, 1, 0, packet::kMaxLengthRecovery, GopPacket::kPacket,
                  GopPacket::kPacket},
        LimitCase{"LongerOnlyPlayback", 0, 1, 0, packet::kMaxLengthRecovery + 1, GopPacket::kPacket,
                  GopPacket::kGopEnd}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The first GOP of another file behind files GOPs of the walk's file: the
// playback crosses into it within its first 5 GOPs, the recovery never.

struct OtherFileCase {
    const char *name;
    size_t file_gops;
    GopLoad playback, recovery;
};

void PrintTo(const OtherFileCase &c, std::ostream *os) { *os << c.name; }

class GopCursorOtherFileTest : public GopCursorTest,
                               public ::testing::WithParamInterface<OtherFileCase> {};

TEST_P(GopCursorOtherFileTest, EndsTheWalkByItsLimits) {
    const OtherFileCase &c = GetParam();
    Chain a = Put_Chain(card_, kFile, kCodeA, std::vector<Bytes>(c.file_gops, Packet(0, 2, 0, 10)));
    Put_Chain_After(card_, a.pos.back(), a.end, kCodeB, {Packet(0, 2, 0, 10)});
    for (const Use<GopLoad> &u : Uses(c.playback, c.recovery)) {
        SCOPED_TRACE(u.name);
        GopCursor cur = Start(u.limits, a.pos[0]);
        Capture_Stdout([&] {
            for (size_t i = 0; i < c.file_gops; i++) {
                ASSERT_EQ(cur.Load(), GopLoad::kLoaded) << "GOP " << i;
                PacketHeader p{};
                ASSERT_EQ(cur.Packet(&p), GopPacket::kPacket);
                cur.Pass(p);
            }
        });
        ASSERT_EQ(s_.my_gop.c_pos, a.end);
        EXPECT_EQ(cur.Load(), u.want);
        EXPECT_EQ(s_.file_code, kCodeA) << "the caller reports the file, then clears it";
        EXPECT_EQ(gops_, c.file_gops + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    OtherFile, GopCursorOtherFileTest,
    ::testing::Values(OtherFileCase{"BehindOneGop", 1, GopLoad::kLoaded, GopLoad::kOtherFile},
                      OtherFileCase{"BehindFourGops", 4, GopLoad::kLoaded, GopLoad::kOtherFile},
                      OtherFileCase{"BehindFiveGops", 5, GopLoad::kOtherFile, GopLoad::kOtherFile}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The ends of a walk.

// A packet beyond the limits in the GOP where the chain ends: the playback
// passes it over as any, the recovery stops there with the GOP loaded.
TEST_F(GopCursorTest, APacketBeyondTheLimitsWhereTheChainEnds) {
    Put_Gop(card_, kFile, Gop_Header(kCodeA, kFile, kFile, 30), Packet(0, 2, 6, 10));
    for (const Use<GopPacket> &u : Uses(GopPacket::kGopEnd, GopPacket::kStop)) {
        SCOPED_TRACE(u.name);
        GopCursor cur = Start(u.limits, kFile);
        ASSERT_EQ(cur.Load(), GopLoad::kLastGop);
        PacketHeader p{};
        std::string out = Capture_Stdout([&] { EXPECT_EQ(cur.Packet(&p), u.want); });
        const bool stopped = u.want == GopPacket::kStop;
        EXPECT_EQ(out.find("packet skip next") == std::string::npos, stopped) << out;
        EXPECT_EQ(loaded_, stopped ? 1 : 0);
        EXPECT_EQ(walk_.chain_end, !stopped) << "a link to itself is refused";
        EXPECT_EQ(s_.my_gop.c_pos, kFile);
    }
}

// A chain whose last GOP links back to its first: the guard refuses the
// link, and the load after it ends the walk without reading.
TEST_F(GopCursorTest, AChainLoopingBackEndsTheWalk) {
    const uint32_t p1 = kFile + 5;
    Put_Gop(card_, kFile, Gop_Header(kCodeA, kFile, p1, 30, p1), Packet(0, 2, 0, 10));
    Put_Gop(card_, p1, Gop_Header(kCodeA, p1, kFile, 30, kFile), Packet(0, 2, 0, 10));
    GopCursor cur = Start(kRecoveryLimits, kFile);
    Capture_Stdout([&] {
        for (uint32_t pos : {kFile, p1}) {
            ASSERT_EQ(cur.Load(), GopLoad::kLoaded) << pos;
            PacketHeader p{};
            ASSERT_EQ(cur.Packet(&p), GopPacket::kPacket);
            cur.Pass(p);
        }
    });
    EXPECT_TRUE(walk_.chain_end);
    card_.Start_Log();
    EXPECT_EQ(cur.Load(), GopLoad::kWalkEnded);
    EXPECT_EQ(card_.reads, 0);
}

// The zeroed header behind the last GOP: no header, and a further load
// looks at the same sector again.
TEST_F(GopCursorTest, TheZeroedHeaderEndsTheChain) {
    Chain a = Put_Chain(card_, kFile, kCodeA, {Packet(0, 2, 0, 10)});
    GopCursor cur = Start(kPlaybackLimits, a.pos[0]);
    ASSERT_EQ(cur.Load(), GopLoad::kLoaded);
    cur.Leave();
    EXPECT_EQ(cur.Load(), GopLoad::kNoHeader);
    EXPECT_EQ(s_.my_gop.c_pos, a.end);
    EXPECT_EQ(cur.Load(), GopLoad::kNoHeader);
    EXPECT_EQ(gops_, 1);
}

// A GOP larger than T_Edata is not read into it; one whose data read fails
// is reported as such.
TEST_F(GopCursorTest, AGopThatCannotBeReadIsReported) {
    const Bytes over = Packet(0, 1, 0, static_cast<uint32_t>(Streams_State().T_Edata.room));
    Chain a = Put_Chain(card_, kFile, kCodeA, {over, Packet(0, 2, 0, 10)});
    card_.Start_Log();
    GopCursor cur = Start(kPlaybackLimits, a.pos[0]);
    EXPECT_EQ(cur.Load(), GopLoad::kTooLarge);
    EXPECT_EQ(card_.reads, 1) << "the header only";
    EXPECT_EQ(loaded_, 0);
    cur.Leave();
    card_.fail_read_at = card_.reads + 2;
    EXPECT_EQ(cur.Load(), GopLoad::kDataUnread);
    EXPECT_EQ(loaded_, 0);
    EXPECT_EQ(cur.Read_Data(), GopLoad::kLoaded) << "a read again may succeed";
}

}  // namespace
}  // namespace vok
