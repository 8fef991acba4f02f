// Shared set-up of the fuzz targets: a quiet process, no real sleeping,
// the library back at its start values before every input, and the small
// in-memory card the reader targets lay their inputs on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tests/support/memcard.h"

namespace vok::fuzz {

// Sector size of the card map.
inline constexpr uint32_t kSector = 512;

// The zones of the fuzz card, in zone order event, normal, parking, manual:
// small, apart, and all inside the card, so that every scan stays short.
inline constexpr std::array<uint32_t, 4> kZoneStart = {400000, 420000, 440000, 460000};
inline constexpr std::array<uint32_t, 4> kZoneStop = {410000, 430000, 450000, 470000};
inline constexpr uint64_t kCardSectors = 480000;

// Once per process: standard output goes to /dev/null (the library prints
// a line for most steps), sleeping becomes a no-op. Safe to call for every
// input; only the first call acts.
void Quiet_Process();

// One input's card: the library reset, a fresh in-memory card of
// kCardSectors installed as the card backend, the identity check taken as
// passed, sleeping a no-op. Destroying it resets the library again.
class FuzzCard {
  public:
    FuzzCard();
    ~FuzzCard();
    FuzzCard(const FuzzCard &) = delete;
    FuzzCard &operator=(const FuzzCard &) = delete;

    testing::MemCard &Card() { return card_; }

    // Writes the fuzz card's ZoneTable (kZoneStart / kZoneStop).
    void Put_Fixed_Zone_Table();
    // Lays bytes on the card from sector on, at most max_bytes of them.
    void Put_Bytes(uint32_t sector, const uint8_t *data, size_t size, size_t max_bytes);

  private:
    testing::MemCard card_;
    std::unique_ptr<testing::MemCardScope> scope_;
};

}  // namespace vok::fuzz
