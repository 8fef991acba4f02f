// Engine start: T_Init.
#include "vok/engine.h"

extern "C" bool T_Init(uint32_t, int, uint32_t) { return false; }
