// File listing and lookup over a stream's list region.
//
// The list region of a stream is a ring of 10,000 ListEntry sectors. The
// GopHeader field list counts the files ever started, so the newest file is
// in slot (list - 1) mod 10000 and older ones lie below it, wrapping from 0
// to 9999. Every reader here checks a file's first GOP on the card against
// its entry (First_Gop_Of): the listing counts the newest files whose first
// GOP is still their own, and the lookups search by name prefix through
// the whole ring and say whether the file found is still on the card or
// was recorded over. Find_Listed_File gives the listing's row of a stopped
// file without the position search, where the entries alone tell it.
#include <algorithm>
#include <array>
#include <cstring>

#include "vok/card/io.h"
#include "vok/chain/position.h"
#include "vok/readers/reader.h"
#include "vok/records/coding.h"
#include "vok/records/layout.h"
#include "vok/records/records.h"
#include "vok/regions/block_index.h"
#include "vok/regions/list_region.h"
#include "vok/regions/zones.h"
#include "vok/vok.h"
#include "vok/vok_layout.h"

namespace vok {

namespace {

// Files Get_File_List counts at most.
constexpr uint32_t kMaxListed = 500;
// Entries of the stream's files whose first GOP is not their own, and that
// still lie where the stream's recordings are in order, passed over by one
// listing before it ends: damaged entries, or files recorded over by a
// damage the order does not show.
constexpr uint32_t kMaxPassedOver = 16;
// Slots looked at past the newest file by the count, for files the count
// leaves out.
constexpr uint32_t kMaxNewerProbed = kMaxListed;

// Whether the entry's name belongs to the listing of mode (0..3): the
// stream's letter in byte 0 and "_" in two bytes 9 apart.
bool Name_Matches(uint8_t mode, const ListEntry &e) {
    return vok_name_in_stream(mode, e.name) != 0;
}

// Whether a file starting at p lies outside the live window: with in_order
// the window is first..last, else everything but the gap between last and
// first.
bool Outside_Window(uint32_t p, uint8_t in_order, uint32_t first, uint32_t last) {
    if (in_order == 1) return p < first || p > last;
    return p < first && p > last;
}

// Recording order, seen newest first: file starts fall from the resume
// position r towards the zone start; once, they may rise above r, to the
// older lap of a ring that has wrapped, and then fall again, staying above
// r. A start that breaks this order lies in a lap already recorded over.
struct NewestFirstOrder {
    uint32_t r;
    uint32_t last;  // start of the file looked at last (first: r)
    bool risen;

