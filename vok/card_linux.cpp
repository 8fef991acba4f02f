#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>

#include "vok/card.h"

namespace vok {
namespace {

bool Is_Regular(int fd) {
    struct stat64 st {};
    return fstat64(fd, &st) == 0 && S_ISREG(st.st_mode);
}

int Linux_Open(const char *path) { return open64(path, O_RDWR); }

void Linux_Close(int fd) { close(fd); }

long Linux_Read_At(int fd, uint64_t pos, void *buf, size_t len) {
    if (lseek64(fd, static_cast<off64_t>(pos), SEEK_SET) == -1) return kCardSeekFailed;
    return static_cast<long>(read(fd, buf, len));
}

long Linux_Write_At(int fd, uint64_t pos, const void *buf, size_t len) {
    if (lseek64(fd, static_cast<off64_t>(pos), SEEK_SET) == -1) return kCardSeekFailed;
    return static_cast<long>(write(fd, buf, len));
}

int Linux_Flush(int fd) { return fdatasync(fd); }

void Linux_Sync_All() { sync(); }

int Linux_Sector_Size(int fd, int *out) {
    if (Is_Regular(fd)) {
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
    if (Is_Regular(fd)) {
        struct stat64 st {};
        if (fstat64(fd, &st) != 0 || st.st_size < 0) return -1;
        const uint64_t sectors = static_cast<uint64_t>(st.st_size) / 512;
        if (sectors > std::numeric_limits<unsigned long>::max()) return -1;
        *out = static_cast<unsigned long>(sectors);
        return 0;
    }
    return ioctl(fd, BLKGETSIZE, out) == 0 ? 0 : -1;
}

int Linux_Geometry(int fd, CardGeometry *out) {
    if (Is_Regular(fd)) return -1;
    struct hd_geometry geo {};
    if (ioctl(fd, HDIO_GETGEO, &geo) != 0) return -1;
    out->heads = geo.heads;
    out->sectors = geo.sectors;
    out->cylinders = geo.cylinders;
    out->start = geo.start;
    return 0;
}

int Linux_Reread_Partitions(int fd) {
    if (Is_Regular(fd)) return 0;
    return ioctl(fd, BLKRRPART) == 0 ? 0 : -1;
}

const CardOps kLinuxOps = {
    Linux_Open,        Linux_Close,       Linux_Read_At,      Linux_Write_At,
    Linux_Flush,       Linux_Sync_All,    Linux_Sector_Size,  Linux_Size_Sectors,
    Linux_Geometry,    Linux_Reread_Partitions,
};

}  // namespace

const CardOps &Linux_Card_Ops() { return kLinuxOps; }

}  // namespace vok
