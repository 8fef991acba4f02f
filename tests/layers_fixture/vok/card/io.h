// The card room reaching up into the engine: a fault the table refuses.
#pragma once
#include "vok/engine/engine.h"
#include "vok/vok.h"
