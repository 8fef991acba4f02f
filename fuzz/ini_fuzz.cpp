// Fuzz target: the INI reader over fuzzed text. The input is read line by
// line from memory, looked up as an INI file (a few sections and keys,
// output buffers small and large), and loaded as the unit's identity file
// and as a ratio file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/harness.h"
#include "fuzz/root_dir.h"
#include "ini/ini.h"
#include "ini/settings.h"
#include "tests/support/reset.h"

namespace {

using namespace vok;

constexpr int kMaxLines = 10000;

// Every line through Ini_Next_Line and Ini_Trim, as the lookup reads them.
void Read_Lines(const uint8_t *data, size_t size) {
    if (size == 0) return;
    std::FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (f == nullptr) return;
    char line[kIniLineBuffer];
    for (int i = 0; i < kMaxLines; i++) {
        const int n = Ini_Next_Line(f, line, kIniLineLimit);
        if (n < 0) break;
        if (n >= kIniLineBuffer || line[n] != '\0') std::abort();  // stored, NUL-terminated
        Ini_Trim(line);
        Parse_Atoi(line);
    }
    std::fclose(f);
}

void Look_Up(const std::string &path) {
    static const char *const kLookups[][2] = {
        {"vok", "company"},     {"vok", "serial"}, {"capacity", "const"},
        {"capacity", "manual"}, {"", ""},
    };
    for (const auto &l : kLookups) {
        for (unsigned out_size : {1u, 8u, 300u}) {
            char out[300];
            std::memset(out, '#', sizeof out);
            if (Ini_Get(path.c_str(), l[0], l[1], out, out_size) == 1 &&
                std::strlen(out) >= out_size) {
                std::abort();  // a value found fits its buffer with its NUL
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Quiet_Process();
    vok::test::Reset_Library();
    Read_Lines(data, size);
    if (!fuzz::Write_Root_File("root/bbox_base.ini", data, size)) std::abort();
    const std::string path = fuzz::Fuzz_Root() + "/root/bbox_base.ini";
    Look_Up(path);
    Load_Identity_Settings();
    uint8_t normal = 0, event = 0, parking = 0, manual = 0;
    Load_Ratio_Settings(path.c_str(), &normal, &event, &parking, &manual);
    return 0;
}
