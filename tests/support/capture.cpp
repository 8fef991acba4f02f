#include "tests/support/capture.h"

#include "vok/clock.h"
#include "vok/engine.h"
#include "vok/identity.h"
#include "vok/io.h"
#include "vok/layout.h"
#include "vok/partition.h"
#include "vok/reader.h"
#include "vok/state.h"
#include "vok/stream_state.h"

namespace vok::testing {

void Reset_Library() {
    Library_Testing_Reset();
    Set_Sleep_Hook(nullptr);
    Set_Time_Hook(nullptr);
    Set_Card_Ops(nullptr);
}

}  // namespace vok::testing
