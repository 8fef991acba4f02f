// Readers of the card: the listing and lookup of file entries, the packet
// reader and the file information.
//
// The public operations (Get_File_List, Read_File_List, Find_File_Entry,
// Find_File_Start, Read_File_Entry, T_PB_Init, T_PB_Seek, T_PB_Read,
// T_PB_Stop) are declared in vok/vok.h.
#pragma once

#include <bitset>
#include <cstdint>

#include "vok/base/thread_safety.h"
#include "vok/chain/gop_cursor.h"
#include "vok/chain/stream_state.h"
#include "vok/records/records.h"
#include "vok/regions/list_region.h"

namespace vok {

// The playback operations T_PB_Init, T_PB_Seek and T_PB_Read for a caller
// that already holds enc_busy (the file information read).
int8_t Pb_Init_Locked();
int8_t Pb_Seek_Locked(uint8_t mode, uint32_t pos);
int Pb_Read_Locked(uint8_t *track, uint8_t *f_type, uint8_t *p_type, uint32_t *size, uint8_t *buf,
                   uint32_t *aux1);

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

// Logs up to count GopHeaders from pb_start_pos on (diagnostic).
int8_t Trace_Gop_Chain(uint8_t count, uint32_t limit);

// ---------------------------------------------------------------------------
// The packet reader's state besides T_DEC: its walk, under enc_busy.
struct PacketWalk {
    uint8_t loaded = 0;     // 1 while T_Edata holds the reader's GOP
    uint8_t gop_count = 0;  // GOPs the walk has loaded since the last seek
    GopWalk walk{ChainGuard::Start(0), false, {}, false};
    // Set when the reader took T_Edata back from another user; the loaded
    // GOP (if any) must be read again before its packets are used.
    bool reload = false;
    uint32_t passed = 0;  // packets (and GOPs) passed over as damaged since the last seek
};

// The readers' part of the library's state record (vok/state.h).
struct ReadersState {
    // One listing, lookup or chain trace at a time; never taken while
    // enc_busy is held.
    Mutex reader_mutex;
    // Start position of the file last found by Find_File_Start; 0 until then.
    uint32_t pb_start_pos GUARDED_BY(reader_mutex) = 0;
    ListScan list_scan GUARDED_BY(reader_mutex){};
    PacketWalk packet;
};
ReadersState &Readers_State();

}  // namespace vok
