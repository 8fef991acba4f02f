// The bit reader of H.264 parameter sets and slice headers: the bits of a
// NAL unit's payload with Exp-Golomb codes, shared by the MP4 writer (the
// SPS it describes) and the export's presentation order (slice headers).
#ifndef MP4_BITS_H
#define MP4_BITS_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace mp4 {

// The bits of a NAL unit's payload, emulation prevention bytes (the 03 of
// 00 00 03) left out. A read past the end gives zero bits and sets over.
struct Bits {
    std::span<const uint8_t> p;
    size_t byte = 0;
    int bit = 0;    // bits of p[byte] already read
    int zeros = 0;  // zero bytes just passed, for the emulation prevention byte
    bool over = false;

    uint32_t One() {
        if (byte >= p.size()) {
            over = true;
            return 0;
        }
        const uint32_t b = (p[byte] >> (7 - bit)) & 1u;
        if (++bit == 8) {
            zeros = p[byte] == 0 ? zeros + 1 : 0;
            bit = 0;
            byte++;
            if (zeros >= 2 && byte < p.size() && p[byte] == 3) {
                byte++;
                zeros = 0;
            }
        }
        return b;
    }
    uint32_t Read(uint32_t count) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < count && i < 32; i++) v = (v << 1) | One();
        return v;
    }
    // ue(v); a value past 32 bits sets over.
    uint32_t Ue() {
        int leading = 0;
        while (One() == 0) {
            if (over || ++leading > 31) {
                over = true;
                return 0;
            }
        }
        const uint64_t v = (uint64_t{1} << leading) - 1 + Read(static_cast<uint32_t>(leading));
        if (v > 0xFFFFFFFFu) over = true;
        return static_cast<uint32_t>(v);
    }
    int32_t Se() {
        const uint32_t k = Ue();
        return (k & 1u) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }
};

// The profiles whose sequence parameter sets carry the chroma format, the
// bit depths and the scaling matrices.
inline bool High_Profile(uint32_t profile) {
    switch (profile) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
        case 138:
        case 139:
        case 134:
        case 135: return true;
        default: return false;
    }
}

inline void Skip_Scaling_List(Bits &b, int size) {
    int32_t last = 8, next = 8;
    for (int j = 0; j < size && !b.over; j++) {
        if (next != 0) next = (last + b.Se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

}  // namespace mp4

#endif
