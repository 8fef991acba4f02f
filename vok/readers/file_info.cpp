// File information read: what the recorder stored about a file, fetched
// by name or by list slot.
//
// The entry's fields come from the list region; the G-sensor block and the
// user data are the first packets of the GOPs the entry points to, fetched
// through the packet reader into the start of T_Edata.
#include <cstdio>
#include <cstring>

#include "root/root.h"
#include "vok/chain/stream_state.h"
#include "vok/engine/engine.h"
#include "vok/readers/reader.h"
#include "vok/vok.h"
#include "vok/vok_layout.h"

namespace vok {
namespace {

// The packet that opens the GOP at pos, read into the start of T_Edata.
// Returns its payload bytes when it is a control packet of p_type (the
// G-sensor block, 0; user data, 4) in a GOP of the file (start_code); 0
// when the seek was refused, the GOP there is another file's (the ring
// recorded over it), the read failed or another packet came: T_Edata's
// bytes are then not the file's.
uint32_t Fetch_First_Packet(uint8_t mode, uint32_t pos, uint32_t start_code,
                            uint8_t p_type_wanted) {
    StreamsState &streams = Streams_State();
    if (Pb_Seek_Locked(mode, pos) != 1 || streams.T_Edata.buf == nullptr) return 0;
    if (streams.T_DEC.my_gop.start_code != start_code) return 0;
    uint8_t track = 0, f_type = 0xFF, p_type = 0xFF;
    uint32_t size = streams.T_Edata.edata_size, aux1 = 0;
    if (Pb_Read_Locked(&track, &f_type, &p_type, &size, streams.T_Edata.buf, &aux1) != 0) return 0;
    if (f_type != packet::kFTypeNone || p_type != p_type_wanted) return 0;
    return size;
}

// Writes the G-sensor block to gsensor.bin: what the read delivered,
// never more than gsen_size bytes.
void Write_Gsensor_File(uint8_t mode, const ListEntry &e) {
    std::FILE *f = std::fopen(Root_Path(kGsensorExportPath).c_str(), "wbe");
    if (f == nullptr) {
        std::puts(" Gsensor file open \t Fail ");
        return;
    }
    uint32_t n = Fetch_First_Packet(mode, e.gsen_pos, e.start_code, packet::kPTypeControl);
    if (n > e.gsen_size) n = e.gsen_size;
    if (n > 0) std::fwrite(Streams_State().T_Edata.buf, 1, n, f);
    std::fclose(f);
}

void Fill_File_Info(uint8_t mode, const uint8_t (&raw)[ListEntry::kSize], F_INFO *info,
                    uint16_t *frame0, uint16_t *frame1, uint8_t *d_gps, uint8_t *user,
                    uint32_t user_cap, uint32_t size[2]) {
    const ListEntry e = Decode_List_Entry(std::span<const uint8_t, ListEntry::kSize>(raw));
    if (info != nullptr) File_Info_From_Entry(*info, e);
    if (size != nullptr) size[0] = size[1] = e.size[0];
    if (frame0 != nullptr) *frame0 = e.frame[0];
    if (frame1 != nullptr) *frame1 = e.frame[1];
    if (Gps_Present(e)) {
        if (d_gps != nullptr) {
            std::memcpy(d_gps, e.gps, kGpsSize);
        } else {
            std::puts(" d_gps pointer is null or  sizse != 68 ");
        }
    }
    if (e.gsen_size > kGsenTagSize) Write_Gsensor_File(mode, e);
    if (e.user_size != 0) {
        uint32_t n = Fetch_First_Packet(mode, e.user_pos, e.start_code, packet::kPTypeUser);
        if (n > user_cap) n = user_cap;
        if (n > 0 && user != nullptr) std::memcpy(user, Streams_State().T_Edata.buf, n);
    } else {
        std::puts(" user data size = 0");
    }
}

}  // namespace
}  // namespace vok

using namespace vok;

extern "C" void Get_File_Info(const char *name, F_INFO *info, uint16_t *frame0, uint16_t *frame1,
                              uint8_t *d_gps, uint8_t *user, uint32_t user_cap, uint32_t size[2]) {
    const uint8_t mode = vok_stream_of_name(name);
    uint8_t raw[ListEntry::kSize] = {};
    // A file recorded over reads as one not found: none of it is on the card.
    if (name != nullptr && Find_File_Entry(mode, name, raw) != VOK_FILE_ON_CARD) {
        std::memset(raw, 0, sizeof raw);
    }
    // T_Edata and the playback state are this call's until it returns.
    EncLock lock;
    Pb_Init_Locked();
    Fill_File_Info(mode, raw, info, frame0, frame1, d_gps, user, user_cap, size);
}

extern "C" void Get_File_Info_By_Slot(const char *name, uint32_t slot, F_INFO *info,
                                      uint16_t *frame0, uint16_t *frame1, uint8_t *d_gps,
                                      uint8_t *user, uint32_t user_cap, uint32_t size[2]) {
    const uint8_t mode = vok_stream_of_name(name);
    uint8_t raw[ListEntry::kSize] = {};
    Read_File_Entry(mode, slot, raw);
    EncLock lock;
    Pb_Init_Locked();
    Fill_File_Info(mode, raw, info, frame0, frame1, d_gps, user, user_cap, size);
}
