// The one instance of the library's state, the names the modules use for
// its fields, and the tests' reset.
#include "vok/state.h"

#include <new>

namespace vok {

Library lib;

std::atomic<uint8_t> &io_error = lib.io_error;

std::array<std::atomic<uint32_t>, layout::kModeCount> &zone_start = lib.zone_start;
std::array<std::atomic<uint32_t>, layout::kModeCount> &zone_stop = lib.zone_stop;

IdentityInfo &identity_info = lib.identity_info;
uint8_t (&card_header)[CardHeader::kSize] = lib.card_header;
std::atomic<uint8_t> &check_mark = lib.check_mark;

uint8_t (&partition_sector)[part::kBufferBytes] = lib.partition_sector;
uint16_t &sector_size = lib.sector_size;
DiskGeometry &disk_geometry = lib.disk_geometry;

std::array<StreamState, layout::kModeCount> &T_ENC = lib.T_ENC;
StreamState &T_DEC = lib.T_DEC;
StreamState &T_PRE = lib.T_PRE;
EdataBuffer &T_Edata = lib.T_Edata;
uint8_t (&gsen_buffer)[kGsenBlockSize] = lib.gsen_buffer;
ListEntry &entry_image = lib.entry_image;
F_INFO &f_info = lib.f_info;
std::array<uint8_t, 4> &key_count = lib.key_count;
std::atomic<uint8_t> &enc_busy = lib.enc_busy;
std::array<std::atomic<SearchState>, layout::kModeCount> &search_state = lib.search_state;

uint32_t &pb_start_pos = lib.pb_start_pos;
ListScan &list_scan = lib.list_scan;
uint8_t &dec_loaded = lib.dec_loaded;
uint8_t &dec_gop_count = lib.dec_gop_count;
GopWalk &dec_walk = lib.dec_walk;
bool &dec_reload = lib.dec_reload;
uint8_t &pre_loaded = lib.pre_loaded;
uint8_t &Gop_Frame = lib.Gop_Frame;
GopWalk &pre_walk = lib.pre_walk;

void Library_Testing_Reset() {
    Drop_T_Edata();
    Card_Lock_Release();
    // The record is built anew in place: every field gets its start value
    // from the one definition above, and the names keep pointing at it.
    lib.~Library();
    new (&lib) Library();
}

}  // namespace vok
