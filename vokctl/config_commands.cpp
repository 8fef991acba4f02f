// The configuration commands: config, config_read, config_write and
// config_erase, and the host files they exchange with the card's blob.
#include "vokctl/config_commands.h"

#include <array>
#include <cstdio>
#include <vector>

#include "vok/maint/config_slot.h"
#include "vok/vok_layout.h"
#include "vokctl/commands.h"

namespace vokctl {
namespace {

// The blob as the commands see it: up to one slot of bytes and a NUL.
using BlobBuffer = std::array<uint8_t, vok::ConfigSlot::kSize + 1>;

// Reads the blob (capacity 2048), NUL-terminates it and prints the header
// line. Returns the blob's size; a failed read counts as 0.
uint32_t Read_And_Show_Header(BlobBuffer &buf) {
    uint32_t size = vok::ConfigSlot::kSize;
    if (!vok::Config_Slot_Read(buf.data(), &size)) size = 0;
    buf[size] = 0;
    std::printf("===== VOK config data [size:%d]=====\n", static_cast<int>(size));
    return size;
}

}  // namespace

size_t Load_Host_File(uint8_t *buf, size_t max, const char *path) {
    std::FILE *f = std::fopen(path, "rbe");
    if (f == nullptr) return 0;
    size_t n = std::fread(buf, 1, max, f);
    std::fclose(f);
    return n;
}

bool Save_Host_File(const char *path, const uint8_t *data, size_t count) {
    std::FILE *f = std::fopen(path, "wbe");
    if (f == nullptr) return false;
    bool ok = std::fwrite(data, 1, count, f) == count;
    return std::fclose(f) == 0 && ok;
}

bool Import_Config_File(const char *path) {
    BlobBuffer buf;
    size_t n = Load_Host_File(buf.data(), vok::ConfigSlot::kSize, path);
    buf[n] = 0;
    std::printf("Read INI Size = %d\n", static_cast<int>(n));
    if (n == 0 || n > kConfigFileMax) return false;
    return vok::WriteVOKConfig(buf.data(), static_cast<uint32_t>(n));
}

int Cmd_Config(int, char **) {
    BlobBuffer buf;
    const uint32_t size = Read_And_Show_Header(buf);
    if (size != 0) {
        // The card's text, its lines kept, its control bytes escaped.
        std::vector<char> text(VOK_TERM_TEXT_SIZE(size_t{size}));
        vok_term_text(text.data(), text.size(), reinterpret_cast<const char *>(buf.data()), size,
                      VOK_TERM_LINES);
        std::puts(text.data());
    }
    return 0;
}

// A host file that cannot be created or written fails the command: the
// status must not claim an export that did not happen.
int Cmd_Config_Read(int, char **argv) {
    BlobBuffer buf;
    uint32_t size = Read_And_Show_Header(buf);
    if (size == 0) return -1;
    return Save_Host_File(argv[0], buf.data(), size) ? 0 : -1;
}

int Cmd_Config_Write(int, char **argv) { return Import_Config_File(argv[0]) ? 0 : -1; }

// The first write zeroes the data area and pushes the old blob into slot B;
// the second empties the blob and pushes the zeroed image into slot B, so
// neither slot keeps the old blob.
int Cmd_Config_Erase(int, char **) {
    static constexpr std::array<uint8_t, vok::ConfigSlot::kSize> kZeros{};
    vok::Config_Slot_Write(kZeros.data(), vok::kConfigMaxWriteLength);
    vok::Config_Slot_Write(kZeros.data(), 0);
    return 0;
}

}  // namespace vokctl
