#include "vok/maint/format.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "root/root.h"
#include "vok/card/io.h"
#include "vok/chain/stream_state.h"
#include "vok/maint/identity.h"
#include "vok/records/records.h"
#include "vok/regions/zones.h"
#include "vok/vok.h"

namespace vok {
namespace {

// The region clears: one zero block of 100 sectors per write.
constexpr uint32_t kClearSectors = 100;
constexpr int kClearBytes = static_cast<int>(kClearSectors * layout::kSectorBytes);
static_assert(kClearBytes == 51200);
static_assert(layout::kBlockIndexSectors % kClearSectors == 0 &&
              layout::kListEntries % kClearSectors == 0);

void Print_Disk_Size(uint64_t kib) {
    std::printf("   d_size = %llu\n", 2 * static_cast<unsigned long long>(kib));
}

}  // namespace

namespace {

// Prints the one line that says why a layout was refused.
void Print_Zone_Error(ZoneCheck check, uint64_t disk_kib, uint32_t usable) {
    switch (check) {
        case ZoneCheck::kOk: return;
        case ZoneCheck::kNoCapacity:
            if (disk_kib == 0)
                std::puts("Zone layout error : card size could not be read");
            else
                std::printf("Zone layout error : card too small (%llu sectors)\n",
                            2 * static_cast<unsigned long long>(disk_kib));
            return;
        case ZoneCheck::kNoReserveShare:
            std::puts("Zone layout error : no normal or parking share for the reserve");
            return;
        case ZoneCheck::kNoEventShare: std::puts("Zone layout error : event share is 0"); return;
        case ZoneCheck::kTooSmall:
            std::printf(
                "Zone layout error : card too small for these ratios (useful disk size = %u)\n",
                usable);
            return;
    }
}

// The zones of a format on a card of disk_kib KiB.
struct ZonePlan {
    Capacity cap;
    ZoneLayout zones;
};

// Computes and checks the layout. Returns true when it can be used; else
// prints the line that says why and returns false. Touches nothing.
bool Plan_Zones(uint8_t normal, uint8_t event, uint8_t parking, uint8_t manual, uint8_t layout_flag,
                uint64_t disk_kib, ZonePlan *plan) {
    plan->cap = Usable_Capacity(disk_kib);
    plan->zones =
        Compute_Zone_Layout(normal, event, parking, manual, layout_flag, plan->cap.usable);
    if (plan->zones.check == ZoneCheck::kOk) return true;
    Print_Zone_Error(plan->zones.check, disk_kib, plan->cap.usable);
    return false;
}

// Prints the capacity and bound lines and sets the four zone starts.
// Requires a plan that Plan_Zones accepted.
void Show_Zone_Layout(const ZonePlan &plan) {
    const ZoneTable &t = plan.zones.table;
    if (plan.cap.capped) {
        std::printf("org disk size = %llu\n", static_cast<unsigned long long>(plan.cap.rounded));
    }
    std::printf("useful disk size = %u\n", plan.cap.usable);
    if (plan.zones.percent) std::printf("disk reserv = %d\n", 0);
    Set_Zone_Starts(t);
    std::printf(
        "event start = %u, stop = %u, \nnormal start = %u, stop = %u  \nparking start = %u, stop = "
        "%u,\nreserv start = %u,stop = %u\n",
        t.event_start, t.event_stop, t.normal_start, t.normal_stop, t.parking_start, t.parking_stop,
        t.manual_start, t.manual_stop);
}

// Whether the card device holds at least the sectors that /proc/partitions
// gives it (disk_kib KiB); prints the line that names both sizes when it
// does not. A device that cannot tell its size passes: a write past its end
// still fails there.
bool Card_Holds(int handle, uint64_t disk_kib) {
    unsigned long card_sectors = 0;
    if (Fs_Size_Sectors(handle, &card_sectors) != 0) return true;
    if (2 * disk_kib <= card_sectors) return true;
    std::printf("card too small: /proc/partitions says %llu sectors, the card has %lu\n",
                2 * static_cast<unsigned long long>(disk_kib), card_sectors);
    return false;
}

// The two sectors that open the VOK area: the CardHeader at the start of
// sector 340000, the ZoneTable at the start of sector 340001. The format
// writes each record as its whole sector, the rest of the sector as it was.
constexpr int kRecordBytes = 2 * layout::kSectorBytes;
constexpr int kSectorBytes = static_cast<int>(layout::kSectorBytes);
static_assert(layout::kZoneTableSector == layout::kCardHeaderSector + 1);
using RecordSectors = std::array<uint8_t, kRecordBytes>;

std::span<uint8_t, CardHeader::kSize> Header_Bytes(RecordSectors &r) {
    return std::span<uint8_t, CardHeader::kSize>(r.data(), CardHeader::kSize);
}

std::span<uint8_t, ZoneTable::kSize> Table_Bytes(RecordSectors &r) {
    return std::span<uint8_t, ZoneTable::kSize>(r.data() + layout::kSectorBytes, ZoneTable::kSize);
}

// Makes the card's data durable; prints the format's sync error line when
// that fails.
bool Format_Flush(int handle) {
    if (Fs_Flush(handle)) return true;
    std::puts("Fs_Format sync error ");
    return false;
}

// Writes both record sectors in one transfer and flushes them.
bool Write_Records(int handle, const RecordSectors &r) {
    return Fs_Write(handle, layout::kCardHeaderSector, 0, r.data(), kRecordBytes) == kRecordBytes &&
           Format_Flush(handle);
}

// Writes the ZoneTable's sector alone (not flushed).
bool Write_Table_Sector(int handle, const RecordSectors &r) {
    return Fs_Write(handle, layout::kZoneTableSector, 0, r.data() + layout::kSectorBytes,
                    kSectorBytes) == kSectorBytes;
}

// Writes the CardHeader's sector alone and flushes it.
bool Write_Header_Sector(int handle, const RecordSectors &r) {
    return Fs_Write(handle, layout::kCardHeaderSector, 0, r.data(), kSectorBytes) == kSectorBytes &&
           Format_Flush(handle);
}

// Zeroes the four regions of 'sectors' sectors that start at base(0..3),
// 100 sectors per write, the regions interleaved step by step.
bool Clear_Regions(int handle, const char *start_line, uint32_t (*base)(uint32_t),
                   uint32_t sectors) {
    std::puts(start_line);
    auto *block = static_cast<uint8_t *>(std::calloc(kClearBytes, 1));
    if (block == nullptr) return false;
    bool ok = true;
    for (uint32_t k = 0; ok && k < sectors / kClearSectors; k++) {
        for (uint32_t m = 0; ok && m < layout::kModeCount; m++) {
            ok = Fs_Write_Ok(handle, base(m) + kClearSectors * k, block, kClearBytes);
        }
    }
    std::free(block);
    return ok;
}

}  // namespace

uint64_t Get_Disk_Size() {
    uint64_t kib = Read_Disk_Size();
    Print_Disk_Size(kib);
    return kib;
}

bool Set_Zone_Table(int handle, uint8_t normal, uint8_t event, uint8_t parking, uint8_t manual,
                    uint8_t layout_flag) {
    ZonePlan plan;
    if (!Plan_Zones(normal, event, parking, manual, layout_flag, Get_Disk_Size(), &plan)) {
        return false;
    }
    Show_Zone_Layout(plan);
    uint8_t bytes[ZoneTable::kSize];
    Encode_Zone_Table(plan.zones.table, bytes);
    return Fs_Write_Ok(handle, layout::kZoneTableSector, bytes, ZoneTable::kSize);
}

bool Clear_Block_Zone(int handle) {
    return Clear_Regions(handle, "Clear_Block_Zone _start", layout::Block_Index_Base,
                         layout::kBlockIndexSectors);
}

bool Clear_List_Zone(int handle) {
    return Clear_Regions(handle, "Clear_List_Zone _start", layout::List_Base, layout::kListEntries);
}

bool Init_Start_Gop(int handle, uint8_t mode, uint32_t start) {
    StreamState *s = Enc_State(mode);
    if (s == nullptr) return false;
    std::puts("Init_Start_Gop _start");
    GopHeader &g = s->my_gop;
    g.start_code = kStartCodeBase;
    g.p_pos = 0;
    g.c_pos = start;
    g.n_pos = start;
    g.wrap = 0;
    g.list = 0;
    g.data_size = 0;
    uint8_t bytes[GopHeader::kSize];
    Encode_Gop_Header(g, bytes);
    return Fs_Write_Ok(handle, start, bytes, GopHeader::kSize);
}

bool Get_Zone_Ratio(uint8_t *event, uint8_t *normal, uint8_t *parking, uint8_t *manual) {
    int handle = Fs_Open_Card();
    if (handle < 0) return false;
    uint8_t bytes[ZoneTable::kSize];
    if (Fs_Read(handle, layout::kZoneTableSector, 0, bytes, ZoneTable::kSize) !=
        static_cast<int>(ZoneTable::kSize)) {
        Fs_Close(handle);
        return false;
    }
    ZoneTable t = Decode_Zone_Table(bytes);
    if (t.magic == kZoneTableMagic) {
        *event = t.event_ratio;
        *normal = t.normal_ratio;
        *parking = t.parking_ratio;
        *manual = t.manual_ratio;
    }
    Fs_Close(handle);
    return true;
}

}  // namespace vok

