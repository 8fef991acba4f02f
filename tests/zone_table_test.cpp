// The ZoneTable checked wherever it is loaded: the check itself on a table
// of damaged tables, the line that says the damage, the layout of the
// card's size and ratios that stands in for a damaged table, and what the
// recorder start and the readers do with each damaged table, in the
// library and through the programs' command lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/cli.h"
#include "tests/support/engine_card.h"
#include "vok/card/io.h"
#include "vok/records/coding.h"
#include "vok/records/layout.h"
#include "vok/regions/zones.h"
#include "vok/vok.h"

namespace vok {
namespace {

namespace fs = std::filesystem;
using test::Capture_Stdout;
using test::HostRoot;
using test::RunResult;

// The format's example: a card of 31,116,288 sectors with 4 2 3 1.
constexpr uint64_t kExampleSectors = 31116288;
// Each zone ends 10000 sectors before the next begins (event stop 6220000, normal start 6230000),
// so a small move of one bound doesn't touch its neighbour. The ratios are stored in zone order,
// event first, which is why 4 2 3 1 appears here as 2, 4, 3, 1: the normal zone is the widest and
// has the 4.
const ZoneTable kExample{kZoneTableMagic, 400000,   6220000, 6230000, 18670000, 18680000, 28010000,
                         28020000,        31100000, 2,       4,       3,        1,        0,
                         kZoneTableMagic};

// One 32-bit word of a table changed.
struct Word {
    // A byte offset into the encoded table, not a word index; four bytes are written from it, so
    // it can be at most kSize - 4.
    size_t offset;
    uint32_t value;
};

// Works on the encoded bytes, so any word can be reached by its place on the card, the magic and
// the packed ratios included. The table comes in by value and the caller's copy stays as it was.
// Words are applied in order, so a later one wins at the same offset.
ZoneTable With(ZoneTable t, const std::vector<Word> &words) {
    uint8_t b[ZoneTable::kSize];
    Encode_Zone_Table(t, b);
    for (const Word &w : words) Put_U32(b + w.offset, w.value);
    return Decode_Zone_Table(b);
}

// ---------------------------------------------------------------------------
// The check

struct CheckCase {
    // Shown by SCOPED_TRACE when a case fails; no check depends on it.
    const char *what;
    std::vector<Word> words;
    // Zero means the size isn't known: the bound against the card's end is then not tested, and a
    // manual stop of 0xFFFFFFF0 passes.
    uint64_t card_sectors;
    ZoneFault fault;
    // Modes number the zones: 0 event, 1 normal, 2 parking, 3 manual. mode is the zone at fault
    // and other is the zone it runs into, which matters only for an overlap.
    uint8_t mode, other;
};

TEST(ZoneTableCheck, FindsEachDamageOfATable) {
    using Z = ZoneTable;
    // Stops are exclusive: a manual stop of 31116288 on a card of that many sectors passes and
    // 31116289 fails; a normal stop of 18680000 may touch the parking start, 18680001 overlaps it.
    // The event zone must start at exactly 400000, so 399999 is below the data and 400043 is
    // moved. An event stop of 28020001 covers normal, parking and manual alike, and the fault
    // names the first, mode 1. A zone whose start equals its stop holds nothing and overlaps
    // nothing.
    const CheckCase cases[] = {
        {"as formatted", {}, kExampleSectors, ZoneFault::kNone, 0, 0},
        {"size not known", {}, 0, ZoneFault::kNone, 0, 0},
        {"end magic wrong (never tested)",
         {{Z::kEndMagic, 0}},
         kExampleSectors,
         ZoneFault::kNone,
         0,
         0},
        {"magic wrong", {{Z::kMagic, 0xabcdabce}}, kExampleSectors, ZoneFault::kMagic, 0, 0},
        {"magic zero", {{Z::kMagic, 0}}, kExampleSectors, ZoneFault::kMagic, 0, 0},
        {"manual start in the event file list",
         {{Z::kManualStart, 353042}},
         kExampleSectors,
         ZoneFault::kBelowData,
         3,
         0},
        {"manual start on the card header",
         {{Z::kManualStart, 340000}},
         kExampleSectors,
         ZoneFault::kBelowData,
         3,
         0},
        {"event start one below the data area",
         {{Z::kEventStart, 399999}},
         kExampleSectors,
         ZoneFault::kBelowData,
         0,
         0},
        {"event start moved into its zone",
         {{Z::kEventStart, 400043}},
         kExampleSectors,
         ZoneFault::kEventMoved,
         0,
         0},
        {"manual stop past the card",
         {{Z::kManualStop, 31116289}},
         kExampleSectors,
         ZoneFault::kPastCard,
         3,
         0},
        {"manual stop at the card's end",
         {{Z::kManualStop, 31116288}},
         kExampleSectors,
         ZoneFault::kNone,
         0,
         0},
        {"manual stop past a card of unknown size",
         {{Z::kManualStop, 0xFFFFFFF0}},
         0,
         ZoneFault::kNone,
         0,
         0},
        {"normal stop into the parking zone",
         {{Z::kNormalStop, 18680001}},
         kExampleSectors,
         ZoneFault::kOverlap,
         1,
         2},
        {"normal stop at the parking start",
         {{Z::kNormalStop, 18680000}},
         kExampleSectors,
         ZoneFault::kNone,
         0,
         0},
        {"event zone over the manual zone",
         {{Z::kEventStop, 28020001}},
         kExampleSectors,
         ZoneFault::kOverlap,
         0,
         1},
        {"parking start above its stop",
         {{Z::kParkingStart, 28010001}},
         kExampleSectors,
         ZoneFault::kStartAfterStop,
         2,
         0},
        {"empty normal zone inside the manual zone",
         {{Z::kNormalStart, 29000000}, {Z::kNormalStop, 29000000}},
         kExampleSectors,
         ZoneFault::kNone,
         0,
         0},
        {"a start of 0xFFFFFFFF",
         {{Z::kParkingStart, 0xFFFFFFFF}},
         0,
         ZoneFault::kStartAfterStop,
         2,
         0},
    };
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.what);
        ZoneTable t = kExample;
        // Both words of a two-word case must land before the check: a normal start of 29000000
        // with the stop still at 18670000 would be reported as a start after its stop.
        for (const Word &w : c.words) t = With(t, {w});
        const ZoneTableFault f = Check_Zone_Bounds(t, c.card_sectors);
        EXPECT_EQ(f.fault, c.fault);
        // A sound table or a wrong magic points at no zone, so the zeros in those cases are
        // fillers and aren't compared.
        if (c.fault != ZoneFault::kNone && c.fault != ZoneFault::kMagic) {
            EXPECT_EQ(f.mode, c.mode);
            EXPECT_EQ(f.other, c.other);
        }
    }
    // The layouts a format computes pass, the folded one with its empty
    // zones too.
    for (uint8_t flag : {0, 1}) {
        // The layout is computed up to sector 31100000 and then checked against the full 31116288
        // sectors, which leaves 16288 sectors behind the last zone.
        const ZoneLayout zl = Compute_Zone_Layout(4, 2, 3, 1, flag, 31100000);
        ASSERT_EQ(zl.check, ZoneCheck::kOk);
        // The plus turns the uint8_t into an int, so a failure prints 0 or 1 rather than a control
        // character.
        EXPECT_EQ(Check_Zone_Bounds(zl.table, kExampleSectors).fault, ZoneFault::kNone) << +flag;
    }
}

