// Listing, lookup and position search read the card in runs of consecutive
// sectors. These tests hold the runs to what reading one sector at a time
// gives: the same entries in the same order, the same window, positions,
// messages, pauses and io_error, on cards with gaps, foreign, deleted and
// damaged entries and a ring that wraps at slot 0. The one-sector reference
// is the same code on a card that fails every read longer than a sector,
// so that every run is read again sector by sector.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/card_fixture.h"
#include "tests/support/gop_chain.h"
#include "tests/support/memcard.h"
#include "tests/support/reader_fields.h"
#include "vok/base/clock.h"
#include "vok/card/io.h"
#include "vok/chain/position.h"
#include "vok/readers/reader.h"
#include "vok/records/layout.h"
#include "vok/records/records.h"
#include "vok/vok.h"

namespace vok {
namespace {

using test::Capture_Stdout;
using test::kCardBytes;
using test::MemCard;
using test::MemCardScope;

constexpr std::array<uint32_t, 4> kStart = {400000, 710000, 970000, 1080000};
constexpr std::array<uint32_t, 4> kStop = {700000, 960000, 1070000, 1081000};
constexpr uint32_t kCode = kStartCodeBase + 3;

int sleeps = 0;
void Count_Sleep(uint32_t) { sleeps++; }

// A card and the faults of one case.
struct CardCase {
    const char *what;
    uint8_t mode;
    void (*build)(MemCard &card);
    std::vector<const char *> lookups;
};

void Put_Header(MemCard &card, const GopHeader &h) {
    uint8_t b[GopHeader::kSize];
    Encode_Gop_Header(h, b);
    card.Put(uint64_t{h.c_pos} * 512, b, sizeof b);
}

void Put_Index(MemCard &card, uint8_t mode, uint32_t i, uint32_t pos) {
    uint8_t b[BlockIndexEntry::kSize];
    Encode_Block_Index({kBlockIndexMarker, pos, 0}, b);
    card.Put(uint64_t{layout::Block_Index_Base(mode) + i} * 512, b, sizeof b);
}

// A linked chain of GOPs at the positions, 10 sectors apart unless given,
// ending in a blank at end; every header carries list and wrap, and the
// data size its link is made by, as the recorder links a GOP (a GOP that
// says it holds nothing yet links on is a damaged one).
void Put_Linked(MemCard &card, const std::vector<uint32_t> &pos, uint32_t end, uint32_t list,
                uint8_t wrap) {
    uint32_t prev = 0;
    for (size_t i = 0; i < pos.size(); i++) {
        GopHeader h{};
        h.start_code = kCode;
        h.p_pos = prev;
        h.c_pos = pos[i];
        h.n_pos = i + 1 < pos.size() ? pos[i + 1] : end;
        h.data_size = (h.n_pos - h.c_pos - 1) * 512 - GopHeader::kSize;
        h.list = list;
        h.wrap = wrap;
        Put_Header(card, h);
        prev = pos[i];
    }
}

// With number, the file's first GOP at start_pos too (the number-th file
// of its stream, start code by number).
void Put_Entry(MemCard &card, uint8_t mode, uint32_t slot, const std::string &name,
               uint32_t start_pos, uint16_t frames = 300, uint8_t rate = 30, uint32_t number = 0) {
    ListEntry e{};
    std::memcpy(e.name, name.data(), std::min(name.size(), sizeof e.name));
    e.start_pos = start_pos;
    e.frame[0] = frames;
    e.frame_rate[0] = rate;
    e.size[0] = 1000 + slot;
    e.size[1] = 7;
    e.start_code = number != 0 ? kStartCodeBase | (number & 0xFFu) : 0;
    std::array<uint8_t, ListEntry::kSize> b{};
    Encode_List_Entry(e, b);
    card.Put(uint64_t{layout::List_Base(mode) + slot} * 512, b.data(), b.size());
    if (number != 0 && start_pos != 0) {
        GopHeader g{};
        g.start_code = e.start_code;
        g.c_pos = start_pos;
        g.n_pos = start_pos + 1;
        g.list = number;
        uint8_t h[GopHeader::kSize];
        Encode_Gop_Header(g, h);
        card.Put(uint64_t{start_pos} * 512, h, sizeof h);
    }
}

std::string Normal_Name(uint32_t n) {
    std::string s = "R01_20240101_" + std::to_string(100000 + n);
    s[3] = '_';
    s[12] = '_';
    return s;
}

// Normal stream, never wrapped, 10,300 files: the newest in slot 299, the
// ring wraps at slot 0 to 9999. Blank, deleted, foreign and start-less
// entries among them, three damaged entries and one whose seek fails.
void Build_Normal(MemCard &card) {
    const uint32_t z = kStart[1];
    Put_Linked(card, {z + 50000, z + 50010}, z + 50020, 10300, 0);
    Put_Index(card, 1, 0, z + 50000);
    auto slot_of = [](uint32_t j) { return (10300 - 1 - j) % 10000; };
    for (uint32_t j = 0; j < 800; j++) {
        const uint32_t s = slot_of(j);
        const uint32_t p = z + 40000 - 40 * j;
        if (j % 37 == 5) continue;      // blank
        if (j % 53 == 7) {              // marked deleted ("D" in front; appended, as the ARM
            std::string deleted = "D";  // compiler's -Wrestrict misreads "D" + name)
            deleted += Normal_Name(j);
            Put_Entry(card, 1, s, deleted, p, 300, 30, 10300 - j);
            continue;
        }
        if (j % 61 == 9) {
            Put_Entry(card, 1, s, "X_foreign", p, 300, 30, 10300 - j);
            continue;
        }
        if (j == 650) {
            Put_Entry(card, 1, s, Normal_Name(j), 0);
            continue;
        }  // no start
        Put_Entry(card, 1, s, Normal_Name(j), p, static_cast<uint16_t>(j), j % 9 == 0 ? 0 : 30,
                  10300 - j);
    }
    for (uint32_t j : {4u, 250u, 301u}) card.bad_sectors.insert(layout::List_Base(1) + slot_of(j));
    card.bad_seek_sectors.insert(layout::List_Base(1) + slot_of(120));
}

// Event stream that has wrapped: the newest GOP near the stop, so the live
// window's scan starts 200,000 sectors past the zone start and crosses
// runs up to the old GOP 700 sectors on. Files inside and outside the
// window, a jump to the top of the zone after slot 0.
void Build_Wrapped(MemCard &card) {
    const uint32_t ez = kStart[0], es = kStop[0];
    const uint32_t f = ez + 200700;
    Put_Linked(card, {es - 1000}, es - 990, 10012, 1);
    Put_Index(card, 0, 0, es - 1000);
    GopHeader old{};
    old.start_code = kCode;
    old.c_pos = f;
    old.n_pos = f + 20;
    Put_Header(card, old);
    card.bad_sectors.insert(f + 100);  // behind the old GOP: never read alone
    auto name = [](uint32_t n) { return "E0123_" + std::to_string(10000000 + n) + "_x"; };
    for (uint32_t s = 0; s < 12; s++)
        Put_Entry(card, 0, s, name(s), es - 2000 + 10 * s, 300, 30, 10001 + s);
    for (uint32_t s = 9990; s < 10000; s++)
        Put_Entry(card, 0, s, name(s), f + (s - 9990) * 500, 300, 30, s + 1);
    // Recorded over: in the dead gap, then out of order; the two end the count.
    Put_Entry(card, 0, 9989, name(9989), f - 1);
    for (uint32_t s = 9900; s < 9989; s++) Put_Entry(card, 0, s, name(s), ez + 50);
}

// Same stream, but a damaged sector lies before the old GOP: the window's
// scan fails at it.
void Build_Wrapped_Damaged_Scan(MemCard &card) {
    Build_Wrapped(card);
    card.bad_sectors.insert(kStart[0] + 200333);
}

// Parking stream found through a block index of 40 entries (three runs of
// index sectors), one of them damaged, and a chain header that cannot be
// read.
void Build_Indexed(MemCard &card) {
    const uint32_t z = kStart[2];
    std::vector<uint32_t> pos;
    for (uint32_t i = 0; i < 60; i++) pos.push_back(z + 100 + 10 * i);
    Put_Linked(card, pos, z + 100 + 600, 42, 0);
    for (uint32_t i = 0; i < 40; i++) Put_Index(card, 2, i, pos[i]);
    card.bad_sectors.insert(layout::Block_Index_Base(2) + 17);
    card.bad_sectors.insert(pos[52]);
    for (uint32_t s = 0; s < 42; s++) {
        std::string n = "P01_" + std::to_string(10000000 + s);
        n[4] = '_';
        n[13] = '_';
        Put_Entry(card, 2, s, n, z + 100 + 10 * s);
    }
}

// Manual stream whose chain holds a GOP damaged in its size and link: the
// search looks for the GOP that links back to it right behind it, in runs,
// and a damaged sector past that GOP fails the run that covers both.
void Build_Damaged_Size(MemCard &card) {
    const uint32_t z = kStart[3];
    std::vector<uint32_t> pos;
    for (uint32_t i = 0; i < 5; i++) pos.push_back(z + 100 + 10 * i);
    Put_Linked(card, pos, z + 150, 7, 0);
    GopHeader damaged{};
    damaged.start_code = kCode;
    damaged.p_pos = pos[1];
    damaged.c_pos = pos[2];
    damaged.n_pos = z + 5;
    damaged.data_size = 0xFFFFFF00u;
    damaged.list = 7;
    Put_Header(card, damaged);
    Put_Index(card, 3, 0, pos[0]);
    card.bad_sectors.insert(z + 160);
    Put_Entry(card, 3, 6, "M01_20240101_000000", pos[0]);
}

// Every figure the reading operations hand out, as text.
std::string Run_All(MemCard &card, const CardCase &c) {
    MemCardScope scope(card);
    Card_Io_State().io_error = 0;
    test::List_Scan() = {};
    test::Pb_Start_Pos() = 0;
    sleeps = 0;
    Set_Sleep_Hook(Count_Sleep);
    std::ostringstream out;
    const std::string printed = Capture_Stdout([&] {
        int fd = Fs_Open_Card();
        uint32_t first = 0, last = 0;
        GopHeader h{};
        const uint8_t flag = Get_Live_Window(c.mode, fd, &first, &last, &h);
        Fs_Close(fd);
        out << "window " << int{flag} << ' ' << first << ' ' << last << ' ' << h.list << '\n';

        const uint32_t counted = Get_File_List(c.mode);
        out << "counted " << counted << " scan " << test::List_Scan().file_count << ' '
            << test::List_Scan().win_first << ' ' << test::List_Scan().win_last << ' '
            << int{test::List_Scan().in_order} << '\n';
        constexpr uint32_t kN = 600;
        static char names[kN][40];
        static ListItem items[kN];
        static uint32_t slots[kN];
        std::memset(names, 0, sizeof names);
        const uint32_t got = Read_File_List(c.mode, kN, names, items, slots);
        out << "read " << got << '\n';
        for (uint32_t i = 0; i < got; i++) {
            out << slots[i] << ' ' << std::string(names[i], strnlen(names[i], 40)) << ' '
                << items[i].total_size << ' ' << items[i].duration << '\n';
        }
        for (const char *name : c.lookups) {
            std::array<uint8_t, 512> e{};
            const int8_t found = Find_File_Entry(c.mode, name, e.data());
            out << "entry " << name << ' ' << int{found} << ' '
                << std::string(reinterpret_cast<char *>(e.data()),
                               strnlen(reinterpret_cast<char *>(e.data()), 40))
                << " start " << Find_File_Start(c.mode, name) << " pb " << test::Pb_Start_Pos()
                << '\n';
        }
    });
    out << "printed [" << printed << "] io_error " << int{Get_Io_Error()} << " sleeps " << sleeps
        << '\n';
    Set_Sleep_Hook(nullptr);
    Card_Io_State().io_error = 0;
    return out.str();
}

const CardCase kCases[] = {
    {"normal stream wrapping at slot 0",
     1,
     Build_Normal,
     {"", "R01", "R01_20240101_100799", "R01_20240101_100250", "R01_20240101_100702", "R99",
      "X_foreign", "D"}},
    {"wrapped event stream", 0, Build_Wrapped, {"", "E0123_10009989", "E0123_10000003", "E99"}},
    {"wrapped event stream, scan meets a damaged sector",
     0,
     Build_Wrapped_Damaged_Scan,
     {"E0123_10009995"}},
    {"parking stream through a damaged index", 2, Build_Indexed, {"P01_10000041", "P01_1"}},
    {"manual stream past a GOP with a damaged size",
     3,
     Build_Damaged_Size,
     {"M01_20240101_000000"}},
};

MemCard Card_Of(const CardCase &c) {
    MemCard card(kCardBytes);
    test::Put_Zone_Table(card, kStart, kStop);
    c.build(card);
    card.Start_Log();
    return card;
}

class BatchedReadTest : public test::CardTest {};

TEST_F(BatchedReadTest, RunsGiveWhatSingleReadsGive) {
    for (const CardCase &c : kCases) {
        SCOPED_TRACE(c.what);
        MemCard batched = Card_Of(c);
        MemCard single = Card_Of(c);
        single.max_read_bytes = 512;
        single.log_reads = true;
        const std::string want = Run_All(single, c);
        EXPECT_EQ(Run_All(batched, c), want);
        // The runs took fewer transfers than the reference, whose reads
        // that came through were of one sector at most.
        const auto singles = std::count_if(single.read_lengths.begin(), single.read_lengths.end(),
                                           [](size_t n) { return n <= 512; });
        EXPECT_LT(batched.reads, singles);
    }
}

// The figures the cases must show, so that the comparison above compares
// more than empty results.
TEST_F(BatchedReadTest, CasesShowWhatTheyAreAbout) {
    MemCard normal = Card_Of(kCases[0]);
    const std::string n = Run_All(normal, kCases[0]);
    EXPECT_NE(n.find("counted 500 scan 10300"), std::string::npos) << n;
    EXPECT_NE(n.find("read 600\n299 R01_20240101_100000 1306 0\n"), std::string::npos) << n;
    EXPECT_NE(n.find("\n9999 "), std::string::npos) << n;  // the ring wrapped at slot 0
    EXPECT_NE(n.find("Fs_Read lseek64 error "), std::string::npos) << n;
    EXPECT_NE(n.find("io_error 1"), std::string::npos) << n;

    MemCard wrapped = Card_Of(kCases[1]);
    const std::string w = Run_All(wrapped, kCases[1]);
    EXPECT_NE(w.find("window 1 " + std::to_string(kStart[0] + 200700)), std::string::npos) << w;
    EXPECT_NE(w.find("counted 22 "), std::string::npos) << w;
    // Two window scans, one alone and one of the count (the lookups use
    // the file count alone and do not scan): each reaches the old GOP 700
    // sectors on in its ninth run (8, 16, 32, 64, then runs of 128), with
    // a pause between two runs.
    EXPECT_NE(w.find("sleeps 16\n"), std::string::npos) << w;
    EXPECT_NE(w.find("io_error 0"), std::string::npos) << w;

    MemCard damaged = Card_Of(kCases[2]);
    const std::string d = Run_All(damaged, kCases[2]);
    EXPECT_NE(d.find("window 0 0 "), std::string::npos) << d;
    EXPECT_NE(d.find("io_error 1"), std::string::npos) << d;

    MemCard indexed = Card_Of(kCases[3]);
    const std::string x = Run_All(indexed, kCases[3]);
    EXPECT_NE(x.find("  121 rtn  last_Pos =  " + std::to_string(kStart[2] + 100 + 520)),
              std::string::npos)
        << x;

    // The walk goes on behind the damaged GOP to the chain's end.
    MemCard sized = Card_Of(kCases[4]);
    const std::string z = Run_All(sized, kCases[4]);
    EXPECT_NE(z.find("window 0 " + std::to_string(kStart[3]) + ' ' +
                     std::to_string(kStart[3] + 150) + " 7\n"),
              std::string::npos)
        << z;
    EXPECT_NE(z.find("io_error 0"), std::string::npos) << z;
}

// A run whose transfer fails once is read again sector by sector: every
// figure stays as it was, and nothing is reported, since no sector failed.
TEST_F(BatchedReadTest, FailedRunGivesTheSameEntries) {
    for (const CardCase &c : kCases) {
        SCOPED_TRACE(c.what);
        MemCard clean = Card_Of(c);
        clean.log_reads = true;
        const std::string want = Run_All(clean, c);
        // Runs over a damaged sector fail anyway; the others are read
        // again entry by entry after the failure, which costs reads.
        int runs_read_again = 0;
        for (size_t k = 0; k < clean.read_lengths.size() && runs_read_again < 40; k++) {
            if (clean.read_lengths[k] <= 512) continue;
            MemCard card = Card_Of(c);
            card.fail_read_at = static_cast<int>(k + 1);
            SCOPED_TRACE(k + 1);
            EXPECT_EQ(Run_All(card, c), want);
            if (card.reads > clean.reads) runs_read_again++;
        }
        EXPECT_GT(runs_read_again, 3);
    }
}

// Transfers of the listing and the lookup on 10,000 entries: runs of up to
// 1,024 sectors, never one read per entry.
TEST_F(BatchedReadTest, ListAndLookupCountTheirTransfers) {
    const uint32_t z = kStart[1];
    MemCard card(kCardBytes);
    test::Put_Zone_Table(card, kStart, kStop);
    Put_Linked(card, {z + 90000}, z + 90010, 10000, 0);
    Put_Index(card, 1, 0, z + 90000);
    for (uint32_t s = 0; s < 10000; s++) Put_Entry(card, 1, s, "X_not_listed", z + s);
    MemCardScope scope(card);

    card.Start_Log();
    int fd = Fs_Open_Card();
    uint32_t first = 0, last = 0;
    GopHeader h{};
    Get_Live_Window(1, fd, &first, &last, &h);
    Fs_Close(fd);
    const int window = card.reads;
    const long window_sectors = card.sectors_read;

    // One read per entry took window + 10,000 transfers. The newest entry,
    // the sector at its start and the next slot's entry and start sector
    // (the count the entries bear out: none), then runs of 8, 16, 32, 64,
    // 128, 256, 512, then 1,024 sectors: 1,016 sectors in seven runs, the
    // other 8,984 in nine runs (the last one short).
    card.Start_Log();
    EXPECT_EQ(Get_File_List(1), 0u);
    EXPECT_EQ(card.reads, window + 4 + 7 + 9);
    EXPECT_EQ(card.sectors_read, window_sectors + 4 + 10000);

    card.Start_Log();
    EXPECT_EQ(Find_File_Start(1, "R99"), 0u);
    EXPECT_EQ(card.reads, window + 4 + 7 + 9);
}

}  // namespace
}  // namespace vok
