// Small pieces the benchmark programs share: the clock, medians, the
// modelled SD card, the page cache, the library's lines silenced, and host roots with a sparse
// card image.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vok/vok.h"

namespace vok_bench {

using Clock = std::chrono::steady_clock;

inline double Seconds_Since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

inline double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The modelled SD card: each transfer costs a fixed access time plus its
// bytes at a fixed rate.
inline constexpr double kSdAccessMs = 0.7;
inline constexpr double kSdBytesPerSecond = 20e6;  // 20 MB/s
inline double Sd_Ms(long transfers, uint64_t bytes) {
    return static_cast<double>(transfers) * kSdAccessMs +
           static_cast<double>(bytes) / kSdBytesPerSecond * 1e3;
}

// Writes back dirty pages and drops the page cache: what follows reads
// from the disk under the image. False where that is not allowed.
inline bool Drop_Caches() {
    sync();
    FILE *f = std::fopen("/proc/sys/vm/drop_caches", "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs("3\n", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

// Silences the library's lines (standard output) around fn.
template <typename Fn>
auto Quiet(Fn fn) {
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    auto r = fn();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return r;
}

// A host root work/name with a sparse card image of gib GiB, formatted
// (normal 40, event 20, parking 30, manual 10 per cent); VOK_ROOT names
// it. Empty when the image could not be made or formatted.
inline std::string Make_Root(const std::string &work, const char *name, uint64_t gib) {
    const std::string root = work + "/" + name;
    for (const char *d : {"", "/dev", "/proc", "/root", "/mnt", "/mnt/mmc"}) {
        mkdir((root + d).c_str(), 0755);
    }
    const std::string image = root + "/dev/mmcblk0";
    const uint64_t bytes = gib << 30;
    const int fd = open(image.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    if (fd < 0) return "";
    const bool sized = ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    close(fd);
    FILE *p = std::fopen((root + "/proc/partitions").c_str(), "w");
    if (!sized || p == nullptr) return "";
    std::fprintf(p, "major minor  #blocks  name\n\n 179        0 %10llu mmcblk0\n",
                 static_cast<unsigned long long>(bytes / 1024));
    std::fclose(p);
    setenv("VOK_ROOT", root.c_str(), 1);
    if (!Quiet([] { return Fs_Format(40, 20, 30, 10, 0); })) return "";
    return root;
}

}  // namespace vok_bench
