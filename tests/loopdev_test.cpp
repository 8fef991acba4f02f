// Partitioning, the FAT area and recording on a real block device: a sparse
// card image attached as a loop device stands in for the card. Needs root
// and losetup; the formatting cases need the real mkdosfs (dosfstools).
// Mount and umount are recording stand-ins: the FAT file system is checked
// on the image itself. Every loop device is detached again, whatever
// happens.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/cli.h"
#include "tests/support/recorder_child.h"
#include "vok/maint/partition.h"
#include "vok/records/coding.h"
#include "vok/vok.h"

namespace vok {
namespace {

namespace fs = std::filesystem;
using test::HostRoot;
using test::kHostCardBytes;
using test::kMiB;
using test::Run_Program;
using test::Run_Vokctl;
using test::RunResult;
using test::Split_Lines;

constexpr uint64_t kSector = 512;

std::string First_Existing(std::initializer_list<const char *> paths) {
    for (const char *p : paths)
        if (access(p, X_OK) == 0) return p;
    return {};
}

std::string Losetup() {
    return First_Existing(
        {"/usr/sbin/losetup", "/sbin/losetup", "/usr/bin/losetup", "/bin/losetup"});
}

std::string Real_Mkdosfs() {
    return First_Existing(
        {"/sbin/mkfs.fat", "/usr/sbin/mkfs.fat", "/sbin/mkdosfs", "/usr/sbin/mkdosfs"});
}

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// A loop device attached for the guard's lifetime; dev is empty when
// losetup refused.
class LoopDevice {
  public:
    explicit LoopDevice(const std::vector<std::string> &args) {
        RunResult r = Run_Program(Losetup(), args, "");
        std::string dev = Trim(r.out);
        if (r.status == 0 && dev.rfind("/dev/loop", 0) == 0) dev_ = dev;
    }
    ~LoopDevice() {
        if (!dev_.empty()) Run_Program(Losetup(), {"-d", dev_}, "");
    }
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;

    const std::string &Dev() const { return dev_; }
    std::string Name() const { return fs::path(dev_).filename().string(); }

