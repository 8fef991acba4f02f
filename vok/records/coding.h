// Fixed-width little-endian encoding of on-card integers.
//
// The card is written on ARM and read back anywhere, so every multi-byte
// field goes through these helpers byte by byte; no record is ever copied
// to or from the card as a C++ struct.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vok {

inline void Put_U16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void Put_U32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint16_t Get_U16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t Get_U32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Length of the text in a fixed-width field: up to the first NUL, never
// past the field's end.
inline size_t Field_Len(const char *field, size_t width) {
    const void *nul = std::memchr(field, 0, width);
    return nul ? static_cast<size_t>(static_cast<const char *>(nul) - field) : width;
}

}  // namespace vok
