// The card backend: the one table of operations through which every card
// transfer passes.
//
// Only the sector I/O layer (io.cpp) calls these operations. The default
// table drives the Linux device: one lseek64 and one read or write per
// transfer, no buffering, no retry. Tests install an in-memory card.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vok {

// Heads and sectors per track as the device reports them (HDIO_GETGEO).
struct CardGeometry {
    uint8_t heads;
    uint8_t sectors;
    uint16_t cylinders;
    unsigned long start;
};

// The unit card positions are counted in: a transfer at sector s, offset o
// starts at byte s * kCardSectorBytes + o.
inline constexpr uint32_t kCardSectorBytes = 512;

// Result of read_at / write_at when the seek itself failed.
inline constexpr long kCardSeekFailed = -2;

struct CardOps {
    // Returns a handle > 0, or a negative value when the card cannot be opened.
    int (*open)(const char *path);
    void (*close)(int handle);
    // Seek to byte pos, then one transfer of len bytes. Returns the bytes
    // moved (possibly short), -1 when the transfer failed, kCardSeekFailed
    // when the seek failed.
    long (*read_at)(int handle, uint64_t pos, void *buf, size_t len);
    long (*write_at)(int handle, uint64_t pos, const void *buf, size_t len);
    // Makes the card's written data durable. Returns 0 on success.
    int (*flush)(int handle);
    // Machine-wide flush of all file systems and devices (sync).
    void (*sync_all)();
    // Block-device queries; each returns 0 on success, -1 when the request
    // does not apply or failed.
    int (*sector_size)(int handle, int *out);             // BLKSSZGET
    int (*size_sectors)(int handle, unsigned long *out);  // BLKGETSIZE64 / 512
    int (*geometry)(int handle, CardGeometry *out);       // HDIO_GETGEO
    int (*reread_partitions)(int handle);                 // BLKRRPART
    // Exclusive use of the card against other programs. try_lock takes the
    // lock on the card at path without waiting and returns a lock handle
    // >= 0, held until unlock (or until the process ends); kCardLockBusy
    // while another holder has it; kCardLockNone when there is nothing to
    // lock (no card at path, or the card takes no locks). The lock is the
    // card's, not the path's: every path to one card meets one lock.
    int (*try_lock)(const char *path);
    void (*unlock)(int lock);
    // A hint, no transfer: bytes [pos, pos + len) are about to be read, so
    // the card may begin reading them now (into the system's cache) while
    // the caller does other work. Moves no data into the caller's memory
    // and changes nothing on the card. Returns 0 when the hint was taken,
    // -1 otherwise. May be null: a backend without read-ahead.
    int (*will_need)(int handle, uint64_t pos, uint64_t len);
};

inline constexpr int kCardLockBusy = -1;
inline constexpr int kCardLockNone = -2;

// The Linux device backend. A regular file (a card image) acts as a plain
// disk of fixed size, the file's length when it was opened: a transfer that
// would pass that end moves only what fits (short), one that starts at or
// past it fails, so the image never grows. Its queries answer sector size
// 512, the size at open, no geometry, and a partition-table re-read that
// succeeds at once.
//
// Its card lock is keyed by the card: a card image by its inode (every hard
// or symbolic link to it meets one lock), a block device by its device
// number (every device node of it, made by the kernel, by mknod or as a
// /dev/disk/by-* alias, meets one lock file, vok-card.bMAJOR.MINOR in
// /var/lock under the host root). A loop device and the image behind it
// are two cards to the kernel (two device numbers, or an inode); the lock
// of a loop device takes the image's lock too, so a program on the image
// and one on the loop device meet. The lock of a loop device set up over
// only part of an image still takes the whole image's.
const CardOps &Linux_Card_Ops();

// From now on the Linux backend opens every card read-only (O_RDONLY):
// a card image of mode 0444 or a read-only device opens, and nothing can
// be written through its handles. Handles already open keep their mode.
void Set_Linux_Card_Read_Only(bool read_only);

// Installs ops as the card backend; nullptr restores the Linux backend.
// The table must outlive its use.
void Set_Card_Ops(const CardOps *ops);

}  // namespace vok