using namespace vok;

namespace {

// Ends a format that failed at a step: the card keeps what reached it.
bool Format_Failed(int handle) {
    Fs_Close(handle);
    return false;
}

}  // namespace

// The card size and the layout are checked before the first card write,
// so a refused format leaves the card as it was.
//
// A format that does not complete (a power loss or a failed write at any
// point, a write torn at any sector) must leave a card that T_Check
// refuses, so that the start-up script formats it again. The CardHeader is
// what T_Check reads, so it is the last sector to reach the card, in a
// write of its own, once everything else is on the card. Hence the order:
//   1. one write blanks the CardHeader and the ZoneTable (the old identity
//      and ratios are withdrawn; the CardHeader is its first sector, so a
//      write torn after it still withdraws the identity), flushed before
//      anything else changes;
//   2. the region clears, flushed;
//   3. the four chain headers and the new ZoneTable, flushed;
//   4. the new CardHeader, one sector, flushed.
// Until step 4 lands the card has no identity; once it has, every other
// structure is on the card. A power loss between steps 3 and 4 leaves the
// new ratios under a blank CardHeader: ini_check_ratio then finds nothing
// to change, but T_Check refuses the card. The printed lines are those of
// the steps, in order; a completed format leaves the card as the steps
// would.
extern "C" bool Fs_Format(uint8_t normal, uint8_t event, uint8_t parking, uint8_t manual,
                          uint8_t layout_flag) {
    int handle = Fs_Open_Card();
    if (handle < 0) return false;
    std::puts("format _start");

    const uint64_t kib = Read_Disk_Size();
    if (!Card_Holds(handle, kib)) return Format_Failed(handle);
    ZonePlan plan;
    if (!Plan_Zones(normal, event, parking, manual, layout_flag, kib, &plan)) {
        return Format_Failed(handle);
    }
    RecordSectors records;
    if (Fs_Read(handle, layout::kCardHeaderSector, 0, records.data(), kRecordBytes) !=
        kRecordBytes) {
        return Format_Failed(handle);
    }

    // The lines of Set_T_Check and Set_Zone_Table; their records are
    // written blank now and for real at the end.
    std::puts("Set_T_Check _start");
    Print_Disk_Size(kib);
    Show_Zone_Layout(plan);
    std::fill(Header_Bytes(records).begin(), Header_Bytes(records).end(), uint8_t{0});
    std::fill(Table_Bytes(records).begin(), Table_Bytes(records).end(), uint8_t{0});
    if (!Write_Records(handle, records)) return Format_Failed(handle);

    if (!Clear_Block_Zone(handle)) return Format_Failed(handle);
    if (!Clear_List_Zone(handle)) return Format_Failed(handle);
    if (!Format_Flush(handle)) return Format_Failed(handle);
    for (uint8_t m = 0; m < layout::kModeCount; m++) {
        if (!Init_Start_Gop(handle, m, Zone_State().zone_start[m])) return Format_Failed(handle);
    }
    Encode_Zone_Table(plan.zones.table, Table_Bytes(records));
    if (!Write_Table_Sector(handle, records)) return Format_Failed(handle);
    if (!Format_Flush(handle)) return Format_Failed(handle);

    Encode_Unit_Card_Header(layout_flag, Header_Bytes(records));
    if (!Write_Header_Sector(handle, records)) return Format_Failed(handle);
    std::puts("### VOK System Format Ok ###");
    Fs_Close(handle);
    return true;
}