    bool Accept(uint32_t p) {
        if (p <= last) {
            if (risen && p <= r) return false;
        } else {
            if (risen || p <= r) return false;
            risen = true;
        }
        last = p;
        return true;
    }
};

// What the card holds where a file's entry says its first GOP lies.
enum class FirstGop : uint8_t {
    kOwn,     // a GOP header of that sector with the entry's start code and file number
    kOther,   // anything else: another file's GOP, older data, a blank, outside the zone
    kUnread,  // the header could not be read (the I/O error flag shows it)
};

// The first GOP of the file whose entry e lies in slot: its start position
// lies in the stream's zone and holds a GOP header of its own sector with
// the entry's start code and a file count whose slot is the entry's (the
// count of every GOP of the n-th file is n). The start code alone would
// take a file 256 files later that happened to start there for this one.
// One header read; *g gets the header.
FirstGop First_Gop_Of(uint8_t mode, int fd, const ListEntry &e, uint32_t slot, GopHeader *g) {
    const uint32_t p = e.start_pos;
    if (!layout::Valid_Mode(mode) || !Zone_Of(mode).Contains(p)) return FirstGop::kOther;
    if (!Read_Gop_Header(fd, p, g)) return FirstGop::kUnread;
    if (Is_Gop_Header_At(*g, p) && g->start_code == e.start_code && g->list != 0 &&
        Slot_Of(g->list, 0) == slot) {
        return FirstGop::kOwn;
    }
    return FirstGop::kOther;
}

// The first bytes of the entry in slot, through the start code.
bool Read_Entry_Head(uint8_t mode, int fd, uint32_t slot, ListEntry *e) {
    uint8_t b[kEntryStartCodeBytes];
    if (Read_List_Entry(mode, fd, slot, b, static_cast<int>(sizeof b)) !=
        static_cast<int>(sizeof b)) {
        return false;
    }
    *e = Decode_List_Entry_Prefix(std::span<const uint8_t>(b, sizeof b));
    return true;
}

// The entry in slot names a file whose first GOP is its own; *g its header.
bool Own_File_In(uint8_t mode, int fd, uint32_t slot, GopHeader *g) {
    ListEntry e;
    return Read_Entry_Head(mode, fd, slot, &e) && e.start_pos != 0 &&
           First_Gop_Of(mode, fd, e, slot, g) == FirstGop::kOwn;
}

// The stream's file count as its list entries bear it out. count is the
// newest GOP's, which a damaged chain or header may make too low (the walk
// ended early) or too high. When the entry of the newest file by count has
// its first GOP on the card, that GOP's count is the file's own number and
// replaces count; then every next slot whose entry has its first GOP on the
// card with the next number is a newer file, up to kMaxNewerProbed. On a
// sound card this costs the newest entry, its header, and the next entry
// (and its header when the ring has gone round).
uint32_t Evidenced_Count(uint8_t mode, int fd, uint32_t count) {
    GopHeader g{};
    if (count != 0 && Own_File_In(mode, fd, Slot_Of(count, 0), &g)) count = g.list;
    for (uint32_t i = 0; i < kMaxNewerProbed; i++) {
        if (!Own_File_In(mode, fd, count % layout::kListEntries, &g) || g.list != count + 1) break;
        count++;
    }
    return count;
}

// A lookup by name: the newest entry of the stream whose name begins with
// name, and what the card holds at its start.
enum class Lookup : uint8_t { kNotFound, kOnCard, kRecordedOver };
struct Found {
    Lookup state;
    uint32_t slot;
    uint32_t start_pos;
};

// Looks name up through one lap of the list ring, all 10,000 slots, newest
// first from the newest file the entries bear out (Evidenced_Count), so
// that no count on the card hides an entry; a name of more than 40
// characters matches none. The entry found is on the card when its first
// GOP is its own, when that header cannot be read (the I/O error flag
// shows it), or when it is the stream's newest file and starts at the
// resume position (it has no GOP yet); else it was recorded over.
Found Look_Up(uint8_t mode, int fd, const char *name) {
    Found out{Lookup::kNotFound, 0, 0};
    const size_t len = strnlen(name, kEntryNameSize + 1);
    if (!layout::Valid_Mode(mode) || len > kEntryNameSize) return out;
    GopHeader h{};
    const uint32_t r = Get_Last_Pos(mode, &h);
    const uint32_t c = Evidenced_Count(mode, fd, h.list);
    ListCursor cursor = Start_Cursor(mode, fd, c);
    cursor.examined = kMaxExamined;
    // The names are compared on the entries' bytes; only the entry that
    // matches is decoded (a lookup passes over up to 10,000).
    uint8_t single[ListEntry::kSize];
    const uint8_t *raw = nullptr;
    const uint32_t i = Find_Name_From(&cursor, 0, name, len, &raw, single);
    if (i < cursor.examined) {
        const ListEntry e =
            Decode_List_Entry_Prefix(std::span<const uint8_t>(raw, kEntryStartCodeBytes));
        out.slot = Slot_Of(c, i);
        out.start_pos = e.start_pos;
        GopHeader g;
        const bool newest_unstarted = i == 0 && e.start_pos == r && r != 0;
        out.state = newest_unstarted || First_Gop_Of(mode, fd, e, out.slot, &g) != FirstGop::kOther
                        ? Lookup::kOnCard
                        : Lookup::kRecordedOver;
        return out;
    }
    return out;
}

}  // namespace

}  // namespace vok

using namespace vok;

