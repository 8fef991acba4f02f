// Engine start on a formatted in-memory card: the banner, the streams it
// opens and positions, the limits it refuses, T_Edata, and the recovery
// pass over each stream's newest entry.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/engine_card.h"
#include "vok/card/io.h"
#include "vok/chain/stream_state.h"
#include "vok/engine/engine.h"
#include "vok/readers/reader.h"
#include "vok/vok.h"

namespace vok {
namespace {

using test::Capture_Stdout;
using test::Entry_At;

// The whole captured output is compared with this text, so line ends and spacing count as much as
// the words.
const std::string kBanner =
    "/************************************/\nVOK_LIB Version 2014/03/01 12:10\n"
    "/************************************/\n";

// Gives what the recovery pass prints when the newest entry of each stream needs no repair: one
// line per stream, counting up from mode 0. The text, spelling included, has to stay equal to the
// engine's output, since the tests compare it exactly.
std::string No_Recovery_Lines(int count) {
    std::string out;
    for (int m = 0; m < count; m++) {
        out += " mode = " + std::to_string(m) + " No recovry  Complete File\n";
    }
    return out;
}

using EngineStartTest = test::EngineTest;

// The second Init argument turns on the recovery pass, which is why its four lines follow the
// banner here, while starts given 0 only open and position the streams.
TEST_F(EngineStartTest, FreshCardPositionsEveryStreamAtItsZoneStart) {
    ASSERT_TRUE(Init(4, 1, 1 << 20));
    EXPECT_EQ(last_out_, kBanner + No_Recovery_Lines(4));
    for (uint8_t m = 0; m < 4; m++) {
        const StreamState &s = Streams_State().T_ENC[m];
        EXPECT_GT(s.fd, 0) << int(m);
        EXPECT_NE(Zone_State().zone_start[m], 0u) << int(m);
        EXPECT_EQ(s.my_gop.c_pos, Zone_State().zone_start[m]) << int(m);
        // A next position equal to the current one, together with list 0 and the bare base start
        // code, is how a stream without any GOP looks after the position search.
        EXPECT_EQ(s.my_gop.n_pos, Zone_State().zone_start[m]) << int(m);
        EXPECT_EQ(s.my_gop.list, 0u) << int(m);
        EXPECT_EQ(s.my_gop.start_code, kStartCodeBase) << int(m);
        EXPECT_EQ(Engine_State().search_state[m].load(), SearchState::kPositioned) << int(m);
    }
    EXPECT_GT(Streams_State().T_PRE.fd, 0);
    EXPECT_NE(Streams_State().T_Edata.buf, nullptr);
    EXPECT_EQ(Streams_State().T_Edata.edata_size, 1u << 20);
    EXPECT_GE(T_Edata_Room(), (1u << 20) + 68);
    EXPECT_EQ(card_.writes, 0) << "nothing to repair on a fresh card";
}

// T_PRE and the T_Edata buffer do not depend on the stream count, so they are set up even when no
// stream is. The recovery pass has no stream to visit either, which leaves the banner alone in the
// output.
TEST_F(EngineStartTest, CountZeroOpensNoStream) {
    ASSERT_TRUE(Init(0, 1, 1 << 20));
    EXPECT_EQ(last_out_, kBanner);
    for (const StreamState &s : Streams_State().T_ENC) EXPECT_EQ(s.fd, 0);
    EXPECT_GT(Streams_State().T_PRE.fd, 0);
    EXPECT_NE(Streams_State().T_Edata.buf, nullptr);
}

// The arguments are checked after the banner is printed but before the card is opened or the
// buffer allocated. The smallest size taken is kGsenBlockSize, 524288, so 524287 is the first one
// refused below it, and 5119933 the first above the upper end.
TEST_F(EngineStartTest, RefusedArgumentsChangeNothing) {
    struct Case {
        uint32_t count, size;
        const char *line;
    } cases[] = {
        {5, 1 << 20, "T_Init: count 5 refused: there are 4 streams\n"},
        {4, kGsenBlockSize - 1,
         "T_Init: size 524287 refused: a GOP holds 524288 to 5119932 bytes\n"},
        {4, 5119933, "T_Init: size 5119933 refused: a GOP holds 524288 to 5119932 bytes\n"},
        {4, 0, "T_Init: size 0 refused: a GOP holds 524288 to 5119932 bytes\n"},
    };
    // There is no restart between the cases, so state left behind by one refusal would show in the
    // checks of the next.
    for (const Case &c : cases) {
        EXPECT_FALSE(Init(c.count, 1, c.size)) << c.line;
        EXPECT_EQ(last_out_, kBanner + c.line);
        EXPECT_EQ(Streams_State().T_Edata.buf, nullptr);
        EXPECT_EQ(Streams_State().T_Edata.edata_size, kDefaultEdataSize);
        EXPECT_EQ(card_.opens, 0);
    }
    // Both ends of the range are taken.
    EXPECT_TRUE(Init(4, 0, kGsenBlockSize));
    // This start runs on top of the one before it, so the buffer has to grow from the lower end of
    // the range to the upper one.
    EXPECT_TRUE(Init(4, 0, 5119932));
}

TEST_F(EngineStartTest, ALaterStartKeepsHandlesAndGrowsTheBuffer) {
    // Two streams are opened first, so that the next start has both open handles to keep and
    // streams 2 and 3 still to open.
    ASSERT_TRUE(Init(2, 0, kGsenBlockSize));
    const int fd0 = Streams_State().T_ENC[0].fd;
    const int pre = Streams_State().T_PRE.fd;
    uint8_t *buf = Streams_State().T_Edata.buf;
    ASSERT_TRUE(Init(4, 0, kGsenBlockSize));
    EXPECT_EQ(Streams_State().T_ENC[0].fd, fd0);
    EXPECT_EQ(Streams_State().T_PRE.fd, pre);
    EXPECT_EQ(Streams_State().T_Edata.buf, buf) << "a smaller or equal limit keeps the buffer";
    EXPECT_GT(Streams_State().T_ENC[3].fd, 0);
    ASSERT_TRUE(Init(4, 0, 3u << 20));
    EXPECT_EQ(Streams_State().T_Edata.edata_size, 3u << 20);
    EXPECT_GE(T_Edata_Room(), (3u << 20) + 68) << "a larger limit grows it";
}

TEST_F(EngineStartTest, CardThatCannotBeOpened) {
    card_.fail_open = true;
    EXPECT_FALSE(Init(4, 1, 1 << 20));
    EXPECT_EQ(last_out_, kBanner);
    EXPECT_EQ(Streams_State().T_ENC[0].fd, 0);
    // With no handle there is no position search, and the positions keep their zero.
    for (uint8_t m = 0; m < 4; m++) EXPECT_EQ(Streams_State().T_ENC[m].my_gop.c_pos, 0u);
}

// A file cut off by a power loss: its entry keeps zero counts until the
// next engine start recounts it from the GOPs that reached the card.
TEST_F(EngineStartTest, RecoveryRecountsTheCutFileFromItsGops) {
    ASSERT_TRUE(Init());
    constexpr uint8_t kMode = 2;
    auto packets = test::Camera_Packets(5, 3, 11);
    Capture_Stdout([&] {
        ASSERT_TRUE(T_Start(kMode, "PARK_20261216_120000"));
        ASSERT_TRUE(test::Send(kMode, packets));
    });
    // Four GOPs reached the card; the fifth was still in T_Edata.
    uint32_t frames = 0, bytes = 0;
    // The expected counts come from the packets themselves: track 0 with f_type 2, each adding its
    // payload and 20 bytes more to the size, as the entry counts it.
    for (const auto &p : packets) {
        if (p.track == 0 && p.f_type == 2) {
            frames++;
            bytes += static_cast<uint32_t>(p.payload.size()) + 20;
        }
    }
    // The divisions must leave no remainder, or four shares would not be what the four GOPs on the
    // card hold.
    const uint32_t per_gop_frames = frames / 5;
    const uint32_t per_gop_bytes = bytes / 5;
    ASSERT_EQ(per_gop_frames * 5, frames);
    ASSERT_EQ(per_gop_bytes * 5, bytes);

    // The file was never ended, and the restart drops what was in memory while the card keeps its
    // contents. Together they stand for the power loss.
    Restart();
    ASSERT_TRUE(Init(4, 1, 1 << 20));
    const uint32_t start = Zone_State().zone_start[kMode];
    EXPECT_NE(last_out_.find(" Recovery Mode = 2 Check_pos = " + std::to_string(start) +
                             ", frmae[0] = 0, size[0] = 0\n"),
              std::string::npos)
        << last_out_;
    EXPECT_NE(last_out_.find("Recovery  Mode  2 complete  frame[0] = " +
                             std::to_string(4 * per_gop_frames)),
              std::string::npos)
        << last_out_;
    ListEntry e = Entry_At(card_, kMode, 0);
    EXPECT_EQ(e.frame[0], 4 * per_gop_frames);
    EXPECT_EQ(e.frame[1], 4 * per_gop_frames);
    EXPECT_EQ(e.size[0], 4 * per_gop_bytes);
    EXPECT_EQ(e.start_pos, start);
    EXPECT_EQ(e.open_time, test::kTestTime) << "only the first 168 bytes are written back";
    // The other streams had nothing to repair.
    for (int m : {0, 1, 3}) {
        EXPECT_NE(last_out_.find(" mode = " + std::to_string(m) + " No recovry  Complete File\n"),
                  std::string::npos);
    }
    // A second start finds the entry complete.
    Restart();
    // The counts written back are no longer zero, so this start reports the stream as complete
    // instead of counting its GOPs again.
    ASSERT_TRUE(Init(4, 1, 1 << 20));
    EXPECT_EQ(last_out_, kBanner + No_Recovery_Lines(4));
}

// 70 GOPs of one frame each are sent, well past the limit. The printed counter ends at 61, one
// more than the 60 GOPs counted into the entry. Each frame has 100 bytes of payload and adds 120,
// so the size is 60 * 120 = 7200.
TEST_F(EngineStartTest, RecoveryCountsAtMostSixtyGops) {
    ASSERT_TRUE(Init());
    constexpr uint8_t kMode = 3;
    auto packets = test::Camera_Packets(70, 0, 5, 100);
    Capture_Stdout([&] {
        ASSERT_TRUE(T_Start(kMode, "MANUAL_20261216_120000"));
        ASSERT_TRUE(test::Send(kMode, packets));
    });
    Restart();
    ASSERT_TRUE(Init(4, 1, 1 << 20));
    EXPECT_NE(last_out_.find(" Gop_Frame = 61\n"), std::string::npos) << last_out_;
    ListEntry e = Entry_At(card_, kMode, 0);
    EXPECT_EQ(e.frame[0], 60);
    EXPECT_EQ(e.frame[1], 60);
    EXPECT_EQ(e.size[0], 60u * 120);
}

TEST_F(EngineStartTest, RecoveryFailures) {
    ASSERT_TRUE(Init());
    Capture_Stdout([&] {
        ASSERT_TRUE(T_Start(1, "REC_20261216_120000"));
        ASSERT_TRUE(test::Send(1, test::Camera_Packets(3, 1, 4)));
    });
    // The entry read of stream 1 fails: T_Init stops there.
    Restart();
    card_.Start_Log();
    // Reads before the entry of stream 1: four position searches, stream
    // 0's entry is not read (list 0).
    ASSERT_TRUE(Init(4, 0, 1 << 20));
    // A start without recovery measures how many reads the position searches take, so the next
    // start can fail exactly the read after them, the first one of the recovery pass.
    const int search_reads = card_.reads;
    Restart();
    card_.Start_Log();
    card_.fail_read_at = search_reads + 1;
    EXPECT_FALSE(Init(4, 1, 1 << 20));
    // The counts stay zero after a failed recovery, which leaves the entry recognisable as cut off
    // for a later start.
    EXPECT_EQ(Entry_At(card_, 1, 0).frame[0], 0);
    // The write-back fails.
    Restart();
    card_.Start_Log();
    card_.fail_write_at = 1;
    EXPECT_FALSE(Init(4, 1, 1 << 20));
    EXPECT_EQ(Get_Io_Error(), 1);
    EXPECT_EQ(Entry_At(card_, 1, 0).frame[0], 0);
    // A healthy start repairs it.
    card_.fail_read_at = card_.fail_write_at = 0;
    Restart();
    ASSERT_TRUE(Init(4, 1, 1 << 20));
    // Three GOPs were sent and the last was still in memory, so two are on the card, and their two
    // frames each make 4.
    EXPECT_EQ(Entry_At(card_, 1, 0).frame[0], 4);
}

}  // namespace
}  // namespace vok
