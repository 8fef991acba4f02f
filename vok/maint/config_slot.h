// The configuration blob store: one small opaque blob kept in two
// 2048-byte slots of reserved card sectors.
//
//   slot A (sectors 393082-393085): the current blob
//   slot B (sectors 393087-393090): the image slot A had before its last rewrite
//
// A slot is valid when its magic matches; nothing else is stored. A blob is
// readable when slot A is valid and its length is at most 2040 and below the
// reader's capacity. Every write copies slot A's image to slot B first and
// flushes it before slot A is rewritten, so a power cut between the two
// leaves the old blob in place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vok/records/layout.h"

namespace vok {

// ---------------------------------------------------------------------------
// ConfigSlot: 2048 bytes, read and written as one unit.
//   0 magic (0x0ABCDEF0)  4 length (blob bytes)  8 data[2040]
// Only the first min(length, 2040) data bytes belong to the blob; the rest
// keep whatever the slot held before.
inline constexpr uint32_t kConfigSlotMagic = 0x0ABCDEF0;

struct ConfigSlot {
    static constexpr size_t kMagic = 0, kLength = 4, kData = 8, kDataSize = 2040, kSize = 2048;
    uint32_t magic;
    uint32_t length;
    std::array<uint8_t, kDataSize> data;
};

static_assert(ConfigSlot::kLength == ConfigSlot::kMagic + 4);
static_assert(ConfigSlot::kData == ConfigSlot::kLength + 4);
static_assert(ConfigSlot::kData + ConfigSlot::kDataSize == ConfigSlot::kSize);
static_assert(ConfigSlot::kSize == size_t{layout::kConfigSlotSectors} * layout::kSectorBytes);
static_assert(layout::kConfigSlotA + layout::kConfigSlotSectors < layout::kConfigSlotB);

void Encode_Config_Slot(const ConfigSlot &s, std::span<uint8_t, ConfigSlot::kSize> out);
ConfigSlot Decode_Config_Slot(std::span<const uint8_t, ConfigSlot::kSize> in);

// Largest length a write may record; a length above kDataSize stores only
// kDataSize bytes and leaves a blob that cannot be read.
inline constexpr uint32_t kConfigMaxWriteLength = ConfigSlot::kSize;

// Reads the blob from slot A (slot B is never consulted).
// Requires: buf holds *length bytes; *length is the capacity on entry.
// Returns true with the blob in buf and *length set to its size, or false
// with buf and *length untouched: card not opened, read failed, slot A
// without magic, stored length not below the capacity or above 2040.
bool Config_Slot_Read(uint8_t *buf, uint32_t *length);

// Stores length bytes of data as the blob: slot A's current image goes to
// slot B (flushed), then slot A gets the magic, the length and the first
// min(length, 2040) bytes (flushed).
// Requires: data holds min(length, 2040) bytes (may be null when length is 0).
// Returns true when both slot images were written and flushed. False
// without touching the card when length > 2048; false when the card does
// not open, slot A cannot be read or has no magic (a never-initialised card
// refuses every write), or a write or flush fails. A failure on slot B
// leaves slot A as it was.
bool Config_Slot_Write(const uint8_t *data, uint32_t length);

// Makes both slots valid: with one valid slot, copies it over the other;
// with none, gives slot A's image the magic and length 0 (its data area
// kept) and writes that image to slot B, then slot A.
// Returns true when both slots were found valid or the copy or
// initialisation was written and flushed; false when the card does not
// open or a read, write or flush failed.
bool Config_Slot_Repair();

// Stores the blob, reads it back and prints "WriteVOKConfig size = %d"
// and "Check Size %d" (the read-back size, or 2048 when it fails).
// Requires: as Config_Slot_Write. Always returns true: the printed sizes
// are the caller's only sign of a failed store.
bool WriteVOKConfig(const uint8_t *data, uint32_t length);

}  // namespace vok
