// Zone position search: Get_Last_Pos, Get_Live_Window, Trace_Gop_Chain.
//
// Where a stream goes on recording
// --------------------------------
// Nothing on the card says where a stream's GOP chain ends; Get_Last_Pos
// finds it by reading:
//
//  1. The block index of the mode gives a start candidate C: the position of
//     the last valid entry (marker 0xcccccccc, position inside the stream's
//     own zone), or the zone start Z when there is none. Every entry taken
//     is kept, so that the walk can fall back to an earlier one.
//  2. From C the chain is walked over n_pos links. A header read from sector
//     P is valid when its start code bits are set, its c_pos is P, and both
//     P and its n_pos lie inside the zone [Z, stop). A valid header at P
//     continues the last valid GOP L only when
//       (a) its p_pos is L's c_pos (the recorder links every GOP back to
//           the one before it; not asked of the first header walked),
//       (b) its list is not below L's and its wrap not below L's, and
//       (c) ChainGuard accepts P: the positions of one walk rise, wrap to
//           the zone start at most once and then stay below the start.
//     A header that fails any of these ends the walk like a blank one: the
//     stream resumes at L's n_pos, overwriting whatever lies there. This is
//     what keeps a stale header of the previous lap (left at the new n_pos
//     when the power failed between a GOP write and the chain-end clear)
//     from leading the walk through old GOPs and back over the newest ones.
//     The walk also takes at most as many steps as the zone has sectors.
//     Cross-checks (the recorder's promise: the stream never resumes where
//     its next GOPs would record over a file the card still holds whole):
//       - a GOP's link must be the one the next-position rule
//         (Next_Position) gives for its position and size; one that is not
//         is damage, and the walk goes on where the rule (or, when the size
//         is the damaged field, the link) finds a GOP that links back;
//       - where the walk ends at a header that is not the all-zero chain
//         end the recorder leaves, the GOP past it that links back to it
//         (at most 10,001 sectors on) is walked on; where the walk ends
//         behind a GOP whose link is damaged (its size may be too), or
//         behind a GOP that wraps to a zone start whose header is neither
//         the chain end nor a GOP that links back to it (a size damaged
//         upwards wraps by the rule), the GOP right behind it that links
//         back to it, of whatever file;
//       - a GOP that joined the chain on its count alone (its start code
//         neither its predecessor's nor the next file's), or on the next
//         file's start code without the next count, may carry a damaged
//         start code, count or wrap state: a GOP that links back to it and
//         follows its predecessor continues the chain as well;
//       - where the walk ends behind the first GOP it walked, at a header
//         that links back to it but is of another file, the list ring
//         decides: when it backs that header's file and count and not the
//         first GOP's, the first GOP's are damaged and the walk goes on;
//       - the list entry after the newest file's names a newer file when
//         its first GOP carries a higher count: the walk goes on from it;
//       - the newest count, where it differs from its file's GOP before,
//         is the one the list ring backs; one below the GOP before's is
//         taken from that GOP;
//       - a newest GOP damaged in both its size and its link, that no GOP
//         links back to, is recorded over: the stream resumes behind the
//         GOP before it, never where the damaged link points.
//     At most kMaxEvidenceHops such steps, all in bounded reads.
//  3. Results:
//     - the end of the chain (n_pos == c_pos, as the format leaves a zone):
//       that header, unchanged, and its position;
//     - a header that does not continue L, or the step bound: L moved on
//       (p_pos = its c_pos, c_pos = its n_pos), the rest as L wrote it, so
//       the file code, wrap state and file count go on;
//     - a failed read of a header along the walk, or while looking past a
//       blank zone start: the line "  121 rtn  last_Pos =  N" for the
//       walk, and 0 (no position). Where the walk ended, the card did not
//       say, and resuming behind the last header read would record over
//       the GOPs that may lie past it;
//     - the first header walked (at C) not valid: the walk starts again at
//       the previous index candidate, down to Z;
//     - no valid header at Z: when the ring was caught at its wrap (the
//       chain-end clear behind the last GOP before the stop blanks Z, and
//       so do the 48 zero bytes a GOP's data write puts in front of its
//       header), a header a little past Z leads through the rest of the
//       lap to the GOP that wrapped to Z, and the stream resumes at Z
//       behind it; otherwise (interrupted format, foreign card) a fresh
//       chain starts at Z with the header the format would have written;
//     - no header readable at all: 0, the caller's header untouched.
//     So the resume position always lies inside the stream's zone.
//  4. The result is built in a working copy and stored into the caller's
//     header with c_pos last, as one atomic word: a file start polling c_pos
//     on another thread never sees a half-filled header.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "vok/chain/position.h"

