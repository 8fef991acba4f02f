// Counts the C++ heap allocations of the test process, so that tests can
// show a code path allocates nothing.
#pragma once

#include <cstddef>

namespace vok::test {

// Allocations through operator new since the process started.
size_t Allocations();

}  // namespace vok::test
