// The library's process-wide state, all of it in one record made of the
// parts each room declares in its own header.
//
// The interface of vok/vok.h carries no handle, so there is one instance,
// `lib`, for the process. A room reaches its own part, and the fields in
// it (zone_start, T_ENC, check_mark, ...), through the part's accessor
// declared in its header (Zone_State().zone_start, Streams_State().T_ENC,
// Identity_State().check_mark, ...); this file and state.cpp are the only
// places that see the whole, and the tests' reset puts it back
// (Library_Testing_Reset).
//
// Threads. The recorder application calls the engine from its threads, and
// the readers (listing, lookup, file information, playback) may run beside
// it. Every field belongs to one of these classes:
//
//   set up before threads: identity.identity_info (the settings loader),
//       the fields of a stream before T_Init returns it positioned, the
//       clock's hooks and the card backend (tests); read-only once
//       recording runs.
//   atomic: io_error, check_mark, zone_start and zone_stop (written by the
//       position search and the format, read everywhere: a relaxed load
//       sees the values the card holds, which are the values the recorder
//       uses), enc_busy, search_state, each stream's my_gop.c_pos
//       (Publish_C_Pos / Load_C_Pos), the card lock's fd, the card's
//       read-only flag.
//   under enc_busy: T_Edata and its holder, T_DEC and the packet reader's
//       walk, T_PRE and the recovery's walk, entry_image, gsen_buffer,
//       f_info, key_count, packet_header, T_ENC[m] apart from c_pos. T_Enc,
//       the playback operations and the file information read each hold
//       enc_busy for their whole call, so a reader never sees half a GOP
//       of the recorder's, nor the recorder a reader's.
//   under a Mutex (vok/base/thread_safety.h; clang checks the fields marked
//       GUARDED_BY): the readers' list_scan and pb_start_pos under
//       reader_mutex (one listing, lookup or chain trace at a time; never
//       taken while enc_busy is held); the identity's card_header under
//       card_header_mutex (T_Check writes it, the identity getters copy
//       from it); the card path under path_mutex; the card lock's backend
//       under take_mutex.
//   one caller at a time: the list region's and the position search's read
//       buffers (the listing, lookup and engine start do not overlap).
//   the recorder's own: a file start, stop and deletion run on the thread
//       that records that stream.
#pragma once

#include "vok/base/clock.h"
#include "vok/card/card_lock.h"
#include "vok/card/io.h"
#include "vok/chain/position.h"
#include "vok/chain/stream_state.h"
#include "vok/engine/engine.h"
#include "vok/maint/identity.h"
#include "vok/maint/partition.h"
#include "vok/readers/reader.h"
#include "vok/regions/list_region.h"
#include "vok/regions/zones.h"

namespace vok {

struct Library {
    ClockState clock;             // base/clock.h
    CardIoState card_io;          // card/io.h
    CardLockState card_lock;      // card/card_lock.h
    ZoneState zones;              // regions/zones.h
    ListRegionState list_region;  // regions/list_region.h
    StreamsState streams;         // chain/stream_state.h
    PositionState position;       // chain/position.h
    IdentityState identity;       // maint/identity.h
    PartitionState partition;     // maint/partition.h
    EngineState engine;           // engine/engine.h
    ReadersState readers;         // readers/reader.h
};

// Not const: the one record every mutable global of the library lives in.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
extern Library lib;

// Tests only: every part back to its start value but the process's set-up
// (the clock's hooks, the card backend, the card path), which stays. T_Edata
// is released silently and the card lock given up; card handles the streams
// held are forgotten, not closed (the tests' cards close them with the card).
void Library_Testing_Reset();

}  // namespace vok