#include "vok/base/clock.h"
#include "vok/card/io.h"
#include "vok/chain/gop_cursor.h"
#include "vok/records/coding.h"
#include "vok/records/layout.h"
#include "vok/records/records.h"
#include "vok/regions/block_index.h"
#include "vok/regions/list_region.h"

namespace vok {

namespace {

// Sectors the forward scan looks at before it gives up. A GOP holds at
// most 48 + 5,119,932 + 20 bytes, 10,000 sectors, so the next GOP starts
// at most 10,001 sectors after it: inside recorded data a GOP start lies
// among any 10,001 consecutive sectors. A scan that has looked at that many
// without one has left recorded data.
constexpr uint32_t kWindowScanSectors = layout::kZoneGap + 1;

// A header read from sector p that may stand in the chain at all.
bool Valid_In_Zone(const GopHeader &h, uint32_t p, Zone zone) {
    return Is_Gop_Header_At(h, p) && zone.Contains(p) && zone.Contains(h.n_pos);
}

// Whether h, a header that links back to last, is of last's file or of
// the next one (their start codes), or otherwise has a file count and wrap
// state that do not go back behind last's. A GOP of the newest file, or of
// the file after it, continues the chain whatever its count and wrap say:
// those may be the damaged fields.
bool Same_Or_Next_File(const GopHeader &h, const GopHeader &last) {
    return h.start_code == last.start_code || h.start_code == Next_Start_Code(last.start_code) ||
           (h.list >= last.list && h.wrap >= last.wrap);
}

// Whether h, read from p, continues the last valid GOP: the rule (a)-(c)
// at the top of this file, with Same_Or_Next_File for (b). guard moves on
// only when it does.
// When last's own link is damaged, its other fields may be too: a header
// that links back to it continues it whatever its file.
// When last joined the chain on its count alone, or on the next file's
// start code without the next count (before, the GOP in front of it, is
// then given), its start code and count may be the damaged
// fields: a header that is of before's file or the next one, with a count
// and wrap state not behind before's, continues it as well. Otherwise a
// count damaged upwards would end the chain at last and the stream would
// record over the intact files behind it.
bool Continues(const GopHeader &h, uint32_t p, const GopHeader &last, Zone zone, ChainGuard *guard,
               bool last_damaged = false, const GopHeader *before = nullptr) {
    const auto follows_before = [&] {
        return before != nullptr &&
               (h.start_code == before->start_code ||
                h.start_code == Next_Start_Code(before->start_code)) &&
               h.list >= before->list && h.wrap >= before->wrap;
    };
    return Valid_In_Zone(h, p, zone) && h.p_pos == last.c_pos &&
           (last_damaged || Same_Or_Next_File(h, last) || follows_before()) && guard->Accept(p);
}

// Whether last joined the chain behind prev on its count alone: its start
// code is neither prev's nor the next file's.
bool On_Count_Alone(const GopHeader &last, const GopHeader &prev) {
    return last.start_code != prev.start_code &&
           last.start_code != Next_Start_Code(prev.start_code);
}

// Whether last may have joined the chain behind prev on a damaged start
// code or count: on its count alone, or with the next file's start code
// but not the next count (a file start moves both on by one).
bool Joined_In_Doubt(const GopHeader &last, const GopHeader &prev) {
    return On_Count_Alone(last, prev) ||
           (last.start_code == Next_Start_Code(prev.start_code) && last.list != prev.list + 1);
}

// Where the GOP of h ends and the next one goes, by the rule the recorder
// links with (Next_Position); when the GOP's size cannot be one the
// recorder writes, its own link (which may be as damaged).
NextPosition Next_Of(const GopHeader &h, Zone zone) {
    if (!Plausible_Gop_Size(h.data_size)) return {h.n_pos, h.n_pos <= h.c_pos};
    return Next_Position(h.c_pos, h.data_size, zone.start, zone.stop);
}

// Hands back last moved on to resume, the position behind its GOP (by the
// next-position rule, or its own link where that holds the chain end and
// the rule does not), and returns it.
uint32_t Resume_After(const GopHeader &last, uint32_t resume, GopHeader *header) {
    GopHeader w = last;
    w.p_pos = last.c_pos;
    w.c_pos = resume;
    if (resume <= last.c_pos) w.wrap = 1;
    Publish_Gop_Header(header, w);
    return w.c_pos;
}

// The header that starts a fresh chain at the zone start.
GopHeader Fresh_Chain_Header(uint32_t z) {
    GopHeader h{};
    h.start_code = kStartCodeBase;
    h.c_pos = z;
    h.n_pos = z;
    return h;
}

// Reads the GopHeader at sector pos and the 4 bytes behind it (where a
// GOP's first packet marker lies) in one transfer. False when it fails.
bool Read_Header_And_Marker(int fd, uint32_t pos, GopHeader *h, uint32_t *marker) {
    uint8_t raw[GopHeader::kSize + 4];
    if (Fs_Read(fd, pos, 0, raw, sizeof raw) != static_cast<int>(sizeof raw)) return false;
    *h = Decode_Gop_Header(std::span<const uint8_t, GopHeader::kSize>(raw, GopHeader::kSize));
    *marker = Get_U32(raw + GopHeader::kSize);
    return true;
}

// Where a walk over the chain ended: at a chain end (the header at end_pos,
// n_pos == c_pos, holding no data), or behind last, the last GOP that
// continued the chain. past holds the 48 bytes read where the walk ended
// behind last (the resume position); prev is the GOP before last, when
// the walk passed one.
struct WalkEnd {
    bool read_failed;  // a header along the chain could not be read
    bool chain_end;
    uint32_t end_pos;
    GopHeader last;
    GopHeader past;
    uint32_t past_marker;  // the 4 bytes behind past: a packet marker when a GOP's data follows
    uint32_t resume;       // where the next GOP goes behind last
    bool has_prev;
    GopHeader prev;
};

// Whether the 48 bytes the walk read where it ended (past, and the 4 bytes
// behind them) are the chain end the recorder leaves behind its newest
// GOP: all zero, with no packet behind them (the zero bytes of a damaged
// header in front of a GOP's packets are not).
bool Clean_Chain_End(const GopHeader &past, uint32_t marker) {
    uint8_t raw[GopHeader::kSize];
    Encode_Gop_Header(past, std::span<uint8_t, GopHeader::kSize>(raw));
    for (uint8_t b : raw) {
        if (b != 0) return false;
    }
    return marker != kPacketMarker;
}

// Walks the chain from first, the valid header at c, by the rule at the top
// of this file. A GOP whose link is not the one the next-position rule
// gives for its position and size is damaged there: the walk goes on where
// the rule says, or where the link says when only there the chain goes on
// (the size may be the damaged field).
WalkEnd Walk(int fd, Zone zone, uint32_t c, const GopHeader &first) {
    WalkEnd w{false, false, 0, first, {}, 0, 0, false, {}};
    ChainGuard guard = ChainGuard::Start(c);
    uint32_t p = c;
    GopHeader h = first;
    for (uint32_t steps = 0;; steps++) {
        if (Is_Chain_End(h) && h.data_size == 0) {
            w.chain_end = true;
            w.end_pos = p;
            w.last = h;
            return w;
        }
        if (steps > 0) {
            w.prev = w.last;
            w.has_prev = true;
        }
        w.last = h;
        if (steps + 1 >= zone.Sectors()) break;  // as many GOPs as the zone has sectors
        const NextPosition next = Next_Of(w.last, zone);
        const bool sound = Link_Follows_Rule(w.last, zone.start, zone.stop);
        p = next.n_pos;
        if (!Read_Header_And_Marker(fd, p, &h, &w.past_marker)) {
            std::printf("  121 rtn  last_Pos =  %d\n", static_cast<int>(p));
            w.read_failed = true;
            return w;
        }
        const GopHeader *before = w.has_prev && Joined_In_Doubt(w.last, w.prev) ? &w.prev : nullptr;
        if (Continues(h, p, w.last, zone, &guard, !sound, before)) continue;
        w.past = h;
        w.resume = p;
        const uint32_t link = w.last.n_pos;
        if (sound || link == p || !zone.Contains(link)) break;
        GopHeader at_link;
        uint32_t link_marker = 0;
        if (!Read_Header_And_Marker(fd, link, &at_link, &link_marker)) {
            std::printf("  121 rtn  last_Pos =  %d\n", static_cast<int>(link));
            w.read_failed = true;
            return w;
        }
        if (!Continues(at_link, link, w.last, zone, &guard, true)) {
            // Neither goes on: the chain ends behind last, at the one of
            // the two that holds the chain end the recorder leaves there
            // (the size may be the damaged field), else where the rule says.
            if (Clean_Chain_End(at_link, link_marker) && !Clean_Chain_End(w.past, w.past_marker)) {
                w.past = at_link;
                w.past_marker = link_marker;
                w.resume = link;
            }
            break;
        }
        p = link;
        h = at_link;
    }
    if (w.resume == 0) w.resume = Next_Of(w.last, zone).n_pos;
    return w;
}

// ---------------------------------------------------------------------------
// The evidence behind the resume position.

// Sectors read in one transfer while looking past a damaged GOP.
constexpr uint32_t kPastRun = kPastRunSectors;

// The GOP that follows a damaged one at r: the first sector past r, up to
// the longest GOP (as far as the live window's scan looks), whose header
// is valid in the zone and links back to r, and is of last's file or a
// newer one (Same_Or_Next_File), or of any file when any_file; not past
// up_to when given. False when the first header found is not such a GOP,
// none lies there, or a read fails (*failed then set).
bool Gop_Past_Damage(int fd, Zone zone, const GopHeader &last, uint32_t r, GopHeader *out,
                     bool *failed, bool any_file = false, uint32_t up_to = 0) {
    uint64_t end = std::min<uint64_t>(zone.stop, uint64_t{r} + 1 + kWindowScanSectors);
    if (up_to > r) end = std::min<uint64_t>(end, uint64_t{up_to} + 1);
    for (uint64_t at = uint64_t{r} + 1; at < end;) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(kPastRun, end - at));
        const int bytes = static_cast<int>(n * layout::kSectorBytes);
        // A run whose transfer fails is read again header by header, so
        // that only a sector that cannot be read alone fails the look.
        uint8_t *const run = Position_State().past_run.data();
        const bool run_ok = Fs_Read_Ahead(fd, at, run, bytes) == bytes;
        for (uint32_t i = 0; i < n; i++) {
            const auto p = static_cast<uint32_t>(at + i);
            GopHeader h;
            if (run_ok) {
                h = Decode_Gop_Header(std::span<const uint8_t, GopHeader::kSize>(
                    run + size_t{i} * layout::kSectorBytes, GopHeader::kSize));
            } else if (!Read_Gop_Header(fd, p, &h)) {
                *failed = true;
                return false;
            }
            if (!Valid_In_Zone(h, p, zone)) continue;
            const bool follows = h.p_pos == r && (any_file || Same_Or_Next_File(h, last));
            if (follows) *out = h;
            return follows;
        }
        at += n;
        Sleep_Us(1);
    }
    return false;
}

