#include "fuzz/harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "tests/support/capture.h"
#include "tests/support/gop_chain.h"
#include "vok/clock.h"
#include "vok/identity.h"

namespace vok::fuzz {
namespace {

void No_Sleep(uint32_t) {}

}  // namespace

void Quiet_Process() {
    static const bool done = [] {
        std::fflush(stdout);
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            dup2(null_fd, STDOUT_FILENO);
            close(null_fd);
        }
        return true;
    }();
    (void)done;
}

FuzzCard::FuzzCard() : card_(kCardSectors * kSector) {
    Quiet_Process();
    testing::Reset_Library();
    card_.keep_log = false;
    scope_ = std::make_unique<testing::MemCardScope>(card_);
    Set_Sleep_Hook(No_Sleep);
    check_mark = kCheckMarkSet;
}

FuzzCard::~FuzzCard() {
    scope_.reset();
    testing::Reset_Library();
}

void FuzzCard::Put_Fixed_Zone_Table() { testing::Put_Zone_Table(card_, kZoneStart, kZoneStop); }

void FuzzCard::Put_Bytes(uint32_t sector, const uint8_t *data, size_t size, size_t max_bytes) {
    const size_t n = std::min(size, max_bytes);
    if (n != 0) card_.Put(uint64_t{sector} * kSector, data, n);
}

}  // namespace vok::fuzz
