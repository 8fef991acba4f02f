#include "vok/regions/list_region.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "vok/card/io.h"

namespace vok {

bool Write_List_Entry(uint8_t mode, int fd, uint32_t slot, const uint8_t *data, int length) {
    if (!layout::Valid_Mode(mode) || slot >= layout::kListEntries || data == nullptr ||
        length < 1 || length > static_cast<int>(layout::kSectorBytes)) {
        return false;
    }
    if (Fs_Write(fd, layout::List_Base(mode) + slot, 0, data, length) != length) return false;
    return Fs_Flush(fd);
}

int Read_List_Entry(uint8_t mode, int fd, uint32_t slot, uint8_t *buf, int length) {
    if (!layout::Valid_Mode(mode) || slot >= layout::kListEntries || buf == nullptr || length < 1 ||
        length > static_cast<int>(ListEntry::kSize)) {
        return 0;
    }
    if (Fs_Read(fd, layout::List_Base(mode) + slot, 0, buf, length) != length) return 0;
    return length;
}

bool Store_List_Entry(uint8_t mode, int fd, uint32_t slot, const ListEntry &e) {
    uint8_t bytes[ListEntry::kSize];
    Encode_List_Entry(e, bytes);
    if (!Write_List_Entry(mode, fd, slot, bytes, sizeof bytes)) return false;
    uint8_t back[ListEntry::kSize];
    if (Read_List_Entry(mode, fd, slot, back, sizeof back) != static_cast<int>(sizeof back)) {
        return false;
    }
    if (Decode_List_Entry(back).start_pos == e.start_pos) return true;
    return Write_List_Entry(mode, fd, slot, bytes, sizeof bytes);
}

bool Mark_List_Entry_Deleted(uint8_t mode, int fd, const char *name) {
    const size_t n = std::strlen(name);
    if (n > kEntryNameSize) return false;
    uint8_t bytes[ListEntry::kSize];
    for (uint32_t slot = 0; slot < layout::kListEntries; slot++) {
        if (Read_List_Entry(mode, fd, slot, bytes, sizeof bytes) !=
            static_cast<int>(sizeof bytes)) {
            continue;
        }
        ListEntry e = Decode_List_Entry(bytes);
        if (std::memcmp(e.name, name, n) != 0) continue;
        e.name[0] = kDeletedMark;
        Encode_List_Entry(e, bytes);
        // A deletion that did not reach the card is no deletion.
        return Write_List_Entry(mode, fd, slot, bytes, sizeof bytes);
    }
    return false;
}

namespace {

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

constexpr uint32_t kRunMax = kListRunMax;
constexpr uint32_t kRunFirst = 8;

uint8_t *Run_Bytes() { return List_Region_State().run_bytes.data(); }

// Reads the run that begins with entry j (slot s) and runs down towards
// slot 0.
void Load_Run(ListCursor *c, uint32_t j, uint32_t s) {
    const uint32_t n = std::min({c->run_next, s + 1, c->examined - j});
    c->run_next = std::min(kRunMax, c->run_next * 2);
    c->run_low = s + 1 - n;
    c->run_end = j + n;
    const int bytes = static_cast<int>(n * layout::kSectorBytes);
    c->run_ok =
        layout::Valid_Mode(c->mode) &&
        Fs_Read_Ahead(c->fd, layout::List_Base(c->mode) + c->run_low, Run_Bytes(), bytes) == bytes;
}

}  // namespace

ListCursor Start_Cursor(uint8_t mode, int fd, uint32_t count) {
    return {mode, fd, count, Examined(count), 0, 0, kRunFirst, false};
}

const uint8_t *Entry_Bytes_At(ListCursor *c, uint32_t j, size_t bytes, uint8_t *single) {
    const int length = static_cast<int>(std::min<size_t>(bytes, ListEntry::kSize));
    const uint32_t s = Slot_Of(c->count, j);
    if (j >= c->run_end) Load_Run(c, j, s);
    if (c->run_ok) return Run_Bytes() + size_t{s - c->run_low} * layout::kSectorBytes;
    if (Read_List_Entry(c->mode, c->fd, s, single, length) != length) return nullptr;
    return single;
}

namespace {

// Whether the len bytes at field are those of name.
bool Begins_With(const uint8_t *field, const char *name, size_t len) {
    for (size_t k = 0; k < len; k++) {
        if (field[k] != static_cast<uint8_t>(name[k])) return false;
    }
    return true;
}

}  // namespace

uint32_t Find_Name_From(ListCursor *c, uint32_t j, const char *name, size_t len,
                        const uint8_t **raw, uint8_t *single) {
    const size_t at = ListEntry::kName;
    while (j < c->examined) {
        if (j >= c->run_end) Load_Run(c, j, Slot_Of(c->count, j));
        if (!c->run_ok) {
            // The run failed: entry by entry, as Entry_At reads them.
            const uint8_t *b = Entry_Bytes_At(c, j, kEntryStartCodeBytes, single);
            if (b != nullptr && Begins_With(b + at, name, len)) {
                *raw = b;
                return j;
            }
            j++;
            continue;
        }
        // The run holds entries j .. run_end - 1 in slots going down from
        // Slot_Of(count, j): the first bytes compared in a tight loop.
        const uint8_t first = len > 0 ? static_cast<uint8_t>(name[0]) : 0;
        size_t k = Slot_Of(c->count, j) - c->run_low;
        for (; j < c->run_end; j++, k--) {
            const uint8_t *b = Run_Bytes() + k * layout::kSectorBytes;
            if ((len == 0 || b[at] == first) && Begins_With(b + at, name, len)) {
                *raw = b;
                return j;
            }
        }
    }
    return c->examined;
}

bool Entry_At(ListCursor *c, uint32_t j, size_t bytes, ListEntry *e) {
    const size_t length = std::min<size_t>(bytes, ListEntry::kSize);
    uint8_t single[ListEntry::kSize];
    const uint8_t *at = Entry_Bytes_At(c, j, length, single);
    if (at == nullptr) return false;
    *e = Decode_List_Entry_Prefix(std::span<const uint8_t>(at, length));
    return true;
}

}  // namespace vok