// The first GOP of a file newer than last's, as the list ring shows it:
// the entry in the slot after last's file count whose start position
// holds a header valid in the zone with a higher file count than last's,
// and the entry's start code when it is the very next file (a file that
// recorded no GOP shares its start with the next one). False when there is
// none, or a read fails (*failed then set).
bool Newer_File(int fd, uint8_t mode, Zone zone, const GopHeader &last, GopHeader *out,
                bool *failed) {
    if (last.list == UINT32_MAX) return false;
    uint8_t raw[kEntryStartCodeBytes];
    if (Read_List_Entry(mode, fd, List_Slot(last.list), raw, sizeof raw) !=
        static_cast<int>(sizeof raw)) {
        *failed = true;
        return false;
    }
    const ListEntry e = Decode_List_Entry_Prefix(raw);
    if (!Is_Start_Code(e.start_code) || !zone.Contains(e.start_pos)) return false;
    GopHeader h;
    if (!Read_Gop_Header(fd, e.start_pos, &h)) {
        *failed = true;
        return false;
    }
    if (!Valid_In_Zone(h, e.start_pos, zone) || h.list <= last.list) return false;
    if (h.list == last.list + 1 && h.start_code != e.start_code) return false;
    *out = h;
    return true;
}

// Whether the list ring backs count n for a GOP of start_code: the entry
// of the n-th file of the stream carries that start code (*yes). False
// when the read fails.
bool Entry_Backs(int fd, uint8_t mode, uint32_t n, uint32_t start_code, bool *yes) {
    *yes = false;
    if (n == 0) return true;
    uint8_t raw[kEntryStartCodeBytes];
    if (Read_List_Entry(mode, fd, List_Slot(n - 1), raw, sizeof raw) !=
        static_cast<int>(sizeof raw)) {
        return false;
    }
    *yes = Decode_List_Entry_Prefix(raw).start_code == start_code;
    return true;
}

