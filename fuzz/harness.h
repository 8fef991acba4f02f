// Shared set-up of the fuzz targets: a quiet process, no real sleeping,
// the library back at its start values before every input, and the small
// card the reader targets lay their inputs on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vok::fuzz {

// Sector size of the card.
inline constexpr uint32_t kSector = 512;

// The zones of the fuzz card, in zone order event, normal, parking, manual:
// small, apart, and all inside the card, so that every scan stays short.
// A zone holds the most a gop_chain input lays in it (256 KiB) and more
// than a card_image input of the campaign's largest size lays in it.
inline constexpr uint32_t kZoneSectors = 512;
inline constexpr std::array<uint32_t, 4> kZoneStart = {400000, 420000, 440000, 460000};
inline constexpr std::array<uint32_t, 4> kZoneStop = {kZoneStart[0] + kZoneSectors,
                                                      kZoneStart[1] + kZoneSectors,
                                                      kZoneStart[2] + kZoneSectors,
                                                      kZoneStart[3] + kZoneSectors};

// The card ends one zone length behind the last zone, so that a fuzzed
// ZoneTable may also put a zone across the card's end.
inline constexpr uint64_t kCardSectors = kZoneStop[3] + kZoneSectors;

// Once per process: standard output goes to /dev/null (the library prints
// a line for most steps), sleeping becomes a no-op. Safe to call for every
// input; only the first call acts.
void Quiet_Process();

// One input's card: the library reset, the fuzz card installed as the card
// backend and blank, the identity check taken as passed, sleeping a no-op.
// Destroying it blanks again what the input and the library wrote and
// resets the library.
//
// The card holds only the sectors the readers use: the CardHeader, the
// ZoneTable, the block-index and list regions, and the four zones (the
// last one up to the card's end). A transfer that touches any other
// sector fails, nothing moved, as on a card with unreadable sectors
// there; so a fuzzed ZoneTable that puts a zone elsewhere costs a failed
// read, not a scan of a large blank stretch. The sectors lie in one flat
// buffer made once per process: a transfer is one copy, and the blanking
// touches only the sectors written since the last one. Otherwise the card
// behaves as the in-memory card of the tests does without faults: a
// transfer past the card's end moves what lies before the end, a handle
// that is not open fails every transfer.
class FuzzCard {
  public:
    FuzzCard();
    ~FuzzCard();
    FuzzCard(const FuzzCard &) = delete;
    FuzzCard &operator=(const FuzzCard &) = delete;

    // Writes the fuzz card's ZoneTable (kZoneStart / kZoneStop).
    void Put_Fixed_Zone_Table();
    // Lays bytes on the card from sector on, at most max_bytes of them.
    void Put_Bytes(uint32_t sector, const uint8_t *data, size_t size, size_t max_bytes);

    // Writes to the card so far, laid or by the library, in order; a
    // target takes Write_Count() as a mark and looks at those after it.
    size_t Write_Count() const;
    // Sectors [first, end) of the nth write.
    void Write_Sectors(size_t n, uint64_t *first, uint64_t *end) const;
    // Reads size bytes from sector on, as the card holds them now.
    void Get_Bytes(uint32_t sector, uint8_t *out, size_t size) const;
};

}  // namespace vok::fuzz