// The listing. Newest first through the entries of the files the list
// ring bears out, each entry of the stream's files:
//  - is listed when its first GOP is on the card as its own (First_Gop_Of),
//    or when it is the newest file and starts at the resume position (being
//    recorded, or cut before its first GOP: nothing else lies there);
//  - is passed over when it starts where the file listed before it starts:
//    it recorded no GOP, and the GOP there is the newer file's;
//  - otherwise, when its start lies outside the live window or out of
//    recording order, it was recorded over: the second such entry in a row
//    ends the listing (the ring records over the oldest files first, so all
//    older ones are gone too; a single one may be a damaged entry);
//  - otherwise it is passed over as damaged; past kMaxPassedOver of these
//    the listing ends.
// The live window thus tells only where the recordings end; a file whose
// first GOP is still on the card is listed wherever it lies, also in the
// stretch of the older lap the window leaves out ahead of the resume
// position. At most 500 files; a header read per file looked at.
extern "C" uint32_t Get_File_List(uint8_t mode) {
    ReadersState &readers = Readers_State();
    MutexLock hold(readers.reader_mutex);
    readers.list_scan = {};
    const int fd = Fs_Open_Card();
    if (fd < 0) return 0;

    uint32_t first = 0, last = 0;
    GopHeader h{};
    readers.list_scan.in_order = Live_Window(mode, fd, &first, &last, &h, nullptr);
    readers.list_scan.win_first = first;
    readers.list_scan.win_last = last;
    readers.list_scan.file_count = h.list == 0 ? 0 : Evidenced_Count(mode, fd, h.list);
    if (readers.list_scan.file_count == 0) {
        Fs_Close(fd);
        return 0;
    }

    ListScan &w = readers.list_scan;
    ListCursor cursor = Start_Cursor(mode, fd, w.file_count);
    NewestFirstOrder order{w.win_last, w.win_last, false};
    uint32_t k = 0, passed = 0, j = 0, over_in_a_row = 0;
    bool any_listed = false;
    uint32_t listed_start = 0;
    bool ended = false;
    while (j < Examined(w.file_count) && k < kMaxListed && !ended) {
        const uint32_t slot = Slot_Of(w.file_count, j);
        ListEntry e;
        const bool ours = Entry_At(&cursor, j, kEntryStartCodeBytes, &e) && Name_Matches(mode, e);
        j++;
        if (!ours) continue;
        const uint32_t p = e.start_pos;
        const bool in_order = order.Accept(p);
        bool listed = false;
        if (!any_listed && p == w.win_last) {
            listed = true;
        } else if (!(any_listed && p == listed_start)) {
            GopHeader g;
            const FirstGop f = First_Gop_Of(mode, fd, e, slot, &g);
            listed = f == FirstGop::kOwn;
            if (!listed) {
                const bool over =
                    f == FirstGop::kOther &&
                    (!in_order || Outside_Window(p, w.in_order, w.win_first, w.win_last));
                over_in_a_row = over ? over_in_a_row + 1 : 0;
                ended = over_in_a_row >= 2 || ++passed > kMaxPassedOver;
            }
        }
        if (listed) {
            over_in_a_row = 0;
            k++;
            any_listed = true;
            listed_start = p;
        } else {
            w.passed.set(slot);
        }
    }
    w.examined = j;
    w.files_found = k;
    Fs_Close(fd);
    return k;
}

extern "C" uint32_t Read_File_List(uint8_t mode, uint32_t n, char (*names)[40], ListItem *items,
                                   uint32_t *slots) {
    ReadersState &readers = Readers_State();
    MutexLock hold(readers.reader_mutex);
    const ListScan scan = readers.list_scan;  // files_found is the caller's n
    readers.list_scan = {};
    const int fd = Fs_Open_Card();
    if (fd < 0) return 0;
    if (scan.win_last == 0 || scan.win_first == 0 || scan.file_count == 0 || n == 0 ||
        names == nullptr || items == nullptr || slots == nullptr) {
        Fs_Close(fd);
        return 0;
    }

    // Newest first, every entry with a start position that the count did
    // not pass over: the files it counted, and deleted entries and other
    // names as they come (and, for an n above the count, older entries).
    ListCursor cursor = Start_Cursor(mode, fd, scan.file_count);
    uint32_t k = 0;
    for (uint32_t i = 0; i < Examined(scan.file_count) && k < n; i++) {
        const uint32_t slot = Slot_Of(scan.file_count, i);
        if (scan.passed.test(slot)) continue;
        ListEntry e;
        if (Entry_At(&cursor, i, kEntryCountsBytes, &e) && e.start_pos != 0) {
            std::memcpy(names[k], e.name, kEntryNameSize);
            items[k].total_size = e.size[0] + e.size[1];
            items[k].duration = e.frame_rate[0] == 0 ? 0 : e.frame[0] / e.frame_rate[0];
            slots[k] = slot;
            k++;
        }
    }
    Fs_Close(fd);
    return k;
}

extern "C" int8_t Find_File_Entry(uint8_t mode, const char *name, uint8_t *entry) {
    MutexLock hold(Readers_State().reader_mutex);
    if (name == nullptr || entry == nullptr) return 0;
    const int fd = Fs_Open_Card();
    if (fd < 0) return 0;
    const Found f = Look_Up(mode, fd, name);
    if (f.state != Lookup::kNotFound) {
        // A failed read shows in io_error; the entry was found.
        Read_List_Entry(mode, fd, f.slot, entry, static_cast<int>(ListEntry::kSize));
    }
    Fs_Close(fd);
    switch (f.state) {
        case Lookup::kOnCard: return VOK_FILE_ON_CARD;
        case Lookup::kRecordedOver: return VOK_FILE_RECORDED_OVER;
        case Lookup::kNotFound: break;
    }
    return VOK_FILE_NOT_FOUND;
}

