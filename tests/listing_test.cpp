// File listing and lookup on the in-memory card: which files a stream
// lists (name patterns, live window, deleted entries, the 500 cap, the ring
// of 10,000 slots), what the list read hands out, the prefix lookups and
// the entry reads, with failed reads and a card that does not open.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/card_fixture.h"
#include "tests/support/gop_chain.h"
#include "tests/support/memcard.h"
#include "tests/support/reader_fields.h"
#include "vok/card/io.h"
#include "vok/chain/position.h"
#include "vok/readers/reader.h"
#include "vok/records/coding.h"
#include "vok/records/layout.h"
#include "vok/records/records.h"
#include "vok/vok.h"

namespace vok {
namespace {

using test::MemCard;
using test::MemCardScope;

constexpr std::array<uint32_t, 4> kStart = {400000, 710000, 970000, 1080000};
constexpr std::array<uint32_t, 4> kStop = {700000, 960000, 1070000, 1081000};

// A name of the listing of mode: its letter, "_" at the mode's two bytes,
// tag in the other bytes.
std::string Name_For(uint8_t mode, const std::string &tag) {
    static constexpr char kLetter[4] = {'E', 'R', 'P', 'M'};
    static constexpr size_t kBar[4] = {5, 3, 4, 6};
    std::string n = std::string(1, kLetter[mode]) + "0000000000000000" + tag;
    n[kBar[mode]] = '_';
    n[kBar[mode] + 9] = '_';
    return n;
}

struct EntryFields {
    std::string name;
    uint32_t start_pos;
    uint16_t frame0 = 0;
    uint8_t rate0 = 0;
    uint32_t size0 = 0, size1 = 0;
    uint32_t start_code = 0;  // 0: base + the slot's low byte
    bool first_gop = true;    // the file's first GOP at start_pos (when not 0)
    uint32_t number = 0;      // the file's number in that GOP's count; 0: slot + 1
};

class ListingTest : public test::CardTest {
  protected:
    void SetUp() override {
        CardTest::SetUp();
        Install_Card();
        Put_Zone_Table();
    }
    void TearDown() override {
        Expect_Handles_Closed();
        CardTest::TearDown();
    }

    void Put_Zone_Table() { test::Put_Zone_Table(card_, kStart, kStop); }

    void Put_Header(const GopHeader &h) {
        uint8_t b[GopHeader::kSize];
        Encode_Gop_Header(h, b);
        card_.Put(uint64_t{h.c_pos} * 512, b, sizeof b);
    }

    // A stream whose newest GOP lies at newest (index entry 0 names it) and
    // that resumes 10 sectors later; returns that resume position.
    uint32_t Put_Stream(uint8_t mode, uint32_t list, uint8_t wrap, uint32_t newest) {
        GopHeader h{};
        h.start_code = kStartCodeBase + 3;
        h.c_pos = newest;
        h.n_pos = newest + 10;
        h.list = list;
        h.wrap = wrap;
        Put_Header(h);
        uint8_t b[BlockIndexEntry::kSize];
        Encode_Block_Index({kBlockIndexMarker, newest, 0}, b);
        card_.Put(uint64_t{layout::Block_Index_Base(mode)} * 512, b, sizeof b);
        return newest + 10;
    }

    // An old GOP header at pos: where the live window's scan stops.
    void Put_Old_Gop(uint32_t pos) {
        GopHeader h{};
        h.start_code = kStartCodeBase + 1;
        h.c_pos = pos;
        h.n_pos = pos + 5;
        Put_Header(h);
    }

    void Put_Entry(uint8_t mode, uint32_t slot, const EntryFields &f) {
        ListEntry e{};
        std::memcpy(e.name, f.name.data(), std::min(f.name.size(), sizeof e.name));
        e.start_pos = f.start_pos;
        e.frame[0] = f.frame0;
        e.frame_rate[0] = f.rate0;
        e.size[0] = f.size0;
        e.size[1] = f.size1;
        e.open_time = 0x77;
        e.start_code = f.start_code != 0 ? f.start_code : kStartCodeBase | (slot & 0xFFu);
        std::array<uint8_t, ListEntry::kSize> b{};
        Encode_List_Entry(e, b);
        card_.Put(uint64_t{layout::List_Base(mode) + slot} * 512, b.data(), b.size());
        if (f.first_gop && f.start_pos != 0)
            Put_First_Gop(f.start_pos, e.start_code, f.number != 0 ? f.number : slot + 1);
    }

    // The first GOP of the file number-th of its stream, at pos.
    void Put_First_Gop(uint32_t pos, uint32_t start_code, uint32_t number) {
        GopHeader g{};
        g.start_code = start_code;
        g.c_pos = pos;
        g.n_pos = pos + 1;
        g.list = number;
        Put_Header(g);
    }

    // Reads of one position search with the live window, for read counts.
    int Window_Reads(uint8_t mode) { return Window_Cost(mode).first; }
    // The sectors those reads touch.
    long Window_Sectors(uint8_t mode) { return Window_Cost(mode).second; }
    std::pair<int, long> Window_Cost(uint8_t mode) {
        card_.Start_Log();
        int fd = Fs_Open_Card();
        uint32_t first = 0, last = 0;
        GopHeader h{};
        Get_Live_Window(mode, fd, &first, &last, &h);
        Fs_Close(fd);
        const std::pair<int, long> cost{card_.reads, card_.sectors_read};
        card_.Start_Log();
        return cost;
    }

