// apgen: writes the Wi-Fi access point's configuration, naming the network
// after the last three characters of the unit's serial number.
//
// The serial comes from the settings text in the flash partition
// /dev/mtd3 (section "trivenkolm", else "blackbox", key "serial"). When
// those settings hold a passphrase (key "passphrase", the first of the two
// sections holding the key decides), the network is WPA2-protected with it;
// a passphrase that is not 8 to 63 printable ASCII characters is not used
// and said in one line on standard error (the network then stays open).
// The passphrase itself is never printed. The program takes no arguments,
// prints nothing else of its own and always exits 0.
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
constexpr const char *kPassphraseKey = "passphrase";
// WPA2's passphrase rule: 8 to 63 characters, each printable ASCII.
constexpr size_t kPassphraseMin = 8;
constexpr size_t kPassphraseMax = 63;
// A buffer for any value the reader can return (its lines are shorter), so
// that an over-long passphrase is seen and reported rather than missed.
constexpr unsigned kPassphraseBuffer = vok::kIniLineBuffer;

// The passphrase the network uses: empty when there is none.
struct Passphrase {
    char text[kPassphraseBuffer] = {};
    bool Set() const { return text[0] != '\0'; }
};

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

// Why a passphrase cannot be used, or nullptr when it can.
const char *Passphrase_Fault(const char *text) {
    size_t len = std::strlen(text);
    if (len < kPassphraseMin) return "shorter than 8 characters";
    if (len > kPassphraseMax) return "longer than 63 characters";
    for (size_t i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7E) return "not all printable ASCII characters";
    }
    return nullptr;
}

// The passphrase of the first section that holds the key; a faulty one is
// said on standard error (without its text) and not used.
Passphrase Find_Passphrase(const std::string &flash) {
    Passphrase found;
    for (const char *section : kSerialSections) {
        if (!vok::Ini_Get_Quiet(flash.c_str(), section, kPassphraseKey, found.text,
                                sizeof found.text))
            continue;
        if (const char *fault = Passphrase_Fault(found.text)) {
            std::fflush(stdout);
            std::fprintf(stderr,
                         "apgen: passphrase in section %s of %s not used (%s; 8 to 63 "
                         "printable ASCII characters needed): the network stays open\n",
                         section, flash.c_str(), fault);
            found.text[0] = '\0';
        }
        return found;
    }
    return found;
}

// Writes the daemon's file; a file that cannot be created is skipped and
// later write errors are ignored. With a passphrase, WPA2 (CCMP) lines
// follow the eight of an open network.
void Write_Hostapd_Conf(const std::string &path, int number, const Passphrase &passphrase) {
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
    if (passphrase.Set()) {
        std::fputs("wpa=2\n", f);
        std::fputs("wpa_key_mgmt=WPA-PSK\n", f);
        std::fputs("rsn_pairwise=CCMP\n", f);
        std::fprintf(f, "wpa_passphrase=%s\n", passphrase.text);
    }
    std::fclose(f);
}

}  // namespace

int main() {
    const std::string flash = vok::Root_Path(vok::kSettingsFlashPath);
    int number = Find_Network_Number(flash);
    Passphrase passphrase = Find_Passphrase(flash);
    Write_Hostapd_Conf(vok::Root_Path(vok::kHostapdConfPath), number, passphrase);
    std::fflush(stdout);
    return 0;
}
