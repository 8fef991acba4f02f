// File information read on a formatted in-memory card: the stored media
// information and counts, the GPS record, the G-sensor file and the user
// data, by name and by slot; a file that is not there; and the fetches
// that must never hand out stale bytes of T_Edata.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "tests/support/cli.h"
#include "tests/support/engine_card.h"
#include "vok/chain/stream_state.h"
#include "vok/maint/identity.h"
#include "vok/vok.h"

namespace vok {
namespace {

using test::Capture_Stdout;

// Checks the file information calls from end to end: the fixture records one short parking file
// through the encoder calls, restarts the engine and only then asks, so the answers have to come
// from the card. The G-sensor data comes back as a file under the host root, the rest through
// output arguments. Those arguments start from marker values, which lets a test tell a written
// zero from a field left alone. Tests set the identity mark between Record and the fetch, because
// the G-sensor and user data fetches depend on it.
constexpr uint8_t kMode = 2;
const char kName[] = "PARK_20261216_120000";

class FileInfoTest : public test::EngineTest {
  protected:
    void SetUp() override {
        // VOK_ROOT must name the host root before the engine starts, because gsensor.bin is
        // written beneath it. The card is the in-memory one, so the root is made with 0 card
        // bytes.
        root_ = std::make_unique<test::HostRoot>(0, false);
        setenv("VOK_ROOT", root_->Dir().c_str(), 1);
        EngineTest::SetUp();
        ASSERT_TRUE(Init());
    }
    void TearDown() override {
        // The reverse of SetUp: the engine goes down while VOK_ROOT and the root still stand, and
        // the variable is cleared before the root is released.
        EngineTest::TearDown();
        unsetenv("VOK_ROOT");
        root_.reset();
    }
    std::string Gsensor_Path() const { return root_->Path("mnt/mmc/gsensor.bin").string(); }
    bool Gsensor_Exists() const { return std::filesystem::exists(Gsensor_Path()); }

    // Records the file with media information, three G-sensor records and
    // user data of user_bytes, then starts a new process on the card.
    void Record(uint32_t user_bytes) {
        F_INFO info{};
        info.text_len = 4;
        std::memcpy(info.text, "note", 4);
        info.info1 = 3;
        info.frame_rate[0] = 30;
        info.frame_rate[1] = 15;
        info.param1[0] = 640;
        info.param2[1] = 360;
        auto packets = test::Camera_Packets(3, 2, 61);
        user_.assign(user_bytes, 0);
        // Byte 100 of this pattern is 700 mod 256 = 188, not the 0xEE filler (238), so a copy that
        // runs one byte past a limit of 100 is seen.
        for (size_t i = 0; i < user_.size(); i++) user_[i] = static_cast<uint8_t>(i * 7);
        Capture_Stdout([&] {
            Set_File_Info(info);
            // A failed ASSERT in here leaves only the lambda; Record itself still goes on to
            // Restart.
            ASSERT_TRUE(T_Start(kMode, kName));
            ASSERT_TRUE(test::Send(kMode, packets));
            for (int i = 0; i < 3; i++) {
                uint8_t rec[15];
                // The records are fifteen times 'A', 'B' and 'C', so their order can be checked in
                // gsensor.bin.
                std::memset(rec, 0x41 + i, sizeof rec);
                ASSERT_TRUE(T_Enc(kMode, 3, 1, 0, 15, rec, 0, 0, 0));
            }
            // With user_bytes 0 no user data packet is sent at all, the case that a fetch reports
            // as " user data size = 0".
            if (!user_.empty()) {
                ASSERT_TRUE(T_Enc(kMode, 0, 0, 4, static_cast<uint32_t>(user_.size()), user_.data(),
                                  0, 0, 0));
            }
            ASSERT_TRUE(T_Stop(kMode, " "));
            Free_T_Edata();
        });
        Restart();
    }

