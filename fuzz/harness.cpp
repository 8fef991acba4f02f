#include "fuzz/harness.h"

#include "fuzz/root_dir.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/support/reset.h"
#include "vok/base/clock.h"
#include "vok/card/card.h"
#include "vok/maint/identity.h"
#include "vok/records/layout.h"
#include "vok/records/records.h"

namespace vok::fuzz {
namespace {

void No_Sleep(uint32_t) {}

constexpr uint64_t kCardBytes = kCardSectors * kSector;
constexpr uint32_t kBackedFirst = layout::kCardHeaderSector;
constexpr uint64_t kBackedFrom = uint64_t{kBackedFirst} * kSector;

// The sectors a transfer may touch, [first, end): the CardHeader, the
// ZoneTable and the block-index regions; the list regions; the zones.
struct Range {
    uint64_t first, end;
};
constexpr Range kRecordsAndIndex = {layout::kCardHeaderSector,
                                    layout::Block_Index_Base(3) + layout::kBlockIndexSectors};
constexpr Range kLists = {layout::List_Base(0), layout::List_Base(3) + layout::kListEntries};
constexpr std::array<Range, 6> kUsed = {
    kRecordsAndIndex,
    kLists,
    Range{kZoneStart[0], kZoneStop[0]},
    Range{kZoneStart[1], kZoneStop[1]},
    Range{kZoneStart[2], kZoneStop[2]},
    Range{kZoneStart[3], kCardSectors},
};
static_assert(layout::kZoneTableSector == layout::kCardHeaderSector + 1 &&
              layout::Block_Index_Base(0) == layout::kZoneTableSector + 1);
static_assert(kLists.first >= kRecordsAndIndex.end && kZoneStart[0] >= kLists.end);

// Whether the n bytes from pos (n > 0) lie in sectors the card holds.
bool Held(uint64_t pos, size_t n) {
    const uint64_t first = pos / kSector, end = (pos + n + kSector - 1) / kSector;
    for (const Range &r : kUsed) {
        if (first >= r.first && end <= r.end) return true;
    }
    return false;
}

// The card's sectors from kBackedFirst on, zero until written; made once.
// Mapped rather than allocated, so that the leak checks that libFuzzer
// runs after some inputs need not scan it for pointers.
uint8_t *Store() {
    static uint8_t *const store = [] {
        void *p = mmap(nullptr, kCardBytes - kBackedFrom, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) std::abort();
        return static_cast<uint8_t *>(p);
    }();
    return store;
}

// Byte ranges written since the card was last blanked: [from, to).
struct Span {
    uint64_t from, to;
};
std::vector<Span> &Written() {
    static std::vector<Span> written;
    return written;
}

// One bit per sector from kBackedFirst on: set while the sector holds
// written bytes. A read copies only those; the others it fills with
// zeros, which spares the copy of the large blank runs a list scan reads.
constexpr uint64_t kBackedSectors = kCardSectors - kBackedFirst;
std::array<uint64_t, (kBackedSectors + 63) / 64> written_bits;

bool Sector_Written(uint64_t sector) {
    const uint64_t i = sector - kBackedFirst;
    return (written_bits[i / 64] >> (i % 64)) & 1u;
}

void Mark_Sectors(uint64_t from, uint64_t to, bool written) {
    for (uint64_t s = from / kSector; s < (to + kSector - 1) / kSector; s++) {
        const uint64_t i = s - kBackedFirst;
        const uint64_t bit = uint64_t{1} << (i % 64);
        written_bits[i / 64] = written ? written_bits[i / 64] | bit : written_bits[i / 64] & ~bit;
    }
}

// Handles open on the card; a transfer on any other one fails.
std::vector<int> open_handles;
int next_handle = 3;

bool Is_Open(int handle) {
    return std::find(open_handles.begin(), open_handles.end(), handle) != open_handles.end();
}

// The bytes of [pos, pos + len) that lie on the card.
size_t On_Card(uint64_t pos, size_t len) {
    return pos >= kCardBytes ? 0 : static_cast<size_t>(std::min<uint64_t>(len, kCardBytes - pos));
}

// Copies n bytes (held by the card) in or out.
void Copy_Out(uint64_t pos, uint8_t *out, size_t n) {
    const uint64_t end = pos + n;
    for (uint64_t at = pos; at < end;) {
        // The run of sectors from at on that are all written or all blank.
        const bool written = Sector_Written(at / kSector);
        uint64_t next = (at / kSector + 1) * kSector;
        while (next < end && Sector_Written(next / kSector) == written) next += kSector;
        const size_t len = static_cast<size_t>(std::min(next, end) - at);
        if (written)
            std::memcpy(out + (at - pos), Store() + (at - kBackedFrom), len);
        else
            std::memset(out + (at - pos), 0, len);
        at += len;
    }
}

void Copy_In(uint64_t pos, const uint8_t *in, size_t n) {
    if (n == 0) return;
    std::memcpy(Store() + (pos - kBackedFrom), in, n);
    Mark_Sectors(pos, pos + n, true);
    Written().push_back({pos, pos + n});
}

int Card_Open(const char *) {
    open_handles.push_back(next_handle);
    return next_handle++;
}

void Card_Close(int handle) {
    const auto it = std::find(open_handles.begin(), open_handles.end(), handle);
    if (it != open_handles.end()) open_handles.erase(it);
}

long Card_Read_At(int handle, uint64_t pos, void *buf, size_t len) {
    if (!Is_Open(handle)) return -1;
    const size_t n = On_Card(pos, len);
    if (n != 0 && !Held(pos, n)) return -1;
    Copy_Out(pos, static_cast<uint8_t *>(buf), n);
    return static_cast<long>(n);
}

long Card_Write_At(int handle, uint64_t pos, const void *buf, size_t len) {
    if (!Is_Open(handle)) return -1;
    const size_t n = On_Card(pos, len);
    if (n != 0 && !Held(pos, n)) return -1;
    Copy_In(pos, static_cast<const uint8_t *>(buf), n);
    return static_cast<long>(n);
}

int Card_Flush(int handle) { return Is_Open(handle) ? 0 : -1; }
void Card_Sync_All() {}
int Card_Sector_Size(int, int *out) {
    *out = static_cast<int>(kSector);
    return 0;
}
int Card_Size_Sectors(int, unsigned long *out) {
    *out = static_cast<unsigned long>(kCardSectors);
    return 0;
}
int Card_Geometry(int, CardGeometry *) { return -1; }
int Card_Reread(int) { return 0; }
// The fuzz card is one process's alone: nothing to lock.
int Fuzz_Try_Lock(const char *) { return kCardLockNone; }
void Fuzz_Unlock(int) {}

const CardOps kFuzzCardOps = {Card_Open,     Card_Close,    Card_Read_At,     Card_Write_At,
                              Card_Flush,    Card_Sync_All, Card_Sector_Size, Card_Size_Sectors,
                              Card_Geometry, Card_Reread,   Fuzz_Try_Lock,    Fuzz_Unlock,
                              nullptr};

// Whether the library is at its start values: the last input's card reset
// it when it ended, so the next one need not again.
bool library_reset = false;

// Blanks every sector written since the last blanking.
void Blank_Written() {
    for (const Span &s : Written()) {
        std::memset(Store() + (s.from - kBackedFrom), 0, static_cast<size_t>(s.to - s.from));
        Mark_Sectors(s.from, s.to, false);
    }
    Written().clear();
}

}  // namespace

void Quiet_Process() {
    static const bool done = [] {
        std::fflush(stdout);
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            dup2(null_fd, STDOUT_FILENO);
            close(null_fd);
        }
        // The host files the library reads (/proc/partitions on every
        // ZoneTable load) come from a private, empty root: a missing file
        // fails at once, where the host's would be generated and parsed
        // for every input, and no input depends on the host's devices.
        Fuzz_Root();
        return true;
    }();
    (void)done;
}

