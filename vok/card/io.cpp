#include "vok/card/io.h"

#include <atomic>
#include <cstdio>

#include "root/root.h"
#include "vok/records/layout.h"
#include "vok/state.h"
#include "vok/vok.h"

namespace vok {
namespace {

const CardOps *card_ops = &Linux_Card_Ops();

uint64_t Byte_Pos(uint64_t sector, uint64_t offset) {
    return sector * layout::kSectorBytes + offset;
}

}  // namespace

void Set_Card_Ops(const CardOps *ops) { card_ops = ops ? ops : &Linux_Card_Ops(); }

int Fs_Open(const char *path) { return card_ops->open(path); }

int Card_Try_Lock(const char *path, const CardOps **owner) {
    *owner = card_ops;
    return card_ops->try_lock != nullptr ? card_ops->try_lock(path) : kCardLockNone;
}

void Card_Unlock(int lock, const CardOps *owner) {
    if (owner != nullptr && owner->unlock != nullptr) owner->unlock(lock);
}

int Fs_Open_Card() { return Fs_Open(Root_Path(kCardDevicePath).c_str()); }

bool Fs_Close(int handle) {
    if (handle != 0) card_ops->close(handle);
    return true;
}

namespace {

// One transfer through the backend with the all-or-nothing result: length,
// or 0 with io_error set (a failed seek also prints seek_message). A quiet
// transfer (seek_message null) reports a failure only through its result.
template <typename Buffer, typename Op>
int Transfer(Op op, int handle, uint64_t sector, uint64_t offset, Buffer buf, int length,
             const char *seek_message) {
    const bool quiet = seek_message == nullptr;
    if (length < 0 || (quiet && length == 0)) {
        if (!quiet) io_error = 1;
        return 0;
    }
    long n = op(handle, Byte_Pos(sector, offset), buf, static_cast<size_t>(length));
    if (n == kCardSeekFailed && !quiet) {
        std::puts(seek_message);
        io_error = 1;
        return 0;
    }
    if (n != length) {
        if (!quiet) io_error = 1;
        return 0;
    }
    return length;
}

}  // namespace

int Fs_Write(int handle, uint64_t sector, uint64_t offset, const void *data, int length) {
    return Transfer(card_ops->write_at, handle, sector, offset, data, length,
                    "Fs_Write lseek64 error ");
}

int Fs_Read(int handle, uint64_t sector, uint64_t offset, void *buf, int length) {
    return Transfer(card_ops->read_at, handle, sector, offset, buf, length,
                    "Fs_Read lseek64 error ");
}

int Fs_Read_Ahead(int handle, uint64_t sector, void *buf, int length) {
    return Transfer(card_ops->read_at, handle, sector, 0, buf, length, nullptr);
}

bool Fs_Write_Ok(int handle, uint32_t sector, const void *data, int length) {
    return Fs_Write(handle, sector, 0, data, length) == length;
}

bool Clear_Next_Gop(int handle, uint32_t sector) {
    static constexpr uint8_t kZeros[48] = {};
    return Fs_Write_Ok(handle, sector, kZeros, sizeof kZeros);
}

bool Fs_Flush(int handle) { return card_ops->flush(handle) == 0; }

void Fs_Sync_All() { card_ops->sync_all(); }

int Fs_Sector_Size(int handle, int *out) { return card_ops->sector_size(handle, out); }

int Fs_Size_Sectors(int handle, unsigned long *out) {
    return card_ops->size_sectors(handle, out);
}

int Fs_Geometry(int handle, CardGeometry *out) { return card_ops->geometry(handle, out); }

int Fs_Reread_Partitions(int handle) { return card_ops->reread_partitions(handle); }

}  // namespace vok

extern "C" uint8_t Get_Io_Error(void) { return vok::lib.io_error.load(); }
