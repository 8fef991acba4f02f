// Sector I/O: positions, the all-or-nothing results and the sticky error flag.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <filesystem>

#include <cstring>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/card_fixture.h"
#include "tests/support/cli.h"
#include "tests/support/memcard.h"
#include "vok/card/card.h"
#include "vok/card/io.h"
#include "vok/vok.h"

namespace vok {
namespace {

using test::Capture_Stdout;
using test::MemCard;
using test::MemCardScope;

class IoTest : public test::CardTest {
  protected:
    IoTest() : CardTest(64 * 1024 * 1024 * 4ULL) {}
};

TEST_F(IoTest, WriteLandsAtSectorTimes512PlusOffset) {
    MemCardScope scope(card_);
    card_.Start_Log();
    int h = Fs_Open_Card();
    ASSERT_GT(h, 0);
    uint8_t data[48];
    for (int i = 0; i < 48; i++) data[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(Fs_Write(h, 340001, 0, data, 48), 48);
    ASSERT_EQ(card_.log.size(), 1u);
    EXPECT_EQ(card_.log[0].pos, 174080512u);
    EXPECT_EQ(Fs_Write(h, 10, 100, data, 4), 4);
    EXPECT_EQ(card_.log[1].pos, 10u * 512 + 100);
    uint8_t back[48] = {};
    EXPECT_EQ(Fs_Read(h, 340001, 0, back, 48), 48);
    EXPECT_EQ(0, memcmp(back, data, 48));
    EXPECT_TRUE(Fs_Close(h));
    EXPECT_EQ(Get_Io_Error(), 0);
}

TEST_F(IoTest, SeekFailurePrintsOneLineAndErrorStaysSet) {
    MemCardScope scope(card_);
    int h = Fs_Open_Card();
    uint8_t buf[16] = {};
    card_.fail_seek_at = 1;
    int r = -1;
    std::string out = Capture_Stdout([&] { r = Fs_Write(h, 5, 0, buf, 16); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, "Fs_Write lseek64 error \n");
    EXPECT_EQ(Get_Io_Error(), 1);
    EXPECT_EQ(card_.writes, 0);

    card_.fail_seek_at = 3;
    out = Capture_Stdout([&] {
        EXPECT_EQ(Fs_Read(h, 5, 0, buf, 16), 16);  // succeeds, flag stays
        EXPECT_EQ(Fs_Read(h, 5, 0, buf, 16), 0);
    });
    EXPECT_EQ(out, "Fs_Read lseek64 error \n");
    EXPECT_EQ(Get_Io_Error(), 1);
    EXPECT_EQ(Fs_Read(h, 5, 0, buf, 16), 16);
    EXPECT_EQ(Get_Io_Error(), 1);
}

// Failed, short and torn transfers all report 0, set the flag and print nothing.
TEST_F(IoTest, FailedAndShortTransfersReportZeroSilently) {
    struct Case {
        const char *what;
        void (*arm)(MemCard &);
        bool write;
    };
    const Case cases[] = {
        {"failed read", [](MemCard &c) { c.fail_read_at = 1; }, false},
        {"short read", [](MemCard &c) { c.short_read_at = 1, c.short_bytes = 100; }, false},
        {"failed write", [](MemCard &c) { c.fail_write_at = 1; }, true},
        {"torn write", [](MemCard &c) { c.short_write_at = 1, c.short_bytes = 100; }, true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        test::Reset_Library();
        MemCard c(1 << 20);
        tc.arm(c);
        MemCardScope scope(c);
        int h = Fs_Open_Card();
        uint8_t buf[512];
        memset(buf, 0x5A, sizeof buf);
        int r = -1;
        std::string out = Capture_Stdout(
            [&] { r = tc.write ? Fs_Write(h, 1, 0, buf, 512) : Fs_Read(h, 1, 0, buf, 512); });
        EXPECT_EQ(r, 0);
        EXPECT_EQ(out, "");
        EXPECT_EQ(Get_Io_Error(), 1);
        if (tc.write && c.short_write_at) {
            // A torn write leaves the bytes that did reach the card.
            EXPECT_EQ(c.Get(512, 100), std::vector<uint8_t>(100, 0x5A));
            EXPECT_TRUE(c.Is_Zero(612, 412));
        }
    }
}

// The read-ahead hint: handed to the backend in bytes, never a transfer,
// never the error flag; refused where there is nothing to hint.
struct HintSeen {
    int calls = 0;
    int handle = 0;
    uint64_t pos = 0, len = 0;
    int answer = 0;
};
HintSeen g_hint;
int Record_Hint(int handle, uint64_t pos, uint64_t len) {
    g_hint.calls++;
    g_hint.handle = handle;
    g_hint.pos = pos;
    g_hint.len = len;
    return g_hint.answer;
}

TEST_F(IoTest, WillNeedHintsBytesOfTheBackendAndNeverFails) {
    struct Case {
        const char *what;
        int handle;
        uint64_t sector, bytes;
        int answer;
        bool taken;
        int calls;
    };
    const Case cases[] = {
        {"taken", 5, 100, 4096, 0, true, 1},
        {"refused by the backend", 5, 7, 512, -1, false, 1},
        {"no handle", 0, 100, 4096, 0, false, 0},
        {"no bytes", 5, 100, 0, 0, false, 0},
        {"a sector past 64 bits of bytes", 5, UINT64_MAX / 256, 512, 0, false, 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        test::Reset_Library();
        CardOps ops = Linux_Card_Ops();
        ops.will_need = Record_Hint;
        Set_Card_Ops(&ops);
        g_hint = HintSeen{};
        g_hint.answer = tc.answer;
        std::string out = Capture_Stdout(
            [&] { EXPECT_EQ(Fs_Will_Need(tc.handle, tc.sector, tc.bytes), tc.taken); });
        Set_Card_Ops(nullptr);
        EXPECT_EQ(out, "");
        EXPECT_EQ(Get_Io_Error(), 0);
        EXPECT_EQ(g_hint.calls, tc.calls);
        if (tc.calls > 0) {
            EXPECT_EQ(g_hint.handle, tc.handle);
            EXPECT_EQ(g_hint.pos, tc.sector * 512);
            EXPECT_EQ(g_hint.len, tc.bytes);
        }
    }
    // A backend without read-ahead (the in-memory card) refuses the hint
    // and counts no transfer.
    test::Reset_Library();
    MemCard c(1 << 20);
    c.fail_read_at = 1;  // a transfer would fail and set the flag
    MemCardScope scope(c);
    const int h = Fs_Open_Card();
    EXPECT_FALSE(Fs_Will_Need(h, 1, 512));
    EXPECT_EQ(Get_Io_Error(), 0);
    uint8_t buf[512];
    EXPECT_EQ(Fs_Read(h, 1, 0, buf, 512), 0);  // the first transfer is still the one armed to fail
    Fs_Close(h);
}

TEST_F(IoTest, ReadPastCardEndComesUpShort) {
    MemCard small(1 << 20);
    MemCardScope scope(small);
    int h = Fs_Open_Card();
    uint8_t buf[1024];
    std::string out = Capture_Stdout([&] { EXPECT_EQ(Fs_Read(h, 2047, 0, buf, 1024), 0); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(Get_Io_Error(), 1);
}

TEST_F(IoTest, ZeroLengthTransferReturnsZeroAndKeepsFlagClear) {
    MemCardScope scope(card_);
    int h = Fs_Open_Card();
    uint8_t buf[1];
    EXPECT_EQ(Fs_Write(h, 1, 0, buf, 0), 0);
    EXPECT_EQ(Fs_Read(h, 1, 0, buf, 0), 0);
    EXPECT_EQ(Get_Io_Error(), 0);
}

TEST_F(IoTest, NegativeLengthNeverReachesTheCard) {
    MemCardScope scope(card_);
    int h = Fs_Open_Card();
    uint8_t buf[1];
    EXPECT_EQ(Fs_Write(h, 1, 0, buf, -5), 0);
    EXPECT_EQ(Fs_Read(h, 1, 0, buf, -5), 0);
    EXPECT_EQ(card_.transfers, 0);
    EXPECT_EQ(Get_Io_Error(), 1);
}

TEST_F(IoTest, CloseOfHandleZeroDoesNothing) {
    MemCardScope scope(card_);
    EXPECT_TRUE(Fs_Close(0));
    EXPECT_EQ(card_.closes, 0);
}

TEST_F(IoTest, OpenFailureIsNegativeAndSilent) {
    card_.fail_open = true;
    MemCardScope scope(card_);
    std::string out = Capture_Stdout([] { EXPECT_LT(Fs_Open_Card(), 0); });
    EXPECT_EQ(out, "");
}

TEST_F(IoTest, ClearNextGopZeroesOnly48Bytes) {
    MemCardScope scope(card_);
    std::vector<uint8_t> full(512, 0xEE);
    card_.Put(400000ULL * 512, full.data(), full.size());
    int h = Fs_Open_Card();
    EXPECT_TRUE(Clear_Next_Gop(h, 400000));
    EXPECT_TRUE(card_.Is_Zero(400000ULL * 512, 48));
    EXPECT_EQ(card_.Get(400000ULL * 512 + 48, 464), std::vector<uint8_t>(464, 0xEE));
    card_.fail_write_at = card_.writes + 1;
    EXPECT_FALSE(Clear_Next_Gop(h, 400001));
    card_.short_write_at = card_.writes + 1;
    card_.short_bytes = 10;
    EXPECT_FALSE(Fs_Write_Ok(h, 400002, full.data(), 512));
    EXPECT_TRUE(Fs_Write_Ok(h, 400003, full.data(), 512));
}

TEST_F(IoTest, FlushIsLoggedAsBarrier) {
    MemCardScope scope(card_);
    card_.Start_Log();
    int h = Fs_Open_Card();
    uint8_t b[4] = {1, 2, 3, 4};
    Fs_Write(h, 1, 0, b, 4);
    EXPECT_TRUE(Fs_Flush(h));
    Fs_Write(h, 2, 0, b, 4);
    EXPECT_EQ(card_.Writes_Before_Flush(1), 1u);
    MemCard cut = card_.Image_After(1);
    EXPECT_EQ(cut.Get(512, 4), std::vector<uint8_t>({1, 2, 3, 4}));
    EXPECT_TRUE(cut.Is_Zero(1024, 4));
}

}  // namespace
}  // namespace vok

namespace vok {
namespace {

// The Linux backend on a card image answers the block-device requests as a
// plain disk would.
TEST(LinuxCardTest, CardImageAnswersAsAPlainDisk) {
    test::Reset_Library();
    test::HostRoot root(8 * test::kMiB);
    int h = Fs_Open(root.Card().c_str());
    ASSERT_GT(h, 0);
    int ss = 0;
    unsigned long sectors = 0;
    CardGeometry geo{};
    EXPECT_EQ(Fs_Sector_Size(h, &ss), 0);
    EXPECT_EQ(ss, 512);
    EXPECT_EQ(Fs_Size_Sectors(h, &sectors), 0);
    EXPECT_EQ(sectors, 16384u);
    EXPECT_EQ(Fs_Geometry(h, &geo), -1);
    EXPECT_EQ(Fs_Reread_Partitions(h), 0);
    const uint8_t data[4] = {9, 8, 7, 6};
    EXPECT_EQ(Fs_Write(h, 100, 2, data, 4), 4);
    EXPECT_TRUE(Fs_Flush(h));
    EXPECT_EQ(root.Read_Card(100 * 512 + 2, 4), std::vector<uint8_t>({9, 8, 7, 6}));
    uint8_t buf[1024];
    EXPECT_EQ(Fs_Read(h, 16383, 0, buf, 1024), 0);  // runs past the end
    EXPECT_EQ(Get_Io_Error(), 1);
    Fs_Close(h);
    EXPECT_LT(Fs_Open(root.Path("dev/missing").c_str()), 0);
    test::Reset_Library();
}

// On a card image the hint is taken, past its end too, and the bytes read
// after it are the card's.
TEST(LinuxCardTest, WillNeedOnACardImageLeavesItsBytes) {
    test::Reset_Library();
    test::HostRoot root(8 * test::kMiB);
    const int h = Fs_Open(root.Card().c_str());
    ASSERT_GT(h, 0);
    const uint8_t data[4] = {1, 2, 3, 4};
    ASSERT_EQ(Fs_Write(h, 200, 0, data, 4), 4);
    EXPECT_TRUE(Fs_Will_Need(h, 200, 64 * 1024));
    EXPECT_TRUE(Fs_Will_Need(h, 16383, 1 << 20));  // runs past the end: the kernel clips it
    uint8_t buf[4] = {};
    EXPECT_EQ(Fs_Read(h, 200, 0, buf, 4), 4);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), std::vector<uint8_t>({1, 2, 3, 4}));
    Fs_Close(h);
    EXPECT_FALSE(Fs_Will_Need(h, 200, 512));  // a closed handle
    EXPECT_EQ(Get_Io_Error(), 0);
    test::Reset_Library();
}

// A card image is a disk of fixed size: the file's length when it was
// opened. Transfers that pass the end come up short or fail; the file never
// grows, not even when it grew after the open.
TEST(LinuxCardTest, CardImageNeverGrows) {
    test::Reset_Library();
    test::HostRoot root(8 * test::kMiB);
    const uint64_t size = 8 * test::kMiB;
    int h = Fs_Open(root.Card().c_str());
    ASSERT_GT(h, 0);
    std::vector<uint8_t> data(1024, 0x5A);
    struct Case {
        const char *what;
        uint64_t sector;
        int length;
        int result;
        uint64_t landed;  // bytes of the transfer that reached the image
    };
    const Case cases[] = {
        {"the last sector", 16383, 512, 512, 512},
        {"across the end", 16383, 1024, 0, 512},
        {"at the end", 16384, 512, 0, 0},
        {"far past the end", 1ULL << 30, 512, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test::Reset_Library();
        std::vector<uint8_t> zeros(512, 0);
        root.Write_Card(size - 512, zeros.data(), 512);
        std::string out = Capture_Stdout(
            [&] { EXPECT_EQ(Fs_Write(h, c.sector, 0, data.data(), c.length), c.result); });
        EXPECT_EQ(out, "");
        EXPECT_EQ(Get_Io_Error(), c.result == c.length ? 0 : 1);
        EXPECT_EQ(std::filesystem::file_size(root.Card()), size);
        EXPECT_EQ(root.Read_Card(size - 512, 512),
                  std::vector<uint8_t>(512, c.landed > 0 ? 0x5A : 0));
        uint8_t buf[1024];
        EXPECT_EQ(Fs_Read(h, c.sector, 0, buf, c.length), c.result);
    }

    // The image grown by someone else after the open: still the old size.
    const uint8_t tail[4] = {1, 2, 3, 4};
    root.Write_Card(size + 512, tail, sizeof tail);
    unsigned long sectors = 0;
    EXPECT_EQ(Fs_Size_Sectors(h, &sectors), 0);
    EXPECT_EQ(sectors, 16384u);
    uint8_t buf[4];
    EXPECT_EQ(Fs_Read(h, 16385, 0, buf, 4), 0);
    EXPECT_EQ(Fs_Write(h, 16385, 0, tail, 4), 0);
    EXPECT_EQ(std::filesystem::file_size(root.Card()), size + 516);
    Fs_Close(h);

    // A new open takes the new size.
    h = Fs_Open(root.Card().c_str());
    ASSERT_GT(h, 0);
    EXPECT_EQ(Fs_Size_Sectors(h, &sectors), 0);
    EXPECT_EQ(sectors, 16385u);
    EXPECT_EQ(Fs_Read(h, 16385, 0, buf, 4), 4);
    Fs_Close(h);
    test::Reset_Library();
}

// The Linux backend on card images past 2 and 4 GiB, as on the camera's
// 32-bit board: the size in sectors is exact, and a sector far past 4 GiB
// is written and read where it lies.
TEST(LinuxCardTest, LargeCardImagesAreSizedAndReachedInSixtyFourBits) {
    const uint64_t kGiB = 1024 * test::kMiB;
    const uint64_t sizes[] = {test::kMiB, 3 * kGiB, 16 * kGiB + 3 * 512};
    for (uint64_t bytes : sizes) {
        SCOPED_TRACE(bytes);
        test::HostRoot root(bytes, false);
        const CardOps &ops = Linux_Card_Ops();
        const int fd = ops.open(root.Card().c_str());
        ASSERT_GE(fd, 0);
        unsigned long sectors = 0;
        EXPECT_EQ(ops.size_sectors(fd, &sectors), 0);
        EXPECT_EQ(uint64_t{sectors}, bytes / 512);

        const uint64_t pos = bytes - 512;
        std::vector<uint8_t> data(512), back(512, 0);
        for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + 1);
        EXPECT_EQ(ops.write_at(fd, pos, data.data(), data.size()), 512);
        EXPECT_EQ(ops.read_at(fd, pos, back.data(), back.size()), 512);
        EXPECT_EQ(back, data);
        ops.close(fd);
        EXPECT_EQ(root.Read_Card(pos, 512), data);
    }
}

}  // namespace
}  // namespace vok