    // Get_File_List, then Read_File_List of n; names and slots as read.
    struct Listed {
        uint32_t counted = 0, read = 0;
        std::vector<std::string> names;
        std::vector<ListItem> items;
        std::vector<uint32_t> slots;
    };
    Listed List(uint8_t mode, uint32_t n) {
        Listed out;
        out.counted = Get_File_List(mode);
        std::vector<std::array<char, 40>> names(n + 1);
        out.items.resize(n + 1);
        out.slots.resize(n + 1);
        out.read = Read_File_List(mode, n, reinterpret_cast<char(*)[40]>(names.data()),
                                  out.items.data(), out.slots.data());
        for (uint32_t i = 0; i < out.read; i++)
            out.names.emplace_back(names[i].data(), Field_Len(names[i].data(), 40));
        out.items.resize(out.read);
        out.slots.resize(out.read);
        return out;
    }
};

bool Scan_Is_Reset() {
    return test::List_Scan().in_order == 0 && test::List_Scan().file_count == 0 &&
           test::List_Scan().win_first == 0 && test::List_Scan().win_last == 0 &&
           test::List_Scan().files_found == 0;
}

// ---------------------------------------------------------------------------
// Get_File_List and Read_File_List

TEST_F(ListingTest, StreamWithoutFilesListsNothing) {
    GopHeader fresh{};
    fresh.start_code = kStartCodeBase;
    fresh.c_pos = fresh.n_pos = kStart[1];
    Put_Header(fresh);
    Put_Entry(1, 9999, {Name_For(1, "x"), kStart[1] + 5});
    test::List_Scan() = {1, 2, 3, 4, 5, 6, {}};
    EXPECT_EQ(Get_File_List(1), 0u);
    EXPECT_EQ(test::List_Scan().file_count, 0u);
    EXPECT_EQ(test::List_Scan().files_found, 0u);
    EXPECT_EQ(List(1, 5).read, 0u);
}

TEST_F(ListingTest, NeverWrappedStreamListsNewestFirst) {
    const uint32_t z = kStart[1];
    const uint32_t r = Put_Stream(1, 5, 0, z + 900);
    for (uint32_t s = 0; s < 5; s++)
        Put_Entry(1, s, {Name_For(1, std::to_string(s)), z + 100 * s, 30, 30, 100, s});
    EXPECT_EQ(Get_File_List(1), 5u);
    EXPECT_EQ(test::List_Scan().in_order, 0);
    EXPECT_EQ(test::List_Scan().file_count, 5u);
    EXPECT_EQ(test::List_Scan().win_first, z);
    EXPECT_EQ(test::List_Scan().win_last, r);
    EXPECT_EQ(test::List_Scan().files_found, 5u);

    std::vector<std::array<char, 40>> names(5);
    std::vector<ListItem> items(5);
    std::vector<uint32_t> slots(5);
    EXPECT_EQ(Read_File_List(1, 5, reinterpret_cast<char(*)[40]>(names.data()), items.data(),
                             slots.data()),
              5u);
    EXPECT_TRUE(Scan_Is_Reset());
    EXPECT_EQ(slots, (std::vector<uint32_t>{4, 3, 2, 1, 0}));
    for (uint32_t i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        std::string want = Name_For(1, std::to_string(4 - i));
        want.resize(40, '\0');
        EXPECT_EQ(std::string(names[i].data(), 40), want);
        EXPECT_EQ(items[i].total_size, 100u + (4 - i));
        EXPECT_EQ(items[i].duration, 1u);
    }
}

// The files counted, newest first, with the live window of the event zone.
// The newest on_card files have their first GOP on the card; the older
// ones were recorded over. The first recorded over that lies outside the
// window or out of recording order ends the count, uncounted; a file still
// on the card is counted wherever it lies.
struct WindowCase {
    const char *what;
    uint32_t newest;   // newest GOP; the stream resumes 10 later (R)
    uint32_t old_gop;  // where the window's scan finds a header (F)
    uint8_t in_order;
    std::vector<uint32_t> starts;  // start_pos of the files, newest first
    uint32_t on_card;
    uint32_t want;
};

TEST_F(ListingTest, LiveWindowEndsTheCount) {
    const uint32_t ez = kStart[0], es = kStop[0];
    // In order: R = es - 990, F = ez + 200003, live = F..R.
    const uint32_t r1 = es - 990, f1 = ez + 200003;
    // Not in order: R = ez + 510, F = ez + 200514, dead gap = (R, F).
    const uint32_t r0 = ez + 510, f0 = ez + 200514;
    const WindowCase cases[] = {
        {"in order: below first ends", es - 1000, f1, 1, {r1, r1 - 5, f1, f1 - 1, f1 - 2}, 3, 3},
        {"in order: above last ends", es - 1000, f1, 1, {r1 + 1, f1 + 2}, 0, 0},
        {"not in order: inside the gap ends",
         ez + 500,
         f0,
         0,
         {r0, ez + 100, es - 5, f0, r0 + 1, ez + 50},
         4,
         4},
        {"not in order: just below first ends", ez + 500, f0, 0, {ez + 100, f0 - 1, ez + 90}, 1, 1},
        // Starts out of recording order belong to a lap recorded over,
        // inside the window or not.
        {"in order: a start above the newer one ends",
         es - 1000,
         f1,
         1,
         {r1 - 5, f1 + 10, f1 + 20, f1 + 5},
         2,
         2},
        {"not in order: below first after the wrap ends",
         ez + 500,
         f0,
         0,
         {ez + 100, es - 5, ez + 300, ez + 90},
         2,
         2},
        {"not in order: a rise below the resume position ends",
         ez + 500,
         f0,
         0,
         {ez + 100, ez + 300, ez + 90},
         1,
         1},
        {"not in order: a second wrap ends",
         ez + 500,
         f0,
         0,
         {ez + 100, es - 5, f0 + 10, es - 1, f0 + 5},
         3,
         3},
        // Not yet recorded over: the stretch the window leaves out ahead of
        // the resume position still holds whole files.
        {"not in order: files in the gap still on the card are counted",
         ez + 500,
         f0,
         0,
         {ez + 100, es - 5, f0, r0 + 100, r0 + 50, ez + 50},
         5,
         5},
        {"in order: files above the resume position still on the card are counted",
         es - 1000,
         f1,
         1,
         {r1 - 5, f1, es - 100, es - 200, f1 - 10, r1 - 50},
         5,
         5},
        // A damaged entry where the recordings are in order is passed over.
        {"in order: a damaged entry inside the window is passed over",
         es - 1000,
         f1,
         1,
         {r1 - 5, r1 - 50, f1 + 5},
         1,
         1},
    };
    for (const WindowCase &c : cases) {
        SCOPED_TRACE(c.what);
        card_.sectors.clear();
        Put_Zone_Table();
        Put_Stream(0, static_cast<uint32_t>(c.starts.size()), 1, c.newest);
        Put_Old_Gop(c.old_gop);
        const uint32_t n = static_cast<uint32_t>(c.starts.size());
        for (uint32_t i = 0; i < n; i++) {
            EntryFields f{Name_For(0, std::to_string(i)), c.starts[i]};
            f.first_gop = i < c.on_card;
            Put_Entry(0, n - 1 - i, f);
        }
        EXPECT_EQ(Get_File_List(0), c.want);
        EXPECT_EQ(test::List_Scan().in_order, c.in_order);
        EXPECT_EQ(test::List_Scan().win_first, c.old_gop);
        EXPECT_EQ(test::List_Scan().win_last, c.newest + 10);
        EXPECT_EQ(test::List_Scan().files_found, c.want);
    }
}

// The live window's scan gives up when no GOP start lies among the 10,001
// sectors where the older lap must go on. The card then shows the current
// lap, from the zone start to the resume position R, and not where the
// older lap's live data begins: the window is the current lap alone.
// Newest first, a file is counted when its first GOP is on the card (a
// header of its start sector with the entry's start code and file number);
// two in a row that are not and lie above R or out of recording order end
// the count uncounted; any other is passed over (damaged), one that starts where the file counted
// before it starts recorded no GOP, and the newest file may start at R (no GOP yet).
struct GiveUpCase {
    const char *what;
    std::vector<uint32_t> starts;  // start_pos of the files, newest first (offsets from Z)
    std::vector<std::pair<uint32_t, uint8_t>> gops;  // first GOPs on the card: offset, file whose
    uint32_t want;
    int want_reads;  // after the window's
};

TEST_F(ListingTest, WindowScanGivingUpCountsOnlyStartsOnTheCard) {
    const uint32_t ez = kStart[0];
    // R = Z + 510; the scan looks at Z + 200510 .. Z + 210510 and finds
    // nothing there. Files are numbered newest first; file i has start
    // code base + 16 + i.
    const GiveUpCase cases[] = {
        {"current lap, every first GOP on the card",
         {400, 300, 0},
         {{400, 0}, {300, 1}, {0, 2}},
         3,
         7},
        {"into the older lap while the first GOPs are there",
         {400, 300, 290000, 280000, 270000, 250000},
         {{400, 0}, {300, 1}, {290000, 2}, {280000, 3}, {270000, 5}, {250000, 5}},
         5,
         10},
        {"an older-lap file inside the scanned stretch is not on the card, one older is",
         {400, 290000, 205000, 280000},
         {{400, 0}, {290000, 1}, {280000, 3}},
         3,
         8},
        {"two older-lap files in a row not on the card end the count",
         {400, 290000, 285000, 282000, 280000},
         {{400, 0}, {290000, 1}, {280000, 4}},
         2,
         8},
        {"the wrap state is wrong and the walk ended early: starts above R",
         {600, 300, 0},
         {{600, 0}, {300, 1}, {0, 2}},
         3,
         7},
        {"a start that rises again in the older lap",
         {400, 290000, 295000, 280000},
         {{400, 0}, {290000, 1}, {295000, 2}, {280000, 3}},
         4,
         8},
        {"a start below R after the older lap began: recorded over, an older file is not",
         {400, 290000, 300, 280000},
         {{400, 0}, {290000, 1}, {300, 9}, {280000, 3}},
         3,
         8},
        {"a start below R after the older lap began, its first GOP still its own",
         {400, 290000, 300, 280000},
         {{400, 0}, {290000, 1}, {300, 2}},
         3,
         8},
        {"a start outside the zone: nothing read for it", {400, 310000}, {{400, 0}}, 1, 5},
        {"a start that rises inside the current lap", {300, 400, 200}, {{300, 0}, {400, 1}}, 2, 7},
        {"a file that recorded no GOP shares its start with the next file",
         {400, 400, 300},
         {{400, 0}, {300, 2}},
         2,
         6},
        {"the newest file starts at the resume position: it has no GOP yet",
         {510, 400, 300},
         {{400, 1}, {300, 2}},
         3,
         6},
        {"an older-lap entry whose start sector is blank is not counted",
         {400, 290000, 280000},
         {{400, 0}, {290000, 1}},
         2,
         7},
        {"a blank start sector inside the current lap is passed over",
         {400, 300, 200},
         {{400, 0}, {200, 2}},
         2,
         7},
    };
    for (const GiveUpCase &c : cases) {
        SCOPED_TRACE(c.what);
        card_.sectors.clear();
        Put_Zone_Table();
        const uint32_t n = static_cast<uint32_t>(c.starts.size());
        const uint32_t r = Put_Stream(0, n, 1, ez + 500);
        for (uint32_t i = 0; i < n; i++) {
            EntryFields f{Name_For(0, std::to_string(i)), ez + c.starts[i]};
            f.start_code = kStartCodeBase + 16 + i;
            f.first_gop = false;
            Put_Entry(0, n - 1 - i, f);
        }
        for (const auto &[off, file] : c.gops)
            Put_First_Gop(ez + off, kStartCodeBase + 16 + file, n - file);
        const int window = Window_Reads(0);
        EXPECT_EQ(Get_File_List(0), c.want);
        EXPECT_EQ(test::List_Scan().in_order, 1);
        EXPECT_EQ(test::List_Scan().win_first, ez);
        EXPECT_EQ(test::List_Scan().win_last, r);
        EXPECT_EQ(test::List_Scan().files_found, c.want);
        // The newest entry, its first GOP and the next slot (the count the
        // entries bear out), one run of the list, a header read per file
        // looked at but for those that share a start or start at R.
        EXPECT_EQ(card_.reads - window, c.want_reads);
    }
}

TEST_F(ListingTest, SmallWrappedZoneListsItsLiveFiles) {
    // The parking zone is shorter than the window's 200,000-sector step.
    const uint32_t pz = kStart[2], ps = kStop[2];
    const uint32_t r = Put_Stream(2, 6, 1, pz + 50000);
    const uint32_t f = pz + 50040;
    Put_Old_Gop(f);
    // The two oldest were recorded over; the first of them lies in the gap.
    const std::vector<uint32_t> starts = {pz + 49000, pz + 10, ps - 1000, f, pz + 50020, pz + 100};
    for (uint32_t i = 0; i < starts.size(); i++) {
        EntryFields e{Name_For(2, std::to_string(i)), starts[i]};
        e.first_gop = i < 4;
        Put_Entry(2, 5 - i, e);
    }
    EXPECT_EQ(Get_File_List(2), 4u);
    EXPECT_EQ(test::List_Scan().in_order, 0);
    EXPECT_EQ(test::List_Scan().win_first, f);
    EXPECT_EQ(test::List_Scan().win_last, r);
}

TEST_F(ListingTest, NamePatternsOfTheFourStreams) {
    struct Case {
        uint8_t mode;
        std::string name;
        bool counted;
    };
    std::vector<Case> cases;
    const char letters[4] = {'E', 'R', 'P', 'M'};
    const size_t bars[4] = {5, 3, 4, 6};
    for (uint8_t m = 0; m < 4; m++) {
        std::string good = Name_For(m, "abc");
        cases.push_back({m, good, true});
        std::string odd(39, '\x7f');  // only the three bytes count
        odd[0] = letters[m];
        odd[bars[m]] = odd[bars[m] + 9] = '_';
        cases.push_back({m, odd, true});
        std::string s = good;
        s[0] = letters[(m + 1) % 4];
        cases.push_back({m, s, false});
        s = good;
        s[bars[m]] = '-';
        cases.push_back({m, s, false});
        s = good;
        s[bars[m] + 9] = '0';
        cases.push_back({m, s, false});
        s = good;
        s[bars[m] + 9] = '0';
        s[bars[m] + 8] = '_';  // eight apart
        cases.push_back({m, s, false});
        s = good;
        s[0] = 'D';  // deleted
        cases.push_back({m, s, false});
    }
    cases.push_back({1, "R20_0101_1_", false});  // second bar at 10, not 12
    cases.push_back({1, "R20_01011211_", true});
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + c.name);
        card_.sectors.clear();
        Put_Zone_Table();
        Put_Stream(c.mode, 1, 0, kStart[c.mode] + 100);
        Put_Entry(c.mode, 0, {c.name, kStart[c.mode] + 20});
        EXPECT_EQ(Get_File_List(c.mode), c.counted ? 1u : 0u);
    }
}

