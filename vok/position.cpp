// Zone position search: Get_Last_Pos, Get_Live_Window, Trace_Gop_Chain.
#include "vok/reader.h"

namespace vok {

uint32_t pb_start_pos = 0;

uint32_t Get_Last_Pos(uint8_t, GopHeader *) { return 0; }

uint8_t Get_Live_Window(uint8_t, int, uint32_t *, uint32_t *, GopHeader *) { return 0; }

int8_t Trace_Gop_Chain(uint8_t, uint32_t) { return 0; }

}  // namespace vok