// The walk ended behind the first GOP it walked (a block-index candidate,
// which no GOP before it vouches for), at a valid header that links back
// to it but is of another file by its start code and count. Either that
// header is a stale one of an older lap, or the first GOP's start code
// and count are the damaged fields. The list ring decides: the header is
// taken (*out) when the ring backs its file and not the first GOP's.
// False otherwise, or when a read fails (*failed then set).
bool Follows_Damaged_First(int fd, uint8_t mode, Zone zone, const WalkEnd &w, GopHeader *out,
                           bool *failed) {
    if (w.chain_end || w.has_prev || !Valid_In_Zone(w.past, w.resume, zone) ||
        w.past.p_pos != w.last.c_pos || Is_Chain_End(w.past)) {
        return false;
    }
    bool past_backed = false, last_backed = false;
    if (!Entry_Backs(fd, mode, w.past.list, w.past.start_code, &past_backed) ||
        !Entry_Backs(fd, mode, w.last.list, w.last.start_code, &last_backed)) {
        *failed = true;
        return false;
    }
    if (!past_backed || last_backed) return false;
    *out = w.past;
    return true;
}

// Whether the size of the GOP a walk ended behind may be damaged as well
// as its link: the link is not the one the rule gives, and the size is one
// the recorder never writes, or neither the rule's position nor the link
// holds the chain end the recorder leaves behind its newest GOP (the walk
// keeps the one that does in past).
bool Size_In_Doubt(const WalkEnd &w, Zone zone) {
    if (Link_Follows_Rule(w.last, zone.start, zone.stop)) return false;
    return !Plausible_Gop_Size(w.last.data_size) || !Clean_Chain_End(w.past, w.past_marker);
}