    // Output arguments of one fetch, preset to values that a successful fetch of this file does
    // not return. gps has no preset here; Get fills it. user holds 4096 bytes, so a user_cap
    // passed with it must not be larger.
    struct Info {
        F_INFO info{};
        uint16_t frame0 = 0xFFFF, frame1 = 0xFFFF;
        uint8_t gps[128];
        std::vector<uint8_t> user = std::vector<uint8_t>(4096, 0xEE);
        uint32_t size[2] = {1, 1};
        std::string out;
    };
    Info Get(const char *name, uint32_t user_cap = 4096, bool with_gps = true) {
        Info r;
        std::memset(r.gps, 0xEE, sizeof r.gps);
        r.out = Capture_Stdout([&] {
            Get_File_Info(name, &r.info, &r.frame0, &r.frame1, with_gps ? r.gps : nullptr,
                          r.user.data(), user_cap, r.size);
        });
        return r;
    }

    std::unique_ptr<test::HostRoot> root_;
    std::vector<uint8_t> user_;
};

TEST_F(FileInfoTest, EverythingStoredAboutAFile) {
    Record(1000);
    // Set by hand in place of an identity check; with 0 here the G-sensor and user data fetches
    // are refused.
    Identity_State().check_mark = kCheckMarkSet;
    Info r = Get(kName);
    EXPECT_EQ(r.info.text_len, 4);
    EXPECT_EQ(std::string(r.info.text, 4), "note");
    EXPECT_EQ(r.info.info1, 3);
    EXPECT_EQ(r.info.frame_rate[0], 30);
    EXPECT_EQ(r.info.frame_rate[1], 15);
    EXPECT_EQ(r.info.param1[0], 640);
    EXPECT_EQ(r.info.param2[1], 360);
    EXPECT_EQ(r.frame0, 9);
    EXPECT_EQ(r.frame1, 9);
    const ListEntry e = test::Entry_At(card_, kMode, 0);
    EXPECT_EQ(r.size[0], e.size[0]);
    EXPECT_EQ(r.size[1], e.size[0]) << "both values are the track-0 byte count";
    EXPECT_EQ(std::string(reinterpret_cast<char *>(r.gps), 7), "G$GPRMC");
    EXPECT_EQ(0, std::memcmp(r.gps, e.gps, 128));
    EXPECT_EQ(std::vector<uint8_t>(r.user.begin(), r.user.begin() + 1000), user_);
    EXPECT_EQ(r.user[1000], 0xEE) << "nothing past the payload";
    EXPECT_EQ(r.out.find(" user data size = 0"), std::string::npos);

    const std::string gsen = root_->Read_File("mnt/mmc/gsensor.bin");
    // A 4-byte tag, then the records back to back: 4 + 3 * 15 = 49 bytes, with the third record at
    // 4 + 2 * 15 = 34.
    ASSERT_EQ(gsen.size(), 4u + 3 * 15);
    EXPECT_EQ(gsen.substr(0, 4), "GSEN");
    EXPECT_EQ(gsen.substr(4, 15), std::string(15, 'A'));
    EXPECT_EQ(gsen.substr(34, 15), std::string(15, 'C'));
}

TEST_F(FileInfoTest, UserDataNeverRunsPastTheCallersBuffer) {
    Record(3000);
    Identity_State().check_mark = kCheckMarkSet;
    Info r = Get(kName, 100);
    EXPECT_EQ(std::vector<uint8_t>(r.user.begin(), r.user.begin() + 100),
              std::vector<uint8_t>(user_.begin(), user_.begin() + 100));
    EXPECT_EQ(r.user[100], 0xEE);
}

TEST_F(FileInfoTest, AFileThatIsNotThere) {
    Record(0);
    Identity_State().check_mark = kCheckMarkSet;
    Info r = Get("PARK_nothing");
    EXPECT_EQ(r.out, " user data size = 0\n");
    // The counts began as 0xFFFF and the sizes as 1, so these zeros were written by the call,
    // while the GPS and user buffers keep their filler.
    EXPECT_EQ(r.frame0, 0);
    EXPECT_EQ(r.frame1, 0);
    EXPECT_EQ(r.size[0], 0u);
    EXPECT_EQ(r.size[1], 0u);
    EXPECT_EQ(r.info.text_len, 0);
    EXPECT_EQ(r.gps[0], 0xEE) << "no GPS record";
    EXPECT_EQ(r.user[0], 0xEE);
    EXPECT_FALSE(Gsensor_Exists());
}

TEST_F(FileInfoTest, NullGpsBufferAndModeByName) {
    Record(0);
    Identity_State().check_mark = kCheckMarkSet;
    Info r = Get(kName, 4096, false);
    // A null GPS buffer costs a message but does not end the call: the user data step still runs
    // and reports its size.
    EXPECT_NE(r.out.find(" d_gps pointer is null or  sizse != 68 \n"), std::string::npos);
    EXPECT_NE(r.out.find(" user data size = 0\n"), std::string::npos);
    // A first letter other than R, P and M reads the event stream: the
    // parking file is not found there.
    Info x = Get("XARK_20261216_120000");
    EXPECT_EQ(x.frame0, 0);
}

TEST_F(FileInfoTest, BySlot) {
    Record(0);
    Identity_State().check_mark = kCheckMarkSet;
    Info r;
    r.out = Capture_Stdout([&] {
        Get_File_Info_By_Slot("P", 0, &r.info, &r.frame0, &r.frame1, r.gps, r.user.data(), 4096,
                              r.size);
    });
    EXPECT_EQ(r.frame0, 9);
    EXPECT_EQ(r.info.frame_rate[0], 30);
    Info none;
    Capture_Stdout([&] {
        // Record made a single file, which took slot 0, so slot 1 is an empty entry.
        Get_File_Info_By_Slot("P", 1, &none.info, &none.frame0, &none.frame1, none.gps,
                              none.user.data(), 4096, none.size);
    });
    EXPECT_EQ(none.frame0, 0);
    Capture_Stdout([&] {
        // A mode's list has slots 0 to 9999, so 10000 is the first one past its end.
        Get_File_Info_By_Slot("P", 10000, &none.info, &none.frame0, &none.frame1, none.gps,
                              none.user.data(), 4096, none.size);
    });
    EXPECT_EQ(none.frame0, 0) << "a slot beyond the region reads nothing";
}

// Before the identity check the positioning is refused: the G-sensor file
// is created but stays empty, and the user buffer keeps what it had,
// whatever T_Edata holds.
TEST_F(FileInfoTest, RefusedFetchesHandOutNothing) {
    Record(500);
    Identity_State().check_mark = 0;
    ASSERT_EQ(T_PB_Init(), 1);
    std::memset(Streams_State().T_Edata.buf, 0x5A, 4096);
    Info r = Get(kName);
    // The refusal concerns the G-sensor and user data fetches only; the frame counts still come
    // back.
    EXPECT_EQ(r.frame0, 9);
    EXPECT_TRUE(Gsensor_Exists());
    EXPECT_EQ(root_->Read_File("mnt/mmc/gsensor.bin"), "");
    EXPECT_EQ(r.user[0], 0xEE);
    EXPECT_NE(r.out.find("Failed T_Check( ) function ()"), std::string::npos);
}

// An entry whose user-data position names a GOP that opens with another
// packet (here the G-sensor block): nothing is copied.
TEST_F(FileInfoTest, AnotherPacketIsNotUserData) {
    Record(0);
    ListEntry e = test::Entry_At(card_, kMode, 0);
    ASSERT_NE(e.gsen_pos, 0u);
    e.user_pos = e.gsen_pos;
    e.user_size = 10;
    uint8_t b[ListEntry::kSize];
    Encode_List_Entry(e, b);
    // Slot 0 is the entry at the very start of the mode's list, so this replaces the entry of the
    // recorded file and no other.
    card_.Put(uint64_t{layout::List_Base(kMode)} * 512, b, sizeof b);
    Identity_State().check_mark = kCheckMarkSet;
    Info r = Get(kName);
    EXPECT_EQ(r.user[0], 0xEE);
    EXPECT_EQ(root_->Read_File("mnt/mmc/gsensor.bin").size(), 4u + 3 * 15);
}

TEST_F(FileInfoTest, GsensorFileThatCannotBeCreated) {
    Record(0);
    Identity_State().check_mark = kCheckMarkSet;
    // Without its directory gsensor.bin cannot be created. The call prints that and carries on, so
    // the user data line and the frame count still follow.
    std::filesystem::remove_all(root_->Path("mnt"));
    Info r = Get(kName);
    EXPECT_EQ(r.out, " Gsensor file open \t Fail \n user data size = 0\n");
    EXPECT_EQ(r.frame0, 9);
}

}  // namespace
}  // namespace vok
