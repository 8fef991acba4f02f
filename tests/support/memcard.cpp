#include "tests/support/memcard.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace vok::test {
namespace {

MemCard *current = nullptr;

// A card serves one transfer at a time, whichever thread asks: the
// recorder's threads may meet on it (a file start beside the engine start).
std::mutex card_lock;

}  // namespace

std::mutex &Mem_Card_Mutex() { return card_lock; }

namespace {

// Whether the n bytes at p are all zero (n > 0); memcmp keeps the many
// 51,200-byte zero blocks of a format cheap.
bool All_Zero(const uint8_t *p, size_t n) { return p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0; }

void Put_Into(std::map<uint64_t, std::array<uint8_t, 512>> &img, uint64_t pos, const uint8_t *src,
              size_t len) {
    while (len > 0) {
        uint64_t sec = pos / 512;
        size_t off = pos % 512;
        size_t n = std::min(len, 512 - off);
        auto it = img.find(sec);
        if (it == img.end()) {
            // An absent sector reads as zeros: zeros need no entry.
            if (All_Zero(src, n)) {
                pos += n;
                src += n;
                len -= n;
                continue;
            }
            it = img.try_emplace(sec).first;
            it->second.fill(0);
        }
        std::memcpy(it->second.data() + off, src, n);
        pos += n;
        src += n;
        len -= n;
    }
}

int Mem_Open(const char *) {
    std::lock_guard<std::mutex> hold(card_lock);
    if (current->fail_open) return -1;
    current->opens++;
    int h = current->next_handle++;
    current->open_handles.insert(h);
    return h;
}

void Mem_Close(int handle) {
    std::lock_guard<std::mutex> hold(card_lock);
    current->closes++;
    current->open_handles.erase(handle);
}

// False (and counted) for a handle that no open returned or that was closed.
bool Handle_Open(int handle) {
    if (current->open_handles.count(handle) != 0) return true;
    current->bad_handle_uses++;
    return false;
}

// Counts an injected failure; the first one is kept.
long Injected_Failure(MemCard &c, bool read, uint64_t pos) {
    if (!c.failed) {
        c.failed = true;
        c.failed_read = read;
        c.failed_pos = pos;
        c.writes_before_failure = read ? c.writes : c.writes - 1;
    }
    return -1;
}

bool Seek_Fails() {
    current->transfers++;
    return current->fail_seek_at == current->transfers;
}

long Mem_Read_At(int handle, uint64_t pos, void *buf, size_t len) {
    std::lock_guard<std::mutex> hold(card_lock);
    MemCard &c = *current;
    if (!Handle_Open(handle)) return -1;
    if (Seek_Fails()) return kCardSeekFailed;
    const uint64_t first = pos / 512, end = len == 0 ? first : (pos + len + 511) / 512;
    const auto touches = [&](const std::set<uint64_t> &set) {
        const auto it = set.lower_bound(first);
        return it != set.end() && *it < end;
    };
    if (touches(c.bad_seek_sectors)) return kCardSeekFailed;
    c.reads++;
    c.sectors_read += static_cast<long>(end - first);
    if (c.log_reads) c.read_lengths.push_back(len);
    if (c.fail_read_at == c.reads || (c.fail_reads_from > 0 && c.reads >= c.fail_reads_from)) {
        return Injected_Failure(c, true, pos);
    }
    if (touches(c.bad_sectors)) return -1;
    if (c.max_read_bytes != 0 && len > c.max_read_bytes) return -1;
    size_t n = pos >= c.size ? 0 : static_cast<size_t>(std::min<uint64_t>(len, c.size - pos));
    if (c.short_read_at == c.reads) n = std::min<size_t>(n, static_cast<size_t>(c.short_bytes));
    c.Get_Into(pos, buf, n);
    return static_cast<long>(n);
}

long Mem_Write_At(int handle, uint64_t pos, const void *buf, size_t len) {
    std::lock_guard<std::mutex> hold(card_lock);
    MemCard &c = *current;
    if (!Handle_Open(handle)) return -1;
    if (Seek_Fails()) return kCardSeekFailed;
    c.writes++;
    if (c.fail_write_at == c.writes || (c.fail_writes_from > 0 && c.writes >= c.fail_writes_from)) {
        return Injected_Failure(c, false, pos);
    }
    if (c.cut_after_writes >= 0 && c.writes > c.cut_after_writes) return -1;
    size_t n = pos >= c.size ? 0 : static_cast<size_t>(std::min<uint64_t>(len, c.size - pos));
    if (c.short_write_at == c.writes) n = std::min<size_t>(n, static_cast<size_t>(c.short_bytes));
    if (c.drop_write_at == c.writes) return static_cast<long>(n);
    const auto *src = static_cast<const uint8_t *>(buf);
    Put_Into(c.sectors, pos, src, n);
    if (c.keep_log) c.log.push_back({CardEvent::kWrite, pos, std::vector<uint8_t>(src, src + n)});
    return static_cast<long>(n);
}

int Mem_Flush(int handle) {
    std::lock_guard<std::mutex> hold(card_lock);
    if (!Handle_Open(handle)) return -1;
    current->flushes++;
    if (current->fail_flush_at == current->flushes) return -1;
    if (current->keep_log) current->log.push_back({CardEvent::kFlush, 0, {}});
    return 0;
}

void Mem_Sync_All() {
    std::lock_guard<std::mutex> hold(card_lock);
    current->sync_alls++;
    current->log.push_back({CardEvent::kSyncAll, 0, {}});
}

int Mem_Sector_Size(int, int *out) {
    std::lock_guard<std::mutex> hold(card_lock);
    if (!current->sector_size_ok) return -1;
    *out = current->sector_size;
    return 0;
}

int Mem_Size_Sectors(int, unsigned long *out) {
    std::lock_guard<std::mutex> hold(card_lock);
    if (!current->size_ok) return -1;
    *out = static_cast<unsigned long>(current->size / 512);
    return 0;
}

int Mem_Geometry(int, CardGeometry *out) {
    std::lock_guard<std::mutex> hold(card_lock);
    if (!current->has_geometry) return -1;
    *out = current->geometry;
    return 0;
}

int Mem_Reread(int) {
    std::lock_guard<std::mutex> hold(card_lock);
    current->rereads++;
    return current->rereads <= current->reread_failures ? -1 : 0;
}

// The lock as flock has it on a device: one holder at a time, whatever
// the path.
int Mem_Try_Lock(const char *) {
    std::lock_guard<std::mutex> hold(card_lock);
    current->lock_tries++;
    if (current->locked_elsewhere || current->locks_held > 0) return kCardLockBusy;
    current->locks_held++;
    return 1000 + current->locks_held;
}

void Mem_Unlock(int) {
    std::lock_guard<std::mutex> hold(card_lock);
    if (current != nullptr && current->locks_held > 0) current->locks_held--;
}

const CardOps kMemOps = {Mem_Open,     Mem_Close,       Mem_Read_At,      Mem_Write_At, Mem_Flush,
                         Mem_Sync_All, Mem_Sector_Size, Mem_Size_Sectors, Mem_Geometry, Mem_Reread,
                         Mem_Try_Lock, Mem_Unlock,      nullptr};

}  // namespace

