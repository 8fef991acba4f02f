// Hand-built GOP chains on the in-memory card, for the reader tests: packets
// as they lie inside a GOP, GOPs with any header, and chains of GOPs linked
// by the next-position rule.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "tests/support/memcard.h"
#include "vok/records/layout.h"
#include "vok/records/records.h"

namespace vok::test {

using Bytes = std::vector<uint8_t>;

// Writes the ZoneTable with these bounds, in zone order event, normal,
// parking, manual.
inline void Put_Zone_Table(MemCard &card, const std::array<uint32_t, 4> &start,
                           const std::array<uint32_t, 4> &stop, uint32_t magic = kZoneTableMagic) {
    ZoneTable t = Zone_Table_Of(start, stop);
    t.magic = magic;
    t.end_magic = 0x12345678;  // not tested by readers
    uint8_t b[ZoneTable::kSize];
    Encode_Zone_Table(t, b);
    card.Put(uint64_t{layout::kZoneTableSector} * 512, b, sizeof b);
}

// One packet as stored in a GOP: PacketHeader, then length bytes of fill.
inline Bytes Packet(uint8_t track, uint8_t f_type, uint8_t p_type, uint32_t length,
                    uint8_t fill = 0x5A, uint32_t aux1 = 0, uint32_t marker = kPacketMarker) {
    Bytes out(PacketHeader::kSize + length, fill);
    Encode_Packet_Header({marker, f_type, p_type, track, 0, length, aux1, 0},
                         std::span<uint8_t, PacketHeader::kSize>(out.data(), PacketHeader::kSize));
    return out;
}

// Packets one after another, as the data of a GOP.
inline Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Writes header h at sector pos and data right behind it. h.data_size is
// written as given, so it may disagree with data.
inline void Put_Gop(MemCard &card, uint32_t pos, const GopHeader &h, const Bytes &data) {
    uint8_t raw[GopHeader::kSize];
    Encode_Gop_Header(h, std::span<uint8_t, GopHeader::kSize>(raw));
    card.Put(uint64_t{pos} * 512, raw, sizeof raw);
    if (!data.empty()) card.Put(uint64_t{pos} * 512 + GopHeader::kSize, data.data(), data.size());
}

inline GopHeader Gop_Header(uint32_t start_code, uint32_t c_pos, uint32_t n_pos, uint32_t data_size,
                            uint32_t p_pos = 0) {
    GopHeader h{};
    h.start_code = start_code;
    h.p_pos = p_pos;
    h.c_pos = c_pos;
    h.n_pos = n_pos;
    h.data_size = data_size;
    return h;
}

// Positions of a written chain: one per GOP, and where the chain ends (the
// sector whose first 48 bytes were zeroed).
struct Chain {
    std::vector<uint32_t> pos;
    uint32_t end;
};

// Writes one GOP per entry of gops from pos on, all with start_code, each
// linked to the next by the next-position rule inside [zone_start,
// zone_stop) and back to the one before it by p_pos, and zeroes the 48
// bytes at the position after the last. The first GOP links back to prev.
inline Chain Put_Chain_After(MemCard &card, uint32_t prev, uint32_t pos, uint32_t start_code,
                             const std::vector<Bytes> &gops, uint32_t zone_start = 0,
                             uint32_t zone_stop = UINT32_MAX) {
    Chain c{{}, pos};
    for (const Bytes &data : gops) {
        const auto size = static_cast<uint32_t>(data.size());
        const uint32_t next = Next_Position(pos, size, zone_start, zone_stop).n_pos;
        Put_Gop(card, pos, Gop_Header(start_code, pos, next, size, prev), data);
        c.pos.push_back(pos);
        prev = pos;
        pos = next;
    }
    static constexpr uint8_t kZeros[GopHeader::kSize] = {};
    card.Put(uint64_t{pos} * 512, kZeros, sizeof kZeros);
    c.end = pos;
    return c;
}

// A chain that starts the stream (its first GOP links back to nothing).
inline Chain Put_Chain(MemCard &card, uint32_t pos, uint32_t start_code,
                       const std::vector<Bytes> &gops, uint32_t zone_start = 0,
                       uint32_t zone_stop = UINT32_MAX) {
    return Put_Chain_After(card, 0, pos, start_code, gops, zone_start, zone_stop);
}

}  // namespace vok::test
