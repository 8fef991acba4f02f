// Stream records: the GopHeader that opens every GOP, the PacketHeader in
// front of every payload, the ListEntry that describes a recorded file, the
// G-sensor block that ends a file, and the moves between a ListEntry and the
// recorder's F_INFO.
//
// A GOP on the card: GopHeader in bytes 0..47 of sector c_pos, then
// data_size bytes of packets (PacketHeader + payload, no padding), through
// as many sectors as they need. The next GOP starts at n_pos (Next_Position).
//
// Every record is encoded byte by byte, little-endian; none is ever copied
// to or from the card as a C++ struct.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vok/records/layout.h"
#include "vok/vok.h"

namespace vok {

// ---------------------------------------------------------------------------
// GopHeader: 48 bytes at offset 0 of the first sector of every GOP; also the
// my_gop field of a StreamState.
//   0 start_code  4 p_pos  8 c_pos  12 n_pos  16 wrap  17 reserved[19]
//   36 list  40 data_size  44 aux2
// start_code is 0xA5A5A500 plus the stream's file number (0..255).
inline constexpr uint32_t kStartCodeBase = 0xA5A5A500;

struct GopHeader {
    static constexpr size_t kStartCode = 0, kPPos = 4, kCPos = 8, kNPos = 12, kWrap = 16,
                            kReserved = 17, kList = 36, kDataSize = 40, kAux2 = 44, kSize = 48;
    uint32_t start_code;
    uint32_t p_pos;  // previous GOP of the stream; 0 in the first GOP after a format
    uint32_t c_pos;  // this GOP: the sector holding this header
    uint32_t n_pos;  // where the next GOP starts; == c_pos: the chain holds no GOP yet
    uint8_t wrap;    // 1 once the stream wrapped to its zone start
    uint8_t reserved[19];
    uint32_t list;       // files started in the stream when the GOP was written
    uint32_t data_size;  // packet bytes behind the header
    uint32_t aux2;       // aux2 of the packet that closed the GOP
};

static_assert(GopHeader::kPPos == GopHeader::kStartCode + 4 &&
              GopHeader::kCPos == GopHeader::kPPos + 4 && GopHeader::kNPos == GopHeader::kCPos + 4);
static_assert(GopHeader::kWrap == GopHeader::kNPos + 4 &&
              GopHeader::kReserved == GopHeader::kWrap + 1);
static_assert(GopHeader::kList == GopHeader::kReserved + sizeof(GopHeader::reserved));
static_assert(GopHeader::kDataSize == GopHeader::kList + 4 &&
              GopHeader::kAux2 == GopHeader::kDataSize + 4 &&
              GopHeader::kSize == GopHeader::kAux2 + 4);

void Encode_Gop_Header(const GopHeader &h, std::span<uint8_t, GopHeader::kSize> out);
GopHeader Decode_Gop_Header(std::span<const uint8_t, GopHeader::kSize> in);

// Header recognition: every bit of 0xA5A5A500 is set in start_code (so
// 0xFFFFFFFF passes too).
constexpr bool Is_Start_Code(uint32_t start_code) {
    return (start_code & kStartCodeBase) == kStartCodeBase;
}

// Recognition as the position search applies it: a start code, and c_pos
// naming the sector the header was read from.
constexpr bool Is_Gop_Header_At(const GopHeader &h, uint32_t sector) {
    return Is_Start_Code(h.start_code) && h.c_pos == sector;
}

// The first header of a zone that holds no GOP yet links to itself.
constexpr bool Is_Chain_End(const GopHeader &h) { return h.n_pos == h.c_pos; }

// Start code of the next file of a stream: file number + 1 modulo 256.
constexpr uint32_t Next_Start_Code(uint32_t start_code) {
    return kStartCodeBase + ((start_code + 1) & 0xFFu);
}

// List slot of the next file of a stream that has started files_started
// files so far (the n-th file, counted from 1, lies in slot (n - 1) mod 10000).
constexpr uint32_t List_Slot(uint32_t files_started) {
    return files_started % layout::kListEntries;
}

// The next-position rule. For a GOP at c_pos with data_size packet bytes:
// n_pos = c_pos + floor((48 + data_size) / 512) + 1, the first sector after
// the GOP (one more when 48 + data_size is an exact multiple of 512). When
// that is not below zone_stop, the chain goes on at zone_start and wrapped
// is true. Only n_pos is tested: a GOP that starts below the stop is written
// whole, into the gap behind the zone. Computed without 32-bit overflow.
struct NextPosition {
    uint32_t n_pos;
    bool wrapped;
};

constexpr NextPosition Next_Position(uint32_t c_pos, uint32_t data_size, uint32_t zone_start,
                                     uint32_t zone_stop) {
    uint64_t n =
        uint64_t{c_pos} + (uint64_t{GopHeader::kSize} + data_size) / layout::kSectorBytes + 1;
    if (n >= zone_stop) return {zone_start, true};
    return {static_cast<uint32_t>(n), false};
}

// The most packet data a GOP of the recorder holds: with its header it
// fits the 10,000-sector gap behind a zone (the engine start refuses a
// larger packet-data limit).
inline constexpr uint32_t kMaxGopDataBytes =
    layout::kZoneGap * layout::kSectorBytes - static_cast<uint32_t>(GopHeader::kSize);

// Whether data_size can be that of a GOP the recorder linked: an empty GOP
// is never linked, and none holds more than kMaxGopDataBytes.
constexpr bool Plausible_Gop_Size(uint32_t data_size) {
    return data_size != 0 && data_size <= kMaxGopDataBytes;
}

// Whether the link of h is the one the recorder writes: n_pos as the
// next-position rule gives it for h's own position and size, and the wrap
// flag set when the rule wrapped. A link that is not is damage.
constexpr bool Link_Follows_Rule(const GopHeader &h, uint32_t zone_start, uint32_t zone_stop) {
    if (!Plausible_Gop_Size(h.data_size)) return false;
    const NextPosition next = Next_Position(h.c_pos, h.data_size, zone_start, zone_stop);
    return h.n_pos == next.n_pos && (!next.wrapped || h.wrap != 0);
}

// ---------------------------------------------------------------------------
// PacketHeader: 20 bytes in front of every payload inside a GOP.
//   0 marker (0xDCDCDCDC)  4 f_type  5 p_type  6 track  7 reserved
//   8 length (payload bytes)  12 aux1  16 aux2
inline constexpr uint32_t kPacketMarker = 0xDCDCDCDC;

struct PacketHeader {
    static constexpr size_t kMarker = 0, kFType = 4, kPType = 5, kTrack = 6, kReserved = 7,
                            kLength = 8, kAux1 = 12, kAux2 = 16, kSize = 20;
    uint32_t marker;
    uint8_t f_type;
    uint8_t p_type;
    uint8_t track;
    uint8_t reserved;
    uint32_t length;
    uint32_t aux1;
    uint32_t aux2;
};

static_assert(PacketHeader::kFType == PacketHeader::kMarker + 4 &&
              PacketHeader::kPType == PacketHeader::kFType + 1 &&
              PacketHeader::kTrack == PacketHeader::kPType + 1 &&
              PacketHeader::kReserved == PacketHeader::kTrack + 1);
static_assert(PacketHeader::kLength == PacketHeader::kReserved + 1 &&
              PacketHeader::kAux1 == PacketHeader::kLength + 4 &&
              PacketHeader::kAux2 == PacketHeader::kAux1 + 4 &&
              PacketHeader::kSize == PacketHeader::kAux2 + 4);

void Encode_Packet_Header(const PacketHeader &h, std::span<uint8_t, PacketHeader::kSize> out);
PacketHeader Decode_Packet_Header(std::span<const uint8_t, PacketHeader::kSize> in);

// What the engine and the readers make of a packet's classes.
namespace packet {
inline constexpr uint8_t kFTypeNone = 0;     // not counted; with p_type 0 or 4 it closes the GOP
inline constexpr uint8_t kFTypeBytes = 1;    // counted in size[track] only
inline constexpr uint8_t kFTypeFrame = 2;    // counted in frame[track] and size[track]
inline constexpr uint8_t kPTypeControl = 0;  // with f_type 0: closes the GOP
inline constexpr uint8_t kPTypeKey = 1;      // with f_type 2: a key frame
inline constexpr uint8_t kPTypeUser = 4;     // with f_type 0: user data
inline constexpr uint8_t kTrackGps = 2;
inline constexpr uint8_t kTrackGsensor = 3;
// Readers skip the rest of a GOP at a packet outside these limits.
inline constexpr uint8_t kMaxFType = 5;
inline constexpr uint8_t kMaxPType = 5;
inline constexpr uint8_t kMaxPTypeRecovery = 3;
inline constexpr uint8_t kMaxTrack = 4;
inline constexpr uint32_t kMaxLengthRecovery = 1048576;
// The end-of-file marker: track 0, f_type 0, p_type 0, one byte "w".
inline constexpr uint8_t kEndMarkerByte = 0x77;
}  // namespace packet

// ---------------------------------------------------------------------------
// ListEntry: 512 bytes, one sector of a stream's list region.
//   0 name[40]  40 start_pos  44 start_code  48 info1  49 info2  50 text_len
//   51 reserved  52 frame_rate[16]  68 frame[16] (u16)  100 size[16] (u32)
//   164 param1[16] (u16)  196 param2[16] (u16)  228 start_time  232 open_time
//   236 gsen_pos  240 gsen_size  244 gps[128]  372 user_pos  376 user_size
//   380 text[128]  508 reserved[4]
inline constexpr size_t kTracks = 16;
inline constexpr char kDeletedMark = 'D';     // over the first byte of a deleted file's name
inline constexpr size_t kEntryNameSize = 40;  // at most 39 characters, zero-padded
inline constexpr size_t kGpsSize = 128;
inline constexpr size_t kTextSize = 128;

struct ListEntry {
    static constexpr size_t kName = 0, kStartPos = 40, kStartCode = 44, kInfo1 = 48, kInfo2 = 49,
                            kTextLen = 50, kReserved1 = 51, kFrameRate = 52, kFrame = 68,
                            kSizes = 100, kParam1 = 164, kParam2 = 196, kStartTime = 228,
                            kOpenTime = 232, kGsenPos = 236, kGsenSize = 240, kGps = 244,
                            kUserPos = 372, kUserSize = 376, kText = 380, kReserved2 = 508,
                            kSize = 512;
    char name[kEntryNameSize];  // "D" in byte 0: deleted
    uint32_t start_pos;
    uint32_t start_code;
    uint8_t info1;
    uint8_t info2;
    uint8_t text_len;
    uint8_t reserved1;
    uint8_t frame_rate[kTracks];
    uint16_t frame[kTracks];  // f_type 2 packets per track
    uint32_t size[kTracks];   // bytes of f_type 1 and 2 packets per track, 20 + payload each
    uint16_t param1[kTracks];
    uint16_t param2[kTracks];
    uint32_t start_time;
    uint32_t open_time;  // start_time while recording, 0 once stopped
    uint32_t gsen_pos;
    uint32_t gsen_size;
    uint8_t gps[kGpsSize];
    uint32_t user_pos;
    uint32_t user_size;
    char text[kTextSize];
    uint8_t reserved2[4];
};

static_assert(ListEntry::kStartPos == ListEntry::kName + sizeof(ListEntry::name));
static_assert(ListEntry::kStartCode == ListEntry::kStartPos + 4);
static_assert(ListEntry::kInfo1 == ListEntry::kStartCode + 4);
static_assert(ListEntry::kInfo2 == ListEntry::kInfo1 + 1);
static_assert(ListEntry::kTextLen == ListEntry::kInfo2 + 1);
static_assert(ListEntry::kReserved1 == ListEntry::kTextLen + 1);
static_assert(ListEntry::kFrameRate == ListEntry::kReserved1 + 1);
static_assert(ListEntry::kFrame == ListEntry::kFrameRate + sizeof(ListEntry::frame_rate));
static_assert(ListEntry::kSizes == ListEntry::kFrame + 2 * kTracks);
static_assert(ListEntry::kParam1 == ListEntry::kSizes + 4 * kTracks);
static_assert(ListEntry::kParam2 == ListEntry::kParam1 + 2 * kTracks);
static_assert(ListEntry::kStartTime == ListEntry::kParam2 + 2 * kTracks);
static_assert(ListEntry::kOpenTime == ListEntry::kStartTime + 4);
static_assert(ListEntry::kGsenPos == ListEntry::kOpenTime + 4);
static_assert(ListEntry::kGsenSize == ListEntry::kGsenPos + 4);
static_assert(ListEntry::kGps == ListEntry::kGsenSize + 4);
static_assert(ListEntry::kUserPos == ListEntry::kGps + sizeof(ListEntry::gps));
static_assert(ListEntry::kUserSize == ListEntry::kUserPos + 4);
static_assert(ListEntry::kText == ListEntry::kUserSize + 4);
static_assert(ListEntry::kReserved2 == ListEntry::kText + sizeof(ListEntry::text));
static_assert(ListEntry::kSize == ListEntry::kReserved2 + sizeof(ListEntry::reserved2));
static_assert(ListEntry::kSize == layout::kSectorBytes);

void Encode_List_Entry(const ListEntry &e, std::span<uint8_t, ListEntry::kSize> out);
ListEntry Decode_List_Entry(std::span<const uint8_t, ListEntry::kSize> in);

// Prefixes of a ListEntry that are read or written without the rest of
// its sector: the name and start position (what a lookup tests), with the
// start code (what the listing checks a file's first GOP against), and
// through the counts of tracks 0 and 1 (what a listed file shows and what a
// recovery recounts).
inline constexpr size_t kEntryHeadBytes = ListEntry::kStartCode;
inline constexpr size_t kEntryStartCodeBytes = ListEntry::kInfo1;
inline constexpr size_t kEntryCountsBytes = 168;
static_assert(kEntryHeadBytes == 44 && kEntryStartCodeBytes == 48);
static_assert(kEntryCountsBytes >= ListEntry::kSizes + 2 * sizeof(uint32_t) &&
              kEntryCountsBytes <= ListEntry::kParam1 + 2 * sizeof(uint16_t));

// A prefix of in.size() bytes (at most 512, ending on a field boundary, as
// the three above do): every field wholly inside it decoded, every other
// field zero.
ListEntry Decode_List_Entry_Prefix(std::span<const uint8_t> in);
// The first out.size() bytes (at most 512) of e's encoding.
void Encode_List_Entry_Prefix(const ListEntry &e, std::span<uint8_t> out);

// The gps field holds a record when it starts with "G$GP" and its fifth
// byte is "R".
bool Gps_Present(const ListEntry &e);

// ---------------------------------------------------------------------------
// G-sensor block: 524,288 bytes, rebuilt for every file. Bytes 0..3 hold
// "GSEN"; from byte 4 the 15-byte payloads of the file's track-3 packets of
// length 15 follow in arrival order; the rest is zero. Stored whole as the
// only packet of one GOP at file end; gsen_size = 4 + 15 * records.
inline constexpr uint32_t kGsenBlockSize = 0x80000;
inline constexpr uint8_t kGsenTag[4] = {'G', 'S', 'E', 'N'};
inline constexpr uint32_t kGsenTagSize = sizeof(kGsenTag);
inline constexpr uint32_t kGsenRecordSize = 15;
inline constexpr uint32_t kGsenMaxRecords = 34952;
static_assert(kGsenTagSize + kGsenRecordSize * kGsenMaxRecords <= kGsenBlockSize);
static_assert(kGsenTagSize + kGsenRecordSize * (kGsenMaxRecords + 1) > kGsenBlockSize);

// ---------------------------------------------------------------------------
// F_INFO (vok/vok.h) is the recorder's C record; its layout is part of the
// library's C interface and must not move.
static_assert(offsetof(F_INFO, text_len) == 0 && offsetof(F_INFO, info1) == 1 &&
              offsetof(F_INFO, info2) == 2 && offsetof(F_INFO, frame_rate) == 3);
static_assert(offsetof(F_INFO, param1) == 20 && offsetof(F_INFO, param2) == 52 &&
              offsetof(F_INFO, text) == 84 && sizeof(F_INFO) == 212);
static_assert(sizeof(F_INFO::text) == kTextSize && sizeof(F_INFO::frame_rate) == kTracks);

// Tracks whose frame_rate, param1 and param2 a ListEntry keeps from F_INFO.
inline constexpr size_t kInfoTracks = 2;

// Bytes of text that a text_len names: never more than the 128 of the field.
constexpr uint8_t Text_Bytes(uint8_t text_len) {
    return text_len > kTextSize ? static_cast<uint8_t>(kTextSize) : text_len;
}

// Copies into e what a ListEntry keeps of info: info1, info2, text_len (at
// most 128), frame_rate, param1 and param2 of tracks 0 and 1, and the first
// text_len bytes of text. Every other byte of e stays as it was.
void Entry_From_File_Info(ListEntry &e, const F_INFO &info);

// Copies the same fields back from e into info: the first text_len bytes of
// text, never more than the 128 of the field, with text_len naming the bytes
// copied (a damaged entry's text_len above 128 comes back as 128, so that
// the record never claims more text than it holds). Every other byte of info
// (the rest of text, tracks 2..15) stays as it was. No terminator is added.
void File_Info_From_Entry(F_INFO &info, const ListEntry &e);

}  // namespace vok
