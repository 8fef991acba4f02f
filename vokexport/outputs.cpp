#include "outputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace vokexport {
namespace {

// Bytes a small output file (the GPS text, the route, info.json) collects
// in its stdio buffer before it writes.
constexpr size_t kOutBuffer = 64u << 10;
// Bytes a direct file written piece by piece (the G-sensor block)
// collects before it writes. The tracks are not copied at all: their
// packets stay in the reader's GOP buffer and go out in one gathering
// write per file and GOP (Hold, Write_Held).
constexpr size_t kTrackBuffer = 512u << 10;
// The pieces one gathering write takes at most (the system's IOV_MAX).
constexpr int kMaxPieces = 1024;

// The names of an export's files besides its tracks.
constexpr const char *kFixedOutputs[] = {"gps.nmea", "route.gpx", "gsensor.bin",
                                         "user.bin", "info.json", "index.html"};

// Writes all iov's bytes to fd, whatever the writes take at a time.
bool Write_All(int fd, iovec *iov, size_t count) {
    while (count > 0) {
        const ssize_t n = writev(fd, iov, static_cast<int>(std::min<size_t>(count, kMaxPieces)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto left = static_cast<size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            iov++;
            count--;
        }
        if (count > 0) {
            iov->iov_base = static_cast<uint8_t *>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

// A direct file's collected bytes and the pieces held behind them, in one
// gathering write.
bool Flush_Direct(Out &o) {
    if (o.used == 0 && o.held.empty()) return true;
    o.held.insert(o.held.begin(), iovec{o.collected.data(), o.used});
    const bool ok = Write_All(o.fd, o.held.data(), o.held.size());
    o.held.clear();
    o.used = 0;
    return ok;
}

// A direct file's collected bytes and then data: collected when they fit
// (the buffer goes out once full), else written together with it.
bool Write_Direct(Out &o, const void *data, size_t n) {
    if (o.held.empty() && o.used + n < kTrackBuffer) {
        if (o.collected.empty()) o.collected.resize(kTrackBuffer);
        std::memcpy(o.collected.data() + o.used, data, n);
        o.used += n;
        return true;
    }
    o.held.push_back({const_cast<void *>(data), n});
    return Flush_Direct(o);
}

// The error line of a write to o that failed.
void Write_Failed(OutputFolder &j, const Out &o, int error) {
    std::snprintf(j.error, sizeof j.error, "cannot write %s/%s: %s", j.dir.c_str(), o.name.c_str(),
                  std::strerror(error));
    j.failed = true;
}

}  // namespace

bool Open_Out(OutputFolder &j, Out &o) {
    if (o.f != nullptr || o.fd >= 0) return true;
    if (j.failed) return false;
    const int fd = openat(j.dir_fd, o.name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 && o.direct) {
        o.fd = fd;
        o.used = 0;
        return true;
    }
    if (fd >= 0) o.f = fdopen(fd, "wb");
    if (o.f != nullptr) {
        o.buffer.resize(kOutBuffer);
        std::setvbuf(o.f, o.buffer.data(), _IOFBF, o.buffer.size());
    }
    if (o.f == nullptr) {
        std::snprintf(j.error, sizeof j.error, "cannot create %s/%s: %s", j.dir.c_str(),
                      o.name.c_str(), std::strerror(errno));
        if (fd >= 0) close(fd);
        j.failed = true;
        return false;
    }
    return true;
}

bool Hold(OutputFolder &j, Out &o, const void *data, size_t n) {
    if (!Open_Out(j, o)) return false;
    if (n > 0) o.held.push_back({const_cast<void *>(data), n});
    o.bytes += n;
    return true;
}

bool Write(OutputFolder &j, Out &o, const void *data, size_t n) {
    if (!Open_Out(j, o)) return false;
    const bool written = o.direct ? Write_Direct(o, data, n) : std::fwrite(data, 1, n, o.f) == n;
    if (n > 0 && !written) {
        Write_Failed(j, o, errno);
        return false;
    }
    o.bytes += n;
    return true;
}

bool Close_Out(OutputFolder &j, Out &o) {
    if (o.fd >= 0) {
        bool ok = Flush_Direct(o);
        const int saved = errno;
        ok = close(o.fd) == 0 && ok;
        o.fd = -1;
        std::vector<uint8_t>().swap(o.collected);
        if (!ok && !j.failed) {
            std::snprintf(j.error, sizeof j.error, "cannot write %s/%s: %s", j.dir.c_str(),
                          o.name.c_str(), std::strerror(saved));
            j.failed = true;
        }
        return ok;
    }
    if (o.f == nullptr) return true;
    const bool ok = std::fflush(o.f) == 0 && !std::ferror(o.f);
    const int saved = errno;
    std::fclose(o.f);
    o.f = nullptr;
    std::vector<char>().swap(o.buffer);
    if (!ok && !j.failed) {
        std::snprintf(j.error, sizeof j.error, "cannot write %s/%s: %s", j.dir.c_str(),
                      o.name.c_str(), std::strerror(saved));
        j.failed = true;
    }
    return ok;
}

bool Write_Held(OutputFolder &j, Out &o) {
    if (o.fd < 0 || o.held.empty()) return !j.failed;
    if (!Flush_Direct(o) && !j.failed) Write_Failed(j, o, errno);
    o.held.clear();
    return !j.failed;
}

// Every name an export may write into its folder; nothing else there is
// ever removed.
std::vector<std::string> Output_Names() {
    std::vector<std::string> names(std::begin(kFixedOutputs), std::end(kFixedOutputs));
    for (unsigned t = 0; t < kReaderTracks; t++) {
        names.push_back("track" + std::to_string(t) + ".h264");
        names.push_back("track" + std::to_string(t) + ".media");
    }
    for (unsigned t = 0; t < kMp4Tracks; t++) names.push_back("track" + std::to_string(t) + ".mp4");
    return names;
}

bool Is_Output_Name(std::string_view n) {
    for (const std::string &o : Output_Names()) {
        if (n == o) return true;
    }
    return false;
}

// Removes from the folder dir_fd every name an export writes.
void Remove_Outputs(int dir_fd) {
    for (const std::string &n : Output_Names()) unlinkat(dir_fd, n.c_str(), 0);
}

}  // namespace vokexport