  private:
    std::string dev_;
};

void Make_Image(const fs::path &p, uint64_t bytes) {
    std::ofstream(p, std::ios::binary).close();
    fs::resize_file(p, bytes);
}

void Put(const fs::path &p, uint64_t pos, const std::vector<uint8_t> &data) {
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(pos));
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<uint8_t> Get(const fs::path &p, uint64_t pos, size_t len) {
    std::vector<uint8_t> out(len, 0);
    std::ifstream f(p, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(pos));
    f.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(len));
    return out;
}

std::string Text_At(const fs::path &p, uint64_t pos, size_t len) {
    std::vector<uint8_t> b = Get(p, pos, len);
    return std::string(b.begin(), b.end());
}

std::string Read_Text(const fs::path &p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return Trim(ss.str());
}

bool Appears(const fs::path &p) {
    for (int i = 0; i < 50; i++) {
        if (fs::exists(p)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Whether this kernel reads MS-DOS partition tables at all: a probe image
// with a partition sector made here, independent of the code under test,
// attached with a partition scan.
bool Kernel_Reads_Mbr() {
    static const bool reads = [] {
        HostRoot probe(0, false);
        fs::path img = probe.Path("probe.img");
        Make_Image(img, 8 * kMiB);
        std::vector<uint8_t> s(kSector, 0);
        const uint8_t entry[] = {0x00, 0x20, 0x21, 0x00, 0x83, 0x41, 0x24, 0x01,
                                 0x00, 0x08, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00};
        std::memcpy(s.data() + 446, entry, sizeof entry);
        s[510] = 0x55;
        s[511] = 0xAA;
        Put(img, 0, s);
        LoopDevice loop({"-f", "--show", "-P", img.string()});
        return !loop.Dev().empty() && Appears("/sys/class/block/" + loop.Name() + "p1");
    }();
    return reads;
}

// A host root whose card is a loop device over a sparse image, with the
// recording stand-ins for mount and umount.
class LoopDevTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::Reset_Library();
        if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
        if (Losetup().empty()) GTEST_SKIP() << "losetup is not installed";
        image_ = root_.Path("card.img");
        Make_Image(image_, kHostCardBytes);
        for (uint64_t s : {340000ull, 340001ull, 393082ull, 400000ull})
            Put(image_, s * kSector, kJunk);
        loop_.emplace(std::vector<std::string>{"-f", "--show", "-P", image_.string()});
        if (loop_->Dev().empty()) GTEST_SKIP() << "losetup cannot attach a loop device here";
        fs::create_symlink(loop_->Dev(), root_.Card());
        for (const char *name : {"umount", "mount"}) {
            fs::path p = root_.Path(std::string("fake bin/") + name);
            fs::create_directories(p.parent_path());
            std::ofstream(p) << "#!/bin/sh\n{ printf '%s' '" << name
                             << "'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; "
                                "printf '\\n'; } >> \"$VOK_ROOT/commands.log\"\n";
            fs::permissions(p, fs::perms::owner_all);
        }
    }

    // Runs Fs_Fatdisk(force, size) in a child process with the host root and
    // only the stand-ins on PATH; returns its result and what it printed.
    RunResult Fatdisk_In_Child(int force, uint32_t size) {
        return test::Run_In_Child([&] {
            setenv("VOK_ROOT", root_.Dir().c_str(), 1);
            setenv("PATH", root_.Path("fake bin").c_str(), 1);
            return Fs_Fatdisk(force, size);
        });
    }

    std::vector<std::string> Log() const {
        std::ifstream f(root_.Path("commands.log"));
        std::vector<std::string> lines;
        for (std::string l; std::getline(f, l);) lines.push_back(l);
        return lines;
    }

    void Expect_Vok_Area_Untouched() const {
        for (uint64_t s : {340000ull, 340001ull, 393082ull, 400000ull})
            EXPECT_EQ(Get(image_, s * kSector, kSector), kJunk) << "sector " << s;
    }

    void Expect_Partition_Sector() const {
        auto s0 = Get(image_, 0, kSector);
        EXPECT_EQ(s0[510], 0x55);
        EXPECT_EQ(s0[511], 0xAA);
        PartEntry e = Decode_Part_Entry(std::span<const uint8_t, 16>(s0.data() + 446, 16));
        EXPECT_EQ(e.type, 0x83);
        EXPECT_EQ(e.first, 63u);
        EXPECT_EQ(e.count, 204800u);
    }

    // A FAT32 boot sector at byte pos of the image on a device of sectors,
    // with the volume label given. The formatter may leave off up to one
    // track (63 sectors) at the end.
    void Expect_Fat32(uint64_t pos, uint32_t sectors, const char *label) const {
        auto b = Get(image_, pos, kSector);
        EXPECT_EQ(b[510], 0x55);
        EXPECT_EQ(b[511], 0xAA);
        EXPECT_EQ(std::string(b.begin() + 82, b.begin() + 90), "FAT32   ");
        EXPECT_EQ(Get_U16(b.data() + 11), 512);      // bytes per sector
        EXPECT_EQ(Get_U16(b.data() + 19), 0);        // 16-bit total: unused
        EXPECT_LE(Get_U32(b.data() + 32), sectors);  // 32-bit total
        EXPECT_GT(Get_U32(b.data() + 32), sectors - 63);
        EXPECT_EQ(std::string(b.begin() + 71, b.begin() + 82), label);
    }

    std::string R(const std::string &rel) const { return root_.Path(rel).string(); }

    const std::vector<uint8_t> kJunk = std::vector<uint8_t>(kSector, 0xEE);
    HostRoot root_{0};
    fs::path image_;
    std::optional<LoopDevice> loop_;
};

TEST_F(LoopDevTest, FdiskMakesTheKernelSeePartitionOne) {
    auto r = Run_Vokctl(root_, {"fdisk"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.Lines(), (std::vector<std::string>{"part Disk Ok ", "Fs_Partdisk( ) done "}));
    Expect_Partition_Sector();
    EXPECT_EQ(Get(image_, kSector, 99 * kSector), std::vector<uint8_t>(99 * kSector, 0));
    Expect_Vok_Area_Untouched();

    if (!Kernel_Reads_Mbr())
        GTEST_SKIP() << "this kernel reads no MS-DOS partition tables (a probe image shows no "
                        "partition either): partition sector and re-read checked on "
                     << loop_->Dev() << ", the kernel's view of partition 1 not checked";
    const std::string p1 = "/sys/class/block/" + loop_->Name() + "p1";
    ASSERT_TRUE(Appears(p1)) << p1;
    EXPECT_EQ(Read_Text(p1 + "/start"), "63");
    EXPECT_EQ(Read_Text(p1 + "/size"), "204800");
}

// Forced rebuild: the real mkdosfs formats partition 1 as FAT32 (no label);
// mount gets partition 1 and the mount point. Where the kernel reads no
// partition tables, partition 1 is a second loop device over the same
// sectors (63, 204,800 sectors long).
TEST_F(LoopDevTest, FatdiskFormatsPartitionOneWithTheRealMkdosfs) {
    const std::string mkdosfs = Real_Mkdosfs();
    if (mkdosfs.empty()) GTEST_SKIP() << "mkdosfs (dosfstools) is not installed";
    fs::create_directories(root_.Path("bin"));
    fs::create_symlink(mkdosfs, root_.Path("bin/mkdosfs"));
    root_.Write_File("mnt/mmc/vok.cfg", "present\n");

    std::optional<LoopDevice> emulated;
    if (Kernel_Reads_Mbr()) {
        // Dangling until the re-read makes the kernel create the node.
        fs::create_symlink(loop_->Dev() + "p1", root_.Path("dev/mmcblk0p1"));
    } else {
        emulated.emplace(std::vector<std::string>{
            "-f", "--show", "-o", std::to_string(63 * kSector), "--sizelimit",
            std::to_string(204800 * kSector), image_.string()});
        if (emulated->Dev().empty()) GTEST_SKIP() << "cannot attach a second loop device";
        fs::create_symlink(emulated->Dev(), root_.Path("dev/mmcblk0p1"));
        std::cout << "note: the kernel reads no partition tables; partition 1 is "
                  << emulated->Dev() << " at byte " << 63 * kSector << "\n";
    }

    auto r = Fatdisk_In_Child(1, 100);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.Lines().at(0), "part Disk Ok ") << r.out;
    EXPECT_EQ(Log(), (std::vector<std::string>{
                         "umount [" + R("mnt/mmc") + "]",
                         "mount [-t] [vfat] [" + R("dev/mmcblk0p1") + "] [" + R("mnt/mmc") + "]",
                     }));
    Expect_Partition_Sector();
    Expect_Fat32(63 * kSector, 204800, "NO NAME    ");
    Expect_Vok_Area_Untouched();
}

// No partition node: the whole card becomes one FAT32 volume labelled
// N40GVOK. The camera's mkdosfs takes the label with -L; dosfstools spells
// it -n and refuses -L, so here bin/mkdosfs records its arguments and hands
// them to the real formatter with that one option renamed.
TEST_F(LoopDevTest, FatdiskFormatsTheWholeCardWhenPartitionOneIsMissing) {
    const std::string mkdosfs = Real_Mkdosfs();
    if (mkdosfs.empty()) GTEST_SKIP() << "mkdosfs (dosfstools) is not installed";
    if (Kernel_Reads_Mbr())
        GTEST_SKIP() << "this kernel creates partition 1 on the re-read, so the whole-card "
                        "branch does not arise on a loop device";
    fs::path wrapper = root_.Path("bin/mkdosfs");
    fs::create_directories(wrapper.parent_path());
    std::ofstream(wrapper)
        << "#!/bin/sh\n"
           "{ printf 'mkdosfs'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; "
           "printf '\\n'; } >> \"$VOK_ROOT/commands.log\"\n"
           "for a in \"$@\"; do shift; if [ \"$a\" = -L ]; then set -- \"$@\" -n; "
           "else set -- \"$@\" \"$a\"; fi; done\n"
           "exec '"
        << mkdosfs << "' \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);

    auto r = Fatdisk_In_Child(0, 250);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.Lines().at(0), "part Disk Ok ") << r.out;
    EXPECT_EQ(Log(), (std::vector<std::string>{
                         "umount [" + R("mnt/mmc") + "]",
                         "mkdosfs [-F] [32] [-L] [N40GVOK] [" + R("dev/mmcblk0") + "]",
                         "mount [-t] [vfat] [" + R("dev/mmcblk0") + "] [" + R("mnt/mmc") + "]",
                     }));
    Expect_Fat32(0, static_cast<uint32_t>(kHostCardBytes / kSector), "N40GVOK    ");
}

// The recorder's whole cycle on a block device: format and check, a
// recording cut by a power loss, the repair by the next run's engine
// start, then list and playback, all through a loop device over a sparse
// image as big as the smallest card the default ratios lay out.
class LoopDevRecorderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
        if (Losetup().empty()) GTEST_SKIP() << "losetup is not installed";
        image_ = root_.Path("card.img");
        Make_Image(image_, test::kProgramCardBytes);
        loop_.emplace(std::vector<std::string>{"-f", "--show", image_.string()});
        if (loop_->Dev().empty()) GTEST_SKIP() << "losetup cannot attach a loop device here";
        fs::create_symlink(loop_->Dev(), root_.Card());
        root_.Write_Partitions(test::kProgramCardBytes / 1024);
        root_.Write_File("root/bbox_base.ini",
                         "[vok]\ncompany=Default_Company\ndate=Default_Day\nversion=Default_V\n"
                         "model=Default_Model\nserial=Default_S\n");
    }

    RunResult Vokrec(const std::vector<std::string> &args) const {
        const std::string vokrec =
            (fs::path(test::Vokctl_Path()).parent_path() / "vokrec").string();
        std::vector<std::string> all = {"--fps",   "10",           "--gop", "10",     "--kbps",
                                        "200,100", "--gsensor-hz", "5",     "--mode", "event"};
        all.insert(all.end(), args.begin(), args.end());
        return Run_Program(vokrec, all, root_.Dir().string(), {"TZ=UTC"});
    }

    // The rows of vokctl list 0 as "name size duration".
    std::vector<std::string> Event_List() const {
        RunResult r = Run_Vokctl(root_, {"list", "0"});
        EXPECT_EQ(r.status, 0) << r.out;
        std::vector<std::string> rows;
        for (const std::string &l : r.Lines()) {
            char name[64] = {};
            long size = 0, duration = 0;
            if (std::sscanf(l.c_str(), "[0][%*d] %63s %ld %ld", name, &size, &duration) == 3)
                rows.push_back(std::string(name) + " " + std::to_string(size) + " " +
                               std::to_string(duration));
        }
        return rows;
    }

    HostRoot root_{0};
    fs::path image_;
    std::optional<LoopDevice> loop_;
};

