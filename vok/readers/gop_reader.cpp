// Reader handles: walks of one file's GOPs with their own state (T_Reader_*).
//
// A handle is the caller's T_Reader record, which holds a ReaderState: its
// own card handle, its own buffer (allocated here or the caller's) and its
// walk. A walk is the GOP cursor with the playback's limits on that state,
// quiet, reading ahead into its own buffer: a GOP's header comes with the
// first bytes of its data, and the rest of the GOP with the first bytes of
// the GOP behind it, so that a file's GOPs lying one behind the other cost
// one transfer each.
//
// Nothing here touches the library's shared records: no T_Edata, no
// stream state, no busy flag. Live files need none: the recorder writes a
// GOP's packets, flushes them, and only then writes the header that links
// them into the chain (gop_writer.cpp), so a header a reader finds names
// packets already on the card, and the waiting GOP in T_Edata is not seen
// until it is written.
#include <cstdlib>
#include <cstring>
#include <new>

#include "vok/card/io.h"
#include "vok/chain/gop_cursor.h"
#include "vok/maint/identity.h"
#include "vok/readers/reader.h"
#include "vok/vok.h"
#include "vok/vok_layout.h"

namespace vok {
namespace {

// Marks a handle this file opened; any other bytes are a closed handle.
constexpr uint32_t kOpenMark = 0x52444f56;  // "VODR"

// Bytes a load reads beyond what it needs: enough for the header and the
// first packets of the next GOP.
constexpr uint32_t kAhead = 64u << 10;
// The handle's own buffer: room for the largest GOP a card holds (as much
// as T_Edata at its largest, so that the reader passes over as too large
// what the playback does), and the read-ahead behind it.
constexpr size_t kOwnRoom = static_cast<size_t>(Edata_Room(VOK_MAX_GOP_BYTES));
// The least buffer a caller gives.
constexpr uint32_t kMinBuffer = 4096;
// The alignment of a handle's own buffer: a page.
constexpr size_t kBufferAlign = 4096;
constexpr size_t Round_Up(size_t n, size_t to) { return (n + to - 1) / to * to; }

struct ReaderState {
    uint32_t mark;
    uint8_t loaded;  // 1 while buf holds the packets of s.my_gop
    uint8_t gops;    // GOPs loaded since the open, modulo 256 (the playback's count)
    bool ended;      // the walk met another file: it stays ended
    bool own;        // buf is the handle's own allocation
    StreamState s;   // fd, my_gop, read_off, file_code
    GopWalk walk;
    GopCarry carry;
    uint8_t *buf;
    size_t room;   // bytes a GOP may take of buf
    size_t spare;  // bytes behind room for the read-ahead alone
    uint32_t passed;
    uint32_t transfers;
    uint32_t index;     // GOPs loaded since the open
    uint32_t gop_pos;   // the GOP loaded last: its sector
    uint32_t gop_size;  // and its packet bytes
};

static_assert(sizeof(ReaderState) <= sizeof(T_Reader{}.state));
static_assert(alignof(ReaderState) <= alignof(T_Reader));

bool Is_Open(const T_Reader *r) {
    if (r == nullptr) return false;
    uint32_t mark = 0;
    std::memcpy(&mark, r->state, sizeof mark);  // the mark is the first field
    return mark == kOpenMark;
}

ReaderState &State(T_Reader *r) { return *std::launder(reinterpret_cast<ReaderState *>(r->state)); }
const ReaderState &State(const T_Reader *r) {
    return *std::launder(reinterpret_cast<const ReaderState *>(r->state));
}

GopCursor Cursor(ReaderState &st) {
    GopCursor c{st.s, st.loaded, st.walk, &st.gops, kPlaybackLimits, &st.passed};
    c.buf = st.buf;
    c.room = st.room;
    c.spare = st.spare;
    c.carry = &st.carry;
    c.ahead = kAhead;
    c.transfers = &st.transfers;
    c.quiet = true;
    return c;
}

// Makes r an open handle in front of the GOP at pos: a new state for a
// closed one; an open one keeps its card handle and buffer. False, with r
// closed, when the card or the buffer cannot be had.
bool Start(T_Reader *r, uint32_t pos) {
    ReaderState *st = nullptr;
    if (Is_Open(r)) {
        st = &State(r);
    } else {
        st = new (r->state) ReaderState{};
        st->mark = kOpenMark;
    }
    if (st->s.fd <= 0) {
        const int fd = Fs_Open_Card();
        if (fd <= 0) {
            T_Reader_Close(r);
            return false;
        }
        st->s.fd = fd;
    }
    if (st->buf == nullptr) {
        // Untouched pages of it take no memory: a GOP makes resident only
        // the bytes it uses. Page-aligned, as the card's sectors lie in the
        // system's cache: a copy between addresses of different alignment
        // takes the processor up to twice as long (measured: the export's
        // card reads into a malloc'd buffer, 16 bytes past a page, took 1.8
        // times the copy of the same bytes into an aligned one).
        st->buf = static_cast<uint8_t *>(
            std::aligned_alloc(kBufferAlign, Round_Up(kOwnRoom + kAhead, kBufferAlign)));
        if (st->buf == nullptr) {
            T_Reader_Close(r);
            return false;
        }
        st->own = true;
        st->room = kOwnRoom;
        st->spare = kAhead;
    }
    st->s.read_off = 0;
    st->ended = false;
    st->passed = 0;
    st->transfers = 0;
    st->index = 0;
    st->gop_pos = 0;
    st->gop_size = 0;
    st->carry = {};
    Cursor(*st).Start(pos);
    st->s.my_gop = {};
    st->s.my_gop.c_pos = pos;
    return true;
}

}  // namespace
}  // namespace vok

