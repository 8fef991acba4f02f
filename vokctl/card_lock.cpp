#include "vokctl/card_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "root/root.h"

namespace vokctl {

CardLock::~CardLock() {
    if (fd_ >= 0) close(fd_);  // closing the descriptor releases the lock
}

// The lock belongs to this open of the device, not to the library's own
// opens, which take none; so the command's transfers are not blocked by it.
CardLockResult CardLock::Acquire(int wait_ms) {
    if (fd_ >= 0) return CardLockResult::kHeld;
    const std::string path = vok::Root_Path(vok::kCardDevicePath);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return CardLockResult::kUnlocked;

    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return CardLockResult::kHeld;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            close(fd);
            return CardLockResult::kUnlocked;
        }
        if (Clock::now() >= deadline) {
            close(fd);
            return CardLockResult::kBusy;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kCardLockPollMs));
    }
}

}  // namespace vokctl
