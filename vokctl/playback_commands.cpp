// The listing and playback commands: list prints the files of one stream
// that are still on the card, read plays one file back packet by packet.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "vok/chain/stream_state.h"
#include "vok/engine/engine.h"
#include "vok/vok.h"
#include "vok/vok_layout.h"
#include "vokctl/commands.h"

namespace vokctl {
namespace {

// Buffer sizes of read: the GPS record's general buffer (with a byte for a
// terminating NUL) and the user data.
constexpr size_t kGeneralBytes = 2048 + 1;
constexpr uint32_t kUserBytes = 1024000;

// read loads GOPs of the largest packet data a recorder may give a GOP
// (T_Init's upper limit), whatever limit the card was recorded with, and
// its packet buffer is one byte larger than that: the reader copies a
// packet only when its length is below the buffer's capacity, so every
// packet of every GOP on the card is delivered.
constexpr uint32_t kReadEdataSize = vok::kMaxEdataSize;
constexpr uint32_t kPacketBytes = kReadEdataSize + 1;

// What T_PB_Read leaves in an output it does not set: a step that sets
// them sets all of them (the track is not printed).
constexpr uint8_t kUnset = 0xFF;

}  // namespace

// A damaged zone table is said first; the files are then listed by the
// zones standing in for it, if any, and the command fails.
int Cmd_List(int, char **argv) {
    const auto mode = static_cast<uint8_t>(std::atoi(argv[0]) & 0xFF);
    const int damaged = Say_Zone_Table_Damage();
    if (damaged == 2) return -1;
    const uint32_t n = Get_File_List(mode);
    std::vector<char[40]> names(n);
    std::vector<ListItem> items(n);
    std::vector<uint32_t> slots(n);
    const uint32_t k = Read_File_List(mode, n, names.data(), items.data(), slots.data());
    for (uint32_t i = 0; i < k && i < n; i++) {
        char name[VOK_TERM_TEXT_SIZE(sizeof names[i])];
        vok_term_text(name, sizeof name, names[i], sizeof names[i], 0);
        std::printf("[%d][%03d] %s %6d %6d\n", mode, static_cast<int>(i), name,
                    static_cast<int>(items[i].total_size), static_cast<int>(items[i].duration));
    }
    return damaged != 0 ? -1 : 0;
}

// Plays the file back until the reader reports the end of the record
// ("Play back end ", exit 0) or a card failure (the read/write error line,
// exit -1). A card whose identity check fails exits 0 after "T_Check Fail ".
// A file whose recording the ring has recorded over (its entry is there,
// its first GOP is another's) is not played: one line, exit -1.
// A packet the reader passed over because it did not fit the packet buffer
// (placeholder values, size 0), or as damaged (T_PB_Passed_Over), makes the
// end a failure: "Play back end ", then a line with their number, exit -1.
int Read_File_Packets(const char *name, uint32_t packet_bytes) {
    const uint8_t mode = vok_stream_of_name(name);
    std::puts("Play back start  ");
    std::printf("mode : %d\n", mode);

    // Before the first playback open (the information read's), so that
    // T_Edata is made this large at once.
    vok::Streams_State().T_Edata.edata_size = kReadEdataSize;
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
    // A damaged zone table is said; the file is played back by the zones
    // standing in for it, if any, and the command fails.
    const int table_damage = Say_Zone_Table_Damage();
    if (table_damage == 2) {
        vok::Drop_T_Edata();
        return -1;
    }
    {
        auto entry = std::make_unique<uint8_t[]>(VOK_ENTRY_BYTES);
        if (Find_File_Entry(mode, name, entry.get()) == VOK_FILE_RECORDED_OVER) {
            std::printf("%s was recorded over: its recording is no longer on the card\n", name);
            vok::Drop_T_Edata();
            return -1;
        }
    }
    std::printf("[VOK2] T_PB_Init %d\n", T_PB_Init());
    T_PB_Seek(mode, Find_File_Start(mode, name));

    // Not zero-filled: only the pages the packets reach are touched.
    std::unique_ptr<uint8_t[]> packet(new uint8_t[packet_bytes]);
    uint8_t f_type = 0, p_type = 0;
    uint32_t aux1 = 0;
    uint32_t too_large = 0;
    while (Get_Io_Error() == 0) {
        uint32_t size = packet_bytes;
        uint8_t t = kUnset, f = kUnset, p = kUnset;
        uint32_t a = 0;
        const int rtn = T_PB_Read(&t, &f, &p, &size, packet.get(), &a);
        if (t != kUnset) {
            f_type = f;
            p_type = p;
            aux1 = a;
            // A delivered packet is never empty: size 0 is the placeholder.
            if (rtn == VOK_PB_STEP && size == 0) too_large++;
        }
        std::printf("[%d][%d] Get f_type = %d, p_type = %d ,Size = %d\n", rtn,
                    static_cast<int>(aux1), f_type, p_type, static_cast<int>(size));
        if (rtn == VOK_PB_END) {
            T_PB_Stop();
            vok::Drop_T_Edata();
            const uint32_t damaged = T_PB_Passed_Over();
            std::puts("Play back end ");
            if (too_large == 0 && damaged == 0) return table_damage != 0 ? -1 : 0;
            if (too_large != 0) {
                std::printf(
                    "Play back incomplete: %u packets larger than the %u-byte buffer not read\n",
                    too_large, packet_bytes);
            }
            if (damaged != 0) {
                std::printf("Play back incomplete: %u damaged packets passed over\n", damaged);
            }
            return -1;
        }
        if (rtn == VOK_PB_FAILED) break;  // a failed read, or no card handle
    }
    std::puts(" Vok Read/Write   Error , Check SD Card  ");
    T_PB_Stop();
    vok::Drop_T_Edata();
    return -1;
}

int Cmd_Read(int, char **argv) { return Read_File_Packets(argv[0], kPacketBytes); }

}  // namespace vokctl
