/*
 * Turns GOP headers, packet headers and list entries into card bytes and back, field by field at
 * the offsets named in the structs, so compiler padding never reaches the card. The decoders judge
 * nothing: start codes, markers and limits are for the caller to test. Longer prefixes go through
 * the whole-entry codec, small heads take a short path. Two further functions move the shared
 * fields between a list entry and F_INFO. The assertions at the end stop the build when
 * vok_layout.h disagrees with these constants.
 */
#include "vok/records/records.h"

#include "vok/vok_layout.h"

#include <algorithm>
#include <cstring>

#include "vok/records/coding.h"

namespace vok {

// The fields cover all 48 bytes (16 + 1 + 19 + 12), so out needs no clearing first. A field added
// to the struct must be added here and in Decode_Gop_Header alike.
void Encode_Gop_Header(const GopHeader &h, std::span<uint8_t, GopHeader::kSize> out) {
    using G = GopHeader;
    uint8_t *p = out.data();
    Put_U32(p + G::kStartCode, h.start_code);
    Put_U32(p + G::kPPos, h.p_pos);
    Put_U32(p + G::kCPos, h.c_pos);
    Put_U32(p + G::kNPos, h.n_pos);
    p[G::kWrap] = h.wrap;
    std::memcpy(p + G::kReserved, h.reserved, sizeof h.reserved);
    Put_U32(p + G::kList, h.list);
    Put_U32(p + G::kDataSize, h.data_size);
    Put_U32(p + G::kAux2, h.aux2);
}

GopHeader Decode_Gop_Header(std::span<const uint8_t, GopHeader::kSize> in) {
    using G = GopHeader;
    const uint8_t *p = in.data();
    GopHeader h{};
    h.start_code = Get_U32(p + G::kStartCode);
    h.p_pos = Get_U32(p + G::kPPos);
    h.c_pos = Get_U32(p + G::kCPos);
    h.n_pos = Get_U32(p + G::kNPos);
    h.wrap = p[G::kWrap];
    std::memcpy(h.reserved, p + G::kReserved, sizeof h.reserved);
    h.list = Get_U32(p + G::kList);
    h.data_size = Get_U32(p + G::kDataSize);
    h.aux2 = Get_U32(p + G::kAux2);
    return h;
}

void Encode_Packet_Header(const PacketHeader &h, std::span<uint8_t, PacketHeader::kSize> out) {
    using P = PacketHeader;
    uint8_t *p = out.data();
    Put_U32(p + P::kMarker, h.marker);
    p[P::kFType] = h.f_type;
    p[P::kPType] = h.p_type;
    p[P::kTrack] = h.track;
    p[P::kReserved] = h.reserved;
    Put_U32(p + P::kLength, h.length);
    Put_U32(p + P::kAux1, h.aux1);
    Put_U32(p + P::kAux2, h.aux2);
}

// length comes back as stored, up to 0xFFFFFFFF; the marker and the limits in namespace packet
// have to be checked before it is used to step to the next packet.
PacketHeader Decode_Packet_Header(std::span<const uint8_t, PacketHeader::kSize> in) {
    using P = PacketHeader;
    const uint8_t *p = in.data();
    PacketHeader h{};
    h.marker = Get_U32(p + P::kMarker);
    h.f_type = p[P::kFType];
    h.p_type = p[P::kPType];
    h.track = p[P::kTrack];
    h.reserved = p[P::kReserved];
    h.length = Get_U32(p + P::kLength);
    h.aux1 = Get_U32(p + P::kAux1);
    h.aux2 = Get_U32(p + P::kAux2);
    return h;
}

// Writes each of the 512 bytes, reserved ones included. Encode_List_Entry_Prefix depends on this,
// since it hands in a buffer it never cleared.
void Encode_List_Entry(const ListEntry &e, std::span<uint8_t, ListEntry::kSize> out) {
    using L = ListEntry;
    uint8_t *p = out.data();
    std::memcpy(p + L::kName, e.name, sizeof e.name);
    Put_U32(p + L::kStartPos, e.start_pos);
    Put_U32(p + L::kStartCode, e.start_code);
    p[L::kInfo1] = e.info1;
    p[L::kInfo2] = e.info2;
    p[L::kTextLen] = e.text_len;
    p[L::kReserved1] = e.reserved1;
    std::memcpy(p + L::kFrameRate, e.frame_rate, sizeof e.frame_rate);
    // Each array lies whole on the card, not interleaved by track: for track 1, frame goes to 68 +
    // 2 = 70, size to 100 + 4 = 104, param1 to 166 and param2 to 198.
    for (size_t t = 0; t < kTracks; t++) {
        Put_U16(p + L::kFrame + 2 * t, e.frame[t]);
        Put_U32(p + L::kSizes + 4 * t, e.size[t]);
        Put_U16(p + L::kParam1 + 2 * t, e.param1[t]);
        Put_U16(p + L::kParam2 + 2 * t, e.param2[t]);
    }
    Put_U32(p + L::kStartTime, e.start_time);
    Put_U32(p + L::kOpenTime, e.open_time);
    Put_U32(p + L::kGsenPos, e.gsen_pos);
    Put_U32(p + L::kGsenSize, e.gsen_size);
    std::memcpy(p + L::kGps, e.gps, sizeof e.gps);
    Put_U32(p + L::kUserPos, e.user_pos);
    Put_U32(p + L::kUserSize, e.user_size);
    // All 128 bytes go out whatever text_len says, so bytes behind the text survive a read and
    // rewrite.
    std::memcpy(p + L::kText, e.text, sizeof e.text);
    std::memcpy(p + L::kReserved2, e.reserved2, sizeof e.reserved2);
}

ListEntry Decode_List_Entry(std::span<const uint8_t, ListEntry::kSize> in) {
    using L = ListEntry;
    const uint8_t *p = in.data();
    ListEntry e{};
    std::memcpy(e.name, p + L::kName, sizeof e.name);
    e.start_pos = Get_U32(p + L::kStartPos);
    e.start_code = Get_U32(p + L::kStartCode);
    e.info1 = p[L::kInfo1];
    e.info2 = p[L::kInfo2];
    e.text_len = p[L::kTextLen];
    e.reserved1 = p[L::kReserved1];
    std::memcpy(e.frame_rate, p + L::kFrameRate, sizeof e.frame_rate);
    for (size_t t = 0; t < kTracks; t++) {
        e.frame[t] = Get_U16(p + L::kFrame + 2 * t);
        e.size[t] = Get_U32(p + L::kSizes + 4 * t);
        e.param1[t] = Get_U16(p + L::kParam1 + 2 * t);
        e.param2[t] = Get_U16(p + L::kParam2 + 2 * t);
    }
    e.start_time = Get_U32(p + L::kStartTime);
    e.open_time = Get_U32(p + L::kOpenTime);
    e.gsen_pos = Get_U32(p + L::kGsenPos);
    e.gsen_size = Get_U32(p + L::kGsenSize);
    std::memcpy(e.gps, p + L::kGps, sizeof e.gps);
    e.user_pos = Get_U32(p + L::kUserPos);
    e.user_size = Get_U32(p + L::kUserSize);
    std::memcpy(e.text, p + L::kText, sizeof e.text);
    std::memcpy(e.reserved2, p + L::kReserved2, sizeof e.reserved2);
    return e;
}

// Missing bytes are padded with zeros before decoding, which is what makes the absent fields zero.
// A 168-byte prefix, for example, yields all of frame and size, param1 of tracks 0 and 1 (bytes
// 164..167), and zeros from param1[2] on. An entry decoded this way must not be encoded whole over
// its sector, or those zeros would replace the stored fields.
ListEntry Decode_List_Entry_Prefix(std::span<const uint8_t> in) {
    using L = ListEntry;
    // info1 starts at byte 48, so a prefix this short holds no field beyond the three decoded
    // below.
    if (in.size() <= kEntryStartCodeBytes) {
        // The head a lookup reads for every slot of the ring: only the name,
        // the start position and the start code to decode.
        uint8_t head[kEntryStartCodeBytes] = {};
        std::memcpy(head, in.data(), in.size());
        ListEntry e{};
        std::memcpy(e.name, head + L::kName, sizeof e.name);
        e.start_pos = Get_U32(head + L::kStartPos);
        e.start_code = Get_U32(head + L::kStartCode);
        return e;
    }
    uint8_t whole[ListEntry::kSize] = {};
    std::memcpy(whole, in.data(), std::min(in.size(), sizeof whole));
    return Decode_List_Entry(whole);
}

void Encode_List_Entry_Prefix(const ListEntry &e, std::span<uint8_t> out) {
    uint8_t whole[ListEntry::kSize];
    Encode_List_Entry(e, whole);
    std::memcpy(out.data(), whole, std::min(out.size(), sizeof whole));
}

// An entry decoded from a prefix that ends at or before byte 244 has a zero gps field and gives
// false whatever the card holds.
bool Gps_Present(const ListEntry &e) {
    return std::memcmp(e.gps, "G$GP", 4) == 0 && e.gps[4] == 'R';
}

void Entry_From_File_Info(ListEntry &e, const F_INFO &info) {
    e.info1 = info.info1;
    e.info2 = info.info2;
    e.text_len = Text_Bytes(info.text_len);
    for (size_t t = 0; t < kInfoTracks; t++) {
        e.frame_rate[t] = info.frame_rate[t];
        e.param1[t] = info.param1[t];
        e.param2[t] = info.param2[t];
    }
    // The limited e.text_len sizes the copy, not info.text_len: a 200 there copies 128 bytes, the
    // whole field.
    std::memcpy(e.text, info.text, e.text_len);
}

void File_Info_From_Entry(F_INFO &info, const ListEntry &e) {
    info.text_len = Text_Bytes(e.text_len);
    info.info1 = e.info1;
    info.info2 = e.info2;
    for (size_t t = 0; t < kInfoTracks; t++) {
        info.frame_rate[t] = e.frame_rate[t];
        info.param1[t] = e.param1[t];
        info.param2[t] = e.param2[t];
    }
    // info.text_len was limited above, so a stored 200 neither reads past e.text nor writes past
    // info.text.
    std::memcpy(info.text, e.text, info.text_len);
}

}  // namespace vok

