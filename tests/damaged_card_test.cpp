// The readers and the recorder on damaged cards. Three event files
// recorded on the 4 GiB test card, then a few bytes changed: a link into
// an older file, a chain that loops back to the zone start, a wrap flag
// where none belongs, a start code, a file count above the 10,000 slots
// of the list ring, a list entry's start, a block-index entry. For each
// card the listing, the lookups and the playback of every listed file
// must give exact results and end within a bound of card reads (the
// in-memory card counts its transfers) and pauses, a small multiple of
// what the same operations take on the card undamaged: no scan or walk
// crosses the zone, no slot is visited twice. And a recorder that starts
// on the card and records a file must leave every file whose records the
// damage did not touch byte for byte as it was, and write nothing but its
// own GOPs, its list entry and its block-index entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/engine_card.h"
#include "vok/base/clock.h"
#include "vok/readers/reader.h"
#include "vok/records/coding.h"
#include "vok/records/layout.h"
#include "vok/records/records.h"
#include "vok/vok.h"

namespace vok {
namespace {

using test::Capture_Stdout;
using test::MemCard;

constexpr uint8_t kEvent = 0;
const std::vector<std::string> kNames = {"EVENT_20260110_080000", "EVENT_20260110_080010",
                                         "EVENT_20260110_080020"};

int pauses = 0;
void Count_Pause(uint32_t) { pauses++; }

// The recorded card: the three files, the positions of the event stream's
// GOPs in chain order (the zone start first), and the GOPs of each file.
struct Recorded {
    MemCard card{0};
    uint32_t zone_start = 0;
    std::vector<uint32_t> gops;
    std::vector<std::vector<uint32_t>> file_gops;  // per file of kNames, in order
};

// What the readers gave on a card, and what it cost.
struct Outcome {
    std::vector<std::string> listed;  // newest first
    int list_reads = 0, list_pauses = 0;
    std::vector<uint32_t> found;  // start of each of kNames, 0 when not found
    int lookup_reads = 0;         // the most any one lookup took, the absent name's included
    std::vector<int> end_codes;   // playback of each listed file: 2 or 3 (-1: no end)
    int play_reads = 0;           // the most any one playback took
};

// A place on the recorded card: a GOP (the newest, the zone start's, the
// first or last of a file of kNames), a file's list entry, or a
// block-index entry of the event stream.
struct Place {
    enum Kind {
        kNewest,
        kPastNewest,
        kZoneStart,
        kFirstGop,
        kLastGop,
        kSecondGop,
        kEntry,
        kIndex,
        kZoneTable,
        kValue
    } kind;
    int n = 0;  // the file (kNames index), the index slot, or the value itself (kValue)
};

// A field changed: at a place, a 32-bit field (the one byte of wrap, or
// the bytes given) set to another place's sector or to a value.
struct Edit {
    Place at;
    size_t offset;
    Place value;
    size_t bytes = 0;  // 0: four, one for wrap
};

// One damaged card: the bytes changed, the exact results, the bounds,
// and the files whose records the damage touched (kNames indices).
struct DamageCase {
    const char *what;
    std::vector<Edit> edits;
    std::vector<int> listed;  // indices into kNames, newest first
    std::vector<bool> found;  // per name of kNames
    int max_list_reads, max_list_pauses, max_lookup_reads, max_play_reads;
    std::vector<int> damaged;
    bool recorder_refused = false;  // the engine start refuses the card, writing nothing
};

// The sector of a place on the recorded card.
uint64_t Sector_Of(const Recorded &rec, Place p) {
    switch (p.kind) {
        case Place::kNewest: return rec.gops.back();
        case Place::kPastNewest: return rec.gops.back() + 1000;  // blank
        case Place::kZoneStart: return rec.zone_start;
        case Place::kFirstGop: return rec.file_gops[static_cast<size_t>(p.n)].front();
        case Place::kSecondGop: return rec.file_gops[static_cast<size_t>(p.n)][1];
        case Place::kLastGop: return rec.file_gops[static_cast<size_t>(p.n)].back();
        case Place::kEntry: return layout::List_Base(kEvent) + static_cast<uint32_t>(p.n);
        case Place::kIndex: return layout::Block_Index_Base(kEvent) + static_cast<uint32_t>(p.n);
        case Place::kZoneTable: return layout::kZoneTableSector;
        case Place::kValue: return static_cast<uint32_t>(p.n);
    }
    return 0;
}

void Apply(MemCard &card, const Recorded &rec, const std::vector<Edit> &edits) {
    for (const Edit &e : edits) {
        const uint64_t at = Sector_Of(rec, e.at) * 512 + e.offset;
        uint8_t b[4];
        Put_U32(b, static_cast<uint32_t>(Sector_Of(rec, e.value)));
        const size_t bytes = e.bytes != 0 ? e.bytes
                             : e.at.kind != Place::kEntry && e.at.kind != Place::kZoneTable &&
                                     e.offset == GopHeader::kWrap
                                 ? 1
                                 : 4;
        card.Put(at, b, bytes);
    }
}

// The sectors a file holds on the card: its GOPs, whole, and its entry.
std::vector<std::pair<uint64_t, uint64_t>> File_Sectors(const MemCard &card, const Recorded &rec,
                                                        size_t file) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (uint32_t p : rec.file_gops[file]) {
        const GopHeader h = test::Header_At(card, p);
        out.emplace_back(p, (GopHeader::kSize + h.data_size + 511) / 512);
    }
    out.emplace_back(layout::List_Base(kEvent) + file, 1);
    return out;
}

const Place kNewest{Place::kNewest}, kZoneStart{Place::kZoneStart};
constexpr Place First_Gop(int f) { return {Place::kFirstGop, f}; }
constexpr Place Second_Gop(int f) { return {Place::kSecondGop, f}; }
constexpr Place Last_Gop(int f) { return {Place::kLastGop, f}; }
constexpr Place Entry(int f) { return {Place::kEntry, f}; }
constexpr Place Index(int i) { return {Place::kIndex, i}; }
const Place kTable{Place::kZoneTable};
constexpr Place Value(uint32_t v) { return {Place::kValue, static_cast<int>(v)}; }

class DamagedCardTest : public test::EngineTest {
  protected:
    static const Recorded &Recorded_Card() {
        static const Recorded r = [] {
            Recorded out;
            out.card = test::Formatted_Card();
            test::Reset_Library();
            test::MemCardScope scope(out.card);
            Set_Sleep_Hook(test::No_Sleep);
            Set_Time_Hook(test::Test_Time);
            Identity_State().check_mark = kCheckMarkSet;
            Capture_Stdout([&] {
                if (!T_Init(4, 1, 1 << 20)) std::abort();
                F_INFO info{};
                info.frame_rate[0] = 30;
                Set_File_Info(info);
                for (size_t i = 0; i < kNames.size(); i++) {
                    auto packets = test::Camera_Packets(8, 3, 40 + static_cast<uint32_t>(i));
                    if (!test::Record_File(kEvent, kNames[i], packets)) std::abort();
                }
                Free_T_Edata();
            });
            out.zone_start = Zone_State().zone_start[kEvent];
            for (uint32_t p = out.zone_start;;) {
                const GopHeader h = test::Header_At(out.card, p);
                if (h.c_pos != p || h.n_pos == p || !Is_Start_Code(h.start_code)) break;
                out.gops.push_back(p);
                const size_t file = (h.start_code & 0xFFu) - 1;
                if (file < kNames.size()) {
                    out.file_gops.resize(kNames.size());
                    out.file_gops[file].push_back(p);
                }
                p = h.n_pos;
            }
            Set_Sleep_Hook(nullptr);
            Set_Time_Hook(nullptr);
            out.card.Start_Log();
            return out;
        }();
        return r;
    }

