#include "vok/regions/zones.h"

#include "vok/engine/engine.h"
#include "vok/card/io.h"
#include "vok/vok.h"

namespace vok {
namespace {

constexpr uint32_t kRatioTenths = 10;          // the ratios are tenths of the capacity
constexpr uint32_t kPercent = 100;             // percent layout: the shares in hundredths
constexpr uint32_t kReservePoints = 5;         // percent layout: the manual zone's reserve
constexpr uint8_t kFallbackRatios[4] = {3, 3, 3, 1};  // normal, event, parking, manual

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
        if (n > p) n -= kReservePoints;
        else p -= kReservePoints;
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

}  // namespace

Zone Zone_Of(uint32_t mode) { return {zone_start[mode], zone_stop[mode]}; }

bool Refresh_Zone_Bounds(int fd) {
    uint8_t bytes[ZoneTable::kSize];
    if (Fs_Read(fd, layout::kZoneTableSector, 0, bytes, ZoneTable::kSize) !=
        static_cast<int>(ZoneTable::kSize)) {
        return false;
    }
    const ZoneTable t = Decode_Zone_Table(bytes);
    if (t.magic == kZoneTableMagic) {
        for (uint32_t m = 0; m < layout::kModeCount; m++) {
            zone_start[m] = Zone_Table_Start(t, m);
            zone_stop[m] = Zone_Table_Stop(t, m);
        }
    }
    return true;
}

void Set_Zone_Starts(const ZoneTable &t) {
    zone_start[0] = layout::kFirstDataSector;
    zone_start[1] = t.normal_start;
    zone_start[2] = t.parking_start;
    zone_start[3] = t.manual_start;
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

}  // namespace vok

using namespace vok;

// Zone usage in KiB (two sectors each), unsigned 32-bit throughout. Once a
// stream has wrapped, used is the zone less one index chunk, whatever the
// writing position.
extern "C" void Get_Zone_Usage(uint8_t mode, uint32_t *total, uint32_t *used) {
    StreamState *s = Enc_State(mode);
    if (s == nullptr) return;
    EncLock lock;  // a reader may be writing this stream's waiting GOP
    const uint32_t start = zone_start[mode];
    const uint32_t stop = zone_stop[mode];
    if (total != nullptr) *total = (stop - start) / 2;
    if (used != nullptr) {
        *used = s->my_gop.wrap == 0 ? (s->my_gop.c_pos - start) / 2
                                    : (stop - layout::kIndexChunk - start) / 2;
    }
}
