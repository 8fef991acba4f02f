// The card's size as the system tells it: the card device's line of
// /proc/partitions, or the size of a card named by Set_Card_Path.
#pragma once

#include <cstdint>

namespace vok {

// Far beyond any card; keeps 2 * KiB in range. A larger size reads as this.
inline constexpr uint64_t kMaxCardKib = 1000000000000000ULL;

// The card's size in 1 KiB blocks from the mmcblk0 line of /proc/partitions
// (under the host root), 0 when it has no such line or cannot be read; for a
// card named by Set_Card_Path, its own size (Named_Card_Kib) instead.
// Prints nothing.
uint64_t Read_Disk_Size();

}  // namespace vok
