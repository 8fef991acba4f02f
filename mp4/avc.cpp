/*
 * Splits an H.264 access unit into NAL units and reads picture facts from a sequence parameter
 * set. Next_Nal moves a cursor from start code to start code using Find_Zeros, and Sample_Bytes
 * runs that cursor over the whole unit to get its MP4 size. Read_Sps works apart from them, on one
 * NAL unit already cut out, and hands over its result only on success.
 */
#include "avc.h"

#include <cstring>

#include "bits.h"

namespace mp4 {
namespace {

// The first i at or after from where p[i] and p[i + 1] are zero and
// p[i + 2] lies in [low, 1]; n when there is none. memchr finds the zeros.
size_t Find_Zeros(const uint8_t *p, size_t n, size_t from, uint8_t low) {
    size_t i = from;
    while (i + 3 <= n) {
        // Searching n - 2 - i bytes stops at index n - 3, so p[i + 2] stays in bounds; the loop
        // condition keeps that count at least 1.
        const void *z = std::memchr(p + i, 0, n - 2 - i);
        if (z == nullptr) break;
        i = static_cast<size_t>(static_cast<const uint8_t *>(z) - p);
        if (p[i + 1] == 0 && p[i + 2] >= low && p[i + 2] <= 1) return i;
        i++;
    }
    return n;
}

constexpr uint32_t kMaxPixels = 16384;  // the largest width or height taken

}  // namespace

bool Next_Nal(NalCursor &c, std::span<const uint8_t> &nal) {
    const uint8_t *p = c.au.data();
    const size_t n = c.au.size();
    while (c.at < n) {
        const size_t i = Find_Zeros(p, n, c.at, 1);  // 00 00 01
        if (i == n) break;
        const size_t begin = i + 3;
        // The unit ends where 00 00 00 or 00 00 01 begins (neither occurs
        // inside a NAL unit), or with the access unit.
        size_t end = Find_Zeros(p, n, begin, 0);
        // The cursor takes the untrimmed end, where the next search starts. In 00 00 00 01 67 42
        // 00 00 01 68 the first unit is 67 42 and at becomes 6.
        c.at = end;
        while (end > begin && p[end - 1] == 0) end--;
        // Two start codes in a row enclose nothing; such an empty unit is skipped and the search
        // goes on.
        if (end > begin) {
            nal = c.au.subspan(begin, end - begin);
            return true;
        }
    }
    c.at = n;
    return false;
}

uint64_t Sample_Bytes(std::span<const uint8_t> au) {
    NalCursor c{au};
    std::span<const uint8_t> nal;
    uint64_t bytes = 0;
    while (Next_Nal(c, nal)) bytes += 4 + nal.size();
    return bytes;
}

bool Read_Sps(std::span<const uint8_t> nal, SpsFacts &facts) {
    if (nal.size() < 4 || Nal_Type(nal) != kNalSps) return false;
    SpsFacts f;
    f.profile = nal[1];
    f.compatibility = nal[2];
    f.level = nal[3];
    Bits b{nal.subspan(4)};
    b.Ue();  // seq_parameter_set_id
    bool separate_colour_plane = false;
    if (High_Profile(f.profile)) {
        f.chroma_format = b.Ue();
        if (f.chroma_format == 3) separate_colour_plane = b.One() != 0;
        f.bit_depth_luma = b.Ue() + 8;
        f.bit_depth_chroma = b.Ue() + 8;
        b.One();             // qpprime_y_zero_transform_bypass_flag
        if (b.One() != 0) {  // seq_scaling_matrix_present_flag
            for (int i = 0; i < (f.chroma_format == 3 ? 12 : 8) && !b.over; i++) {
                if (b.One() != 0) Skip_Scaling_List(b, i < 6 ? 16 : 64);
            }
        }
    }
    b.Ue();  // log2_max_frame_num_minus4
    const uint32_t poc_type = b.Ue();
    if (poc_type == 0) {
        b.Ue();  // log2_max_pic_order_cnt_lsb_minus4
    } else if (poc_type == 1) {
        b.One();
        b.Se();
        b.Se();
        const uint32_t cycle = b.Ue();
        // Bounds the loop below, whose count comes from the stream.
        if (cycle > 255) return false;
        for (uint32_t i = 0; i < cycle && !b.over; i++) b.Se();
    }
    b.Ue();  // max_num_ref_frames
    b.One();
    const uint32_t width_mbs = b.Ue() + 1;
    const uint32_t height_units = b.Ue() + 1;
    const uint32_t frame_mbs_only = b.One();
    if (frame_mbs_only == 0) b.One();  // mb_adaptive_frame_field_flag
    b.One();                           // direct_8x8_inference_flag
    uint32_t crop[4] = {0, 0, 0, 0};   // left, right, top, bottom
    if (b.One() != 0) {
        for (uint32_t &c : crop) c = b.Ue();
    }
    // One check of over covers the reads above, because a read past the end yields zeros and
    // leaves the flag set.
    if (b.over || f.chroma_format > 3 || f.bit_depth_luma > 14 || f.bit_depth_chroma > 14 ||
        width_mbs > kMaxPixels / 16 || height_units > kMaxPixels / 16) {
        return false;
    }
    const uint32_t chroma_array = separate_colour_plane ? 0 : f.chroma_format;
    const uint32_t sub_width = chroma_array == 1 || chroma_array == 2 ? 2 : 1;
    const uint32_t sub_height = chroma_array == 1 ? 2 : 1;
    const uint32_t unit_x = chroma_array == 0 ? 1 : sub_width;
    // With frame_mbs_only 0 a height unit covers two macroblock rows, so crop steps double too.
    // For 4:2:0 frames with 68 units and bottom crop 4, unit_y is 2 and the height is 1088 - 8 =
    // 1080.
    const uint32_t unit_y = (2 - frame_mbs_only) * (chroma_array == 0 ? 1 : sub_height);
    const uint64_t full_w = uint64_t{width_mbs} * 16;
    const uint64_t full_h = uint64_t{height_units} * 16 * (2 - frame_mbs_only);
    const uint64_t crop_w = uint64_t{unit_x} * (uint64_t{crop[0]} + crop[1]);
    const uint64_t crop_h = uint64_t{unit_y} * (uint64_t{crop[2]} + crop[3]);
    // Refusing a crop as large as the picture keeps the subtractions below from wrapping. Height
    // is tested again because field coding can double 16384 to 32768.
    if (crop_w >= full_w || crop_h >= full_h || full_h - crop_h > kMaxPixels) return false;
    f.width = static_cast<uint32_t>(full_w - crop_w);
    f.height = static_cast<uint32_t>(full_h - crop_h);
    facts = f;
    return true;
}

}  // namespace mp4
