// Instructions per payload byte, counted under callgrind: T_Enc of a
// two-track stream against memcpy of the same packets into a GOP-sized
// buffer. The script runs each at two sizes and takes the difference, so
// that start-up work cancels out.
//
// Usage: enc_cost enc|memcpy MIB   (enc records on the card under VOK_ROOT)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vok/vok.h"

namespace {

constexpr uint32_t kGop = 1u << 20;
constexpr uint32_t kFrame = 16u << 10;

// The packet sizes of one GOP: a key frame of each track, then frames.
std::vector<uint32_t> Gop_Packets() {
    std::vector<uint32_t> p{kGop / 8, kGop / 16};
    uint32_t in_gop = kGop / 8 + kGop / 16 + 40;
    while (in_gop + kFrame + 20 <= kGop) {
        p.push_back(kFrame);
        in_gop += kFrame + 20;
    }
    return p;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    const bool enc = std::strcmp(argv[1], "enc") == 0;
    const uint64_t total = std::strtoull(argv[2], nullptr, 10) << 20;
    static std::vector<uint8_t> payload(kGop, 0x3c);
    static std::vector<uint8_t> gop(kGop + 4096);
    const std::vector<uint32_t> packets = Gop_Packets();
    if (enc) {
        if (!T_Check() || !T_Init(4, 0, kGop + (64u << 10))) return 1;
        F_INFO info{};
        Set_File_Info(info);
        if (!T_Start(1, "R01_20260103_000001")) return 1;
    }
    uint64_t done = 0;
    while (done < total) {
        uint32_t off = 0;
        for (size_t i = 0; i < packets.size(); i++) {
            const uint8_t track = i == 1 ? 1 : static_cast<uint8_t>(i % 2);
            const uint8_t key = i < 2 ? 1 : 0;
            if (enc) {
                if (!T_Enc(1, track, 2, key, packets[i], payload.data(), 0, 0, 0)) return 1;
            } else {
                std::memcpy(gop.data() + off, payload.data(), packets[i]);
                asm volatile("" : : "r"(gop.data()) : "memory");
            }
            off += packets[i];
            done += packets[i];
        }
    }
    if (enc) {
        T_Stop(1, " ");
        Free_T_Edata();
    }
    return 0;
}
