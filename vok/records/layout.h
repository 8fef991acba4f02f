// The card map: fixed sector numbers, the per-mode region lookups and the
// three fixed records CardHeader, ZoneTable and BlockIndexEntry. The zone
// bounds in memory are vok/regions/zones.h.
//
// A sector number counts 512-byte units from the first byte of the whole
// card device, whatever the device's own sector size or partition table.
//
//   0            partition sector          340000  CardHeader (85 bytes)
//   63 ...       FAT partition (<= 165 MiB) 340001  ZoneTable (48 bytes)
//   340002+1010m block index of mode m (1000 sectors, one entry each)
//   353042+10010m list region of mode m (10000 sectors, one ListEntry each)
//   393082       ConfigSlot A (4 sectors)   393087  ConfigSlot B (4 sectors)
//   400000 ...   data zones: event, normal, parking, manual, 10000-sector gaps
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "vok/card/card.h"

namespace vok {

namespace layout {

inline constexpr uint32_t kSectorBytes = kCardSectorBytes;

inline constexpr uint32_t kModeCount = 4;  // event 0, normal 1, parking 2, manual 3

inline constexpr uint32_t kPartitionSector = 0;
inline constexpr uint32_t kVokAreaStart = 340000;  // nothing of the FAT area reaches here
inline constexpr uint32_t kCardHeaderSector = 340000;
inline constexpr uint32_t kZoneTableSector = 340001;

inline constexpr uint32_t kBlockIndexBase = 340002;
inline constexpr uint32_t kBlockIndexStride = 1010;   // last 10 sectors of a stride unused
inline constexpr uint32_t kBlockIndexSectors = 1000;  // per mode

inline constexpr uint32_t kListBase = 353042;
inline constexpr uint32_t kListStride = 10010;   // last 10 sectors of a stride unused
inline constexpr uint32_t kListEntries = 10000;  // per mode, one sector each

inline constexpr uint32_t kConfigSlotA = 393082;
inline constexpr uint32_t kConfigSlotB = 393087;
inline constexpr uint32_t kConfigSlotSectors = 4;

inline constexpr uint32_t kFirstDataSector = 400000;  // event zone start, always
inline constexpr uint32_t kZoneGap = 10000;           // sectors between two zones
inline constexpr uint32_t kIndexChunk = 200000;       // zone sectors per block-index entry
inline constexpr uint32_t kMaxUsableSectors = 70000000;

inline constexpr bool Valid_Mode(uint32_t mode) { return mode < kModeCount; }

// Requires Valid_Mode(mode).
inline constexpr uint32_t Block_Index_Base(uint32_t mode) {
    return kBlockIndexBase + kBlockIndexStride * mode;
}

// Requires Valid_Mode(mode).
inline constexpr uint32_t List_Base(uint32_t mode) { return kListBase + kListStride * mode; }

static_assert(Block_Index_Base(3) + kBlockIndexSectors - 1 == 344031);
static_assert(List_Base(0) == 353042 && List_Base(3) + kListEntries - 1 == 393071);
static_assert(List_Base(3) + kListEntries < kConfigSlotA);
static_assert(kConfigSlotB + kConfigSlotSectors <= kFirstDataSector);

}  // namespace layout

// ---------------------------------------------------------------------------
// CardHeader: 85 bytes at offset 0 of sector 340000.
//   0 name[12]  12 company[20]  32 date[12]  44 version[10]  54 layout_flag
//   55 model[20]  75 serial[10]
// Text fields are copied whole: NUL-padded, or without NUL when full.
struct CardHeader {
    static constexpr size_t kName = 0, kCompany = 12, kDate = 32, kVersion = 44, kLayoutFlag = 54,
                            kModel = 55, kSerial = 75, kSize = 85;
    char name[12];
    char company[20];
    char date[12];
    char version[10];
    uint8_t layout_flag;
    char model[20];
    char serial[10];
};

static_assert(CardHeader::kCompany == CardHeader::kName + sizeof(CardHeader::name));
static_assert(CardHeader::kDate == CardHeader::kCompany + sizeof(CardHeader::company));
static_assert(CardHeader::kVersion == CardHeader::kDate + sizeof(CardHeader::date));
static_assert(CardHeader::kLayoutFlag == CardHeader::kVersion + sizeof(CardHeader::version));
static_assert(CardHeader::kModel == CardHeader::kLayoutFlag + 1);
static_assert(CardHeader::kSerial == CardHeader::kModel + sizeof(CardHeader::model));
static_assert(CardHeader::kSize == CardHeader::kSerial + sizeof(CardHeader::serial));

void Encode_Card_Header(const CardHeader &h, std::span<uint8_t, CardHeader::kSize> out);
CardHeader Decode_Card_Header(std::span<const uint8_t, CardHeader::kSize> in);

// The text of one CardHeader field as the identity check prints it (%s of
// the field's first byte): up to the first NUL, which lies in a later field
// when this one is full; never past the record's 85 bytes.
enum class CardHeaderText : uint8_t { kName, kCompany, kDate, kVersion, kModel, kSerial };
std::string Card_Header_Text(std::span<const uint8_t, CardHeader::kSize> in, CardHeaderText field);

// ---------------------------------------------------------------------------
// ZoneTable: 48 bytes at offset 0 of sector 340001, all words little-endian.
//   0 magic  4 event_start  8 event_stop  12 normal_start  16 normal_stop
//   20 parking_start  24 parking_stop  28 manual_start  32 manual_stop
//   36 event_ratio  37 normal_ratio  38 parking_ratio  39 manual_ratio
//   40 reserved  44 end_magic
// Readers accept the table when magic is 0xabcdabcd; end_magic is not tested.
inline constexpr uint32_t kZoneTableMagic = 0xabcdabcd;

struct ZoneTable {
    static constexpr size_t kMagic = 0, kEventStart = 4, kEventStop = 8, kNormalStart = 12,
                            kNormalStop = 16, kParkingStart = 20, kParkingStop = 24,
                            kManualStart = 28, kManualStop = 32, kEventRatio = 36,
                            kNormalRatio = 37, kParkingRatio = 38, kManualRatio = 39,
                            kReserved = 40, kEndMagic = 44, kSize = 48;
    uint32_t magic;
    uint32_t event_start, event_stop;
    uint32_t normal_start, normal_stop;
    uint32_t parking_start, parking_stop;
    uint32_t manual_start, manual_stop;
    uint8_t event_ratio, normal_ratio, parking_ratio, manual_ratio;
    uint32_t reserved;
    uint32_t end_magic;
};

static_assert(ZoneTable::kEventStart == ZoneTable::kMagic + 4 &&
              ZoneTable::kManualStop == ZoneTable::kEventStart + 7 * sizeof(uint32_t));
static_assert(ZoneTable::kManualStop + 4 == ZoneTable::kEventRatio &&
              ZoneTable::kManualRatio + 1 == ZoneTable::kReserved);
static_assert(ZoneTable::kReserved + 4 == ZoneTable::kEndMagic &&
              ZoneTable::kEndMagic + 4 == ZoneTable::kSize);

void Encode_Zone_Table(const ZoneTable &t, std::span<uint8_t, ZoneTable::kSize> out);
ZoneTable Decode_Zone_Table(std::span<const uint8_t, ZoneTable::kSize> in);

// Zone bounds of a table by mode (event, normal, parking, manual).
uint32_t Zone_Table_Start(const ZoneTable &t, uint32_t mode);
uint32_t Zone_Table_Stop(const ZoneTable &t, uint32_t mode);

// A table with the magic at both ends, the four zones' bounds by mode and
// the ratios zero: the table of a card whose zones were laid out by hand.
ZoneTable Zone_Table_Of(const std::array<uint32_t, layout::kModeCount> &start,
                        const std::array<uint32_t, layout::kModeCount> &stop);

// ---------------------------------------------------------------------------
// BlockIndexEntry: 12 bytes at offset 0 of a block-index sector.
//   0 marker (0xcccccccc when valid)  4 position  8 reserved
inline constexpr uint32_t kBlockIndexMarker = 0xcccccccc;

struct BlockIndexEntry {
    static constexpr size_t kMarker = 0, kPosition = 4, kReserved = 8, kSize = 12;
    uint32_t marker;
    uint32_t position;
    uint32_t reserved;
};

static_assert(BlockIndexEntry::kPosition == BlockIndexEntry::kMarker + sizeof(uint32_t) &&
              BlockIndexEntry::kReserved == BlockIndexEntry::kPosition + sizeof(uint32_t));
static_assert(BlockIndexEntry::kReserved + 4 == BlockIndexEntry::kSize);

void Encode_Block_Index(const BlockIndexEntry &e, std::span<uint8_t, BlockIndexEntry::kSize> out);
BlockIndexEntry Decode_Block_Index(std::span<const uint8_t, BlockIndexEntry::kSize> in);

}  // namespace vok