// Whether the walk ended right behind a GOP that wraps to the zone start,
// its link the one the rule gives for its size, at a header there that is
// not the chain end the recorder leaves behind its newest GOP: the zone
// start's GOP does not link back to the wrapping one. A size damaged
// upwards wraps by the rule, and its link may be damaged to match; the GOP
// that links back to it is then looked for right behind it, as behind a
// GOP whose link the rule does not give. Otherwise the stream would resume
// at the zone start as if the damaged GOP were the newest, and the next
// file's entry and GOPs would go over the newer files behind it.
bool Wrap_Not_Linked_Back(const WalkEnd &w, Zone zone) {
    return w.resume == zone.start && w.resume <= w.last.c_pos &&
           !Clean_Chain_End(w.past, w.past_marker);
}

// At most this many times the search goes on from evidence past the chain
// it walked (a GOP past a damaged one, a newer file of the list ring).
constexpr int kMaxEvidenceHops = 16;

// The newest GOP's file count (and start code), mended, into *last. Within
// a file the count does not change: where the GOP before the newest one,
// of the same file, carries another, one of them was damaged, and the one
// the list ring backs (its entry for that count holds the file's start
// code) is taken; the newest GOP's when neither or both are. A count that
// is wrong would send the next file start's entry over an intact file's.
// A count below that of the GOP before, of the same file or the one before
// by the start codes, that the ring does not back, is damaged: the count
// of the GOP before, one more when the newest GOP's start code is the next
// file's. A newest GOP whose
// count differs from the GOP before's, that the list ring does not back:
//  - of the next file by its start code, with a count past the next one:
//    the next count;
//  - of no neighbouring file (it joined the chain on its count alone):
//    where the ring backs the GOP before, its start code and count are
//    the damaged fields, and the GOP before's are taken.
// False when a read fails.
bool Mend_Count(int fd, uint8_t mode, const WalkEnd &w, GopHeader *last) {
    if (w.has_prev && w.last.list < w.prev.list && !On_Count_Alone(w.last, w.prev)) {
        // Unless the ring backs the newest count: then the GOP before's
        // count was damaged upwards.
        bool backed = false;
        if (!Entry_Backs(fd, mode, w.last.list, w.last.start_code, &backed)) return false;
        if (!backed) {
            last->list =
                w.prev.list + (w.last.start_code == Next_Start_Code(w.prev.start_code) ? 1 : 0);
        }
        return true;
    }
    if (!w.has_prev || w.prev.list == w.last.list) return true;
    bool last_backed = false, prev_backed = false;
    if (!Entry_Backs(fd, mode, w.last.list, w.last.start_code, &last_backed)) return false;
    if (last_backed) return true;
    if (w.last.start_code == Next_Start_Code(w.prev.start_code)) {
        if (w.last.list > w.prev.list + 1) last->list = w.prev.list + 1;
        return true;
    }
    if (!Entry_Backs(fd, mode, w.prev.list, w.prev.start_code, &prev_backed)) return false;
    if (!prev_backed) return true;
    last->list = w.prev.list;
    last->start_code = w.prev.start_code;
    return true;
}

