// The data zones, in one place: their bounds in memory, their refresh from
// the card's ZoneTable, the layout a format computes, a zone's usage and
// the block-index sector of a position.
//
// The four zones (event, normal, parking, manual) lie from sector 400000
// on, 10,000-sector gaps between them. Each stream's GOP chain is a ring
// inside its own zone: positions start <= p < stop.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "vok/records/layout.h"

namespace vok {

// In-memory zone bounds by mode. zone_start[0] starts at 400000, the other
// seven at 0. The format sets the starts (Set_Zone_Starts); the position
// search loads all eight from the card's ZoneTable (Refresh_Zone_Bounds).
// Fields of the library's state record (vok/state.h), atomic: the position
// search refreshes them while the recorder and other readers use them.
extern std::array<std::atomic<uint32_t>, layout::kModeCount> &zone_start;
extern std::array<std::atomic<uint32_t>, layout::kModeCount> &zone_stop;

// One data zone: positions start <= p < stop.
struct Zone {
    uint32_t start;
    uint32_t stop;

    constexpr bool Contains(uint32_t p) const { return p >= start && p < stop; }
    constexpr uint32_t Sectors() const { return stop > start ? stop - start : 0; }
};

// The in-memory bounds of mode. Requires layout::Valid_Mode(mode).
Zone Zone_Of(uint32_t mode);

// Reads the ZoneTable through fd and, when its magic matches, loads all
// eight zone bounds from it; with another magic the bounds stay as they
// are. False only when the table could not be read.
bool Refresh_Zone_Bounds(int fd);

// Sets the four zone starts from a table a format is about to write (the
// event zone's at 400000, whatever the table says); the stops stay.
void Set_Zone_Starts(const ZoneTable &t);

// Why a layout cannot be used.
enum class ZoneCheck : uint8_t {
    kOk,
    kNoCapacity,      // usable capacity 0: no size found, or a card below 100000 sectors
    kNoReserveShare,  // percent layout with normal and parking both 0
    kNoEventShare,    // event share 0: the zones would start inside the fixed area
    kTooSmall,        // event stop at or below 400000, or the manual zone's stop below its start
};

// A computed layout: the ZoneTable to write (bounds and the ratios actually
// used, in zone order) and whether the percent layout applied.
struct ZoneLayout {
    ZoneCheck check;
    bool percent;
    ZoneTable table;
};

// Pure zone computation from the ratios in tenths (argument order normal,
// event, parking, manual), the layout flag and the usable capacity in
// sectors (a multiple of 100000, at most 70,000,000):
// - a sum above 10 becomes 3, 3, 3, 1;
// - a nonzero flag folds normal and parking into manual;
// - manual != 0: tenths layout; manual == 0: percent layout, with 5 points
//   taken from the larger of normal and parking (parking on a tie).
// The table is meaningful only when check is kOk. Empty zones (start equal
// to stop) are valid.
ZoneLayout Compute_Zone_Layout(uint8_t normal, uint8_t event, uint8_t parking, uint8_t manual,
                               uint8_t layout_flag, uint32_t usable);

// Sector of the block-index entry for a GOP at position pos of mode: one
// entry per 200,000-sector chunk of the zone.
// Requires Valid_Mode(mode) and pos >= zone_start[mode].
uint32_t Block_Index_Sector(uint32_t mode, uint32_t pos);

// Index of the chunk holding pos in zone.
constexpr uint32_t Index_Chunk(Zone zone, uint32_t pos) {
    return (pos - zone.start) / layout::kIndexChunk;
}

}  // namespace vok
