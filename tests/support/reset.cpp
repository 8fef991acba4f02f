/*
 * Calls the library's own reset, then passes null for both hooks and the card operations.
 */
#include "tests/support/reset.h"

#include "vok/base/clock.h"
#include "vok/card/card.h"
#include "vok/state.h"

namespace vok::test {

void Reset_Library() {
    Library_Testing_Reset();
    Set_Sleep_Hook(nullptr);
    Set_Time_Hook(nullptr);
    Set_Card_Ops(nullptr);
}

}  // namespace vok::test
