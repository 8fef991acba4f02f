#include "vok/regions/zones.h"

#include <cstdio>

#include "vok/card/card_size.h"
#include "vok/card/io.h"
#include "vok/vok.h"
#include "vok/vok_layout.h"

namespace vok {
namespace {

constexpr uint32_t kRatioTenths = 10;                 // the ratios are tenths of the capacity
constexpr uint32_t kPercent = 100;                    // percent layout: the shares in hundredths
constexpr uint32_t kReservePoints = 5;                // percent layout: the manual zone's reserve
constexpr uint8_t kFallbackRatios[4] = {3, 3, 3, 1};  // normal, event, parking, manual
constexpr size_t kZoneTableLineBytes = 320;           // room for the longest line

// The zone bounds of t from its ratios and the usable capacity. Shares of
// the event, normal and parking zones and of everything used, in units of
// u sectors: tenths of the capacity, or in the percent layout hundredths,
// with the reserve's 5 points taken from the larger of normal and parking
// (parking on a tie). Requires ratios summing to at most 10, so that no
// product exceeds the capacity, and in the percent layout normal or
// parking above 0.
void Lay_Out_Bounds(ZoneTable &t, bool percent, uint32_t usable) {
    uint32_t e = t.event_ratio, n = t.normal_ratio, p = t.parking_ratio;
    uint32_t used = e + n + p + t.manual_ratio;
    uint32_t u = usable / kRatioTenths;
    if (percent) {
        e *= kRatioTenths;
        n *= kRatioTenths;
        p *= kRatioTenths;
        if (n > p)
            n -= kReservePoints;
        else
            p -= kReservePoints;
        used = e + n + p + kReservePoints;
        u = usable / kPercent;
    }
    t.event_stop = e * u;
    t.normal_start = t.event_stop + layout::kZoneGap;
    t.normal_stop = t.normal_start + n * u;
    t.parking_start = t.normal_stop + layout::kZoneGap;
    t.parking_stop = t.parking_start + p * u;
    t.manual_start = t.parking_stop + layout::kZoneGap;
    t.manual_stop = used * u;
}

// Names of the zones by mode, for lines.
const char *Zone_Name(uint32_t m) { return vok_stream_name(static_cast<int>(m)); }

// Whether the ratios could have been stored by a format: at most 10 tenths
// in all (a format stores the ratios it used, never a sum above 10).
bool Ratios_Stored_By_A_Format(const ZoneTable &t) {
    return int{t.event_ratio} + t.normal_ratio + t.parking_ratio + t.manual_ratio <=
           static_cast<int>(kRatioTenths);
}

// What the card keeps at a sector below the data area, in words.
const char *Fixed_Area_Part(uint32_t sector) {
    using namespace layout;
    if (sector == kCardHeaderSector) return "the card header";
    if (sector == kZoneTableSector) return "the zone table";
    for (uint32_t m = 0; m < kModeCount; m++) {
        if (sector >= Block_Index_Base(m) && sector < Block_Index_Base(m) + kBlockIndexSectors) {
            return m == 0   ? "the event block index"
                   : m == 1 ? "the normal block index"
                   : m == 2 ? "the parking block index"
                            : "the manual block index";
        }
        if (sector >= List_Base(m) && sector < List_Base(m) + kListEntries) {
            return m == 0   ? "the event file list"
                   : m == 1 ? "the normal file list"
                   : m == 2 ? "the parking file list"
                            : "the manual file list";
        }
    }
    if (sector >= kConfigSlotA && sector < kConfigSlotB + kConfigSlotSectors) {
        return "the configuration slots";
    }
    return sector < kVokAreaStart ? "the FAT area" : "the card's records";
}

// What the check found wrong with a table, in words, into what.
void Describe_Fault(const ZoneTableLoad &load, char *what, size_t cap) {
    const ZoneTable &t = load.table;
    const uint8_t m = load.fault.mode, o = load.fault.other;
    const uint32_t start = Zone_Table_Start(t, m), stop = Zone_Table_Stop(t, m);
    switch (load.fault.fault) {
        case ZoneFault::kNone: what[0] = '\0'; return;
        case ZoneFault::kMagic:
            std::snprintf(what, cap, "its magic is 0x%08x, not 0x%08x", t.magic, kZoneTableMagic);
            return;
        case ZoneFault::kStartAfterStop:
            std::snprintf(what, cap, "the %s zone starts at %u, after its stop %u", Zone_Name(m),
                          start, stop);
            return;
        case ZoneFault::kBelowData:
            std::snprintf(what, cap,
                          "the %s zone starts at %u, over %s, below the data area (sector %u)",
                          Zone_Name(m), start, Fixed_Area_Part(start), layout::kFirstDataSector);
            return;
        case ZoneFault::kEventMoved:
            std::snprintf(what, cap,
                          "the event zone starts at %u, not at the data area's first sector %u",
                          start, layout::kFirstDataSector);
            return;
        case ZoneFault::kPastCard:
            std::snprintf(what, cap, "the %s zone ends at %u, past the card's end (%llu sectors)",
                          Zone_Name(m), stop, static_cast<unsigned long long>(load.card_sectors));
            return;
        case ZoneFault::kOverlap:
            std::snprintf(what, cap, "the %s zone (%u to %u) overlaps the %s zone (%u to %u)",
                          Zone_Name(m), start, stop, Zone_Name(o), Zone_Table_Start(t, o),
                          Zone_Table_Stop(t, o));
            return;
    }
}

}  // namespace

Zone Zone_Of(uint32_t mode) {
    const ZoneState &zones = Zone_State();
    return {zones.zone_start[mode], zones.zone_stop[mode]};
}

ZoneTableFault Check_Zone_Bounds(const ZoneTable &t, uint64_t card_sectors) {
    if (t.magic != kZoneTableMagic) return {ZoneFault::kMagic, 0, 0};
    for (uint32_t m = 0; m < layout::kModeCount; m++) {
        const Zone z{Zone_Table_Start(t, m), Zone_Table_Stop(t, m)};
        const auto mode = static_cast<uint8_t>(m);
        if (z.start > z.stop) return {ZoneFault::kStartAfterStop, mode, 0};
        if (z.start < layout::kFirstDataSector) return {ZoneFault::kBelowData, mode, 0};
        if (m == 0 && z.start != layout::kFirstDataSector) return {ZoneFault::kEventMoved, 0, 0};
        if (card_sectors != 0 && z.stop > card_sectors) return {ZoneFault::kPastCard, mode, 0};
    }
    for (uint32_t a = 0; a < layout::kModeCount; a++) {
        for (uint32_t b = a + 1; b < layout::kModeCount; b++) {
            const Zone za{Zone_Table_Start(t, a), Zone_Table_Stop(t, a)};
            const Zone zb{Zone_Table_Start(t, b), Zone_Table_Stop(t, b)};
            if (za.Sectors() != 0 && zb.Sectors() != 0 && za.start < zb.stop &&
                zb.start < za.stop) {
                return {ZoneFault::kOverlap, static_cast<uint8_t>(a), static_cast<uint8_t>(b)};
            }
        }
    }
    return {ZoneFault::kNone, 0, 0};
}

ZoneTableLoad Load_Zone_Table(int fd) {
    ZoneTableLoad load{};
    uint8_t bytes[ZoneTable::kSize];
    if (Fs_Read(fd, layout::kZoneTableSector, 0, bytes, ZoneTable::kSize) !=
        static_cast<int>(ZoneTable::kSize)) {
        load.use = ZoneTableUse::kUnread;
        return load;
    }
    load.table = Decode_Zone_Table(bytes);
    load.card_sectors = 2 * Read_Disk_Size();
    load.fault = Check_Zone_Bounds(load.table, load.card_sectors);
    if (load.fault.fault == ZoneFault::kNone) {
        load.use = ZoneTableUse::kSound;
        load.bounds = load.table;
        return load;
    }
    load.use = ZoneTableUse::kRefused;
    if (load.card_sectors != 0 && Ratios_Stored_By_A_Format(load.table)) {
        const ZoneTable &t = load.table;
        const ZoneLayout redo =
            Compute_Zone_Layout(t.normal_ratio, t.event_ratio, t.parking_ratio, t.manual_ratio, 0,
                                Usable_Capacity(load.card_sectors / 2).usable);
        if (redo.check == ZoneCheck::kOk &&
            Check_Zone_Bounds(redo.table, load.card_sectors).fault == ZoneFault::kNone) {
            load.use = ZoneTableUse::kByLayout;
            load.bounds = redo.table;
        }
    }
    return load;
}

bool Refresh_Zone_Bounds(int fd) {
    ZoneState &zones = Zone_State();
    const ZoneTableLoad load = Load_Zone_Table(fd);
    if (load.use != ZoneTableUse::kSound && load.use != ZoneTableUse::kByLayout) return false;
    for (uint32_t m = 0; m < layout::kModeCount; m++) {
        zones.zone_start[m] = Zone_Table_Start(load.bounds, m);
        zones.zone_stop[m] = Zone_Table_Stop(load.bounds, m);
    }
    return true;
}

void Zone_Table_Line(const ZoneTableLoad &load, char *buf, size_t cap) {
    if (buf == nullptr || cap == 0) return;
    buf[0] = '\0';
    if (load.use == ZoneTableUse::kSound || load.use == ZoneTableUse::kUnread) return;
    char what[160];
    Describe_Fault(load, what, sizeof what);
    if (load.use == ZoneTableUse::kByLayout) {
        std::snprintf(buf, cap,
                      "ZoneTable damaged: %s; read by the zones of the card's size and ratios; "
                      "export what can be read, then run vokctl format",
                      what);
    } else {
        std::snprintf(buf, cap,
                      "ZoneTable damaged: %s; no zone can be read by it; export what can be "
                      "read, then run vokctl format",
                      what);
    }
}

bool Zone_Table_Fit_To_Record() {
    const int fd = Fs_Open_Card();
    if (fd < 0) return true;
    const ZoneTableLoad load = Load_Zone_Table(fd);
    Fs_Close(fd);
    if (load.use == ZoneTableUse::kSound || load.use == ZoneTableUse::kUnread) return true;
    char line[kZoneTableLineBytes];
    Zone_Table_Line(load, line, sizeof line);
    std::printf("T_Init: refused, nothing recorded: %s\n", line);
    return false;
}

void Set_Zone_Starts(const ZoneTable &t) {
    ZoneState &zones = Zone_State();
    zones.zone_start[0] = layout::kFirstDataSector;
    zones.zone_start[1] = t.normal_start;
    zones.zone_start[2] = t.parking_start;
    zones.zone_start[3] = t.manual_start;
}

ZoneLayout Compute_Zone_Layout(uint8_t normal, uint8_t event, uint8_t parking, uint8_t manual,
                               uint8_t layout_flag, uint32_t usable) {
    if (int{normal} + event + parking + manual > static_cast<int>(kRatioTenths)) {
        normal = kFallbackRatios[0];
        event = kFallbackRatios[1];
        parking = kFallbackRatios[2];
        manual = kFallbackRatios[3];
    }
    if (layout_flag != 0) {
        manual = static_cast<uint8_t>(normal + parking + manual);
        normal = 0;
        parking = 0;
    }

    ZoneLayout out{};
    ZoneTable &t = out.table;
    t.magic = kZoneTableMagic;
    t.end_magic = kZoneTableMagic;
    t.event_ratio = event;
    t.normal_ratio = normal;
    t.parking_ratio = parking;
    t.manual_ratio = manual;
    t.event_start = layout::kFirstDataSector;
    out.percent = manual == 0;

    if (usable == 0) {
        out.check = ZoneCheck::kNoCapacity;
        return out;
    }
    if (out.percent && normal == 0 && parking == 0) {
        out.check = ZoneCheck::kNoReserveShare;
        return out;
    }

    Lay_Out_Bounds(t, out.percent, usable);

    // The normal and parking zones never end below their starts, and the
    // manual zone ends at the used capacity; so the layout fits the card
    // when the event zone reaches beyond the fixed area and the three gaps
    // leave the manual zone a stop at or above its start.
    if (event == 0) {
        out.check = ZoneCheck::kNoEventShare;
        return out;
    }
    if (t.event_stop <= layout::kFirstDataSector || t.manual_stop < t.manual_start) {
        out.check = ZoneCheck::kTooSmall;
        return out;
    }
    out.check = ZoneCheck::kOk;
    return out;
}

uint32_t Block_Index_Sector(uint32_t mode, uint32_t pos) {
    return layout::Block_Index_Base(mode) + Index_Chunk(Zone_Of(mode), pos);
}

namespace {
constexpr uint32_t kCapacityUnit = 100000;  // the usable capacity is a multiple of this
}  // namespace

Capacity Usable_Capacity(uint64_t disk_kib) {
    if (disk_kib > kMaxCardKib) disk_kib = kMaxCardKib;
    Capacity c{};
    c.rounded = 2 * disk_kib / kCapacityUnit * kCapacityUnit;
    c.capped = c.rounded > layout::kMaxUsableSectors;
    c.usable = c.capped ? layout::kMaxUsableSectors : static_cast<uint32_t>(c.rounded);
    return c;
}

}  // namespace vok

using namespace vok;

// The readers' check of the card's ZoneTable: opens the card, loads and
// checks the table, writes its line, changes nothing.
extern "C" int Check_Zone_Table(char *buf, uint32_t cap) {
    if (buf != nullptr && cap > 0) buf[0] = '\0';
    const int fd = Fs_Open_Card();
    if (fd < 0) {
        if (buf != nullptr && cap > 0) std::snprintf(buf, cap, "the card cannot be opened");
        return -1;
    }
    const ZoneTableLoad load = Load_Zone_Table(fd);
    Fs_Close(fd);
    switch (load.use) {
        case ZoneTableUse::kSound: return 0;
        case ZoneTableUse::kByLayout: Zone_Table_Line(load, buf, cap); return 1;
        case ZoneTableUse::kRefused: Zone_Table_Line(load, buf, cap); return 2;
        case ZoneTableUse::kUnread: break;
    }
    if (buf != nullptr && cap > 0) {
        std::snprintf(buf, cap, "the ZoneTable (sector %u) cannot be read",
                      layout::kZoneTableSector);
    }
    return -1;
}
