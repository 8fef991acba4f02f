// The diagnostic walk of a GOP chain from the file Find_File_Start found
// (Trace_Gop_Chain).
#include <cstdio>

#include "vok/card/io.h"
#include "vok/readers/reader.h"
#include "vok/records/records.h"

namespace vok {

// Follows the n_pos links from pb_start_pos, printing up to count headers under reader_mutex; a
// walk returns 1 even when a short read ends it early.
int8_t Trace_Gop_Chain(uint8_t count, uint32_t limit) {
    ReadersState &readers = Readers_State();
    MutexLock hold(readers.reader_mutex);
    const int fd = Fs_Open_Card();
    if (fd < 0) return 0;
    // A count of 0 has to stop here, as --count below would wrap it to 255.
    if (count == 0 || count >= limit || readers.pb_start_pos == 0) {
        Fs_Close(fd);
        return static_cast<int8_t>(readers.pb_start_pos & 0xFFu);
    }
    uint32_t p = readers.pb_start_pos;
    for (;;) {
        uint8_t bytes[GopHeader::kSize];
        const int rtn = Fs_Read(fd, p, 0, bytes, GopHeader::kSize);
        if (rtn != static_cast<int>(GopHeader::kSize)) {
            std::printf("else  = %d\n", rtn);
            break;
        }
        const GopHeader h = Decode_Gop_Header(bytes);
        std::printf("seek = %d  p pos = %d  c pos = %d n pos = %d \n", count,
                    static_cast<int>(h.p_pos), static_cast<int>(h.c_pos),
                    static_cast<int>(h.n_pos));
        // Counting down bounds the walk even if the links form a loop; count 3 prints seek = 3, 2,
        // 1.
        if (--count == 0) break;
        p = h.n_pos;
    }
    Fs_Close(fd);
    return 1;
}

}  // namespace vok
