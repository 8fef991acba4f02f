// The GOP cursor: one walk along a stream's GOP chain, a GOP at a time
// loaded whole into T_Edata and handed out packet by packet. The packet
// reader (T_DEC) and the recovery (T_PRE) are two uses of it with different
// limits; each maps what the cursor reports to its own results and lines.
//
// Nothing on the card can make a cursor read past T_Edata or walk forever:
// a GOP too large for T_Edata is not read, a packet that does not lie
// wholly inside its GOP ends the GOP, and every move to n_pos passes the
// walk's ChainGuard. Nor does a cursor take what is not the record's: it
// loads only a header that names its own sector, and behind a GOP only one
// that continues it (Continues_Chain).
//
// A cursor on T_Edata holds its bytes only while its caller holds enc_busy
// and T_Edata; it takes neither itself. A cursor may instead load into a
// buffer of its caller's own (a reader handle), and then read ahead: the
// header with the GOP in one transfer, and the first bytes of the GOP
// behind it, which the next load takes from the buffer.
#pragma once

#include <cstdint>

#include "vok/chain/stream_state.h"
#include "vok/records/records.h"

namespace vok {

// ---------------------------------------------------------------------------
// Walking a GOP chain. In recording order the positions of one stream rise
// from the first GOP walked, wrap to the zone start at most once, and after
// the wrap stay below that first GOP. A link that breaks this order leads
// into an older lap or back into GOPs already walked: every walk ends there,
// so that no chain on the card, however damaged, walks forever.
struct ChainGuard {
    uint32_t first;  // position the walk started at
    uint32_t last;   // position of the GOP walked last
    bool wrapped;

    static constexpr ChainGuard Start(uint32_t pos) { return {pos, pos, false}; }

    // True, and next becomes the last position, when next may follow.
    constexpr bool Accept(uint32_t next) {
        if (next > last) {
            if (wrapped && next >= first) return false;
        } else {
            if (wrapped || next >= first) return false;
            wrapped = true;
        }
        last = next;
        return true;
    }
};

// Whether next, read from sector at, continues the chain behind prev, the
// GOP whose n_pos led there: a header of that very sector that links back
// to prev, with a file count and wrap state that do not go back. Every GOP
// the recorder writes continues the one before it. A header left from an
// older lap, found where the power failed before the chain-end clear
// behind the newest GOP reached the card, does not: the position search
// resumes there, and the readers end the record there, so that no reader
// hands out an older lap's packets as the file's.
constexpr bool Continues_Chain(const GopHeader &prev, const GopHeader &next, uint32_t at) {
    return Is_Gop_Header_At(next, at) && next.p_pos == prev.c_pos && next.list >= prev.list &&
           next.wrap >= prev.wrap;
}

// ---------------------------------------------------------------------------
// Walking GOPs: the packet reader and the recovery reader each walk with a
// GOP cursor (vok/chain/gop_cursor.h) over one of the walks below.

// One reader's walk along a chain since its seek: a link the guard refuses
// sets chain_end, and the record ends at the next load. prev is the header
// of the GOP left last (linked once one was left): the GOP its n_pos leads
// to must continue it.
struct GopWalk {
    ChainGuard guard;
    bool chain_end;
    GopHeader prev;
    bool linked;

    void Start(uint32_t pos) {
        guard = ChainGuard::Start(pos);
        chain_end = false;
        prev = {};
        linked = false;
    }

