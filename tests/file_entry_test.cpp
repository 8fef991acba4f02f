// File start and stop on a formatted in-memory card: the entry written at
// start and rewritten at stop, the start code and list slot, the end
// marker and the G-sensor GOP, refusals, failed and lost entry writes, the
// wait for a positioned stream, deletion and the media information.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/engine_card.h"
#include "vok/card/io.h"
#include "vok/chain/stream_state.h"
#include "vok/engine/engine.h"
#include "vok/readers/reader.h"
#include "vok/records/layout.h"
#include "vok/regions/list_region.h"
#include "vok/vok.h"

namespace vok {
namespace {

using test::Capture_Stdout;
using test::Entry_At;
using test::Header_At;

constexpr uint8_t kNormal = 1;
const char kName[] = "REC_20261216_120000.avi";

class FileEntryTest : public test::EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_TRUE(Init());
        zs_ = Zone_State().zone_start[kNormal];
    }
    uint32_t zs_ = 0;
};

TEST_F(FileEntryTest, FirstFileOnAFreshCard) {
    F_INFO info{};
    info.text_len = 5;
    info.info1 = 7;
    info.info2 = 9;
    info.frame_rate[0] = 30;
    info.frame_rate[1] = 15;
    info.frame_rate[2] = 99;  // tracks beyond 1 are not stored
    info.param1[0] = 1920;
    info.param1[1] = 1280;
    info.param2[0] = 1080;
    info.param2[1] = 720;
    std::memcpy(info.text, "hello, world", 12);
    std::string out = Capture_Stdout([&] {
        Set_File_Info(info);
        ASSERT_TRUE(T_Start(kNormal, kName));
    });
    EXPECT_EQ(out, "Set_File_Info(F_INFO f_info)\nT_Start start \nname = " + std::string(kName) +
                       " \n my_gop.list = 1\n");
    ListEntry e = Entry_At(card_, kNormal, 0);
    EXPECT_STREQ(e.name, kName);
    EXPECT_EQ(e.start_pos, zs_);
    EXPECT_EQ(e.start_code, kStartCodeBase + 1);
    EXPECT_EQ(e.start_time, test::kTestTime);
    EXPECT_EQ(e.open_time, test::kTestTime);
    EXPECT_EQ(e.info1, 7);
    EXPECT_EQ(e.info2, 9);
    EXPECT_EQ(e.text_len, 5);
    EXPECT_EQ(std::string(e.text, 6), std::string("hello\0", 6));
    EXPECT_EQ(e.frame_rate[0], 30);
    EXPECT_EQ(e.frame_rate[1], 15);
    EXPECT_EQ(e.frame_rate[2], 0);
    EXPECT_EQ(e.param1[1], 1280);
    EXPECT_EQ(e.param2[0], 1080);
    EXPECT_EQ(e.frame[0] + e.size[0] + e.gsen_pos + e.gsen_size + e.user_pos + e.user_size, 0u);
    EXPECT_EQ(Streams_State().T_ENC[kNormal].my_gop.list, 1u);
    EXPECT_EQ(Streams_State().T_ENC[kNormal].list_slot, 0u);
    EXPECT_EQ(Streams_State().T_ENC[kNormal].my_gop.start_code, kStartCodeBase + 1);
    EXPECT_EQ(Streams_State().T_ENC[kNormal].gsen_len, kGsenTagSize);
    EXPECT_EQ(0, std::memcmp(Streams_State().gsen_buffer, "GSEN", 4));
    EXPECT_EQ(Streams_State().key_count[0], 1);
    EXPECT_EQ(Streams_State().key_count[1], 1);
}