extern "C" uint32_t Find_File_Start(uint8_t mode, const char *name) {
    ReadersState &readers = Readers_State();
    MutexLock hold(readers.reader_mutex);
    if (name == nullptr) return 0;
    const int fd = Fs_Open_Card();
    if (fd < 0) return 0;
    const Found f = Look_Up(mode, fd, name);
    Fs_Close(fd);
    if (f.state != Lookup::kOnCard) return 0;
    readers.pb_start_pos = f.start_pos;
    return f.start_pos;
}

// The listing's row of a stopped file, found without the position search
// (see vok.h). The count the listing starts from is borne out by the list
// entries (Evidenced_Count) from the count of the newest block-index
// candidate's GOP instead of the newest GOP's; on a sound card both end at
// the same newest file. The rows are then walked newest first as the
// listing walks them, and the answer is given only where the listing's is
// known without the live window: every entry of the stream up to the one
// named has its first GOP as its own (the listing lists each of them and
// ends nowhere before), fewer than kMaxListed - 1 rows come before it, and
// the count did not stop at its probe bound. Anything else (a damaged
// entry, a file recorded over, the newest file without a GOP, a failed
// read) is 0: the caller lists. It follows no GOP chain, so no damaged
// link can lead it anywhere: each header it reads is at a position an
// index entry or a list entry names, inside the stream's zone, and taken
// only when it is a header of its own sector with the count the entry's
// slot bears. The newest file while it records has an entry whose first
// GOP may not be on the card yet: the count stops below it, so it is never
// found here (and vokexport takes an answer only for a stopped file). The
// reads are bounded: the index scan, Evidenced_Count's probes and at most
// one lap of the ring, a header read per entry of the stream. A failed
// read sets the I/O error flag as any read does.
extern "C" int8_t Find_Listed_File(uint8_t mode, const char *name, uint8_t *entry, uint32_t *slot) {
    CardIoState &card_io = Card_Io_State();
    MutexLock hold(Readers_State().reader_mutex);
    if (name == nullptr || entry == nullptr || slot == nullptr || !layout::Valid_Mode(mode))
        return 0;
    const size_t len = strnlen(name, kEntryNameSize + 1);
    if (len == 0 || len >= kEntryNameSize) return 0;
    const int fd = Fs_Open_Card();
    if (fd < 0) return 0;
    const uint8_t io_before = card_io.io_error.load();
    const auto give_up = [&] {
        Fs_Close(fd);
        return int8_t{0};
    };
    if (!Refresh_Zone_Bounds(fd)) return give_up();
    const Zone zone = Zone_Of(mode);
    if (zone.Sectors() == 0) return give_up();
    Candidates cands;
    Scan_Block_Index(fd, mode, zone, &cands);
    if (cands.count == 0) return give_up();
    const uint32_t c0 = cands.pos[cands.count - 1];
    GopHeader h{};
    if (!Read_Gop_Header(fd, c0, &h) || !Is_Gop_Header_At(h, c0) || h.list == 0) return give_up();
    const uint32_t count = Evidenced_Count(mode, fd, h.list);
    GopHeader g{};
    // The count's probes reached their bound: newer files may lie beyond.
    if (count == 0 ||
        (Own_File_In(mode, fd, count % layout::kListEntries, &g) && g.list == count + 1)) {
        return give_up();
    }
    ListCursor cursor = Start_Cursor(mode, fd, count);
    uint32_t listed = 0;
    for (uint32_t j = 0; j < Examined(count) && listed + 1 < kMaxListed; j++) {
        const uint32_t s = Slot_Of(count, j);
        ListEntry e;
        if (!Entry_At(&cursor, j, kEntryStartCodeBytes, &e)) return give_up();
        if (!Name_Matches(mode, e)) continue;
        if (First_Gop_Of(mode, fd, e, s, &g) != FirstGop::kOwn) return give_up();
        if (strnlen(e.name, kEntryNameSize) == len && std::memcmp(e.name, name, len) == 0) {
            if (Read_List_Entry(mode, fd, s, entry, static_cast<int>(ListEntry::kSize)) !=
                    static_cast<int>(ListEntry::kSize) ||
                card_io.io_error.load() != io_before) {
                return give_up();
            }
            *slot = s;
            Fs_Close(fd);
            return 1;
        }
        listed++;
    }
    return give_up();
}

extern "C" int8_t Read_File_Entry(uint8_t mode, uint32_t slot, uint8_t *entry) {
    MutexLock hold(Readers_State().reader_mutex);
    if (entry == nullptr) return 0;
    const int fd = Fs_Open_Card();
    if (fd < 0) return 0;
    // A failed read shows in io_error only.
    Read_List_Entry(mode, fd, slot, entry, static_cast<int>(ListEntry::kSize));
    Fs_Close(fd);
    return 1;
}
