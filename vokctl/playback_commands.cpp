// The listing and playback commands: list prints the files of one stream
// that are still on the card, read plays one file back packet by packet.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "vok/stream_state.h"
#include "vok/vok.h"
#include "vokctl/commands.h"

namespace vokctl {
namespace {

// Buffer sizes of read: the GPS record's general buffer (with a byte for a
// terminating NUL), the user data, and one packet.
constexpr size_t kGeneralBytes = 2048 + 1;
constexpr uint32_t kUserBytes = 1024000;
constexpr uint32_t kPacketBytes = 512000;

uint8_t Mode_Of_Name(const char *name) {
    switch (name[0]) {
        case 'E': return 0;
        case 'R': return 1;
        case 'P': return 2;
        case 'M': return 3;
        default: return 0;
    }
}

}  // namespace

int Cmd_List(int, char **argv) {
    const auto mode = static_cast<uint8_t>(std::atoi(argv[0]) & 0xFF);
    const uint32_t n = Get_File_List(mode);
    std::vector<char[40]> names(n);
    std::vector<ListItem> items(n);
    std::vector<uint32_t> slots(n);
    const uint32_t k = Read_File_List(mode, n, names.data(), items.data(), slots.data());
    for (uint32_t i = 0; i < k && i < n; i++) {
        std::printf("[%d][%03d] %.40s %6d %6d\n", mode, static_cast<int>(i), names[i],
                    static_cast<int>(items[i].total_size), static_cast<int>(items[i].duration));
    }
    return 0;
}

// Plays the file back until the reader reports the end of the record
// ("Play back end ", exit 0) or a card failure (the read/write error line,
// exit -1). A card whose identity check fails exits 0 after "T_Check Fail ".
int Cmd_Read(int, char **argv) {
    const char *name = argv[0];
    const uint8_t mode = Mode_Of_Name(name);
    std::puts("Play back start  ");
    std::printf("mode : %d\n", mode);

    auto general = std::make_unique<uint8_t[]>(kGeneralBytes);
    auto user = std::make_unique<uint8_t[]>(kUserBytes);
    F_INFO info{};
    uint16_t frame0 = 0, frame1 = 0;
    uint32_t sizes[2] = {};
    Get_File_Info(name, &info, &frame0, &frame1, general.get(), user.get(), kUserBytes, sizes);
    std::printf(" frame0 = %d\n", frame0);
    std::printf(" frame1 = %d\n", frame1);

    if (!T_Check()) {
        std::puts("T_Check Fail ");
        return 0;
    }
    std::printf("[VOK2] T_PB_Init %d\n", T_PB_Init());
    T_PB_Seek(mode, Find_File_Start(mode, name));

    auto packet = std::make_unique<uint8_t[]>(kPacketBytes);
    uint8_t track = 0, f_type = 0, p_type = 0;
    uint32_t aux1 = 0;
    while (Get_Io_Error() == 0) {
        uint32_t size = kPacketBytes;
        const int rtn = T_PB_Read(&track, &f_type, &p_type, &size, packet.get(), &aux1);
        std::printf("[%d][%d] Get f_type = %d, p_type = %d ,Size = %d\n", rtn,
                    static_cast<int>(aux1), f_type, p_type, static_cast<int>(size));
        if (rtn == 2) {
            T_PB_Stop();
            vok::Drop_T_Edata();
            std::puts("Play back end ");
            return 0;
        }
        if (rtn == 3) break;  // a failed read, or no card handle
    }
    std::puts(" Vok Read/Write   Error , Check SD Card  ");
    T_PB_Stop();
    vok::Drop_T_Edata();
    return -1;
}

}  // namespace vokctl
