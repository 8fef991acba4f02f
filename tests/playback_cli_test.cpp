// vokctl list and read against a card image recorded through the library:
// the listed lines, the played-back packet lines and how the playback
// ends; and read's card-failure ending on the in-memory card.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/cli.h"
#include "tests/support/engine_card.h"
#include "vok/chain/stream_state.h"
#include "vok/engine/engine.h"
#include "vok/records/coding.h"
#include "vok/records/layout.h"
#include "vok/records/records.h"
#include "vok/vok.h"
#include "vokctl/commands.h"

namespace vok {
namespace {

using test::HostRoot;
using test::kFormattedCardBytes;
using test::Run_Vokctl;
using test::RunResult;
using test::SentPacket;

// Every file recorded on stream 1, oldest first.
struct Recorded {
    std::string name;
    std::vector<SentPacket> packets;
};

class PlaybackCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        files_ = {{"REC_20261216_120000", test::Camera_Packets(3, 2, 71)},
                  {"REC_20261216_120100", test::Camera_Packets(7, 1, 72)}};
        // The recorder runs in a process of its own, on the card image
        // formatted with the unit's built-in identity, which read checks.
        RunResult rec = test::Run_In_Child([&] {
            setenv("VOK_ROOT", root_.Dir().c_str(), 1);
            if (!Fs_Format(4, 2, 3, 1, 0)) return 3;
            if (!T_Check() || !T_Init(4, 1, 1 << 20)) return 1;
            F_INFO info{};
            info.frame_rate[0] = 2;
            Set_File_Info(info);
            for (const Recorded &r : files_) {
                if (!test::Record_File(1, r.name, r.packets)) return 2;
            }
            Free_T_Edata();
            return 0;
        });
        ASSERT_EQ(rec.status, 0) << rec.out;
    }

    HostRoot root_{kFormattedCardBytes};
    std::vector<Recorded> files_;
};

uint32_t Total_Size(const std::vector<SentPacket> &packets) {
    uint32_t n = 0;
    for (const SentPacket &p : packets) {
        if (p.track <= 1) n += static_cast<uint32_t>(p.payload.size()) + 20;
    }
    return n;
}

TEST_F(PlaybackCliTest, ListPrintsTheStreamsFilesNewestFirst) {
    RunResult r = Run_Vokctl(root_, {"list", "1"});
    EXPECT_EQ(r.status, 0);
    char want[2][128];
    for (int i = 0; i < 2; i++) {
        const Recorded &f = files_[1 - i];
        uint32_t frames0 = 0;
        for (const SentPacket &p : f.packets) frames0 += p.track == 0 && p.f_type == 2;
        std::snprintf(want[i], sizeof want[i], "[1][%03d] %s %6u %6u", i, f.name.c_str(),
                      Total_Size(f.packets), frames0 / 2);
    }
    EXPECT_EQ(r.Lines(), (std::vector<std::string>{want[0], want[1]}));

    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"list", "2"}, {"list", "abc"}, {"list", "300", "extra"}}) {
        RunResult empty = Run_Vokctl(root_, args);
        EXPECT_EQ(empty.status, 0) << args[1];
        EXPECT_EQ(empty.out, "") << args[1];
    }
    RunResult usage = Run_Vokctl(root_, {"list"});
    EXPECT_EQ(usage.status, 255);
    EXPECT_EQ(usage.out, "list : wrong param\n");
}

// The lines of read that deliver a media packet, in order.
std::vector<std::string> Media_Lines(const std::vector<std::string> &lines) {
    std::vector<std::string> media;
    for (const std::string &l : lines) {
        if (l.rfind("[0][", 0) == 0 && l.find("f_type = 0,") == std::string::npos) {
            if (l.find("Size = 0") == std::string::npos) media.push_back(l);
        }
    }
    return media;
}

