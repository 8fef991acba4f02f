/*
 * Works out the order in which H.264 pictures are shown from the bits of their headers.
 * Read_Access_Unit splits a unit into NAL units, stores parameter sets in H264State and computes
 * the picture order count of the first slice. Units must be passed in decoding order with the same
 * state, because a slice relies on earlier parameter sets and on the previous reference picture's
 * count. Presentation_Order then needs the results of the whole track at once.
 */
#include "h264_order.h"

#include <algorithm>
#include <numeric>
#include <span>

#include "mp4/bits.h"

namespace vokexport {
namespace {

using mp4::Bits;
using mp4::High_Profile;
using mp4::Skip_Scaling_List;

void Read_Sps(H264State &s, Bits &b) {
    const uint32_t profile = b.Read(8);
    b.Read(16);  // constraint flags, level
    const uint32_t id = b.Ue();
    if (b.over || id >= 32) return;
    H264State::Sps sps;
    if (High_Profile(profile)) {
        const uint32_t chroma = b.Ue();
        if (chroma == 3) sps.separate_colour_plane = b.One() != 0;
        b.Ue();  // bit depths
        b.Ue();
        b.One();
        if (b.One() != 0) {  // scaling matrices
            // Chroma format 3 (4:4:4) has 12 scaling lists, the others 8; the first six have 16
            // entries, the rest 64. They are skipped just to reach the fields behind them.
            for (int i = 0; i < (chroma == 3 ? 12 : 8) && !b.over; i++) {
                if (b.One() != 0) Skip_Scaling_List(b, i < 6 ? 16 : 64);
            }
        }
    }
    sps.log2_max_frame_num = b.Ue() + 4;
    sps.poc_type = b.Ue();
    if (sps.poc_type == 0) {
        // The stream stores the width less 4: a coded 0 means 4 bits, 12 means the maximum of 16.
        sps.log2_max_poc_lsb = b.Ue() + 4;
    } else if (sps.poc_type == 1) {
        b.One();
        b.Se();
        b.Se();
        const uint32_t cycle = b.Ue();
        for (uint32_t i = 0; i < cycle && i < 256 && !b.over; i++) b.Se();
    }
    b.Ue();  // reference frames
    b.One();
    b.Ue();  // width and height in macroblocks
    b.Ue();
    sps.frame_mbs_only = b.One() != 0;
    if (b.over || sps.log2_max_frame_num > 16 || sps.log2_max_poc_lsb > 16 || sps.poc_type > 2)
        return;
    // Stored only after the whole set was read, so a truncated one leaves the earlier set of that
    // id in place. Type 1 is kept too; Read_Slice leaves its pictures unordered.
    sps.valid = true;
    s.sps[id] = sps;
}

void Read_Pps(H264State &s, Bits &b) {
    const uint32_t id = b.Ue();
    const uint32_t sps_id = b.Ue();
    b.One();  // entropy coding
    const bool bottom = b.One() != 0;
    if (b.over || id >= 256 || sps_id >= 32) return;
    // The sequence set named here need not have arrived yet; Read_Slice checks that it is valid
    // when a slice uses it.
    s.pps[id] = {true, sps_id, bottom};
}

// The first slice header of an access unit: its picture order count.
void Read_Slice(H264State &s, Bits &b, uint8_t nal_type, uint8_t ref_idc, AccessUnitOrder &o) {
    b.Ue();  // first macroblock
    b.Ue();  // slice type
    const uint32_t pps_id = b.Ue();
    if (b.over || pps_id >= 256 || !s.pps[pps_id].valid) return;
    const H264State::Pps &pps = s.pps[pps_id];
    const H264State::Sps &sps = s.sps[pps.sps_id];
    if (!sps.valid) return;
    // Set once both parameter sets are known. A return below this point leaves ordered false,
    // which makes Presentation_Order keep decoding order for the whole track.
    o.has_slice = true;
    o.idr = nal_type == 5;
    if (sps.separate_colour_plane) b.Read(2);
    b.Read(sps.log2_max_frame_num);
    if (!sps.frame_mbs_only && b.One() != 0) return;  // a field: not followed
    if (o.idr) b.Ue();
    // Must come before the count is computed, so that an IDR picture is measured from zero and not
    // from the sequence before it.
    if (o.idr) {
        s.prev_poc_msb = 0;
        s.prev_poc_lsb = 0;
    }
    // Type 2 means output order equals decoding order, so poc can stay 0: the stable sort keeps
    // equal counts as they came.
    if (sps.poc_type == 2) {
        o.ordered = !b.over;
        return;
    }
    if (sps.poc_type != 0) return;
    const uint32_t lsb = b.Read(sps.log2_max_poc_lsb);
    if (b.over) return;
    const int64_t max = int64_t{1} << sps.log2_max_poc_lsb;
    int64_t msb = s.prev_poc_msb;
    // The low bits wrap, and a jump of half the range or more shows it. With 4 bits (max 16),
    // going from 14 to 2 drops by 12, so msb rises by 16 and poc is 18. From 2 back to 14 with msb
    // 16, msb falls to 0 and poc is 14.
    if (lsb < s.prev_poc_lsb && s.prev_poc_lsb - lsb >= max / 2) {
        msb += max;
    } else if (lsb > s.prev_poc_lsb && lsb - s.prev_poc_lsb > max / 2) {
        msb -= max;
    }
    o.poc = msb + lsb;
    o.ordered = true;
    // Only a reference picture becomes the base for the next one; a non-reference B-frame must not
    // move it.
    if (ref_idc != 0) {
        s.prev_poc_msb = msb;
        s.prev_poc_lsb = lsb;
    }
}

}  // namespace

AccessUnitOrder Read_Access_Unit(H264State &s, const uint8_t *au, size_t n) {
    AccessUnitOrder o;
    size_t i = 0;
    while (i + 3 <= n) {
        // The next start code (00 00 01); the NAL unit runs to the one after.
        if (!(au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1)) {
            i++;
            continue;
        }
        const size_t begin = i + 3;
        size_t end = begin;
        // Stops at 00 00 00 as well as 00 00 01, so the extra zero of a four-byte start code is
        // not taken into the NAL unit. If neither is found, the unit runs to n.
        while (end + 3 <= n &&
               !(au[end] == 0 && au[end + 1] == 0 && (au[end + 2] == 1 || au[end + 2] == 0))) {
            end++;
        }
        if (end + 3 > n) end = n;
        i = end;
        if (begin >= end) continue;
        const uint8_t header = au[begin];
        const auto type = static_cast<uint8_t>(header & 0x1F);
        Bits b{std::span<const uint8_t>(au + begin + 1, end - begin - 1)};
        if (type == 7) {
            Read_Sps(s, b);
        } else if (type == 8) {
            Read_Pps(s, b);
        } else if ((type == 1 || type == 5) && !o.has_slice) {
            Read_Slice(s, b, type, static_cast<uint8_t>((header >> 5) & 3), o);
            if (!o.has_slice) return o;  // no parameter sets for it: not read
        }
    }
    return o;
}

std::vector<uint32_t> Presentation_Order(const std::vector<AccessUnitOrder> &units) {
    std::vector<uint32_t> order(units.size());
    std::iota(order.begin(), order.end(), 0u);
    // One unordered unit is enough to return plain decoding order, since its place among the
    // others is unknown.
    for (const AccessUnitOrder &u : units) {
        if (!u.ordered) return order;
    }
    size_t begin = 0;
    while (begin < units.size()) {
        // Counts restart at each IDR, so each sequence is sorted by itself and offset by begin.
        // Counts 0, 6, 2, 4 in decoding order sort to units 0, 2, 3, 1, which gives the indices 0,
        // 3, 1, 2.
        size_t end = begin + 1;
        while (end < units.size() && !units[end].idr) end++;
        std::vector<uint32_t> by_poc(end - begin);
        std::iota(by_poc.begin(), by_poc.end(), static_cast<uint32_t>(begin));
        std::stable_sort(by_poc.begin(), by_poc.end(),
                         [&](uint32_t a, uint32_t b) { return units[a].poc < units[b].poc; });
        for (size_t r = 0; r < by_poc.size(); r++)
            order[by_poc[r]] = static_cast<uint32_t>(begin + r);
        begin = end;
    }
    return order;
}

}  // namespace vokexport
