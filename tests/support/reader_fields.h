// The readers' fields guarded by reader_mutex, for a test that runs no
// reader meanwhile: set before a listing, lookup or chain trace and looked
// at after it, while the test's thread is the only one (the operations
// take reader_mutex themselves).
#pragma once

#include <cstdint>

#include "vok/base/thread_safety.h"
#include "vok/readers/reader.h"

namespace vok::test {

inline uint32_t &Pb_Start_Pos() NO_THREAD_SAFETY_ANALYSIS { return Readers_State().pb_start_pos; }

inline ListScan &List_Scan() NO_THREAD_SAFETY_ANALYSIS { return Readers_State().list_scan; }

}  // namespace vok::test