// Stop: the GOP in progress, the marker GOP and the G-sensor GOP reach the
// card before the entry is rewritten with the counts.
TEST_F(FileEntryTest, StopWritesThePacketsThenTheCounts) {
    Capture_Stdout([&] { ASSERT_TRUE(T_Start(kNormal, kName)); });
    auto packets = test::Camera_Packets(3, 2, 1);
    ASSERT_TRUE(test::Send(kNormal, packets));
    for (int i = 0; i < 3; i++) {
        uint8_t rec[15];
        std::memset(rec, 0x30 + i, sizeof rec);
        ASSERT_TRUE(T_Enc(kNormal, 3, 1, 0, 15, rec, 0, 0, 0));
    }
    std::string out;
    out = Capture_Stdout([] { ASSERT_TRUE(T_Stop(kNormal, "REC_renamed")); });
    EXPECT_EQ(out, "");
    ListEntry e = Entry_At(card_, kNormal, 0);
    EXPECT_STREQ(e.name, "REC_renamed");
    EXPECT_EQ(e.open_time, 0u);
    EXPECT_EQ(e.start_time, test::kTestTime);
    EXPECT_EQ(e.frame[0], 9);
    EXPECT_EQ(e.frame[1], 9);
    EXPECT_EQ(e.size[3], 3u * 35);
    EXPECT_EQ(e.gsen_size, 4u + 3 * 15);
    ASSERT_NE(e.gsen_pos, 0u);
    EXPECT_EQ(0, std::memcmp(e.gps, "G$GPRMC", 7));

    // The G-sensor GOP: one packet, the whole block.
    GopHeader g = Header_At(card_, e.gsen_pos);
    ASSERT_TRUE(Is_Gop_Header_At(g, e.gsen_pos));
    EXPECT_EQ(g.data_size, 20 + kGsenBlockSize);
    auto block = card_.Get(uint64_t{e.gsen_pos} * 512 + 48 + 20, 4 + 45 + 1);
    EXPECT_EQ(std::string(block.begin(), block.begin() + 4), "GSEN");
    EXPECT_EQ(block[4], 0x30);
    EXPECT_EQ(block[4 + 44], 0x32);
    EXPECT_EQ(block[4 + 45], 0);
    // The marker GOP sits right before it; a second marker waits.
    GopHeader m = Header_At(card_, g.p_pos);
    EXPECT_EQ(m.data_size, 21u);
    EXPECT_EQ(Streams_State().T_ENC[kNormal].size, 21u);
    EXPECT_EQ(Streams_State().T_ENC[kNormal].my_gop.c_pos, g.n_pos);
}

// Every entry write, at file start, file stop and deletion, is flushed
// before the call returns: the recorder is told the entry is on the card.
TEST_F(FileEntryTest, EveryEntryWriteIsFlushedBeforeTheCallReturns) {
    const uint64_t first = uint64_t{layout::List_Base(kNormal)} * 512;
    const uint64_t last = first + uint64_t{layout::kListEntries} * 512;
    auto entry_writes_flushed = [&](const char *what) {
        int entry_writes = 0;
        bool pending = false;
        for (const auto &e : card_.log) {
            if (e.kind == test::CardEvent::kFlush) pending = false;
            if (e.kind != test::CardEvent::kWrite) continue;
            if (e.pos >= first && e.pos < last) {
                entry_writes++;
                pending = true;
            }
        }
        EXPECT_GT(entry_writes, 0) << what;
        EXPECT_FALSE(pending) << what << ": an entry write is not flushed";
    };
    Capture_Stdout([&] {
        card_.Start_Log();
        ASSERT_TRUE(T_Start(kNormal, kName));
        entry_writes_flushed("start");
        card_.Start_Log();
        ASSERT_TRUE(T_Stop(kNormal, " "));
        entry_writes_flushed("stop");
        card_.Start_Log();
        ASSERT_TRUE(Delete_File(kNormal, kName));
        entry_writes_flushed("deletion");
    });
}

TEST_F(FileEntryTest, StopWithoutGsensorAndWithTheStartName) {
    Capture_Stdout([&] { ASSERT_TRUE(T_Start(kNormal, kName)); });
    ASSERT_TRUE(test::Send(kNormal, test::Camera_Packets(2, 1, 2)));
    const uint32_t writes_before = card_.writes;
    Capture_Stdout([] { ASSERT_TRUE(T_Stop(kNormal, " ")); });
    ListEntry e = Entry_At(card_, kNormal, 0);
    EXPECT_STREQ(e.name, kName);
    EXPECT_EQ(e.gsen_pos, 0u);
    EXPECT_EQ(e.gsen_size, 0u);
    // One GOP end (data with the chain end, header) and the entry: no
    // G-sensor GOP.
    EXPECT_EQ(card_.writes - writes_before, 3);
}

