/*
 * Keeps the per-stream GOP state and the one shared packet buffer, both reached through
 * Streams_State(). A stream's header fields are filled with plain stores and c_pos follows as a
 * release store, which Load_C_Pos pairs with an acquire load. Alloc_T_Edata must have succeeded
 * before Edata_Fits accepts a length, and Drop_T_Edata undoes it.
 */
#include "vok/chain/stream_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vok {

static_assert(alignof(uint32_t) >= std::atomic_ref<uint32_t>::required_alignment);

StreamState *Enc_State(uint32_t mode) {
    return layout::Valid_Mode(mode) ? &Streams_State().T_ENC[mode] : nullptr;
}

void Publish_C_Pos(StreamState &s, uint32_t c_pos) {
    std::atomic_ref<uint32_t>(s.my_gop.c_pos).store(c_pos, std::memory_order_release);
}

void Publish_Gop_Header(GopHeader *dst, const GopHeader &src) {
    dst->start_code = src.start_code;
    dst->p_pos = src.p_pos;
    dst->n_pos = src.n_pos;
    dst->wrap = src.wrap;
    for (size_t i = 0; i < sizeof dst->reserved; i++) dst->reserved[i] = src.reserved[i];
    dst->list = src.list;
    dst->data_size = src.data_size;
    dst->aux2 = src.aux2;
    std::atomic_ref<uint32_t>(dst->c_pos).store(src.c_pos, std::memory_order_release);
}

uint32_t Load_C_Pos(StreamState &s) {
    return std::atomic_ref<uint32_t>(s.my_gop.c_pos).load(std::memory_order_acquire);
}

void Clear_Stream(StreamState &s) {
    s.fd = 0;
    s.mode = 0;
    s.gps_done = 0;
    s.list_slot = 0;
    s.size = 0;
    s.gsen_len = 0;
    s.file_code = 0;
    s.read_off = 0;
    GopHeader &g = s.my_gop;
    g.start_code = g.p_pos = g.n_pos = 0;
    g.wrap = 0;
    std::memset(g.reserved, 0, sizeof g.reserved);
    g.list = g.data_size = g.aux2 = 0;
    Publish_C_Pos(s, 0);
}

bool Alloc_T_Edata() {
    StreamsState &streams = Streams_State();
    const uint64_t room = Edata_Room(streams.T_Edata.edata_size);
    const uint64_t bytes = room + kEdataTail;
    const size_t need = static_cast<size_t>(room);
    // With a 32-bit size_t, a limit of 0xFFFFFFFF gives a room of 0x100000043, which the cast cuts
    // to 0x43; comparing against the 64-bit sum catches this before need is used.
    if (static_cast<size_t>(bytes) != bytes) return false;  // a 32-bit address space cannot hold it
    if (streams.T_Edata.buf != nullptr && streams.T_Edata.room >= need) return true;
    if (streams.T_Edata.buf == nullptr) {
        auto *p = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(bytes), 1));
        if (p == nullptr) return false;
        streams.T_Edata.buf = p;
        streams.T_Edata.room = need;
        return true;
    }
    auto *p = static_cast<uint8_t *>(std::realloc(streams.T_Edata.buf, static_cast<size_t>(bytes)));
    if (p == nullptr) return false;  // the old buffer stays as it was
    // Zeroing starts at the old room, not at the end of the old allocation: the scratch tail there
    // may hold written bytes and now becomes packet space.
    std::memset(p + streams.T_Edata.room, 0, static_cast<size_t>(bytes) - streams.T_Edata.room);
    streams.T_Edata.buf = p;
    streams.T_Edata.room = need;
    return true;
}

bool Edata_Fits(uint64_t n) {
    const EdataBuffer &e = Streams_State().T_Edata;
    return e.buf != nullptr && n <= e.room;
}

size_t T_Edata_Room() {
    const EdataBuffer &e = Streams_State().T_Edata;
    return e.buf != nullptr ? e.room : 0;
}

void Drop_T_Edata() {
    StreamsState &streams = Streams_State();
    if (streams.T_Edata.buf == nullptr) return;
    std::free(streams.T_Edata.buf);
    streams.T_Edata.buf = nullptr;
    streams.T_Edata.room = 0;
    // Must run before holder is reset. kEdataFree (-1) converts to 4294967295 and the readers' 4
    // and 5 are also above 3, so Enc_State gives nullptr for them.
    if (StreamState *s = Enc_State(static_cast<uint32_t>(streams.T_Edata.holder))) s->size = 0;
    streams.T_Edata.holder = kEdataFree;
}

bool Next_Gop_Pos(uint8_t mode) {
    ZoneState &zones = Zone_State();
    StreamState *s = Enc_State(mode);
    if (s == nullptr) return false;
    NextPosition next =
        Next_Position(s->my_gop.c_pos, s->size, zones.zone_start[mode], zones.zone_stop[mode]);
    s->my_gop.n_pos = next.n_pos;
    // Set but not reset here: a 1 from an earlier GOP stays until the header is cleared or
    // overwritten.
    if (next.wrapped) s->my_gop.wrap = 1;
    return true;
}

}  // namespace vok

using namespace vok;