// The card lock on a block device: a format started while a recorder holds
// the device waits, gives up with its line, and the recorder's files stay.
TEST_F(LoopDevRecorderTest, AFormatBesideARecorderOnTheDeviceWaitsThenGivesUp) {
    ASSERT_EQ(Run_Vokctl(root_, {"format"}).status, 0);
    test::RecorderChild rec(root_.Dir().string(), 1);
    ASSERT_TRUE(rec.ok());
    const RunResult format = Run_Vokctl(root_, {"format"});
    EXPECT_EQ(format.status, 255) << format.out;
    EXPECT_EQ(format.Lines(),
              std::vector<std::string>{"card busy: another command is writing the card"});
    EXPECT_EQ(rec.Stop(), 0);
    const RunResult list = Run_Vokctl(root_, {"list", "1"});
    for (const std::string &name : rec.Finished_Files()) {
        EXPECT_NE(list.out.find(name), std::string::npos) << name;
    }
}

// The card lock belongs to the card, not to the path it is opened by: a
// recorder holds it through one path, a format through another path to the
// same card waits, gives up with its line and leaves the recorder's files;
// once the recorder is gone (its lock file stays behind) the format runs.
// The paths: the kernel's node (through the host root's symbolic link), a
// second node of the device made with mknod, a chain of symbolic links as
// a /dev/disk/by-* alias is, and the image behind the loop device.
TEST_F(LoopDevRecorderTest, TheLockMeetsEveryPathToTheCard) {
    struct stat dev {};
    ASSERT_EQ(stat(loop_->Dev().c_str(), &dev), 0);
    const fs::path node = root_.Path("nodes/card");
    fs::create_directories(node.parent_path());
    ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, dev.st_rdev), 0) << std::strerror(errno);
    {
        const int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) GTEST_SKIP() << "device nodes cannot be opened on " << node << " (nodev)";
        close(fd);
    }
    const fs::path alias = root_.Path("by-id/mmc-card");
    fs::create_directories(alias.parent_path());
    fs::create_symlink(loop_->Dev(), alias);

    struct Case {
        const char *what;
        fs::path recorder, format;  // where dev/mmcblk0 points for each
    };
    const Case cases[] = {
        {"a second node (mknod) beside the kernel's", loop_->Dev(), node},
        {"a symbolic-link alias beside a second node", node, alias},
        {"the image behind the loop device", loop_->Dev(), image_},
    };
    auto point_card_at = [&](const fs::path &target) {
        fs::remove(root_.Card());
        fs::create_symlink(target, root_.Card());
    };
    ASSERT_EQ(Run_Vokctl(root_, {"format"}).status, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        point_card_at(c.recorder);
        std::vector<std::string> files;
        {
            test::RecorderChild rec(root_.Dir().string(), 1);
            ASSERT_TRUE(rec.ok());
            point_card_at(c.format);
            const RunResult format = Run_Vokctl(root_, {"format"});
            EXPECT_EQ(format.status, 255) << format.out;
            EXPECT_EQ(format.Lines(),
                      std::vector<std::string>{"card busy: another command is writing the card"});
            point_card_at(c.recorder);
            EXPECT_EQ(rec.Stop(), 0);
            files = rec.Finished_Files();
        }
        ASSERT_FALSE(files.empty());
        const RunResult list = Run_Vokctl(root_, {"list", "1"});
        for (const std::string &name : files)
            EXPECT_NE(list.out.find(name), std::string::npos) << name;
        // The recorder's lock file outlives it and blocks no one.
        point_card_at(c.format);
        const RunResult after = Run_Vokctl(root_, {"format"});
        EXPECT_EQ(after.status, 0) << after.out;
    }
    EXPECT_TRUE(fs::exists(root_.Path("var/lock/vok-card.b" + std::to_string(major(dev.st_rdev)) +
                                      "." + std::to_string(minor(dev.st_rdev)))));
}

