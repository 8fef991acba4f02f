// vokctl fdisk on card images under the host root: the partition sector,
// the wiped head, the untouched VOK area, the done and error lines with
// their exit statuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/cli.h"
#include "vok/maint/partition.h"

namespace vok {
namespace {

namespace fs = std::filesystem;
using test::HostRoot;
using test::kMiB;
using test::Run_Vokctl;

constexpr uint64_t kSector = 512;

// Sectors that the partitioning must leave as they were.
constexpr uint64_t kKept[] = {100, 101, 204862, 339999, 340000, 340001, 393082, 393087, 400000};

void Fill(const HostRoot &root) {
    std::vector<uint8_t> junk(kSector, 0xEE);
    for (uint64_t s = 0; s < 100; s += 7) root.Write_Card(s * kSector, junk.data(), kSector);
    for (uint64_t s : kKept) root.Write_Card(s * kSector, junk.data(), kSector);
}

void Expect_Partitioned(const HostRoot &root) {
    // A card image reports no geometry and its size (1,048,576 sectors)
    // truncates to 0 in 16 bits, so the CHS fields follow 255/63.
    std::vector<uint8_t> want(kSector, 0);
    const uint8_t entry[] = {0x00, 0x01, 0x01, 0x00, 0x83, 0xBF, 0x32, 0x0C,
                             0x3F, 0x00, 0x00, 0x00, 0x00, 0x20, 0x03, 0x00};
    std::copy(std::begin(entry), std::end(entry), want.begin() + 446);
    want[510] = 0x55;
    want[511] = 0xAA;
    EXPECT_EQ(root.Read_Card(0, kSector), want);

    auto raw = root.Read_Card(446, 16);
    PartEntry e = Decode_Part_Entry(std::span<const uint8_t, 16>(raw.data(), 16));
    EXPECT_EQ(e.first, 63u);
    EXPECT_EQ(e.count, 204800u);

    EXPECT_EQ(root.Read_Card(kSector, 99 * kSector), std::vector<uint8_t>(99 * kSector, 0));
    for (uint64_t s : kKept)
        EXPECT_EQ(root.Read_Card(s * kSector, kSector), std::vector<uint8_t>(kSector, 0xEE))
            << "sector " << s;
}

TEST(FdiskCli, WritesOnePartitionAndSaysDone) {
    HostRoot root(test::kHostCardBytes);
    Fill(root);
    auto r = Run_Vokctl(root, {"fdisk"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.Lines(), (std::vector<std::string>{"part Disk Ok ", "Fs_Partdisk( ) done "}));
    Expect_Partitioned(root);
}

// The identity settings are loaded first (the INI reader reports the key it
// found); a size word does not change the 100 MiB.
TEST(FdiskCli, LoadsIdentityFirstAndIgnoresFurtherWords) {
    HostRoot root(test::kHostCardBytes);
    Fill(root);
    root.Write_File("root/bbox_base.ini", "[vok]\nmodel=N40\n");
    auto r = Run_Vokctl(root, {"fdisk", "50", "extra"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.Lines(),
              (std::vector<std::string>{
                  "[INI Reader   ] " + root.Path("root/bbox_base.ini").string() + ": model = N40",
                  "part Disk Ok ", "Fs_Partdisk( ) done "}));
    Expect_Partitioned(root);
}

TEST(FdiskCli, MissingCardIsAnError) {
    HostRoot root(0);
    auto r = Run_Vokctl(root, {"fdisk"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.Lines(), (std::vector<std::string>{"Fs_Partdisk( ) error "}));
    EXPECT_FALSE(fs::exists(root.Card()));
}

// A card image is a fixed-size disk: an empty one takes no write, so the
// partition sector cannot be written, and the image stays empty.
TEST(FdiskCli, EmptyCardImageIsAnErrorAndStaysEmpty) {
    HostRoot root(0);
    std::ofstream(root.Card()).close();
    auto r = Run_Vokctl(root, {"fdisk"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.Lines(), (std::vector<std::string>{"1end Part disk ", "Fs_Partdisk( ) error "}));
    EXPECT_EQ(fs::file_size(root.Card()), 0u);
}

// A device that opens but takes no writes: the wipe's failures pass
// unnoticed, the first partition-sector write reports its numbered line.
TEST(FdiskCli, UnwritableCardGivesTheNumberedLineThenError) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is not writable here";
    HostRoot root(0);
    fs::create_symlink("/dev/full", root.Card());
    auto r = Run_Vokctl(root, {"fdisk"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.Lines(), (std::vector<std::string>{"1end Part disk ", "Fs_Partdisk( ) error "}));
}

}  // namespace
}  // namespace vok