FuzzCard::FuzzCard() {
    Quiet_Process();
    if (!library_reset) test::Reset_Library();
    library_reset = false;
    Blank_Written();
    open_handles.clear();
    next_handle = 3;
    Set_Card_Ops(&kFuzzCardOps);
    Set_Sleep_Hook(No_Sleep);
    Identity_State().check_mark = kCheckMarkSet;
}

FuzzCard::~FuzzCard() {
    test::Reset_Library();
    library_reset = true;
    Blank_Written();
}

void FuzzCard::Put_Fixed_Zone_Table() {
    uint8_t bytes[ZoneTable::kSize];
    Encode_Zone_Table(Zone_Table_Of(kZoneStart, kZoneStop), bytes);
    Copy_In(uint64_t{layout::kZoneTableSector} * kSector, bytes, sizeof bytes);
}

void FuzzCard::Put_Bytes(uint32_t sector, const uint8_t *data, size_t size, size_t max_bytes) {
    const uint64_t pos = uint64_t{sector} * kSector;
    const size_t n = On_Card(pos, std::min(size, max_bytes));
    if (n != 0 && !Held(pos, n)) std::abort();  // a target lays only where the card holds
    Copy_In(pos, data, n);
}

size_t FuzzCard::Write_Count() const { return Written().size(); }

void FuzzCard::Write_Sectors(size_t n, uint64_t *first, uint64_t *end) const {
    const Span &w = Written()[n];
    *first = w.from / kSector;
    *end = (w.to + kSector - 1) / kSector;
}

void FuzzCard::Get_Bytes(uint32_t sector, uint8_t *out, size_t size) const {
    const uint64_t pos = uint64_t{sector} * kSector;
    if (On_Card(pos, size) != size || !Held(pos, size)) std::abort();
    Copy_Out(pos, out, size);
}

}  // namespace vok::fuzz
