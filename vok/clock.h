// Waiting and wall-clock time of the library, replaceable by tests.
#pragma once

#include <cstdint>

namespace vok {

// Sleeps for us microseconds (usleep), or calls the installed hook.
void Sleep_Us(uint32_t us);

// Installs hook in place of the real sleep; nullptr restores it.
void Set_Sleep_Hook(void (*hook)(uint32_t us));

}  // namespace vok
