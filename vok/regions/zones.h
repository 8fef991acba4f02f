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
#include <cstddef>
#include <cstdint>

#include "vok/records/layout.h"

namespace vok {

// In-memory zone bounds by mode. zone_start[0] starts at 400000, the other
// seven at 0. The format sets the starts (Set_Zone_Starts); the position
// search loads all eight from the card's ZoneTable (Refresh_Zone_Bounds).
// The zones' part of the library's state record (vok/state.h), atomic: the
// position search refreshes them while the recorder and other readers use
// them.
struct ZoneState {
    std::array<std::atomic<uint32_t>, layout::kModeCount> zone_start{layout::kFirstDataSector, 0u,
                                                                     0u, 0u};
    std::array<std::atomic<uint32_t>, layout::kModeCount> zone_stop{0u, 0u, 0u, 0u};
};
ZoneState &Zone_State();

// One data zone: positions start <= p < stop.
struct Zone {
    uint32_t start;
    uint32_t stop;

    constexpr bool Contains(uint32_t p) const { return p >= start && p < stop; }
    constexpr uint32_t Sectors() const { return stop > start ? stop - start : 0; }
};

// The in-memory bounds of mode. Requires layout::Valid_Mode(mode).
Zone Zone_Of(uint32_t mode);

// What a loaded ZoneTable has wrong, the first thing found in this order:
// the magic, then zone by zone (event, normal, parking, manual) a start
// above its stop, a start below the first data sector (over the card's own
// records), a stop past the card's end, then two zones sharing a sector.
enum class ZoneFault : uint8_t {
    kNone,
    kMagic,           // the first word is not 0xabcdabcd
    kStartAfterStop,  // zone mode starts above its stop
    kBelowData,       // zone mode starts below sector 400000
    kEventMoved,      // the event zone starts above sector 400000 (a format puts it there)
    kPastCard,        // zone mode ends past the card's size
    kOverlap,         // zones mode and other share sectors
};

struct ZoneTableFault {
    ZoneFault fault;
    uint8_t mode;   // the zone at fault (not for kMagic)
    uint8_t other;  // kOverlap: the later zone it shares sectors with
};

// The one check of a ZoneTable's bounds. card_sectors is the card's size in
// sectors, 0 when it is not known (then no stop is too large). Empty zones
// (start equal to stop) hold no sector and so share none; the ratios and
// end_magic are not looked at.
ZoneTableFault Check_Zone_Bounds(const ZoneTable &t, uint64_t card_sectors);

// How the zones of a loaded table may be used.
enum class ZoneTableUse : uint8_t {
    kSound,     // the table passes the check: its bounds hold
    kByLayout,  // the table fails; the zones its stored ratios give on the
                // card's size (as a format lays them out) pass: readers may read by them
    kRefused,   // the table fails and no layout can stand in for it
    kUnread,    // the table's sector could not be read
};

// One load of the card's ZoneTable, checked.
struct ZoneTableLoad {
    ZoneTableUse use;
    ZoneTableFault fault;   // kNone for kSound and kUnread
    ZoneTable table;        // as read
    ZoneTable bounds;       // kSound: the table; kByLayout: the layout read by
    uint64_t card_sectors;  // from /proc/partitions; 0 when not known
};

// Reads the ZoneTable through fd and checks it against the card's size
// from /proc/partitions (read quietly). Changes nothing.
ZoneTableLoad Load_Zone_Table(int fd);

// Loads the ZoneTable through fd (Load_Zone_Table) and sets all eight zone
// bounds from a sound table or from the layout that stands in for a
// damaged one. True then; false, the bounds as they were, when the table
// could not be read or is damaged past use.
bool Refresh_Zone_Bounds(int fd);

// The line that says what is wrong with a loaded table and what to do,
// into buf (cut to cap - 1 bytes, NUL-terminated when cap > 0), e.g.
//   ZoneTable damaged: the manual zone starts at 353042, below the data
//   area (sector 400000); read by the zones of the card's size and ratios;
//   export what can be read, then run vokctl format
// Empty for a sound or unread table.
void Zone_Table_Line(const ZoneTableLoad &load, char *buf, size_t cap);

// The engine start's check before a stream is positioned: loads the card's
// ZoneTable; a damaged one (also one that a layout could stand in for)
// prints "T_Init: " and its line and gives false. True for a sound table
// and for one that cannot be read (the position search then fails).
bool Zone_Table_Fit_To_Record();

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

// Usable capacity from the card's size: 2 * disk_kib sectors rounded down
// to a multiple of 100000 (rounded), capped at 70,000,000 (usable).
struct Capacity {
    uint64_t rounded;
    uint32_t usable;
    bool capped;  // rounded was above 70,000,000
};

Capacity Usable_Capacity(uint64_t disk_kib);

}  // namespace vok
