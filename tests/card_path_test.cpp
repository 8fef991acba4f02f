// A card named for the process (Set_Card_Path): every card access opens
// that path, read-only; nothing is written to it, whatever asks; its size
// is its own; the readers' check needs only the library name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/card_fixture.h"
#include "tests/support/cli.h"
#include "tests/support/memcard.h"
#include "vok/card/io.h"
#include "vok/maint/format.h"
#include "vok/maint/identity.h"
#include "vok/records/layout.h"
#include "vok/vok.h"

namespace vok {
namespace {

namespace fs = std::filesystem;
using test::Capture_Stdout;
using test::HostRoot;

class CardPathTest : public test::CardTest {
  protected:
    void TearDown() override {
        Clear_Card_Path();
        test::CardTest::TearDown();
    }
};

// A path that cannot name a card changes nothing.
TEST_F(CardPathTest, RefusedPathChangesNothing) {
    const std::string before = Card_Device_Path();
    const std::string too_long(4096, 'a');
    struct Case {
        const char *what;
        const char *path;
    };
    const Case cases[] = {{"null", nullptr}, {"empty", ""}, {"4096 bytes", too_long.c_str()}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Set_Card_Path(c.path), -1);
        EXPECT_EQ(Card_Device_Path(), before);
        EXPECT_FALSE(Card_Read_Only());
    }
    EXPECT_EQ(Set_Card_Path("/dev/sdz"), 0);
    EXPECT_EQ(Card_Device_Path(), "/dev/sdz");
    EXPECT_TRUE(Card_Read_Only());
}

// Every way of writing the card fails as a failed transfer, and nothing
// reaches the backend; reads go on.
TEST_F(CardPathTest, NothingReachesTheCardOnceNamed) {
    Install_Card();
    const uint8_t mark[4] = {1, 2, 3, 4};
    card_.Put(700 * 512, mark, sizeof mark);
    ASSERT_EQ(Set_Card_Path("/dev/sdz"), 0);
    card_.Start_Log();
    const int h = Fs_Open_Card();
    ASSERT_GT(h, 0);
    const uint8_t data[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(Fs_Write(h, 10, 0, data, sizeof data), 0);
    EXPECT_EQ(Get_Io_Error(), 1);
    EXPECT_FALSE(Fs_Write_Ok(h, 11, data, sizeof data));
    EXPECT_FALSE(Clear_Next_Gop(h, 12));
    EXPECT_FALSE(Fs_Flush(h));
    EXPECT_EQ(Fs_Reread_Partitions(h), -1);
    Fs_Sync_All();
    uint8_t back[4] = {};
    EXPECT_EQ(Fs_Read(h, 700, 0, back, 4), 4);
    EXPECT_EQ(0, std::memcmp(back, mark, 4));
    Fs_Close(h);
    EXPECT_EQ(card_.writes, 0);
    EXPECT_EQ(card_.flushes, 0);
    EXPECT_EQ(card_.sync_alls, 0);
    EXPECT_EQ(card_.rereads, 0);
    EXPECT_TRUE(card_.log.empty());
    Expect_Handles_Closed();
}

// The maintenance functions that write (a format, a partitioning) fail on a
// named card and leave it as it was.
TEST_F(CardPathTest, FormatAndPartitioningLeaveANamedCardAlone) {
    Install_Card();
    ASSERT_EQ(Set_Card_Path("/dev/sdz"), 0);
    card_.Start_Log();
    bool formatted = true, partitioned = true;
    Capture_Stdout([&] { formatted = Fs_Format(4, 2, 3, 1, 0); });
    Capture_Stdout([&] { partitioned = Fs_Partdisk(50); });
    EXPECT_FALSE(formatted);
    EXPECT_FALSE(partitioned);
    EXPECT_EQ(card_.writes, 0);
    EXPECT_TRUE(card_.log.empty());
}

// The CardHeader bytes of a unit: the library's name unless name is given,
// and company and model as given.
std::vector<uint8_t> Header(const char *name, const char *company, const char *model) {
    CardHeader h{};
    // A field holds its text's bytes, as many as fit; the rest stays zero.
    const auto put = [](auto &field, const char *text) {
        std::memcpy(field, text, std::min(std::strlen(text), sizeof field));
    };
    put(h.name, name);
    put(h.company, company);
    put(h.date, "2024-01-02");
    put(h.version, "V9");
    put(h.model, model);
    put(h.serial, "SN1");
    std::vector<uint8_t> bytes(CardHeader::kSize);
    Encode_Card_Header(h, std::span<uint8_t, CardHeader::kSize>(bytes.data(), CardHeader::kSize));
    return bytes;
}

// Reading a card needs the library's name in its header, nothing of the
// unit's identity; the identity comes back as the card's.
TEST_F(CardPathTest, ReadCheckNeedsOnlyTheLibraryName) {
    struct Case {
        const char *what;
        std::vector<uint8_t> header;  // empty: a blank card
        bool fail_open, fail_read;
        int result;
        const char *company, *model;
    };
    const Case cases[] = {
        {"this unit's card", Header("VOK_STORAGE", "Default_Company", "Default_Model"), false,
         false, 1, "Default_Company", "Default_Model"},
        {"another unit's card", Header("VOK_STORAGE", "OtherCo", "Cam \x1b[31m"), false, false, 1,
         "OtherCo", "Cam \x1b[31m"},
        {"full-width fields", Header("VOK_STORAGE", "ABCDEFGHIJKLMNOPQRST", "abcdefghijklmnopqrst"),
         false, false, 1, "ABCDEFGHIJKLMNOPQRST", "abcdefghijklmnopqrst"},
        {"another library's name", Header("OTHER_STORE", "Default_Company", "Default_Model"), false,
         false, 0, "", ""},
        {"a blank card", {}, false, false, 0, "", ""},
        {"a card that does not open", {}, true, false, -1, "", ""},
        {"a header that cannot be read", Header("VOK_STORAGE", "OtherCo", "M"), false, true, -1, "",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Blank_Card();
        Start_Process();
        if (!c.header.empty())
            card_.Put(uint64_t{layout::kCardHeaderSector} * 512, c.header.data(), c.header.size());
        card_.fail_open = c.fail_open;
        card_.fail_read_at = c.fail_read ? 1 : 0;
        VOK_CARD_ID id;
        std::memset(&id, 0x55, sizeof id);
        int result = 9;
        const std::string out = Capture_Stdout([&] { result = T_Check_Read(&id); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(out, "");
        EXPECT_STREQ(id.company, c.company);
        EXPECT_STREQ(id.model, c.model);
        EXPECT_EQ(Identity_State().check_mark.load(), c.result == 1 ? kCheckMarkRead : 0);
        EXPECT_EQ(Get_Io_Error(), c.fail_read ? 1 : 0);
        if (c.result == 1) {
            EXPECT_STREQ(id.date, "2024-01-02");
            EXPECT_STREQ(id.version, "V9");
            EXPECT_STREQ(id.serial, "SN1");
        }
        Expect_Handles_Closed();
    }
}

// A check for reading lets playback past its check, never recording; a
// full check afterwards still enables recording.
TEST_F(CardPathTest, ReadCheckDoesNotEnableRecording) {
    Install_Card();
    uint8_t h[CardHeader::kSize];
    Encode_Unit_Card_Header(0, h);  // this unit's own card: T_Check passes too
    card_.Put(uint64_t{layout::kCardHeaderSector} * 512, h, sizeof h);
    int read_check = 0;
    ASSERT_EQ(Capture_Stdout([&] { read_check = T_Check_Read(nullptr); }), "");
    ASSERT_EQ(read_check, 1);
    int8_t stopped = 0;
    bool recorded = true;
    EXPECT_EQ(Capture_Stdout([&] { recorded = T_Stop(0, " "); }),
              "Failed T_Check( ) function ()\n");
    EXPECT_FALSE(recorded);
    Capture_Stdout([&] { stopped = T_PB_Stop(); });
    EXPECT_EQ(stopped, 1);
    bool checked = false;
    Capture_Stdout([&] { checked = T_Check(); });
    EXPECT_TRUE(checked);
    EXPECT_EQ(Identity_State().check_mark.load(), kCheckMarkSet);
    Capture_Stdout([&] { read_check = T_Check_Read(nullptr); });
    EXPECT_EQ(read_check, 1);
    EXPECT_EQ(Identity_State().check_mark.load(),
              kCheckMarkSet);  // a read check never takes a full one back
}

// The open file descriptor's access mode, from /proc/self/fdinfo.
int Access_Mode(int fd) {
    std::string path = "/proc/self/fdinfo/";
    path += std::to_string(fd);
    std::ifstream f(path);
    std::string key;
    while (f >> key) {
        if (key == "flags:") {
            std::string octal;
            f >> octal;
            return static_cast<int>(std::strtol(octal.c_str(), nullptr, 8)) & O_ACCMODE;
        }
    }
    return -1;
}

// On the Linux backend the named card is the path given (not the host
// root's card), opened read-only; a 0444 image opens; its bytes and mtime
// stay as they were; its size is the file's.
TEST_F(CardPathTest, ImageIsOpenedReadOnlyAndKeptAsItWas) {
    HostRoot root(8 * test::kMiB);  // the host root's own card: not the one named
    HostRoot other(0);
    const fs::path image = other.Path("card.img");
    {
        std::ofstream f(image, std::ios::binary);
        std::vector<char> bytes(3 * test::kMiB, 0);
        std::memcpy(bytes.data() + 512 * 5, "named card", 10);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ASSERT_EQ(chmod(image.c_str(), 0444), 0);
    struct stat before {};
    ASSERT_EQ(stat(image.c_str(), &before), 0);
    setenv("VOK_ROOT", root.Dir().c_str(), 1);
    const int plain = Fs_Open_Card();  // read-write before a card is named
    ASSERT_GT(plain, 0);
    EXPECT_EQ(Access_Mode(plain), O_RDWR);
    Fs_Close(plain);

    ASSERT_EQ(Set_Card_Path(image.c_str()), 0);
    const int h = Fs_Open_Card();
    ASSERT_GT(h, 0);
    EXPECT_EQ(Access_Mode(h), O_RDONLY);
    char text[10] = {};
    EXPECT_EQ(Fs_Read(h, 5, 0, text, 10), 10);
    EXPECT_EQ(std::string(text, 10), "named card");
    const uint8_t data[4] = {7, 7, 7, 7};
    EXPECT_EQ(Fs_Write(h, 5, 0, data, 4), 0);
    Fs_Close(h);
    EXPECT_EQ(Read_Disk_Size(), 3 * 1024u);
    unsetenv("VOK_ROOT");

    struct stat after {};
    ASSERT_EQ(stat(image.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    std::ifstream f(image, std::ios::binary);
    f.seekg(512 * 5);
    char back[10] = {};
    f.read(back, 10);
    EXPECT_EQ(std::string(back, 10), "named card");
}

}  // namespace
}  // namespace vok
