// The engine room including the card room below it and the interface: allowed.
#pragma once
#include "vok/card/io.h"
#include "vok/vok.h"
