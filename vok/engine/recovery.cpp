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

#include "vok/base/clock.h"
#include "vok/card/io.h"
#include "vok/chain/gop_cursor.h"
#include "vok/engine/engine.h"

namespace vok {

namespace {

// T_Pre_Read results.
constexpr int8_t kStepDone = 0;
constexpr int8_t kEndOfFile = 2;
constexpr int8_t kStop = 3;

// The recovery's walk: the GOP cursor on T_PRE with the recovery limits.
GopCursor Cursor() {
    RecoveryWalk &r = Engine_State().recovery;
    return {Streams_State().T_PRE, r.loaded, r.walk, nullptr, kRecoveryLimits, nullptr};
}

// Loads the GOP at T_PRE.my_gop.c_pos. kStepDone when its packets may be
// handed out in this call, else the call's result.
int8_t Load_Gop() {
    EngineState &engine = Engine_State();
    StreamState &s = Streams_State().T_PRE;
    engine.recovery.gop_frame++;
    if (engine.recovery.gop_frame > kRecoveryMaxGops) return kStop;
    if (s.fd == 0) return kStop;
    switch (Cursor().Load()) {
        case GopLoad::kLoaded: return kStepDone;
        case GopLoad::kLastGop: std::puts("end of record"); return kEndOfFile;
        case GopLoad::kOtherFile:
            std::printf(" T_PRE.file_code = 0x%x\n", s.file_code);
            s.file_code = 0;
            return kEndOfFile;
        case GopLoad::kWalkEnded: return kEndOfFile;
        case GopLoad::kHeaderUnread:
        case GopLoad::kNoHeader:
            std::printf("else  = %d\n", engine.recovery.gop_frame);
            return kEndOfFile;
        case GopLoad::kTooLarge: return kStop;
        case GopLoad::kDataUnread: std::puts(" my_Gop data read  rtn = 0"); return kStop;
    }
    return kStop;
}

// The first kRecoveryEntryBytes of a ListEntry in card encoding, decoded
// with the rest taken as zero.
ListEntry Decode_Entry_Head(const uint8_t *entry) {
    return Decode_List_Entry_Prefix(std::span<const uint8_t>(entry, kRecoveryEntryBytes));
}

// Writes e, decoded from entry, back into it with the counts of tracks 0
// and 1 from entry_image: every other byte encodes back as it came.
void Store_Counts(ListEntry e, uint8_t *entry) {
    StreamsState &streams = Streams_State();
    e.frame[0] = streams.entry_image.frame[0];
    e.frame[1] = streams.entry_image.frame[1];
    e.size[0] = streams.entry_image.size[0];
    e.size[1] = streams.entry_image.size[1];
    Encode_List_Entry_Prefix(e, std::span<uint8_t>(entry, kRecoveryEntryBytes));
}

}  // namespace

int8_t T_Pre_Read(uint8_t *track, uint8_t *f_type, uint8_t *p_type, uint32_t *size) {
    StreamsState &streams = Streams_State();
    if (size != nullptr) *size = 0;
    // T_Edata holds a GOP of this walk only while recovery holds it.
    if (streams.T_Edata.buf == nullptr || streams.T_Edata.holder != kEdataPre) return kStop;
    if (Engine_State().recovery.loaded == 0) {
        if (int8_t r = Load_Gop(); r != kStepDone) return r;
    }

    GopCursor c = Cursor();
    PacketHeader p{};
    if (GopPacket r = c.Packet(&p); r != GopPacket::kPacket) {
        return r == GopPacket::kStop ? kStop : kStepDone;
    }

    if (track != nullptr) *track = p.track;
    if (f_type != nullptr) *f_type = p.f_type;
    if (p_type != nullptr) *p_type = p.p_type;
    if (size != nullptr) *size = p.length;
    c.Pass(p);
    return kStepDone;
}

int Recover_File(uint8_t mode, uint32_t check_pos, uint8_t *entry) {
    StreamsState &streams = Streams_State();
    EngineState &engine = Engine_State();
    // T_Edata is the recovery's for the whole walk; a GOP the recorder has
    // pending in it reaches the card first.
    EncLock lock;
    const bool held = Take_T_Edata_Locked(kEdataPre);

    Cursor().Start(check_pos);
    streams.T_PRE.my_gop.c_pos = check_pos;

    const ListEntry e = entry != nullptr ? Decode_Entry_Head(entry) : ListEntry{};
    std::printf(" Recovery Mode = %d Check_pos = %d, frmae[0] = %d, size[0] = %d\n", mode,
                static_cast<int>(check_pos), e.frame[0], static_cast<int>(e.size[0]));

    engine.recovery.gop_frame = 0;
    std::fill(std::begin(streams.entry_image.frame), std::end(streams.entry_image.frame),
              uint16_t{0});
    std::fill(std::begin(streams.entry_image.size), std::end(streams.entry_image.size),
              uint32_t{0});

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
                streams.entry_image.size[track] += size + PacketHeader::kSize;
            }
            if (f_type == packet::kFTypeFrame) streams.entry_image.frame[track]++;
        }
    }

    std::printf(" Gop_Frame = %d\n", engine.recovery.gop_frame);
    if (entry != nullptr) Store_Counts(e, entry);
    std::printf(
        "Recovery  Mode  %d complete  frame[0] = %d , frame[1] = %d size[0] = %d size[1] = %d \n",
        mode, streams.entry_image.frame[0], streams.entry_image.frame[1],
        static_cast<int>(streams.entry_image.size[0]),
        static_cast<int>(streams.entry_image.size[1]));
    return 0;
}

}  // namespace vok
