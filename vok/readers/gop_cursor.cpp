// The GOP cursor the packet reader and the recovery walk with, and the GOP
// header read every reader shares.
#include "vok/readers/gop_cursor.h"

#include <climits>
#include <cstdio>

#include "vok/card/io.h"

namespace vok {

namespace {

// Bytes of a whole GOP of data_size packet bytes, when T_Edata holds them
// and one transfer moves them; 0 when not.
int Whole_Gop_Bytes(uint32_t data_size) {
    const uint64_t n = uint64_t{GopHeader::kSize} + data_size;
    if (!Edata_Fits(n) || n > static_cast<uint64_t>(INT_MAX)) return 0;
    return static_cast<int>(n);
}

}  // namespace

bool Read_Gop_Header(int fd, uint32_t pos, GopHeader *h) {
    uint8_t raw[GopHeader::kSize];
    if (Fs_Read(fd, pos, 0, raw, sizeof raw) != static_cast<int>(sizeof raw)) return false;
    *h = Decode_Gop_Header(std::span<const uint8_t, GopHeader::kSize>(raw));
    return true;
}

void GopCursor::Start(uint32_t pos) {
    loaded = 0;
    s.file_code = 0;
    if (gops != nullptr) *gops = 0;
    walk.Start(pos);
}

GopLoad GopCursor::Load() {
    GopHeader &g = s.my_gop;
    if (walk.chain_end) return GopLoad::kWalkEnded;
    const uint32_t pos = g.c_pos;
    if (!Read_Gop_Header(s.fd, pos, &g)) return GopLoad::kHeaderUnread;
    if (!walk.Belongs(g, pos)) {
        g.c_pos = pos;  // a further load looks at the same sector again
        return GopLoad::kNoHeader;
    }
    if (gops != nullptr) ++*gops;
    s.read_off = 0;
    if (GopLoad r = Read_Data(); r != GopLoad::kLoaded) return r;
    loaded = 1;
    if (Is_Chain_End(g)) return GopLoad::kLastGop;
    const bool past = limits.other_file_after == 0 ||
                      (gops != nullptr && *gops > limits.other_file_after);
    if (s.file_code != 0 && s.file_code != g.start_code && past) return GopLoad::kOtherFile;
    return GopLoad::kLoaded;
}

GopLoad GopCursor::Read_Data() {
    const GopHeader &g = s.my_gop;
    const int n = Whole_Gop_Bytes(g.data_size);
    if (n == 0) return GopLoad::kTooLarge;
    if (Fs_Read(s.fd, g.c_pos, 0, T_Edata.buf, n) != n) return GopLoad::kDataUnread;
    return GopLoad::kLoaded;
}

GopPacket GopCursor::Packet(PacketHeader *p) {
    const GopHeader &g = s.my_gop;
    const uint32_t off = s.read_off;
    // The header and the payload lie wholly inside the GOP's data_size
    // bytes, which lie inside T_Edata.
    if (uint64_t{off} + PacketHeader::kSize > g.data_size) {
        if (off < g.data_size) Count_Passed();
        Leave();
        return GopPacket::kGopEnd;
    }
    const uint8_t *at = T_Edata.buf + GopHeader::kSize + off;
    *p = Decode_Packet_Header(std::span<const uint8_t, PacketHeader::kSize>(at, PacketHeader::kSize));
    if (p->marker != kPacketMarker || p->length == 0 ||
        uint64_t{off} + PacketHeader::kSize + p->length > g.data_size) {
        Count_Passed();
        Leave();
        return GopPacket::kGopEnd;
    }
    if (s.file_code == 0) {
        std::printf(" PB file = 0x%x \n", g.start_code);
        s.file_code = g.start_code;
    }
    if (Within(limits, *p)) return GopPacket::kPacket;
    if (limits.last_gop_stops && Is_Chain_End(g)) return GopPacket::kStop;
    Count_Passed();
    Skip();
    return GopPacket::kGopEnd;
}

const uint8_t *GopCursor::Payload() const {
    return T_Edata.buf + GopHeader::kSize + s.read_off + PacketHeader::kSize;
}

void GopCursor::Pass(const PacketHeader &p) {
    s.read_off += PacketHeader::kSize + p.length;  // inside data_size: no overflow
    if (s.read_off >= s.my_gop.data_size) Leave();
}

void GopCursor::Leave() {
    GopHeader &g = s.my_gop;
    if (!walk.guard.Accept(g.n_pos)) walk.chain_end = true;
    walk.prev = g;
    walk.linked = true;
    g.c_pos = g.n_pos;
    loaded = 0;
    s.read_off = 0;
}

void GopCursor::Skip() {
    Leave();
    std::printf(" packet skip next = %d  \n", static_cast<int>(s.my_gop.c_pos));
}

}  // namespace vok