    // Whether h, read from sector pos, belongs to the walk: at the start
    // a header of its own sector, behind a GOP one that continues it.
    bool Belongs(const GopHeader &h, uint32_t pos) const {
        return linked ? Continues_Chain(prev, h, pos) : Is_Gop_Header_At(h, pos);
    }
};

// Reads the 48-byte GopHeader at sector pos through fd. False, with *h
// untouched, when the read fails.
bool Read_Gop_Header(int fd, uint32_t pos, GopHeader *h);

// ---------------------------------------------------------------------------
// What a walk accepts. A packet outside the packet limits passes the rest
// of its GOP over, or, in the GOP where the chain ends, stops the walk when
// last_gop_stops; a GOP of another file than the walk's first ends the walk
// once more than other_file_after GOPs were loaded (0: at once).
struct GopLimits {
    uint8_t max_f_type;
    uint8_t max_p_type;
    uint8_t max_track;
    uint32_t max_length;  // payload bytes
    bool last_gop_stops;
    uint8_t other_file_after;
};

// Playback hands out every kind the recorder writes, of any length, and
// crosses into the next file only within its first 5 GOPs.
inline constexpr GopLimits kPlaybackLimits{
    packet::kMaxFType, packet::kMaxPType, packet::kMaxTrack, UINT32_MAX, false, 5};
// Recovery counts only what the recorder counts, and one file.
inline constexpr GopLimits kRecoveryLimits{packet::kMaxFType,
                                           packet::kMaxPTypeRecovery,
                                           packet::kMaxTrack,
                                           packet::kMaxLengthRecovery,
                                           true,
                                           0};

constexpr bool Within(const GopLimits &l, const PacketHeader &p) {
    return p.f_type <= l.max_f_type && p.p_type <= l.max_p_type && p.track <= l.max_track &&
           p.length <= l.max_length;
}

// What a load found. The first three leave the GOP in T_Edata (loaded 1).
enum class GopLoad : uint8_t {
    kLoaded,        // its packets may be handed out
    kLastGop,       // the chain ends with it (n_pos == c_pos)
    kOtherFile,     // of another file than the walk's (file_code is left to the caller)
    kWalkEnded,     // the guard refused the link that led here
    kNoHeader,      // no header of this sector, or one that does not continue the chain;
                    // my_gop holds what was read, c_pos the sector
    kHeaderUnread,  // the header read failed; my_gop as it was
    kTooLarge,      // the GOP does not fit T_Edata; nothing read into it
    kDataUnread,    // the data read failed
};

// What lies at read_off of the loaded GOP.
enum class GopPacket : uint8_t {
    kPacket,  // a packet within the limits
    kGopEnd,  // none, or one outside the limits: the GOP was left for the one it links to
    kStop,    // one outside the limits where the chain ends (last_gop_stops); still loaded
};

// What a cursor that reads ahead holds in its buffer: bytes bytes (whole
// sectors) of the card from sector pos on; none when bytes is 0.
struct GopCarry {
    uint32_t pos;
    uint32_t bytes;
};

struct GopCursor {
    StreamState &s;   // fd, my_gop (the GOP at hand), read_off, file_code
    uint8_t &loaded;  // 1 while T_Edata holds the packets of my_gop
    GopWalk &walk;
    uint8_t *gops;  // GOPs loaded since the start; may be null when other_file_after is 0
    GopLimits limits;
    uint32_t *passed = nullptr;  // packets passed over as damaged (Packet), when not null
    // The buffer GOPs load into, room bytes (and spare more that only the
    // read-ahead uses); T_Edata when buf is null.
    uint8_t *buf = nullptr;
    size_t room = 0;
    size_t spare = 0;
    // With a carry, a load reads ahead bytes beyond what it needs (see
    // the top); without one, a header and its GOP are two transfers.
    GopCarry *carry = nullptr;
    uint32_t ahead = 0;
    uint32_t *transfers = nullptr;  // card transfers made, when not null
    bool quiet = false;             // prints nothing

    // A new walk from pos: nothing loaded, no file yet. my_gop is the
    // caller's to set.
    void Start(uint32_t pos);

    // Loads the GOP at my_gop.c_pos: its header, then the whole GOP in one
    // transfer.
    GopLoad Load();

    // Reads the whole GOP of my_gop into T_Edata again: kLoaded, kTooLarge
    // or kDataUnread.
    GopLoad Read_Data();

    // The packet at read_off into *p. The first packet of a walk names its
    // file (" PB file = ..." printed, file_code set); one outside the limits
    // is passed over with its GOP (Skip). A header with another marker or a
    // length of 0, a payload past the GOP's data_size, or bytes too few for
    // a header before it, end the GOP. Each of these counts in *passed: the
    // recorder writes none of them.
    GopPacket Packet(PacketHeader *p);

    // The payload of the packet Packet just gave.
    const uint8_t *Payload() const;

    // Moves past p; at the end of the GOP, leaves it.
    void Pass(const PacketHeader &p);

    // Leaves the GOP for the one it links to: c_pos moves to n_pos (a link
    // the guard refuses still moves it, and the next load reports
    // kWalkEnded), nothing is loaded, read_off is 0.
    void Leave();

    // Leave, with the line " packet skip next = <n_pos>".
    void Skip();

    // One more packet (or GOP) passed over as damaged.
    void Count_Passed() const {
        if (passed != nullptr) ++*passed;
    }

    uint8_t *Buf() const;
    size_t Room() const;
    size_t Spare() const;

  private:
    GopLoad Read_Header(uint32_t pos);
    void Count_Transfer() const {
        if (transfers != nullptr) ++*transfers;
    }
};

}  // namespace vok
