// The walk of one recorded file, packet by packet, from its first GOP to
// its end, through a reader handle of its own (T_Reader).
//
// Where a file ends. A stopped file ends at its end marker (a one-byte "w"
// control packet); an end marker in front of the file's first packet is the
// previous file's, which the recorder writes into the next file's first
// GOP, and is passed over. A file cut by a power loss has no end marker:
// it ends where the stream's chain ends or where the reader sees the next
// file's GOPs; since the reader only tells files apart from the sixth GOP
// after the start on, a short cut file would run into the next file, so
// the walk also stops at the next file's first packet (read from the next
// list slot's start position, when that entry is newer).
#pragma once

#include <cstdint>
#include <vector>

#include <vok/vok.h>
#include <vok/vok_layout.h>

#include "entry.h"

namespace vokexport {

// A reader handle (T_Reader) closed whatever way its scope ends.
struct Reader {
    T_Reader r{};
    Reader() = default;
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    ~Reader() { T_Reader_Close(&r); }
};

// The largest GOP a card can hold, and so the largest packet: the reader's
// buffer and the packet buffer are this large.
inline constexpr uint32_t kMaxGopBytes = VOK_MAX_GOP_BYTES;

// One packet of a file as the reader handed it out; data points into the
// caller's buffer.
struct FilePacket {
    uint8_t track = 0, f_type = 0, p_type = 0;
    uint32_t size = 0, aux1 = 0;
    const uint8_t *data = nullptr;
};

// The packet as T_Reader_Next_Packet handed it out.
inline FilePacket From_Reader(const T_Packet &p) {
    return {p.track, p.f_type, p.p_type, p.length, p.aux1, p.data};
}

// Whether p is an end marker: the one-byte control packet that ends a
// stopped file (and that the recorder also writes in front of the next
// file's first packet).
bool Is_End_Marker(const FilePacket &p);

// What identifies a packet: its header fields and a hash of its payload.
struct PacketSignature {
    bool valid = false;
    uint8_t track = 0, f_type = 0, p_type = 0;
    uint32_t size = 0, aux1 = 0;
    uint64_t hash = 0;
    // Whether p is the packet signed (never for an invalid signature).
    bool Same(const FilePacket &p) const;
};

// The first packet (end markers passed over) of the file that follows e
// in stream mode's list, when that entry (slot + 1; slot -1: not known)
// is newer than e: the walk of a cut file stops there. Invalid when there
// is no such file or it cannot be read. Reads through a reader handle of
// its own, in buf as Walk_File does.
PacketSignature Next_File_Signature(uint8_t mode, const FileEntry &e, long slot,
                                    std::vector<uint8_t> &buf);

// Where the walk of a file ended (see the top of this file).
enum class FileEnd {
    kEndMarker,  // the file's end marker
    kNextFile,   // the next file's first packet
    kChainEnd,   // the end of the stream's chain (the reader's end of record)
    kReadError,  // the seek to the file's start or a read failed
    kStopped,    // the caller's take asked to stop
};

// Plays the file of stream mode that entry e describes (its list slot when
// known, else -1) from its start to its end, handing each of its packets
// in turn to take(ctx, packet); a take that returns false ends the walk
// (kStopped). The walk is a reader handle of its own (T_Reader): one card
// transfer per GOP, each packet handed out in place (packet.data points
// into the reader's GOP buffer, valid during the take). The GOPs load into
// buf when it holds anything (a GOP larger than buf is passed over as the
// reader passes over damage), else into the reader's own buffer. Every
// packet comes whole, so too_large is left as it is. leave(ctx), when
// given, is called before each next GOP is loaded and once at the end:
// the packets taken since its last call stay valid until it returns (a
// take may keep pointers to them until then); one that returns false ends
// the walk (kStopped). The library must have passed T_Check.
FileEnd Walk_File(uint8_t mode, const FileEntry &e, long slot, std::vector<uint8_t> &buf,
                  bool (*take)(void *ctx, const FilePacket &p), void *ctx, uint32_t &too_large,
                  bool (*leave)(void *ctx) = nullptr);

// The G-sensor block an entry names: the first packet of the GOP at pos
// (loaded into buf as Walk_File loads), when it is a control packet
// beginning "GSEN". True with block holding its first size bytes (all of
// them when it is shorter); false when the GOP cannot be read or holds no
// such packet first.
bool Read_Gsensor_Block(uint8_t mode, uint32_t pos, uint32_t size, std::vector<uint8_t> &buf,
                        std::vector<uint8_t> &block);

}  // namespace vokexport
