// Packet reader: plays a recorded file back packet by packet, straight from
// the GOP chain of its stream (T_PB_Init, T_PB_Seek, T_PB_Read, T_PB_Stop).
//
// A load reads the GopHeader at T_DEC.my_gop.c_pos, then the whole GOP (48
// + data_size bytes) into T_Edata in one transfer; each following call
// hands out one packet from memory. T_Edata is shared with the recorder:
// the reader takes it through Take_T_Edata, which first writes a GOP the
// recorder has pending, and when someone else used it since the GOP was
// loaded, the reader loads that GOP again before it goes on.
//
// Nothing on the card can make the reader run past T_Edata or the caller's
// buffer, nor walk a chain forever: a GOP too large for T_Edata is skipped,
// a packet that does not lie wholly inside its GOP ends the GOP, and every
// move to n_pos passes a ChainGuard started at the seek position. What is
// passed over as damaged is counted (T_PB_Passed_Over), so that a caller can
// tell a whole recording from one the card has damaged.
//
// Nor does the reader hand out what is not the record's: it loads only a
// header that names its own sector (the recorder never writes another),
// and behind a GOP only a header that continues it (Continues_Chain), so a
// header left from an older lap where a power loss kept the chain-end clear
// from the card ends the record, and a seek to a position without a header
// reads nothing else.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "vok/card/io.h"
#include "vok/chain/gop_cursor.h"
#include "vok/engine/engine.h"
#include "vok/maint/identity.h"
#include "vok/readers/reader.h"
#include "vok/vok_layout.h"

namespace vok {

namespace {

// T_PB_Read results.
constexpr int kStepDone = VOK_PB_STEP;
constexpr int kEndOfRecord = VOK_PB_END;
constexpr int kReadFailed = VOK_PB_FAILED;
// Internal: the GOP is loaded, go on with its next packet.
constexpr int kGoOn = -1;

// What a packet too large for the caller's buffer is reported as.
constexpr uint8_t kPlaceholderTrack = VOK_PLACEHOLDER_TRACK;
constexpr uint8_t kPlaceholderFType = VOK_PLACEHOLDER_FTYPE;
constexpr uint8_t kPlaceholderPType = VOK_PLACEHOLDER_PTYPE;

// The reader's walk: the GOP cursor on T_DEC with the playback limits.
GopCursor Cursor() {
    PacketWalk &p = Readers_State().packet;
    return {Streams_State().T_DEC, p.loaded, p.walk, &p.gop_count, kPlaybackLimits, &p.passed};
}

// What a load (or a reload) of the GOP at hand means for this call: kGoOn
// when its packets may be handed out, else the call's result.
int Loaded(GopLoad r) {
    StreamState &d = Streams_State().T_DEC;
    switch (r) {
        case GopLoad::kLoaded: return kGoOn;
        case GopLoad::kLastGop: std::puts("1 end of record"); return kEndOfRecord;
        case GopLoad::kOtherFile:
            std::printf(" T_DEC.file_code = 0x%x, T_DEC.my_gop.start_code = 0x%x,  \n", d.file_code,
                        d.my_gop.start_code);
            d.file_code = 0;
            return kEndOfRecord;
        case GopLoad::kWalkEnded:
        case GopLoad::kNoHeader: std::puts("2 end of record"); return kEndOfRecord;
        case GopLoad::kHeaderUnread:
            std::puts("else  = 0");  // the bytes a failed transfer moved
            return kReadFailed;
        case GopLoad::kTooLarge:
            // Passed over like a GOP holding an invalid packet. A link the guard
            // refuses still moves c_pos, so this call reports as usual; the next
            // load then ends the record with "2 end of record" and 2.
            Readers_State().packet.passed++;
            Cursor().Skip();
            return kStepDone;
        case GopLoad::kDataUnread: std::puts(" my_Gop data read  rtn = 0"); return kReadFailed;
    }
    return kReadFailed;
}

// Makes T_Edata the reader's. False when it does not exist or the GOP the
// recorder has pending in it cannot be written.
bool Hold_Edata() {
    StreamsState &streams = Streams_State();
    if (streams.T_Edata.buf == nullptr) return false;
    if (streams.T_Edata.holder == kEdataDec) return true;
    if (!Take_T_Edata_Locked(kEdataDec)) return false;
    Readers_State().packet.reload = true;
    return true;
}

}  // namespace

// The playback operations' bodies; the caller holds enc_busy.
int8_t Pb_Init_Locked() {
    StreamsState &streams = Streams_State();
    if (streams.T_DEC.fd == 0) {
        streams.T_DEC = {};
        const int fd = Fs_Open_Card();
        if (fd <= 0) return 0;
        streams.T_DEC.fd = fd;
    }
    if (!Alloc_T_Edata()) return 0;
    if (!Take_T_Edata_Locked(kEdataDec)) return 0;
    std::memset(streams.T_Edata.buf, 0,
                std::min<size_t>(streams.T_Edata.edata_size, streams.T_Edata.room));
    // A GOP still loaded is gone from the buffer: a read before the next
    // seek loads it again instead of taking the zeros for its packets.
    Readers_State().packet.reload = true;
    return 1;
}

int8_t Pb_Seek_Locked(uint8_t mode, uint32_t pos) {
    StreamsState &streams = Streams_State();
    ReadersState &readers = Readers_State();
    if (streams.T_DEC.fd == 0 || pos == 0 || streams.T_Edata.buf == nullptr) return 0;
    if (Identity_State().check_mark == 0) {
        std::puts("Failed T_Check( ) function ()");
        return 0;
    }
    streams.T_DEC.mode = mode;
    Cursor().Start(pos);
    readers.packet.passed = 0;
    readers.packet.reload = false;
    if (!Read_Gop_Header(streams.T_DEC.fd, pos, &streams.T_DEC.my_gop)) return 0;
    // The first load is at the seek position, whatever the bytes there say.
    streams.T_DEC.my_gop.c_pos = pos;
    return 1;
}

int Pb_Read_Locked(uint8_t *track, uint8_t *f_type, uint8_t *p_type, uint32_t *size, uint8_t *buf,
                   uint32_t *aux1) {
    ReadersState &readers = Readers_State();
    uint32_t cap = 0;
    if (size != nullptr) {
        cap = *size;
        *size = 0;
    }
    if (buf == nullptr) cap = 0;
    if (Streams_State().T_DEC.fd == 0 || !Hold_Edata()) return kReadFailed;
    GopCursor c = Cursor();
    if (readers.packet.loaded != 0 && readers.packet.reload) {
        if (int r = Loaded(c.Read_Data()); r != kGoOn) return r;
        readers.packet.reload = false;
    }
    if (readers.packet.loaded == 0) {
        readers.packet.reload = false;  // whatever loads next is read from the card
        if (int r = Loaded(c.Load()); r != kGoOn) return r;
    }

    PacketHeader p{};
    if (c.Packet(&p) != GopPacket::kPacket) return kStepDone;  // the GOP ended or was passed over

    const bool fits = p.length < cap;
    if (track != nullptr) *track = fits ? p.track : kPlaceholderTrack;
    if (f_type != nullptr) *f_type = fits ? p.f_type : kPlaceholderFType;
    if (p_type != nullptr) *p_type = fits ? p.p_type : kPlaceholderPType;
    if (aux1 != nullptr) *aux1 = fits ? p.aux1 : 0;
    if (fits) {
        std::memmove(buf, c.Payload(), p.length);  // buf may be T_Edata itself
        *size = p.length;
    }
    c.Pass(p);
    return kStepDone;
}

}  // namespace vok

