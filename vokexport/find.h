// Finding VOK cards: which block devices carry one (--find), and why a
// card cannot be opened, in one line that names the fix.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace vokexport {

// Why the card at path cannot be opened for reading, as one line without
// "vokexport: "; "" when it opens. missing: there is nothing at path. A
// card the user may not read names the fix: sudo, or the group that owns
// it when that group may read it, e.g.
//   cannot read /dev/sdb: permission denied; run with sudo, or join the
//   group that owns it (disk)
std::string Open_Problem(const char *path, bool *missing);

// The size in bytes of the card at path: a block device's as the device
// tells it (BLKGETSIZE64), a file's length; 0 when it cannot be had.
uint64_t Card_Bytes(const char *path);

// Whether a /sys/block name is one --find looks at: loop*, sd*, mmcblk*.
bool Find_Looks_At(const char *name);

// Lists the block devices of sys_block (a folder laid out as /sys/block)
// whose card header carries the library's name, one block per card on
// out, devices under dev (e.g. "/dev"); a device it may not read is listed
// with the fix. Each device is looked at in a process of its own. Returns
// the exit status: 0 when a card was listed, 1 otherwise (with a line on
// err).
int Find_Cards(std::FILE *out, std::FILE *err, const std::string &sys_block,
               const std::string &dev);

}  // namespace vokexport