// The line read prints for each packet sent, with its aux1, types and size.
std::vector<std::string> Expected_Lines(const std::vector<SentPacket> &packets) {
    std::vector<std::string> want;
    for (const SentPacket &p : packets) {
        char line[128];
        std::snprintf(line, sizeof line, "[0][%u] Get f_type = %d, p_type = %d ,Size = %zu", p.aux1,
                      p.f_type, p.p_type, p.payload.size());
        want.push_back(line);
    }
    return want;
}

// read prints a line per packet of the file and ends on the end of the
// record with "Play back end " and exit 0.
TEST_F(PlaybackCliTest, ReadPlaysAFileBackPacketByPacket) {
    const Recorded &f = files_[1];
    RunResult r = Run_Vokctl(root_, {"read", f.name});
    EXPECT_EQ(r.status, 0) << r.out;
    auto lines = r.Lines();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "Play back start  ");
    EXPECT_EQ(lines[1], "mode : 1");
    EXPECT_EQ(lines.back(), "Play back end ");
    // Appended, not "literal" + string: g++ 12 at -O2 warns falsely
    // (-Wrestrict) on that operator+ for 32-bit ARM.
    std::string frames = " frame0 = ";
    frames += std::to_string(7 * 2);
    EXPECT_NE(std::find(lines.begin(), lines.end(), frames), lines.end()) << r.out;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[VOK2] T_PB_Init 1"), lines.end());
    EXPECT_EQ(Media_Lines(lines), Expected_Lines(f.packets));
    EXPECT_EQ(lines[lines.size() - 2], " ^^^^^^^^^^^^^    T_PB_Stop( )^^^^^^^ ");
    EXPECT_EQ(lines[lines.size() - 3].rfind("[2][", 0), 0u) << "the end-of-record call's line";
}

TEST_F(PlaybackCliTest, ReadOfAnotherStreamLetterAndOfAMissingFile) {
    // A first letter other than E, R, P and M plays from stream 0, where
    // nothing is recorded: the record ends at once.
    RunResult r = Run_Vokctl(root_, {"read", "X_nothing"});
    EXPECT_EQ(r.status, 0) << r.out;
    auto lines = r.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "mode : 0");
    EXPECT_NE(std::find(lines.begin(), lines.end(), " frame0 = 0"), lines.end());
    RunResult usage = Run_Vokctl(root_, {"read"});
    EXPECT_EQ(usage.status, 255);
    EXPECT_EQ(usage.out, "read : wrong param\n");
}

// One field of the recorded card changed, then list and read of the newer
// file through the command line. A file whose entry no longer matches its
// first GOP on the card (the ring recorded over it, or it is damaged) is
// neither listed nor played: read prints one line and exits -1. A packet
// header the reader passes over as damaged makes the end a failure.
struct DamageCase {
    const char *what;
    enum Where { kEntry, kSecondGop } where;  // the newer file's entry; its second GOP
    size_t offset;
    std::vector<uint8_t> bytes;
    int listed;  // lines of list 1
    std::string last;
};

std::vector<uint8_t> Le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