TEST_F(ListingTest, DeletedEntryIsReadButNotCounted) {
    const uint32_t z = kStart[1];
    Put_Stream(1, 4, 0, z + 900);
    std::string deleted = Name_For(1, "3");
    deleted[0] = 'D';
    Put_Entry(1, 3, {deleted, z + 300});
    for (uint32_t s = 0; s < 3; s++) Put_Entry(1, s, {Name_For(1, std::to_string(s)), z + s});
    Listed l = List(1, 3);
    EXPECT_EQ(l.counted, 3u);
    EXPECT_EQ(l.read, 3u);
    EXPECT_EQ(l.slots, (std::vector<uint32_t>{3, 2, 1}));
    EXPECT_EQ(l.names[0], deleted);
}

TEST_F(ListingTest, EntryWithoutStartPositionIsNotRead) {
    const uint32_t z = kStart[1];
    Put_Stream(1, 3, 0, z + 900);
    const std::string full = Name_For(1, std::string(40, 'x')).substr(0, 40);  // no terminator
    Put_Entry(1, 0, {Name_For(1, "0"), z + 1});
    Put_Entry(1, 1, {Name_For(1, "1"), 0});
    Put_Entry(1, 2, {full, z + 3});
    // The entry without a start position names no file on the card.
    EXPECT_EQ(Get_File_List(1), 2u);
    card_.Start_Log();
    std::array<char, 40> names[5] = {};
    ListItem items[5];
    uint32_t slots[5];
    // More room than files: each of the three slots is read once, in one run.
    EXPECT_EQ(Read_File_List(1, 5, reinterpret_cast<char(*)[40]>(names), items, slots), 2u);
    EXPECT_EQ(card_.sectors_read, 3);
    EXPECT_EQ(card_.reads, 1);
    EXPECT_EQ(slots[0], 2u);
    EXPECT_EQ(slots[1], 0u);
    EXPECT_EQ(std::string(names[0].data(), 40), full);
}

