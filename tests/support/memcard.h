// In-memory card for tests: a sparse image behind the card backend, with
// fault injection and a log of every write and flush barrier.
//
// Every open gets a handle of its own (3, 4, ...); a transfer or flush on a
// handle that is not open fails, as it would on a closed descriptor.
//
// Counters are 1-based: fail_write_at = 3 fails the third write. A cut
// (cut_after_writes = N) drops every write after the Nth, as a power loss
// would; Image_After(n) rebuilds the card as it stood after the first n
// logged writes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "vok/card/card.h"

namespace vok::test {

struct CardEvent {
    enum Kind { kWrite, kFlush, kSyncAll } kind;
    uint64_t pos;
    std::vector<uint8_t> data;  // kWrite only: the bytes that reached the card
};

struct MemCard {
    explicit MemCard(uint64_t size_bytes) : size(size_bytes) {}

    uint64_t size;
    std::map<uint64_t, std::array<uint8_t, 512>> sectors;  // absent = zero

    // Faults.
    bool fail_open = false;
    int fail_read_at = 0;    // Nth read returns -1, nothing moved
    int fail_write_at = 0;   // Nth write returns -1, nothing written
    int short_read_at = 0;   // Nth read moves only short_bytes
    int short_write_at = 0;  // Nth write is torn: only its first short_bytes land
    long short_bytes = 0;
    int fail_seek_at = 0;       // Nth transfer (reads and writes counted together) fails its seek
    int cut_after_writes = -1;  // writes after the Nth are lost and fail
    int drop_write_at = 0;      // Nth write reports success but never reaches the card
    int fail_flush_at = 0;      // Nth flush fails
    int fail_reads_from = 0;    // the Nth read and every later one fail
    int fail_writes_from = 0;   // the Nth write and every later one fail
    std::set<uint64_t> bad_sectors;       // every read touching one of these fails, nothing moved
    std::set<uint64_t> bad_seek_sectors;  // every read touching one of these fails its seek
    size_t max_read_bytes = 0;            // when nonzero, every longer read fails, nothing moved

    // Block-device answers.
    int sector_size = 512;
    bool sector_size_ok = true;
    bool size_ok = true;  // BLKGETSIZE answers size / 512
    bool has_geometry = false;
    CardGeometry geometry{};
    int reread_failures = 0;  // the first N partition re-reads fail

    // The card lock: held by another program (the lock is refused as busy),
    // and the locks this process holds now.
    bool locked_elsewhere = false;
    int locks_held = 0;
    int lock_tries = 0;

    // Handles.
    int next_handle = 3;
    std::set<int> open_handles;
    int bad_handle_uses = 0;  // transfers or flushes on a handle not open

    // What happened.
    int opens = 0, closes = 0, reads = 0, writes = 0, transfers = 0;
    int flushes = 0, sync_alls = 0, rereads = 0;
    // The first transfer an injected failure refused (fail_*_at, fail_*_from):
    // whether it was a read, where it was, and the writes done before it.
    bool failed = false;
    bool failed_read = false;
    uint64_t failed_pos = 0;
    int writes_before_failure = 0;
    long sectors_read = 0;   // sectors the reads touched, failed ones too, repeats counted
    bool log_reads = false;  // true: read_lengths logs the length of every read, in order
    std::vector<size_t> read_lengths;
    bool keep_log = true;  // false: writes and flushes are not logged
    std::vector<CardEvent> log;
    std::map<uint64_t, std::array<uint8_t, 512>> base;  // image when the log started

    // Direct access for set-up and checks; neither counted nor logged.
    void Put(uint64_t pos, const void *data, size_t len);
    std::vector<uint8_t> Get(uint64_t pos, size_t len) const;
    void Get_Into(uint64_t pos, void *buf, size_t len) const;  // allocates nothing
    std::vector<uint8_t> Sector(uint64_t sector) const { return Get(sector * 512, 512); }
    bool Is_Zero(uint64_t pos, size_t len) const;

    // Clears the log and counters and takes the current image as its base.
    void Start_Log();
    // The card after the first n logged writes on top of the base image.
    MemCard Image_After(size_t n) const;
    size_t Write_Count() const;
    // Index of the write events in the log that precede the kth flush (1-based).
    size_t Writes_Before_Flush(int k) const;
};

// The mutex every transfer of the installed card holds; a test thread
// that changes a card's settings while others use it holds it too.
std::mutex &Mem_Card_Mutex();

// Installs card as the card backend for its lifetime; restores the Linux
// backend afterwards.
class MemCardScope {
  public:
    explicit MemCardScope(MemCard &card);
    ~MemCardScope();
    MemCardScope(const MemCardScope &) = delete;
    MemCardScope &operator=(const MemCardScope &) = delete;
};

}  // namespace vok::test
