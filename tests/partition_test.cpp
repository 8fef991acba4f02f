// Partitioning on the in-memory card: the partition sector byte for byte,
// the wipe of sectors 0..99, the numbered failure lines, the re-read
// retries, the geometry fallbacks and the size limit; Fs_Fatdisk's command
// lines through recording stand-ins for umount, mount and mkdosfs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/card_fixture.h"
#include "tests/support/memcard.h"
#include "vok/base/clock.h"
#include "vok/card/io.h"
#include "vok/maint/partition.h"
#include "vok/vok.h"

namespace vok {
namespace {

namespace fs = std::filesystem;
using test::Capture_Stdout;
using test::MemCard;
using test::MemCardScope;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kSector = 512;

std::vector<uint32_t> sleeps;
void Record_Sleep(uint32_t us) { sleeps.push_back(us); }

// The partition sector that Fs_Partdisk must leave: zero, the entry at 446,
// the signature.
std::vector<uint8_t> Expected_Sector0(const std::vector<uint8_t> &entry) {
    std::vector<uint8_t> s(kSector, 0);
    std::copy(entry.begin(), entry.end(), s.begin() + 446);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

// The 16 entry bytes for a partition at 63 of count sectors with the given
// CHS triples.
std::vector<uint8_t> Entry(std::vector<uint8_t> chs_first, std::vector<uint8_t> chs_last,
                           uint32_t count) {
    // Byte by byte: g++ 12 at -O2 takes inserting a range into the short
    // vector for an overflow (a false -Warray-bounds on 32-bit ARM).
    std::vector<uint8_t> e;
    e.reserve(16);
    e.push_back(0);
    for (uint8_t b : chs_first) e.push_back(b);
    e.push_back(0x83);
    for (uint8_t b : chs_last) e.push_back(b);
    for (uint32_t v : {63u, count})
        for (int i = 0; i < 4; i++) e.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return e;
}

class PartitionTest : public test::CardTest {
  protected:
    PartitionTest() : CardTest(512 * kMiB) {}
    void SetUp() override {
        CardTest::SetUp();
        sleeps.clear();
        Set_Sleep_Hook(Record_Sleep);
    }

    // Fills the sectors around the wiped area and the VOK area with a
    // pattern, so that any stray write shows.
    void Fill_Card(MemCard &c) {
        std::vector<uint8_t> junk(kSector, 0xEE);
        for (uint64_t s : {0ull, 1ull, 62ull, 63ull, 99ull, 100ull, 101ull, 204862ull, 339999ull,
                           340000ull, 340001ull, 393082ull, 400000ull})
            c.Put(s * kSector, junk.data(), junk.size());
    }

    void Expect_Outside_Untouched(const MemCard &c) {
        for (uint64_t s :
             {100ull, 101ull, 204862ull, 339999ull, 340000ull, 340001ull, 393082ull, 400000ull})
            EXPECT_EQ(c.Sector(s), std::vector<uint8_t>(kSector, 0xEE)) << "sector " << s;
        for (const auto &e : c.log) {
            if (e.kind == test::CardEvent::kWrite) {
                EXPECT_LE(e.pos + e.data.size(), 100 * kSector) << "write at " << e.pos;
            }
        }
    }
};

// The two geometries of the partition sector's description, and ones whose
// cylinder has bits 8 and 9 set or whose size fallback is used.
TEST_F(PartitionTest, PartitionSectorBytesFollowTheChsRule) {
    struct Case {
        const char *what;
        bool has_geometry;
        CardGeometry geometry;
        uint64_t card_bytes;
        std::vector<uint8_t> entry;
    };
    const Case cases[] = {
        {"4 heads, 16 sectors per track",
         true,
         {4, 16, 0, 0},
         512 * kMiB,
         {0x00, 0x03, 0x10, 0x00, 0x83, 0x03, 0x0F, 0x80, 0x3F, 0, 0, 0, 0x00, 0x20, 0x03, 0x00}},
        {"255 heads, 63 sectors per track",
         true,
         {255, 63, 0, 0},
         512 * kMiB,
         {0x00, 0x01, 0x01, 0x00, 0x83, 0xBF, 0x32, 0x0C, 0x3F, 0, 0, 0, 0x00, 0x20, 0x03, 0x00}},
        // Last sector 204862: track 3251, head 3, cylinder 812 = 0x32C.
        {"4 heads, 63 sectors: cylinder bits 8 and 9",
         true,
         {4, 63, 0, 0},
         512 * kMiB,
         Entry({0x01, 0x01, 0x00}, {0x03, 0xF2, 0x2C}, 204800)},
        // More than 63 sectors per track: the sector keeps to six bits and
        // the cylinder bits stay clean. First sector 63: sector 64 -> 0x00.
        // Last 204862: track 803 (sector 98 -> 0x22), head 3, cylinder 200.
        {"4 heads, 255 sectors: sector kept to six bits",
         true,
         {4, 255, 0, 0},
         512 * kMiB,
         Entry({0x00, 0x00, 0x00}, {0x03, 0x22, 0xC8}, 204800)},
        // No geometry: 1 head, size 65599 sectors kept to 16 bits = 63.
        {"size fallback, 1 head",
         false,
         {},
         (65536 + 63) * kSector,
         Entry({0x00, 0x01, 0x01}, {0x00, 0x32, 0xB3}, 204800)},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        test::Reset_Library();
        Set_Sleep_Hook(Record_Sleep);
        MemCard c(tc.card_bytes);
        c.has_geometry = tc.has_geometry;
        c.geometry = tc.geometry;
        Fill_Card(c);
        MemCardScope scope(c);
        c.Start_Log();
        bool ok = false;
        std::string out = Capture_Stdout([&] { ok = Fs_Partdisk(100); });
        EXPECT_TRUE(ok);
        EXPECT_EQ(out, "part Disk Ok \n");
        EXPECT_EQ(c.Sector(0), Expected_Sector0(tc.entry));
        for (uint64_t s = 1; s < 100; s++) ASSERT_TRUE(c.Is_Zero(s * kSector, kSector)) << s;
        if (tc.card_bytes == 512 * kMiB) Expect_Outside_Untouched(c);
        EXPECT_EQ(c.opens, c.closes);
    }
}

// Wipe (ten 5,120-byte blocks, flushed), the empty signed sector, the
// sector with the entry, the re-read between two machine-wide syncs, and
// the final flush.
TEST_F(PartitionTest, WritesInOrderAndSettles) {
    Fill_Card(card_);
    MemCardScope scope(card_);
    card_.Start_Log();
    bool ok = false;
    Capture_Stdout([&] { ok = Fs_Partdisk(100); });
    ASSERT_TRUE(ok);

    using K = test::CardEvent::Kind;
    std::vector<K> kinds;
    for (const auto &e : card_.log) kinds.push_back(e.kind);
    std::vector<K> want(10, K::kWrite);
    want.insert(want.end(), {K::kFlush, K::kWrite, K::kWrite, K::kSyncAll, K::kSyncAll, K::kFlush});
    EXPECT_EQ(kinds, want);
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(card_.log[i].pos, i * 10 * kSector);
        EXPECT_EQ(card_.log[i].data.size(), 10 * kSector);
    }
    EXPECT_EQ(card_.log[11].pos, 0u);
    EXPECT_EQ(card_.log[11].data.size(), kSector);
    EXPECT_EQ(card_.log[12].data.size(), kSector);
    // After the first partition-sector write the card holds no partition.
    EXPECT_EQ(card_.Image_After(11).Sector(0), Expected_Sector0(std::vector<uint8_t>(16, 0)));
    EXPECT_EQ(card_.rereads, 1);
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{2000000, 2000000, 10000}));
    EXPECT_EQ(card_.opens, 2);
    EXPECT_EQ(card_.closes, 2);
    Expect_Outside_Untouched(card_);
}

