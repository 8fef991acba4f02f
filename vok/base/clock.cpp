/*
 * Sleeps and reads the wall clock through system calls, unless Clock_State() holds a hook.
 */
#include "vok/base/clock.h"

#include <sys/time.h>

#include <cerrno>
#include <ctime>

namespace vok {
void Sleep_Us(uint32_t us) {
    if (auto *hook = Clock_State().sleep_hook) {
        hook(us);
        return;
    }
    // Split because tv_nsec must stay below 1000000000: 2500000 us gives 2 s and 500000000 ns.
    timespec left{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    // After a signal, left holds the unslept remainder, so the wait resumes rather than restarts.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void Set_Sleep_Hook(void (*hook)(uint32_t us)) { Clock_State().sleep_hook = hook; }

uint32_t Now_Seconds() {
    if (auto *hook = Clock_State().time_hook) return hook();
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint32_t>(tv.tv_sec);
}

void Set_Time_Hook(uint32_t (*hook)()) { Clock_State().time_hook = hook; }

}  // namespace vok
