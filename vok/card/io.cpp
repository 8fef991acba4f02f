/*
 * Routes the program's sector transfers, flushes, size queries and card locks to one backend
 * table, which Ops looks up anew at each call. A handle therefore belongs to the backend that
 * opened it, and a change through Set_Card_Ops must not come between an open and its close. Reads
 * and writes meet in Transfer, which turns a sector and offset into a byte position and the
 * backend's count into all or nothing. Naming a card makes the whole process read-only, and the
 * writing calls test that before they reach the backend.
 */
#include "vok/card/io.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "root/root.h"
#include "vok/vok.h"

namespace vok {
namespace {

// Sector 3 with offset 16 gives 3 * 512 + 16 = 1552; the offset may run past one sector.
uint64_t Byte_Pos(uint64_t sector, uint64_t offset) { return sector * kCardSectorBytes + offset; }

const CardOps &Ops() {
    const CardOps *ops = Card_Io_State().ops;
    return ops != nullptr ? *ops : Linux_Card_Ops();
}

}  // namespace

void Set_Card_Ops(const CardOps *ops) { Card_Io_State().ops = ops; }

int Fs_Open(const char *path) { return Ops().open(path); }

// The owner is handed back because Set_Card_Ops may swap the table while the lock is held, and the
// lock number means something only to the backend that issued it.
int Card_Try_Lock(const char *path, const CardOps **owner) {
    *owner = &Ops();
    return Ops().try_lock != nullptr ? Ops().try_lock(path) : kCardLockNone;
}

void Card_Unlock(int lock, const CardOps *owner) {
    if (owner != nullptr && owner->unlock != nullptr) owner->unlock(lock);
}

std::string Card_Device_Path() {
    {
        CardIoState &io = Card_Io_State();
        MutexLock hold(io.path_mutex);
        // The string is copied under the mutex, so the caller's path stays whole if another thread
        // names a different card.
        if (io.path[0] != '\0') return std::string(io.path.data());
    }
    return Root_Path(kCardDevicePath);
}

bool Card_Read_Only() { return Card_Io_State().read_only.load(std::memory_order_acquire); }

int Fs_Open_Card() { return Fs_Open(Card_Device_Path().c_str()); }

uint64_t Named_Card_Kib() {
    if (!Card_Read_Only()) return 0;
    const int fd = Fs_Open_Card();
    if (fd < 0) return 0;
    unsigned long sectors = 0;
    const bool known = Ops().size_sectors(fd, &sectors) == 0;
    Fs_Close(fd);
    // Two 512-byte sectors make one KiB, and an odd last sector is dropped: 7 sectors give 3.
    return known ? static_cast<uint64_t>(sectors) / 2 : 0;
}

void Clear_Card_Path() {
    CardIoState &io = Card_Io_State();
    MutexLock hold(io.path_mutex);
    io.path[0] = '\0';
    io.read_only.store(false, std::memory_order_release);
    Set_Linux_Card_Read_Only(false);
}

bool Fs_Close(int handle) {
    if (handle != 0) Ops().close(handle);
    return true;
}

namespace {

// One transfer through the backend with the all-or-nothing result: length,
// or 0 with io_error set (a failed seek also prints seek_message). A quiet
// transfer (seek_message null) reports a failure only through its result.
template <typename Buffer, typename Op>
int Transfer(Op op, int handle, uint64_t sector, uint64_t offset, Buffer buf, int length,
             const char *seek_message) {
    CardIoState &io = Card_Io_State();
    const bool quiet = seek_message == nullptr;
    // A negative length must stop here, since the cast to size_t below would make it a huge count.
    if (length < 0 || (quiet && length == 0)) {
        if (!quiet) io.io_error = 1;
        return 0;
    }
    long n = op(handle, Byte_Pos(sector, offset), buf, static_cast<size_t>(length));
    if (n == kCardSeekFailed && !quiet) {
        std::puts(seek_message);
        io.io_error = 1;
        return 0;
    }
    // A part transfer counts as none: 200 of 512 bytes returns 0, though the buffer or card may
    // already hold those 200.
    if (n != length) {
        if (!quiet) io.io_error = 1;
        return 0;
    }
    return length;
}

}  // namespace

int Fs_Write(int handle, uint64_t sector, uint64_t offset, const void *data, int length) {
    if (Card_Read_Only()) {
        if (length != 0) Card_Io_State().io_error = 1;
        return 0;
    }
    return Transfer(Ops().write_at, handle, sector, offset, data, length,
                    "Fs_Write lseek64 error ");
}

int Fs_Read(int handle, uint64_t sector, uint64_t offset, void *buf, int length) {
    return Transfer(Ops().read_at, handle, sector, offset, buf, length, "Fs_Read lseek64 error ");
}

int Fs_Read_Ahead(int handle, uint64_t sector, void *buf, int length) {
    return Transfer(Ops().read_at, handle, sector, 0, buf, length, nullptr);
}

bool Fs_Will_Need(int handle, uint64_t sector, uint64_t bytes) {
    const CardOps &ops = Ops();
    if (handle <= 0 || bytes == 0 || ops.will_need == nullptr) return false;
    // Beyond this bound the multiplication by 512 would wrap and hint at a wrong place.
    if (sector > UINT64_MAX / kCardSectorBytes) return false;
    return ops.will_need(handle, sector * kCardSectorBytes, bytes) == 0;
}

bool Fs_Write_Ok(int handle, uint32_t sector, const void *data, int length) {
    return Fs_Write(handle, sector, 0, data, length) == length;
}

bool Clear_Next_Gop(int handle, uint32_t sector) {
    static constexpr uint8_t kZeros[48] = {};
    return Fs_Write_Ok(handle, sector, kZeros, sizeof kZeros);
}

bool Fs_Flush(int handle) { return !Card_Read_Only() && Ops().flush(handle) == 0; }

void Fs_Sync_All() {
    if (!Card_Read_Only()) Ops().sync_all();
}

int Fs_Sector_Size(int handle, int *out) { return Ops().sector_size(handle, out); }

int Fs_Size_Sectors(int handle, unsigned long *out) { return Ops().size_sectors(handle, out); }

int Fs_Geometry(int handle, CardGeometry *out) { return Ops().geometry(handle, out); }

int Fs_Reread_Partitions(int handle) {
    return Card_Read_Only() ? -1 : Ops().reread_partitions(handle);
}

}  // namespace vok

extern "C" uint8_t Get_Io_Error(void) { return vok::Card_Io_State().io_error.load(); }

extern "C" int Set_Card_Path(const char *path) {
    using namespace vok;
    if (path == nullptr || path[0] == '\0') return -1;
    const size_t len = std::strlen(path);
    // The longest path taken is 4095 characters, leaving room for the NUL; a refused path leaves
    // the earlier card in place.
    if (len >= kCardPathBytes) return -1;
    CardIoState &io = Card_Io_State();
    MutexLock hold(io.path_mutex);
    std::memcpy(io.path.data(), path, len + 1);
    Set_Linux_Card_Read_Only(true);
    // Stored last with release, so a thread that sees the flag through Card_Read_Only also sees
    // the backend already switched to read-only opens.
    io.read_only.store(true, std::memory_order_release);
    return 0;
}
