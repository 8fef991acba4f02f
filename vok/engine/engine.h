// Recording engine: the GOP writer behind T_Enc, the list-region write,
// the hand-over of T_Edata between its users, the positioning state that a
// file start waits on, and the recovery of a file left unfinished.
//
// The recorder's own operations (T_Init, Set_File_Info, T_Start, T_Enc,
// T_Stop, Delete_File, Free_T_Edata) are declared in vok/vok.h.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "vok/chain/gop_cursor.h"
#include "vok/chain/stream_state.h"
#include "vok/regions/list_region.h"

namespace vok {

// Writes the GOP assembled for stream mode (T_ENC[mode].size packet bytes
// behind the 48 header bytes of buffer, which must be T_Edata's, with its
// kEdataTail scratch bytes) at its c_pos: one write of the data, zeros up to
// the next position and the 48-byte chain end there; flush; header; block
// index when a chunk starts; flush. When the next position is the zone
// start, its clear comes after the header instead, between two flushes.
// The 48 header bytes are zeroed before the data write, so no stale header
// reaches the card, and no header reaches the card before its data and the
// chain end behind it. An empty GOP writes the 48 zero bytes and links
// nothing. True on success or with nothing to link; false, with c_pos,
// p_pos and size unchanged, when the data write, the flush after it, the
// header or a block-index write failed. Mode above 3: false.
bool Write_Gop(uint8_t mode, uint8_t *buffer);

// Makes T_Edata over to who (a stream 0..3, kEdataDec, kEdataPre or
// kEdataFree). When another recording stream has packets waiting in it,
// that stream's GOP is written first (Write_Gop, under enc_busy), so that
// packets of two streams never share a GOP and a reader never clears what
// the recorder buffered. Returns false, with the holder unchanged, when
// that write fails or T_Edata does not exist; true otherwise. A caller
// that already holds enc_busy uses Take_T_Edata_Locked.
bool Take_T_Edata(int8_t who);
bool Take_T_Edata_Locked(int8_t who);

// enc_busy as one test-and-set: Lock_Enc waits (1 us between looks) until
// it takes the flag; Unlock_Enc releases it.
void Lock_Enc();
void Unlock_Enc();

// T_Enc for a caller that holds enc_busy (the file stop, which stores its
// markers and G-sensor block as packets).
bool Enc_Locked(uint8_t mode, uint8_t track, uint8_t f_type, uint8_t p_type, uint32_t length,
                const uint8_t *data, uint32_t aux1, uint32_t aux2);

// Holds enc_busy for one scope: T_Enc, the playback operations, the file
// information read and the recovery each hold it for their whole call.
struct EncLock {
    EncLock() { Lock_Enc(); }
    ~EncLock() { Unlock_Enc(); }
    EncLock(const EncLock &) = delete;
    EncLock &operator=(const EncLock &) = delete;
};

// Positioning of each recording stream by the engine start, for the file
// start that waits on it from another thread.
// (The engine's part below holds it, search_state.)
enum class SearchState : uint8_t { kNone = 0, kSearching, kPositioned, kFailed };

// Packet-data limits T_Init accepts: room for the whole G-sensor block in
// one GOP, and a largest GOP (48 + size + 20 bytes) that a GOP starting
// just below a zone's stop keeps inside the 10,000-sector gap behind it.
inline constexpr uint32_t kMinEdataSize = kGsenBlockSize;
inline constexpr uint32_t kMaxEdataSize =
    layout::kZoneGap * layout::kSectorBytes - static_cast<uint32_t>(kEdataExtra);

// Printed by an engine start that found the card lock held by another
// program for the whole wait.
inline constexpr const char *kCardInUseLine =
    "T_Init: the card is in use by another program (a recorder, or vokctl format, fdisk or "
    "config_write); nothing was written: start again once it has finished";

// ---------------------------------------------------------------------------
// Recovery.
// The ListEntry bytes recovery uses: through the counts it rewrites.
inline constexpr uint32_t kRecoveryEntryBytes = kEntryCountsBytes;
inline constexpr uint8_t kRecoveryMaxGops = 60;

// The recovery's walk, under enc_busy.
struct RecoveryWalk {
    uint8_t loaded = 0;     // 1 while T_Edata holds the recovery's GOP
    uint8_t gop_frame = 0;  // GOPs the walk has loaded (at most kRecoveryMaxGops)
    GopWalk walk{ChainGuard::Start(0), false, {}, false};  // since Recover_File began
};

// Recounts frame[0..1] and size[0..1] of the unfinished file whose first
// GOP lies at check_pos into entry (at least 168 bytes of a ListEntry, in
// card encoding). Uses T_PRE, T_Edata and entry_image. Returns 0.
int Recover_File(uint8_t mode, uint32_t check_pos, uint8_t *entry);

// One step of the recovery walk: 0 step done, 2 end of the file, 3 stop.
int8_t T_Pre_Read(uint8_t *track, uint8_t *f_type, uint8_t *p_type, uint32_t *size);

// ---------------------------------------------------------------------------
// The engine's part of the library's state record (vok/state.h).
struct EngineState {
    std::array<std::atomic<SearchState>, layout::kModeCount> search_state{};
    // The packet header the GOP writer encodes, under enc_busy.
    uint8_t packet_header[PacketHeader::kSize] = {};
    RecoveryWalk recovery;
};
EngineState &Engine_State();

}  // namespace vok
