/*
 * Looks up one value in an INI file by scanning it from the top on every call, with nothing
 * cached. Lines are read and trimmed until the section opens, then split at '=' until the key
 * matches or another section starts. A separate integer parser turns such text into a number.
 */
#include "ini/ini.h"

#include <cctype>
#include <cstdint>
#include <cstring>

namespace vok {
namespace {

// Splits line at '=' (runs count as one separator, separators at either end
// give no part). Returns the number of parts, at most 3 recorded.
int Split_Key_Line(char *line, char *parts[3]) {
    int count = 0;
    char *p = line;
    while (*p != '\0') {
        while (*p == '=') *p++ = '\0';
        if (*p == '\0') break;
        if (count < 3) parts[count] = p;
        // Counts past the three recorded parts, so the caller can reject a line with too many:
        // "a==b" gives 2, "a=" gives 1.
        count++;
        while (*p != '\0' && *p != '=') p++;
    }
    return count;
}

bool Opens_Section(const char *line, const char *section) {
    return line[0] == '[' && std::strncmp(line + 1, section, std::strlen(section)) == 0;
}

}  // namespace

int Ini_Next_Line(std::FILE *stream, char *buf, int limit) {
    int kept = 0;
    // Counts bytes read, dropped '\r' included, so kept stays below limit and the terminator fits
    // in limit bytes.
    for (int count = 0; count < limit; count++) {
        int c = std::fgetc(stream);
        if (c == EOF) return -1;
        if (c == '\n' || c == 0xFF) {
            buf[kept] = '\0';
            return kept;
        }
        if (c == '\r') continue;
        buf[kept++] = static_cast<char>(c);
    }
    return -1;
}

void Ini_Trim(char *text) {
    size_t len = std::strlen(text);
    while (len > 0 && text[len - 1] == ' ') text[--len] = '\0';
    size_t lead = 0;
    while (text[lead] == ' ') lead++;
    // The extra byte moves the terminator too: two spaces and "ab" move 3 bytes.
    if (lead > 0) std::memmove(text, text + lead, len - lead + 1);
}

int Ini_Get_Quiet(const char *path, const char *section, const char *key, char *out,
                  unsigned out_size) {
    std::FILE *f = std::fopen(path, "re");
    if (f == nullptr) return 0;
    char line[kIniLineBuffer];

    bool found = false;
    while (!found) {
        if (Ini_Next_Line(f, line, kIniLineLimit) < 0) break;
        Ini_Trim(line);
        found = Opens_Section(line, section);
    }

    while (found && Ini_Next_Line(f, line, kIniLineLimit) >= 0) {
        Ini_Trim(line);
        if (line[0] == '[') break;
        char *parts[3] = {};
        if (Split_Key_Line(line, parts) != 2) continue;
        Ini_Trim(parts[0]);
        Ini_Trim(parts[1]);
        if (std::strcmp(parts[0], key) != 0) continue;
        size_t len = std::strlen(parts[1]);
        // Zero is tested first because out_size - 1 would wrap. A value is never cut short: 8
        // characters need an out_size of 9, otherwise the lookup fails with out untouched.
        if (out_size == 0 || len > out_size - 1) break;
        std::memcpy(out, parts[1], len + 1);
        std::fclose(f);
        return 1;
    }
    std::fclose(f);
    return 0;
}

int Ini_Get(const char *path, const char *section, const char *key, char *out, unsigned out_size) {
    if (Ini_Get_Quiet(path, section, key, out, out_size) == 0) return 0;
    std::printf("[INI Reader   ] %s: %s = %s\n", path, key, out);
    return 1;
}

int Parse_Atoi(const char *text) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (std::isspace(*p)) p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    // Unsigned, so that too many digits wrap instead of overflowing a signed int.
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<uint32_t>(*p++ - '0');
    if (negative) value = 0u - value;
    return static_cast<int>(value);
}

}  // namespace vok
