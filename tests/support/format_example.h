// The worked format example shared by the library and command-line tests:
// a card of 15,558,144 KiB formatted with the default ratios 4 2 3 1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vok::test {

inline constexpr uint64_t kExampleCardKib = 15558144;
inline constexpr uint64_t kExampleCardBytes = kExampleCardKib * 1024;

// What Fs_Format prints for the example card, in order.
inline std::vector<std::string> Example_Format_Lines() {
    return {
        "format _start",
        "Set_T_Check _start",
        "   d_size = 31116288",
        "useful disk size = 31100000",
        "event start = 400000, stop = 6220000, ",
        "normal start = 6230000, stop = 18670000  ",
        "parking start = 18680000, stop = 28010000,",
        "reserv start = 28020000,stop = 31100000",
        "Clear_Block_Zone _start",
        "Clear_List_Zone _start",
        "Init_Start_Gop _start",
        "Init_Start_Gop _start",
        "Init_Start_Gop _start",
        "Init_Start_Gop _start",
        "### VOK System Format Ok ###",
    };
}

}  // namespace vok::test
