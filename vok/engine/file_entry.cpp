// File start and stop: Set_File_Info, T_Start, T_Stop, Delete_File. The
// list region itself is written in vok/regions/list_region.cpp.
//
// A file is a run of GOPs with one start code and one ListEntry. The entry
// is written with zero counts at file start and again with the counts at
// file stop; an entry left with zero counts by a power loss is recounted
// by the next engine start.
#include <cstdio>
#include <cstring>

#include "vok/base/clock.h"
#include "vok/card/io.h"
#include "vok/chain/position.h"
#include "vok/engine/engine.h"
#include "vok/maint/identity.h"
#include "vok/records/coding.h"
#include "vok/regions/list_region.h"

namespace vok {

namespace {

const uint8_t kMarker[1] = {packet::kEndMarkerByte};

bool Check_Mark_Set() {
    if (Identity_State().check_mark == kCheckMarkSet)
        return true;  // a check for reading only is not enough
    std::puts("Failed T_Check( ) function ()");
    return false;
}

// The entry's name: at most 39 characters of name, zero-padded; longer
// names are cut.
void Set_Entry_Name(ListEntry &e, const char *name) {
    std::memset(e.name, 0, sizeof e.name);
    const size_t n = strnlen(name, sizeof e.name - 1);
    std::memcpy(e.name, name, n);
}

// Waits until the engine start has positioned stream mode. False, with a
// printed line, once that stream's search has ended without a position.
bool Wait_Positioned(uint8_t mode, StreamState &s) {
    while (Load_C_Pos(s) == 0) {
        if (Engine_State().search_state[mode].load(std::memory_order_acquire) ==
                SearchState::kFailed &&
            Load_C_Pos(s) == 0) {
            std::printf("T_Start: stream %d has no position on the card\n", mode);
            return false;
        }
        Sleep_Us(1);
    }
    return true;
}

}  // namespace

}  // namespace vok

using namespace vok;

extern "C" void Set_File_Info(F_INFO info) {
    StreamsState &streams = Streams_State();
    streams.f_info.text_len = Text_Bytes(info.text_len);
    streams.f_info.info1 = info.info1;
    streams.f_info.info2 = info.info2;
    std::memcpy(streams.f_info.frame_rate, info.frame_rate, sizeof streams.f_info.frame_rate);
    std::memcpy(streams.f_info.param1, info.param1, sizeof streams.f_info.param1);
    std::memcpy(streams.f_info.param2, info.param2, sizeof streams.f_info.param2);
    std::memcpy(streams.f_info.text, info.text, streams.f_info.text_len);
    std::puts("Set_File_Info(F_INFO f_info)");
}

extern "C" bool T_Start(uint8_t mode, const char *name) {
    StreamsState &streams = Streams_State();
    std::puts("T_Start start ");
    const uint32_t now = Now_Seconds();
    StreamState *s = Enc_State(mode);
    if (s == nullptr || name == nullptr) {
        std::printf("T_Start: no stream %d\n", mode);
        return false;
    }
    if (!Wait_Positioned(mode, *s)) return false;
    if (!Check_Mark_Set()) return false;
    // The stream's header and the entry image are the engine's: a reader on
    // another thread may write the GOP this stream has waiting meanwhile.
    EncLock lock;

    s->my_gop.start_code = Next_Start_Code(s->my_gop.start_code);
    streams.key_count[0] = streams.key_count[1] = 1;

    streams.entry_image = {};
    Set_Entry_Name(streams.entry_image, name);
    Entry_From_File_Info(streams.entry_image, streams.f_info);
    std::printf("name = %s \n", streams.entry_image.name);
    streams.entry_image.start_pos = s->my_gop.c_pos;
    streams.entry_image.start_code = s->my_gop.start_code;

    s->gps_done = 0;
    s->gsen_len = kGsenTagSize;
    std::memset(streams.gsen_buffer, 0, sizeof streams.gsen_buffer);
    std::memcpy(streams.gsen_buffer, kGsenTag, kGsenTagSize);

    streams.entry_image.start_time = now;
    streams.entry_image.open_time = now;

    const uint32_t slot = List_Slot(s->my_gop.list);
    if (!Store_List_Entry(mode, s->fd, slot, streams.entry_image)) return false;
    s->list_slot = slot;
    s->my_gop.list++;
    std::printf(" my_gop.list = %d\n", static_cast<int>(s->my_gop.list));
    return true;
}

extern "C" bool T_Stop(uint8_t mode, const char *name) {
    StreamsState &streams = Streams_State();
    if (!Check_Mark_Set()) return false;
    StreamState *s = Enc_State(mode);
    if (s == nullptr) return true;

    EncLock lock;  // as in T_Start
    Enc_Locked(mode, 0, 0, 0, 1, kMarker, 0, 0);
    if (s->gsen_len > kGsenTagSize) {
        Enc_Locked(mode, 0, 0, 0, kGsenBlockSize, streams.gsen_buffer, 0, 0);
        streams.entry_image.gsen_pos = s->my_gop.c_pos;
        streams.entry_image.gsen_size = s->gsen_len;
        Enc_Locked(mode, 0, 0, 0, 1, kMarker, 0, 0);
    }
    if (streams.entry_image.start_time == 0) {
        std::printf("start tt = %d", 0);
        return true;
    }
    streams.entry_image.open_time = 0;
    if (name != nullptr && name[0] != ' ') Set_Entry_Name(streams.entry_image, name);
    return Store_List_Entry(mode, s->fd, s->list_slot, streams.entry_image);
}

// Marks the lowest slot whose entry begins with name as deleted; true only
// when the mark reached the card. A name longer than the 40-byte name field
// matches nothing.
extern "C" bool Delete_File(uint8_t mode, const char *name) {
    if (!layout::Valid_Mode(mode) || name == nullptr) return false;
    const int fd = Fs_Open_Card();
    if (fd <= 0) return false;
    const bool marked = Mark_List_Entry_Deleted(mode, fd, name);
    Fs_Close(fd);
    return marked;
}
