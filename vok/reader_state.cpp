// Reset of the readers' process-wide state, for tests.
#include "vok/reader.h"

namespace vok {

void Reader_Testing_Reset() {
    pb_start_pos = 0;
    list_scan = {};
    dec_loaded = 0;
    dec_gop_count = 0;
    pre_loaded = 0;
    Gop_Frame = 0;
}

}  // namespace vok
