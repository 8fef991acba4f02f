// The block index of a stream, written and read here: one BlockIndexEntry
// sector per 200,000-sector chunk of the stream's zone (1000 sectors per
// mode), each holding the position of the first GOP the recorder wrote into
// that chunk. The recorder writes an entry as a GOP enters a new chunk, with
// 12 zero bytes in the next slot as the end mark; the position search reads
// the entries back as the start candidates of its chain walk.
#pragma once

#include <array>
#include <cstdint>

#include "vok/records/layout.h"
#include "vok/regions/zones.h"

namespace vok {

// Records pos as the first GOP of its 200,000-sector chunk: the entry in
// block-index slot (pos - zone start) / 200000 and 12 zero bytes in the
// slot after it. True when both writes moved all 12 bytes; false, writing
// nothing, for a mode above 3, a pos below the zone start or a chunk whose
// end mark would fall outside the region.
bool Set_Block_Index(uint8_t mode, int fd, uint32_t pos);

// Start candidates of the chain walk taken from the block index, oldest
// first; the walk starts at the last one, or at the zone start when there
// is none.
struct Candidates {
    std::array<uint32_t, layout::kBlockIndexSectors> pos;
    uint32_t count;
};

// Index entries the scan reads: one per 200,000-sector chunk of the zone
// and the end mark behind the last one, at most the 1000 of the region.
// Entry i holds a GOP start of chunk i, and a GOP starts below the zone's
// stop, so the recorder writes no entry past these (351 for the longest
// zone a format makes, 70,000,000 sectors).
uint32_t Index_Entries(Zone zone);

// Reads the mode's block index from its first entry on, at most
// Index_Entries(zone) entries. An entry is a candidate when its marker is
// right and its position lies inside the stream's own zone, its first
// sector included; the first entry that is not ends the scan. (The event
// stream's first entry holds its zone start, the GOP written there at the
// first lap and at every wrap: it is a candidate like any other, so the
// event stream's walk, too, starts at its newest chunk.) A failed read
// drops the candidates gathered so far (the candidate is the zone start
// again) and goes on. The entries come in one transfer (in runs of
// kIndexRun sectors when the buffer for one cannot be had); a transfer
// that fails is read again sector by sector, so a sector that cannot be
// read drops the candidates exactly as a read of it alone would.
void Scan_Block_Index(int fd, uint8_t mode, Zone zone, Candidates *out);

}  // namespace vok