void MemCard::Put(uint64_t pos, const void *data, size_t len) {
    Put_Into(sectors, pos, static_cast<const uint8_t *>(data), len);
}

void MemCard::Get_Into(uint64_t pos, void *buf, size_t len) const {
    auto *out = static_cast<uint8_t *>(buf);
    size_t done = 0;
    while (done < len) {
        uint64_t sec = (pos + done) / 512;
        size_t off = (pos + done) % 512;
        size_t n = std::min(len - done, 512 - off);
        auto it = sectors.find(sec);
        if (it != sectors.end()) {
            std::memcpy(out + done, it->second.data() + off, n);
        } else {
            std::memset(out + done, 0, n);
        }
        done += n;
    }
}

std::vector<uint8_t> MemCard::Get(uint64_t pos, size_t len) const {
    std::vector<uint8_t> out(len, 0);
    Get_Into(pos, out.data(), len);
    return out;
}

bool MemCard::Is_Zero(uint64_t pos, size_t len) const {
    auto bytes = Get(pos, len);
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

void MemCard::Start_Log() {
    log.clear();
    base = sectors;
    opens = closes = reads = writes = transfers = flushes = sync_alls = rereads = 0;
    sectors_read = 0;
    read_lengths.clear();
    bad_handle_uses = 0;
}

MemCard MemCard::Image_After(size_t n) const {
    MemCard out(size);
    out.sectors = base;
    size_t seen = 0;
    for (const auto &e : log) {
        if (e.kind != CardEvent::kWrite) continue;
        if (seen++ == n) break;
        Put_Into(out.sectors, e.pos, e.data.data(), e.data.size());
    }
    return out;
}

size_t MemCard::Write_Count() const {
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), [](const CardEvent &e) {
        return e.kind == CardEvent::kWrite;
    }));
}

size_t MemCard::Writes_Before_Flush(int k) const {
    size_t w = 0;
    int f = 0;
    for (const auto &e : log) {
        if (e.kind == CardEvent::kWrite)
            w++;
        else if (++f == k)
            return w;
    }
    return w;
}

MemCardScope::MemCardScope(MemCard &card) {
    current = &card;
    Set_Card_Ops(&kMemOps);
}

// The scope's end is the end of the process that used the card: as the
// kernel does, it drops the card locks that process still held.
MemCardScope::~MemCardScope() {
    Set_Card_Ops(nullptr);
    std::lock_guard<std::mutex> hold(card_lock);
    if (current != nullptr) current->locks_held = 0;
    current = nullptr;
}

}  // namespace vok::test
