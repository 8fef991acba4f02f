// Engine fixtures: a formatted in-memory card with the identity check
// passed, zones reshaped for quick wraps, a deterministic recorder that
// sends the packets of a two-channel camera, and a player that reads a
// file back through the playback interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/memcard.h"
#include "vok/records/records.h"

namespace vok::test {

// The size of the formatted card.
inline constexpr uint64_t kFormattedCardBytes = uint64_t{4} << 30;

// A 4 GiB card formatted with the ratios 4 2 3 1, made once per process.
const MemCard &Formatted_Card();

// Rewrites the bounds of mode in the card's ZoneTable and starts the
// zone's chain at start with the header a format writes there.
void Set_Zone(MemCard &card, uint8_t mode, uint32_t start, uint32_t stop);

GopHeader Header_At(const MemCard &card, uint32_t sector);
ListEntry Entry_At(const MemCard &card, uint8_t mode, uint32_t slot);

// One packet as the recorder sends it.
struct SentPacket {
    uint8_t track, f_type, p_type;
    uint32_t aux1, aux2;
    std::vector<uint8_t> payload;
    bool operator==(const SentPacket &) const = default;
};

// The packets of gops GOPs of a camera whose two tracks alternate key
// frames: per GOP a key frame and frames_per_gop frames on each track and
// one GPS sentence (track 2, f_type 1). Payload bytes follow seed.
std::vector<SentPacket> Camera_Packets(int gops, int frames_per_gop, uint32_t seed,
                                       uint32_t frame_bytes = 300);

// Sends every packet through T_Enc; false at the first refused packet.
bool Send(uint8_t mode, const std::vector<SentPacket> &packets);

// Starts, records and stops one file. False when a step failed.
bool Record_File(uint8_t mode, const std::string &name, const std::vector<SentPacket> &packets);

// What playback of a file delivered, and how it ended.
struct Playback {
    std::vector<SentPacket> packets;  // delivered packets (placeholders left out)
    int end_code = -1;                // 2 or 3; -1 when the bound was reached
    int reads = 0;
};

// Plays from the GOP at pos: T_PB_Init, T_PB_Seek, T_PB_Read until it
// returns 2 or 3 (at most max_reads calls).
Playback Play_From(uint8_t mode, uint32_t pos, int max_reads = 100000);

// The packets of played that carry media (f_type 1 or 2), in order.
std::vector<SentPacket> Media_Of(const std::vector<SentPacket> &played);

}  // namespace vok::test

#include "tests/support/capture.h"
#include "tests/support/card_fixture.h"
#include "vok/base/clock.h"
#include "vok/maint/identity.h"

namespace vok::test {

inline constexpr uint32_t kTestTime = 1797422400;  // 2026-12-16 12:00:00 UTC
inline uint32_t Test_Time() { return kTestTime; }

// A test on a copy of the formatted card with the identity check passed;
// Restart() begins a new process on the same card.
class EngineTest : public CardTest {
  protected:
    EngineTest() : CardTest(0) {}
    void SetUp() override {
        card_ = Formatted_Card();
        Start_Process();
    }
    void Start_Process() {
        CardTest::Start_Process();
        Set_Time_Hook(Test_Time);
        Identity_State().check_mark = kCheckMarkSet;
    }
    void Restart() { Start_Process(); }
    // T_Init with its lines captured.
    bool Init(uint32_t count = 4, int recover = 1, uint32_t size = 1 << 20) {
        bool ok = false;
        last_out_ = Capture_Stdout([&] { ok = T_Init(count, recover, size); });
        return ok;
    }

    std::string last_out_;
};

}  // namespace vok::test
