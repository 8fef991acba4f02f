// The list region of a stream, written and read here: a ring of 10,000
// ListEntry sectors from sector 353042 + 10010 * mode. The n-th file a
// stream starts (counted from 1) has its entry in slot (n - 1) mod 10000;
// the recorder writes it at file start and again at file stop, a deletion
// marks it, and the listing, the lookups and the engine start read it back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "vok/records/layout.h"
#include "vok/records/records.h"

namespace vok {

// Writes length bytes at the start of sector list base(mode) + slot, then
// flushes the card handle. True when all were written and flushed. Mode
// above 3, slot above 9999 or length outside 1..512: false, nothing written.
bool Write_List_Entry(uint8_t mode, int fd, uint32_t slot, const uint8_t *data, int length);

// Reads length bytes (1..512) from the start of sector list base(mode) +
// slot. Returns length when all came, else 0; mode above 3 or slot above
// 9999: 0 without reading.
int Read_List_Entry(uint8_t mode, int fd, uint32_t slot, uint8_t *buf, int length);

// Writes e into slot, reads its start position back, and writes it once
// more when what came back differs. True when the entry is on the card
// (the second write is not read back).
bool Store_List_Entry(uint8_t mode, int fd, uint32_t slot, const ListEntry &e);

// Marks the lowest slot whose entry begins with name (at most 40 bytes) as
// deleted: the deleted mark over the first byte of its name, every other
// byte as it was. True only when the mark reached the card; a slot that
// cannot be read is passed over.
bool Mark_List_Entry_Deleted(uint8_t mode, int fd, const char *name);

// Slot of the i-th newest of count files.
constexpr uint32_t Slot_Of(uint32_t count, uint32_t i) {
    return (count - 1 - i) % layout::kListEntries;
}

// Entries a scan of the list ring examines at most: one lap of the 10,000
// slots, so that every slot is visited at most once. The file count comes
// from the card: a damaged header with a count above 10,000 (10,001 on a
// ring of three files, or near 2^32) would otherwise bring the scan round
// to the newest slots again, list the same file twice, and with a count
// near 2^32 keep it reading for days.
inline constexpr uint32_t kMaxExamined = layout::kListEntries;

// Entries to examine for a stream of count files.
constexpr uint32_t Examined(uint32_t count) { return count < kMaxExamined ? count : kMaxExamined; }

// A newest-first scan of the list ring of a stream of count files: entry j
// (0 .. Examined(count) - 1) is the one in slot Slot_Of(count, j). The
// entries are read in runs of consecutive sectors (see list_region.cpp).
struct ListCursor {
    uint8_t mode;
    int fd;
    uint32_t count;     // the stream's file count
    uint32_t examined;  // entries the scan may examine at most
    uint32_t run_end;   // first j past the run held
    uint32_t run_low;   // lowest slot of the run held
    uint32_t run_next;  // sectors of the next run
    bool run_ok;        // whether the run's transfer succeeded
};

ListCursor Start_Cursor(uint8_t mode, int fd, uint32_t count);

// Entry j of the scan (j below c->examined), decoded from its first bytes
// (kEntryHeadBytes, kEntryStartCodeBytes or kEntryCountsBytes; the fields
// past them read as zero). False when the entry could not be read, as a
// Read_List_Entry of its slot fails. One caller at a time: the runs are
// read into one buffer.
bool Entry_At(ListCursor *c, uint32_t j, size_t bytes, ListEntry *e);

// The raw bytes of entry j of the scan, for a caller that tests them
// before it decodes: at least bytes (at most ListEntry::kSize) of them,
// inside the cursor's run or read into single (ListEntry::kSize bytes).
// nullptr when the entry could not be read, as Entry_At fails. Valid up to
// the next call on c.
const uint8_t *Entry_Bytes_At(ListCursor *c, uint32_t j, size_t bytes, uint8_t *single);

// The first entry of the scan from j on whose name begins with the len
// bytes of name (len at most 40): its j, with *raw at its first bytes
// (kEntryStartCodeBytes of them at least, as Entry_Bytes_At gives them);
// c->examined when there is none. Reads as Entry_At does, entry by entry:
// an entry that cannot be read is passed over. The names are compared on
// the entries' bytes, nothing is decoded.
uint32_t Find_Name_From(ListCursor *c, uint32_t j, const char *name, size_t len,
                        const uint8_t **raw, uint8_t *single);

// Sectors of the list ring read in one transfer, at most (the first run
// reads 8). The runs go down the ring, against the direction in which the
// system reads ahead, so each run costs a transfer of its own: 512 KiB runs
// read the 10,000 entries in a dozen transfers, close to one sequential read.
inline constexpr uint32_t kListRunMax = 1024;

// The list region's part of the library's state record (vok/state.h): the
// last run read. One caller at a time lists or looks up files, so one
// buffer serves them all.
struct ListRegionState {
    std::array<uint8_t, size_t{kListRunMax} * layout::kSectorBytes> run_bytes{};
};
ListRegionState &List_Region_State();

}  // namespace vok
