/*
 * Puts the library back to its start state, then clears the sleep, time and card hooks, so that
 * nothing one test installed reaches the next.
 */
#include "tests/support/capture.h"

#include "vok/engine/clock.h"
#include "vok/engine/engine.h"
#include "vok/maint/identity.h"
#include "vok/card/io.h"
#include "vok/records/layout.h"
#include "vok/maint/partition.h"
#include "vok/readers/reader.h"
#include "vok/state.h"
#include "vok/engine/stream_state.h"

namespace vok::testing {

void Reset_Library() {
    Library_Testing_Reset();
    Set_Sleep_Hook(nullptr);
    Set_Time_Hook(nullptr);
    Set_Card_Ops(nullptr);
}

}  // namespace vok::testing
