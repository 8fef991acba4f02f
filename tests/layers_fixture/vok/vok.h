/* The interface including a room: a fault the table refuses. */
#pragma once
#include "vok/card/io.h"
