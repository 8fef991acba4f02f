// File listing and lookup over a stream's list region.
//
// The list region of a stream is a ring of 10,000 ListEntry sectors. The
// GopHeader field list counts the files ever started, so the newest file is
// in slot (list - 1) mod 10000 and older ones lie below it, wrapping from 0
// to 9999. The listing counts the newest files whose recordings are still
// inside the live window of the zone (Get_Live_Window); the lookups search
// by name prefix through all list entries, live or not.
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "vok/records/coding.h"
#include "vok/card/io.h"
#include "vok/records/layout.h"
#include "vok/readers/reader.h"
#include "vok/regions/list_region.h"
#include "vok/state.h"
#include "vok/records/records.h"
#include "vok/vok.h"
#include "vok/vok_layout.h"

namespace vok {


namespace {

// Files Get_File_List counts at most.
constexpr uint32_t kMaxListed = 500;

// A stream's file names: its letter in byte 0 and "_" in bytes bar and
// bar + 9. No other byte is tested.

// Whether the entry's name belongs to the listing of mode (0..3).
bool Name_Matches(uint8_t mode, const ListEntry &e) { return vok_name_in_stream(mode, e.name) != 0; }

// Whether a file starting at p lies outside the live window: with in_order
// the window is first..last, else everything but the gap between last and
// first.
bool Outside_Window(uint32_t p, uint8_t in_order, uint32_t first, uint32_t last) {
    if (in_order == 1) return p < first || p > last;
    return p < first && p > last;
}

// Recording order, seen newest first: file starts fall from the resume
// position towards the zone start; on a ring that has wrapped they may
// jump once to the top of the zone and then stay at or above the live
// window's first position. A start that breaks this order lies in a lap
// already recorded over, even where it falls inside the live window.
struct NewestFirstOrder {
    uint32_t last;     // start of the file looked at last (first: the resume position)
    uint32_t first;    // the live window's first position
    bool may_wrap;     // a wrapped ring whose live window is not one run
    bool wrapped;

    bool Accept(uint32_t p) {
        if (p <= last) {
            if (wrapped && p < first) return false;
        } else {
            if (!may_wrap || wrapped || p < first) return false;
            wrapped = true;
        }
        last = p;
        return true;
    }
};

// The file count of the stream, from the position search. The lookups
// use the count alone, so they leave the live window's forward scan out:
// the count is the header's, whatever the scan finds.
uint32_t Stream_File_Count(uint8_t mode) {
    GopHeader h{};
    Get_Last_Pos(mode, &h);
    return h.list;
}

// Searches the newest-first entries of a stream of c files for the first
// whose name starts with name. Every one of the c entries (at most one lap
// of the ring) is looked at until one matches; a name of more than 40
// characters matches none.
// True, with its slot and start position, when one was found.
bool Find_Slot(uint8_t mode, int fd, uint32_t c, const char *name, uint32_t *slot,
               uint32_t *start_pos) {
    const size_t len = strnlen(name, kEntryNameSize + 1);
    ListCursor cursor = Start_Cursor(mode, fd, c);
    for (uint32_t i = 0; i < Examined(c); i++) {
        ListEntry e;
        if (!Entry_At(&cursor, i, kEntryHeadBytes, &e)) continue;
        if (len > kEntryNameSize || std::memcmp(e.name, name, len) != 0) continue;
        *slot = Slot_Of(c, i);
        *start_pos = e.start_pos;
        return true;
    }
    return false;
}

// Whether the first GOP of the file whose entry e names is on the card:
// its start position lies in the stream's zone and holds a GOP header of
// its own sector with the entry's start code. One header read.
bool First_Gop_On_Card(uint8_t mode, int fd, const ListEntry &e) {
    const uint32_t p = e.start_pos;
    GopHeader g;
    return Zone_Of(mode).Contains(p) && Read_Gop_Header(fd, p, &g) && Is_Gop_Header_At(g, p) &&
           g.start_code == e.start_code;
}

// The count of Get_File_List when the live window's scan gave up (see
// Live_Window): the card showed the current lap, from the zone start z to
// the resume position r, but not where the older lap's live data begins.
// Newest first, the files whose starts fall from r towards z, in recording
// order, are counted as they are: the current lap holds them. From the
// first file that does not (a start outside z..r, or above the one before)
// on, a file is counted only when its first GOP is on the card
// (First_Gop_On_Card), and the first whose is not ends the count
// uncounted. So no file is listed whose start the card does not hold, and
// none is left out that it does, up to the first that it does not. Costs
// one header read per file from there on, at most 500.
uint32_t Count_Without_Window(uint8_t mode, int fd, ListCursor *cursor, uint32_t z, uint32_t r) {
    uint32_t last = r;
    bool checking = false;
    uint32_t k = 0;
    for (uint32_t j = 0; j < Examined(cursor->count) && k < kMaxListed; j++) {
        ListEntry e;
        if (!Entry_At(cursor, j, kEntryStartCodeBytes, &e) || !Name_Matches(mode, e)) continue;
        const uint32_t p = e.start_pos;
        if (p < z || p > last) checking = true;
        if (checking && !First_Gop_On_Card(mode, fd, e)) break;
        if (!checking) last = p;
        k++;
    }
    return k;
}

}  // namespace

}  // namespace vok