TEST_F(LoopDevRecorderTest, RecordsCutsRepairsListsAndPlaysBack) {
    RunResult format = Run_Vokctl(root_, {"format"});
    ASSERT_EQ(format.status, 0) << format.out;
    RunResult check = Run_Vokctl(root_, {"check"});
    ASSERT_EQ(check.status, 0) << check.out;

    // Two 3-second files; the power fails one second into the second file.
    RunResult cut = Vokrec(
        {"--files", "2", "--seconds", "3", "--cut-after", "7", "--start", "2025-05-06 07:08:00"});
    ASSERT_EQ(cut.status, 0) << cut.out;
    EXPECT_EQ(cut.Lines().back(),
              "vokrec: power cut after 7 GOPs: EVENT_20250506_070803 left open");
    std::vector<std::string> rows = Event_List();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], "EVENT_20250506_070803 0 0");
    EXPECT_EQ(rows[1].substr(0, 22), "EVENT_20250506_070800 ");

    RunResult next = Vokrec({"--files", "1", "--seconds", "2", "--start", "2025-05-06 08:00:00"});
    ASSERT_EQ(next.status, 0) << next.out;
    rows = Event_List();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].substr(0, 22), "EVENT_20250506_080000 ");
    EXPECT_NE(rows[1], "EVENT_20250506_070803 0 0") << "the cut file was not repaired";
    EXPECT_EQ(rows[1].substr(rows[1].size() - 2), " 1") << rows[1];  // one second reached the card

    RunResult read = Run_Vokctl(root_, {"read", "EVENT_20250506_070800"});
    EXPECT_EQ(read.status, 0) << read.out;
    std::vector<std::string> lines = read.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Play back end ");
    EXPECT_NE(read.out.find("\n frame0 = 30\n"), std::string::npos) << read.out;

    RunResult usage = Vokrec({"--usage", "--quiet"});
    EXPECT_EQ(usage.status, 0) << usage.out;
    EXPECT_EQ(Split_Lines(usage.out).size(), 4u) << usage.out;
    // Everything went through the device to the image behind it.
    EXPECT_EQ(Text_At(image_, 340000 * kSector, 11), "VOK_STORAGE");
}

}  // namespace
}  // namespace vok
