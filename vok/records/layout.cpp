/*
 * Converts the card header, zone table and block-index records between in-memory structs and their
 * on-card bytes, field by field at the offsets the structs declare. Text is copied as raw bytes
 * and 32-bit words go through the little-endian helpers, so struct padding and host byte order
 * stay out of the records. The functions hold no state and do no card I/O; callers pass spans of
 * exactly one record. Decoding accepts whatever bytes it gets, so checking a magic or marker is
 * left to the caller.
 */
#include "vok/records/layout.h"

#include <cstring>

#include "vok/records/coding.h"

namespace vok {

// The seven fields adjoin and add up to 85 bytes, so the whole span is overwritten and needs no
// clearing first.
void Encode_Card_Header(const CardHeader &h, std::span<uint8_t, CardHeader::kSize> out) {
    using H = CardHeader;
    std::memcpy(&out[H::kName], h.name, sizeof h.name);
    std::memcpy(&out[H::kCompany], h.company, sizeof h.company);
    std::memcpy(&out[H::kDate], h.date, sizeof h.date);
    std::memcpy(&out[H::kVersion], h.version, sizeof h.version);
    out[H::kLayoutFlag] = h.layout_flag;
    std::memcpy(&out[H::kModel], h.model, sizeof h.model);
    std::memcpy(&out[H::kSerial], h.serial, sizeof h.serial);
}

// No terminator is added: a text field that fills its width comes back without a NUL and must be
// read with a length limit.
CardHeader Decode_Card_Header(std::span<const uint8_t, CardHeader::kSize> in) {
    using H = CardHeader;
    CardHeader h{};
    std::memcpy(h.name, &in[H::kName], sizeof h.name);
    std::memcpy(h.company, &in[H::kCompany], sizeof h.company);
    std::memcpy(h.date, &in[H::kDate], sizeof h.date);
    std::memcpy(h.version, &in[H::kVersion], sizeof h.version);
    h.layout_flag = in[H::kLayoutFlag];
    std::memcpy(h.model, &in[H::kModel], sizeof h.model);
    std::memcpy(h.serial, &in[H::kSerial], sizeof h.serial);
    return h;
}

std::string Card_Header_Text(std::span<const uint8_t, CardHeader::kSize> in, CardHeaderText field) {
    using H = CardHeader;
    // Also the result for a value outside the enumeration, which no case below would set.
    size_t offset = H::kName;
    switch (field) {
        case CardHeaderText::kName: offset = H::kName; break;
        case CardHeaderText::kCompany: offset = H::kCompany; break;
        case CardHeaderText::kDate: offset = H::kDate; break;
        case CardHeaderText::kVersion: offset = H::kVersion; break;
        case CardHeaderText::kModel: offset = H::kModel; break;
        case CardHeaderText::kSerial: offset = H::kSerial; break;
    }
    const char *p = reinterpret_cast<const char *>(in.data()) + offset;
    // The limit is the rest of the record, not the field's width. For kVersion it is 85 - 44 = 41
    // bytes, so a full version runs on into layout_flag and, if that is not zero, into model.
    return std::string(p, Field_Len(p, H::kSize - offset));
}

// Nine words, four ratio bytes and two more words fill all 48 bytes. Both magics are written as
// the struct holds them, so the caller must have set them.
void Encode_Zone_Table(const ZoneTable &t, std::span<uint8_t, ZoneTable::kSize> out) {
    using Z = ZoneTable;
    uint8_t *p = out.data();
    Put_U32(p + Z::kMagic, t.magic);
    Put_U32(p + Z::kEventStart, t.event_start);
    Put_U32(p + Z::kEventStop, t.event_stop);
    Put_U32(p + Z::kNormalStart, t.normal_start);
    Put_U32(p + Z::kNormalStop, t.normal_stop);
    Put_U32(p + Z::kParkingStart, t.parking_start);
    Put_U32(p + Z::kParkingStop, t.parking_stop);
    Put_U32(p + Z::kManualStart, t.manual_start);
    Put_U32(p + Z::kManualStop, t.manual_stop);
    p[Z::kEventRatio] = t.event_ratio;
    p[Z::kNormalRatio] = t.normal_ratio;
    p[Z::kParkingRatio] = t.parking_ratio;
    p[Z::kManualRatio] = t.manual_ratio;
    Put_U32(p + Z::kReserved, t.reserved);
    Put_U32(p + Z::kEndMagic, t.end_magic);
}

ZoneTable Decode_Zone_Table(std::span<const uint8_t, ZoneTable::kSize> in) {
    using Z = ZoneTable;
    const uint8_t *p = in.data();
    ZoneTable t{};
    t.magic = Get_U32(p + Z::kMagic);
    t.event_start = Get_U32(p + Z::kEventStart);
    t.event_stop = Get_U32(p + Z::kEventStop);
    t.normal_start = Get_U32(p + Z::kNormalStart);
    t.normal_stop = Get_U32(p + Z::kNormalStop);
    t.parking_start = Get_U32(p + Z::kParkingStart);
    t.parking_stop = Get_U32(p + Z::kParkingStop);
    t.manual_start = Get_U32(p + Z::kManualStart);
    t.manual_stop = Get_U32(p + Z::kManualStop);
    t.event_ratio = p[Z::kEventRatio];
    t.normal_ratio = p[Z::kNormalRatio];
    t.parking_ratio = p[Z::kParkingRatio];
    t.manual_ratio = p[Z::kManualRatio];
    t.reserved = Get_U32(p + Z::kReserved);
    t.end_magic = Get_U32(p + Z::kEndMagic);
    return t;
}

// Any mode above 2 gets the manual zone, so an invalid mode such as 7 is not reported.
uint32_t Zone_Table_Start(const ZoneTable &t, uint32_t mode) {
    switch (mode) {
        case 0: return t.event_start;
        case 1: return t.normal_start;
        case 2: return t.parking_start;
        default: return t.manual_start;
    }
}

uint32_t Zone_Table_Stop(const ZoneTable &t, uint32_t mode) {
    switch (mode) {
        case 0: return t.event_stop;
        case 1: return t.normal_stop;
        case 2: return t.parking_stop;
        default: return t.manual_stop;
    }
}

// The array index is the mode number, in the same order Zone_Table_Start and Zone_Table_Stop use:
// start[2] comes back for mode 2.
ZoneTable Zone_Table_Of(const std::array<uint32_t, layout::kModeCount> &start,
                        const std::array<uint32_t, layout::kModeCount> &stop) {
    ZoneTable t{};
    t.magic = kZoneTableMagic;
    t.end_magic = kZoneTableMagic;
    t.event_start = start[0];
    t.event_stop = stop[0];
    t.normal_start = start[1];
    t.normal_stop = stop[1];
    t.parking_start = start[2];
    t.parking_stop = stop[2];
    t.manual_start = start[3];
    t.manual_stop = stop[3];
    return t;
}

// Writes only the 12 record bytes; the rest of the sector is up to the caller.
void Encode_Block_Index(const BlockIndexEntry &e, std::span<uint8_t, BlockIndexEntry::kSize> out) {
    Put_U32(&out[BlockIndexEntry::kMarker], e.marker);
    Put_U32(&out[BlockIndexEntry::kPosition], e.position);
    Put_U32(&out[BlockIndexEntry::kReserved], e.reserved);
}

BlockIndexEntry Decode_Block_Index(std::span<const uint8_t, BlockIndexEntry::kSize> in) {
    // Positional initialisation: the order here must follow the member order marker, position,
    // reserved.
    return {Get_U32(&in[BlockIndexEntry::kMarker]), Get_U32(&in[BlockIndexEntry::kPosition]),
            Get_U32(&in[BlockIndexEntry::kReserved])};
}

}  // namespace vok
