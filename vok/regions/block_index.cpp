/*
 * Stores and reads back, for each mode, GOP positions that serve as starting points into its zone.
 * Set_Block_Index puts an entry in the slot of its chunk, then zeros in the next; Scan_Block_Index
 * takes entries from slot 0 until one fails the marker or zone test. After a wrap, the write to
 * slot 0 therefore hides what the previous lap left from slot 1 on.
 */
#include "vok/regions/block_index.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <span>

#include "vok/card/io.h"

namespace vok {
namespace {

// Block-index sectors read in one transfer when no buffer for the whole
// index can be had. The buffers are the search's own (the stack, or the
// heap for the whole index): the engine start and a listing may search
// positions on two threads.
constexpr uint32_t kIndexRun = 16;

}  // namespace

bool Set_Block_Index(uint8_t mode, int fd, uint32_t pos) {
    if (!layout::Valid_Mode(mode)) return false;
    const Zone zone = Zone_Of(mode);
    if (pos < zone.start) return false;
    const uint32_t slot = Index_Chunk(zone, pos);
    // Slot 998 is the last one accepted: its end mark takes slot 999, the last of the region.
    if (slot + 1 >= layout::kBlockIndexSectors) return false;
    const uint32_t sector = layout::Block_Index_Base(mode) + slot;
    uint8_t entry[BlockIndexEntry::kSize];
    Encode_Block_Index({kBlockIndexMarker, pos, 0},
                       std::span<uint8_t, BlockIndexEntry::kSize>(entry, sizeof entry));
    if (Fs_Write(fd, sector, 0, entry, sizeof entry) != static_cast<int>(sizeof entry)) {
        return false;
    }
    static constexpr uint8_t kZeros[BlockIndexEntry::kSize] = {};
    return Fs_Write(fd, sector + 1, 0, kZeros, sizeof kZeros) == static_cast<int>(sizeof kZeros);
}

uint32_t Index_Entries(Zone zone) {
    // Rounds up to whole chunks: 400,000 sectors give 399,999 / 200,000 + 1 = 2 chunks and 3
    // entries, 400,001 give 3 and 4.
    const uint32_t chunks = (zone.Sectors() - 1) / layout::kIndexChunk + 1;
    return std::min(layout::kBlockIndexSectors, chunks + 1);
}

void Scan_Block_Index(int fd, uint8_t mode, Zone zone, Candidates *out) {
    out->count = 0;
    const uint32_t base = layout::Block_Index_Base(mode);
    const uint32_t entries = Index_Entries(zone);
    std::array<uint8_t, size_t{kIndexRun} * layout::kSectorBytes> small;
    const std::unique_ptr<uint8_t, decltype(&std::free)> whole(
        static_cast<uint8_t *>(std::malloc(size_t{entries} * layout::kSectorBytes)), &std::free);
    uint8_t *const run = whole ? whole.get() : small.data();
    // With the heap buffer the outer loop runs once; without it 351 entries take 21 runs of 16 and
    // one of 15.
    const uint32_t run_max = whole ? entries : kIndexRun;
    for (uint32_t at = 0; at < entries; at += run_max) {
        const uint32_t n = std::min(run_max, entries - at);
        const int bytes = static_cast<int>(n * layout::kSectorBytes);
        const bool run_ok = Fs_Read_Ahead(fd, base + at, run, bytes) == bytes;
        for (uint32_t i = at; i < at + n; i++) {
            uint8_t single[BlockIndexEntry::kSize];
            const uint8_t *bytes_at = run + size_t{i - at} * layout::kSectorBytes;
            if (!run_ok) {
                if (Fs_Read(fd, base + i, 0, single, BlockIndexEntry::kSize) !=
                    static_cast<int>(BlockIndexEntry::kSize)) {
                    // Later entries are still collected: if only entry 3 of 0..5 cannot be read,
                    // entries 4 and 5 remain.
                    out->count = 0;
                    continue;
                }
                bytes_at = single;
            }
            const BlockIndexEntry e = Decode_Block_Index(
                std::span<const uint8_t, BlockIndexEntry::kSize>(bytes_at, BlockIndexEntry::kSize));
            if (e.marker != kBlockIndexMarker || !zone.Contains(e.position)) return;
            // At most one position is stored per entry, and Index_Entries never exceeds the 1000
            // places of pos.
            out->pos[out->count++] = e.position;
        }
    }
}

}  // namespace vok