TEST_F(FileEntryTest, StopBeforeAnyStartEndsTheGopOnly) {
    std::string out = Capture_Stdout([] { EXPECT_TRUE(T_Stop(kNormal, "REC_x")); });
    EXPECT_EQ(out, "start tt = 0");
    EXPECT_EQ(Streams_State().T_ENC[kNormal].my_gop.list, 0u);
    EXPECT_EQ(Streams_State().T_ENC[kNormal].size, 21u) << "the marker waits";
    EXPECT_EQ(Entry_At(card_, kNormal, 0).start_pos, 0u);
}

TEST_F(FileEntryTest, RefusalsChangeNothing) {
    Identity_State().check_mark = 0;
    const int writes = card_.writes;
    bool ok = true;
    EXPECT_EQ(Capture_Stdout([&] { ok = T_Start(kNormal, kName); }),
              "T_Start start \nFailed T_Check( ) function ()\n");
    EXPECT_FALSE(ok);
    EXPECT_EQ(Capture_Stdout([&] { ok = T_Stop(kNormal, kName); }),
              "Failed T_Check( ) function ()\n");
    EXPECT_FALSE(ok);
    EXPECT_EQ(Streams_State().T_ENC[kNormal].my_gop.start_code, kStartCodeBase);
    Identity_State().check_mark = kCheckMarkSet;
    Capture_Stdout([&] { ok = T_Start(4, kName); });
    EXPECT_FALSE(ok);
    Capture_Stdout([&] { ok = T_Stop(4, kName); });
    EXPECT_TRUE(ok) << "mode 4 has nothing to stop";
    EXPECT_EQ(card_.writes, writes);
}

TEST_F(FileEntryTest, SlotAndStartCodeWrapAround) {
    Streams_State().T_ENC[kNormal].my_gop.list = 10000;
    Streams_State().T_ENC[kNormal].my_gop.start_code = kStartCodeBase + 0xFF;
    Capture_Stdout([&] { ASSERT_TRUE(T_Start(kNormal, kName)); });
    EXPECT_EQ(Streams_State().T_ENC[kNormal].list_slot, 0u);
    EXPECT_EQ(Streams_State().T_ENC[kNormal].my_gop.list, 10001u);
    EXPECT_EQ(Streams_State().T_ENC[kNormal].my_gop.start_code, kStartCodeBase);
    EXPECT_EQ(Entry_At(card_, kNormal, 0).start_code, kStartCodeBase);
}

TEST_F(FileEntryTest, LongNamesAreCutTo39Characters) {
    const std::string name = "REC_" + std::string(60, 'x');
    Capture_Stdout([&] { ASSERT_TRUE(T_Start(kNormal, name.c_str())); });
    EXPECT_EQ(std::string(Entry_At(card_, kNormal, 0).name), name.substr(0, 39));
    Capture_Stdout([&] { ASSERT_TRUE(T_Stop(kNormal, (name + "y").c_str())); });
    EXPECT_EQ(std::string(Entry_At(card_, kNormal, 0).name), name.substr(0, 39));
}

// An entry write that the card drops without a word: the read-back shows
// the old start position, and the entry is written once more.
TEST_F(FileEntryTest, ALostEntryWriteIsWrittenAgain) {
    card_.Start_Log();
    card_.drop_write_at = 1;
    Capture_Stdout([&] { ASSERT_TRUE(T_Start(kNormal, kName)); });
    EXPECT_EQ(card_.writes, 2);
    EXPECT_EQ(Entry_At(card_, kNormal, 0).start_pos, zs_);
    EXPECT_STREQ(Entry_At(card_, kNormal, 0).name, kName);
}

