/*
 * Keeps a length-prefixed configuration blob in two card slots: reads are served from slot A,
 * while slot B holds a second image to restore from. A write reads slot A, copies that image to
 * slot B and only then replaces slot A, so it needs a valid slot A to begin with. The repair
 * rebuilds an invalid slot from the valid one, or empties both when neither is valid. Each
 * operation opens the card itself and leaves through Close_With once it has a handle.
 */
#include "vok/maint/config_slot.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "vok/card/io.h"
#include "vok/records/coding.h"

namespace vok {
namespace {

using SlotImage = std::array<uint8_t, ConfigSlot::kSize>;

constexpr int kSlotBytes = static_cast<int>(ConfigSlot::kSize);

bool Read_Slot(int handle, uint32_t sector, SlotImage &image) {
    // A short read counts as a failure, so callers never judge a partly filled image.
    return Fs_Read(handle, sector, 0, image.data(), kSlotBytes) == kSlotBytes;
}

// One slot write followed by the flush that makes it durable.
bool Write_Slot(int handle, uint32_t sector, const SlotImage &image) {
    if (Fs_Write(handle, sector, 0, image.data(), kSlotBytes) != kSlotBytes) return false;
    return Fs_Flush(handle);
}

// Only the magic is tested. A slot with an oversized length still passes here and is refused later
// by Config_Slot_Read.
bool Slot_Valid(const SlotImage &image) {
    return Get_U32(image.data() + ConfigSlot::kMagic) == kConfigSlotMagic;
}

// Closes the card and passes result through, so every path closes.
bool Close_With(int handle, bool result) {
    Fs_Close(handle);
    return result;
}

}  // namespace

// Touches only these three fields; any other byte of out keeps what it held, so encoding into an
// image read from the card preserves it.
void Encode_Config_Slot(const ConfigSlot &s, std::span<uint8_t, ConfigSlot::kSize> out) {
    Put_U32(out.data() + ConfigSlot::kMagic, s.magic);
    Put_U32(out.data() + ConfigSlot::kLength, s.length);
    std::memcpy(out.data() + ConfigSlot::kData, s.data.data(), ConfigSlot::kDataSize);
}

ConfigSlot Decode_Config_Slot(std::span<const uint8_t, ConfigSlot::kSize> in) {
    ConfigSlot s{};
    s.magic = Get_U32(in.data() + ConfigSlot::kMagic);
    s.length = Get_U32(in.data() + ConfigSlot::kLength);
    std::memcpy(s.data.data(), in.data() + ConfigSlot::kData, ConfigSlot::kDataSize);
    return s;
}

// On entry *length is the capacity of buf, on success the blob's length. The blob must be strictly
// smaller than the capacity: with 100 passed in, 99 bytes are copied and 100 are refused. A
// failure leaves buf and *length untouched.
bool Config_Slot_Read(uint8_t *buf, uint32_t *length) {
    int handle = Fs_Open_Card();
    if (handle < 0) return false;
    SlotImage image;
    if (!Read_Slot(handle, layout::kConfigSlotA, image)) return Close_With(handle, false);
    ConfigSlot slot = Decode_Config_Slot(image);
    if (slot.magic != kConfigSlotMagic) return Close_With(handle, false);
    if (slot.length >= *length || slot.length > ConfigSlot::kDataSize)
        return Close_With(handle, false);
    std::memcpy(buf, slot.data.data(), slot.length);
    *length = slot.length;
    return Close_With(handle, true);
}

bool Config_Slot_Write(const uint8_t *data, uint32_t length) {
    if (length > kConfigMaxWriteLength) return false;
    int handle = Fs_Open_Card();
    if (handle < 0) return false;
    SlotImage image;
    if (!Read_Slot(handle, layout::kConfigSlotA, image)) return Close_With(handle, false);
    if (!Slot_Valid(image)) return Close_With(handle, false);

    // Backup first: slot B always holds the image slot A had before.
    if (!Write_Slot(handle, layout::kConfigSlotB, image)) return Close_With(handle, false);

    // Starting from the old contents means bytes past the new length stay: 10 bytes written over a
    // 30-byte blob leave bytes 10 to 29 as they were. Readers stop at length.
    ConfigSlot slot = Decode_Config_Slot(image);
    slot.magic = kConfigSlotMagic;
    slot.length = length;
    size_t n = std::min<size_t>(length, ConfigSlot::kDataSize);
    if (n > 0) std::memcpy(slot.data.data(), data, n);
    Encode_Config_Slot(slot, image);
    return Close_With(handle, Write_Slot(handle, layout::kConfigSlotA, image));
}

// Both slots are read before either is written, so an unreadable slot ends the repair with the
// card unchanged.
bool Config_Slot_Repair() {
    int handle = Fs_Open_Card();
    if (handle < 0) return false;
    SlotImage image_b;
    if (!Read_Slot(handle, layout::kConfigSlotB, image_b)) return Close_With(handle, false);
    SlotImage image_a;
    if (!Read_Slot(handle, layout::kConfigSlotA, image_a)) return Close_With(handle, false);
    bool valid_a = Slot_Valid(image_a);

    if (Slot_Valid(image_b)) {
        // Two valid slots are left alone even when they differ, as they normally do after a write.
        if (valid_a) return Close_With(handle, true);
        return Close_With(handle, Write_Slot(handle, layout::kConfigSlotA, image_b));
    }
    if (valid_a) return Close_With(handle, Write_Slot(handle, layout::kConfigSlotB, image_a));

    // Neither slot valid: an empty blob over slot A's old data area. Slot A
    // is written even when slot B fails, so the card accepts writes; the
    // result still tells that slot B is not valid.
    ConfigSlot slot = Decode_Config_Slot(image_a);
    slot.magic = kConfigSlotMagic;
    slot.length = 0;
    Encode_Config_Slot(slot, image_a);
    bool b_ok = Write_Slot(handle, layout::kConfigSlotB, image_a);
    bool a_ok = Write_Slot(handle, layout::kConfigSlotA, image_a);
    return Close_With(handle, a_ok && b_ok);
}

bool WriteVOKConfig(const uint8_t *data, uint32_t length) {
    std::printf("WriteVOKConfig size = %d\n", static_cast<int>(length));
    Config_Slot_Write(data, length);
    std::array<uint8_t, ConfigSlot::kSize> back;
    // Goes in as the capacity of back; a successful read replaces it with the stored length.
    uint32_t back_length = ConfigSlot::kSize;
    Config_Slot_Read(back.data(), &back_length);
    std::printf("Check Size %d\n", static_cast<int>(back_length));
    return true;
}

}  // namespace vok
