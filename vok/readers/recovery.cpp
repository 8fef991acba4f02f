// Recovery: recounts the frame and byte counts of a file whose recording
// was cut off, from its GOPs on the card (Recover_File, T_Pre_Read).
//
// T_Pre_Read walks the chain on T_PRE the way the packet reader walks it
// on T_DEC, without copying payloads and with tighter limits: at most 60
// GOPs per walk, p_type at most 3, payloads of at most 1 MiB, and the walk
// ends at the first GOP of another file. Nothing on the card can make it
// read past T_Edata or walk forever: a GOP too large for T_Edata stops the
// walk, a packet that does not lie wholly inside its GOP ends the GOP, and
// every move to n_pos passes a ChainGuard started at the check position.
// Like the packet reader, it loads only a header that names its own
// sector, and behind a GOP only one that continues it (Continues_Chain),
// so it never counts an older lap's packets into the file.
#include <algorithm>
#include <climits>
#include <cstdio>

#include "vok/engine/clock.h"
#include "vok/records/coding.h"
#include "vok/engine/engine.h"
#include "vok/card/io.h"
#include "vok/readers/reader.h"

namespace vok {


namespace {

// T_Pre_Read results.
constexpr int8_t kStepDone = 0;
constexpr int8_t kEndOfFile = 2;
constexpr int8_t kStop = 3;

// Leaves the loaded GOP for the one it links to; a link the guard refuses
// ends the walk with 2 at the next load.
void Next_Gop() { Leave_Gop(T_PRE, pre_loaded, pre_walk); }

// Loads the GOP at T_PRE.my_gop.c_pos. kStepDone when its packets may be
// handed out in this call, else the call's result.
int8_t Load_Gop() {
    StreamState &s = T_PRE;
    GopHeader &g = s.my_gop;
    Gop_Frame++;
    if (Gop_Frame > kRecoveryMaxGops) return kStop;
    if (s.fd == 0) return kStop;
    if (pre_walk.chain_end) return kEndOfFile;
    const uint32_t pos = g.c_pos;
    const bool got = Read_Gop_Header(s.fd, pos, &g);
    if (!got || !pre_walk.Belongs(g, pos) || !Is_Start_Code(g.start_code)) {
        g.c_pos = pos;
        std::printf("else  = %d\n", Gop_Frame);
        return kEndOfFile;
    }
    s.read_off = 0;
    const int n = Whole_Gop_Bytes(g.data_size);
    if (n == 0) return kStop;
    if (Fs_Read(s.fd, g.c_pos, 0, T_Edata.buf, n) != n) {
        std::puts(" my_Gop data read  rtn = 0");
        return kStop;
    }
    pre_loaded = 1;
    if (Is_Chain_End(g)) {
        std::puts("end of record");
        return kEndOfFile;
    }
    if (s.file_code != 0 && s.file_code != g.start_code) {
        std::printf(" T_PRE.file_code = 0x%x\n", s.file_code);
        s.file_code = 0;
        return kEndOfFile;
    }
    return kStepDone;
}

// The end of the loaded GOP: the next step loads the GOP it links to.
int8_t End_Gop() {
    Next_Gop();
    return kStepDone;
}

}  // namespace

int8_t T_Pre_Read(uint8_t *track, uint8_t *f_type, uint8_t *p_type, uint32_t *size) {
    if (size != nullptr) *size = 0;
    // T_Edata holds a GOP of this walk only while recovery holds it.
    if (T_Edata.buf == nullptr || T_Edata.holder != kEdataPre) return kStop;
    StreamState &s = T_PRE;
    if (pre_loaded == 0) {
        if (int8_t r = Load_Gop(); r != kStepDone) return r;
    }

    const GopHeader &g = s.my_gop;
    const uint32_t off = s.read_off;
    PacketHeader p{};
    if (!Packet_In_Gop(g, off, &p)) return End_Gop();

    if (s.file_code == 0) {
        std::printf(" PB file = 0x%x \n", g.start_code);
        s.file_code = g.start_code;
    }
    if (p.f_type > packet::kMaxFType || p.p_type > packet::kMaxPTypeRecovery ||
        p.track > packet::kMaxTrack || p.length > packet::kMaxLengthRecovery) {
        if (Is_Chain_End(g)) return kStop;
        Next_Gop();
        std::printf(" packet skip next = %d  \n", static_cast<int>(g.c_pos));
        return kStepDone;
    }

    if (track != nullptr) *track = p.track;
    if (f_type != nullptr) *f_type = p.f_type;
    if (p_type != nullptr) *p_type = p.p_type;
    if (size != nullptr) *size = p.length;
    s.read_off = off + p.length + PacketHeader::kSize;
    if (s.read_off >= g.data_size) return End_Gop();
    return kStepDone;
}

int Recover_File(uint8_t mode, uint32_t check_pos, uint8_t *entry) {
    // T_Edata is the recovery's for the whole walk; a GOP the recorder has
    // pending in it reaches the card first.
    EncLock lock;
    const bool held = Take_T_Edata_Locked(kEdataPre);

    pre_loaded = 0;
    T_PRE.file_code = 0;
    T_PRE.my_gop.c_pos = check_pos;
    pre_walk.Start(check_pos);

    const uint16_t frame0 = entry != nullptr ? Get_U16(entry + ListEntry::kFrame) : 0;
    const uint32_t size0 = entry != nullptr ? Get_U32(entry + ListEntry::kSizes) : 0;
    std::printf(" Recovery Mode = %d Check_pos = %d, frmae[0] = %d, size[0] = %d\n", mode,
                static_cast<int>(check_pos), frame0, static_cast<int>(size0));

    Gop_Frame = 0;
    std::fill(std::begin(entry_image.frame), std::end(entry_image.frame), uint16_t{0});
    std::fill(std::begin(entry_image.size), std::end(entry_image.size), uint32_t{0});

    if (held) {
        uint8_t track = 0, f_type = 0, p_type = 0;
        uint32_t size = 0;
        // Bounded: every step either moves read_off forward inside the
        // loaded GOP or leaves the GOP, and at most 60 GOPs are loaded.
        while (T_Pre_Read(&track, &f_type, &p_type, &size) == kStepDone) {
            Sleep_Us(1);
            if (size == 0) continue;
            // track is at most 4 here: packets beyond it are skipped.
            if (f_type == packet::kFTypeBytes || f_type == packet::kFTypeFrame) {
                entry_image.size[track] += size + PacketHeader::kSize;
            }
            if (f_type == packet::kFTypeFrame) entry_image.frame[track]++;
        }
    }

    std::printf(" Gop_Frame = %d\n", Gop_Frame);
    if (entry != nullptr) {
        Put_U16(entry + ListEntry::kFrame, entry_image.frame[0]);
        Put_U16(entry + ListEntry::kFrame + 2, entry_image.frame[1]);
        Put_U32(entry + ListEntry::kSizes, entry_image.size[0]);
        Put_U32(entry + ListEntry::kSizes + 4, entry_image.size[1]);
    }
    std::printf(
        "Recovery  Mode  %d complete  frame[0] = %d , frame[1] = %d size[0] = %d size[1] = %d \n",
        mode, entry_image.frame[0], entry_image.frame[1], static_cast<int>(entry_image.size[0]),
        static_cast<int>(entry_image.size[1]));
    return 0;
}

}  // namespace vok
