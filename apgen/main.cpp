// apgen: writes the Wi-Fi access point's configuration, naming the network
// after the last three characters of the unit's serial number.
//
// The serial comes from the settings text in the flash partition
// /dev/mtd3 (section "trivenkolm", else "blackbox", key "serial"). The
// program takes no arguments, prints nothing of its own and always exits 0.
#include <cstdio>
#include <cstring>
#include <string>

#include "ini/ini.h"
#include "root/root.h"

namespace {

constexpr const char *kSerialSections[] = {"trivenkolm", "blackbox"};
constexpr const char *kSerialKey = "serial";
constexpr unsigned kSerialBuffer = 64;  // serials of up to 63 characters
constexpr size_t kNumberDigits = 3;

// Network number of a serial: its last three characters read as a decimal
// number (atoi rules); 0 for a serial shorter than three characters.
int Network_Number(const char *serial) {
    size_t len = std::strlen(serial);
    if (len < kNumberDigits) return 0;
    return vok::Parse_Atoi(serial + len - kNumberDigits);
}

// Looks the serial up in each section in turn; the first section that holds
// an acceptable serial decides. Returns 0 when none does.
int Find_Network_Number(const std::string &flash) {
    for (const char *section : kSerialSections) {
        char serial[kSerialBuffer];
        if (vok::Ini_Get(flash.c_str(), section, kSerialKey, serial, sizeof serial))
            return Network_Number(serial);
    }
    return 0;
}

// Writes the daemon's file; a file that cannot be created is skipped and
// later write errors are ignored.
void Write_Hostapd_Conf(const std::string &path, int number) {
    std::FILE *f = std::fopen(path.c_str(), "we");
    if (f == nullptr) return;
    std::fputs("interface=wlan0\n", f);
    std::fprintf(f, "ssid=blackbox_%03d\n", number);
    std::fputs("channel=9\n", f);
    std::fputs("ieee80211n=1\n", f);
    std::fputs("hw_mode=g\n", f);
    std::fputs("max_num_sta=3\n", f);
    std::fputs("require_ht=1\n", f);
    std::fputs("ht_capab=[HT40-][SHORT-GI-20][SHORT-GI-40]\n", f);
    std::fclose(f);
}

}  // namespace

int main() {
    int number = Find_Network_Number(vok::Root_Path(vok::kSettingsFlashPath));
    Write_Hostapd_Conf(vok::Root_Path(vok::kHostapdConfPath), number);
    std::fflush(stdout);
    return 0;
}
