/*
 * Sleeps through nanosleep, or through a replacement hook while one is set.
 */
#include "vok/clock.h"

#include <cerrno>
#include <ctime>

namespace vok {
namespace {
void (*sleep_hook)(uint32_t) = nullptr;
}

void Sleep_Us(uint32_t us) {
    if (sleep_hook) {
        sleep_hook(us);
        return;
    }
    timespec left{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    // The unslept time is written back into left, so a signal doesn't restart the wait.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void Set_Sleep_Hook(void (*hook)(uint32_t us)) { sleep_hook = hook; }

}  // namespace vok