using namespace vok;

// Opens the playback handle once for the process and prepares T_Edata:
// created when missing, taken from the recorder (its pending GOP written
// first, never thrown away) and cleared. 1 when ready, 0 otherwise (no
// card, no memory, or the recorder's pending GOP could not be written:
// T_Edata is then left as it was).
extern "C" int8_t T_PB_Init(void) {
    EncLock lock;
    return Pb_Init_Locked();
}

// Positions playback at the GOP whose header lies at pos (mode is only
// remembered). 1 when the 48 header bytes were read into T_DEC.my_gop,
// with c_pos set to pos, where the first read loads; 0 without a handle,
// T_Edata or position, before the identity check, or when the read fails
// (my_gop then stays as it was).
extern "C" int8_t T_PB_Seek(uint8_t mode, uint32_t pos) {
    EncLock lock;
    return Pb_Seek_Locked(mode, pos);
}

// Hands out the next packet of the record: 0 a step done (packet delivered,
// packet passed over with the placeholder values, or GOP ended), 2 end of
// record, 3 failed read, no handle or no T_Edata. *size is the capacity of
// buf on entry and the payload bytes delivered on return; a packet is
// copied only when its length is below that capacity. Outputs this call
// does not set keep their values, except *size.
extern "C" int T_PB_Read(uint8_t *track, uint8_t *f_type, uint8_t *p_type, uint32_t *size,
                         uint8_t *buf, uint32_t *aux1) {
    EncLock lock;
    return Pb_Read_Locked(track, f_type, p_type, size, buf, aux1);
}

// Packets and GOPs the playback passed over as damaged since the last seek.
extern "C" uint32_t T_PB_Passed_Over(void) {
    EncLock lock;
    return Readers_State().packet.passed;
}

// Ends playback: T_DEC.my_gop cleared, so the next playback needs a seek.
// The handle stays open. 1, or 0 before the identity check.
extern "C" int8_t T_PB_Stop(void) {
    EncLock lock;
    if (Identity_State().check_mark == 0) {
        std::puts("Failed T_Check( ) function ()");
        return 0;
    }
    Streams_State().T_DEC.my_gop = {};
    std::puts(" ^^^^^^^^^^^^^    T_PB_Stop( )^^^^^^^ ");
    return 1;
}