TEST_F(FileEntryTest, FailedEntryWritesAndReadBacks) {
    struct Case {
        const char *what;
        bool at_start;
        int fail_write, fail_read;
    } cases[] = {
        {"start: entry write", true, 1, 0},
        {"start: read-back", true, 0, 1},
        {"stop: entry write", false, 3, 0},
        {"stop: read-back", false, 0, 1},
    };
    for (const Case &c : cases) {
        SetUp();
        if (!c.at_start) {
            Capture_Stdout([&] { ASSERT_TRUE(T_Start(kNormal, kName)); });
            ASSERT_TRUE(test::Send(kNormal, test::Camera_Packets(2, 1, 3)));
        }
        card_.Start_Log();
        card_.fail_write_at = c.fail_write;
        card_.fail_read_at = c.fail_read;
        bool ok = true;
        Capture_Stdout([&] { ok = c.at_start ? T_Start(kNormal, kName) : T_Stop(kNormal, " "); });
        EXPECT_FALSE(ok) << c.what;
        EXPECT_EQ(Get_Io_Error(), 1) << c.what;
        if (c.at_start) {
            // The list counter stays: the next start uses the same slot.
            EXPECT_EQ(Streams_State().T_ENC[kNormal].my_gop.list, 0u) << c.what;
            card_.fail_write_at = card_.fail_read_at = 0;
            Capture_Stdout([&] { ASSERT_TRUE(T_Start(kNormal, kName)); });
            EXPECT_EQ(Streams_State().T_ENC[kNormal].list_slot, 0u) << c.what;
            EXPECT_EQ(Streams_State().T_ENC[kNormal].my_gop.start_code, kStartCodeBase + 2)
                << c.what;
        }
        TearDown();
    }
}

// T_Start waits for the engine start running on another thread, and gives
// up with a line when that stream's search ended without a position.
TEST_F(FileEntryTest, StartWaitsForThePositionSearch) {
    Restart();
    bool started = false;
    std::string out = Capture_Stdout([&] {
        std::thread recorder([&] { started = T_Start(kNormal, kName); });
        T_Init(4, 0, 1 << 20);
        recorder.join();
    });
    EXPECT_TRUE(started);
    EXPECT_EQ(Entry_At(card_, kNormal, 0).start_pos, Zone_State().zone_start[kNormal]);
    EXPECT_EQ(Streams_State().T_ENC[kNormal].my_gop.list, 1u);
}

TEST_F(FileEntryTest, StartGivesUpWhenTheSearchFailed) {
    Restart();
    card_.Start_Log();
    card_.fail_read_at = 2;  // the zone table read of stream 0's search, after the start's check
    bool started = true;
    std::string out = Capture_Stdout([&] {
        std::thread recorder([&] { started = T_Start(0, "EVENT_20261216_120000"); });
        T_Init(1, 0, 1 << 20);
        recorder.join();
    });
    EXPECT_FALSE(started);
    EXPECT_NE(out.find("T_Start: stream 0 has no position on the card\n"), std::string::npos);
    EXPECT_EQ(Entry_At(card_, 0, 0).start_pos, 0u);
}

TEST_F(FileEntryTest, DeleteMarksTheLowestMatchingSlot) {
    for (const char *name : {"REC_a_1", "REC_b_1", "REC_a_2"}) {
        Capture_Stdout([&] {
            ASSERT_TRUE(T_Start(kNormal, name));
            ASSERT_TRUE(T_Stop(kNormal, " "));
        });
    }
    card_.Start_Log();
    EXPECT_TRUE(Delete_File(kNormal, "REC_a"));
    EXPECT_STREQ(Entry_At(card_, kNormal, 0).name, "DEC_a_1");
    EXPECT_STREQ(Entry_At(card_, kNormal, 2).name, "REC_a_2");
    EXPECT_EQ(card_.opens, card_.closes);
    EXPECT_TRUE(Delete_File(kNormal, "")) << "an empty name marks the first slot";
    EXPECT_FALSE(Delete_File(kNormal, "REC_zzz"));
    EXPECT_FALSE(Delete_File(kNormal, (std::string(kName) + std::string(30, 'x')).c_str()));
    EXPECT_FALSE(Delete_File(4, ""));
    EXPECT_EQ(card_.opens, card_.closes);
    // An unreadable slot is passed over.
    card_.Start_Log();
    card_.fail_read_at = 2;
    EXPECT_TRUE(Delete_File(kNormal, "REC_a_2"));
    EXPECT_STREQ(Entry_At(card_, kNormal, 2).name, "DEC_a_2");
    // A mark that did not reach the card is reported.
    card_.Start_Log();
    card_.fail_write_at = 1;
    EXPECT_FALSE(Delete_File(kNormal, "REC_b_1"));
    EXPECT_STREQ(Entry_At(card_, kNormal, 1).name, "REC_b_1");
    EXPECT_EQ(Get_Io_Error(), 1);
    EXPECT_EQ(card_.opens, card_.closes);
    card_.fail_open = true;
    EXPECT_FALSE(Delete_File(kNormal, ""));
}