// Walks the chain from first, the valid header at c, and hands back the
// resume header, after the evidence the card holds elsewhere: where the
// chain stops at a GOP that is damaged, the GOP past it that links back,
// and the newer files the list ring names, are walked on. Returns the
// resume position, or 0 when a read along the way or the re-read of a
// chain end fails.
uint32_t Walk_Chain(int fd, uint8_t mode, Zone zone, uint32_t c, const GopHeader &first,
                    GopHeader *header) {
    WalkEnd w = Walk(fd, zone, c, first);
    for (int hop = 0; hop < kMaxEvidenceHops && !w.read_failed; hop++) {
        bool failed = false;
        GopHeader next;
        bool found = false;
        if (!w.chain_end) found = Follows_Damaged_First(fd, mode, zone, w, &next, &failed);
        if (!found && !failed && !w.chain_end) {
            // A GOP whose size is damaged (its link may be too) does not
            // tell where it ends: the GOP that links
            // back to it is looked for right behind it, whatever its file
            // (the damaged GOP's start code and count may be damaged too).
            // So is a GOP whose link the rule does not give: its size may
            // be as damaged, and a chain end where the rule puts the next
            // GOP may be the blank past the newest one; the look then
            // goes up to that chain end (a size damaged upwards puts it
            // past the GOP that links back; the size as written, at it).
            // A read that fails there leaves the search as it was.
            if (!Link_Follows_Rule(w.last, zone.start, zone.stop)) {
                const uint32_t rule = Next_Of(w.last, zone).n_pos;
                const bool end_at_rule = Plausible_Gop_Size(w.last.data_size) && w.resume == rule &&
                                         Clean_Chain_End(w.past, w.past_marker);
                bool unread = false;
                found = Gop_Past_Damage(fd, zone, w.last, w.last.c_pos, &next, &unread, true,
                                        end_at_rule ? rule : 0);
            } else if (Wrap_Not_Linked_Back(w, zone)) {
                bool unread = false;
                found = Gop_Past_Damage(fd, zone, w.last, w.last.c_pos, &next, &unread, true);
            }
            const uint32_t r = w.resume;
            if (!found && !failed && zone.Contains(r) && !Clean_Chain_End(w.past, w.past_marker)) {
                found = Gop_Past_Damage(fd, zone, w.last, r, &next, &failed);
            }
        }
        if (!found && !failed) found = Newer_File(fd, mode, zone, w.last, &next, &failed);
        if (failed) return 0;
        if (!found) break;
        w = Walk(fd, zone, next.c_pos, next);
    }
    if (w.read_failed) return 0;
    if (!w.chain_end && w.has_prev && Size_In_Doubt(w, zone)) {
        // The newest GOP's size and link are both damaged and no GOP links
        // back to it: where it ends, the card does not say. The stream
        // resumes behind the newest intact GOP, over the damaged one, and
        // never where the damaged link points (an intact file may lie there).
        return Resume_After(w.prev, w.last.c_pos, header);
    }
    if (!w.chain_end) {
        GopHeader last = w.last;
        if (!Mend_Count(fd, mode, w, &last)) return 0;
        return Resume_After(last, w.resume, header);
    }
    // The end of the chain is handed back as the card holds it.
    GopHeader end;
    if (!Read_Gop_Header(fd, w.end_pos, &end)) return 0;
    Publish_Gop_Header(header, end);
    return end.c_pos;
}

