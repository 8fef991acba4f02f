// Host-side operations of vokctl that need no card.
#pragma once

#include <cstdint>

namespace vokctl {

// Total size in KiB of the file system mounted at path (statvfs), low 32
// bits; 0 (after "statvfs error") when it cannot be queried.
uint32_t Fat_Capacity(const char *path);

// KiB of blocks blocks of bsize bytes as Fat_Capacity counts them: below
// 1024 bytes a block, bsize * (blocks / 1024); otherwise (bsize / 1024) *
// blocks; both truncating, formed in 64 bits, returned as the low 32 bits.
uint32_t Fat_Capacity_Kib(uint64_t bsize, uint64_t blocks);

// True when both files open and hold the same bytes. Streams both in
// 8192-byte blocks; prints "diff detected!!" on a difference. A file that
// cannot be opened or read (a directory among them) gives false silently.
bool Compare_Files(const char *path_a, const char *path_b);

}  // namespace vokctl
