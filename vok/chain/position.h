// Zone position search: where each recording stream goes on recording, and
// the live window of a zone (the rule is set out at the top of position.cpp).
#pragma once

#include <array>
#include <cstdint>

#include "vok/records/layout.h"
#include "vok/records/records.h"

namespace vok {

// Finds where stream mode's next GOP goes and hands back, in *header, the
// GopHeader to resume from (see the rule in position.cpp). Reloads the
// zone bounds from the ZoneTable. Returns that position, always inside the
// stream's zone, or 0 on failure with *header untouched. The result is
// built in a working copy and stored into *header with c_pos last, through
// Publish-style atomic store, so that a thread polling c_pos never sees a
// half-filled header.
uint32_t Get_Last_Pos(uint8_t mode, GopHeader *header);

// Get_Last_Pos plus the start of the oldest live data of the zone; the
// forward scan reads through fd, never leaves the zone, and gives up after
// 10,001 sectors without a GOP start (see position.cpp). Result 1 when
// the live window is one ascending run first..last, else 0.
uint8_t Get_Live_Window(uint8_t mode, int fd, uint32_t *first, uint32_t *last, GopHeader *header);

// Get_Live_Window that also says, in *gave_up (may be null), whether the
// forward scan gave up: the window is then the current lap alone, first =
// the zone start, result 1, and where the older lap's live data begins the
// card did not show.
uint8_t Live_Window(uint8_t mode, int fd, uint32_t *first, uint32_t *last, GopHeader *header,
                    bool *gave_up);

// Sectors read in one transfer while looking past a damaged GOP, and at
// most while scanning for the live window (the first run reads 8).
inline constexpr uint32_t kPastRunSectors = 64;
inline constexpr uint32_t kWindowRunMaxSectors = 128;
inline constexpr uint32_t kWindowRunFirstSectors = 8;

// The position search's part of the library's state record (vok/state.h):
// its read buffers. One caller at a time lists files, and only the listing
// scans for the window, so one buffer of each serves.
struct PositionState {
    std::array<uint8_t, size_t{kPastRunSectors} * layout::kSectorBytes> past_run{};
    std::array<uint8_t, size_t{kWindowRunMaxSectors} * layout::kSectorBytes> window_run{};
    uint32_t window_run_next = kWindowRunFirstSectors;  // sectors of the next window run
};
PositionState &Position_State();

}  // namespace vok