// Compares whole lines, since the programs print them word for word. A line has three parts: the
// damage with its numbers, how the card is read in spite of it, and the advice to export and then
// format.
TEST(ZoneTableCheck, TheLineNamesTheDamageAndTheFix) {
    using Z = ZoneTable;
    struct LineCase {
        std::vector<Word> words;
        // Given by hand for each case, because the middle part of the line follows the use and not
        // the fault: a table below the data area appears here with both kByLayout and kRefused.
        ZoneTableUse use;
        // For a start below the data area the line names the region it falls in: 353042 is in the
        // event file list, 340000 in the card header, 343040 in the manual block index. A sound
        // table gives an empty line.
        const char *line;
    } cases[] = {
        {{{Z::kManualStart, 353042}},
         ZoneTableUse::kByLayout,
         "ZoneTable damaged: the manual zone starts at 353042, over the event file list, below "
         "the data area (sector 400000); read by the zones of the card's size and ratios; export "
         "what can be read, then run vokctl format"},
        {{{Z::kManualStart, 340000}},
         ZoneTableUse::kRefused,
         "ZoneTable damaged: the manual zone starts at 340000, over the card header, below the "
         "data area (sector 400000); no zone can be read by it; export what can be read, then "
         "run vokctl format"},
        {{{Z::kEventStart, 343040}},
         ZoneTableUse::kRefused,
         "ZoneTable damaged: the event zone starts at 343040, over the manual block index, below "
         "the data area (sector 400000); no zone can be read by it; export what can be read, "
         "then run vokctl format"},
        {{{Z::kMagic, 0x01020304}},
         ZoneTableUse::kRefused,
         "ZoneTable damaged: its magic is 0x01020304, not 0xabcdabcd; no zone can be read by it; "
         "export what can be read, then run vokctl format"},
        {{{Z::kManualStop, 31200000}},
         ZoneTableUse::kRefused,
         "ZoneTable damaged: the manual zone ends at 31200000, past the card's end (31116288 "
         "sectors); no zone can be read by it; export what can be read, then run vokctl format"},
        {{{Z::kNormalStop, 18690000}},
         ZoneTableUse::kRefused,
         "ZoneTable damaged: the normal zone (6230000 to 18690000) overlaps the parking zone "
         "(18680000 to 28010000); no zone can be read by it; export what can be read, then run "
         "vokctl format"},
        {{{Z::kParkingStart, 28010001}},
         ZoneTableUse::kRefused,
         "ZoneTable damaged: the parking zone starts at 28010001, after its stop 28010000; no "
         "zone can be read by it; export what can be read, then run vokctl format"},
        {{}, ZoneTableUse::kSound, ""},
    };
    for (const LineCase &c : cases) {
        ZoneTableLoad load{};
        load.use = c.use;
        load.table = kExample;
        for (const Word &w : c.words) load.table = With(load.table, {w});
        load.card_sectors = kExampleSectors;
        // The fault comes from the real check and isn't written into the case, so this also shows
        // that the check and the wording agree on the zone and the numbers.
        load.fault = Check_Zone_Bounds(load.table, load.card_sectors);
        char line[512];
        Zone_Table_Line(load, line, sizeof line);
        EXPECT_STREQ(line, c.line);
        // Cut to the room given, always ended.
        char small[12];
        // The fill leaves no zero byte in the buffer, so the end of the string has to come from
        // the call. Twelve bytes hold eleven characters and the terminator: "ZoneTable d" for a
        // damaged table, nothing for the sound one.
        std::memset(small, 'x', sizeof small);
        Zone_Table_Line(load, small, sizeof small);
        EXPECT_EQ(std::string(small), std::string(c.line).substr(0, sizeof small - 1));
    }
}

