// Packet append and GOP flush: T_Enc wraps each packet, collects it in
// T_Edata and decides where a GOP ends; Write_Gop writes a finished GOP and
// links it into the stream's chain; Set_Block_Index keeps the block index.
// Also the hand-over of T_Edata between the streams and the readers.
//
// Card writes of one GOP, in this order: one write of the GOP (48 zero
// bytes where its header goes, the packets, zeros up to the next position)
// with the chain end (48 zero bytes at the next position) behind it, a
// flush, the GopHeader over the first 48 bytes, the block-index entries
// when a chunk starts, a flush. The card may complete the writes between
// two flushes in any order, and a write of several sectors only in part,
// its first sectors first; so a header on the card always has its whole
// GOP behind it and the end of the chain behind that, never a header left
// there from an older lap (which the chain cannot tell from a GOP of its
// own when the lap was of the same file), and the chain end never lands
// inside an older GOP whose header is still there. A GOP that wraps ends
// the chain at the zone start instead, after a flush of its header and
// before the last flush: see Write_Gop. A power loss anywhere leaves the
// previous chain end or a fully linked GOP; the position search reads
// either back.
#include <cstdio>
#include <cstring>

#include "vok/base/clock.h"
#include "vok/card/io.h"
#include "vok/engine/engine.h"
#include "vok/records/coding.h"
#include "vok/regions/block_index.h"

namespace vok {

void Lock_Enc() {
    while (Streams_State().enc_busy.exchange(1, std::memory_order_acquire) != 0) Sleep_Us(1);
}

void Unlock_Enc() { Streams_State().enc_busy.store(0, std::memory_order_release); }

namespace {

// A GOP end: the GOP buffered for s is written and s starts a new one.
bool End_Gop(uint8_t mode, StreamState &s, uint32_t aux2) {
    s.my_gop.aux2 = aux2;
    if (!Write_Gop(mode, Streams_State().T_Edata.buf)) return false;
    s.size = 0;
    return true;
}

// Appends the packet (header in the engine's packet_header) at offset
// 48 + s.size.
void Append(StreamState &s, const uint8_t *data, uint32_t length) {
    uint8_t *at = Streams_State().T_Edata.buf + GopHeader::kSize + s.size;
    std::memcpy(at, Engine_State().packet_header, PacketHeader::kSize);
    if (length > 0) std::memcpy(at + PacketHeader::kSize, data, length);
    s.size += PacketHeader::kSize + length;
}

// Copies the side data a packet carries into the file's entry image and
// G-sensor block: the file's first GPS payload (at most the 128 bytes of
// the gps field), and 15-byte G-sensor records while the block has room
// (34,952 records; later ones are stored in the GOP only).
void Capture_Side_Data(StreamState &s, uint8_t track, uint32_t length, const uint8_t *data) {
    StreamsState &streams = Streams_State();
    if (track == packet::kTrackGps && s.gps_done == 0) {
        std::memset(streams.entry_image.gps, 0, sizeof streams.entry_image.gps);
        const size_t n = length < kGpsSize ? length : kGpsSize;
        if (n > 0) std::memcpy(streams.entry_image.gps, data, n);
        s.gps_done = 1;
    } else if (track == packet::kTrackGsensor && length == kGsenRecordSize) {
        if (s.gsen_len >= kGsenTagSize && s.gsen_len + kGsenRecordSize <= kGsenBlockSize) {
            std::memcpy(streams.gsen_buffer + s.gsen_len, data, kGsenRecordSize);
            s.gsen_len += kGsenRecordSize;
        }
    }
}

}  // namespace

bool Take_T_Edata_Locked(int8_t who) {
    StreamsState &streams = Streams_State();
    if (streams.T_Edata.buf == nullptr) return false;
    const int8_t holder = streams.T_Edata.holder;
    if (holder == who) return true;
    if (StreamState *s = Enc_State(static_cast<uint32_t>(holder)); s != nullptr && s->size > 0) {
        if (!End_Gop(static_cast<uint8_t>(holder), *s, 0)) return false;
    }
    streams.T_Edata.holder = who;
    return true;
}

bool Take_T_Edata(int8_t who) {
    EncLock lock;
    return Take_T_Edata_Locked(who);
}

bool Write_Gop(uint8_t mode, uint8_t *buffer) {
    ZoneState &zones = Zone_State();
    StreamState *s = Enc_State(mode);
    if (s == nullptr || buffer == nullptr || buffer != Streams_State().T_Edata.buf || s->fd == 0)
        return false;
    if (!Edata_Fits(uint64_t{GopHeader::kSize} + s->size)) return false;
    GopHeader &g = s->my_gop;

    // The 48 bytes in front of the packets may hold a GOP a reader loaded:
    // they reach the card as zeros, and stay so for an empty GOP.
    std::memset(buffer, 0, GopHeader::kSize);
    if (s->size == 0) {
        if (!Fs_Write_Ok(s->fd, g.c_pos, buffer, static_cast<int>(GopHeader::kSize))) return false;
        g.data_size = 0;
        return true;  // an empty GOP is not linked
    }

    // One write: the GOP, zeros up to the next position (the rest of its
    // last sector, and the unused sector behind a GOP of whole sectors), and
    // the chain end there. Torn, it loses its end first, so the chain end
    // never lands while an older GOP's header inside the span survives; a
    // GOP that wraps ends the chain at the zone start instead, below.
    const NextPosition next =
        Next_Position(g.c_pos, s->size, zones.zone_start[mode], zones.zone_stop[mode]);
    const uint32_t used = GopHeader::kSize + s->size;
    const uint32_t span = (used / layout::kSectorBytes + 1) * layout::kSectorBytes;
    const uint32_t bytes = span + (next.wrapped ? 0 : GopHeader::kSize);
    std::memset(buffer + used, 0, bytes - used);  // inside the kEdataTail scratch bytes
    if (!Fs_Write_Ok(s->fd, g.c_pos, buffer, static_cast<int>(bytes))) return false;
    // The data and the chain end must be on the card before a header can
    // point at them.
    if (!Fs_Flush(s->fd)) return false;

    g.data_size = s->size;
    Next_Gop_Pos(mode);
    uint8_t header[GopHeader::kSize];
    Encode_Gop_Header(g, std::span<uint8_t, GopHeader::kSize>(header, sizeof header));
    if (!Fs_Write_Ok(s->fd, g.c_pos, header, sizeof header)) return false;

    if (g.c_pos / layout::kIndexChunk != g.p_pos / layout::kIndexChunk) {
        if (!Set_Block_Index(mode, s->fd, g.c_pos)) return false;
        Sleep_Us(1);
    }
    if (g.c_pos == zones.zone_start[mode]) {
        if (!Set_Block_Index(mode, s->fd, g.c_pos)) return false;
        Sleep_Us(1);
    }

    g.p_pos = g.c_pos;
    Publish_C_Pos(*s, g.n_pos);
    if (next.wrapped) {
        // The zone start's header, where the position search begins, goes
        // only once the header of the GOP that wrapped, through which the
        // search then finds the lap, is on the card.
        Fs_Flush(s->fd);
        Clear_Next_Gop(s->fd, g.c_pos);
    }
    Fs_Flush(s->fd);
    return true;
}

}  // namespace vok