using namespace vok;

extern "C" int8_t T_Reader_Open(T_Reader *r, uint8_t mode, const char *name) {
    if (r == nullptr) return -1;
    if (Identity_State().check_mark.load() == 0) {
        T_Reader_Close(r);
        return -1;
    }
    uint8_t raw[ListEntry::kSize];
    const int8_t found = Find_File_Entry(mode, name, raw);
    if (found != VOK_FILE_ON_CARD) {
        T_Reader_Close(r);
        return found;
    }
    const ListEntry e = Decode_List_Entry(std::span<const uint8_t, ListEntry::kSize>(raw));
    if (T_Reader_Open_At(r, mode, e.start_pos) != 1) return -1;
    return VOK_FILE_ON_CARD;
}

extern "C" int8_t T_Reader_Open_At(T_Reader *r, uint8_t mode, uint32_t pos) {
    if (r == nullptr) return 0;
    if (pos == 0 || mode >= layout::kModeCount || Identity_State().check_mark.load() == 0 ||
        !Start(r, pos)) {
        T_Reader_Close(r);
        return 0;
    }
    State(r).s.mode = mode;
    return 1;
}

extern "C" int8_t T_Reader_Use_Buffer(T_Reader *r, uint8_t *buf, uint32_t cap) {
    if (r == nullptr || (buf != nullptr && cap < kMinBuffer)) return 0;
    if (!Is_Open(r)) {
        ReaderState *st = new (r->state) ReaderState{};
        st->mark = kOpenMark;  // open with no position: the next open keeps buf
    }
    ReaderState &st = State(r);
    if (st.loaded != 0) Cursor(st).Leave();  // its bytes go with the old buffer
    if (st.own) std::free(st.buf);
    st.own = false;
    st.buf = buf;
    st.room = buf != nullptr ? cap : 0;
    st.spare = 0;
    st.carry = {};
    return 1;
}

extern "C" int T_Reader_Next_Gop(T_Reader *r) {
    if (!Is_Open(r)) return VOK_READER_FAILED;
    ReaderState &st = State(r);
    if (st.s.fd <= 0 || st.buf == nullptr) return VOK_READER_FAILED;
    if (st.ended) return VOK_READER_END;
    GopCursor c = Cursor(st);
    if (st.loaded != 0) c.Leave();  // the rest of the GOP is passed by
    for (;;) {
        const GopLoad got = c.Load();
        switch (got) {
            case GopLoad::kLoaded:
                st.index++;
                st.gop_pos = st.s.my_gop.c_pos;
                st.gop_size = st.s.my_gop.data_size;
                return VOK_READER_OK;
            case GopLoad::kLastGop:
                // A zone's first header: when the recorder writes there, the
                // next call loads what it wrote.
                st.loaded = 0;
                st.carry = {};
                return VOK_READER_END;
            case GopLoad::kOtherFile:
                st.loaded = 0;
                st.ended = true;
                return VOK_READER_END;
            case GopLoad::kWalkEnded:
            case GopLoad::kNoHeader: return VOK_READER_END;
            case GopLoad::kHeaderUnread:
            case GopLoad::kDataUnread: st.carry = {}; return VOK_READER_FAILED;
            case GopLoad::kTooLarge:
                // Passed over, like a GOP holding an invalid packet; the guard
                // bounds how many of these one walk meets.
                st.passed++;
                c.Leave();
                continue;
        }
        return VOK_READER_FAILED;
    }
}

extern "C" int T_Reader_Next_Packet(T_Reader *r, T_Packet *p) {
    if (p == nullptr || !Is_Open(r)) return VOK_READER_FAILED;
    ReaderState &st = State(r);
    if (st.loaded == 0) return VOK_READER_GOP_DONE;
    GopCursor c = Cursor(st);
    PacketHeader h{};
    if (c.Packet(&h) != GopPacket::kPacket) return VOK_READER_GOP_DONE;
    p->track = h.track;
    p->f_type = h.f_type;
    p->p_type = h.p_type;
    p->length = h.length;
    p->aux1 = h.aux1;
    p->aux2 = h.aux2;
    p->data = c.Payload();
    // Leaves the GOP behind its last packet; its bytes stay in the buffer
    // until the next load.
    c.Pass(h);
    return VOK_READER_OK;
}

extern "C" uint32_t T_Reader_Gop_Pos(const T_Reader *r) {
    return Is_Open(r) ? State(r).gop_pos : 0;
}

extern "C" uint32_t T_Reader_Gop_Index(const T_Reader *r) {
    return Is_Open(r) ? State(r).index : 0;
}

extern "C" uint32_t T_Reader_Gop_Bytes(const T_Reader *r) {
    return Is_Open(r) ? State(r).gop_size : 0;
}

extern "C" uint32_t T_Reader_Passed_Over(const T_Reader *r) {
    return Is_Open(r) ? State(r).passed : 0;
}

extern "C" uint32_t T_Reader_Transfers(const T_Reader *r) {
    return Is_Open(r) ? State(r).transfers : 0;
}

extern "C" void T_Reader_Close(T_Reader *r) {
    if (r == nullptr) return;
    if (Is_Open(r)) {
        ReaderState &st = State(r);
        if (st.s.fd > 0) Fs_Close(st.s.fd);
        if (st.own) std::free(st.buf);
        st.~ReaderState();
    }
    std::memset(r->state, 0, sizeof r->state);
}
