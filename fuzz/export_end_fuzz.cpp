// Fuzz target: the export's walk of a file to its end (vokexport's
// Walk_File) over a fuzzed GOP chain, with the file's entry and the next
// list slot's entry made from the input.
//
// Input: kControlBytes control bytes, then the sectors of the stream's zone
// from its start on (at most fuzz::kZoneSectors). The control bytes, all
// little-endian:
//   0-1   the file's list slot, modulo 10001 (10000: slot not known)
//   2     bit 0: the file was stopped (its entry's open_time is 0);
//         bit 1: the next list slot holds an entry;
//         bits 2-7, modulo 5: the stream (4: one that does not exist)
//   3     unused
//   4-5   the file's start, in sectors from the zone start (0xFFFF: none)
//   6-7   the next slot's file start, likewise
//   8-11  the file's start_time
//   12-15 the next slot's file start_time
// The next slot is the one after the file's, slot 0 after slot 9999.
//
// Besides what the sanitizers catch, the walk must keep the export's
// promises: every packet it hands out lies in the caller's buffer and is
// no end marker; it ends at the next file only for a file not stopped
// whose next slot holds a newer file with its own start; and it never hands
// out the first packet of that next file (read here at the entry's start
// as the export reads it: the first packet that is no end marker within
// the first kNextSteps reader steps).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/harness.h"
#include "vok/chain/stream_state.h"
#include "vok/records/layout.h"
#include "vok/records/records.h"
#include "vok/vok.h"
#include "vokexport/entry.h"
#include "vokexport/walk.h"

namespace {

using namespace vok;

constexpr size_t kControlBytes = 16;
constexpr uint32_t kNoSlot = layout::kListEntries;
constexpr uint16_t kNoStart = 0xFFFF;
constexpr int kNextSteps = 64;  // the reader steps the export gives the next file's start

uint16_t U16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

bool Marks_The_End(const vokexport::FilePacket &p) {
    return p.f_type == 0 && p.p_type == 0 && p.size == 1 && p.data[0] == 'w';
}

// A packet as the walk compares them: header fields and payload.
struct Seen {
    bool valid = false;
    uint8_t track = 0, f_type = 0, p_type = 0;
    uint32_t aux1 = 0;
    std::vector<uint8_t> payload;

