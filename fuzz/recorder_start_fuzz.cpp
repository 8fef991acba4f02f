// Fuzz target: the recorder's promise on a damaged card. A card recorded
// once per process (the event stream with files that fill part of its
// zone, the normal stream with files that wrapped its ring) is laid on
// the fuzz card, the input's bytes are written over its records (GOP
// headers, list entries, block-index entries, the ZoneTable's magic and
// ratios), and a recorder starts: T_Init, then one file with one GOP.
//
// It aborts when a file that the card still held whole after the damage
// (its GOPs and its entry untouched by the input), other than the oldest
// of the ring, has a byte changed, or when the recorder wrote anywhere but
// into the stream's zone, the stream's block index (its first entry and
// the end mark behind it) and list entries that are no such file's.
//
// Input: one byte that picks the stream (bit 0: event or normal), then
// edits of 3 bytes and up to 8 bytes of data each: a target byte (its low
// two bits the kind of record, the rest which one), an offset byte, and a
// length byte (low three bits: 1 to 8 bytes). Every edit goes into the
// record the first one names: the promise is for a card that has gone bad
// in one record (any number of its fields).
//
// The ZoneTable's bounds are not fuzzed here: where the zones lie is the
// table's own check (the engine start refuses a table whose zones do not
// fit the card).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "fuzz/harness.h"
#include "vok/engine/engine.h"
#include "vok/records/coding.h"
#include "vok/records/layout.h"
#include "vok/records/records.h"
#include "vok/vok.h"

