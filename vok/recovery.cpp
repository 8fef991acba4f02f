// Recovery: recounts an unfinished file from its GOPs on the card.
#include "vok/reader.h"

namespace vok {

uint8_t pre_loaded = 0;
uint8_t Gop_Frame = 0;

int Recover_File(uint8_t, uint32_t, uint8_t *) { return 0; }

int8_t T_Pre_Read(uint8_t *, uint8_t *, uint8_t *, uint32_t *size) {
    if (size) *size = 0;
    return 3;
}

}  // namespace vok