// How far past a blank zone start the lap behind it is looked for: the GOP
// the recorder wrote at the zone start and the one it was writing over it,
// each at most a largest GOP (the gap behind a zone), and a spare sector.
constexpr uint32_t kWrapScanSectors = 2 * layout::kZoneGap + 2;
// Walks tried from headers found there, at most.
constexpr int kWrapScanWalks = 4;
// Sectors read in one transfer while scanning.
constexpr uint32_t kScanChunk = 16;

// The zone start holds no valid header. Either the zone's format was cut,
// or the ring is caught at its wrap: the chain-end clear behind the last
// GOP before the stop lands on the zone start's header, and a GOP written
// there again begins with 48 zero bytes, while its header is still to
// come. In that case the rest of the lap is still on the card: a header a
// little past the zone start leads through it to the GOP that wrapped to
// the zone start, and the stream resumes at the zone start behind that GOP,
// with its file code, file count and wrap state. Otherwise (nothing found)
// a fresh chain starts at the zone start, as the format would have left
// it. A read that fails on the way gives 0: the lap may lie behind it.
uint32_t Resume_At_Blank_Start(int fd, Zone zone, GopHeader *header) {
    const uint64_t limit =
        std::min<uint64_t>(zone.stop, uint64_t{zone.start} + 1 + kWrapScanSectors);
    int walks = 0;
    std::array<uint8_t, size_t{kScanChunk} * layout::kSectorBytes> chunk;
    for (uint64_t at = uint64_t{zone.start} + 1; at < limit && walks < kWrapScanWalks;) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(kScanChunk, limit - at));
        const int bytes = static_cast<int>(n * layout::kSectorBytes);
        if (Fs_Read(fd, at, 0, chunk.data(), bytes) != bytes) return 0;
        for (uint32_t i = 0; i < n && walks < kWrapScanWalks; i++) {
            const auto p = static_cast<uint32_t>(at + i);
            const GopHeader h = Decode_Gop_Header(std::span<const uint8_t, GopHeader::kSize>(
                chunk.data() + size_t{i} * layout::kSectorBytes, GopHeader::kSize));
            if (!Valid_In_Zone(h, p, zone) || Is_Chain_End(h)) continue;
            walks++;
            const WalkEnd w = Walk(fd, zone, p, h);
            if (w.read_failed) return 0;
            if (!w.chain_end && Next_Of(w.last, zone).n_pos == zone.start && w.last.wrap != 0) {
                return Resume_After(w.last, w.resume, header);
            }
        }
        at += n;
    }
    Publish_Gop_Header(header, Fresh_Chain_Header(zone.start));
    return zone.start;
}

// The live window's forward scan reads the zone in runs of consecutive
// sectors, starting small and doubling up to kWindowRunMax, rather than one
// sector per step, and pauses 1 us between runs, so that it yields the
// processor while it crosses the rest of a GOP. A run whose transfer fails
// is scanned again with one header read per sector, so that a sector that
// cannot be read stops the scan where a read of it alone would have. One
// caller at a time lists files, and only the listing scans for the window,
// so one buffer serves.
constexpr uint32_t kWindowRunMax = kWindowRunMaxSectors;
constexpr uint32_t kWindowRunFirst = kWindowRunFirstSectors;

enum class ScanStep { kFound, kFailed, kGoOn };

// Scans one run from *p on, below end: kFound with *p at the first sector
// whose header holds its own position, kFailed with *p at a sector that
// could not be read, or kGoOn with *p at the end of the run.
ScanStep Scan_Run(int fd, uint32_t end, uint32_t *p) {
    PositionState &state = Position_State();
    const uint32_t n = std::min(state.window_run_next, end - *p);
    state.window_run_next = std::min(kWindowRunMax, state.window_run_next * 2);
    const int bytes = static_cast<int>(n * layout::kSectorBytes);
    const bool run_ok = Fs_Read_Ahead(fd, *p, state.window_run.data(), bytes) == bytes;
    for (uint32_t i = 0; i < n; i++, ++*p) {
        GopHeader h;
        if (run_ok) {
            h = Decode_Gop_Header(std::span<const uint8_t, GopHeader::kSize>(
                state.window_run.data() + size_t{i} * layout::kSectorBytes, GopHeader::kSize));
        } else if (!Read_Gop_Header(fd, *p, &h)) {
            return ScanStep::kFailed;
        }
        if (h.c_pos == *p) return ScanStep::kFound;
    }
    return ScanStep::kGoOn;
}

}  // namespace

