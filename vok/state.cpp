// The one instance of the library's state, each room's accessor of its
// part, the names the rooms use for their fields, and the tests' reset.
#include "vok/state.h"

#include <new>

namespace vok {

Library lib;

ClockState &Clock_State() { return lib.clock; }
CardIoState &Card_Io_State() { return lib.card_io; }
CardLockState &Card_Lock_State() { return lib.card_lock; }
ListRegionState &List_Region_State() { return lib.list_region; }
PositionState &Position_State() { return lib.position; }
IdentityState &Identity_State() { return lib.identity; }
EngineState &Engine_State() { return lib.engine; }
ReadersState &Readers_State() { return lib.readers; }

std::atomic<uint8_t> &io_error = lib.card_io.io_error;

std::array<std::atomic<uint32_t>, layout::kModeCount> &zone_start = lib.zones.zone_start;
std::array<std::atomic<uint32_t>, layout::kModeCount> &zone_stop = lib.zones.zone_stop;

IdentityInfo &identity_info = lib.identity.identity_info;
std::atomic<uint8_t> &check_mark = lib.identity.check_mark;

uint8_t (&partition_sector)[part::kBufferBytes] = lib.partition.partition_sector;
uint16_t &sector_size = lib.partition.sector_size;
DiskGeometry &disk_geometry = lib.partition.disk_geometry;

std::array<StreamState, layout::kModeCount> &T_ENC = lib.streams.T_ENC;
StreamState &T_DEC = lib.streams.T_DEC;
StreamState &T_PRE = lib.streams.T_PRE;
EdataBuffer &T_Edata = lib.streams.T_Edata;
uint8_t (&gsen_buffer)[kGsenBlockSize] = lib.streams.gsen_buffer;
ListEntry &entry_image = lib.streams.entry_image;
F_INFO &f_info = lib.streams.f_info;
std::array<uint8_t, 4> &key_count = lib.streams.key_count;
std::atomic<uint8_t> &enc_busy = lib.streams.enc_busy;

std::array<std::atomic<SearchState>, layout::kModeCount> &search_state = lib.engine.search_state;
uint8_t &pre_loaded = lib.engine.recovery.loaded;
uint8_t &Gop_Frame = lib.engine.recovery.gop_frame;
GopWalk &pre_walk = lib.engine.recovery.walk;

// The readers' guarded fields are named here once, outside any function:
// their users take reader_mutex first.
uint32_t &pb_start_pos = lib.readers.pb_start_pos;
ListScan &list_scan = lib.readers.list_scan;
uint8_t &dec_loaded = lib.readers.packet.loaded;
uint8_t &dec_gop_count = lib.readers.packet.gop_count;
GopWalk &dec_walk = lib.readers.packet.walk;
bool &dec_reload = lib.readers.packet.reload;
uint32_t &dec_passed = lib.readers.packet.passed;

void Library_Testing_Reset() {
    Drop_T_Edata();
    Card_Lock_Release();
    // What the test set up for the process outlives the reset: the clock's
    // hooks, the card backend and the card path.
    const ClockState clock = lib.clock;
    const CardOps *const ops = lib.card_io.ops;
    const bool read_only = lib.card_io.read_only.load();
    std::array<char, kCardPathBytes> path{};
    {
        MutexLock hold(lib.card_io.path_mutex);
        path = lib.card_io.path;
    }
    // The record is built anew in place: every part gets its start value
    // from its one definition, and the names keep pointing at it.
    lib.~Library();
    new (&lib) Library();
    lib.clock = clock;
    lib.card_io.ops = ops;
    lib.card_io.read_only.store(read_only);
    MutexLock hold(lib.card_io.path_mutex);
    lib.card_io.path = path;
}

}  // namespace vok
