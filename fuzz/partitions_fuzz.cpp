// Fuzz target: the partition-size parser. The input becomes the host's
// /proc/partitions (under a private VOK_ROOT) and Get_Disk_Size reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/harness.h"
#include "fuzz/root_dir.h"
#include "vok/maint/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vok::fuzz::Quiet_Process();
    if (!vok::fuzz::Write_Root_File("proc/partitions", data, size)) std::abort();
    const uint64_t kib = vok::Get_Disk_Size();
    const vok::Capacity cap = vok::Usable_Capacity(kib);
    if (cap.usable > 70000000u) std::abort();  // the usable capacity is capped
    return 0;
}
