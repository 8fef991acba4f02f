// File start and stop: Set_File_Info, T_Start, T_Stop, Delete_File and the
// list-region write.
#include "vok/engine.h"

namespace vok {
bool Write_List_Entry(uint8_t, int, uint32_t, const uint8_t *, int) { return false; }
}  // namespace vok

extern "C" {
void Set_File_Info(F_INFO) {}
bool T_Start(uint8_t, const char *) { return false; }
bool T_Stop(uint8_t, const char *) { return false; }
bool Delete_File(uint8_t, const char *) { return false; }
}
