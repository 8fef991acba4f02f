/*
 * Answers yes-or-no questions about mounted file systems and files through a command's status, 0
 * for yes and -1 for no. Cmd_Fat32 takes the KiB that Fat_Capacity gets through Fat_Capacity_Kib,
 * and Cmd_Cmp hands its two paths to Compare_Files.
 */
#include "vokctl/host_commands.h"

#include <sys/statvfs.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "ini/ini.h"
#include "root/root.h"
#include "vokctl/commands.h"

namespace vokctl {

uint32_t Fat_Capacity(const char *path) {
    struct statvfs sfs {};
    if (statvfs(path, &sfs) != 0) {
        std::puts("statvfs error");
        return 0;
    }
    std::printf("sfs.f_bsize = %d, sfs.f_blocks = %d\n", static_cast<int>(sfs.f_bsize),
                static_cast<int>(sfs.f_blocks));
    return Fat_Capacity_Kib(sfs.f_bsize, sfs.f_blocks);
}

uint32_t Fat_Capacity_Kib(uint64_t bsize, uint64_t blocks) {
    // Dividing first drops the remainder: 3000 blocks of 512 bytes give 512 * 2 = 1024 KiB.
    uint64_t kib = bsize < 1024 ? bsize * (blocks / 1024) : (bsize / 1024) * blocks;
    return static_cast<uint32_t>(kib);
}

bool Compare_Files(const char *path_a, const char *path_b) {
    std::FILE *b = std::fopen(path_b, "rbe");
    if (b == nullptr) return false;
    std::FILE *a = std::fopen(path_a, "rbe");
    if (a == nullptr) {
        std::fclose(b);
        return false;
    }
    constexpr size_t kBlock = 8192;
    auto buf_a = std::make_unique<char[]>(kBlock);
    auto buf_b = std::make_unique<char[]>(kBlock);
    bool same = true;
    for (;;) {
        size_t na = std::fread(buf_a.get(), 1, kBlock, a);
        size_t nb = std::fread(buf_b.get(), 1, kBlock, b);
        // A file that opens but cannot be read (a directory, an I/O error)
        // fails as one that does not open: no message, not equal.
        if (std::ferror(a) || std::ferror(b)) {
            same = false;
            break;
        }
        // The counts are compared first, so memcmp sees only bytes that both reads filled.
        if (na != nb || std::memcmp(buf_a.get(), buf_b.get(), na) != 0) {
            std::puts("diff detected!!");
            same = false;
            break;
        }
        // Both counts are equal here, so a short read ends both files; a size that is a multiple
        // of 8192 takes one more round, reading 0 and 0.
        if (na < kBlock) break;
    }
    std::fclose(a);
    std::fclose(b);
    return same;
}

int Cmd_Fat32(int, char **argv) {
    uint32_t cap = Fat_Capacity(vok::Root_Path(vok::kFatMountPath).c_str()) / 1024;
    int value = vok::Parse_Atoi(argv[1]);
    std::printf("cap = %d / %d MBytes\n", static_cast<int>(cap), value);
    // Widened to signed 64 bits, so that a negative argument does not turn into a large unsigned
    // number in the comparisons.
    int64_t c = cap;
    bool result = false;
    switch (argv[0][0]) {
        case '=': result = c == value; break;
        case '>': result = c > value; break;
        case '<': result = c < value; break;
        default: break;
    }
    return result ? 0 : -1;
}

int Cmd_Cmp(int, char **argv) { return Compare_Files(argv[0], argv[1]) ? 0 : -1; }

}  // namespace vokctl
