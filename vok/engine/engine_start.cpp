// Engine start: T_Init opens and positions the recording streams, creates
// T_Edata and, when asked, recounts the newest unfinished file of each
// stream.
#include <array>
#include <cstdio>

#include "vok/card/card_lock.h"
#include "vok/card/io.h"
#include "vok/chain/position.h"
#include "vok/engine/engine.h"
#include "vok/records/coding.h"
#include "vok/regions/zones.h"

namespace vok {
namespace {

// Opens the card for s unless it holds a handle; a fresh open starts from
// a cleared record. False when the card cannot be opened.
bool Open_Stream(StreamState &s) {
    if (s.fd != 0) return true;
    Clear_Stream(s);
    const int fd = Fs_Open_Card();
    if (fd <= 0) return false;
    s.fd = fd;
    return true;
}

// Recounts the newest entry of stream m when it is unfinished (start_pos
// set, frame[0] and size[0] zero) and writes its first 168 bytes back.
bool Recover_Stream(uint8_t m, uint32_t list) {
    StreamState &s = Streams_State().T_ENC[m];
    if (list != 0) {
        const uint32_t slot = List_Slot(list - 1);
        uint8_t entry[kRecoveryEntryBytes];
        if (Read_List_Entry(m, s.fd, slot, entry, sizeof entry) != static_cast<int>(sizeof entry)) {
            return false;
        }
        const ListEntry e = Decode_List_Entry_Prefix(entry);
        const uint32_t start_pos = e.start_pos;
        if (e.frame[0] == 0 && e.size[0] == 0 && start_pos != 0) {
            Recover_File(m, start_pos, entry);
            return Write_List_Entry(m, s.fd, slot, entry, sizeof entry);
        }
    }
    std::printf(" mode = %d No recovry  Complete File\n", m);
    return true;
}

// The positions the engine start found, published into the streams when
// it ends, however it ends.
struct Positions {
    explicit Positions(uint32_t n) : count(n) {}
    ~Positions() {
        for (uint32_t m = 0; m < count; m++) {
            StreamState &s = Streams_State().T_ENC[m];
            if (pos[m] != 0) Publish_Gop_Header(&s.my_gop, header[m]);
            Engine_State().search_state[m].store(pos[m] != 0 ? SearchState::kPositioned
                                                             : SearchState::kFailed,
                                                 std::memory_order_release);
        }
    }
    Positions(const Positions &) = delete;
    Positions &operator=(const Positions &) = delete;

    // The position search of stream m, from the stream's own header (a
    // search that fails leaves it as it was).
    void Search(uint32_t m) {
        header[m] = Streams_State().T_ENC[m].my_gop;
        pos[m] = Get_Last_Pos(static_cast<uint8_t>(m), &header[m]);
    }

    uint32_t count;
    std::array<GopHeader, layout::kModeCount> header{};
    std::array<uint32_t, layout::kModeCount> pos{};
};

}  // namespace
}  // namespace vok

using namespace vok;

// Refused with a printed line, before anything changes: count above 4 (only
// four streams exist), and a size below the G-sensor block (a file stop
// stores the whole block as one packet) or so large that a GOP starting
// just below a zone's stop would run past the gap into the next zone.
extern "C" bool T_Init(uint32_t count, int recover, uint32_t size) {
    StreamsState &streams = Streams_State();
    std::puts("/************************************/");
    std::puts("VOK_LIB Version 2014/03/01 12:10");
    std::puts("/************************************/");
    if (count > layout::kModeCount) {
        std::printf("T_Init: count %u refused: there are %u streams\n", count, layout::kModeCount);
        return false;
    }
    if (size < kMinEdataSize || size > kMaxEdataSize) {
        std::printf("T_Init: size %u refused: a GOP holds %u to %u bytes\n", size, kMinEdataSize,
                    kMaxEdataSize);
        return false;
    }

    // Each stream is positioned into a working copy and handed to its file
    // start only when the engine start is done with it (the recovery uses
    // T_Edata and entry_image, which a file start and T_Enc use too), or
    // when it returns early: a file start waiting on another thread then
    // goes on as the positions allow, or gives up on a stream this start
    // never positioned (the card in use, a handle that cannot be opened).
    Positions found(count);

    // From here on streams may be written: the card is this process's until
    // it ends. Another program that writes the card (a format, a partition
    // or configuration write, another recorder) makes it wait, and then
    // give up with nothing written, rather than interleave their writes.
    if (count > 0 && Card_Lock_Acquire() == CardLockResult::kBusy) {
        std::puts(kCardInUseLine);
        return false;
    }
    // Zones that the ZoneTable cannot vouch for may lie over the card's own
    // records or another zone's files: nothing is recorded by them.
    if (count > 0 && !Zone_Table_Fit_To_Record()) return false;

    // A larger limit grows an existing T_Edata before it takes effect.
    const uint32_t old_size = streams.T_Edata.edata_size;
    streams.T_Edata.edata_size = size;
    if (streams.T_Edata.buf != nullptr && !Alloc_T_Edata()) {
        streams.T_Edata.edata_size = old_size;
        return false;
    }

    for (uint32_t m = 0; m < count; m++) {
        if (!Open_Stream(streams.T_ENC[m])) return false;
    }
    bool unread = false;
    for (uint32_t m = 0; m < count; m++) {
        Engine_State().search_state[m].store(SearchState::kSearching, std::memory_order_release);
        found.Search(m);
        unread = unread || (found.pos[m] == 0 && Get_Io_Error() != 0);
    }
    // A stream whose search met a sector it could not read (a header, or
    // the list ring it cross-checks the chain against) has no position:
    // where its newest data ends, the card did not say. The engine start
    // reports it, having written nothing.
    if (unread) return false;
    if (streams.T_Edata.buf == nullptr && !Alloc_T_Edata()) return false;
    if (!Open_Stream(streams.T_PRE)) return false;

    if (recover != 0) {
        for (uint32_t m = 0; m < count; m++) {
            if (!Recover_Stream(static_cast<uint8_t>(m), found.header[m].list)) return false;
        }
    }
    return true;
}
