#include "vok/maint/partition.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "root/root.h"
#include "vok/base/clock.h"
#include "vok/card/io.h"
#include "vok/records/coding.h"
#include "vok/vok.h"

namespace vok {
namespace {

constexpr int kRereadAttempts = 6;
constexpr uint32_t kRereadPauseUs = 1000;
constexpr uint32_t kRereadSettleUs = 2000000;
constexpr uint32_t kPartdiskSettleUs = 10000;
constexpr uint32_t kUmountSettleUs = 100000;
constexpr const char *kFatLabel = "N40GVOK";

// Bytes of partition_sector that go to the card: one logical sector, never
// more than the buffer holds.
int Mbr_Write_Length() {
    return static_cast<int>(std::min<size_t>(Partition_State().sector_size, part::kBufferBytes));
}

DiskGeometry Sound_Geometry(DiskGeometry g) {
    if (g.heads == 0 || g.sectors == 0) return {part::kFallbackHeads, part::kFallbackSectors};
    return g;
}

// Whether a FAT partition of count sectors ends below the VOK area; the
// partition entry counts in the device's own logical sectors.
bool Fat_Ends_Below_Vok_Area(uint32_t count) {
    uint64_t end = (static_cast<uint64_t>(part::kFatStart) + count) * Partition_State().sector_size;
    return end <= static_cast<uint64_t>(layout::kVokAreaStart) * layout::kSectorBytes;
}

// Starts argv[0] with the argument vector argv (nullptr-terminated), no
// shell in between, and waits for it. A name without '/' is looked up on
// PATH. The command's exit status is not used.
void Run_Command(const char *const argv[]) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return;
    if (pid == 0) {
        execvp(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

void Encode_Part_Entry(const PartEntry &e, std::span<uint8_t, PartEntry::kSize> out) {
    uint8_t *p = out.data();
    p[PartEntry::kBoot] = e.boot;
    std::memcpy(p + PartEntry::kChsFirst, e.chs_first.data(), e.chs_first.size());
    p[PartEntry::kType] = e.type;
    std::memcpy(p + PartEntry::kChsLast, e.chs_last.data(), e.chs_last.size());
    Put_Le32(p + PartEntry::kFirst, e.first);
    Put_Le32(p + PartEntry::kCount, e.count);
}

PartEntry Decode_Part_Entry(std::span<const uint8_t, PartEntry::kSize> in) {
    const uint8_t *p = in.data();
    PartEntry e{};
    e.boot = p[PartEntry::kBoot];
    std::memcpy(e.chs_first.data(), p + PartEntry::kChsFirst, e.chs_first.size());
    e.type = p[PartEntry::kType];
    std::memcpy(e.chs_last.data(), p + PartEntry::kChsLast, e.chs_last.size());
    e.first = Get_U32(p + PartEntry::kFirst);
    e.count = Get_U32(p + PartEntry::kCount);
    return e;
}

uint8_t *Put_Le32(uint8_t *p, uint32_t v) {
    Put_U32(p, v);
    return p;
}

uint8_t *Set_Mbr_Sign(uint8_t *buf) {
    buf[part::kSignature] = 0x55;
    buf[part::kSignature + 1] = 0xAA;
    return buf;
}

ChsAddress Chs_Address(uint32_t x) {
    const DiskGeometry g = Sound_Geometry(Partition_State().disk_geometry);
    const uint32_t head = (x / g.sectors) % g.heads;
    const uint32_t sector = (x % g.sectors) + 1;
    const uint32_t cylinder = x / g.sectors / g.heads;
    return {static_cast<uint8_t>(head),
            static_cast<uint8_t>((sector & 0x3F) | ((cylinder >> 2) & 0xC0)),
            static_cast<uint8_t>(cylinder)};
}

bool Set_Part_Entry(uint32_t index, uint32_t first, uint32_t count, uint8_t type) {
    const std::span<uint8_t, PartEntry::kSize> raw(Partition_State().partition_sector +
                                                       part::kEntryBase + PartEntry::kSize * index,
                                                   PartEntry::kSize);
    PartEntry e = Decode_Part_Entry(raw);  // the boot byte stays as it is
    e.chs_first = Chs_Address(first);
    e.type = type;
    e.chs_last = Chs_Address(first + count - 1);
    e.first = first;
    e.count = count;
    Encode_Part_Entry(e, raw);
    return true;
}

void Clear_Disk_Head() {
    static constexpr uint8_t kZeros[part::kWipeBlockSectors * layout::kSectorBytes] = {};
    int handle = Fs_Open_Card();
    if (handle < 0) return;
    for (int s = 0; s < part::kWipeSectors; s += part::kWipeBlockSectors) {
        Fs_Write(handle, static_cast<uint64_t>(s), 0, kZeros, sizeof kZeros);
    }
    Fs_Flush(handle);
    Fs_Close(handle);
}

void Get_Disk_Geometry(int handle, CardGeometry *geo) {
    PartitionState &partition = Partition_State();
    int reported = 0;
    if (Fs_Sector_Size(handle, &reported) == 0)
        partition.sector_size = static_cast<uint16_t>(reported);
    if (partition.sector_size != part::kBaseSectorSize) {
        std::printf("Note: sector size is %d (not %d)\n", partition.sector_size,
                    part::kBaseSectorSize);
    }
    unsigned long size = 0;
    const bool have_size = Fs_Size_Sectors(handle, &size) == 0;
    const bool have_geometry = Fs_Geometry(handle, geo) == 0;

    partition.disk_geometry = {0, 0};
    if (have_geometry) {
        partition.disk_geometry = {geo->heads, geo->sectors};
    } else if (have_size) {
        // Device size in logical sectors, kept to 16 bits. A sector size
        // below 512 (or a size that truncated to 0) counts as 512.
        const unsigned long per_sector = std::max(1, partition.sector_size / part::kBaseSectorSize);
        partition.disk_geometry = {1, static_cast<uint16_t>(size / per_sector)};
    }
    // No geometry and no size, a regular file, or a size fallback that came
    // out 0 (a 64 MiB device: 131072 & 0xffff): use the common 255/63
    // translation rather than divide by 0.
    partition.disk_geometry = Sound_Geometry(partition.disk_geometry);
}

bool Clear_Mbr(int handle) {
    PartitionState &partition = Partition_State();
    std::memset(partition.partition_sector, 0, sizeof partition.partition_sector);
    Set_Mbr_Sign(partition.partition_sector);
    const int len = Mbr_Write_Length();
    return len > 0 && Fs_Write(handle, 0, 0, partition.partition_sector, len) == len;
}

bool Reread_Part_Table(int handle) {
    Fs_Sync_All();
    Sleep_Us(kRereadSettleUs);
    for (int attempt = 1;; attempt++) {
        if (Fs_Reread_Partitions(handle) == 0) break;
        if (attempt == kRereadAttempts) return false;
        Sleep_Us(kRereadPauseUs);
    }
    Fs_Sync_All();
    Sleep_Us(kRereadSettleUs);
    return true;
}

namespace {

// The steps of Fs_Partdisk on the open card: query the device, refuse a
// sector size or partition that does not fit before anything is written,
// wipe the head, write the partition sector empty and then with the entry,
// and make the kernel re-read it. Prints the step's line; returns whether
// every step succeeded. The caller closes the card.
bool Partition_Open_Card(int handle, uint32_t size_mib) {
    PartitionState &partition = Partition_State();
    const uint32_t count = size_mib * part::kSectorsPerMiB;
    CardGeometry geo{};
    Get_Disk_Geometry(handle, &geo);
    if (partition.sector_size < part::kBaseSectorSize ||
        partition.sector_size > part::kBufferBytes) {
        std::printf("Fs_Partdisk: sector size %d not supported\n", partition.sector_size);
        return false;
    }
    if (!Fat_Ends_Below_Vok_Area(count)) {
        std::printf(
            "Fs_Partdisk: %u MiB at sector size %d refused, the FAT partition would "
            "reach sector %u\n",
            size_mib, partition.sector_size, layout::kVokAreaStart);
        return false;
    }

    Clear_Disk_Head();
    if (!Clear_Mbr(handle)) {
        std::puts("1end Part disk ");
        return false;
    }
    Set_Part_Entry(0, part::kFatStart, count, part::kFatType);
    Set_Mbr_Sign(partition.partition_sector);
    const int len = Mbr_Write_Length();
    if (Fs_Write(handle, 0, 0, partition.partition_sector, len) != len) {
        std::puts("2end Part disk ");
        return false;
    }
    if (!Reread_Part_Table(handle)) {
        std::puts("3end Part disk ");
        return false;
    }
    std::puts("part Disk Ok ");
    Fs_Flush(handle);
    Sleep_Us(kPartdiskSettleUs);
    return true;
}

}  // namespace
}  // namespace vok

// The FAT partition must lie between sector 63 and the VOK area at sector
// 340000, so sizes outside 1..165 MiB are refused before the card is
// opened. The device is queried before the wipe so that a device whose
// sector size would carry the partition into the VOK area (the entry counts
// in the device's own sectors) is refused untouched as well.
extern "C" bool Fs_Partdisk(int size_mib) {
    using namespace vok;
    if (size_mib <= 0 || size_mib > part::kMaxFatMiB) {
        std::printf("Fs_Partdisk: %d MiB refused, the FAT partition must be 1 to %d MiB\n",
                    size_mib, part::kMaxFatMiB);
        return false;
    }
    int handle = Fs_Open_Card();
    if (handle < 0) return false;
    const bool ok = Partition_Open_Card(handle, static_cast<uint32_t>(size_mib));
    Fs_Close(handle);
    return ok;
}

// Returns 0 always; the commands' exit codes are not used. Every command is
// started from an argument vector, so no path under the host root can change
// what a command does.
extern "C" int Fs_Fatdisk(int force, uint32_t size_mib) {
    using namespace vok;
    const std::string marker = Root_Path(kFatMarkerPath);
    if (std::FILE *f = std::fopen(marker.c_str(), "re")) {
        std::fclose(f);
        if (force == 0) {
            std::puts("fat patition ok");
            return 0;
        }
    }

    const std::string mount_point = Root_Path(kFatMountPath);
    const std::string mkdosfs = Root_Path(kMkdosfsPath);
    const char *const umount_argv[] = {"umount", mount_point.c_str(), nullptr};
    Run_Command(umount_argv);
    Sleep_Us(kUmountSettleUs);

    Fs_Partdisk(static_cast<int>(std::min(size_mib, part::kFatdiskMaxMiB)));

    // Partition 1 when its node exists; otherwise (the partitioning failed,
    // or the node has not appeared yet) the whole card becomes one labelled
    // FAT32 volume.
    struct stat st {};
    const std::string partition1 = Root_Path(kCardPartition1Path);
    const bool whole_card = stat(partition1.c_str(), &st) != 0;
    const std::string target = whole_card ? Root_Path(kCardDevicePath) : partition1;
    if (whole_card) {
        const char *const mkdosfs_argv[] = {mkdosfs.c_str(), "-F",           "32",   "-L",
                                            kFatLabel,       target.c_str(), nullptr};
        Run_Command(mkdosfs_argv);
    } else {
        const char *const mkdosfs_argv[] = {mkdosfs.c_str(), "-F", "32", target.c_str(), nullptr};
        Run_Command(mkdosfs_argv);
    }
    const char *const mount_argv[] = {"mount", "-t", "vfat", target.c_str(), mount_point.c_str(),
                                      nullptr};
    Run_Command(mount_argv);
    return 0;
}
