// The GOP cursor the packet reader and the recovery walk with, and the GOP
// header read every reader shares.
#include "vok/chain/gop_cursor.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "vok/card/io.h"

namespace vok {

namespace {

constexpr uint32_t kSector = layout::kSectorBytes;

// Bytes of a whole GOP of data_size packet bytes, when a buffer of room
// bytes holds them and one transfer moves them; 0 when not.
int Whole_Gop_Bytes(uint32_t data_size, size_t room) {
    const uint64_t n = uint64_t{GopHeader::kSize} + data_size;
    if (n > room || n > static_cast<uint64_t>(INT_MAX)) return 0;
    return static_cast<int>(n);
}

// n rounded down to whole sectors, as an int transfer length.
int Whole_Sectors(uint64_t n) {
    n = std::min<uint64_t>(n, static_cast<uint64_t>(INT_MAX));
    return static_cast<int>(n - n % kSector);
}

// Keeps of the carried bytes those from sector pos on, at the buffer's
// start; drops them all when pos is not among them.
void Shift(GopCarry &c, uint8_t *buf, uint32_t pos) {
    if (c.bytes == 0 || pos == c.pos) return;
    const uint64_t off = uint64_t{pos - c.pos} * kSector;
    if (pos < c.pos || off >= c.bytes) {
        c.bytes = 0;
        return;
    }
    std::memmove(buf, buf + off, c.bytes - off);
    c.bytes -= static_cast<uint32_t>(off);
    c.pos = pos;
}

}  // namespace

size_t GopCursor::Spare() const { return buf != nullptr ? spare : 0; }

uint8_t *GopCursor::Buf() const { return buf != nullptr ? buf : Streams_State().T_Edata.buf; }

size_t GopCursor::Room() const {
    StreamsState &streams = Streams_State();
    if (buf != nullptr) return room;
    return streams.T_Edata.buf != nullptr ? streams.T_Edata.room : 0;
}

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

// The header at pos into my_gop: from the carried bytes, read ahead with
// the first bytes of its GOP, or alone.
GopLoad GopCursor::Read_Header(uint32_t pos) {
    GopHeader &g = s.my_gop;
    if (carry != nullptr) {
        uint8_t *b = Buf();
        Shift(*carry, b, pos);
        if (carry->bytes == 0) {
            const int n = Whole_Sectors(std::min<uint64_t>(ahead, Room() + Spare()));
            if (n > 0) {
                Count_Transfer();
                // A short read (the card's end) or a failed one is made
                // again below as the header's own, which reports it.
                if (Fs_Read_Ahead(s.fd, pos, b, n) == n) *carry = {pos, static_cast<uint32_t>(n)};
            }
        }
        if (carry->bytes >= GopHeader::kSize) {
            g = Decode_Gop_Header(std::span<const uint8_t, GopHeader::kSize>(b, GopHeader::kSize));
            return GopLoad::kLoaded;
        }
    }
    Count_Transfer();
    if (!Read_Gop_Header(s.fd, pos, &g)) return GopLoad::kHeaderUnread;
    return GopLoad::kLoaded;
}

GopLoad GopCursor::Load() {
    GopHeader &g = s.my_gop;
    if (walk.chain_end) return GopLoad::kWalkEnded;
    const uint32_t pos = g.c_pos;
    if (GopLoad r = Read_Header(pos); r != GopLoad::kLoaded) return r;
    if (!walk.Belongs(g, pos)) {
        g.c_pos = pos;                           // a further load looks at the same sector again
        if (carry != nullptr) carry->bytes = 0;  // and reads it again from the card
        return GopLoad::kNoHeader;
    }
    if (gops != nullptr) ++*gops;
    s.read_off = 0;
    if (GopLoad r = Read_Data(); r != GopLoad::kLoaded) return r;
    loaded = 1;
    if (Is_Chain_End(g)) return GopLoad::kLastGop;
    const bool past =
        limits.other_file_after == 0 || (gops != nullptr && *gops > limits.other_file_after);
    if (s.file_code != 0 && s.file_code != g.start_code && past) return GopLoad::kOtherFile;
    return GopLoad::kLoaded;
}

GopLoad GopCursor::Read_Data() {
    const GopHeader &g = s.my_gop;
    uint8_t *b = Buf();
    const int n = Whole_Gop_Bytes(g.data_size, Room());
    if (n == 0 || b == nullptr) return GopLoad::kTooLarge;
    int have = 0;
    if (carry != nullptr) {
        if (carry->pos == g.c_pos)
            have = static_cast<int>(std::min<uint32_t>(carry->bytes, INT_MAX));
        if (have >= n) return GopLoad::kLoaded;
        // The rest of the GOP and the first bytes of the next, in one
        // transfer of whole sectors that ends inside the buffer.
        const uint64_t rest = uint64_t{static_cast<uint32_t>(n - have)};
        const int want = Whole_Sectors(std::min<uint64_t>(
            rest + kSector - 1 + ahead, Room() + Spare() - static_cast<size_t>(have)));
        if (static_cast<uint64_t>(want) >= rest) {
            Count_Transfer();
            if (Fs_Read_Ahead(s.fd, uint64_t{g.c_pos} + static_cast<uint32_t>(have) / kSector,
                              b + have, want) == want) {
                *carry = {g.c_pos, static_cast<uint32_t>(have + want)};
                return GopLoad::kLoaded;
            }
        }
        carry->bytes = 0;  // the rest is read below as one transfer of its own
    }
    Count_Transfer();
    if (Fs_Read(s.fd, g.c_pos, static_cast<uint64_t>(have), b + have, n - have) != n - have) {
        return GopLoad::kDataUnread;
    }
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
    const uint8_t *at = Buf() + GopHeader::kSize + off;
    *p = Decode_Packet_Header(
        std::span<const uint8_t, PacketHeader::kSize>(at, PacketHeader::kSize));
    if (p->marker != kPacketMarker || p->length == 0 ||
        uint64_t{off} + PacketHeader::kSize + p->length > g.data_size) {
        Count_Passed();
        Leave();
        return GopPacket::kGopEnd;
    }
    if (s.file_code == 0) {
        if (!quiet) std::printf(" PB file = 0x%x \n", g.start_code);
        s.file_code = g.start_code;
    }
    if (Within(limits, *p)) return GopPacket::kPacket;
    if (limits.last_gop_stops && Is_Chain_End(g)) return GopPacket::kStop;
    Count_Passed();
    Skip();
    return GopPacket::kGopEnd;
}

const uint8_t *GopCursor::Payload() const {
    return Buf() + GopHeader::kSize + s.read_off + PacketHeader::kSize;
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
    if (!quiet) std::printf(" packet skip next = %d  \n", static_cast<int>(s.my_gop.c_pos));
}

}  // namespace vok
