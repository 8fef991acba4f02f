// The presentation order of an H.264 elementary stream's pictures, read
// from their slice headers: an exported track holds one access unit per
// frame packet in decoding order, and a stream with B-frames shows them in
// another order. Without timestamps a container cannot tell the two apart,
// so the MP4 wrap gives each frame its presentation time from here.
//
// Read: sequence and picture parameter sets (any id), and of each access
// unit its first slice's header up to the picture order count. Picture
// order count types 0 and 2 of frame pictures are followed (type 0 with
// the most significant bits carried over from the last reference picture
// and reset at every IDR); a stream of fields, of type 1, or whose access
// units hold no readable slice is taken as shown in decoding order.
// Every read is bounded by the access unit's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vokexport {

// What is kept from the parameter sets and the stream so far.
struct H264State {
    struct Sps {
        bool valid = false;
        bool separate_colour_plane = false;
        bool frame_mbs_only = true;
        uint32_t log2_max_frame_num = 4;
        uint32_t poc_type = 0;
        uint32_t log2_max_poc_lsb = 4;
    };
    struct Pps {
        bool valid = false;
        uint32_t sps_id = 0;
        bool bottom_field_poc_present = false;
    };
    Sps sps[32];
    Pps pps[256];
    int64_t prev_poc_msb = 0;
    uint32_t prev_poc_lsb = 0;
};

// One access unit's place in the presentation order.
struct AccessUnitOrder {
    bool has_slice = false;  // a slice header was read
    bool idr = false;        // it begins a coded video sequence
    bool ordered = false;    // a picture order count of a followed type
    int64_t poc = 0;
};

// Reads the parameter sets and the first slice header of one access unit
// (Annex B: start codes between NAL units).
AccessUnitOrder Read_Access_Unit(H264State &s, const uint8_t *au, size_t n);

// The presentation index of every access unit, given in decoding order:
// within each coded video sequence (from one IDR to the next) the units by
// picture order count. All in decoding order (index i for unit i) unless
// every unit was ordered.
std::vector<uint32_t> Presentation_Order(const std::vector<AccessUnitOrder> &units);

}  // namespace vokexport