    // Runs the listing, the lookups and the playbacks, each in a process of
    // its own, counting reads and pauses.
    Outcome Read_All() {
        Outcome o;
        Restart();
        Set_Sleep_Hook(Count_Pause);
        card_.Start_Log();
        pauses = 0;
        Capture_Stdout([&] {
            const uint32_t n = Get_File_List(kEvent);
            std::vector<char[40]> names(n + 1);
            std::vector<ListItem> items(n + 1);
            std::vector<uint32_t> slots(n + 1);
            const uint32_t k = Read_File_List(kEvent, n, names.data(), items.data(), slots.data());
            for (uint32_t i = 0; i < k; i++) o.listed.emplace_back(names[i], strnlen(names[i], 40));
        });
        o.list_reads = card_.reads;
        o.list_pauses = pauses;

        std::vector<std::string> lookups = kNames;
        lookups.push_back("EVENT_19990101_000000");
        for (const std::string &name : lookups) {
            Restart();
            card_.Start_Log();
            uint32_t start = 0;
            Capture_Stdout([&] { start = Find_File_Start(kEvent, name.c_str()); });
            if (&name != &lookups.back()) o.found.push_back(start);
            o.lookup_reads = std::max(o.lookup_reads, card_.reads);
        }

        for (const std::string &name : o.listed) {
            Restart();
            card_.Start_Log();
            uint32_t start = 0;
            Capture_Stdout([&] { start = Find_File_Start(kEvent, name.c_str()); });
            const int lookup = card_.reads;
            test::Playback p;
            Capture_Stdout([&] { p = test::Play_From(kEvent, start, 5000); });
            o.end_codes.push_back(p.end_code);
            o.play_reads = std::max(o.play_reads, card_.reads - lookup);
        }
        return o;
    }