// Writes: 1..10 the wipe, 11 the empty sector, 12 the entry.
TEST_F(PartitionTest, NumberedFailureLines) {
    struct Case {
        const char *what;
        void (*arm)(MemCard &);
        bool result;
        const char *out;
        bool sector0_has_entry;
    };
    const Case cases[] = {
        {"card cannot be opened", [](MemCard &c) { c.fail_open = true; }, false, "", false},
        {"empty sector write fails", [](MemCard &c) { c.fail_write_at = 11; }, false,
         "1end Part disk \n", false},
        {"empty sector write torn", [](MemCard &c) { c.short_write_at = 11, c.short_bytes = 100; },
         false, "1end Part disk \n", false},
        {"empty sector seek fails", [](MemCard &c) { c.fail_seek_at = 11; }, false,
         "Fs_Write lseek64 error \n1end Part disk \n", false},
        {"entry write fails", [](MemCard &c) { c.fail_write_at = 12; }, false, "2end Part disk \n",
         false},
        {"entry write torn", [](MemCard &c) { c.short_write_at = 12, c.short_bytes = 300; }, false,
         "2end Part disk \n", false},
        {"re-read refused six times", [](MemCard &c) { c.reread_failures = 6; }, false,
         "3end Part disk \n", true},
        {"failed wipe write is not tested", [](MemCard &c) { c.fail_write_at = 3; }, true,
         "part Disk Ok \n", true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        test::Reset_Library();
        Set_Sleep_Hook(Record_Sleep);
        MemCard c(512 * kMiB);
        Fill_Card(c);
        MemCardScope scope(c);
        c.Start_Log();
        tc.arm(c);
        bool ok = !tc.result;
        std::string out = Capture_Stdout([&] { ok = Fs_Partdisk(100); });
        EXPECT_EQ(ok, tc.result);
        EXPECT_EQ(out, tc.out);
        EXPECT_EQ(c.opens, c.closes);
        bool has_entry = c.Get(446 + 12, 4) == std::vector<uint8_t>{0x00, 0x20, 0x03, 0x00};
        EXPECT_EQ(has_entry, tc.sector0_has_entry);
        if (!tc.result && tc.out[0] != '3') {
            EXPECT_EQ(c.rereads, 0);
        }
        Expect_Outside_Untouched(c);
    }
}

TEST_F(PartitionTest, RereadGivesUpAfterSixAttemptsEveryCall) {
    card_.reread_failures = 12;
    MemCardScope scope(card_);
    for (int call = 1; call <= 2; call++) {
        SCOPED_TRACE(call);
        card_.Start_Log();
        sleeps.clear();
        bool ok = true;
        std::string out = Capture_Stdout([&] { ok = Fs_Partdisk(100); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(out, "3end Part disk \n");
        EXPECT_EQ(card_.rereads, 6);
        EXPECT_EQ(sleeps, (std::vector<uint32_t>{2000000, 1000, 1000, 1000, 1000, 1000}));
        EXPECT_EQ(card_.sync_alls, 1);  // none after giving up
        EXPECT_EQ(card_.opens, card_.closes);
    }
}

TEST_F(PartitionTest, RereadSucceedingOnTheSixthAttempt) {
    card_.reread_failures = 5;
    MemCardScope scope(card_);
    card_.Start_Log();
    bool ok = false;
    std::string out = Capture_Stdout([&] { ok = Fs_Partdisk(100); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, "part Disk Ok \n");
    EXPECT_EQ(card_.rereads, 6);
    EXPECT_EQ(sleeps,
              (std::vector<uint32_t>{2000000, 1000, 1000, 1000, 1000, 1000, 2000000, 10000}));
    EXPECT_EQ(card_.sync_alls, 2);
}

// A sector size other than 512 is noted; the partition entry counts in the
// device's own sectors, so a size that would carry the FAT partition into
// the VOK area, or a sector larger than the 2,048-byte buffer, is refused
// before anything is written.
TEST_F(PartitionTest, SectorSizeNoteAndLimits) {
    struct Case {
        int reported;
        bool answers;
        int size_mib;
        bool result;
        const char *out;
        size_t write_len;  // of the partition-sector writes; 0: nothing written
    };
    const Case cases[] = {
        {512, true, 100, true, "part Disk Ok \n", 512},
        {512, false, 100, true, "part Disk Ok \n", 512},  // no answer: 512 stays
        {1024, true, 50, true, "Note: sector size is 1024 (not 512)\npart Disk Ok \n", 1024},
        {2048, true, 20, true, "Note: sector size is 2048 (not 512)\npart Disk Ok \n", 2048},
        {1024, true, 100, false,
         "Note: sector size is 1024 (not 512)\n"
         "Fs_Partdisk: 100 MiB at sector size 1024 refused, the FAT partition would reach "
         "sector 340000\n",
         0},
        {4096, true, 100, false,
         "Note: sector size is 4096 (not 512)\nFs_Partdisk: sector size 4096 not supported\n", 0},
        {256, true, 100, false,
         "Note: sector size is 256 (not 512)\nFs_Partdisk: sector size 256 not supported\n", 0},
        {65536, true, 100, false,
         "Note: sector size is 0 (not 512)\nFs_Partdisk: sector size 0 not supported\n", 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.reported);
        SCOPED_TRACE(tc.size_mib);
        test::Reset_Library();
        Set_Sleep_Hook(Record_Sleep);
        MemCard c(512 * kMiB);
        c.sector_size = tc.reported;
        c.sector_size_ok = tc.answers;
        Fill_Card(c);
        MemCardScope scope(c);
        c.Start_Log();
        bool ok = !tc.result;
        std::string out = Capture_Stdout([&] { ok = Fs_Partdisk(tc.size_mib); });
        EXPECT_EQ(ok, tc.result);
        EXPECT_EQ(out, tc.out);
        EXPECT_EQ(c.opens, c.closes);
        if (tc.write_len == 0) {
            EXPECT_EQ(c.writes, 0);
            EXPECT_EQ(c.Sector(0), std::vector<uint8_t>(kSector, 0xEE));
        } else {
            ASSERT_EQ(c.Write_Count(), 12u);
            EXPECT_EQ(c.log[11].data.size(), tc.write_len);
            EXPECT_EQ(c.log[12].data.size(), tc.write_len);
            EXPECT_EQ(
                Decode_Part_Entry(std::span<const uint8_t, 16>(c.Get(446, 16).data(), 16)).count,
                static_cast<uint32_t>(tc.size_mib) * 2048);
        }
        Expect_Outside_Untouched(c);
    }
}

// Every way to a 0 in the geometry ends in the 255/63 translation.
TEST_F(PartitionTest, ZeroGeometryUsesTheFallback) {
    struct Case {
        const char *what;
        bool has_geometry;
        CardGeometry geometry;
        bool size_ok;
        uint64_t card_bytes;
    };
    const Case cases[] = {
        {"neither geometry nor size", false, {}, false, 512 * kMiB},
        {"0 heads reported", true, {0, 63, 0, 0}, true, 512 * kMiB},
        {"0 sectors per track reported", true, {16, 0, 0, 0}, true, 512 * kMiB},
        {"64 MiB size truncates to 0", false, {}, true, 64 * kMiB},
        {"512 MiB size truncates to 0", false, {}, true, 512 * kMiB},
    };
    const auto want = Expected_Sector0(
        {0x00, 0x01, 0x01, 0x00, 0x83, 0xBF, 0x32, 0x0C, 0x3F, 0, 0, 0, 0x00, 0x20, 0x03, 0x00});
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        test::Reset_Library();
        Set_Sleep_Hook(Record_Sleep);
        MemCard c(tc.card_bytes);
        c.has_geometry = tc.has_geometry;
        c.geometry = tc.geometry;
        c.size_ok = tc.size_ok;
        MemCardScope scope(c);
        bool ok = false;
        std::string out = Capture_Stdout([&] { ok = Fs_Partdisk(100); });
        EXPECT_TRUE(ok);
        EXPECT_EQ(out, "part Disk Ok \n");
        EXPECT_EQ(c.Sector(0), want);
        EXPECT_EQ(Partition_State().disk_geometry.heads, 255);
        EXPECT_EQ(Partition_State().disk_geometry.sectors, 63);
    }
}

// Set_Part_Entry before any geometry query (disk_geometry still 0/0).
TEST_F(PartitionTest, PartEntryBeforeAnyGeometryQuery) {
    ASSERT_EQ(Partition_State().disk_geometry.heads, 0);
    Partition_State().partition_sector[446 + 16 * 3] = 0x80;  // boot byte stays as it is
    EXPECT_TRUE(Set_Part_Entry(3, 63, 204800, 0x0C));
    PartEntry e = Decode_Part_Entry(
        std::span<const uint8_t, 16>(Partition_State().partition_sector + 446 + 48, 16));
    EXPECT_EQ(e.boot, 0x80);
    EXPECT_EQ(e.type, 0x0C);
    EXPECT_EQ(e.first, 63u);
    EXPECT_EQ(e.count, 204800u);
    EXPECT_EQ(std::vector<uint8_t>(e.chs_last.begin(), e.chs_last.end()),
              (std::vector<uint8_t>{0xBF, 0x32, 0x0C}));
    for (size_t i = 0; i < 446 + 48; i++) ASSERT_EQ(Partition_State().partition_sector[i], 0) << i;
}

TEST_F(PartitionTest, LittleEndianHelpersAndEntryRecord) {
    uint8_t buf[512] = {};
    EXPECT_EQ(Put_Le32(buf + 8, 0x11223344), buf + 8);
    EXPECT_EQ(std::vector<uint8_t>(buf + 8, buf + 12),
              (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(Set_Mbr_Sign(buf), buf);
    EXPECT_EQ(buf[510], 0x55);
    EXPECT_EQ(buf[511], 0xAA);

    PartEntry e{0x80, {1, 2, 3}, 0x83, {4, 5, 6}, 0x01020304, 0xA0B0C0D0};
    uint8_t enc[16];
    Encode_Part_Entry(e, enc);
    EXPECT_EQ(std::vector<uint8_t>(enc, enc + 16),
              (std::vector<uint8_t>{0x80, 1, 2, 3, 0x83, 4, 5, 6, 0x04, 0x03, 0x02, 0x01, 0xD0,
                                    0xC0, 0xB0, 0xA0}));
    PartEntry d = Decode_Part_Entry(enc);
    EXPECT_EQ(d.first, e.first);
    EXPECT_EQ(d.count, e.count);
    EXPECT_EQ(d.boot, 0x80);
    EXPECT_EQ(d.chs_last[2], 6);
}

// The FAT partition must end below the VOK area: 1 to 165 MiB.
TEST_F(PartitionTest, SizeOutsideOneTo165MiBIsRefusedUntouched) {
    for (int size : {0, -1, -100, 166, 250, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(size);
        test::Reset_Library();
        MemCard c(512 * kMiB);
        Fill_Card(c);
        MemCardScope scope(c);
        c.Start_Log();
        bool ok = true;
        std::string out = Capture_Stdout([&] { ok = Fs_Partdisk(size); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(out, "Fs_Partdisk: " + std::to_string(size) +
                           " MiB refused, the FAT partition must be 1 to 165 MiB\n");
        EXPECT_EQ(c.opens, 0);
        EXPECT_EQ(c.writes, 0);
        EXPECT_EQ(c.Sector(0), std::vector<uint8_t>(kSector, 0xEE));
    }
    for (int size : {1, 165}) {
        SCOPED_TRACE(size);
        test::Reset_Library();
        Set_Sleep_Hook(Record_Sleep);
        MemCard c(512 * kMiB);
        Fill_Card(c);
        MemCardScope scope(c);
        c.Start_Log();
        bool ok = false;
        Capture_Stdout([&] { ok = Fs_Partdisk(size); });
        EXPECT_TRUE(ok);
        PartEntry e = Decode_Part_Entry(std::span<const uint8_t, 16>(c.Get(446, 16).data(), 16));
        EXPECT_EQ(e.count, static_cast<uint32_t>(size) * 2048);
        EXPECT_LT(e.first + e.count - 1, 340000u);
        Expect_Outside_Untouched(c);
    }
}

// ---------------------------------------------------------------------------
// Fs_Fatdisk: umount, mkdosfs and mount are recording stand-ins. The host
// root's name holds a blank, a semicolon and a command substitution, which a
// shell would split or run; the stand-ins see every path as one argument.

std::string command_log;  // where the stand-ins and the sleep hook record

void Log_Sleep(uint32_t us) { std::ofstream(command_log, std::ios::app) << "sleep " << us << "\n"; }

// One run of Fs_Fatdisk and what it must leave.
struct FatdiskCase {
    struct Line {
        int at;            // index in the log; below 0 counted from its end
        const char *line;  // "<rel>" stands for rel under the host root
    };
    const char *name;
    bool marker = false;         // mnt/mmc/vok.cfg present
    bool partition_one = false;  // dev/mmcblk0p1 present
    bool mkdosfs = true;         // the formatter present under the host root
    int reread_failures = 0;
    int force = 1;
    uint32_t size = 100;
    const char *out;                 // what it prints
    size_t log_size;                 // commands and sleeps logged
    bool log_size_at_least = false;  // log_size is a minimum
    std::vector<Line> log = {};
    bool card_untouched = false;   // the card not even opened
    uint32_t entry_count = 0;      // partition 1's sectors (0: not checked)
    bool check_sector_0 = false;   // with entry_count 0: sector 0 left as it was
    bool far_sector_kept = false;  // sector 340000 left as it was
};

void PrintTo(const FatdiskCase &c, std::ostream *os) { *os << c.name; }

class FatdiskTest : public test::CardTest, public ::testing::WithParamInterface<FatdiskCase> {
  protected:
    FatdiskTest() : CardTest(512 * kMiB) {}
    void SetUp() override {
        CardTest::SetUp();
        std::string tmpl = (fs::temp_directory_path() / "vok fat;$(touch pwned).XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ / "mnt/mmc");
        fs::create_directories(root_ / "dev");
        command_log = (root_ / "commands.log").string();
        Stand_In("fake bin/umount", "umount");
        Stand_In("fake bin/mount", "mount");
        Stand_In("bin/mkdosfs", "mkdosfs");
        const char *path = std::getenv("PATH");
        saved_path_ = path ? path : "";
        const char *vr = std::getenv("VOK_ROOT");
        had_root_ = vr != nullptr;
        saved_root_ = vr ? vr : "";
        // Only the stand-ins are on PATH: a mkdosfs looked up on PATH
        // instead of under the host root would not be found.
        setenv("PATH", (root_ / "fake bin").c_str(), 1);
        setenv("VOK_ROOT", root_.c_str(), 1);
        Set_Sleep_Hook(Log_Sleep);
        Fill();
    }

    void TearDown() override {
        setenv("PATH", saved_path_.c_str(), 1);
        if (had_root_)
            setenv("VOK_ROOT", saved_root_.c_str(), 1);
        else
            unsetenv("VOK_ROOT");
        CardTest::TearDown();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void Stand_In(const std::string &rel, const std::string &name) {
        fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n"
                            "{ printf '%s' '"
                         << name
                         << "'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'; } "
                            ">> \"$VOK_ROOT/commands.log\"\n";
        fs::permissions(p, fs::perms::owner_all);
    }

    void Fill() {
        std::vector<uint8_t> junk(kSector, 0xEE);
        for (uint64_t s : {0ull, 63ull, 340000ull}) card_.Put(s * kSector, junk.data(), kSector);
    }

    void Touch(const std::string &rel) { std::ofstream(root_ / rel) << "x"; }

    std::vector<std::string> Log() const {
        std::ifstream f(command_log);
        std::vector<std::string> lines;
        for (std::string l; std::getline(f, l);) lines.push_back(l);
        return lines;
    }

    std::string R(const std::string &rel) const { return (root_ / rel).string(); }
    // text with every "<rel>" replaced by R(rel).
    std::string Expand(const std::string &text) const {
        std::string out;
        for (size_t i = 0; i < text.size();) {
            const size_t open = text.find('<', i);
            const size_t close = open == std::string::npos ? open : text.find('>', open);
            if (close == std::string::npos) {
                out += text.substr(i);
                break;
            }
            out += text.substr(i, open - i) + R(text.substr(open + 1, close - open - 1));
            i = close + 1;
        }
        return out;
    }

    uint32_t Entry_Count() const {
        return Decode_Part_Entry(std::span<const uint8_t, 16>(card_.Get(446, 16).data(), 16)).count;
    }

    fs::path root_;
    std::string saved_path_, saved_root_;
    bool had_root_ = false;
};

// Forced with partition 1 present, for a partition of size MiB: partition
// 1 gets count sectors (0: sector 0 is left as it was), then the formatter
// and the mount run.
FatdiskCase Size_Case(const char *name, uint32_t size, uint32_t count, const char *out) {
    return {.name = name,
            .partition_one = true,
            .size = size,
            .out = out,
            .log_size = 3,
            .log_size_at_least = true,
            .log = {{0, "umount [<mnt/mmc>]"}, {-2, "mkdosfs [-F] [32] [<dev/mmcblk0p1>]"}},
            .entry_count = count,
            .check_sector_0 = true};
}

// What Fs_Fatdisk(force, size) does on the card and under the host root. In
// the expected lines "<rel>" stands for the path rel under the host root;
// an index below 0 counts from the end of the log.
const FatdiskCase kFatdiskCases[] = {
    // The marker present and not forced: nothing is run, the card is not
    // even opened.
    {.name = "MarkerPresentAndNotForcedChangesNothing",
     .marker = true,
     .force = 0,
     .out = "fat patition ok\n",
     .log_size = 0,
     .card_untouched = true},
    // Forced even with the marker present; partition 1 present: format and
    // mount the partition, without a label.
    {.name = "ForcedRebuildFormatsPartitionOne",
     .marker = true,
     .partition_one = true,
     .force = 1,
     .out = "part Disk Ok \n",
     .log_size = 7,
     .log = {{0, "umount [<mnt/mmc>]"},
             {1, "sleep 100000"},
             {2, "sleep 2000000"},
             {3, "sleep 2000000"},
             {4, "sleep 10000"},
             {5, "mkdosfs [-F] [32] [<dev/mmcblk0p1>]"},
             {6, "mount [-t] [vfat] [<dev/mmcblk0p1>] [<mnt/mmc>]"}},
     .entry_count = 204800,
     .far_sector_kept = true},
    // No marker: rebuilt even unforced. No partition node: the whole card
    // gets a labelled FAT32 volume.
    {.name = "MissingPartitionOneFormatsTheWholeCard",
     .force = 0,
     .out = "part Disk Ok \n",
     .log_size = 7,
     .log = {{0, "umount [<mnt/mmc>]"},
             {5, "mkdosfs [-F] [32] [-L] [N40GVOK] [<dev/mmcblk0>]"},
             {6, "mount [-t] [vfat] [<dev/mmcblk0>] [<mnt/mmc>]"}}},
    // The FAT partition is at most 100 MiB; a size Fs_Partdisk refuses
    // leaves sector 0 alone and the rebuild goes on.
    Size_Case("Size250IsCappedAt100MiB", 250, 204800, "part Disk Ok \n"),
    Size_Case("SizeUint32MaxIsCappedAt100MiB", UINT32_MAX, 204800, "part Disk Ok \n"),
    Size_Case("Size100IsTaken", 100, 204800, "part Disk Ok \n"),
    Size_Case("Size50IsTaken", 50, 102400, "part Disk Ok \n"),
    Size_Case("Size0IsRefusedAndTheRebuildGoesOn", 0, 0,
              "Fs_Partdisk: 0 MiB refused, the FAT partition must be 1 to 165 MiB\n"),
    // A failed partitioning is reported by its own line; the formatter and
    // the mount still run, and a formatter that cannot be started stops
    // nothing. Exactly one mount after the formatter that could not start:
    // the child that failed to start it ended at once instead of running on.
    {.name = "FailuresDoNotStopTheRebuild",
     .mkdosfs = false,
     .reread_failures = 6,
     .force = 1,
     .out = "3end Part disk \n",
     .log_size = 9,
     .log = {{0, "umount [<mnt/mmc>]"},
             {1, "sleep 100000"},
             {2, "sleep 2000000"},
             {3, "sleep 1000"},
             {4, "sleep 1000"},
             {5, "sleep 1000"},
             {6, "sleep 1000"},
             {7, "sleep 1000"},
             {8, "mount [-t] [vfat] [<dev/mmcblk0>] [<mnt/mmc>]"}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, FatdiskTest, ::testing::ValuesIn(kFatdiskCases),
                         [](const ::testing::TestParamInfo<FatdiskCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_P(FatdiskTest, RebuildsTheFatVolume) {
    const FatdiskCase &c = GetParam();
    if (c.marker) Touch("mnt/mmc/vok.cfg");
    if (c.partition_one) Touch("dev/mmcblk0p1");
    if (!c.mkdosfs) fs::remove(root_ / "bin/mkdosfs");
    card_.reread_failures = c.reread_failures;
    const std::vector<uint8_t> junk(kSector, 0xEE);  // what Fill() put in sector 0
    MemCardScope scope(card_);
    card_.Start_Log();
    int r = -1;
    std::string out = Capture_Stdout([&] { r = Fs_Fatdisk(c.force, c.size); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, c.out);
    const auto log = Log();
    if (c.log_size_at_least) {
        ASSERT_GE(log.size(), c.log_size);
    } else {
        ASSERT_EQ(log.size(), c.log_size) << ::testing::PrintToString(log);
    }
    for (const FatdiskCase::Line &l : c.log) {
        const size_t at =
            l.at < 0 ? log.size() - static_cast<size_t>(-l.at) : static_cast<size_t>(l.at);
        EXPECT_EQ(log[at], Expand(l.line)) << "log line " << l.at;
    }
    if (c.card_untouched) {
        EXPECT_EQ(card_.opens, 0);
        EXPECT_EQ(card_.writes, 0);
    }
    if (c.entry_count) {
        EXPECT_EQ(Entry_Count(), c.entry_count);
    } else if (c.check_sector_0) {
        EXPECT_EQ(card_.Sector(0), junk);
    }
    if (c.far_sector_kept) {
        EXPECT_EQ(card_.Sector(340000), junk);
    }
    EXPECT_FALSE(fs::exists(root_ / "pwned"));
}

}  // namespace
}  // namespace vok
