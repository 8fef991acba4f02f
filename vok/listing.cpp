// File listing and lookup over a stream's list region.
#include "vok/reader.h"

namespace vok {

ListScan list_scan{};

int Read_List_Entry(uint8_t, int, uint32_t, uint8_t *, int) { return 0; }

}  // namespace vok

extern "C" {
uint32_t Get_File_List(uint8_t) { return 0; }
uint32_t Read_File_List(uint8_t, uint32_t, char (*)[40], ListItem *, uint32_t *) { return 0; }
int8_t Find_File_Entry(uint8_t, const char *, uint8_t *) { return 0; }
uint32_t Find_File_Start(uint8_t, const char *) { return 0; }
int8_t Read_File_Entry(uint8_t, uint32_t, uint8_t *) { return 0; }
}
