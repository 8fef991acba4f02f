// How much of a stream's zone holds recorded data (Get_Zone_Usage): the
// zone bounds against the recording stream's position.
#include "vok/engine/engine.h"
#include "vok/regions/zones.h"
#include "vok/vok.h"

using namespace vok;

// Zone usage in KiB (two sectors each), unsigned 32-bit throughout. Once a
// stream has wrapped, used is the zone less one index chunk, whatever the
// writing position.
extern "C" void Get_Zone_Usage(uint8_t mode, uint32_t *total, uint32_t *used) {
    ZoneState &zones = Zone_State();
    StreamState *s = Enc_State(mode);
    if (s == nullptr) return;
    EncLock lock;  // a reader may be writing this stream's waiting GOP
    const uint32_t start = zones.zone_start[mode];
    const uint32_t stop = zones.zone_stop[mode];
    if (total != nullptr) *total = (stop - start) / 2;
    if (used != nullptr) {
        *used = s->my_gop.wrap == 0 ? (s->my_gop.c_pos - start) / 2
                                    : (stop - layout::kIndexChunk - start) / 2;
    }
}
