// The Linux card backend's own bookkeeping (Linux_Card_Ops in card.h): what
// each open descriptor is, and the card locks this process holds.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "vok/base/thread_safety.h"
#include "vok/card/card.h"

namespace vok {

// What an open descriptor of this backend is. A card image (a regular
// file) is a disk of fixed size: the size the file had when it was opened.
// Transfers never pass that end, so an image never grows, as a card never
// does. Devices keep the kernel's own end of device.
enum class LinuxCardKind : uint8_t { kUnknown, kDevice, kImage };

struct LinuxOpenCard {
    std::atomic<LinuxCardKind> kind{LinuxCardKind::kUnknown};
    std::atomic<uint64_t> size{0};  // kImage: bytes
};

// One record per descriptor number below the table's size; a descriptor
// beyond it is looked at afresh (fstat) at each transfer.
inline constexpr int kLinuxTrackedHandles = 1024;

// The descriptors one card lock holds (node, key, backing, ...), and the
// locks this process holds or tries at once.
inline constexpr int kLinuxLockFiles = 8;
inline constexpr int kLinuxLockSlots = 4;

struct LinuxHeldFiles {
    std::array<int, kLinuxLockFiles> fd{};
    int count = 0;
    bool used = false;
};

// The Linux backend's part of the library's state record (vok/state.h).
struct LinuxCardState {
    std::array<LinuxOpenCard, kLinuxTrackedHandles> open_cards{};
    std::atomic<bool> open_read_only{false};  // Set_Linux_Card_Read_Only
    Mutex lock_slots_mutex;
    std::array<LinuxHeldFiles, kLinuxLockSlots> lock_slots GUARDED_BY(lock_slots_mutex){};
};
LinuxCardState &Linux_Card_State();

}  // namespace vok