TEST_F(ListingTest, WindowScanFailureLeavesNothingToRead) {
    // The forward scan fails: the stream's files are counted without a
    // window (first stays 0), and the list read then has no window.
    const uint32_t ez = kStart[0], es = kStop[0];
    Put_Stream(0, 2, 1, es - 1000);
    Put_Old_Gop(ez + 200003);
    Put_Entry(0, 0, {Name_For(0, "0"), ez + 1});
    Put_Entry(0, 1, {Name_For(0, "1"), es - 1100});
    // A damaged sector in the scan's first run, before the old GOP.
    card_.bad_sectors.insert(ez + 200001);
    EXPECT_EQ(Get_File_List(0), 2u);
    EXPECT_EQ(test::List_Scan().file_count, 2u);
    EXPECT_EQ(test::List_Scan().win_first, 0u);
    EXPECT_EQ(test::List_Scan().win_last, es - 990);
    std::array<char, 40> names[2];
    ListItem items[2];
    uint32_t slots[2];
    EXPECT_EQ(Read_File_List(0, 2, reinterpret_cast<char(*)[40]>(names), items, slots), 0u);
}

TEST_F(ListingTest, CountStopsAtFiveHundred) {
    const uint32_t z = kStart[1];
    Put_Stream(1, 600, 0, z + 9000);
    for (uint32_t s = 0; s < 600; s++) Put_Entry(1, s, {Name_For(1, std::to_string(s)), z + s});
    const long base = Window_Sectors(1);
    EXPECT_EQ(Get_File_List(1), 500u);
    // The newest entry, its first GOP and the next slot; runs of 8, 16,
    // 32, 64, 128 and then 256 sectors: the 500th entry lies in the sixth,
    // which ends with the 504th; the first GOP of each of the 500.
    EXPECT_EQ(card_.sectors_read, base + 3 + 504 + 500);
}

