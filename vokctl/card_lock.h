// Exclusive use of the card by one maintenance command.
//
// The commands that write the card hold an exclusive BSD lock (flock) on the
// card device for their whole run, as partitioners and formatters do on
// Linux block devices, so that two of them never interleave their writes. A
// second command waits a bounded time for the lock, then gives up without
// touching the card. Commands that only read the card take no lock.
#pragma once

namespace vokctl {

// How long a command waits for the card, and how often it tries.
inline constexpr int kCardLockWaitMs = 5000;
inline constexpr int kCardLockPollMs = 50;

// Printed when the wait runs out.
inline constexpr const char *kCardBusyLine = "card busy: another command is writing the card";

enum class CardLockResult {
    kHeld,      // the lock is held until the CardLock ends
    kUnlocked,  // no card device to lock, or it takes no lock: the command runs without
    kBusy,      // another command held the lock for the whole wait
};

// Holds the card lock from a successful Acquire until it is destroyed.
class CardLock {
  public:
    CardLock() = default;
    ~CardLock();
    CardLock(const CardLock &) = delete;
    CardLock &operator=(const CardLock &) = delete;

    // Opens the card device (/dev/mmcblk0 under the host root) and takes the
    // exclusive lock, trying every kCardLockPollMs for up to wait_ms.
    CardLockResult Acquire(int wait_ms = kCardLockWaitMs);

  private:
    int fd_ = -1;
};

}  // namespace vokctl
