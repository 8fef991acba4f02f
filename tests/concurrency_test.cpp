// Threads of one process meeting on one card, as a recorder application
// has them: one thread records while others list every stream, look up
// names, read file information and play a stopped file back; a file start
// beside the engine start that repairs a cut file; and the card lock that
// keeps an engine start off a card another program is writing. Run under
// ThreadSanitizer in CI (-DVOK_TSAN=ON).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cli.h"
#include "tests/support/engine_card.h"
#include "vok/card/card_lock.h"
#include "vok/engine/engine.h"
#include "vok/records/records.h"
#include "vok/state.h"
#include "vok/vok.h"

namespace vok {
namespace {

using test::Capture_Stdout;
using test::SentPacket;

constexpr uint8_t kMode = 1;
const char kStopped[] = "REC_20261216_110000";

std::string Recorded_Name(int i) {
    char name[40];
    std::snprintf(name, sizeof name, "REC_20261216_12%02d00", i);
    return name;
}

class ConcurrencyTest : public test::EngineTest {};

// The threads on a card image through the Linux backend: no lock of the
// in-memory card orders their transfers, so ThreadSanitizer sees every
// access the library itself leaves unordered.
class ImageConcurrencyTest : public test::CardTest {
  protected:
    void SetUp() override {
        root_.Write_File("root/bbox_base.ini",
                         "[vok]\ncompany=Default_Company\ndate=Default_Day\nversion=Default_V\n"
                         "model=Default_Model\nserial=Default_S\n");
        ASSERT_EQ(test::Run_Vokctl(root_, {"format"}).status, 0);
        setenv("VOK_ROOT", root_.Dir().c_str(), 1);
        CardTest::SetUp();
    }
    void TearDown() override {
        CardTest::TearDown();
        unsetenv("VOK_ROOT");
    }
    void Restart() { test::Reset_Library(); }
    test::HostRoot root_{test::kProgramCardBytes};
};

// The names Read_File_List hands out for mode, after Get_File_List.
std::vector<std::string> List_Names(uint8_t mode) {
    const uint32_t n = Get_File_List(mode);
    std::vector<std::string> names;
    if (n == 0) return names;
    std::vector<char[40]> raw(n);
    std::vector<ListItem> items(n);
    std::vector<uint32_t> slots(n);
    const uint32_t got = Read_File_List(mode, n, raw.data(), items.data(), slots.data());
    for (uint32_t i = 0; i < got && i < n; i++) names.emplace_back(raw[i], strnlen(raw[i], 40));
    return names;
}

TEST_F(ImageConcurrencyTest, ReadersBesideTheRecorderSeeOnlyWhatIsOnTheCard) {
    const std::vector<SentPacket> stopped = test::Camera_Packets(4, 3, 7);
    constexpr int kFiles = 4;
    std::vector<std::vector<SentPacket>> sent;
    for (int i = 0; i < kFiles; i++) sent.push_back(test::Camera_Packets(5, 4, 100 + i));

    std::set<std::string> known = {kStopped};
    for (int i = 0; i < kFiles; i++) known.insert(Recorded_Name(i));

    std::atomic<bool> recording{true};
    std::atomic<int> listings{0}, lookups{0}, playbacks{0};
    std::string list_fault, lookup_fault, play_fault;
    bool recorded = true;

    Capture_Stdout([&] {
        ASSERT_TRUE(T_Check());
        ASSERT_TRUE(T_Init(4, 1, 1 << 20));
        ASSERT_TRUE(test::Record_File(kMode, kStopped, stopped));
        const uint32_t stopped_pos = Find_File_Start(kMode, kStopped);
        ASSERT_NE(stopped_pos, 0u);

        std::thread recorder([&] {
            for (int i = 0; i < kFiles && recorded; i++) {
                recorded = test::Record_File(kMode, Recorded_Name(i), sent[i]);
            }
            recording = false;
        });
        std::thread lister([&] {
            do {
                for (uint8_t m = 0; m < 4; m++) {
                    for (const std::string &name : List_Names(m)) {
                        if (m != kMode || known.count(name) == 0) list_fault = "listed " + name;
                    }
                }
                listings++;
            } while (recording);
        });
        std::thread finder([&] {
            do {
                uint8_t entry[512] = {};
                if (Find_File_Entry(kMode, kStopped, entry) != 1 ||
                    std::strncmp(reinterpret_cast<char *>(entry), kStopped, 40) != 0) {
                    lookup_fault = "entry of the stopped file not found";
                }
                if (Find_File_Start(kMode, kStopped) != stopped_pos) {
                    lookup_fault = "start of the stopped file moved";
                }
                lookups++;
            } while (recording);
        });
        std::thread player([&] {
            do {
                F_INFO info{};
                uint16_t frame0 = 0, frame1 = 0;
                uint32_t size[2] = {};
                Get_File_Info(kStopped, &info, &frame0, &frame1, nullptr, nullptr, 0, size);
                if (frame0 == 0) play_fault = "file information without frames";
                const test::Playback p = test::Play_From(kMode, stopped_pos);
                if (test::Media_Of(p.packets) != test::Media_Of(stopped)) {
                    play_fault = "playback beside the recorder differs from what was sent";
                }
                playbacks++;
            } while (recording);
        });
        recorder.join();
        lister.join();
        finder.join();
        player.join();
    });
    EXPECT_TRUE(recorded);
    EXPECT_EQ(list_fault, "");
    EXPECT_EQ(lookup_fault, "");
    EXPECT_EQ(play_fault, "");
    EXPECT_GT(listings.load(), 0);
    EXPECT_GT(lookups.load(), 0);
    EXPECT_GT(playbacks.load(), 0);

    // Every file the recorder finished plays back as it was sent.
    Restart();
    Capture_Stdout([&] {
        ASSERT_TRUE(T_Check());
        ASSERT_TRUE(T_Init(4, 1, 1 << 20));
        const std::vector<std::string> listed = List_Names(kMode);
        EXPECT_EQ(listed.size(), known.size());
        for (int i = 0; i < kFiles; i++) {
            const uint32_t pos = Find_File_Start(kMode, Recorded_Name(i).c_str());
            ASSERT_NE(pos, 0u) << Recorded_Name(i);
            EXPECT_EQ(test::Media_Of(test::Play_From(kMode, pos).packets), test::Media_Of(sent[i]))
                << Recorded_Name(i);
        }
    });
}

// A file start on another thread waits until the engine start is done with
// its stream, the repair of the stream's cut file included: the new file
// neither races the repair for T_Edata and the entry image nor takes the
// slot being repaired.
TEST_F(ImageConcurrencyTest, FileStartBesideAnEngineStartThatRepairs) {
    const std::vector<SentPacket> cut = test::Camera_Packets(6, 3, 11);
    const std::vector<SentPacket> next = test::Camera_Packets(3, 3, 12);
    Capture_Stdout([&] {
        ASSERT_TRUE(T_Check());
        ASSERT_TRUE(T_Init(4, 1, 1 << 20));
        ASSERT_TRUE(T_Start(kMode, "REC_20261216_100000"));
        ASSERT_TRUE(test::Send(kMode, cut));  // no stop: the power fails
    });
    Restart();
    bool recorded = false;
    bool started = false;
    Capture_Stdout([&] {
        std::thread recorder(
            [&] { recorded = test::Record_File(kMode, "REC_20261216_100500", next); });
        started = T_Check() && T_Init(4, 1, 1 << 20);
        recorder.join();
    });
    ASSERT_TRUE(started);
    ASSERT_TRUE(recorded);
    const auto entry = [](uint32_t slot) {
        uint8_t raw[ListEntry::kSize] = {};
        Capture_Stdout([&] { Read_File_Entry(kMode, slot, raw); });
        return Decode_List_Entry(std::span<const uint8_t, ListEntry::kSize>(raw));
    };
    const ListEntry repaired = entry(0);
    const ListEntry fresh = entry(1);
    EXPECT_STREQ(repaired.name, "REC_20261216_100000");
    EXPECT_GT(repaired.frame[0], 0);  // recounted from its GOPs on the card
    EXPECT_STREQ(fresh.name, "REC_20261216_100500");
    EXPECT_NE(fresh.start_pos, repaired.start_pos);
    Capture_Stdout([&] {
        EXPECT_EQ(test::Media_Of(test::Play_From(kMode, fresh.start_pos).packets),
                  test::Media_Of(next));
    });
}

// The card lock against other programs: an engine start that may write
// waits for it, and gives up with one line and nothing written; one that
// opens no stream takes none; a lock that comes free within the wait is
// taken and kept.
TEST_F(ConcurrencyTest, EngineStartWaitsForTheCardLock) {
    lib.card_lock.wait_ms = 200;
    card_.locked_elsewhere = true;
    card_.Start_Log();
    // A file start waiting on another thread gives up with the engine
    // start instead of waiting for a position that never comes.
    bool started = true;
    std::thread waiting([&] { started = T_Start(kMode, "REC_x"); });
    EXPECT_FALSE(Init(4, 1));
    waiting.join();
    EXPECT_FALSE(started);
    EXPECT_NE(last_out_.find(std::string(kCardInUseLine) + "\n"), std::string::npos);
    EXPECT_EQ(card_.writes, 0);
    EXPECT_EQ(card_.opens, 0);
    EXPECT_EQ(Streams_State().T_Edata.buf, nullptr);
    EXPECT_EQ(lib.card_lock.fd.load(), -1);

    EXPECT_TRUE(Init(0, 0)) << "an engine start that opens no stream reads only";
    EXPECT_EQ(lib.card_lock.fd.load(), -1);

    lib.card_lock.wait_ms = 5000;
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard<std::mutex> hold(test::Mem_Card_Mutex());
        card_.locked_elsewhere = false;
    });
    EXPECT_TRUE(Init(4, 1));
    other.join();
    EXPECT_GE(lib.card_lock.fd.load(), 0);
    EXPECT_EQ(card_.locks_held, 1);
    EXPECT_TRUE(test::Record_File(kMode, "REC_20261216_130000", test::Camera_Packets(2, 2, 3)));
    EXPECT_TRUE(Init(4, 1)) << "a second engine start keeps the lock it holds";
    EXPECT_EQ(card_.locks_held, 1);
}

}  // namespace
}  // namespace vok
