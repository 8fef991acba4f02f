// The library's process-wide state, all of it in one record.
//
// The interface of vok/vok.h carries no handle, so there is one instance,
// `lib`, for the process. Each module names the fields it works on under
// their own names (zone_start, T_ENC, check_mark, ...), declared in its
// header as references into `lib`; this file is where they all live and
// the one place a test resets them (Library_Testing_Reset).
//
// Threads. The recorder application calls the engine from its threads, and
// the readers (listing, lookup, file information, playback) may run beside
// it. Every field below belongs to one of these classes:
//
//   set up before threads: identity_info (the settings loader), the
//       fields of a stream before T_Init returns it positioned; read-only
//       once recording runs.
//   atomic: io_error, check_mark, zone_start and zone_stop (written by the
//       position search and the format, read everywhere: a relaxed load
//       sees the values the card holds, which are the values the recorder
//       uses), enc_busy, search_state, each stream's my_gop.c_pos
//       (Publish_C_Pos / Load_C_Pos), card_lock_fd.
//   under enc_busy: T_Edata and its holder, T_DEC and the packet reader's
//       walk, T_PRE and the recovery's walk, entry_image, gsen_buffer,
//       f_info, key_count, packet_header, T_ENC[m] apart from c_pos. T_Enc,
//       the playback operations and the file information read each hold
//       enc_busy for their whole call, so a reader never sees half a GOP
//       of the recorder's, nor the recorder a reader's.
//   under reader_mutex: list_scan, pb_start_pos and the readers' scratch
//       buffers: one listing, lookup or position search at a time.
//       reader_mutex is never taken while enc_busy is held.
//   under card_header_mutex: card_header (T_Check writes it, the identity
//       getters copy from it).
//   the recorder's own: a file start, stop and deletion run on the thread
//       that records that stream.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "vok/card/card.h"
#include "vok/card/card_lock.h"
#include "vok/engine/engine.h"
#include "vok/maint/identity.h"
#include "vok/records/layout.h"
#include "vok/maint/partition.h"
#include "vok/readers/reader.h"
#include "vok/chain/stream_state.h"

namespace vok {

struct Library {
    // Sector I/O: sticky, set by any failed transfer.
    std::atomic<uint8_t> io_error{0};

    // Exclusive use of the card against other programs: the lock handle
    // of the card backend while this process holds the card lock, else -1.
    std::atomic<int> card_lock_fd{-1};
    const CardOps *card_lock_ops = nullptr;   // the backend that holds it
    int card_lock_wait_ms = kCardLockWaitMs;  // how long a writer waits for it

    // Card layout: the data-zone bounds by mode.
    std::array<std::atomic<uint32_t>, layout::kModeCount> zone_start{
        layout::kFirstDataSector, 0u, 0u, 0u};
    std::array<std::atomic<uint32_t>, layout::kModeCount> zone_stop{0u, 0u, 0u, 0u};

    // Card identity.
    IdentityInfo identity_info = kBuiltInIdentity;
    uint8_t card_header[CardHeader::kSize] = {};
    std::mutex card_header_mutex;
    std::atomic<uint8_t> check_mark{0};

    // Partitioning: the partition sector and the device's answers.
    uint8_t partition_sector[part::kBufferBytes] = {};
    uint16_t sector_size = part::kBaseSectorSize;
    DiskGeometry disk_geometry = part::kStartGeometry;

    // Recording engine.
    std::array<StreamState, layout::kModeCount> T_ENC{};
    StreamState T_DEC{};
    StreamState T_PRE{};
    EdataBuffer T_Edata{nullptr, 0, kDefaultEdataSize, kEdataFree};
    uint8_t gsen_buffer[kGsenBlockSize] = {};
    ListEntry entry_image{};
    F_INFO f_info{};
    std::array<uint8_t, 4> key_count{};
    std::atomic<uint8_t> enc_busy{0};
    std::array<std::atomic<SearchState>, layout::kModeCount> search_state{};
    uint8_t packet_header[PacketHeader::kSize] = {};

    // Readers.
    std::mutex reader_mutex;
    uint32_t pb_start_pos = 0;
    ListScan list_scan{};
    uint8_t dec_loaded = 0;
    uint8_t dec_gop_count = 0;
    GopWalk dec_walk{ChainGuard::Start(0), false, {}, false};
    bool dec_reload = false;
    uint8_t pre_loaded = 0;
    uint8_t Gop_Frame = 0;
    GopWalk pre_walk{ChainGuard::Start(0), false, {}, false};
};

extern Library lib;

// Tests only: every field back to its start value. T_Edata is released
// silently and the card lock given up; card handles the streams held are
// forgotten, not closed (the tests' cards close them with the card).
void Library_Testing_Reset();

}  // namespace vok