TEST_F(PlaybackCliTest, ReadOfADamagedOrRecordedOverFileFails) {
    const std::string name = files_[1].name;
    const uint64_t entry_at = uint64_t{layout::List_Base(1) + 1} * 512;
    const std::vector<uint8_t> entry = root_.Read_Card(entry_at, 512);
    const uint32_t start = Get_U32(entry.data() + ListEntry::kStartPos);
    const uint32_t older_start = Get_U32(
        root_.Read_Card(uint64_t{layout::List_Base(1)} * 512, 512).data() + ListEntry::kStartPos);
    const uint32_t second =
        Get_U32(root_.Read_Card(uint64_t{start} * 512, 48).data() + GopHeader::kNPos);
    const std::string over = name + " was recorded over: its recording is no longer on the card";
    const std::string damaged = "Play back incomplete: 1 damaged packets passed over";
    const size_t packet = GopHeader::kSize;  // the second GOP's first packet header
    const DamageCase cases[] = {
        {"the entry's start code", DamageCase::kEntry, ListEntry::kStartCode, Le32(0xA5A5A5EE), 1,
         over},
        {"the entry's start position: the older file's start", DamageCase::kEntry,
         ListEntry::kStartPos, Le32(older_start), 1, over},
        {"the entry's start position: inside the older file", DamageCase::kEntry,
         ListEntry::kStartPos, Le32(older_start + 1), 1, over},
        {"a packet marker", DamageCase::kSecondGop, packet, Le32(0xDCDCDCDD), 2, damaged},
        {"a packet's f_type of 9", DamageCase::kSecondGop, packet + 4, {9}, 2, damaged},
        {"a packet's track of 200", DamageCase::kSecondGop, packet + 6, {200}, 2, damaged},
        {"a packet's length of 0", DamageCase::kSecondGop, packet + 8, Le32(0), 2, damaged},
        {"a packet's length of 0xFFFFFFF0", DamageCase::kSecondGop, packet + 8, Le32(0xFFFFFFF0), 2,
         damaged},
    };
    for (const DamageCase &c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t at =
            (c.where == DamageCase::kEntry ? entry_at : uint64_t{second} * 512) + c.offset;
        const std::vector<uint8_t> before = root_.Read_Card(at, c.bytes.size());
        root_.Write_Card(at, c.bytes.data(), c.bytes.size());
        struct Restore {
            const HostRoot &root;
            uint64_t at;
            const std::vector<uint8_t> &bytes;
            ~Restore() { root.Write_Card(at, bytes.data(), bytes.size()); }
        } restore{root_, at, before};

        RunResult list = Run_Vokctl(root_, {"list", "1"});
        EXPECT_EQ(list.status, 0);
        EXPECT_EQ(static_cast<int>(list.Lines().size()), c.listed) << list.out;

        RunResult r = Run_Vokctl(root_, {"read", name});
        EXPECT_EQ(r.status, 255) << r.out;
        const auto lines = r.Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.last) << r.out;
        const long said = std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
            return l.find(name) != std::string::npos || l.find("damaged") != std::string::npos;
        });
        EXPECT_EQ(said, 1) << r.out;
        if (c.last == over) {
            // Nothing of the other file is played under the name.
            EXPECT_TRUE(Media_Lines(lines).empty()) << r.out;
        } else {
            EXPECT_EQ(lines[lines.size() - 2], "Play back end ");
        }
    }
}

TEST(PlaybackCliUnformattedTest, ReadOnACardWithoutTheIdentity) {
    HostRoot root(kFormattedCardBytes);
    RunResult r = Run_Vokctl(root, {"read", "REC_20261216_120000"});
    EXPECT_EQ(r.status, 0);
    auto lines = r.Lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(std::find(lines.begin(), lines.end(), " frame0 = 0"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), " frame1 = 0"), lines.end());
    EXPECT_EQ(lines.back(), "T_Check Fail ");
}

// A card recorded with the largest GOPs a card may hold (5,119,932 bytes of
// packets; key frames of 1.5 MB, other frames of 500 KB): read loads every
// GOP and delivers every packet, whatever limit its own process starts
// with, and ends as usual.
TEST(PlaybackCliLargeGopTest, ReadDeliversEveryPacketOfTheLargestGops) {
    HostRoot root(kFormattedCardBytes);
    const auto packets = test::Camera_Packets(3, 2, 73, 1500000);
    const std::string name = "REC_20261216_130000";
    RunResult rec = test::Run_In_Child([&] {
        setenv("VOK_ROOT", root.Dir().c_str(), 1);
        if (!Fs_Format(4, 2, 3, 1, 0)) return 3;
        if (!T_Check() || !T_Init(4, 1, kMaxEdataSize)) return 1;
        if (!test::Record_File(1, name, packets)) return 2;
        Free_T_Edata();
        return 0;
    });
    ASSERT_EQ(rec.status, 0) << rec.out;

    RunResult r = Run_Vokctl(root, {"read", name});
    EXPECT_EQ(r.status, 0);
    const auto lines = r.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Play back end ");
    for (const std::string &l : lines) {
        EXPECT_EQ(l.find("packet skip next"), std::string::npos) << l;
        EXPECT_EQ(l.find("f_type = 5, p_type = 3 ,Size = 0"), std::string::npos) << l;
    }
    EXPECT_EQ(Media_Lines(lines), Expected_Lines(packets));
}

