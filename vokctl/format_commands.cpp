// format, ini_format and ini_check_ratio: prepare a card with capacity
// ratios from the command line, the built-in defaults or an INI file, and
// tell a start-up script whether the card's ratios match an INI file.
#include <cstdint>
#include <cstdio>

#include "ini/ini.h"
#include "ini/settings.h"
#include "vok/maint/format.h"
#include "vok/vok.h"
#include "vokctl/commands.h"

namespace vokctl {
namespace {

// Ratios in tenths, in the order normal, event, parking, manual.
struct Ratios {
    uint8_t normal, event, parking, manual;
};

constexpr Ratios kDefaultRatios = {4, 2, 3, 1};

// Loads the identity and formats with layout flag 0; prints the result line.
int Format_With(const Ratios &r) {
    vok::Load_Identity_Settings();
    if (Fs_Format(r.normal, r.event, r.parking, r.manual, 0)) {
        std::puts("Fs_Format( ) done ");
        return 0;
    }
    std::puts("Fs_Format( ) error ");
    return -1;
}

}  // namespace

// Exactly four numbers replace the defaults (low 8 bits of each); any other
// count keeps them, silently. The ratios are not checked here: the format
// applies its own rule.
int Cmd_Format(int argc, char **argv) {
    Ratios r = kDefaultRatios;
    if (argc == 4) {
        r.normal = static_cast<uint8_t>(vok::Parse_Atoi(argv[0]));
        r.event = static_cast<uint8_t>(vok::Parse_Atoi(argv[1]));
        r.parking = static_cast<uint8_t>(vok::Parse_Atoi(argv[2]));
        r.manual = static_cast<uint8_t>(vok::Parse_Atoi(argv[3]));
    }
    return Format_With(r);
}

int Cmd_Ini_Format(int, char **argv) {
    const char *path = argv[0];
    Ratios r{};
    if (!vok::Load_Ratio_Settings(path, &r.normal, &r.event, &r.parking, &r.manual)) {
        std::printf("Read INI Failed %s\n", path);
        std::puts("Wrong Command");
        return -1;
    }
    std::printf("ini[%d:%d:%d:%d]\n", r.normal, r.event, r.parking, r.manual);
    return Format_With(r);
}

// 0 when the card's ratios equal the INI file's, or when the INI file cannot
// be used; -1 when they differ. A card without a ZoneTable reads as 0:0:0:0.
int Cmd_Ini_Check_Ratio(int, char **argv) {
    const char *path = argv[0];
    Ratios sd{};
    vok::Get_Zone_Ratio(&sd.event, &sd.normal, &sd.parking, &sd.manual);
    Ratios ini{};
    if (!vok::Load_Ratio_Settings(path, &ini.normal, &ini.event, &ini.parking, &ini.manual)) {
        std::printf("Read INI Failed %s\n", path);
        return 0;
    }
    std::printf("sd[%d:%d:%d:%d] ini[%d:%d:%d:%d]\n", sd.normal, sd.event, sd.parking, sd.manual,
                ini.normal, ini.event, ini.parking, ini.manual);
    if (sd.normal == ini.normal && sd.event == ini.event && sd.parking == ini.parking &&
        sd.manual == ini.manual) {
        std::puts("Ratio is not changed");
        return 0;
    }
    std::puts("Ratio is changed");
    return -1;
}

}  // namespace vokctl