// ---------------------------------------------------------------------------
// The load on a card: the layout that stands in, and the recorder start and
// readers in the library

// VOK_ROOT set to root for the scope, unset after.
struct RootScope {
    // Overwrites a value already set. The destructor unsets the variable and doesn't bring an
    // older value back, so two of these must not be nested: the end of the inner one would leave
    // the outer without its root.
    explicit RootScope(const HostRoot &root) { setenv("VOK_ROOT", root.Dir().c_str(), 1); }
    ~RootScope() { unsetenv("VOK_ROOT"); }
    // A copy would unset VOK_ROOT when it dies, while the first object is still in scope.
    RootScope(const RootScope &) = delete;
    RootScope &operator=(const RootScope &) = delete;
};

// The manual zone's mode number, also used as the index into the zone_start and zone_stop arrays.
constexpr uint8_t kManual = 3;
// The number of names is also the count the listings are expected to return, so adding a name here
// records one more file and raises the expectation with it.
const std::vector<std::string> kManualNames = {"MANUAL_20261216_120000", "MANUAL_20261216_120100"};

// Reads the table straight from the card's bytes, at sector 340001 times 512, byte 174080512. The
// span has a fixed extent, so the bytes fetched must be exactly kSize long.
ZoneTable Table_Of(const test::MemCard &card) {
    const auto b = card.Get(uint64_t{layout::kZoneTableSector} * 512, ZoneTable::kSize);
    return Decode_Zone_Table(std::span<const uint8_t, ZoneTable::kSize>(b.data(), b.size()));
}

// Writes the table as it is given, with no check on the way, so a damaged one reaches the card
// unchanged.
void Put_Table(test::MemCard &card, const ZoneTable &t) {
    uint8_t b[ZoneTable::kSize];
    Encode_Zone_Table(t, b);
    card.Put(uint64_t{layout::kZoneTableSector} * 512, b, sizeof b);
}