    bool Same(const vokexport::FilePacket &p) const {
        return valid && track == p.track && f_type == p.f_type && p_type == p.p_type &&
               aux1 == p.aux1 && payload.size() == p.size &&
               (p.size == 0 || std::memcmp(payload.data(), p.data, p.size) == 0);
    }
};

// The packet buffer of the export: as large as any GOP, plus one.
std::vector<uint8_t> &Packet_Buffer() {
    static std::vector<uint8_t> buf(size_t{vokexport::kMaxGopBytes} + 1);
    return buf;
}

// The first packet at pos that is no end marker, within kNextSteps steps.
Seen First_Packet(uint8_t mode, uint32_t pos) {
    Seen out;
    std::vector<uint8_t> &buf = Packet_Buffer();
    if (T_PB_Seek(mode, pos) != 1) return out;
    for (int i = 0; i < kNextSteps; i++) {
        uint8_t track = 0, f_type = 0, p_type = 0;
        uint32_t size = static_cast<uint32_t>(buf.size()), aux1 = 0;
        const int r = T_PB_Read(&track, &f_type, &p_type, &size, buf.data(), &aux1);
        if (r != 0) return out;
        if (size == 0) continue;
        const vokexport::FilePacket p{track, f_type, p_type, size, aux1, buf.data()};
        if (Marks_The_End(p)) continue;
        out = {true,   track, f_type,
               p_type, aux1,  std::vector<uint8_t>(buf.data(), buf.data() + size)};
        return out;
    }
    return out;
}

// T_Edata as the export sizes it (kMaxGopBytes), made by the first
// input's playback set-up and handed on from input to input: mapping 5 MB
// afresh for every input would cost more than everything else the input
// does. The playback set-up clears it for each input.
struct KeptEdata {
    uint8_t *buf = nullptr;
    size_t room = 0;
};
KeptEdata kept_edata;

// Before the playback set-up: the kept buffer becomes T_Edata again.
void Lend_Edata() {
    Streams_State().T_Edata.edata_size = vokexport::kMaxGopBytes;
    if (kept_edata.buf == nullptr) return;
    Streams_State().T_Edata.buf = kept_edata.buf;
    Streams_State().T_Edata.room = kept_edata.room;
}

// Before the card's reset: T_Edata is taken back, so the reset does not
// release it.
void Keep_Edata() {
    if (Streams_State().T_Edata.buf == nullptr) return;
    kept_edata = {Streams_State().T_Edata.buf, Streams_State().T_Edata.room};
    Streams_State().T_Edata.buf = nullptr;
    Streams_State().T_Edata.room = 0;
}

struct Walk {
    const Seen *next_first;
    uint64_t packets;
};

bool Take(void *ctx, const vokexport::FilePacket &p) {
    Walk &w = *static_cast<Walk *>(ctx);
    const std::vector<uint8_t> &buf = Packet_Buffer();
    // The walk's GOPs load into buf: every packet lies inside it.
    if (p.data < buf.data() || p.size == 0 || p.size > buf.size() ||
        static_cast<size_t>(p.data - buf.data()) > buf.size() - p.size) {
        std::abort();
    }
    if (Marks_The_End(p)) std::abort();       // an end marker ends a file or is passed over
    if (w.next_first->Same(p)) std::abort();  // the next file's first packet is not this file's
    w.packets++;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < kControlBytes) return 0;
    const uint32_t slot_value = U16(data) % (layout::kListEntries + 1);
    const long slot = slot_value == kNoSlot ? -1 : static_cast<long>(slot_value);
    const bool stopped = (data[2] & 1) != 0;
    const bool next_laid = (data[2] & 2) != 0;
    const uint8_t mode = static_cast<uint8_t>((data[2] >> 2) % 5);
    const uint8_t zone_mode = layout::Valid_Mode(mode) ? mode : 0;
    const uint32_t zone = fuzz::kZoneStart[zone_mode];
    const auto start_of = [&](uint16_t offset) { return offset == kNoStart ? 0 : zone + offset; };

    vokexport::FileEntry e;
    e.name = "R_fuzzed_file";
    e.start_pos = start_of(U16(data + 4));
    e.start_time = U32(data + 8);
    e.open_time = stopped ? 0 : e.start_time | 1;

    ListEntry next{};
    std::memcpy(next.name, "R_next_file", 12);
    next.start_pos = start_of(U16(data + 6));
    next.start_time = U32(data + 12);
    next.open_time = next.start_time;
    const uint32_t next_slot =
        slot < 0 ? 0 : static_cast<uint32_t>(slot + 1) % layout::kListEntries;

    fuzz::FuzzCard card;
    card.Put_Fixed_Zone_Table();
    if (next_laid) {
        uint8_t raw[ListEntry::kSize];
        Encode_List_Entry(next, raw);
        card.Put_Bytes(layout::List_Base(zone_mode) + next_slot, raw, sizeof raw, sizeof raw);
    }
    card.Put_Bytes(zone, data + kControlBytes, size - kControlBytes,
                   size_t{fuzz::kZoneSectors} * fuzz::kSector);

    // The playback set-up of the export.
    Lend_Edata();
    if (T_PB_Init() != 1) {
        Keep_Edata();
        return 0;
    }

    // The next file counts when the walk may run into it.
    const bool next_counts = !stopped && slot >= 0 && next_laid && next.start_pos != 0 &&
                             next.start_pos != e.start_pos && next.start_time >= e.start_time;
    const Seen next_first = next_counts ? First_Packet(mode, next.start_pos) : Seen{};

    Walk w{&next_first, 0};
    uint32_t too_large = 0;
    const vokexport::FileEnd end =
        vokexport::Walk_File(mode, e, slot, Packet_Buffer(), Take, &w, too_large);
    if (end == vokexport::FileEnd::kNextFile && !next_counts) std::abort();
    if (end == vokexport::FileEnd::kStopped) std::abort();  // Take never asks to stop
    if (too_large != 0) std::abort();  // the buffer holds any packet a GOP can hold
    Keep_Edata();
    return 0;
}
