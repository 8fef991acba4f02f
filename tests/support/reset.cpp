#include "tests/support/reset.h"

#include "vok/state.h"

namespace vok::testing {

void Reset_Library() { Library_Testing_Reset(); }

}  // namespace vok::testing