// One damaged table on the recorded 4 GiB card (8,388,608 sectors; its
// zones: event 400000-1660000, normal 1670000-4990000, parking
// 5000000-7490000, manual 7500000-8300000).
struct DamagedTable {
    const char *what;
    std::vector<Word> words;
    // What the bare check reports when the card's size is known; a test compares it before it goes
    // on to the recorder and the readers.
    ZoneFault fault;
    bool by_layout;  // the ratios and the card's size give zones to read by
};

// The bounds are damaged relative to this card: 8400000 is past its 8388608 sectors, 7600000 runs
// 100000 sectors into the manual zone, 8300001 is one above the manual stop. The word at
// kEventRatio covers all four ratios, so 0 clears them and 0x01010909 makes 9 + 9 + 1 + 1 = 20.
// Only those two cases leave no layout to read by; for them the fault is still the magic.
std::vector<DamagedTable> Damaged_Tables() {
    using Z = ZoneTable;
    return {
        {"magic wrong", {{Z::kMagic, 0x12345678}}, ZoneFault::kMagic, true},
        {"manual start in the event file list",
         {{Z::kManualStart, 353042}},
         ZoneFault::kBelowData,
         true},
        {"manual start on the card header",
         {{Z::kManualStart, 340000}},
         ZoneFault::kBelowData,
         true},
        {"manual stop past the card", {{Z::kManualStop, 8400000}}, ZoneFault::kPastCard, true},
        {"parking zone into the manual zone",
         {{Z::kParkingStop, 7600000}},
         ZoneFault::kOverlap,
         true},
        {"manual start above its stop",
         {{Z::kManualStart, 8300001}},
         ZoneFault::kStartAfterStop,
         true},
        {"event start moved into its zone",
         {{Z::kEventStart, 400043}},
         ZoneFault::kEventMoved,
         true},
        {"magic wrong and the ratios zero",
         {{Z::kMagic, 0}, {Z::kEventRatio, 0}},
         ZoneFault::kMagic,
         false},
        {"ratios summing above 10",
         {{Z::kMagic, 0}, {Z::kEventRatio, 0x01010909}},
         ZoneFault::kMagic,
         false},
    };
}

class ZoneTableCardTest : public test::EngineTest {
  protected:
    // The formatted card with two manual files recorded.
    static const test::MemCard &Recorded_Card() {
        // Recorded once, on the first call, and shared by the tests as a const; each copies it
        // into card_ before damaging anything, so no test sees another's damage.
        static const test::MemCard card = [] {
            test::MemCard c = test::Formatted_Card();
            test::Reset_Library();
            test::MemCardScope scope(c);
            // With both hooks in place the recording neither waits nor depends on the clock. They
            // are taken out again below, because they are global and would otherwise reach into
            // the test that happened to build the card.
            Set_Sleep_Hook(test::No_Sleep);
            Set_Time_Hook(test::Test_Time);
            Identity_State().check_mark = kCheckMarkSet;
            Capture_Stdout([&] {
                // A failure here ends the program: carrying on would keep a half-recorded card in
                // the static and make the later tests fail for the wrong reason.
                if (!T_Init(4, 1, 1 << 20)) std::abort();
                for (size_t i = 0; i < kManualNames.size(); i++) {
                    // The last argument differs by file, 60 and then 61, so the two recordings
                    // aren't made from the same input.
                    auto packets = test::Camera_Packets(5, 3, 60 + static_cast<uint32_t>(i));
                    if (!test::Record_File(kManual, kManualNames[i], packets)) std::abort();
                }
                Free_T_Edata();
            });
            Set_Sleep_Hook(nullptr);
            Set_Time_Hook(nullptr);
            test::Reset_Library();
            c.Start_Log();
            return c;
        }();
        return card;
    }

    // The rows that Get_File_List prints are captured and dropped; only the count it returns is of
    // interest.
    uint32_t List_Count(uint8_t mode) {
        uint32_t n = 0;
        Capture_Stdout([&] { n = Get_File_List(mode); });
        return n;
    }

    // A host root that tells the card's size, given in KiB. It has an effect only while a
    // RootScope points VOK_ROOT at it; outside one the size of the card is unknown.
    HostRoot sized_{0, true, test::kFormattedCardBytes / 1024};
};

