// Waiting and wall-clock time of the library, replaceable by tests.
#pragma once

#include <cstdint>

namespace vok {

// Sleeps for us microseconds (usleep), or calls the installed hook.
void Sleep_Us(uint32_t us);

// Installs hook in place of the real sleep; nullptr restores it.
void Set_Sleep_Hook(void (*hook)(uint32_t us));

// Seconds since the epoch (gettimeofday), or what the installed hook says.
uint32_t Now_Seconds();

// Installs hook in place of the real clock; nullptr restores it.
void Set_Time_Hook(uint32_t (*hook)());

// The clock's part of the library's state record (vok/state.h): the hooks
// installed, none at start.
struct ClockState {
    void (*sleep_hook)(uint32_t) = nullptr;
    uint32_t (*time_hook)() = nullptr;
};
ClockState &Clock_State();

}  // namespace vok