TEST_F(ListingTest, CurrentLapOfSixHundredFilesCountsFiveHundredWhenTheWindowGivesUp) {
    const uint32_t z = kStart[1];
    // Wrapped, with nothing where the older lap must go on: the window is
    // the current lap alone, and it holds all 600 files.
    Put_Stream(1, 600, 1, z + 9000);
    for (uint32_t s = 0; s < 600; s++) Put_Entry(1, s, {Name_For(1, std::to_string(s)), z + s});
    Listed l = List(1, 500);
    EXPECT_EQ(l.counted, 500u);
    ASSERT_EQ(l.read, 500u);
    EXPECT_EQ(l.slots.front(), 599u);
    EXPECT_EQ(l.slots.back(), 100u);
}

TEST_F(ListingTest, ListBeyondTenThousandWrapsThroughTheSlots) {
    const uint32_t z = kStart[1];
    Put_Stream(1, 10005, 0, z + 20000);
    for (uint32_t s : {0u, 1u, 2u, 3u, 4u}) {
        EntryFields e{Name_For(1, "new"), z + 10000 + s};
        e.number = 10001 + s;
        Put_Entry(1, s, e);
    }
    for (uint32_t s = 9500; s < 10000; s++) Put_Entry(1, s, {Name_For(1, "old"), z + s});
    Listed l = List(1, 500);
    EXPECT_EQ(l.counted, 500u);
    ASSERT_EQ(l.read, 500u);
    std::vector<uint32_t> want = {4, 3, 2, 1, 0};
    for (uint32_t s = 9999; s >= 9505; s--) want.push_back(s);
    EXPECT_EQ(l.slots, want);
}

TEST_F(ListingTest, ListBeyondTenThousandEndsAtTheWindowPastSlotZero) {
    // A wrapped, in-order window: live = F..R. Slot 9998 lies outside.
    const uint32_t ez = kStart[0], es = kStop[0];
    const uint32_t f = ez + 200003;
    Put_Stream(0, 10005, 1, es - 1000);
    Put_Old_Gop(f);
    for (uint32_t s : {0u, 1u, 2u, 3u, 4u}) {
        EntryFields e{Name_For(0, "n"), f + 20000 + s};
        e.number = 10001 + s;
        Put_Entry(0, s, e);
    }
    Put_Entry(0, 9999, {Name_For(0, "n"), f + 10000});
    for (uint32_t s : {9998u, 9997u}) {
        EntryFields gone{Name_For(0, "gone"), f - 10000 + s};
        gone.first_gop = false;  // recorded over
        Put_Entry(0, s, gone);
    }
    const int base = Window_Reads(0);
    EXPECT_EQ(Get_File_List(0), 6u);
    // The newest entry, its first GOP and the next slot (blank); a run of
    // slots 4..0 ends at slot 0; the next starts again at 9999; the first
    // GOPs of the 8 files looked at.
    EXPECT_EQ(card_.reads, base + 3 + 2 + 8);
}

TEST_F(ListingTest, ListReadConsumesTheScan) {
    const uint32_t z = kStart[1];
    Put_Stream(1, 2, 0, z + 900);
    Put_Entry(1, 0, {Name_For(1, "0"), z + 1});
    Put_Entry(1, 1, {Name_For(1, "1"), z + 2});
    EXPECT_EQ(List(1, 2).read, 2u);
    EXPECT_TRUE(Scan_Is_Reset());
    EXPECT_EQ(List(1, 0).read, 0u);  // n = 0: nothing read
    EXPECT_TRUE(Scan_Is_Reset());

    std::array<char, 40> names[2];
    ListItem items[2];
    uint32_t slots[2];
    auto *np = reinterpret_cast<char(*)[40]>(names);
    EXPECT_EQ(Get_File_List(1), 2u);
    EXPECT_EQ(Read_File_List(1, 2, np, items, slots), 2u);
    card_.Start_Log();
    EXPECT_EQ(Read_File_List(1, 2, np, items, slots), 0u);  // second read: nothing
    EXPECT_EQ(card_.reads, 0);

    EXPECT_EQ(Get_File_List(1), 2u);
    card_.fail_open = true;
    EXPECT_EQ(Read_File_List(1, 2, np, items, slots), 0u);
    EXPECT_TRUE(Scan_Is_Reset());
}

