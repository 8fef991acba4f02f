/*
 * Holds the streams' chain state and the one GOP buffer they share, and hands out both. Enc_State
 * checks a mode before its record is used; the writing position in that record crosses threads
 * through a release store and an acquire load. The buffer is sized from edata_size, so that limit
 * has to be set before Alloc_T_Edata runs.
 */
#include "vok/stream_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vok {

// c_pos is a plain uint32_t that std::atomic_ref accesses in place, so its natural alignment must
// satisfy the atomic access.
static_assert(alignof(uint32_t) >= std::atomic_ref<uint32_t>::required_alignment);

std::array<StreamState, layout::kModeCount> T_ENC{};
StreamState T_DEC{};
StreamState T_PRE{};

uint8_t *T_Edata = nullptr;
uint32_t edata_size = kDefaultEdataSize;

uint8_t gsen_buffer[kGsenBlockSize] = {};
ListEntry entry_image{};
F_INFO f_info{};
std::array<uint8_t, 4> key_count{};
std::atomic<uint8_t> enc_busy{0};

namespace {

// Room of the buffer T_Edata points to.
size_t t_edata_room = 0;

}  // namespace

StreamState *Enc_State(uint32_t mode) {
    return layout::Valid_Mode(mode) ? &T_ENC[mode] : nullptr;
}

// Pairs with Load_C_Pos: a thread that loads this value also sees the writes made before the
// store.
void Publish_C_Pos(StreamState &s, uint32_t c_pos) {
    std::atomic_ref<uint32_t>(s.my_gop.c_pos).store(c_pos, std::memory_order_release);
}

uint32_t Load_C_Pos(StreamState &s) {
    return std::atomic_ref<uint32_t>(s.my_gop.c_pos).load(std::memory_order_acquire);
}

// Grows but never shrinks: a lower edata_size keeps the larger buffer. Growth may move the block,
// so pointers into T_Edata must be taken again afterwards.
bool Alloc_T_Edata() {
    const uint64_t room = Edata_Room(edata_size);
    const size_t need = static_cast<size_t>(room);
    if (need != room) return false;  // a 32-bit address space cannot hold it
    if (T_Edata != nullptr && t_edata_room >= need) return true;
    if (T_Edata == nullptr) {
        auto *p = static_cast<uint8_t *>(std::calloc(need, 1));
        if (p == nullptr) return false;
        T_Edata = p;
        t_edata_room = need;
        return true;
    }
    auto *p = static_cast<uint8_t *>(std::realloc(T_Edata, need));
    if (p == nullptr) return false;  // the old buffer stays as it was
    // realloc leaves the added tail undefined, so only that part is zeroed and the packets already
    // held survive. need exceeds t_edata_room here, so the difference cannot underflow.
    std::memset(p + t_edata_room, 0, need - t_edata_room);
    T_Edata = p;
    t_edata_room = need;
    return true;
}

size_t T_Edata_Room() { return T_Edata != nullptr ? t_edata_room : 0; }

void Drop_T_Edata() {
    if (T_Edata == nullptr) return;
    std::free(T_Edata);
    T_Edata = nullptr;
    t_edata_room = 0;
}

bool Next_Gop_Pos(uint8_t mode) {
    StreamState *s = Enc_State(mode);
    if (s == nullptr) return false;
    NextPosition next =
        Next_Position(s->my_gop.c_pos, s->size, zone_start[mode], zone_stop[mode]);
    s->my_gop.n_pos = next.n_pos;
    // Only ever set here, so a later step without a wrap leaves the mark standing.
    if (next.wrapped) s->my_gop.wrap = 1;
    return true;
}

void Stream_State_Testing_Reset() {
    T_ENC = {};
    T_DEC = {};
    T_PRE = {};
    Drop_T_Edata();
    edata_size = kDefaultEdataSize;
    std::memset(gsen_buffer, 0, sizeof gsen_buffer);
    entry_image = {};
    f_info = {};
    key_count = {};
    enc_busy = 0;
}

}  // namespace vok

using namespace vok;

// Zone usage in KiB (two sectors each), unsigned 32-bit throughout. Once a
// stream has wrapped, used is the zone less one index chunk, whatever the
// writing position.
extern "C" void Get_Zone_Usage(uint8_t mode, uint32_t *total, uint32_t *used) {
    StreamState *s = Enc_State(mode);
    if (s == nullptr) return;
    const uint32_t start = zone_start[mode];
    const uint32_t stop = zone_stop[mode];
    if (total != nullptr) *total = (stop - start) / 2;
    // Before a wrap, start 400000 and c_pos 400600 give 600 / 2 = 300 KiB.
    if (used != nullptr) {
        *used = s->my_gop.wrap == 0 ? (s->my_gop.c_pos - start) / 2
                                    : (stop - layout::kIndexChunk - start) / 2;
    }
}

extern "C" bool Free_T_Edata(void) {
    if (T_Edata != nullptr) {
        std::puts("free(T_Edata) ");
        Drop_T_Edata();
    }
    return true;
}
