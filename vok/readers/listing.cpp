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
#include "vok/state.h"
#include "vok/records/records.h"
#include "vok/vok.h"
#include "vok/vok_layout.h"

namespace vok {


namespace {

// Bytes of an entry read to test its name and start position.
constexpr int kHeadBytes = static_cast<int>(ListEntry::kStartPos + 4);
static_assert(kHeadBytes == 44);
// The same and the entry's start code, when the listing must find the
// file's first GOP on the card.
constexpr int kStartCodeBytes = static_cast<int>(ListEntry::kStartCode + 4);
static_assert(kStartCodeBytes == 48);
// Bytes of an entry read for a listed file; they hold name, start_pos,
// frame_rate, frame and size.
constexpr int kListedBytes = 168;
static_assert(kListedBytes >= static_cast<int>(ListEntry::kSizes + 2 * 4));

// Files Get_File_List counts at most.
constexpr uint32_t kMaxListed = 500;

// Entries a scan of the list ring examines at most: one lap of the 10,000
// slots, so that every slot is visited at most once. The file count comes
// from the card: a damaged header with a count above 10,000 (10,001 on a
// ring of three files, or near 2^32) would otherwise bring the scan round
// to the newest slots again, list the same file twice, and with a count
// near 2^32 keep it reading for days.
constexpr uint32_t kMaxExamined = layout::kListEntries;

// Entries to examine for a stream of count files.
constexpr uint32_t Examined(uint32_t count) { return std::min(count, kMaxExamined); }

// A stream's file names: its letter in byte 0 and "_" in bytes bar and
// bar + 9. No other byte is tested.

// Whether the 40-byte name belongs to the listing of mode (0..3).
bool Name_Matches(uint8_t mode, const uint8_t *name) {
    return vok_name_in_stream(mode, reinterpret_cast<const char *>(name)) != 0;
}

// Slot of the i-th newest of count files.
constexpr uint32_t Slot_Of(uint32_t count, uint32_t i) {
    return (count - 1 - i) % layout::kListEntries;
}

// Batched reading of the list ring
// ---------------------------------
// A scan examines the entries of count files newest first: slot
// (count - 1 - j) mod 10000 for j = 0, 1, ... The slots run downward, so
// the entries a scan is about to examine lie in consecutive sectors down to
// slot 0, where the ring wraps to 9999. Rather than one small read per
// entry, ListCursor reads the next run of those sectors in one transfer
// (never below slot 0, never past the entries the scan may still examine)
// and hands the entries out of it. Runs start small and double, so a scan
// that stops after a few entries reads little more than it needs.
//
// A run whose transfer fails is read again entry by entry, each at the
// moment the scan examines it, with Read_List_Entry: an entry that cannot
// be read then fails exactly as it did when every entry was read alone,
// with the same io_error and the same messages, and the scan skips the
// same entries.

// Sectors of the list ring read in one transfer, at most and at first. The
// runs go down the ring, against the direction in which the system reads
// ahead, so each run costs a transfer of its own: 512 KiB runs read the
// 10,000 entries in a dozen transfers, close to one sequential read.
constexpr uint32_t kRunMax = 1024;
constexpr uint32_t kRunFirst = 8;

// The last run read. One caller at a time lists or looks up files, so one
// buffer serves them all.
std::array<uint8_t, kRunMax * layout::kSectorBytes> run_bytes;

struct ListCursor {
    uint8_t mode;
    int fd;
    uint32_t count;     // the stream's file count
    uint32_t examined;  // entries the scan may examine at most
    uint32_t run_end;   // first j past the run held
    uint32_t run_low;   // lowest slot of the run held
    uint32_t run_next;  // sectors of the next run
    bool run_ok;        // whether the run's transfer succeeded
};

ListCursor Start_Cursor(uint8_t mode, int fd, uint32_t count) {
    return {mode, fd, count, Examined(count), 0, 0, kRunFirst, false};
}

// Reads the run that begins with entry j (slot s) and runs down towards
// slot 0.
void Load_Run(ListCursor *c, uint32_t j, uint32_t s) {
    const uint32_t n = std::min({c->run_next, s + 1, c->examined - j});
    c->run_next = std::min(kRunMax, c->run_next * 2);
    c->run_low = s + 1 - n;
    c->run_end = j + n;
    const int bytes = static_cast<int>(n * layout::kSectorBytes);
    c->run_ok = layout::Valid_Mode(c->mode) &&
                Fs_Read_Ahead(c->fd, layout::List_Base(c->mode) + c->run_low, run_bytes.data(),
                              bytes) == bytes;
}

// The first length bytes (1..512) of entry j of the scan into buf, j
// counting up from 0 below c->examined; as Read_List_Entry of its slot:
// length, or 0 when the entry could not be read.
int Entry_At(ListCursor *c, uint32_t j, uint8_t *buf, int length) {
    const uint32_t s = Slot_Of(c->count, j);
    if (j >= c->run_end) Load_Run(c, j, s);
    if (!c->run_ok) return Read_List_Entry(c->mode, c->fd, s, buf, length);
    std::memcpy(buf, run_bytes.data() + size_t{s - c->run_low} * layout::kSectorBytes,
                static_cast<size_t>(length));
    return length;
}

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
        const uint32_t s = Slot_Of(c, i);
        uint8_t head[kHeadBytes];
        if (Entry_At(&cursor, i, head, kHeadBytes) != kHeadBytes) continue;
        if (len > kEntryNameSize || std::memcmp(head + ListEntry::kName, name, len) != 0) {
            continue;
        }
        *slot = s;
        *start_pos = Get_U32(head + ListEntry::kStartPos);
        return true;
    }
    return false;
}

