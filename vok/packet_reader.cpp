// Packet reader: T_PB_Init, T_PB_Seek, T_PB_Read, T_PB_Stop.
#include "vok/reader.h"

namespace vok {

uint8_t dec_loaded = 0;
uint8_t dec_gop_count = 0;

}  // namespace vok

extern "C" {
int8_t T_PB_Init(void) { return 0; }
int8_t T_PB_Seek(uint8_t, uint32_t) { return 0; }
int T_PB_Read(uint8_t *, uint8_t *, uint8_t *, uint32_t *size, uint8_t *, uint32_t *) {
    if (size) *size = 0;
    return 3;
}
int8_t T_PB_Stop(void) { return 0; }
}
