// Partitioning and the FAT area at the front of the card.
//
// Fs_Partdisk (vok.h) writes the card's partition sector with one FAT
// partition at sector 63 and makes the kernel re-read it; Fs_Fatdisk (vok.h)
// checks the FAT area and rebuilds it with the external formatter. Nothing
// written here lies at or beyond sector 340000, where the VOK area begins.
//
// Partition sector (sector 0), as written:
//   0..445 zero (no boot code)   446..461 entry 1   462..509 zero (entries 2-4)
//   510, 511 signature 0x55 0xAA
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>

#include "vok/card/card.h"
#include "vok/records/layout.h"

namespace vok {

namespace part {

inline constexpr uint32_t kFatStart = 63;  // first sector of the FAT partition
inline constexpr uint8_t kFatType = 0x83;  // type code written, although FAT32 follows
inline constexpr uint32_t kSectorsPerMiB = 2048;
inline constexpr int kMaxFatMiB = 165;           // largest size that ends below sector 340000
inline constexpr uint32_t kFatdiskMaxMiB = 100;  // Fs_Fatdisk never partitions more
inline constexpr int kWipeSectors = 100;         // Clear_Disk_Head zeroes sectors 0..99
inline constexpr int kWipeBlockSectors = 10;     // ... in blocks of 10 sectors

inline constexpr size_t kEntryBase = 446;  // entry i at 446 + 16 * i
inline constexpr size_t kEntryCount = 4;
inline constexpr size_t kSignature = 510;     // 0x55, 0xAA
inline constexpr size_t kBufferBytes = 2048;  // partition_sector

static_assert(kFatStart + static_cast<uint32_t>(kMaxFatMiB) * kSectorsPerMiB <=
              layout::kVokAreaStart);
static_assert(kFatStart + static_cast<uint32_t>(kMaxFatMiB + 1) * kSectorsPerMiB >
              layout::kVokAreaStart);
static_assert(kFatdiskMaxMiB <= static_cast<uint32_t>(kMaxFatMiB));

// Geometry used for the CHS fields when the device reports 0 heads or 0
// sectors per track (no geometry and no size, a card image, or a size
// fallback that truncates to 0): the common translation of 255 heads and 63
// sectors per track.
inline constexpr uint16_t kFallbackHeads = 255;
inline constexpr uint16_t kFallbackSectors = 63;

}  // namespace part

// A CHS address as stored: head; sector (bits 0-5) with cylinder bits 8-9
// in bits 6-7; cylinder bits 0-7.
using ChsAddress = std::array<uint8_t, 3>;

// PartEntry: one 16-byte entry of the partition sector (the standard MBR
// entry layout).
//   0 boot (0: not active)  1 chs_first[3]  4 type  5 chs_last[3]
//   8 first sector (LE32)  12 number of sectors (LE32)
struct PartEntry {
    static constexpr size_t kBoot = 0, kChsFirst = 1, kType = 4, kChsLast = 5, kFirst = 8,
                            kCount = 12, kSize = 16;
    uint8_t boot;
    ChsAddress chs_first;
    uint8_t type;
    ChsAddress chs_last;
    uint32_t first;
    uint32_t count;
};

static_assert(PartEntry::kType == PartEntry::kChsFirst + std::tuple_size_v<ChsAddress>);
static_assert(PartEntry::kChsLast == PartEntry::kType + 1);
static_assert(PartEntry::kFirst == PartEntry::kChsLast + std::tuple_size_v<ChsAddress>);
static_assert(PartEntry::kCount == PartEntry::kFirst + 4 &&
              PartEntry::kCount + 4 == PartEntry::kSize);
static_assert(part::kEntryBase + part::kEntryCount * PartEntry::kSize == part::kSignature);

void Encode_Part_Entry(const PartEntry &e, std::span<uint8_t, PartEntry::kSize> out);
PartEntry Decode_Part_Entry(std::span<const uint8_t, PartEntry::kSize> in);

// Heads and sectors per track used for the CHS fields.
struct DiskGeometry {
    uint16_t heads;
    uint16_t sectors;
};

namespace part {
inline constexpr uint16_t kBaseSectorSize = 512;
inline constexpr DiskGeometry kStartGeometry = {0, 0};
}  // namespace part

// The partitioning's part of the library's state record (vok/state.h).
struct PartitionState {
    // The buffer the partition sector is built in; only the first
    // sector_size bytes are written.
    uint8_t partition_sector[part::kBufferBytes] = {};
    // Logical sector size of the card device; 512 until Get_Disk_Geometry.
    uint16_t sector_size = part::kBaseSectorSize;
    // Geometry of the last Get_Disk_Geometry; 0/0 until then.
    DiskGeometry disk_geometry = part::kStartGeometry;
};
PartitionState &Partition_State();

// Zeroes sectors 0..99 of the card (ten 5,120-byte writes whose results are
// not tested), flushes and closes. Does nothing when the card cannot be
// opened.
void Clear_Disk_Head();

// Requires an open card handle and geo. Sets sector_size from the device
// (printing "Note: sector size is %d (not %d)" when it is not 512), fills geo
// from the device when it answers, and sets disk_geometry: the device's
// heads and sectors per track, else 1 head and the device size (in logical
// sectors, 16 bits) per track, and the 255/63 fallback whenever either value
// comes out 0.
void Get_Disk_Geometry(int handle, CardGeometry *geo);

// Zeroes partition_sector, puts the signature in and writes the first
// sector_size bytes (at most the buffer) at byte 0. Returns whether the
// write moved them all.
bool Clear_Mbr(int handle);

// Requires index < 4 and count >= 1. Writes entry index of partition_sector:
// CHS of first and of first + count - 1 (Chs_Address), type, first and
// count. The boot byte is left alone. Returns true.
bool Set_Part_Entry(uint32_t index, uint32_t first, uint32_t count, uint8_t type);

// CHS address of sector x under disk_geometry (the fallback when it holds a
// 0). The sector keeps to its six bits (a device with more than 63 sectors
// per track cannot spill into the cylinder bits); cylinder bits above 9 are
// dropped.
ChsAddress Chs_Address(uint32_t x);

// Requires buf of at least 512 bytes. Puts 0x55 0xAA at bytes 510, 511;
// returns buf.
uint8_t *Set_Mbr_Sign(uint8_t *buf);

// Requires p of at least 4 bytes. Stores v little-endian; returns p.
uint8_t *Put_Le32(uint8_t *p, uint32_t v);

// Syncs, waits 2 s and asks the kernel to re-read the partition table, up
// to six attempts 1 ms apart; after success syncs and waits 2 s again.
// Returns whether an attempt succeeded.
bool Reread_Part_Table(int handle);

}  // namespace vok