// Whether the first GOP of the file whose entry head (48 bytes) names p is
// on the card: p lies in the stream's zone and holds a GOP header of its
// own sector with the entry's start code. One header read.
bool First_Gop_On_Card(uint8_t mode, int fd, const uint8_t *head, uint32_t p) {
    GopHeader g;
    return p >= zone_start[mode] && p < zone_stop[mode] && Read_Gop_Header(fd, p, &g) &&
           Is_Gop_Header_At(g, p) && g.start_code == Get_U32(head + ListEntry::kStartCode);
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
        uint8_t head[kStartCodeBytes];
        if (Entry_At(cursor, j, head, kStartCodeBytes) != kStartCodeBytes ||
            !Name_Matches(mode, head + ListEntry::kName)) {
            continue;
        }
        const uint32_t p = Get_U32(head + ListEntry::kStartPos);
        if (p < z || p > last) checking = true;
        if (checking && !First_Gop_On_Card(mode, fd, head, p)) break;
        if (!checking) last = p;
        k++;
    }
    return k;
}

}  // namespace

int Read_List_Entry(uint8_t mode, int fd, uint32_t slot, uint8_t *buf, int length) {
    if (!layout::Valid_Mode(mode) || slot >= layout::kListEntries || buf == nullptr ||
        length < 1 || length > static_cast<int>(ListEntry::kSize)) {
        return 0;
    }
    if (Fs_Read(fd, layout::List_Base(mode) + slot, 0, buf, length) != length) return 0;
    return length;
}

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
            uint8_t head[kHeadBytes];
            if (Entry_At(&cursor, j, head, kHeadBytes) == kHeadBytes &&
                Name_Matches(mode, head + ListEntry::kName)) {
                k++;
                const uint32_t p = Get_U32(head + ListEntry::kStartPos);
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
        uint8_t e[kListedBytes];
        const uint32_t slot = Slot_Of(scan.file_count, i);
        if (Entry_At(&cursor, i, e, kListedBytes) == kListedBytes &&
            Get_U32(e + ListEntry::kStartPos) != 0) {
            std::memcpy(names[k], e + ListEntry::kName, kEntryNameSize);
            const uint32_t size0 = Get_U32(e + ListEntry::kSizes);
            const uint32_t size1 = Get_U32(e + ListEntry::kSizes + 4);
            const uint32_t frames0 = Get_U16(e + ListEntry::kFrame);
            const uint32_t rate0 = e[ListEntry::kFrameRate];
            items[k].total_size = size0 + size1;
            items[k].duration = rate0 == 0 ? 0 : frames0 / rate0;
            slots[k] = slot;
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
