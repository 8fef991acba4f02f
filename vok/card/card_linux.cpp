#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>

#include "root/root.h"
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

// The backend's own records in this file stay outside the library's state
// record: they mirror what the process holds of the kernel (its
// descriptors, its flocks), which a reset of the library does not give
// back, and the card backend sits below every room the record is made of.
//
// One record per descriptor number below the table's size; a descriptor
// beyond it is looked at afresh (fstat) at each transfer.
constexpr int kTrackedHandles = 1024;
// Not in the record: mirrors the process's descriptor table.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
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

// Not in the record: the backend's open mode, set up for the process as the backend is.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::atomic<bool> open_read_only{false};

int Linux_Open(const char *path) {
    const int mode = open_read_only.load(std::memory_order_relaxed) ? O_RDONLY : O_RDWR;
    int fd = open64(path, mode | O_CLOEXEC);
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
        case Kind::kDevice: {
            // The size in bytes (BLKGETSIZE64): BLKGETSIZE's count fails on
            // the 32-bit board for a device of 2 TiB or more.
            uint64_t bytes = 0;
            if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) return -1;
            const uint64_t sectors = bytes / 512;
            if (sectors > std::numeric_limits<unsigned long>::max()) return -1;
            *out = static_cast<unsigned long>(sectors);
            return 0;
        }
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

// The card lock. A BSD lock (flock) belongs to the inode of the file that
// was opened: two opens of one card meet only when they open one inode. A
// card image has one inode whatever path names it (hard links, symbolic
// links), so its lock is a flock on the image itself. A block device has an
// inode per device node: /dev/mmcblk0, a node made with mknod elsewhere and
// a /dev/disk/by-* alias are different inodes of one device, so the lock of
// a block device is a flock on a lock file named by its device number
// (kCardLockDirPath under the host root), which every node meets. The node
// itself is flocked too, as partitioners and formatters lock a whole disk
// on Linux, so that they and this library keep out of each other's way.
// A loop device also locks the file behind it (as a card image), so that a
// program on the image and one on the loop device meet.
//
// Every flock is taken without waiting; when one is held elsewhere the
// ones already taken are given up again, so two programs never hold parts
// of one card's lock against each other. The kernel drops the locks of a
// process that ends, however it ends, so a lock file left by a dead
// program never blocks: the file stays, its lock does not.
constexpr int kLockFiles = 8;  // descriptors of one lock: node, key, backing, ...
constexpr int kLockDepth = 3;  // loop devices over loop devices followed
constexpr int kLockSlots = 4;  // locks this process holds or tries at once

struct HeldFiles {
    std::array<int, kLockFiles> fd{};
    int count = 0;
    bool used = false;
};

// Not in the record: guards lock_slots, below.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::mutex lock_slots_mutex;
// Not in the record: the flocks the process holds, which outlive a library reset.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::array<HeldFiles, kLockSlots> lock_slots;

enum class Take : uint8_t { kTaken, kBusy, kFailed };

void Drop(HeldFiles &held) {
    for (int i = 0; i < held.count; i++) close(held.fd[static_cast<size_t>(i)]);
    held.count = 0;
}

// Flocks fd without waiting and keeps it in held; fd is closed when the
// lock is not taken (or held has no room left: failed).
Take Flock_Into(HeldFiles &held, int fd) {
    if (held.count >= kLockFiles) {
        close(fd);
        return Take::kFailed;
    }
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        const int err = errno;
        close(fd);
        return err == EWOULDBLOCK ? Take::kBusy : Take::kFailed;
    }
    held.fd[static_cast<size_t>(held.count++)] = fd;
    return Take::kTaken;
}