TEST_F(ListingTest, DurationAndTotalSize) {
    const uint32_t z = kStart[1];
    struct {
        uint16_t frames;
        uint8_t rate;
        uint32_t size0, size1;
        uint32_t want_duration, want_total;
    } cases[] = {
        {900, 30, 1000, 24, 30, 1024},
        {900, 0, 1, 2, 0, 3},
        {29, 30, 0, 0, 0, 0},
        {65535, 1, 0xFFFFFFF0u, 0x20, 65535, 0x10},  // the sum wraps at 32 bits
        {65535, 255, 7, 0, 257, 7},
    };
    const uint32_t n = static_cast<uint32_t>(std::size(cases));
    Put_Stream(1, n, 0, z + 900);
    for (uint32_t i = 0; i < n; i++)
        Put_Entry(1, n - 1 - i,
                  {Name_For(1, "d"), z + 1 + i, cases[i].frames, cases[i].rate, cases[i].size0,
                   cases[i].size1});
    Listed l = List(1, n);
    ASSERT_EQ(l.read, n);
    for (uint32_t i = 0; i < n; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(l.items[i].duration, cases[i].want_duration);
        EXPECT_EQ(l.items[i].total_size, cases[i].want_total);
    }
}

TEST_F(ListingTest, FailedEntryReadsMatchNothing) {
    const uint32_t z = kStart[1];
    Put_Stream(1, 3, 0, z + 900);
    for (uint32_t s = 0; s < 3; s++) Put_Entry(1, s, {Name_For(1, std::to_string(s)), z + 1 + s});
    card_.bad_sectors.insert(layout::List_Base(1) + 2);  // the newest entry
    EXPECT_EQ(Get_File_List(1), 2u);
    EXPECT_EQ(Get_Io_Error(), 1);

    card_.Start_Log();
    card_.bad_sectors.clear();
    card_.fail_read_at = 1;   // the run of all three entries
    card_.short_read_at = 3;  // read again alone, the second entry comes short
    card_.short_bytes = 100;
    std::array<char, 40> names[3];
    ListItem items[3];
    uint32_t slots[3];
    EXPECT_EQ(Read_File_List(1, 3, reinterpret_cast<char(*)[40]>(names), items, slots), 2u);
    EXPECT_EQ(slots[0], 2u);
    EXPECT_EQ(slots[1], 0u);
}

TEST_F(ListingTest, CardThatDoesNotOpen) {
    const uint32_t z = kStart[1];
    Put_Stream(1, 1, 0, z + 900);
    Put_Entry(1, 0, {Name_For(1, "0"), z + 1});
    card_.fail_open = true;
    test::List_Scan() = {1, 2, 3, 4, 5, 6, {}};
    EXPECT_EQ(Get_File_List(1), 0u);
    EXPECT_TRUE(Scan_Is_Reset());
    std::array<uint8_t, 512> e{};
    test::Pb_Start_Pos() = 99;
    EXPECT_EQ(Find_File_Entry(1, "", e.data()), 0);
    EXPECT_EQ(Find_File_Start(1, ""), 0u);
    EXPECT_EQ(test::Pb_Start_Pos(), 99u);
    EXPECT_EQ(Read_File_Entry(1, 0, e.data()), 0);
    EXPECT_EQ(e, (std::array<uint8_t, 512>{}));
    EXPECT_EQ(card_.reads, 0);
}

// ---------------------------------------------------------------------------
// Lookups

