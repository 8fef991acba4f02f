#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "vok/card/card.h"

namespace vok {
namespace {

// What an open descriptor of this backend is. A card image (a regular
// file) is a disk of fixed size: the size the file had when it was opened.
// Transfers never pass that end, so an image never grows, as a card never
// does. Devices keep the kernel's own end of device.
enum class Kind : uint8_t { kUnknown, kDevice, kImage };

struct OpenCard {
    std::atomic<Kind> kind{Kind::kUnknown};
    std::atomic<uint64_t> size{0};  // kImage: bytes
};

// One record per descriptor number below the table's size; a descriptor
// beyond it is looked at afresh (fstat) at each transfer.
constexpr int kTrackedHandles = 1024;
std::array<OpenCard, kTrackedHandles> open_cards;

bool Tracked(int fd) { return fd >= 0 && fd < kTrackedHandles; }

// The kind and, for an image, the size of fd as fstat sees it now.
Kind Probe(int fd, uint64_t *size) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return Kind::kUnknown;
    if (!S_ISREG(st.st_mode)) return Kind::kDevice;
    *size = static_cast<uint64_t>(st.st_size);
    return Kind::kImage;
}

// The kind of fd and, for an image, its fixed size: as recorded at open,
// else as it is now.
Kind Card_Kind(int fd, uint64_t *size) {
    if (Tracked(fd)) {
        Kind k = open_cards[static_cast<size_t>(fd)].kind.load(std::memory_order_acquire);
        if (k != Kind::kUnknown) {
            *size = open_cards[static_cast<size_t>(fd)].size.load(std::memory_order_relaxed);
            return k;
        }
    }
    return Probe(fd, size);
}

// Bytes of a transfer of len at pos that lie on the card: all of them on a
// device, only those before the end on an image.
size_t Fitting(int fd, uint64_t pos, size_t len) {
    uint64_t size = 0;
    if (Card_Kind(fd, &size) != Kind::kImage) return len;
    if (pos >= size) return 0;
    return size - pos < len ? static_cast<size_t>(size - pos) : len;
}

int Linux_Open(const char *path) {
    int fd = open64(path, O_RDWR | O_CLOEXEC);
    if (fd >= 0 && Tracked(fd)) {
        OpenCard &c = open_cards[static_cast<size_t>(fd)];
        uint64_t size = 0;
        Kind k = Probe(fd, &size);
        c.size.store(size, std::memory_order_relaxed);
        c.kind.store(k, std::memory_order_release);
    }
    return fd;
}

// The record is dropped before the descriptor number can be reused.
void Linux_Close(int fd) {
    if (Tracked(fd)) open_cards[static_cast<size_t>(fd)].kind.store(Kind::kUnknown);
    close(fd);
}

long Linux_Read_At(int fd, uint64_t pos, void *buf, size_t len) {
    if (lseek64(fd, static_cast<off64_t>(pos), SEEK_SET) == -1) return kCardSeekFailed;
    return static_cast<long>(read(fd, buf, Fitting(fd, pos, len)));
}

// A write that starts at or past the end of an image fails as it would on
// a device (no space); one that runs past the end is short.
long Linux_Write_At(int fd, uint64_t pos, const void *buf, size_t len) {
    if (lseek64(fd, static_cast<off64_t>(pos), SEEK_SET) == -1) return kCardSeekFailed;
    const size_t n = Fitting(fd, pos, len);
    if (n == 0 && len > 0) {
        errno = ENOSPC;
        return -1;
    }
    return static_cast<long>(write(fd, buf, n));
}

int Linux_Flush(int fd) { return fdatasync(fd); }

void Linux_Sync_All() { sync(); }

int Linux_Sector_Size(int fd, int *out) {
    uint64_t size = 0;
    if (Card_Kind(fd, &size) == Kind::kImage) {
        *out = 512;
        return 0;
    }
    return ioctl(fd, BLKSSZGET, out) == 0 ? 0 : -1;
}

// A card image's size in 512-byte sectors, worked out in 64 bits: on the
// 32-bit board an image past 4 GiB has more bytes than unsigned long holds
// (and past 2 GiB more than a 32-bit stat reports). -1 when the sector
// count itself does not fit, as BLKGETSIZE would fail.
int Linux_Size_Sectors(int fd, unsigned long *out) {
    uint64_t size = 0;
    switch (Card_Kind(fd, &size)) {
        case Kind::kImage: {
            // In 64 bits: a 32-bit unsigned long cannot count every image.
            const uint64_t sectors = size / 512;
            if (sectors > std::numeric_limits<unsigned long>::max()) return -1;
            *out = static_cast<unsigned long>(sectors);
            return 0;
        }
        case Kind::kDevice: return ioctl(fd, BLKGETSIZE, out) == 0 ? 0 : -1;
        case Kind::kUnknown: return -1;
    }
    return -1;
}

int Linux_Geometry(int fd, CardGeometry *out) {
    uint64_t size = 0;
    if (Card_Kind(fd, &size) != Kind::kDevice) return -1;
    struct hd_geometry geo {};
    if (ioctl(fd, HDIO_GETGEO, &geo) != 0) return -1;
    out->heads = geo.heads;
    out->sectors = geo.sectors;
    out->cylinders = geo.cylinders;
    out->start = geo.start;
    return 0;
}

int Linux_Reread_Partitions(int fd) {
    uint64_t size = 0;
    switch (Card_Kind(fd, &size)) {
        case Kind::kImage: return 0;
        case Kind::kDevice: return ioctl(fd, BLKRRPART) == 0 ? 0 : -1;
        case Kind::kUnknown: return -1;
    }
    return -1;
}

// The card lock is a BSD lock (flock) on a descriptor of its own, as
// partitioners and formatters take on Linux block devices: it belongs to
// that open of the device, not to the transfers' handles, which take none,
// and the kernel drops it when the process ends, however it ends.
int Linux_Try_Lock(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return kCardLockNone;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno == EINTR) continue;
        const int err = errno;
        close(fd);
        return err == EWOULDBLOCK ? kCardLockBusy : kCardLockNone;
    }
}

void Linux_Unlock(int lock) {
    if (lock >= 0) close(lock);  // closing the descriptor releases the lock
}

const CardOps kLinuxOps = {
    Linux_Open,        Linux_Close,       Linux_Read_At,      Linux_Write_At,
    Linux_Flush,       Linux_Sync_All,    Linux_Sector_Size,  Linux_Size_Sectors,
    Linux_Geometry,    Linux_Reread_Partitions, Linux_Try_Lock, Linux_Unlock,
};

}  // namespace

const CardOps &Linux_Card_Ops() { return kLinuxOps; }

}  // namespace vok
