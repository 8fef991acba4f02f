#include <cstdio>

#include "ini/settings.h"
#include "vok/base/clock.h"
#include "vok/vok.h"
#include "vokctl/commands.h"

namespace vokctl {

int Say_Zone_Table_Damage() {
    char line[320];
    const int r = Check_Zone_Table(line, sizeof line);
    if (r <= 0) return 0;
    std::puts(line);
    return r;
}

// Five attempts, half a second apart: a freshly inserted card may still be
// settling. A card that passes has its zone table checked too: a damaged
// one is said in one more line, the result stays the identity's.
int Cmd_Check(int, char **) {
    constexpr int kAttempts = 5;
    constexpr uint32_t kPauseUs = 500000;
    vok::Load_Identity_Settings();
    for (int i = 0; i < kAttempts; i++) {
        if (T_Check()) {
            std::puts("T_Check( ) done ");
            Say_Zone_Table_Damage();
            return 0;
        }
        std::printf("T_Check( ) retry %d\n", i);
        vok::Sleep_Us(kPauseUs);
    }
    std::puts("T_Check( ) error ");
    return -1;
}

}  // namespace vokctl
