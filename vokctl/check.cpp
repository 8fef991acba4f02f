#include <cstdio>

#include "ini/settings.h"
#include "vok/engine/clock.h"
#include "vok/vok.h"
#include "vokctl/commands.h"

namespace vokctl {

// Five attempts, half a second apart: a freshly inserted card may still be
// settling.
int Cmd_Check(int, char **) {
    constexpr int kAttempts = 5;
    constexpr uint32_t kPauseUs = 500000;
    vok::Load_Identity_Settings();
    for (int i = 0; i < kAttempts; i++) {
        if (T_Check()) {
            std::puts("T_Check( ) done ");
            return 0;
        }
        std::printf("T_Check( ) retry %d\n", i);
        vok::Sleep_Us(kPauseUs);
    }
    std::puts("T_Check( ) error ");
    return -1;
}

}  // namespace vokctl