using namespace vok;

extern "C" uint32_t Get_File_List(uint8_t mode) {
    std::lock_guard<std::mutex> hold(lib.reader_mutex);
    list_scan = {};
    const int fd = Fs_Open_Card();
    if (fd < 0) return 0;

    uint32_t first = 0, last = 0;
    GopHeader h{};
    bool gave_up = false;
    list_scan.in_order = Live_Window(mode, fd, &first, &last, &h, &gave_up);
    list_scan.file_count = h.list;
    list_scan.win_first = first;
    list_scan.win_last = last;
    if (list_scan.file_count == 0) {
        Fs_Close(fd);
        return 0;
    }

    const ListScan &w = list_scan;
    ListCursor cursor = Start_Cursor(mode, fd, w.file_count);
    uint32_t k = 0;
    if (!gave_up) {
        // Newest first, up to and including the first file outside the
        // window or out of recording order.
        NewestFirstOrder order{w.win_last, w.win_first, h.wrap != 0 && w.in_order == 0, false};
        for (uint32_t j = 0; j < Examined(w.file_count); j++) {
            ListEntry e;
            if (Entry_At(&cursor, j, kEntryHeadBytes, &e) && Name_Matches(mode, e)) {
                k++;
                const uint32_t p = e.start_pos;
                if (Outside_Window(p, w.in_order, w.win_first, w.win_last)) break;
                if (!order.Accept(p)) break;
            }
            if (k >= kMaxListed) break;
        }
    } else {
        k = Count_Without_Window(mode, fd, &cursor, w.win_first, w.win_last);
    }
    list_scan.files_found = k;
    Fs_Close(fd);
    return k;
}

extern "C" uint32_t Read_File_List(uint8_t mode, uint32_t n, char (*names)[40], ListItem *items,
                                   uint32_t *slots) {
    std::lock_guard<std::mutex> hold(lib.reader_mutex);
    const ListScan scan = list_scan;  // files_found is the caller's n
    list_scan = {};
    const int fd = Fs_Open_Card();
    if (fd < 0) return 0;
    if (scan.win_last == 0 || scan.win_first == 0 || scan.file_count == 0 || n == 0 ||
        names == nullptr || items == nullptr || slots == nullptr) {
        Fs_Close(fd);
        return 0;
    }

    // Newest first, every entry with a start position, deleted ones too.
    ListCursor cursor = Start_Cursor(mode, fd, scan.file_count);
    uint32_t k = 0;
    for (uint32_t i = 0;; i++) {
        ListEntry e;
        if (Entry_At(&cursor, i, kEntryCountsBytes, &e) && e.start_pos != 0) {
            std::memcpy(names[k], e.name, kEntryNameSize);
            items[k].total_size = e.size[0] + e.size[1];
            items[k].duration = e.frame_rate[0] == 0 ? 0 : e.frame[0] / e.frame_rate[0];
            slots[k] = Slot_Of(scan.file_count, i);
            k++;
        }
        if (k >= n || i + 1 >= Examined(scan.file_count)) break;
    }
    Fs_Close(fd);
    return k;
}

extern "C" int8_t Find_File_Entry(uint8_t mode, const char *name, uint8_t *entry) {
    std::lock_guard<std::mutex> hold(lib.reader_mutex);
    if (name == nullptr || entry == nullptr) return 0;
    const int fd = Fs_Open_Card();
    if (fd < 0) return 0;
    const uint32_t c = Stream_File_Count(mode);
    uint32_t slot = 0, start_pos = 0;
    if (c == 0 || !Find_Slot(mode, fd, c, name, &slot, &start_pos)) {
        Fs_Close(fd);
        return 0;
    }
    // A failed read shows in io_error; the entry was found.
    Read_List_Entry(mode, fd, slot, entry, static_cast<int>(ListEntry::kSize));
    Fs_Close(fd);
    return 1;
}

extern "C" uint32_t Find_File_Start(uint8_t mode, const char *name) {
    std::lock_guard<std::mutex> hold(lib.reader_mutex);
    if (name == nullptr) return 0;
    const int fd = Fs_Open_Card();
    if (fd < 0) return 0;
    const uint32_t c = Stream_File_Count(mode);
    uint32_t slot = 0, start_pos = 0;
    const bool found = c != 0 && Find_Slot(mode, fd, c, name, &slot, &start_pos);
    Fs_Close(fd);
    if (!found) return 0;
    pb_start_pos = start_pos;
    return start_pos;
}

extern "C" int8_t Read_File_Entry(uint8_t mode, uint32_t slot, uint8_t *entry) {
    std::lock_guard<std::mutex> hold(lib.reader_mutex);
    if (entry == nullptr) return 0;
    const int fd = Fs_Open_Card();
    if (fd < 0) return 0;
    // A failed read shows in io_error only.
    Read_List_Entry(mode, fd, slot, entry, static_cast<int>(ListEntry::kSize));
    Fs_Close(fd);
    return 1;
}
