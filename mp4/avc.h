// The parts of H.264 (Annex B byte streams) that an MP4 file needs: the
// NAL units of an access unit, the size of the access unit as an MP4
// sample (each NAL unit behind a 4-byte length instead of a start code),
// and the facts of a sequence parameter set that the sample entry names.
// Every read is bounded by the bytes given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace mp4 {

// NAL unit types read here.
inline constexpr uint8_t kNalIdr = 5;
inline constexpr uint8_t kNalSps = 7;
inline constexpr uint8_t kNalPps = 8;

// The NAL units of an access unit in turn. A NAL unit begins after a start
// code (00 00 01) and ends at the next one, its trailing zero bytes left
// out; bytes before the first start code belong to no NAL unit.
struct NalCursor {
    std::span<const uint8_t> au;
    size_t at = 0;
};

// The next NAL unit of c into nal (its header byte first); false at the end.
bool Next_Nal(NalCursor &c, std::span<const uint8_t> &nal);

inline uint8_t Nal_Type(std::span<const uint8_t> nal) { return nal.empty() ? 0 : nal[0] & 0x1F; }

// The bytes of the access unit as an MP4 sample: 4 + size of every NAL unit.
uint64_t Sample_Bytes(std::span<const uint8_t> au);

// What the sample entry takes from a sequence parameter set.
struct SpsFacts {
    uint8_t profile = 0, compatibility = 0, level = 0;
    uint32_t chroma_format = 1;  // chroma_format_idc
    uint32_t bit_depth_luma = 8;
    uint32_t bit_depth_chroma = 8;
    uint32_t width = 0, height = 0;  // the picture shown (cropping applied), in pixels
};

// Reads a sequence parameter set NAL unit (its header byte first). False
// when it is not one, is cut short, or names a picture of no size or
// larger than 16384 pixels either way.
bool Read_Sps(std::span<const uint8_t> nal, SpsFacts &facts);

}  // namespace mp4
