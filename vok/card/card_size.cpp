// The card's size as the system tells it.
#include "vok/card/card_size.h"

#include <cstdio>
#include <cstring>

#include "root/root.h"
#include "vok/card/io.h"

namespace vok {
namespace {

// /proc/partitions: a title line and an empty line, then one line per device.
constexpr long kPartitionsHeaderBytes = 28;
constexpr int kPartitionsLineChars = 198;
constexpr const char *kCardDeviceName = "mmcblk0";

// Skips white space as scanf does before a field.
const char *Skip_Blanks(const char *p) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') p++;
    return p;
}

// One decimal field as "%d" takes it (white space, optional sign, digits),
// without overflow: the magnitude saturates at kMaxCardKib. Returns the position
// after the field, or nullptr when there are no digits.
const char *Parse_Field(const char *p, uint64_t *value, bool *negative) {
    p = Skip_Blanks(p);
    *negative = false;
    if (*p == '+' || *p == '-') *negative = *p++ == '-';
    if (*p < '0' || *p > '9') return nullptr;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > kMaxCardKib) v = kMaxCardKib;
    }
    *value = v;
    return p;
}

// A line "major minor blocks name". Returns true with the size when the
// line parses and its name is exactly the card device's.
bool Card_Line_Size(const char *line, uint64_t *kib) {
    uint64_t major = 0, minor = 0, blocks = 0;
    bool neg_major = false, neg_minor = false, neg_blocks = false;
    const char *p = Parse_Field(line, &major, &neg_major);
    if (p != nullptr) p = Parse_Field(p, &minor, &neg_minor);
    if (p != nullptr) p = Parse_Field(p, &blocks, &neg_blocks);
    if (p == nullptr) return false;
    p = Skip_Blanks(p);
    size_t len = 0;
    while (p[len] != '\0' && p[len] != ' ' && p[len] != '\t' && p[len] != '\n' && p[len] != '\r' &&
           p[len] != '\v' && p[len] != '\f')
        len++;
    if (len != std::strlen(kCardDeviceName) || std::memcmp(p, kCardDeviceName, len) != 0) {
        return false;
    }
    *kib = neg_blocks ? 0 : blocks;
    return true;
}

}  // namespace

uint64_t Read_Disk_Size() {
    // A card named for this process tells its own size.
    if (Card_Read_Only()) return Named_Card_Kib();
    std::FILE *f = std::fopen(Root_Path(kPartitionsPath).c_str(), "re");
    if (f == nullptr) return 0;
    uint64_t kib = 0;
    char skip[kPartitionsHeaderBytes];
    if (std::fread(skip, 1, sizeof skip, f) == sizeof skip) {
        char line[kPartitionsLineChars + 1];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (Card_Line_Size(line, &kib)) break;
        }
    }
    std::fclose(f);
    return kib;
}

}  // namespace vok
