// Readers of the card: the zone position search, the listing and lookup of
// file entries, the packet reader and the recovery reader.
//
// The public operations (Get_File_List, Read_File_List, Find_File_Entry,
// Find_File_Start, Read_File_Entry, T_PB_Init, T_PB_Seek, T_PB_Read,
// T_PB_Stop) are declared in vok/vok.h.
#pragma once

#include <bitset>
#include <cstdint>

#include "vok/records/records.h"
#include "vok/chain/stream_state.h"
#include "vok/regions/list_region.h"

namespace vok {

// ---------------------------------------------------------------------------
// Walking a GOP chain. In recording order the positions of one stream rise
// from the first GOP walked, wrap to the zone start at most once, and after
// the wrap stay below that first GOP. A link that breaks this order leads
// into an older lap or back into GOPs already walked: every walk ends there,
// so that no chain on the card, however damaged, walks forever.
struct ChainGuard {
    uint32_t first;  // position the walk started at
    uint32_t last;   // position of the GOP walked last
    bool wrapped;

    static constexpr ChainGuard Start(uint32_t pos) { return {pos, pos, false}; }

    // True, and next becomes the last position, when next may follow.
    constexpr bool Accept(uint32_t next) {
        if (next > last) {
            if (wrapped && next >= first) return false;
        } else {
            if (wrapped || next >= first) return false;
            wrapped = true;
        }
        last = next;
        return true;
    }
};

// Whether next, read from sector at, continues the chain behind prev, the
// GOP whose n_pos led there: a header of that very sector that links back
// to prev, with a file count and wrap state that do not go back. Every GOP
// the recorder writes continues the one before it. A header left from an
// older lap, found where the power failed before the chain-end clear
// behind the newest GOP reached the card, does not: the position search
// resumes there, and the readers end the record there, so that no reader
// hands out an older lap's packets as the file's.
constexpr bool Continues_Chain(const GopHeader &prev, const GopHeader &next, uint32_t at) {
    return Is_Gop_Header_At(next, at) && next.p_pos == prev.c_pos && next.list >= prev.list &&
           next.wrap >= prev.wrap;
}

// ---------------------------------------------------------------------------
// Walking GOPs: the packet reader and the recovery reader each walk with a
// GOP cursor (vok/chain/gop_cursor.h) over one of the walks below.

// One reader's walk along a chain since its seek: a link the guard refuses
// sets chain_end, and the record ends at the next load. prev is the header
// of the GOP left last (linked once one was left): the GOP its n_pos leads
// to must continue it.
struct GopWalk {
    ChainGuard guard;
    bool chain_end;
    GopHeader prev;
    bool linked;

    void Start(uint32_t pos) {
        guard = ChainGuard::Start(pos);
        chain_end = false;
        prev = {};
        linked = false;
    }

    // Whether h, read from sector pos, belongs to the walk: at the start
    // a header of its own sector, behind a GOP one that continues it.
    bool Belongs(const GopHeader &h, uint32_t pos) const {
        return linked ? Continues_Chain(prev, h, pos) : Is_Gop_Header_At(h, pos);
    }
};

// Reads the 48-byte GopHeader at sector pos through fd. False, with *h
// untouched, when the read fails.
bool Read_Gop_Header(int fd, uint32_t pos, GopHeader *h);

// The playback operations T_PB_Init, T_PB_Seek and T_PB_Read for a caller
// that already holds enc_busy (the file information read).
int8_t Pb_Init_Locked();
int8_t Pb_Seek_Locked(uint8_t mode, uint32_t pos);
int Pb_Read_Locked(uint8_t *track, uint8_t *f_type, uint8_t *p_type, uint32_t *size,
                   uint8_t *buf, uint32_t *aux1);

// ---------------------------------------------------------------------------
// Zone position search.

// Start position of the file last found by Find_File_Start; 0 until then.
extern uint32_t &pb_start_pos;  // a field of the state record (vok/state.h), as the readers' below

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
uint8_t Get_Live_Window(uint8_t mode, int fd, uint32_t *first, uint32_t *last,
                        GopHeader *header);

// Get_Live_Window that also says, in *gave_up (may be null), whether the
// forward scan gave up: the window is then the current lap alone, first =
// the zone start, result 1, and where the older lap's live data begins the
// card did not show.
uint8_t Live_Window(uint8_t mode, int fd, uint32_t *first, uint32_t *last, GopHeader *header,
                    bool *gave_up);

// Logs up to count GopHeaders from pb_start_pos on (diagnostic).
int8_t Trace_Gop_Chain(uint8_t count, uint32_t limit);

// ---------------------------------------------------------------------------
// Listing and lookup.

// Figures of the last Get_File_List for the Read_File_List after it.
// file_count is the count the card's list entries bear out (see
// listing.cpp), examined the entries the count looked at, newest first,
// and passed the slots of those that name a file of the stream but were
// not counted: their first GOP is not on the card.
struct ListScan {
    uint8_t in_order;
    uint32_t file_count;
    uint32_t win_first;
    uint32_t win_last;
    uint32_t files_found;
    uint32_t examined;
    std::bitset<layout::kListEntries> passed;
};
extern ListScan &list_scan;


// ---------------------------------------------------------------------------
// Packet reader state besides T_DEC.
extern uint8_t &dec_loaded;
extern uint8_t &dec_gop_count;
extern GopWalk &dec_walk;
// Set when the reader took T_Edata back from another user; the loaded GOP
// (if any) must be read again before its packets are used.
extern bool &dec_reload;

// ---------------------------------------------------------------------------
// Recovery.
// The ListEntry bytes recovery uses: through the counts it rewrites.
inline constexpr uint32_t kRecoveryEntryBytes = kEntryCountsBytes;
inline constexpr uint8_t kRecoveryMaxGops = 60;

extern uint8_t &pre_loaded;
extern uint8_t &Gop_Frame;
extern GopWalk &pre_walk;  // the recovery's walk since Recover_File began

// Recounts frame[0..1] and size[0..1] of the unfinished file whose first
// GOP lies at check_pos into entry (at least 168 bytes of a ListEntry, in
// card encoding). Uses T_PRE, T_Edata and entry_image. Returns 0.
int Recover_File(uint8_t mode, uint32_t check_pos, uint8_t *entry);

// One step of the recovery walk: 0 step done, 2 end of the file, 3 stop.
int8_t T_Pre_Read(uint8_t *track, uint8_t *f_type, uint8_t *p_type, uint32_t *size);

}  // namespace vok