TEST_F(ListingTest, LookupFindsTheNewestEntryWithTheNamePrefix) {
    const uint32_t z = kStart[1];
    Put_Stream(1, 6, 0, z + 900);
    const std::string full40(40, 'Q');  // fills the field: no terminator on the card
    Put_Entry(1, 0, {"R01_A_first", z + 10});
    // The byte behind the unterminated name (start_pos, low byte first) is
    // the 41st character of a longer name.
    const uint32_t full40_start = (z & ~0xFFu) + 0x100u + 'Q';
    Put_Entry(1, 1, {full40, full40_start});
    Put_Entry(1, 2, {"Dleted_R01", z + 12});
    Put_Entry(1, 3, {"R01_AB_second", z + 13});
    Put_Entry(1, 4, {"R02_other", z + 14});
    Put_Entry(1, 5, {"R02_newest", z + 15});
    struct {
        std::string name;
        uint32_t want;
    } cases[] = {
        {"", z + 15},           {"R01_A", z + 13}, {"R01_A_", z + 10}, {"R01_A_first", z + 10},
        {"R02", z + 15},        {"R02_o", z + 14}, {"D", z + 12},  // deleted entries take part
        {full40, full40_start}, {full40 + "Q", 0},  // longer than the field: never matches
        {"R01_A_firstX", 0},    {"R03", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::Pb_Start_Pos() = 7;
        EXPECT_EQ(Find_File_Start(1, c.name.c_str()), c.want);
        EXPECT_EQ(test::Pb_Start_Pos(), c.want != 0 ? c.want : 7u);

        std::array<uint8_t, 512> junk;
        junk.fill(0xEE);
        std::array<uint8_t, 512> e = junk;
        EXPECT_EQ(Find_File_Entry(1, c.name.c_str(), e.data()), c.want != 0 ? 1 : 0);
        if (c.want != 0) {
            const uint32_t slot = c.want == full40_start ? 1 : c.want - z - 10;
            std::vector<uint8_t> sector = card_.Sector(layout::List_Base(1) + slot);
            EXPECT_TRUE(std::equal(e.begin(), e.end(), sector.begin()));
        } else {
            EXPECT_EQ(e, junk);
        }
    }
}

// A file whose first GOP on the card is not its own (another start code,
// another file number, a blank, a start outside the zone) is neither
// listed nor played: the lookups find its entry and say it was recorded
// over. The newest file may start at the resume position (no GOP yet).
TEST_F(ListingTest, ListingAndLookupsCompareTheFirstGopWithTheEntry) {
    const uint32_t z = kStart[1];
    struct Case {
        const char *what;
        uint32_t code_delta, number_delta;  // of the middle file's first GOP
        bool blank;
        uint32_t start;  // of the middle file; 0: z + 20
        int8_t want;
    } cases[] = {
        {"its own", 0, 0, false, 0, VOK_FILE_ON_CARD},
        {"another start code", 1, 0, false, 0, VOK_FILE_RECORDED_OVER},
        {"another file number", 0, 1, false, 0, VOK_FILE_RECORDED_OVER},
        {"a start code 256 files later, another number", 0, 256, false, 0, VOK_FILE_RECORDED_OVER},
        {"a blank", 0, 0, true, 0, VOK_FILE_RECORDED_OVER},
        {"a start past the zone", 0, 0, true, kStop[1], VOK_FILE_RECORDED_OVER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        card_.sectors.clear();
        Put_Zone_Table();
        const uint32_t r = Put_Stream(1, 3, 0, z + 900);
        Put_Entry(1, 0, {Name_For(1, "0"), z + 10});
        EntryFields mid{Name_For(1, "1"), c.start != 0 ? c.start : z + 20};
        mid.first_gop = false;
        Put_Entry(1, 1, mid);
        if (!c.blank)
            Put_First_Gop(mid.start_pos, (kStartCodeBase | 1u) + c.code_delta, 2 + c.number_delta);
        Put_Entry(1, 2, {Name_For(1, "2"), r});  // the newest: no GOP yet
        const bool own = c.want == VOK_FILE_ON_CARD;
        Listed l = List(1, 3);
        EXPECT_EQ(l.counted, own ? 3u : 2u);
        EXPECT_EQ(l.slots, own ? (std::vector<uint32_t>{2, 1, 0}) : (std::vector<uint32_t>{2, 0}));
        std::array<uint8_t, 512> e{};
        EXPECT_EQ(Find_File_Entry(1, Name_For(1, "1").c_str(), e.data()), c.want);
        EXPECT_EQ(Get_U32(e.data() + ListEntry::kStartPos), mid.start_pos);  // read all the same
        test::Pb_Start_Pos() = 7;
        EXPECT_EQ(Find_File_Start(1, Name_For(1, "1").c_str()), own ? mid.start_pos : 0u);
        EXPECT_EQ(test::Pb_Start_Pos(), own ? mid.start_pos : 7u);
        EXPECT_EQ(Find_File_Start(1, Name_For(1, "2").c_str()), r);
        EXPECT_EQ(Find_File_Entry(1, Name_For(1, "0").c_str(), e.data()), VOK_FILE_ON_CARD);
        EXPECT_EQ(Find_File_Entry(1, "R_absent", e.data()), VOK_FILE_NOT_FOUND);
    }
}

TEST_F(ListingTest, LookupIgnoresTheLiveWindowAndOtherStreams) {
    // A wrapped, in-order window of the event zone; the file's recording
    // lies before it, overwritten: its entry is still found, and said to
    // be recorded over.
    const uint32_t ez = kStart[0], es = kStop[0];
    Put_Stream(0, 2, 1, es - 1000);
    Put_Old_Gop(ez + 200003);
    EntryFields old_file{"E2014_old", ez + 5};
    old_file.first_gop = false;
    Put_Entry(0, 0, old_file);
    Put_Entry(0, 1, {"E2014_new", es - 1500});
    Put_Stream(1, 1, 0, kStart[1] + 900);
    Put_Entry(1, 0, {"R01_only_normal", kStart[1] + 3});
    EXPECT_EQ(Find_File_Start(0, "E2014_o"), 0u);
    std::array<uint8_t, 512> e{};
    EXPECT_EQ(Find_File_Entry(0, "E2014_o", e.data()), VOK_FILE_RECORDED_OVER);
    EXPECT_EQ(Find_File_Start(0, "E2014_n"), es - 1500);
    EXPECT_EQ(Find_File_Start(0, "R01"), 0u);
    EXPECT_EQ(Find_File_Start(4, ""), 0u);
}

TEST_F(ListingTest, LookupIsBoundedByTheFileCount) {
    const uint32_t z = kStart[1];
    Put_Stream(1, 12000, 0, z + 900);
    Put_Entry(1, 1500, {"R01_target", z + 1500});
    Put_Entry(1, 2000, {"R01_oldest", z + 2000});
    const int base = Window_Reads(1);
    const long base_sectors = Window_Sectors(1);

    // The newest entry (blank) and the next slot with its first GOP (an
    // older file's): the count stands. Slots 1999..0, 9999..2000: each of
    // the 10,000 slots once, though the count says 12,000.
    EXPECT_EQ(Find_File_Start(1, "R99"), 0u);
    EXPECT_EQ(card_.sectors_read, base_sectors + 3 + 10000);

    // Not bounded by 500: the oldest slot is the 10,000th entry, and the
    // scan reads at most one run past it.
    card_.Start_Log();
    EXPECT_EQ(Find_File_Start(1, "R01_old"), z + 2000);
    EXPECT_GE(card_.sectors_read, base_sectors + 3 + 10000);
    EXPECT_LT(card_.sectors_read, base_sectors + 3 + 10000 + 1024);

    // Slot 1500 is visited once: its run (1751..1496, the sixth) fails,
    // and so does its own read, the 252nd of the run read again entry by
    // entry. The lookup does not come round to it again.
    card_.Start_Log();
    test::Pb_Start_Pos() = 7;
    card_.fail_read_at = base + 3 + 6;
    card_.short_read_at = base + 3 + 6 + 252;
    card_.short_bytes = 43;
    EXPECT_EQ(Find_File_Start(1, "R01_target"), 0u);
    EXPECT_EQ(test::Pb_Start_Pos(), 7u);
    EXPECT_EQ(Get_Io_Error(), 1);
    EXPECT_EQ(card_.sectors_read, base_sectors + 3 + 10000 + 256);
}

// A damaged newest header with a file count near 2^32: every scan of the
// ring ends after one lap (10,000 entries) instead of reading for days.
TEST_F(ListingTest, HugeFileCountIsScannedOneLap) {
    const uint32_t z = kStart[1];
    Put_Stream(1, 0xFFFFFFF0u, 0, z + 900);
    // Slot (count - 1) mod 10000 = 7279 is the newest: an entry without a
    // start position and outside the pattern, so nothing ends a scan early.
    Put_Entry(1, 7279, {"X_none", 0});
    const long base = Window_Sectors(1);

    // The newest entry and the next slot, then one lap.
    EXPECT_EQ(Find_File_Start(1, "R99"), 0u);
    EXPECT_EQ(card_.sectors_read, base + 2 + 10000);

    card_.Start_Log();
    std::array<uint8_t, ListEntry::kSize> e{};
    EXPECT_EQ(Find_File_Entry(1, "R99", e.data()), 0);
    EXPECT_EQ(card_.sectors_read, base + 2 + 10000);

    card_.Start_Log();
    EXPECT_EQ(Get_File_List(1), 0u);
    EXPECT_EQ(card_.sectors_read, base + 2 + 10000);
    EXPECT_EQ(test::List_Scan().file_count, 0xFFFFFFF0u);

    // The list read keeps no entry: none has a start position.
    card_.Start_Log();
    std::array<char, 40> names[2];
    ListItem items[2];
    uint32_t slots[2];
    EXPECT_EQ(Read_File_List(1, 2, reinterpret_cast<char(*)[40]>(names), items, slots), 0u);
    EXPECT_EQ(card_.sectors_read, 10000);
}

// The bound leaves the first lap whole: a lookup on a huge count still
// finds any entry of the ring.
TEST_F(ListingTest, LookupOnHugeFileCountStillFindsEntries) {
    const uint32_t z = kStart[1];
    Put_Stream(1, 0xFFFFFFF0u, 0, z + 900);
    Put_Entry(1, 10, {"R01_old", z + 10});
    const long base = Window_Sectors(1);
    // Slots 7279 down to 10: the 7,270th entry, and at most one run past it.
    EXPECT_EQ(Find_File_Start(1, "R01"), z + 10);
    EXPECT_GE(card_.sectors_read, base + 7270);
    EXPECT_LT(card_.sectors_read, base + 7270 + 1024);
}

TEST_F(ListingTest, FoundEntryWhoseWholeReadFailsIsStillFound) {
    const uint32_t z = kStart[1];
    Put_Stream(1, 1, 0, z + 900);
    Put_Entry(1, 0, {"R01_a", z + 1});
    const int base = Window_Reads(1);
    card_.fail_read_at = base + 2;  // the 512-byte read
    std::array<uint8_t, 512> e{};
    EXPECT_EQ(Find_File_Entry(1, "R01", e.data()), 1);
    EXPECT_EQ(Get_Io_Error(), 1);
}

// ---------------------------------------------------------------------------
// Entry reads

TEST_F(ListingTest, ReadFileEntryReadsTheWholeSlot) {
    Put_Entry(3, 9999, {"M_last_slot", 1234});
    std::array<uint8_t, 512> e;
    e.fill(0xEE);
    const std::array<uint8_t, 512> junk = e;
    EXPECT_EQ(Read_File_Entry(3, 9999, e.data()), 1);
    std::vector<uint8_t> sector = card_.Sector(393071);
    EXPECT_TRUE(std::equal(e.begin(), e.end(), sector.begin()));

    // Refused slots and modes read nothing, but the card did open.
    card_.Start_Log();
    e = junk;
    EXPECT_EQ(Read_File_Entry(3, 10000, e.data()), 1);
    EXPECT_EQ(Read_File_Entry(4, 0, e.data()), 1);
    EXPECT_EQ(e, junk);
    EXPECT_EQ(card_.reads, 0);

    card_.fail_read_at = 1;
    EXPECT_EQ(Read_File_Entry(3, 9999, e.data()), 1);
    EXPECT_EQ(Get_Io_Error(), 1);
}

TEST_F(ListingTest, ReadListEntryLimits) {
    Put_Entry(1, 0, {"R01_zero", 5});
    Put_Entry(1, 9999, {"R01_last", 6});
    struct {
        uint8_t mode;
        uint32_t slot;
        int length;
        int want;
    } cases[] = {
        {1, 0, 44, 44},  {1, 9999, 512, 512},    {1, 0, 1, 1},  {1, 10000, 44, 0},
        {1, 0, 0, 0},    {1, 0, 513, 0},         {1, 0, -1, 0}, {4, 0, 44, 0},
        {255, 0, 44, 0}, {1, 0xFFFFFFFF, 44, 0},
    };
    card_.Start_Log();
    int fd = Fs_Open_Card();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.slot) + " " +
                     std::to_string(c.length));
        std::array<uint8_t, 600> buf{};
        int reads = card_.reads;
        EXPECT_EQ(Read_List_Entry(c.mode, fd, c.slot, buf.data(), c.length), c.want);
        EXPECT_EQ(card_.reads, reads + (c.want != 0 ? 1 : 0));
        if (c.want != 0) {
            std::vector<uint8_t> sector = card_.Sector(layout::List_Base(c.mode) + c.slot);
            EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + c.want, sector.begin()));
            EXPECT_EQ(buf[static_cast<size_t>(c.want)], 0);
        }
    }
    card_.short_read_at = card_.reads + 1;
    card_.short_bytes = 43;
    uint8_t buf[44];
    EXPECT_EQ(Read_List_Entry(1, fd, 0, buf, 44), 0);
    Fs_Close(fd);
}

}  // namespace
}  // namespace vok
