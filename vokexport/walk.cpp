#include "walk.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vokexport {
namespace {

constexpr uint8_t kControl = VOK_FTYPE_CONTROL;  // f_type of markers, the G-sensor block, user data
constexpr size_t kGsensorTag = 4;                // "GSEN"
// A reader step hands out at most one packet, and a GOP of kMaxGopBytes
// holds at most kMaxGopBytes / 20 of them; the reader's own chain guard
// ends every walk long before this.
constexpr uint64_t kMaxSteps = uint64_t{1} << 32;

uint64_t Fnv1a(const uint8_t *p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// One packet as the reader handed it out.
using Packet = FilePacket;

PacketSignature Sign(const Packet &p) {
    return {true, p.track, p.f_type, p.p_type, p.size, p.aux1, Fnv1a(p.data, p.size)};
}

enum class Step { kPacket, kNothing, kEnd, kReadError, kStopped };

// One reader step: the next packet of the loaded GOP, or the next GOP
// loaded. kPacket with p set (pointing into the reader's GOP) when a
// packet came. Before a GOP is loaded, leave(ctx) (when given) is told
// that the packets handed out so far are about to go; kStopped when it
// returns false.
Step Read_Step(T_Reader &r, Packet &p, bool (*leave)(void *ctx) = nullptr, void *ctx = nullptr) {
    T_Packet got{};
    const int rtn = T_Reader_Next_Packet(&r, &got);
    if (rtn == VOK_READER_OK) {
        p = From_Reader(got);
        return Step::kPacket;
    }
    if (rtn != VOK_READER_GOP_DONE) return Step::kReadError;
    if (leave != nullptr && !leave(ctx)) return Step::kStopped;
    const int g = T_Reader_Next_Gop(&r);
    if (g == VOK_READER_END) return Step::kEnd;
    if (g != VOK_READER_OK) return Step::kReadError;
    return Step::kNothing;
}

// Opens r on the GOP at pos, in buf when it holds anything (else in the
// reader's own buffer).
bool Open_Reader(T_Reader &r, uint8_t mode, uint32_t pos, std::vector<uint8_t> &buf) {
    if (!buf.empty() &&
        T_Reader_Use_Buffer(&r, buf.data(),
                            static_cast<uint32_t>(std::min<size_t>(buf.size(), UINT32_MAX))) != 1) {
        return false;
    }
    return T_Reader_Open_At(&r, mode, pos) == 1;
}

}  // namespace

bool Is_End_Marker(const FilePacket &p) {
    return p.f_type == kControl && p.p_type == VOK_PTYPE_CONTROL && p.size == 1 &&
           p.data[0] == VOK_END_MARKER;
}

bool PacketSignature::Same(const FilePacket &p) const {
    return valid && track == p.track && f_type == p.f_type && p_type == p.p_type &&
           size == p.size && aux1 == p.aux1 && hash == Fnv1a(p.data, p.size);
}

PacketSignature Next_File_Signature(uint8_t mode, const FileEntry &e, long slot,
                                    std::vector<uint8_t> &buf) {
    PacketSignature none;
    if (slot < 0) return none;
    std::array<uint8_t, kEntryBytes> raw{};
    if (Read_File_Entry(mode, static_cast<uint32_t>((slot + 1) % VOK_LIST_SLOTS), raw.data()) != 1)
        return none;
    const FileEntry next = Decode_Entry(raw);
    if (next.start_pos == 0 || next.start_pos == e.start_pos || next.start_time < e.start_time) {
        return none;
    }
    Reader reader;
    if (!Open_Reader(reader.r, mode, next.start_pos, buf)) return none;
    for (int i = 0; i < 64; i++) {  // a leading end marker and a GOP end or two
        Packet p;
        const Step s = Read_Step(reader.r, p);
        if (s == Step::kEnd || s == Step::kReadError) return none;
        if (s == Step::kPacket && !Is_End_Marker(p)) return Sign(p);
    }
    return none;
}

FileEnd Walk_File(uint8_t mode, const FileEntry &e, long slot, std::vector<uint8_t> &buf,
                  bool (*take)(void *ctx, const FilePacket &p), void *ctx, uint32_t &too_large,
                  bool (*leave)(void *ctx)) {
    (void)too_large;  // every packet comes whole: nothing is too large
    const PacketSignature next =
        Is_Complete(e) ? PacketSignature{} : Next_File_Signature(mode, e, slot, buf);
    Reader reader;
    if (!Open_Reader(reader.r, mode, e.start_pos, buf)) return FileEnd::kReadError;
    FileEnd end = FileEnd::kChainEnd;
    bool seen = false;
    for (uint64_t step = 0; step < kMaxSteps; step++) {
        Packet p;
        const Step s = Read_Step(reader.r, p, leave, ctx);
        if (s == Step::kEnd) break;
        if (s == Step::kReadError) {
            end = FileEnd::kReadError;
            break;
        }
        if (s == Step::kStopped) {
            end = FileEnd::kStopped;
            break;
        }
        if (s == Step::kNothing) continue;
        if (next.Same(p)) {
            end = FileEnd::kNextFile;
            break;
        }
        if (Is_End_Marker(p)) {
            if (!seen) continue;  // the previous file's, in this file's first GOP
            end = FileEnd::kEndMarker;
            break;
        }
        seen = true;
        if (!take(ctx, p)) {
            end = FileEnd::kStopped;
            break;
        }
    }
    // The packets handed out last go with the reader.
    if (leave != nullptr && !leave(ctx) && end != FileEnd::kReadError) end = FileEnd::kStopped;
    return end;
}

bool Read_Gsensor_Block(uint8_t mode, uint32_t pos, uint32_t size, std::vector<uint8_t> &buf,
                        std::vector<uint8_t> &block) {
    Reader reader;
    if (!Open_Reader(reader.r, mode, pos, buf)) return false;
    for (int i = 0; i < 4; i++) {
        Packet p;
        const Step s = Read_Step(reader.r, p);
        if (s == Step::kNothing) continue;
        if (s == Step::kPacket && p.f_type == kControl && p.p_type == 0 && p.size >= kGsensorTag &&
            std::memcmp(p.data, "GSEN", kGsensorTag) == 0) {
            const size_t n = size < p.size ? size : p.size;
            block.assign(p.data, p.data + n);
            return true;
        }
        break;
    }
    return false;
}

}  // namespace vokexport
