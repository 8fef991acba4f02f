// Loading GOPs into T_Edata: what the packet reader and the recovery
// reader share.
#include <climits>

#include "vok/card/io.h"
#include "vok/readers/reader.h"

namespace vok {

// Returns 0 for a GOP that cannot be loaded; no real size is 0, since the header alone counts.
int Whole_Gop_Bytes(uint32_t data_size) {
    // Summed in 64 bits: with a 48-byte header, a data_size of 0xFFFFFFF0 would wrap to 32 in 32
    // bits and pass as small.
    const uint64_t n = uint64_t{GopHeader::kSize} + data_size;
    if (!Edata_Fits(n) || n > static_cast<uint64_t>(INT_MAX)) return 0;
    return static_cast<int>(n);
}

// Leaves *h untouched on a short read; whether the bytes are a GOP header is the caller's check.
bool Read_Gop_Header(int fd, uint32_t pos, GopHeader *h) {
    uint8_t raw[GopHeader::kSize];
    if (Fs_Read(fd, pos, 0, raw, sizeof raw) != static_cast<int>(sizeof raw)) return false;
    *h = Decode_Gop_Header(std::span<const uint8_t, GopHeader::kSize>(raw));
    return true;
}

void Leave_Gop(StreamState &s, uint8_t &loaded, GopWalk &walk) {
    GopHeader &g = s.my_gop;
    if (!walk.guard.Accept(g.n_pos)) walk.chain_end = true;
    // Copied before c_pos moves, so prev keeps the position of the GOP being left.
    walk.prev = g;
    walk.linked = true;
    g.c_pos = g.n_pos;
    loaded = 0;
    s.read_off = 0;
}

bool Packet_In_Gop(const GopHeader &g, uint32_t off, PacketHeader *p) {
    // Checked before decoding, so no header is read past the GOP's data.
    if (uint64_t{off} + PacketHeader::kSize > g.data_size) return false;
    const uint8_t *at = T_Edata.buf + GopHeader::kSize + off;
    *p = Decode_Packet_Header(std::span<const uint8_t, PacketHeader::kSize>(at, PacketHeader::kSize));
    return p->marker == kPacketMarker && p->length != 0 &&
           uint64_t{off} + PacketHeader::kSize + p->length <= g.data_size;
}

}  // namespace vok
