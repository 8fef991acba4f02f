// Fuzz target: the zone position search, the live window, the listing and
// the lookup over a fuzzed small card image.
//
// Input: one byte that picks the stream (4: a stream that does not exist),
// the 48 bytes of the ZoneTable, then 512-byte sectors laid in turn on the
// stream's block index (kIndexSectors), its list region (kListSectors) and
// its zone from the fuzz card's zone start on (at most fuzz::kZoneSectors). The
// target runs what a start-up and a file browser run: Get_Last_Pos,
// Get_Live_Window, Get_File_List and Read_File_List, then Find_File_Entry,
// Find_File_Start and Read_File_Entry for the newest listed name.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "vok/card/io.h"
#include "vok/chain/position.h"
#include "vok/readers/reader.h"
#include "vok/records/layout.h"
#include "vok/records/records.h"
#include "vok/vok.h"

namespace {

using namespace vok;

constexpr uint32_t kIndexSectors = 4;
constexpr uint32_t kListSectors = 8;

constexpr std::array<const char *, 4> kNamePrefix = {"EVENT_", "REC_", "PARK_", "MANUAL_"};

// Lays the sectors of the input from data on: block index, list, zone.
void Lay_Sectors(fuzz::FuzzCard &card, uint8_t mode, const uint8_t *data, size_t size) {
    const uint8_t m = layout::Valid_Mode(mode) ? mode : 0;
    const uint32_t index = layout::Block_Index_Base(m);
    const uint32_t list = layout::List_Base(m);
    const uint32_t zone = fuzz::kZoneStart[m];
    for (uint32_t k = 0; size > 0 && k < kIndexSectors + kListSectors + fuzz::kZoneSectors; k++) {
        uint32_t sector = 0;
        if (k < kIndexSectors)
            sector = index + k;
        else if (k < kIndexSectors + kListSectors)
            sector = list + (k - kIndexSectors);
        else
            sector = zone + (k - kIndexSectors - kListSectors);
        const size_t n = std::min<size_t>(size, fuzz::kSector);
        card.Put_Bytes(sector, data, n, n);
        data += n;
        size -= n;
    }
}

void Search(uint8_t mode) {
    GopHeader h{};
    const uint32_t pos = Get_Last_Pos(mode, &h);
    if (pos != 0 && layout::Valid_Mode(mode) &&
        (pos < Zone_State().zone_start[mode] || pos >= Zone_State().zone_stop[mode])) {
        std::abort();  // a found position lies inside the stream's zone
    }
    const int fd = Fs_Open_Card();
    if (fd < 0) return;
    uint32_t first = 0, last = 0;
    Get_Live_Window(mode, fd, &first, &last, &h);
    Fs_Close(fd);
}

void List_And_Look_Up(uint8_t mode) {
    const uint32_t n = Get_File_List(mode);
    std::string name = layout::Valid_Mode(mode) ? kNamePrefix[mode] : "REC_";
    uint32_t slot = 0;
    if (n != 0) {
        auto names = std::make_unique<char[][kEntryNameSize]>(n);
        std::vector<ListItem> items(n);
        std::vector<uint32_t> slots(n);
        const uint32_t k = Read_File_List(mode, n, names.get(), items.data(), slots.data());
        if (k > n) std::abort();  // never more than the caller's room
        if (k != 0) {
            name.assign(names[0], strnlen(names[0], kEntryNameSize));
            slot = slots[0];
        }
    }
    std::array<uint8_t, ListEntry::kSize> entry{};
    Find_File_Entry(mode, name.c_str(), entry.data());
    Find_File_Start(mode, name.c_str());
    Read_File_Entry(mode, slot, entry.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 + ZoneTable::kSize) return 0;
    const uint8_t mode = data[0] % 5;

    fuzz::FuzzCard card;
    card.Put_Bytes(layout::kZoneTableSector, data + 1, ZoneTable::kSize, ZoneTable::kSize);
    Lay_Sectors(card, mode, data + 1 + ZoneTable::kSize, size - 1 - ZoneTable::kSize);
    Search(mode);
    List_And_Look_Up(mode);
    return 0;
}