uint32_t Get_Last_Pos(uint8_t mode, GopHeader *header) {
    if (header == nullptr) return 0;
    const int fd = Fs_Open_Card();
    if (fd < 0) return 0;

    if (!Refresh_Zone_Bounds(fd) || !layout::Valid_Mode(mode)) {
        Fs_Close(fd);
        return 0;
    }
    const Zone zone = Zone_Of(mode);
    if (zone.Sectors() == 0) {  // no position could be handed back
        Fs_Close(fd);
        return 0;
    }

    Candidates cands;
    Scan_Block_Index(fd, mode, zone, &cands);

    uint32_t result = 0;
    for (;;) {
        const uint32_t c = cands.count > 0 ? cands.pos[cands.count - 1] : zone.start;
        GopHeader first;
        if (!Read_Gop_Header(fd, c, &first)) break;  // nothing valid read: failure
        if (Valid_In_Zone(first, c, zone)) {
            result = Walk_Chain(fd, mode, zone, c, first, header);
            break;
        }
        if (c == zone.start) {
            result = Resume_At_Blank_Start(fd, zone, header);
            break;
        }
        if (cands.count > 0) cands.count--;
    }
    Fs_Close(fd);
    return result;
}

uint8_t Live_Window(uint8_t mode, int fd, uint32_t *first, uint32_t *last, GopHeader *header,
                    bool *gave_up) {
    if (gave_up != nullptr) *gave_up = false;
    if (first == nullptr || last == nullptr || header == nullptr) return 0;
    const uint32_t r = Get_Last_Pos(mode, header);
    *last = r;
    if (!layout::Valid_Mode(mode)) return 0;
    const Zone zone = Zone_Of(mode);
    if (header->wrap == 0) {
        *first = zone.start;
        return 0;
    }

    // The oldest live data starts at the first GOP header 200,000 sectors
    // past the newest GOP, or past the zone start when that runs over the
    // stop. A zone shorter than that step is scanned from just behind the
    // newest GOP.
    uint64_t a = uint64_t{r} + layout::kIndexChunk;
    uint8_t in_order = 0;
    if (a > zone.stop) {
        if (uint64_t{zone.start} + layout::kIndexChunk >= zone.stop) {
            a = uint64_t{r} + 1;
        } else {
            a = uint64_t{zone.start} + layout::kIndexChunk;
            in_order = 1;
        }
    }
    if (a < zone.start) a = zone.start;  // a failed search leaves r at 0

    // The scan ends at the zone's stop, or gives up after kWindowScanSectors.
    const auto end = static_cast<uint32_t>(std::min<uint64_t>(zone.stop, a + kWindowScanSectors));
    Position_State().window_run_next = kWindowRunFirst;
    for (auto p = static_cast<uint32_t>(a); p < end;) {
        const ScanStep step = Scan_Run(fd, end, &p);
        if (step == ScanStep::kFailed) return 0;
        if (step == ScanStep::kFound) {
            *first = p;
            return in_order;
        }
        if (p < end) Sleep_Us(1);
    }
    // No GOP start up to the stop: everything from the zone start to the
    // newest GOP is live.
    //
    // Nor one where the older lap must go on: the scan gives up. The wrap
    // state is wrong, or the older lap is damaged there; where the live
    // data begins, the card does not show. The window is then the current
    // lap alone, from the zone start to the newest GOP, as at the stop,
    // and the caller is told: the listing counts the files whose starts
    // fall through the current lap in recording order, and of the others
    // only those whose first GOP it finds on the card (Get_File_List).
    if (end < zone.stop && gave_up != nullptr) *gave_up = true;
    *first = zone.start;
    return 1;
}

uint8_t Get_Live_Window(uint8_t mode, int fd, uint32_t *first, uint32_t *last, GopHeader *header) {
    return Live_Window(mode, fd, first, last, header, nullptr);
}

}  // namespace vok
