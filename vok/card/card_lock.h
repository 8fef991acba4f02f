// Exclusive use of the card by one program.
//
// A program that writes the card (a recorder from its engine start on, the
// maintenance commands that format, partition or store the configuration)
// holds the card lock for as long as it may write, so that two of them
// never interleave their writes and a recorder never records into a card
// that is being formatted. Whoever finds it held waits a bounded time, then
// gives up without touching the card. Reading the card takes no lock.
//
// The lock is the card backend's (CardOps::try_lock); this process holds at
// most one, in its CardLockState's fd, until Card_Lock_Release or its end. It is
// the card's, not the path's: programs that reach one card through
// different paths (a second device node, a symbolic link, a hard link to an
// image) meet one lock (see Linux_Card_Ops).
#pragma once

#include <atomic>
#include <cstdint>

#include "vok/base/thread_safety.h"

namespace vok {

// How long a writer waits for the card, and how often it tries.
inline constexpr int kCardLockWaitMs = 5000;
inline constexpr int kCardLockPollMs = 50;

enum class CardLockResult : uint8_t {
    kHeld,      // this process holds the lock (it may have held it already)
    kUnlocked,  // there is nothing to lock (no card device, or it takes no
                // locks): the caller goes on without
    kBusy,      // another program held it for the whole wait
};

// Takes the card lock of the card device (/dev/mmcblk0 under the host
// root), trying every kCardLockPollMs for up to wait_ms (a negative wait_ms:
// CardLockState's wait_ms, kCardLockWaitMs unless a test shortened it). Safe to call from
// any thread; a process that holds it gets kHeld at once.
CardLockResult Card_Lock_Acquire(int wait_ms = -1);

// True when another program holds the card lock now (this process's own
// lock does not count). Never waits.
bool Card_Lock_Held_Elsewhere();

// Waits up to wait_ms (negative: as Card_Lock_Acquire) until no other program holds the card lock.
// True when it is free (or nothing can be locked), false when the wait ran out.
bool Card_Lock_Wait_Free(int wait_ms = -1);

// Gives the lock up, if this process holds it.
void Card_Lock_Release();

struct CardOps;

// The card lock's part of the library's state record (vok/state.h).
struct CardLockState {
    // Serialises the threads of this process that take or give up the lock.
    Mutex take_mutex;
    // The lock handle of the card backend while this process holds the
    // card lock, else -1 (read without take_mutex by whoever asks).
    std::atomic<int> fd{-1};
    const CardOps *ops GUARDED_BY(take_mutex) = nullptr;  // the backend that holds it
    int wait_ms = kCardLockWaitMs;                        // how long a writer waits for it
};
CardLockState &Card_Lock_State();

}  // namespace vok