// A name that fills all 40 bytes of its entry, with no NUL behind it (as
// another recorder may leave it): Delete_File takes all 40 bytes of the
// name it is given. The lower slot holds a decoy that differs in the 40th
// byte only; a name one byte longer than the field matches nothing.
TEST_F(FileEntryTest, DeleteByANameThatFillsAllFortyBytes) {
    std::string full = "REC_20261216_120000_";
    full.append(20, 'x');
    ASSERT_EQ(full.size(), kEntryNameSize);
    std::string decoy = full;  // differs in the last byte only
    decoy.back() = 'y';
    std::string deleted = full;  // the deletion mark
    deleted.front() = 'D';
    Capture_Stdout([&] {
        for (int i = 0; i < 2; i++) {
            ASSERT_TRUE(T_Start(kNormal, kName));
            ASSERT_TRUE(T_Stop(kNormal, " "));
        }
    });
    auto name_at = [&](uint32_t slot) {
        const ListEntry e = Entry_At(card_, kNormal, slot);
        return std::string(e.name, kEntryNameSize);
    };
    {
        const int fd = Fs_Open_Card();
        ASSERT_GT(fd, 0);
        for (const auto &[slot, name] : {std::pair<uint32_t, std::string>{0, decoy}, {1, full}}) {
            uint8_t bytes[ListEntry::kSize];
            ASSERT_EQ(Read_List_Entry(kNormal, fd, slot, bytes, sizeof bytes), int{sizeof bytes});
            std::memcpy(bytes + ListEntry::kName, name.data(), kEntryNameSize);
            ASSERT_TRUE(Write_List_Entry(kNormal, fd, slot, bytes, sizeof bytes));
        }
        Fs_Close(fd);
    }
    ASSERT_EQ(name_at(0), decoy);
    ASSERT_EQ(name_at(1), full);

    std::string longer = full;
    longer.push_back('x');
    EXPECT_FALSE(Delete_File(kNormal, longer.c_str()));
    EXPECT_EQ(name_at(0), decoy);
    EXPECT_EQ(name_at(1), full);

    EXPECT_TRUE(Delete_File(kNormal, full.c_str()));
    EXPECT_EQ(name_at(0), decoy);
    EXPECT_EQ(name_at(1), deleted);
}

TEST_F(FileEntryTest, MediaInformationStaysForLaterFilesAndIsBounded) {
    F_INFO info{};
    info.text_len = 200;  // more than the 128 bytes of text
    std::memset(info.text, 'T', sizeof info.text);
    info.frame_rate[0] = 25;
    Capture_Stdout([&] {
        Set_File_Info(info);
        ASSERT_TRUE(T_Start(kNormal, "REC_1"));
        ASSERT_TRUE(T_Stop(kNormal, " "));
        ASSERT_TRUE(T_Start(kNormal, "REC_2"));
    });
    EXPECT_EQ(Streams_State().f_info.text_len, 128);
    ListEntry e = Entry_At(card_, kNormal, 1);
    EXPECT_EQ(e.text_len, 128);
    EXPECT_EQ(e.text[127], 'T');
    EXPECT_EQ(e.frame_rate[0], 25) << "in force for every later file";

    info = {};
    Capture_Stdout([&] { Set_File_Info(info); });
    EXPECT_EQ(Streams_State().f_info.text_len, 0);
    EXPECT_EQ(Streams_State().f_info.text[0], 'T') << "text_len 0 copies no text";
}

}  // namespace
}  // namespace vok
