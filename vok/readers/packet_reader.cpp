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
// move to n_pos passes a ChainGuard started at the seek position.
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

#include "vok/engine/engine.h"
#include "vok/maint/identity.h"
#include "vok/card/io.h"
#include "vok/readers/reader.h"

namespace vok {


namespace {

// T_PB_Read results.
constexpr int kStepDone = 0;
constexpr int kEndOfRecord = 2;
constexpr int kReadFailed = 3;
// Internal: the GOP is loaded, go on with its next packet.
constexpr int kGoOn = -1;

// What a packet too large for the caller's buffer is reported as.
constexpr uint8_t kPlaceholderTrack = 4;
constexpr uint8_t kPlaceholderFType = 5;
constexpr uint8_t kPlaceholderPType = 3;

// Leaves the loaded GOP for the one it links to. A link the guard refuses
// (back into GOPs already walked, or into an older lap of the zone) still
// moves c_pos, so this call reports as usual; the next load then ends the
// record with "2 end of record" and 2, as at a position without a header.
void Next_Gop() { Leave_Gop(T_DEC, dec_loaded, dec_walk); }

// A GOP that cannot be loaded or whose packets cannot be trusted is passed
// over like one holding an invalid packet.
int Skip_Gop() {
    Next_Gop();
    std::printf(" packet skip next = %d  \n", static_cast<int>(T_DEC.my_gop.c_pos));
    return kStepDone;
}

// Reads the whole GOP of T_DEC.my_gop into T_Edata. kGoOn when it came,
// else the call's result (a skip for a GOP too large, 3 for a failed read).
int Read_Gop_Data() {
    const GopHeader &g = T_DEC.my_gop;
    const int n = Whole_Gop_Bytes(g.data_size);
    if (n == 0) return Skip_Gop();
    if (Fs_Read(T_DEC.fd, g.c_pos, 0, T_Edata.buf, n) != n) {
        std::puts(" my_Gop data read  rtn = 0");
        return kReadFailed;
    }
    dec_reload = false;
    return kGoOn;
}

// Loads the GOP at my_gop.c_pos. kGoOn when its packets may be handed out
// in this call, else the call's result.
int Load_Gop() {
    StreamState &d = T_DEC;
    GopHeader &g = d.my_gop;
    if (dec_walk.chain_end) {
        std::puts("2 end of record");
        return kEndOfRecord;
    }
    const uint32_t pos = g.c_pos;
    uint8_t raw[GopHeader::kSize];
    const int got = Fs_Read(d.fd, pos, 0, raw, sizeof raw);
    if (got != static_cast<int>(sizeof raw)) {
        std::printf("else  = %d\n", got);
        return kReadFailed;
    }
    g = Decode_Gop_Header(std::span<const uint8_t, GopHeader::kSize>(raw));
    if (!Is_Start_Code(g.start_code) || !dec_walk.Belongs(g, pos)) {
        g.c_pos = pos;  // a further call looks at the same sector again
        std::puts("2 end of record");
        return kEndOfRecord;
    }
    dec_gop_count++;
    d.read_off = 0;
    if (int r = Read_Gop_Data(); r != kGoOn) return r;
    dec_loaded = 1;
    if (Is_Chain_End(g)) {
        std::puts("1 end of record");
        return kEndOfRecord;
    }
    if (d.file_code != 0 && d.file_code != g.start_code && dec_gop_count > 5) {
        std::printf(" T_DEC.file_code = 0x%x, T_DEC.my_gop.start_code = 0x%x,  \n", d.file_code,
                    g.start_code);
        d.file_code = 0;
        return kEndOfRecord;
    }
    return kGoOn;
}

// Makes T_Edata the reader's. False when it does not exist or the GOP the
// recorder has pending in it cannot be written.
bool Hold_Edata() {
    if (T_Edata.buf == nullptr) return false;
    if (T_Edata.holder == kEdataDec) return true;
    if (!Take_T_Edata_Locked(kEdataDec)) return false;
    dec_reload = true;
    return true;
}

// The end of the loaded GOP: the next call loads the GOP it links to.
int End_Gop() {
    Next_Gop();
    return kStepDone;
}

}  // namespace

// The playback operations' bodies; the caller holds enc_busy.
int8_t Pb_Init_Locked() {
    if (T_DEC.fd == 0) {
        T_DEC = {};
        const int fd = Fs_Open_Card();
        if (fd <= 0) return 0;
        T_DEC.fd = fd;
    }
    if (!Alloc_T_Edata()) return 0;
    if (!Take_T_Edata_Locked(kEdataDec)) return 0;
    std::memset(T_Edata.buf, 0, std::min<size_t>(T_Edata.edata_size, T_Edata.room));
    // A GOP still loaded is gone from the buffer: a read before the next
    // seek loads it again instead of taking the zeros for its packets.
    dec_reload = true;
    return 1;
}

int8_t Pb_Seek_Locked(uint8_t mode, uint32_t pos) {
    if (T_DEC.fd == 0 || pos == 0 || T_Edata.buf == nullptr) return 0;
    if (check_mark == 0) {
        std::puts("Failed T_Check( ) function ()");
        return 0;
    }
    T_DEC.mode = mode;
    T_DEC.file_code = 0;
    dec_loaded = 0;
    dec_gop_count = 0;
    dec_walk.Start(pos);
    dec_reload = false;
    if (!Read_Gop_Header(T_DEC.fd, pos, &T_DEC.my_gop)) return 0;
    // The first load is at the seek position, whatever the bytes there say.
    T_DEC.my_gop.c_pos = pos;
    return 1;
}

int Pb_Read_Locked(uint8_t *track, uint8_t *f_type, uint8_t *p_type, uint32_t *size,
                   uint8_t *buf, uint32_t *aux1) {
    uint32_t cap = 0;
    if (size != nullptr) {
        cap = *size;
        *size = 0;
    }
    if (buf == nullptr) cap = 0;
    StreamState &d = T_DEC;
    if (d.fd == 0 || !Hold_Edata()) return kReadFailed;
    if (dec_loaded != 0 && dec_reload) {
        if (int r = Read_Gop_Data(); r != kGoOn) return r;
    }
    if (dec_loaded == 0) {
        if (int r = Load_Gop(); r != kGoOn) return r;
    }

    const GopHeader &g = d.my_gop;
    const uint32_t off = d.read_off;
    PacketHeader p{};
    if (!Packet_In_Gop(g, off, &p)) return End_Gop();
    const uint8_t *at = T_Edata.buf + GopHeader::kSize + off;

    if (d.file_code == 0) {
        std::printf(" PB file = 0x%x \n", g.start_code);
        d.file_code = g.start_code;
    }
    if (p.f_type > packet::kMaxFType || p.p_type > packet::kMaxPType ||
        p.track > packet::kMaxTrack) {
        return Skip_Gop();
    }

    const bool fits = p.length < cap;
    if (track != nullptr) *track = fits ? p.track : kPlaceholderTrack;
    if (f_type != nullptr) *f_type = fits ? p.f_type : kPlaceholderFType;
    if (p_type != nullptr) *p_type = fits ? p.p_type : kPlaceholderPType;
    if (aux1 != nullptr) *aux1 = fits ? p.aux1 : 0;
    if (fits) {
        std::memmove(buf, at + PacketHeader::kSize, p.length);  // buf may be T_Edata itself
        *size = p.length;
    }

    d.read_off = off + PacketHeader::kSize + p.length;
    if (d.read_off < g.data_size) return kStepDone;
    return End_Gop();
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

// Ends playback: T_DEC.my_gop cleared, so the next playback needs a seek.
// The handle stays open. 1, or 0 before the identity check.
extern "C" int8_t T_PB_Stop(void) {
    EncLock lock;
    if (check_mark == 0) {
        std::puts("Failed T_Check( ) function ()");
        return 0;
    }
    T_DEC.my_gop = {};
    std::puts(" ^^^^^^^^^^^^^    T_PB_Stop( )^^^^^^^ ");
    return 1;
}
