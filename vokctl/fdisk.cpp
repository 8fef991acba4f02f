#include <cstdio>

#include "ini/settings.h"
#include "vok/vok.h"
#include "vokctl/commands.h"

namespace vokctl {

// Writes the card's partition table with one 100 MiB FAT partition; the FAT
// file system itself is made by the library's Fs_Fatdisk, not here. Further
// words are ignored.
int Cmd_Fdisk(int, char **) {
    constexpr int kFatMiB = 100;
    vok::Load_Identity_Settings();
    if (Fs_Partdisk(kFatMiB)) {
        std::puts("Fs_Partdisk( ) done ");
        return 0;
    }
    std::puts("Fs_Partdisk( ) error ");
    return -1;
}

}  // namespace vokctl