// Goes through the four outcomes of a load on one open descriptor: sound, read by the layout,
// refused, unread. The order matters, since the refused step uses the damaged table that the step
// before it left on the card.
TEST_F(ZoneTableCardTest, ALayoutStandsInOnlyWhenTheSizeAndRatiosGiveOne) {
    const test::MemCard &rec = Recorded_Card();
    const ZoneTable sound = Table_Of(rec);
    card_ = rec;
    Restart();
    const int fd = Fs_Open_Card();
    ASSERT_GE(fd, 0);
    {
        RootScope root(sized_);
        ZoneTableLoad load = Load_Zone_Table(fd);
        EXPECT_EQ(load.use, ZoneTableUse::kSound);
        EXPECT_EQ(load.card_sectors, test::kFormattedCardBytes / 512);

        // A damaged table: the format's layout of this card is read by.
        Put_Table(card_, With(sound, {{ZoneTable::kManualStart, 353042}}));
        load = Load_Zone_Table(fd);
        EXPECT_EQ(load.use, ZoneTableUse::kByLayout);
        EXPECT_EQ(load.fault.fault, ZoneFault::kBelowData);
        // Compares the eight 32-bit bounds from event_start on in one go, which relies on them
        // lying next to each other in the struct. They match the undamaged table because the
        // layout computed from this card's size and ratios is the one it was formatted with.
        EXPECT_EQ(std::memcmp(&load.bounds.event_start, &sound.event_start, 8 * sizeof(uint32_t)),
                  0);
        EXPECT_TRUE(Refresh_Zone_Bounds(fd));
        EXPECT_EQ(Zone_State().zone_start[kManual].load(), sound.manual_start);
        EXPECT_EQ(Zone_State().zone_stop[kManual].load(), sound.manual_stop);
    }
    // Without the card's size nothing stands in: refused, the bounds stay.
    Zone_State().zone_start[kManual] = 1;
    EXPECT_EQ(Load_Zone_Table(fd).use, ZoneTableUse::kRefused);
    EXPECT_FALSE(Refresh_Zone_Bounds(fd));
    EXPECT_EQ(Zone_State().zone_start[kManual].load(), 1u);
    // Unreadable.
    card_.fail_read_at = card_.reads + 1;
    EXPECT_EQ(Load_Zone_Table(fd).use, ZoneTableUse::kUnread);
    Fs_Close(fd);
}

TEST_F(ZoneTableCardTest, RecorderStartRefusesEachDamagedTableWritingNothing) {
    const test::MemCard &rec = Recorded_Card();
    const ZoneTable sound = Table_Of(rec);
    RootScope root(sized_);
    for (const DamagedTable &d : Damaged_Tables()) {
        SCOPED_TRACE(d.what);
        card_ = rec;
        ZoneTable t = sound;
        // Every case starts from the sound table and a fresh copy of the card, so damage doesn't
        // pile up from case to case.
        for (const Word &w : d.words) t = With(t, {w});
        Put_Table(card_, t);
        EXPECT_EQ(Check_Zone_Bounds(t, test::kFormattedCardBytes / 512).fault, d.fault);
        Restart();
        // The log and the copy are taken after the damaged table is in place and the library
        // restarted, so that whatever they show comes from the start alone. Counting writes also
        // catches one that puts back the same bytes, which the comparison would miss.
        card_.Start_Log();
        const auto before = card_.sectors;

        EXPECT_FALSE(Init(4, 1));
        EXPECT_NE(last_out_.find("T_Init: refused, nothing recorded: ZoneTable damaged: "),
                  std::string::npos)
            << last_out_;
        EXPECT_EQ(card_.writes, 0);
        EXPECT_TRUE(card_.sectors == before) << "the refused start changed the card";
        // No stream was handed a position: a file start gives up.
        bool started = true;
        Capture_Stdout([&] { started = T_Start(kManual, "MANUAL_20261216_130000"); });
        EXPECT_FALSE(started);
        EXPECT_EQ(card_.writes, 0);

        // The readers say it, and list by the layout that stands in.
        char line[512];
        // The return value tells the outcomes apart: 0 for a sound table, 1 for a damaged one read
        // by the layout, 2 when no zone can be read, -1 when the card can't be opened or the table
        // can't be read.
        EXPECT_EQ(Check_Zone_Table(line, sizeof line), d.by_layout ? 1 : 2);
        // Searching backwards from position 0 can only match at the start, so this tests the
        // prefix.
        EXPECT_EQ(std::string(line).rfind("ZoneTable damaged: ", 0), 0u) << line;
        EXPECT_EQ(List_Count(kManual), d.by_layout ? kManualNames.size() : 0u);
    }
    // The card undamaged: the start goes ahead and the readers are content.
    card_ = rec;
    Restart();
    // Starts out non-empty, so the check has to clear the line itself for a sound table.
    char line[512] = "x";
    EXPECT_EQ(Check_Zone_Table(line, sizeof line), 0);
    EXPECT_STREQ(line, "");
    EXPECT_TRUE(Init(4, 1)) << last_out_;
    EXPECT_EQ(List_Count(kManual), kManualNames.size());
}