    // A recorder starts on the card (a process of its own) and records
    // one file: every file of kNames but those in damaged keeps each byte
    // of its GOPs and its entry, and the recorder writes only inside the
    // event zone (and the gap behind it), one list entry that is no intact
    // file's, and block-index entries of the event stream.
    void Expect_Recorder_Keeps_Intact_Files(const Recorded &rec, const MemCard &before,
                                            const std::vector<int> &damaged, bool refused) {
        Restart();
        card_.Start_Log();
        bool started = false, recorded = false;
        Capture_Stdout([&] {
            started = T_Init(4, 1, 1 << 20);
            if (started) {
                recorded = test::Record_File(kEvent, "EVENT_20260110_080030",
                                             test::Camera_Packets(8, 3, 77));
            }
            Free_T_Edata();
        });
        if (refused) {
            // Refused before anything was written: the card as it was.
            EXPECT_FALSE(started);
            for (const test::CardEvent &e : card_.log) {
                EXPECT_FALSE(e.kind == test::CardEvent::kWrite && !e.data.empty())
                    << "a write at sector " << e.pos / 512 << " by a refused engine start";
            }
            return;
        }
        EXPECT_TRUE(started);
        EXPECT_TRUE(recorded);
        std::vector<uint64_t> intact_entries;
        for (size_t f = 0; f < kNames.size(); f++) {
            if (std::find(damaged.begin(), damaged.end(), static_cast<int>(f)) != damaged.end()) {
                continue;
            }
            intact_entries.push_back(layout::List_Base(kEvent) + f);
            for (const auto &[sector, n] : File_Sectors(rec.card, rec, f)) {
                EXPECT_EQ(card_.Get(sector * 512, n * 512), before.Get(sector * 512, n * 512))
                    << kNames[f] << " changed at sector " << sector;
            }
        }
        const uint64_t zone_first = Zone_State().zone_start[kEvent],
                       zone_end = Zone_State().zone_stop[kEvent] + layout::kZoneGap;
        const uint64_t index_first = layout::Block_Index_Base(kEvent);
        const uint64_t list_first = layout::List_Base(kEvent);
        std::vector<uint64_t> entries_written;
        for (const test::CardEvent &e : card_.log) {
            if (e.kind != test::CardEvent::kWrite || e.data.empty()) continue;
            const uint64_t first = e.pos / 512, last = (e.pos + e.data.size() - 1) / 512;
            if (first >= zone_first && last < zone_end) continue;
            if (first >= index_first && last < index_first + layout::kBlockIndexSectors) continue;
            if (first == last && first >= list_first && first < list_first + layout::kListEntries) {
                if (std::find(entries_written.begin(), entries_written.end(), first) ==
                    entries_written.end()) {
                    entries_written.push_back(first);
                }
                continue;
            }
            ADD_FAILURE() << "a write outside the stream's zone and regions at sector " << first;
        }
        EXPECT_EQ(entries_written.size(), 1u);
        for (uint64_t s : entries_written) {
            EXPECT_EQ(std::find(intact_entries.begin(), intact_entries.end(), s),
                      intact_entries.end())
                << "the new file's entry went over an intact file's, slot " << s - list_first;
        }
    }
};

TEST_F(DamagedCardTest, EveryReaderEndsWithExactResults) {
    const Recorded &rec = Recorded_Card();
    ASSERT_GE(rec.gops.size(), 24u);

    // The same readers on the card undamaged.
    card_ = rec.card;
    const Outcome clean = Read_All();
    EXPECT_EQ(clean.listed, (std::vector<std::string>{kNames[2], kNames[1], kNames[0]}));
    for (uint32_t s : clean.found) EXPECT_NE(s, 0u);
    EXPECT_EQ(clean.end_codes, (std::vector<int>{2, 2, 2}));
    EXPECT_EQ(clean.list_reads, 39);
    EXPECT_EQ(clean.lookup_reads, 51);
    EXPECT_EQ(clean.play_reads, 22);

    // Undamaged, the listing takes 39 reads (the walk from the zone start
    // over the 25 GOPs, the entry after the newest file's, the newest
    // entry and its first GOP, the list ring, the three first GOPs), a
    // lookup 51 (the absent name's: the walk, the newest entries, the
    // whole ring), a playback 22. A
    // live-window scan that gives up adds its 82 runs over 10,001 sectors
    // and 81 pauses; a count above 10,000 adds the runs over one lap of the
    // list ring.
    const DamageCase cases[] = {
        // The walk from the zone start stops behind it (its successor's
        // wrap flag goes back); the list ring names the second file, whose
        // first GOP carries the next count, and the walk goes on from it
        // to the newest GOP, whose link the next-position rule mends.
        {"looped chain: the newest GOP links back to the zone start, whose header links "
         "back to it and says wrapped (nine bytes)",
         {{kNewest, GopHeader::kNPos, kZoneStart},
          {kZoneStart, GopHeader::kPPos, kNewest},
          {kZoneStart, GopHeader::kWrap, Value(1)}},
         {2, 1, 0},
         {true, true, true},
         90,
         81,
         55,
         25,
         {0, 2}},
        // The scan gives up; the three files start in the current lap.
        {"wrap flag set in the newest GOP (one byte)",
         {{kNewest, GopHeader::kWrap, Value(1)}},
         {2, 1, 0},
         {true, true, true},
         125,
         81,
         55,
         25,
         {2}},
        // The count is mended from the GOP before the newest (the same
        // file): the list shows the three files as on the card undamaged.
        {"file count 0xFFFFFFFF in the newest GOP",
         {{kNewest, GopHeader::kList, Value(0xFFFFFFFF)}},
         {2, 1, 0},
         {true, true, true},
         65,
         0,
         55,
         25,
         {2}},
        {"file count 10001 in the newest GOP",
         {{kNewest, GopHeader::kList, Value(10001)}},
         {2, 1, 0},
         {true, true, true},
         65,
         0,
         55,
         25,
         {2}},
        // The link is not the one the rule gives for the GOP's position and
        // size: the walk goes on where the rule says.
        {"the last GOP of file 2 links back into file 1 (four bytes)",
         {{Last_Gop(1), GopHeader::kNPos, Second_Gop(0)}},
         {2, 1, 0},
         {true, true, true},
         65,
         0,
         55,
         25,
         {1}},
        // The walk stops in front of file 2; the GOP past it links back.
        // A file whose first GOP does not carry its entry's start code
        // reads as recorded over: not listed, not found.
        {"start code of file 2's first GOP broken (four bytes)",
         {{First_Gop(1), GopHeader::kStartCode, Value(0x12345678)}},
         {2, 0},
         {true, false, true},
         65,
         0,
         55,
         25,
         {1}},
        {"start code of file 3's first GOP another file's",
         {{First_Gop(2), GopHeader::kStartCode, Value(kStartCodeBase + 9)}},
         {1, 0},
         {true, true, false},
         65,
         0,
         55,
         25,
         {2}},
        // An entry whose start holds another file's first GOP reads as
        // recorded over; the file whose GOP it is stays listed.
        {"file 3's entry starts at the zone start",
         {{Entry(2), ListEntry::kStartPos, kZoneStart}},
         {1, 0},
         {true, true, false},
         65,
         0,
         55,
         25,
         {2}},
        {"file 2's entry starts at file 3's first GOP",
         {{Entry(1), ListEntry::kStartPos, First_Gop(2)}},
         {2, 0},
         {true, false, true},
         65,
         0,
         55,
         25,
         {1}},
        {"the block index names file 3's second GOP",
         {{Index(0), 4, Second_Gop(2)}},
         {2, 1, 0},
         {true, true, true},
         65,
         0,
         55,
         25,
         {}},
        {"the block index names a blank sector past the newest GOP",
         {{Index(0), 4, {Place::kPastNewest}}},
         {2, 1, 0},
         {true, true, true},
         65,
         0,
         55,
         25,
         {}},
        // The middle file reads as recorded over: not listed, not found.
        {"start code of the middle file's entry changed",
         {{Entry(1), ListEntry::kStartCode, Value(kStartCodeBase + 0x77)}},
         {2, 0},
         {true, false, true},
         65,
         0,
         55,
         25,
         {1}},
        {"start position of the middle file's entry moved into the newest file",
         {{Entry(1), ListEntry::kStartPos, kNewest}},
         {2, 0},
         {true, false, true},
         65,
         0,
         55,
         25,
         {1}},
        // The reader passes the rest of that GOP over and ends each record
        // as before.
        {"packet header in the middle file's second GOP: f_type 9 (one byte)",
         {{Second_Gop(1), GopHeader::kSize + 4, Value(9), 1}},
         {2, 1, 0},
         {true, true, true},
         65,
         0,
         55,
         25,
         {}},
        // The table is refused, and without the card's size (no
        // /proc/partitions line here) no layout stands in: no file is
        // listed or found, and a recorder start refuses the card.
        {"ZoneTable magic wrong (four bytes)",
         {{kTable, ZoneTable::kMagic, Value(0x12345678)}},
         {},
         {false, false, false},
         1,
         0,
         20,
         0,
         {},
         true},
        {"ZoneTable word: the event start in the event file list (four bytes)",
         {{kTable, ZoneTable::kEventStart, Value(353042)}},
         {},
         {false, false, false},
         1,
         0,
         20,
         0,
         {},
         true},
    };
    for (const DamageCase &c : cases) {
        SCOPED_TRACE(c.what);
        card_ = rec.card;
        Apply(card_, rec, c.edits);
        const MemCard damaged = card_;
        const Outcome o = Read_All();
        std::vector<std::string> want;
        for (int i : c.listed) want.push_back(kNames[static_cast<size_t>(i)]);
        EXPECT_EQ(o.listed, want);
        ASSERT_EQ(o.found.size(), kNames.size());
        for (size_t i = 0; i < kNames.size(); i++) EXPECT_EQ(o.found[i] != 0, c.found[i]) << i;
        for (int code : o.end_codes) EXPECT_EQ(code, 2);
        EXPECT_LE(o.list_reads, c.max_list_reads);
        EXPECT_LE(o.list_pauses, c.max_list_pauses);
        EXPECT_LE(o.lookup_reads, c.max_lookup_reads);
        EXPECT_LE(o.play_reads, c.max_play_reads);
        EXPECT_LE(o.list_reads, 4 * clean.list_reads);
        EXPECT_LE(o.lookup_reads, 4 * clean.lookup_reads);
        EXPECT_LE(o.play_reads, 4 * clean.play_reads);

        Expect_Recorder_Keeps_Intact_Files(rec, damaged, c.damaged, c.recorder_refused);
    }
}

}  // namespace
}  // namespace vok
