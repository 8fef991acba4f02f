#include "vok/base/clock.h"

#include <sys/time.h>

#include <cerrno>
#include <ctime>

namespace vok {
namespace {
void (*sleep_hook)(uint32_t) = nullptr;
uint32_t (*time_hook)() = nullptr;
}  // namespace

void Sleep_Us(uint32_t us) {
    if (sleep_hook) {
        sleep_hook(us);
        return;
    }
    timespec left{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void Set_Sleep_Hook(void (*hook)(uint32_t us)) { sleep_hook = hook; }

uint32_t Now_Seconds() {
    if (time_hook) return time_hook();
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint32_t>(tv.tv_sec);
}

void Set_Time_Hook(uint32_t (*hook)()) { time_hook = hook; }

}  // namespace vok