// Makes dir and its missing parents (mode 0755); true when it is there.
bool Make_Dirs(const std::string &dir) {
    for (size_t at = 1; at <= dir.size(); at++) {
        if (at != dir.size() && dir[at] != '/') continue;
        const std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens (and if need be creates) the lock file of the block device rdev,
// read-only: a flock needs no more, and a file another user created opens
// for reading. Never follows a symbolic link planted in the lock directory.
int Open_Key_File(dev_t rdev) {
    const std::string dir = Root_Path(kCardLockDirPath);
    char name[64];
    std::snprintf(name, sizeof name, "/vok-card.b%u.%u", major(rdev), minor(rdev));
    const std::string path = dir + name;
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
    for (int attempt = 0; attempt < 3; attempt++) {
        int fd = open(path.c_str(), kFlags);
        if (fd >= 0 || errno != ENOENT) return fd;
        if (!Make_Dirs(dir)) return -1;
        fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
        if (fd >= 0 || errno != EEXIST) return fd;  // EEXIST: made by another, open it
    }
    return -1;
}

// The file behind the loop device rdev, opened read-only, when it still is
// the file the device reads (the kernel's name of it may be stale); -1
// when rdev is no loop device or its file cannot be found.
int Open_Loop_Backing(int loop_fd, dev_t rdev) {
    struct loop_info64 info {};
    if (ioctl(loop_fd, LOOP_GET_STATUS64, &info) != 0) return -1;
    char sys[96];
    std::snprintf(sys, sizeof sys, "/sys/dev/block/%u:%u/loop/backing_file", major(rdev),
                  minor(rdev));
    const int sfd = open(sys, O_RDONLY | O_CLOEXEC);
    if (sfd < 0) return -1;
    std::array<char, 4096> path{};
    const ssize_t n = read(sfd, path.data(), path.size() - 1);
    close(sfd);
    if (n <= 0) return -1;
    size_t len = static_cast<size_t>(n);
    while (len > 0 && path[len - 1] == '\n') len--;
    path[len] = '\0';
    const int fd = open(path.data(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    // lo_device is the kernel's encoding of the file's device number.
    const uint64_t d = info.lo_device;
    const unsigned dev_major = static_cast<unsigned>((d & 0xfff00) >> 8);
    const unsigned dev_minor = static_cast<unsigned>((d & 0xff) | ((d >> 12) & 0xfff00));
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_ino != info.lo_inode || major(st.st_dev) != dev_major ||
        minor(st.st_dev) != dev_minor) {
        close(fd);
        return -1;
    }
    return fd;
}

// Locks the card open at fd (taken over: kept in held or closed).
Take Lock_Card(HeldFiles &held, int fd, int depth) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return Take::kFailed;
    }
    Take t = Flock_Into(held, fd);
    if (t != Take::kTaken || !S_ISBLK(st.st_mode)) return t;
    // A lock directory that cannot be made leaves the node's lock alone,
    // as before there were key files.
    // A lock file that cannot be made or locked (no lock directory, a
    // file system without locks) leaves the node's lock alone, as does a
    // loop device's file that cannot be opened; only a holder counts.
    const int key = Open_Key_File(st.st_rdev);
    if (key >= 0 && Flock_Into(held, key) == Take::kBusy) return Take::kBusy;
    if (depth + 1 >= kLockDepth) return Take::kTaken;
    const int backing = Open_Loop_Backing(fd, st.st_rdev);
    if (backing >= 0 && Lock_Card(held, backing, depth + 1) == Take::kBusy) return Take::kBusy;
    return Take::kTaken;
}

int Linux_Try_Lock(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return kCardLockNone;
    std::lock_guard<std::mutex> hold(lock_slots_mutex);
    int slot = 0;
    while (slot < kLockSlots && lock_slots[static_cast<size_t>(slot)].used) slot++;
    if (slot == kLockSlots) {  // never with the card lock's own use: one held, one tried
        close(fd);
        return kCardLockBusy;
    }
    HeldFiles &held = lock_slots[static_cast<size_t>(slot)];
    const Take t = Lock_Card(held, fd, 0);
    if (t != Take::kTaken) {
        Drop(held);
        return t == Take::kBusy ? kCardLockBusy : kCardLockNone;
    }
    held.used = true;
    return slot;
}

// Closing the descriptors releases their locks.
void Linux_Unlock(int lock) {
    if (lock < 0 || lock >= kLockSlots) return;
    std::lock_guard<std::mutex> hold(lock_slots_mutex);
    HeldFiles &held = lock_slots[static_cast<size_t>(lock)];
    Drop(held);
    held.used = false;
}

// The kernel's read-ahead of the range into the page cache (a block
// device or an image file alike); a range past an image's end is clipped
// by the kernel.
int Linux_Will_Need(int fd, uint64_t pos, uint64_t len) {
    if (fd < 0 || len == 0 || pos > static_cast<uint64_t>(INT64_MAX) ||
        len > static_cast<uint64_t>(INT64_MAX) - pos) {
        return -1;
    }
    return posix_fadvise64(fd, static_cast<off64_t>(pos), static_cast<off64_t>(len),
                           POSIX_FADV_WILLNEED) == 0
               ? 0
               : -1;
}

const CardOps kLinuxOps = {
    Linux_Open,     Linux_Close,       Linux_Read_At,      Linux_Write_At, Linux_Flush,
    Linux_Sync_All, Linux_Sector_Size, Linux_Size_Sectors, Linux_Geometry, Linux_Reread_Partitions,
    Linux_Try_Lock, Linux_Unlock,      Linux_Will_Need,
};

}  // namespace

const CardOps &Linux_Card_Ops() { return kLinuxOps; }

void Set_Linux_Card_Read_Only(bool read_only) {
    open_read_only.store(read_only, std::memory_order_relaxed);
}

}  // namespace vok