// The tools' view of the records (vok_layout.h) is this one.
namespace vok {
// Each macro is compared with the constant used by the encoders, so a layout change has to be made
// on both sides before this compiles.
static_assert(VOK_ENTRY_BYTES == ListEntry::kSize && VOK_ENTRY_NAME == ListEntry::kName &&
              VOK_ENTRY_NAME_BYTES == kEntryNameSize && VOK_ENTRY_DELETED == kDeletedMark);
static_assert(VOK_ENTRY_START_POS == ListEntry::kStartPos &&
              VOK_ENTRY_START_CODE == ListEntry::kStartCode &&
              VOK_ENTRY_INFO1 == ListEntry::kInfo1 && VOK_ENTRY_INFO2 == ListEntry::kInfo2 &&
              VOK_ENTRY_TEXT_LEN == ListEntry::kTextLen);
// VOK_ENTRY_SIZE is the offset of the per-track size array (100), not the length of an entry,
// which is VOK_ENTRY_BYTES (512).
static_assert(VOK_ENTRY_FRAME_RATE == ListEntry::kFrameRate &&
              VOK_ENTRY_FRAME == ListEntry::kFrame && VOK_ENTRY_SIZE == ListEntry::kSizes &&
              VOK_ENTRY_PARAM1 == ListEntry::kParam1 && VOK_ENTRY_PARAM2 == ListEntry::kParam2 &&
              VOK_TRACKS == kTracks);
static_assert(VOK_ENTRY_START_TIME == ListEntry::kStartTime &&
              VOK_ENTRY_OPEN_TIME == ListEntry::kOpenTime &&
              VOK_ENTRY_GSEN_POS == ListEntry::kGsenPos &&
              VOK_ENTRY_GSEN_SIZE == ListEntry::kGsenSize && VOK_ENTRY_GPS == ListEntry::kGps &&
              VOK_ENTRY_GPS_BYTES == kGpsSize);
static_assert(VOK_ENTRY_USER_POS == ListEntry::kUserPos &&
              VOK_ENTRY_USER_SIZE == ListEntry::kUserSize && VOK_ENTRY_TEXT == ListEntry::kText &&
              VOK_ENTRY_TEXT_BYTES == kTextSize);
// These are values stored in packet headers, so changing one changes how packets already on a card
// are read.
static_assert(VOK_FTYPE_CONTROL == packet::kFTypeNone && VOK_FTYPE_MEDIA == packet::kFTypeBytes &&
              VOK_FTYPE_FRAME == packet::kFTypeFrame &&
              VOK_PTYPE_CONTROL == packet::kPTypeControl && VOK_PTYPE_KEY == packet::kPTypeKey &&
              VOK_PTYPE_USER == packet::kPTypeUser);
static_assert(VOK_TRACK_GPS == packet::kTrackGps && VOK_TRACK_GSENSOR == packet::kTrackGsensor &&
              VOK_PACKET_HEADER_BYTES == PacketHeader::kSize && VOK_MODES == layout::kModeCount);
static_assert(VOK_LIST_SLOTS == layout::kListEntries && VOK_END_MARKER == packet::kEndMarkerByte);
}  // namespace vok
