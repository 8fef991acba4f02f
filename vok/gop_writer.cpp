// Packet append and GOP flush: T_Enc, Write_Gop, Set_Block_Index, and the
// hand-over of T_Edata between its users.
#include "vok/engine.h"

namespace vok {

std::array<std::atomic<SearchState>, layout::kModeCount> search_state{};

void Lock_Enc() {}
void Unlock_Enc() {}
bool Take_T_Edata_Locked(int8_t) { return false; }
bool Take_T_Edata(int8_t) { return false; }
bool Write_Gop(uint8_t, uint8_t *) { return false; }
bool Set_Block_Index(uint8_t, int, uint32_t) { return false; }
void Engine_Testing_Reset() {}

}  // namespace vok

extern "C" bool T_Enc(uint8_t, uint8_t, uint8_t, uint8_t, uint32_t, const uint8_t *, uint32_t,
                      uint32_t, uint32_t) {
    return false;
}

extern "C" bool Free_T_Edata(void) { return true; }