// No RootScope is set up here. Only the magic is damaged and the ratios are still good, yet
// without the size they give no layout, so the result is 2 and the list is empty.
TEST_F(ZoneTableCardTest, WithoutTheCardsSizeTheReadersFindNothing) {
    const test::MemCard &rec = Recorded_Card();
    card_ = rec;
    Put_Table(card_, With(Table_Of(rec), {{ZoneTable::kMagic, 0x12345678}}));
    Restart();
    char line[512];
    EXPECT_EQ(Check_Zone_Table(line, sizeof line), 2);
    EXPECT_STREQ(line,
                 "ZoneTable damaged: its magic is 0x12345678, not 0xabcdabcd; no zone can be "
                 "read by it; export what can be read, then run vokctl format");
    EXPECT_EQ(List_Count(kManual), 0u);
    // A card that cannot be opened.
    card_.fail_open = true;
    EXPECT_EQ(Check_Zone_Table(line, sizeof line), -1);
    EXPECT_STREQ(line, "the card cannot be opened");
    // The card must open again before the read failure is tried, or the answer would still be that
    // it can't be opened.
    card_.fail_open = false;
    card_.fail_read_at = card_.reads + 1;
    EXPECT_EQ(Check_Zone_Table(line, sizeof line), -1);
    EXPECT_STREQ(line, "the ZoneTable (sector 340001) cannot be read");
}

// ---------------------------------------------------------------------------
// Through the programs' command lines, on a 2 GiB card recorded by vokrec
// (4,194,304 sectors; zones: event 400000-820000, normal 830000-2470000,
// parking 2480000-3710000, manual 3720000-4100000)

using test::Run_Joined;

// What the card image holds: every 4 KiB block that is not all zero, with
// its place, hashed (FNV-1a); the holes of the sparse image are skipped.
uint64_t Card_Digest(const fs::path &image) {
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void *p, size_t n) {
        for (size_t i = 0; i < n; i++)
            h = (h ^ static_cast<const uint8_t *>(p)[i]) * 1099511628211ull;
    };
    std::vector<uint8_t> block(4096);
    const off_t end = lseek(fd, 0, SEEK_END);
    // lseek gives -1 when no data follows the offset, which ends the loop. The end of the file
    // counts as a hole, so the search for a hole below finds one for every stretch of data.
    for (off_t at = lseek(fd, 0, SEEK_DATA); at >= 0 && at < end;) {
        const off_t hole = lseek(fd, at, SEEK_HOLE);
        for (; at < hole; at += static_cast<off_t>(block.size())) {
            const ssize_t n = pread(fd, block.data(), block.size(), at);
            if (n <= 0) break;
            bool zero = true;
            for (ssize_t i = 0; i < n && zero; i++) zero = block[static_cast<size_t>(i)] == 0;
            // A block of written zeros counts the same as a hole, so the digest follows the
            // content and not how the image happens to be allocated.
            if (zero) continue;
            // The place goes in before the bytes, so the same block at another offset gives
            // another digest.
            mix(&at, sizeof at);
            mix(block.data(), static_cast<size_t>(n));
        }
        at = lseek(fd, hole, SEEK_DATA);
    }
    close(fd);
    return h;
}

// The media an export wrote for a file.
std::string Exported_Media(const fs::path &dir) {
    // The separators keep the three parts apart, so bytes that move from one track to the other
    // don't compare as equal.
    return test::Read_Text(dir / "track0.h264") + "|" + test::Read_Text(dir / "track1.h264") + "|" +
           test::Read_Text(dir / "gps.nmea");
}

