// Fuzz target: the packet reader and the recovery reader over a fuzzed GOP
// chain.
//
// Input: 4 control bytes, then the sectors of the normal zone from its
// start on (at most kMaxZoneBytes). The control bytes pick the caller's
// buffer capacity, the packet-data limit of T_Edata, the sector the
// playback seeks to and the recovery starts from, and the recovery's mode.
// Playback runs T_PB_Init, T_PB_Seek and T_PB_Read until the record ends
// (at most kMaxReads calls), then Recover_File walks the same chain.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/harness.h"
#include "vok/card/io.h"
#include "vok/chain/stream_state.h"
#include "vok/engine/engine.h"
#include "vok/readers/reader.h"
#include "vok/records/records.h"
#include "vok/vok.h"

namespace {

using namespace vok;

constexpr size_t kControlBytes = 4;
constexpr size_t kMaxZoneBytes = 1 << 18;
constexpr int kMaxReads = 100000;
// Small enough for fast runs; the inputs are at most a few tens of KB.
constexpr std::array<uint32_t, 8> kCapacities = {0, 1, 16, 100, 512, 2048, 4096, 65536};
constexpr std::array<uint32_t, 4> kEdataSizes = {512, 4096, 16384, 65536};

constexpr uint8_t kMode = 1;  // the fuzzed sectors lie in the normal zone

void Play(uint32_t pos, uint32_t cap) {
    if (T_PB_Init() != 1) return;
    if (T_PB_Seek(kMode, pos) != 1) return;
    std::vector<uint8_t> buf(cap);  // exactly the room T_PB_Read is told of
    uint8_t track = 0, f_type = 0, p_type = 0;
    uint32_t aux1 = 0;
    for (int i = 0; i < kMaxReads; i++) {
        uint32_t size = cap;
        const int r = T_PB_Read(&track, &f_type, &p_type, &size, buf.data(), &aux1);
        if (r != 0) {
            if (r != 2 && r != 3) std::abort();  // results are 0, 2 or 3 only
            break;
        }
        if (size > cap) std::abort();  // never more than the caller's room
    }
    T_PB_Stop();
}

void Recover(uint8_t mode, uint32_t pos) {
    Streams_State().T_PRE.fd = Fs_Open_Card();
    if (Streams_State().T_PRE.fd < 0) return;
    std::array<uint8_t, ListEntry::kSize> entry{};
    Recover_File(mode, pos, entry.data());
    Fs_Close(Streams_State().T_PRE.fd);
    Streams_State().T_PRE.fd = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < kControlBytes) return 0;
    const uint32_t cap = kCapacities[data[0] % kCapacities.size()];
    const uint32_t edata = kEdataSizes[data[1] % kEdataSizes.size()];
    const uint32_t pos = fuzz::kZoneStart[kMode] + data[2] % 8;
    const uint8_t mode = data[3] % 5;  // 4: a mode that does not exist

    fuzz::FuzzCard card;
    card.Put_Fixed_Zone_Table();
    card.Put_Bytes(fuzz::kZoneStart[kMode], data + kControlBytes, size - kControlBytes,
                   kMaxZoneBytes);
    Streams_State().T_Edata.edata_size = edata;
    Play(pos, cap);
    Recover(mode, pos);
    return 0;
}
