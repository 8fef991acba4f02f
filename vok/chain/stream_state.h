// Stream state of the recording engine and the readers: the six StreamState
// records, the one GOP buffer T_Edata and the engine-wide buffers.
//
// All of it is process-wide and zero at program start, apart from
// edata_size (2,097,152). Only modes 0..3 have a recording stream; every
// operation here refuses a higher mode without touching anything.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "vok/records/layout.h"
#include "vok/records/records.h"
#include "vok/regions/zones.h"
#include "vok/vok.h"

namespace vok {

// One stream: T_ENC[mode] records, T_DEC plays back, T_PRE recovers.
struct StreamState {
    int fd;              // card handle; 0 while the stream was never opened
    uint8_t mode;        // mode of the file being read (packet reader)
    uint8_t gps_done;    // 1 once the file's first GPS payload went into entry_image
    uint32_t list_slot;  // list slot of the file being recorded
    uint32_t size;       // packet bytes buffered in T_Edata for the GOP being assembled
    uint32_t gsen_len;   // bytes used in gsen_buffer, tag included
    uint32_t file_code;  // start code of the file being read; 0 while unknown
    uint32_t read_off;   // offset of the next packet inside the loaded GOP
    GopHeader my_gop;    // the stream's current GOP header
};

// The stream state's part of the library's state record (vok/state.h)
// holds them (StreamsState, below), as it holds the other engine records.

// The recording state of mode, or nullptr for a mode above 3.
StreamState *Enc_State(uint32_t mode);

// c_pos of a stream is polled by a file start on one thread while the
// engine start positions the stream on another. The positioning fills
// my_gop first and publishes c_pos last, as one whole word.
void Publish_C_Pos(StreamState &s, uint32_t c_pos);
uint32_t Load_C_Pos(StreamState &s);

// Stores src into *dst, every field first and c_pos last as one atomic
// word (release), for a header whose c_pos another thread may be polling.
void Publish_Gop_Header(GopHeader *dst, const GopHeader &src);

// Clears every field of s, c_pos through Publish_C_Pos, so that a thread
// polling c_pos meanwhile reads it safely.
void Clear_Stream(StreamState &s);

// ---------------------------------------------------------------------------
// T_Edata: the one GOP buffer of the four recording streams and both
// readers. Bytes 0..47 hold a GopHeader, the packets follow. Its room is
// edata_size + 68 bytes: the 48 header bytes and up to edata_size + 20 bytes
// of packet data.
inline constexpr uint32_t kDefaultEdataSize = 0x200000;
inline constexpr size_t kEdataExtra = GopHeader::kSize + PacketHeader::kSize;
static_assert(kEdataExtra == 68);

// Bytes T_Edata needs for a packet-data limit of size; formed in 64 bits,
// since size + 68 does not fit a 32-bit size_t for every size.
constexpr uint64_t Edata_Room(uint32_t size) { return uint64_t{size} + kEdataExtra; }
static_assert(Edata_Room(UINT32_MAX) == 0x100000043ULL);

// Scratch bytes allocated behind T_Edata's room, used by the GOP writer
// alone: the zeros that fill a GOP's last sector (and the unused sector a
// GOP of a whole number of sectors leaves) and the 48-byte chain end behind
// it, written with the GOP in one transfer. No reader looks at them.
inline constexpr size_t kEdataTail = layout::kSectorBytes + GopHeader::kSize;

// Who has something in T_Edata: recording stream 0..3 (its T_ENC[m].size
// packet bytes wait there for the GOP end), the packet reader or the
// recovery reader (a loaded GOP), or nobody.
inline constexpr int8_t kEdataFree = -1;
inline constexpr int8_t kEdataDec = 4;
inline constexpr int8_t kEdataPre = 5;

struct EdataBuffer {
    uint8_t *buf;         // nullptr while it does not exist
    size_t room;          // bytes buf holds (and kEdataTail more); 0 while it does not exist
    uint32_t edata_size;  // packet-data limit of a GOP
    int8_t holder;        // kEdataFree, 0..3, kEdataDec or kEdataPre
};

// True when n bytes from the start of T_Edata lie inside it.
bool Edata_Fits(uint64_t n);

// The one allocation of T_Edata, for every allocator (engine start,
// playback open). Makes T_Edata at least Edata_Room(edata_size) bytes
// (plus kEdataTail scratch bytes behind them):
// creates it zero-filled when it does not exist; keeps an existing buffer
// that is large enough as it is; grows one that is too small, keeping its
// contents and zero-filling the new part. Returns false, with T_Edata as it
// was, when the memory cannot be had or the room is more than the address
// space can hold.
bool Alloc_T_Edata();

// Bytes T_Edata holds; 0 while it does not exist.
size_t T_Edata_Room();

// Releases T_Edata without a log line; nothing when it does not exist.
// Packets a stream had waiting in it are forgotten (its size becomes 0).
void Drop_T_Edata();

// ---------------------------------------------------------------------------
// Sets T_ENC[mode].my_gop.n_pos (and wrap) for the GOP of T_ENC[mode].size
// packet bytes about to be linked at its c_pos, within zone_start[mode] and
// zone_stop[mode] (the rule of Next_Position). Returns false, touching
// nothing, for a mode above 3.
bool Next_Gop_Pos(uint8_t mode);

// ---------------------------------------------------------------------------
// The stream state's part of the library's state record (vok/state.h): the
// records above under their own names, and the engine-wide records of the
// file being recorded.
struct StreamsState {
    std::array<StreamState, layout::kModeCount> T_ENC{};
    StreamState T_DEC{};
    StreamState T_PRE{};
    EdataBuffer T_Edata{nullptr, 0, kDefaultEdataSize, kEdataFree};
    uint8_t gsen_buffer[kGsenBlockSize] = {};
    ListEntry entry_image{};
    F_INFO f_info{};
    std::array<uint8_t, 4> key_count{};  // key frames seen per track 0..3
    // Held by T_Enc, the playback operations and the file information read
    // for their whole call (Lock_Enc).
    std::atomic<uint8_t> enc_busy{0};
};
StreamsState &Streams_State();

}  // namespace vok