struct ProgramCase {
    const char *what;
    std::vector<Word> words;
    const char *damage;  // what the line says is wrong
    bool by_layout;
};

// Records and exports once on a sound card to get the reference, then puts each damage on the same
// image and runs the recorder, the export and the vokctl commands against it. Since none of them
// may write, one image serves all cases.
TEST(ZoneTablePrograms, EachProgramSaysTheDamageAndNoneWritesTheCard) {
    HostRoot root(test::kProgramCardBytes);
    root.Write_File("root/bbox_base.ini", test::kIdentityIni);
    ASSERT_EQ(test::Run_Vokctl(root, {"format"}).status, 0);
    const RunResult rec = Run_Joined(root, "vokrec",
                                     {"--mode", "manual", "--files", "3", "--seconds", "2",
                                      "--start", "2025-01-01 00:00:00", "--fps", "10", "--gop",
                                      "10", "--kbps", "200,100", "--gsensor-hz", "5"});
    ASSERT_EQ(rec.status, 0) << rec.out;
    const RunResult clean_list = test::Run_Vokctl(root, {"list", "3"});
    ASSERT_EQ(clean_list.status, 0);
    ASSERT_EQ(clean_list.Lines().size(), 3u) << clean_list.out;
    std::vector<std::string> names;
    for (const std::string &l : clean_list.Lines()) {
        // The first bracket is followed by another bracket and not by a space, so this finds the
        // end of the second one; the name runs from there to the next space.
        const size_t at = l.find("] ") + 2;  // "[3][000] NAME size duration"
        names.push_back(l.substr(at, l.find(' ', at) - at));
        ASSERT_EQ(names.back().rfind("MANUAL_2025", 0), 0u) << l;
    }
    const fs::path clean = root.Path("clean");
    const RunResult clean_export =
        Run_Joined(root, "vokexport", {"--all", "manual", "--out", clean.string(), "--no-html"});
    ASSERT_EQ(clean_export.status, 0) << clean_export.out;
    const uint64_t table_at = uint64_t{layout::kZoneTableSector} * 512;
    // The raw bytes are kept so that the table can be put back exactly at the end.
    const std::vector<uint8_t> sound = root.Read_Card(table_at, ZoneTable::kSize);
    const ZoneTable t0 =
        Decode_Zone_Table(std::span<const uint8_t, ZoneTable::kSize>(sound.data(), sound.size()));
    // The cases below are worked out from these two bounds: 4100001 is one above the stop and
    // 3730000 lies 10000 sectors inside the manual zone. If the layout changed, this would stop
    // the test before they mislead.
    ASSERT_EQ(t0.manual_start, 3720000u);
    ASSERT_EQ(t0.manual_stop, 4100000u);

    using Z = ZoneTable;
    const ProgramCase cases[] = {
        {"magic", {{Z::kMagic, 0x12345678}}, "its magic is 0x12345678, not 0xabcdabcd", true},
        {"manual start in the event file list",
         {{Z::kManualStart, 353042}},
         "the manual zone starts at 353042, over the event file list, below the data area "
         "(sector 400000)",
         true},
        {"manual start on the card header",
         {{Z::kManualStart, 340000}},
         "the manual zone starts at 340000, over the card header, below the data area (sector "
         "400000)",
         true},
        {"manual stop past the card",
         {{Z::kManualStop, 4200000}},
         "the manual zone ends at 4200000, past the card's end (4194304 sectors)",
         true},
        {"parking into manual",
         {{Z::kParkingStop, 3730000}},
         "the parking zone (2480000 to 3730000) overlaps the manual zone (3720000 to 4100000)",
         true},
        {"manual start above its stop",
         {{Z::kManualStart, 4100001}},
         "the manual zone starts at 4100001, after its stop 4100000",
         true},
        {"magic and ratios zero",
         {{Z::kMagic, 0}, {Z::kEventRatio, 0}},
         "its magic is 0x00000000, not 0xabcdabcd",
         false},
    };
    const std::string card = root.Card().string();
    for (const ProgramCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Built from the undamaged table each time and written over the whole of it, which also
        // removes the damage of the case before.
        const ZoneTable damaged = With(t0, c.words);
        uint8_t b[ZoneTable::kSize];
        Encode_Zone_Table(damaged, b);
        root.Write_Card(table_at, b, sizeof b);
        const std::string line =
            std::string("ZoneTable damaged: ") + c.damage +
            (c.by_layout ? "; read by the zones of the card's size and ratios; export what can "
                           "be read, then run vokctl format"
                         : "; no zone can be read by it; export what can be read, then run "
                           "vokctl format");
        // Taken after the damage is written, so any later difference is the work of a program.
        const uint64_t before = Card_Digest(root.Card());

        // The recorder refuses, says why, and writes nothing.
        const RunResult r = Run_Joined(root, "vokrec",
                                       {"--mode", "manual", "--files", "1", "--seconds", "1",
                                        "--start", "2025-02-01 00:00:00"});
        EXPECT_EQ(r.status, 1) << r.out;
        // back() on an empty vector is undefined, so the test stops here if the recorder printed
        // nothing.
        ASSERT_FALSE(r.Lines().empty());
        EXPECT_EQ(r.Lines().back(),
                  "vokrec: the card at " + card + ": " + line + "; nothing was recorded");
        EXPECT_EQ(Card_Digest(root.Card()), before) << "the refused recorder changed the card";

        // The export says it and exits 1; by a layout that stands in, every
        // file comes out as it was recorded.
        const fs::path out = root.Path(std::string("export-") + std::to_string(&c - cases));
        const RunResult e =
            Run_Joined(root, "vokexport", {"--all-streams", "--out", out.string(), "--no-html"});
        // The status is 1 even when all three files come out, so a script calling it still learns
        // of the damage.
        EXPECT_EQ(e.status, 1) << e.out;
        EXPECT_EQ(test::Lines_Starting(e, "vokexport: the card at " + card + ": " + line).size(),
                  1u)
            << e.out;
        EXPECT_EQ(test::Lines_Starting(e, "vokexport: stream manual: 3 exported").size(),
                  c.by_layout ? 1u : 0u)
            << e.out;
        for (const std::string &name : names) {
            if (c.by_layout) {
                EXPECT_EQ(Exported_Media(out / name), Exported_Media(clean / name)) << name;
                // Two exports with no media would compare as equal, so the reference must also
                // have a real size.
                EXPECT_GT(Exported_Media(clean / name).size(), 1000u) << name;
            } else {
                EXPECT_FALSE(fs::exists(out / name)) << name << e.out;
            }
        }

        // check keeps its result and adds the line; list says it first and fails.
        const RunResult check = test::Run_Vokctl(root, {"check"});
        EXPECT_EQ(check.status, 0);
        ASSERT_GE(check.Lines().size(), 2u);
        // The damage line comes after the usual closing line, which is therefore the last but one.
        EXPECT_EQ(check.Lines()[check.Lines().size() - 2], "T_Check( ) done ");
        EXPECT_EQ(check.Lines().back(), line);
        const RunResult list = test::Run_Vokctl(root, {"list", "3"});
        // An exit status keeps only the low eight bits, so a result of -1 is seen as 255.
        EXPECT_EQ(list.status, 255);
        std::vector<std::string> want = {line};
        const std::vector<std::string> rows = clean_list.Lines();
        // With a layout the rows are the very ones of the sound card, below the damage line;
        // without one that line is all there is.
        if (c.by_layout) want.insert(want.end(), rows.begin(), rows.end());
        EXPECT_EQ(list.Lines(), want);
        const RunResult read = test::Run_Vokctl(root, {"read", names[0]});
        EXPECT_EQ(read.status, 255);
        EXPECT_EQ(test::Lines_Starting(read, line).size(), 1u) << read.out;
        EXPECT_EQ(test::Lines_Starting(read, "Play back end ").size(), c.by_layout ? 1u : 0u);
        // Covers the export, check, list and read of this case together, as the digest from before
        // the recorder still has to hold.
        EXPECT_EQ(Card_Digest(root.Card()), before) << "a reader changed the card";
    }

    // The table mended: every program as before.
    root.Write_Card(table_at, sound.data(), sound.size());
    const RunResult list = test::Run_Vokctl(root, {"list", "3"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.Lines(), clean_list.Lines());
    const RunResult check = test::Run_Vokctl(root, {"check"});
    EXPECT_EQ(check.status, 0);
    // The closing line is last again, so no damage line follows it.
    EXPECT_EQ(check.Lines().back(), "T_Check( ) done ");
}

}  // namespace
}  // namespace vok