namespace {

using namespace vok;
using Sector = std::array<uint8_t, fuzz::kSector>;

constexpr std::array<uint8_t, 2> kModes = {0, 1};
// Sectors of each region that the recorded card holds.
constexpr uint32_t kIndexSectors = 4;
constexpr uint32_t kListSectors = 32;
constexpr int kMaxEdits = 16;

// A file of the recorded card: its entry's sector, and its GOPs' extents.
struct File {
    uint32_t entry;
    uint32_t list;                                    // its number in the stream, from 1
    std::vector<std::pair<uint32_t, uint32_t>> gops;  // first sector, sectors
};

// The recorded card of one stream: its sectors, and the files it holds
// whole, oldest first.
struct Stream {
    std::map<uint32_t, Sector> sectors;
    std::vector<uint32_t> gop_headers;  // every GOP's first sector
    std::vector<File> files;
};

struct Recorded {
    std::array<Stream, kModes.size()> streams;
};

// Sends one GOP's packets of a two-track camera; the first key frame of
// track 0 ends the GOP before it.
bool Send_Gop(uint8_t mode, uint32_t frame_bytes, uint32_t *n) {
    std::vector<uint8_t> payload(frame_bytes);
    for (uint8_t track : {0, 1}) {
        for (int k = 0; k < 3; k++) {
            for (size_t i = 0; i < payload.size(); i++) {
                payload[i] = static_cast<uint8_t>(*n * 31 + i);
            }
            const uint32_t len = k == 0 ? frame_bytes : frame_bytes / 3;
            if (!T_Enc(mode, track, 2, k == 0 ? 1 : 0, len, payload.data(), 0, *n, 0)) return false;
            ++*n;
        }
    }
    return true;
}

void Record(uint8_t mode, int files, int gops, uint32_t frame_bytes) {
    static const char *const kPrefix[] = {"EVENT_", "REC_"};
    uint32_t n = 0;
    for (int f = 0; f < files; f++) {
        char name[40];
        std::snprintf(name, sizeof name, "%s20261216_12%02d00", kPrefix[mode], f);
        if (!T_Start(mode, name)) std::abort();
        for (int g = 0; g < gops; g++) {
            if (!Send_Gop(mode, frame_bytes, &n)) std::abort();
        }
        if (!T_Stop(mode, " ")) std::abort();
    }
}

GopHeader Header_Of(const Stream &s, uint32_t sector) {
    const auto it = s.sectors.find(sector);
    if (it == s.sectors.end()) return GopHeader{};
    return Decode_Gop_Header(
        std::span<const uint8_t, GopHeader::kSize>(it->second.data(), GopHeader::kSize));
}

// The files of s that the card holds whole: the entry's first GOP carries
// the entry's start code; its GOPs follow by their links while they do.
void Find_Files(Stream &s, uint8_t mode, uint32_t count) {
    const uint32_t z = fuzz::kZoneStart[mode];
    for (uint32_t p = z; p < fuzz::kZoneStop[mode]; p++) {
        const GopHeader h = Header_Of(s, p);
        if (Is_Gop_Header_At(h, p) && h.data_size != 0) s.gop_headers.push_back(p);
    }
    for (uint32_t slot = 0; slot < count; slot++) {
        const uint32_t entry = layout::List_Base(mode) + slot;
        const auto it = s.sectors.find(entry);
        if (it == s.sectors.end()) continue;
        const ListEntry e = Decode_List_Entry(it->second);
        File f{entry, slot + 1, {}};
        uint32_t p = e.start_pos;
        for (int i = 0; i < 512; i++) {
            const GopHeader h = Header_Of(s, p);
            if (!Is_Gop_Header_At(h, p) || h.start_code != e.start_code || h.data_size == 0) break;
            f.gops.emplace_back(p, (GopHeader::kSize + h.data_size + fuzz::kSector - 1) /
                                       fuzz::kSector);
            p = h.n_pos;
        }
        if (!f.gops.empty() && f.gops.front().first == e.start_pos) s.files.push_back(f);
    }
}

// Records the card once: the event stream's files fill part of its zone,
// the normal stream's wrap its ring.
const Recorded &Recorded_Card() {
    static const Recorded r = [] {
        Recorded out;
        fuzz::FuzzCard card;
        card.Put_Fixed_Zone_Table();
        for (uint32_t start : fuzz::kZoneStart) {
            GopHeader h{};
            h.start_code = kStartCodeBase;
            h.c_pos = h.n_pos = start;
            uint8_t bytes[GopHeader::kSize];
            Encode_Gop_Header(h, std::span<uint8_t, GopHeader::kSize>(bytes));
            card.Put_Bytes(start, bytes, sizeof bytes, sizeof bytes);
        }
        if (!T_Init(4, 1, kMinEdataSize)) std::abort();
        Record(0, 4, 3, 300);
        Record(1, 12, 4, 700);
        Free_T_Edata();
        for (size_t i = 0; i < kModes.size(); i++) {
            const uint8_t m = kModes[i];
            Stream &s = out.streams[i];
            std::vector<uint32_t> held = {layout::kZoneTableSector};
            for (uint32_t k = 0; k < kIndexSectors; k++)
                held.push_back(layout::Block_Index_Base(m) + k);
            for (uint32_t k = 0; k < kListSectors; k++) held.push_back(layout::List_Base(m) + k);
            for (uint32_t p = fuzz::kZoneStart[m]; p < fuzz::kZoneStop[m]; p++) held.push_back(p);
            for (uint32_t sector : held) {
                Sector b;
                card.Get_Bytes(sector, b.data(), b.size());
                if (std::any_of(b.begin(), b.end(), [](uint8_t x) { return x != 0; })) {
                    s.sectors[sector] = b;
                }
            }
            Find_Files(s, m, Streams_State().T_ENC[m].my_gop.list);
        }
        return out;
    }();
    return r;
}

// The bytes of the ZoneTable the input may change: the magic, the ratios,
// the reserved word and the end magic.
uint32_t Zone_Table_Offset(uint8_t off) {
    const uint32_t i = off % 16u;
    return i < 4 ? i : 32 + i;
}

// Applies the input's edits to s; returns the sectors they touched.
std::set<uint32_t> Damage(Stream &s, uint8_t mode, const uint8_t *data, size_t size,
                          const Stream &base) {
    std::set<uint32_t> touched;
    const uint8_t target = size > 0 ? data[0] : 0;  // one record: the first edit's
    for (int n = 0; n < kMaxEdits && size >= 3; n++) {
        const uint8_t off = data[1];
        const size_t len = std::min<size_t>((data[2] & 7u) + 1u, size - 3);
        const uint8_t *bytes = data + 3;
        data += 3 + len;
        size -= 3 + len;
        const uint32_t which = target >> 2u;
        uint32_t sector = 0, offset = 0, width = 0;
        switch (target & 3u) {
            case 0:
                if (s.gop_headers.empty()) continue;
                sector = s.gop_headers[which % s.gop_headers.size()];
                offset = off % GopHeader::kSize;
                width = GopHeader::kSize;
                break;
            case 1:
                sector =
                    layout::List_Base(mode) + which % (static_cast<uint32_t>(s.files.size()) + 2);
                offset = off % kEntryCountsBytes;
                width = kEntryCountsBytes;
                break;
            case 2:
                sector = layout::Block_Index_Base(mode) + which % kIndexSectors;
                offset = off % BlockIndexEntry::kSize;
                width = BlockIndexEntry::kSize;
                break;
            default:
                sector = layout::kZoneTableSector;
                offset = Zone_Table_Offset(off);
                width = ZoneTable::kSize;
                break;
        }
        if (s.sectors.count(sector) == 0) {
            const auto it = base.sectors.find(sector);
            s.sectors[sector] = it != base.sectors.end() ? it->second : Sector{};
        }
        Sector &b = s.sectors[sector];
        for (size_t i = 0; i < len && offset + i < width; i++) b[offset + i] = bytes[i];
        touched.insert(sector);
    }
    return touched;
}

// T_Edata of the last input, kept for the next one: a fresh allocation of
// half a megabyte for every input would cost more than the rest of it.
struct KeptEdata {
    uint8_t *buf = nullptr;
    size_t room = 0;
};
KeptEdata kept;

// The recorder: the engine start (with the kept T_Edata, which an engine
// start keeps as it finds it), then one file with one GOP when the stream
// was positioned. T_Edata is taken back for the next input.
void Record_One_Gop(uint8_t mode) {
    if (kept.buf != nullptr) {
        Streams_State().T_Edata.buf = kept.buf;
        Streams_State().T_Edata.room = kept.room;
        Streams_State().T_Edata.holder = kEdataFree;
        kept = {};
    }
    struct Keep {
        ~Keep() {
            kept = {Streams_State().T_Edata.buf, Streams_State().T_Edata.room};
            Streams_State().T_Edata.buf = nullptr;
            Streams_State().T_Edata.room = 0;
            Streams_State().T_Edata.holder = kEdataFree;
        }
    } keep;
    if (!T_Init(4, 1, kMinEdataSize)) return;
    if (Engine_State().search_state[mode].load() != SearchState::kPositioned) return;
    if (!T_Start(mode, "NEW_20261216_130000")) return;
    uint32_t n = 1000;
    if (!Send_Gop(mode, 200, &n)) return;
    uint8_t key[64] = {};
    T_Enc(mode, 0, 2, 1, sizeof key, key, 0, n, 0);  // ends the GOP
}

// Whether the card holds sector as the damaged card did: the damaged
// sectors in s, the others as recorded in base.
bool Same(const fuzz::FuzzCard &card, const Stream &s, const Stream &base, uint32_t sector) {
    Sector now;
    card.Get_Bytes(sector, now.data(), now.size());
    auto it = s.sectors.find(sector);
    if (it == s.sectors.end()) it = base.sectors.find(sector);
    if (it == base.sectors.end())
        return std::all_of(now.begin(), now.end(), [](uint8_t x) { return x == 0; });
    return now == it->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const Recorded &rec = Recorded_Card();
    const size_t pick = data[0] & 1u;
    const uint8_t mode = kModes[pick];
    const Stream &base = rec.streams[pick];
    // The damaged sectors, over the recorded ones.
    static Stream s;
    s.sectors.clear();
    s.gop_headers = base.gop_headers;
    s.files = base.files;
    const std::set<uint32_t> touched = Damage(s, mode, data + 1, size - 1, base);

    fuzz::FuzzCard card;
    for (const auto &[sector, bytes] : base.sectors) {
        if (s.sectors.count(sector) == 0)
            card.Put_Bytes(sector, bytes.data(), bytes.size(), bytes.size());
    }
    for (const auto &[sector, bytes] : s.sectors)
        card.Put_Bytes(sector, bytes.data(), bytes.size(), bytes.size());
    for (uint32_t start : fuzz::kZoneStart) {
        if (start == fuzz::kZoneStart[mode]) continue;
        GopHeader h{};
        h.start_code = kStartCodeBase;
        h.c_pos = h.n_pos = start;
        uint8_t bytes[GopHeader::kSize];
        Encode_Gop_Header(h, std::span<uint8_t, GopHeader::kSize>(bytes));
        card.Put_Bytes(start, bytes, sizeof bytes, sizeof bytes);
    }
    const size_t mark = card.Write_Count();
    Record_One_Gop(mode);

    // The files the damage left whole; the oldest of them may be recorded
    // over, on either stream: it is the ring's oldest data, which a stream
    // whose newest GOP says it wrapped records over next (a GOP may run
    // into the gap behind the zone, so a damaged size can say so on a ring
    // that has not gone round yet).
    const size_t exempt = 1;
    std::vector<const File *> whole;
    for (const File &f : s.files) {
        bool hit = touched.count(f.entry) != 0;
        for (const auto &g : f.gops) hit = hit || touched.count(g.first) != 0;
        if (!hit) whole.push_back(&f);
    }
    std::set<uint32_t> whole_entries;
    for (size_t i = 0; i < whole.size(); i++) {
        whole_entries.insert(whole[i]->entry);
        if (i < exempt) continue;  // the oldest
        for (const auto &[first, n] : whole[i]->gops) {
            for (uint32_t k = 0; k < n; k++) {
                if (!Same(card, s, base, first + k)) std::abort();  // a whole file recorded over
            }
        }
        if (!Same(card, s, base, whole[i]->entry)) std::abort();
    }
    if (exempt != 0 && !whole.empty() && !Same(card, s, base, whole[0]->entry)) std::abort();

    // What the recorder wrote.
    const uint32_t index = layout::Block_Index_Base(mode), list = layout::List_Base(mode);
    std::set<uint64_t> entries;
    for (size_t n = mark; n < card.Write_Count(); n++) {
        uint64_t first = 0, end = 0;
        card.Write_Sectors(n, &first, &end);
        if (first >= fuzz::kZoneStart[mode] && end <= fuzz::kZoneStop[mode]) continue;
        if (first >= index && end <= index + 2) continue;
        if (first >= list && end == first + 1 && first < list + layout::kListEntries &&
            whole_entries.count(static_cast<uint32_t>(first)) == 0) {
            entries.insert(first);
            continue;
        }
        std::abort();  // a write into the card's own records or another stream's
    }
    if (entries.size() > 2) std::abort();  // the new file's entry, and a recounted one
    return 0;
}