// A packet the reader cannot hand out because it does not fit the packet
// buffer is passed over with placeholder values; read then does not end
// as a success: "Play back end ", a line with their number, exit -1.
class ReadBufferTest : public test::EngineTest {};

TEST_F(ReadBufferTest, PacketsLargerThanTheBufferMakeTheEndAFailure) {
    ASSERT_TRUE(Init());
    // Key frames of 300 and 307 bytes, other frames of 100 to 101.
    auto packets = test::Camera_Packets(4, 2, 82);
    test::Capture_Stdout([&] {
        ASSERT_TRUE(test::Record_File(1, "REC_20261216_120000", packets));
        Free_T_Edata();
    });
    struct Case {
        uint32_t cap;
        int status;
        std::string last;
    };
    const Case cases[] = {
        {308, 0, "Play back end "},  // every packet fits
        {307, -1, "Play back incomplete: 4 packets larger than the 307-byte buffer not read"},
        {200, -1, "Play back incomplete: 8 packets larger than the 200-byte buffer not read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cap);
        Restart();
        int status = 0;
        std::string out = test::Capture_Stdout(
            [&] { status = vokctl::Read_File_Packets("REC_20261216_120000", c.cap); });
        auto lines = test::Split_Lines(out);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(status, c.status) << out;
        EXPECT_EQ(lines.back(), c.last);
        if (c.status != 0) {
            EXPECT_EQ(lines[lines.size() - 2], "Play back end ");
        }
        // The packets that fit are delivered all the same.
        std::vector<SentPacket> fit;
        for (const SentPacket &p : packets) {
            if (p.payload.size() < c.cap) fit.push_back(p);
        }
        EXPECT_EQ(Media_Lines(lines), Expected_Lines(fit));
        EXPECT_EQ(Streams_State().T_Edata.buf, nullptr);
    }
}

// A card read that fails during playback ends read with the card error
// line and exit -1, T_Edata released.
class ReadFailureTest : public test::EngineTest {};

TEST_F(ReadFailureTest, ACardFailureEndsThePlayback) {
    ASSERT_TRUE(Init());
    auto packets = test::Camera_Packets(6, 1, 81);
    test::Capture_Stdout([&] {
        ASSERT_TRUE(test::Record_File(1, "REC_20261216_120000", packets));
        Free_T_Edata();
    });
    for (int fail_at : {1, 20, 30}) {
        Restart();
        card_.Start_Log();
        card_.fail_read_at = fail_at;
        char arg[] = "REC_20261216_120000";
        char *argv[] = {arg};
        int status = 0;
        std::string out = test::Capture_Stdout([&] { status = vokctl::Cmd_Read(1, argv); });
        auto lines = test::Split_Lines(out);
        ASSERT_FALSE(lines.empty());
        if (lines.back() == "T_Check Fail ") {
            EXPECT_EQ(status, 0) << fail_at;  // the failed read hit the identity check
            continue;
        }
        EXPECT_EQ(status, -1) << fail_at << out;
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], " Vok Read/Write   Error , Check SD Card  ") << fail_at;
        EXPECT_EQ(lines.back(), " ^^^^^^^^^^^^^    T_PB_Stop( )^^^^^^^ ") << fail_at;
        EXPECT_EQ(Streams_State().T_Edata.buf, nullptr) << fail_at;
        card_.fail_read_at = 0;
    }
}

}  // namespace
}  // namespace vok
