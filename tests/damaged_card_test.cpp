// The readers on damaged cards. Three event files recorded on the 4 GiB
// test card, then a few bytes changed: a chain that loops back to the zone
// start, a wrap flag where none belongs, a file count above the 10,000
// slots of the list ring. For each card the listing, the lookups and the
// playback of every listed file must give exact results and end within a
// bound of card reads (the in-memory card counts its transfers) and
// pauses, a small multiple of what the same operations take on the card
// undamaged: no scan or walk crosses the zone, no slot is visited twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/engine_card.h"
#include "vok/engine/clock.h"
#include "vok/records/coding.h"
#include "vok/records/layout.h"
#include "vok/readers/reader.h"
#include "vok/records/records.h"
#include "vok/vok.h"

namespace vok {
namespace {

using testing::Capture_Stdout;
using testing::MemCard;

constexpr uint8_t kEvent = 0;
const std::vector<std::string> kNames = {"EVENT_20260110_080000", "EVENT_20260110_080010",
                                         "EVENT_20260110_080020"};

int pauses = 0;
void Count_Pause(uint32_t) { pauses++; }

// The recorded card: the three files, and the positions of the event
// stream's GOPs in chain order (the zone start first).
struct Recorded {
    MemCard card{0};
    uint32_t zone_start = 0;
    std::vector<uint32_t> gops;
};

// What the readers gave on a card, and what it cost.
struct Outcome {
    std::vector<std::string> listed;  // newest first
    int list_reads = 0, list_pauses = 0;
    std::vector<uint32_t> found;      // start of each of kNames, 0 when not found
    int lookup_reads = 0;             // the most any one lookup took, the absent name's included
    std::vector<int> end_codes;       // playback of each listed file: 2 or 3 (-1: no end)
    int play_reads = 0;               // the most any one playback took
};

class DamagedCardTest : public testing::EngineTest {
  protected:
    static const Recorded &Recorded_Card() {
        static const Recorded r = [] {
            Recorded out;
            out.card = testing::Formatted_Card();
            testing::Reset_Library();
            testing::MemCardScope scope(out.card);
            Set_Sleep_Hook(testing::No_Sleep);
            Set_Time_Hook(testing::Test_Time);
            check_mark = kCheckMarkSet;
            Capture_Stdout([&] {
                if (!T_Init(4, 1, 1 << 20)) std::abort();
                F_INFO info{};
                info.frame_rate[0] = 30;
                Set_File_Info(info);
                for (size_t i = 0; i < kNames.size(); i++) {
                    auto packets = testing::Camera_Packets(8, 3, 40 + static_cast<uint32_t>(i));
                    if (!testing::Record_File(kEvent, kNames[i], packets)) std::abort();
                }
                Free_T_Edata();
            });
            out.zone_start = zone_start[kEvent];
            for (uint32_t p = out.zone_start;;) {
                const GopHeader h = testing::Header_At(out.card, p);
                if (h.c_pos != p || h.n_pos == p || !Is_Start_Code(h.start_code)) break;
                out.gops.push_back(p);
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
            testing::Playback p;
            Capture_Stdout([&] { p = testing::Play_From(kEvent, start, 5000); });
            o.end_codes.push_back(p.end_code);
            o.play_reads = std::max(o.play_reads, card_.reads - lookup);
        }
        return o;
    }
};

// A field of a GOP header changed: in the newest GOP of the stream or in
// the zone start's, a 32-bit field or the one byte of wrap; or a 32-bit
// field of the middle file's list entry, or one byte of the middle file's
// second GOP; or a word of the ZoneTable.
struct Edit {
    enum Where { kNewest, kZoneStart, kMiddleEntry, kMiddleGopByte, kZoneTable } where;
    size_t offset;
    uint32_t value;
};

// One damaged card: the bytes changed, the exact results, and the bounds.
struct DamageCase {
    const char *what;
    std::vector<Edit> edits;
    std::vector<int> listed;  // indices into kNames, newest first
    std::vector<bool> found;  // per name of kNames
    int max_list_reads, max_list_pauses, max_lookup_reads, max_play_reads;
};

TEST_F(DamagedCardTest, EveryReaderEndsWithExactResults) {
    const Recorded &rec = Recorded_Card();
    ASSERT_GE(rec.gops.size(), 24u);
    const uint32_t z = rec.zone_start;
    const uint32_t newest = rec.gops.back();

    // The same readers on the card undamaged.
    card_ = rec.card;
    const Outcome clean = Read_All();
    EXPECT_EQ(clean.listed, (std::vector<std::string>{kNames[2], kNames[1], kNames[0]}));
    for (uint32_t s : clean.found) EXPECT_NE(s, 0u);
    EXPECT_EQ(clean.end_codes, (std::vector<int>{2, 2, 2}));
    EXPECT_EQ(clean.list_reads, 38);
    EXPECT_EQ(clean.lookup_reads, 50);
    EXPECT_EQ(clean.play_reads, 22);

    // Where the middle file starts, and its second GOP.
    const uint32_t middle = Get_U32(rec.card.Sector(layout::List_Base(kEvent) + 1).data() +
                                    ListEntry::kStartPos);
    const auto at_middle = std::find(rec.gops.begin(), rec.gops.end(), middle);
    ASSERT_LT(at_middle + 1, rec.gops.end());
    const uint32_t middle_second = *(at_middle + 1);

    // Undamaged, the listing takes 38 reads (the walk from the zone start
    // over the 25 GOPs, the newest entry, its first GOP and the next slot,
    // the list ring, the three first GOPs), a lookup 50 (the absent name's:
    // the walk, the newest entries, the whole ring), a playback 22. A
    // live-window scan that gives up adds its 82 runs over 10,001 sectors
    // and 81 pauses; a count above 10,000 adds the runs over one lap of the
    // list ring.
    const DamageCase cases[] = {
        // The walk from the zone start stops behind it (its successor's
        // wrap flag goes back), so the count is the first file's; the wrap
        // flag sends the window's scan out, and it gives up.
        {"looped chain: the newest GOP links back to the zone start, whose header links "
         "back to it and says wrapped (nine bytes)",
         {{Edit::kNewest, GopHeader::kNPos, z},
          {Edit::kZoneStart, GopHeader::kPPos, newest},
          {Edit::kZoneStart, GopHeader::kWrap, 1}},
         {2, 1, 0}, {true, true, true}, 98, 81, 28, 22},
        // The scan gives up; the three files start in the current lap.
        {"wrap flag set in the newest GOP (one byte)", {{Edit::kNewest, GopHeader::kWrap, 1}},
         {2, 1, 0}, {true, true, true}, 120, 81, 50, 22},
        // Newest slot 7294: slots 7294 down to 0 hold the files in order,
        // and 9999 down to 7295 nothing.
        {"file count 0xFFFFFFFF in the newest GOP", {{Edit::kNewest, GopHeader::kList, 0xFFFFFFFF}},
         {2, 1, 0}, {true, true, true}, 66, 0, 49, 22},
        // Newest slot 0: the oldest file's, whose first GOP says it is the
        // first; slots 1 and 2 hold the second and the third.
        {"file count 10001 in the newest GOP", {{Edit::kNewest, GopHeader::kList, 10001}},
         {2, 1, 0}, {true, true, true}, 42, 0, 54, 22},
        // The middle file reads as recorded over: not listed, not found.
        {"start code of the middle file's entry changed",
         {{Edit::kMiddleEntry, ListEntry::kStartCode, kStartCodeBase + 0x77}},
         {2, 0}, {true, false, true}, 38, 0, 50, 22},
        {"start position of the middle file's entry moved into the newest file",
         {{Edit::kMiddleEntry, ListEntry::kStartPos, newest}},
         {2, 0}, {true, false, true}, 38, 0, 50, 22},
        // The reader passes the rest of that GOP over and ends each record
        // as before.
        {"packet header in the middle file's second GOP: f_type 9",
         {{Edit::kMiddleGopByte, GopHeader::kSize + 4, 9}},
         {2, 1, 0}, {true, true, true}, 38, 0, 50, 22},
        // The table is refused, and without the card's size (no
        // /proc/partitions line here) no layout stands in: no file is
        // listed or found, after the one read of the table.
        {"ZoneTable magic wrong (four bytes)", {{Edit::kZoneTable, ZoneTable::kMagic, 0x12345678}},
         {}, {false, false, false}, 1, 0, 1, 0},
        {"ZoneTable word: the event start in the event file list (four bytes)",
         {{Edit::kZoneTable, ZoneTable::kEventStart, 353042}},
         {}, {false, false, false}, 1, 0, 1, 0},
    };
    for (const DamageCase &c : cases) {
        SCOPED_TRACE(c.what);
        card_ = rec.card;
        for (const Edit &e : c.edits) {
            const uint32_t sector = e.where == Edit::kNewest         ? newest
                                    : e.where == Edit::kZoneStart    ? z
                                    : e.where == Edit::kMiddleEntry  ? layout::List_Base(kEvent) + 1
                                    : e.where == Edit::kZoneTable    ? layout::kZoneTableSector
                                                                     : middle_second;
            const uint64_t at = uint64_t{sector} * 512 + e.offset;
            uint8_t b[4];
            Put_U32(b, e.value);
            const bool one_byte = e.where == Edit::kMiddleGopByte ||
                                  ((e.where == Edit::kNewest || e.where == Edit::kZoneStart) &&
                                   e.offset == GopHeader::kWrap);
            card_.Put(at, b, one_byte ? 1 : 4);
        }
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
    }
}

}  // namespace
}  // namespace vok