using namespace vok;

// Stores one packet of stream mode; see the GOP-end rules below. Refused,
// with a printed line and nothing stored: a mode above 3, a stream the
// engine start has not opened, no T_Edata, a payload larger than the GOP
// limit (it could never fit a GOP), a null payload with a length.
extern "C" bool T_Enc(uint8_t mode, uint8_t track, uint8_t f_type, uint8_t p_type, uint32_t length,
                      const uint8_t *data, uint32_t /*reserved*/, uint32_t aux1, uint32_t aux2) {
    EncLock lock;
    return Enc_Locked(mode, track, f_type, p_type, length, data, aux1, aux2);
}

bool vok::Enc_Locked(uint8_t mode, uint8_t track, uint8_t f_type, uint8_t p_type, uint32_t length,
                     const uint8_t *data, uint32_t aux1, uint32_t aux2) {
    StreamsState &streams = Streams_State();
    StreamState *s = Enc_State(mode);
    if (s == nullptr || s->fd == 0 || streams.T_Edata.buf == nullptr) {
        std::printf("T_Enc: stream %d is not started\n", mode);
        return false;
    }
    if (length > streams.T_Edata.edata_size || (data == nullptr && length > 0)) {
        std::printf("T_Enc: packet of %u bytes refused (GOP limit %u)\n", length,
                    streams.T_Edata.edata_size);
        return false;
    }
    // Another stream's packets waiting in T_Edata go to the card first.
    if (!Take_T_Edata_Locked(static_cast<int8_t>(mode))) return false;

    Encode_Packet_Header({kPacketMarker, f_type, p_type, track, 0, length, aux1, aux2},
                         std::span<uint8_t, PacketHeader::kSize>(Engine_State().packet_header));
    Capture_Side_Data(*s, track, length, data);

    // GOP end before the packet, by kind. Only tracks 0..3 have a key
    // counter; a key frame on track 4 is stored like any other packet.
    bool opens_gop_as_key = false;
    if (f_type == packet::kFTypeFrame && p_type == packet::kPTypeKey) {
        if (track < streams.key_count.size()) streams.key_count[track]++;
        if (streams.key_count[0] == 2 || streams.key_count[1] == 2) {
            streams.key_count[0] = streams.key_count[1] = 0;
            if (!End_Gop(mode, *s, aux2)) return false;
            opens_gop_as_key = true;
        }
    } else if (f_type == packet::kFTypeNone &&
               (p_type == packet::kPTypeControl || p_type == packet::kPTypeUser)) {
        streams.key_count[0] = streams.key_count[1] = 0;
        if (!End_Gop(mode, *s, aux2)) return false;
        if (p_type == packet::kPTypeUser) {
            streams.entry_image.user_size = length;
            streams.entry_image.user_pos = s->my_gop.c_pos;
        }
    }

    // Counts; tracks beyond the entry's 16 are not counted.
    if (track < kTracks) {
        if (f_type == packet::kFTypeBytes || f_type == packet::kFTypeFrame) {
            streams.entry_image.size[track] += length + PacketHeader::kSize;
        }
        if (f_type == packet::kFTypeFrame) streams.entry_image.frame[track]++;
    }

    if (opens_gop_as_key) {
        if (track < streams.key_count.size())
            streams.key_count[track]++;  // first key frame of the new GOP
    } else if (s->size + length > streams.T_Edata.edata_size) {
        std::printf("T_ENC[mode].size  = %d  \n", static_cast<int>(s->size + length));
        if (!End_Gop(mode, *s, aux2)) return false;
    }
    Append(*s, data, length);
    return true;
}

// Releases T_Edata. Packets a stream still has waiting in it (the end
// marker of the last file) are written to the card first.
extern "C" bool Free_T_Edata(void) {
    EncLock lock;  // no playback or T_Enc meets the buffer half gone
    if (Streams_State().T_Edata.buf != nullptr) {
        Take_T_Edata_Locked(kEdataFree);
        std::puts("free(T_Edata) ");
        Drop_T_Edata();
    }
    return true;
}
