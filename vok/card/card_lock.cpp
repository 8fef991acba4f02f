#include "vok/card/card_lock.h"

#include <chrono>
#include <thread>

#include "root/root.h"
#include "vok/card/io.h"
#include "vok/vok.h"

namespace vok {
namespace {

using Clock = std::chrono::steady_clock;

// Tries until try returns true or wait_ms has passed; try runs at least once.
template <typename Try>
bool Poll(int wait_ms, Try try_once) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        if (try_once()) return true;
        if (Clock::now() >= deadline) return false;
        // A real pause: the tests' sleep hook must not turn this into a spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(kCardLockPollMs));
    }
}

}  // namespace

// Each try holds the guard only for itself, so that another thread's
// Card_Lock_Held_Elsewhere or Release never waits out a whole wait.
CardLockResult Card_Lock_Acquire(int wait_ms) {
    CardLockState &lock = Card_Lock_State();
    if (wait_ms < 0) wait_ms = lock.wait_ms;
    const std::string path = Card_Device_Path();
    CardLockResult result = CardLockResult::kBusy;
    Poll(wait_ms, [&] {
        MutexLock hold(lock.take_mutex);
        if (lock.fd.load() >= 0) {
            result = CardLockResult::kHeld;
            return true;
        }
        const CardOps *owner = nullptr;
        const int got = Card_Try_Lock(path.c_str(), &owner);
        if (got == kCardLockBusy) return false;
        if (got < 0) {
            result = CardLockResult::kUnlocked;
            return true;
        }
        lock.ops = owner;
        lock.fd.store(got);
        result = CardLockResult::kHeld;
        return true;
    });
    return result;
}

bool Card_Lock_Held_Elsewhere() {
    CardLockState &lock = Card_Lock_State();
    MutexLock hold(lock.take_mutex);
    if (lock.fd.load() >= 0) return false;
    const CardOps *owner = nullptr;
    const int got = Card_Try_Lock(Card_Device_Path().c_str(), &owner);
    if (got >= 0) Card_Unlock(got, owner);
    return got == kCardLockBusy;
}

bool Card_Lock_Wait_Free(int wait_ms) {
    if (wait_ms < 0) wait_ms = Card_Lock_State().wait_ms;
    return Poll(wait_ms, [] { return !Card_Lock_Held_Elsewhere(); });
}

void Card_Lock_Release() {
    CardLockState &lock = Card_Lock_State();
    MutexLock hold(lock.take_mutex);
    const int fd = lock.fd.exchange(-1);
    if (fd >= 0) Card_Unlock(fd, lock.ops);
    lock.ops = nullptr;
}

}  // namespace vok

extern "C" bool T_Card_Busy(void) { return vok::Card_Lock_Held_Elsewhere(); }
