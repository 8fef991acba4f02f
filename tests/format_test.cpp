// Format on the in-memory card: the zone layouts of the worked examples,
// the printed lines, every card write in order, the two flushes, the
// refused layouts that change nothing, and a failure in each step.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/card_fixture.h"
#include "tests/support/cli.h"
#include "tests/support/engine_card.h"
#include "tests/support/format_example.h"
#include "tests/support/memcard.h"
#include "vok/card/card.h"
#include "vok/card/io.h"
#include "vok/chain/stream_state.h"
#include "vok/maint/format.h"
#include "vok/maint/identity.h"
#include "vok/records/layout.h"
#include "vok/records/records.h"
#include "vok/vok.h"
#include "vokctl/commands.h"

namespace vok {
namespace {

using test::Capture_Stdout;
using test::Example_Format_Lines;
using test::HostRoot;
using test::MemCard;
using test::MemCardScope;
using test::Split_Lines;

constexpr uint64_t kSmallCardKib = test::kExampleCardKib;  // 31,116,288 sectors
constexpr uint64_t kLargeCardKib = 62333952;               // 124,667,904 sectors

constexpr uint64_t Pos(uint64_t sector) { return sector * 512; }

// The eight bounds of a ZoneTable in table order.
using Bounds = std::array<uint32_t, 8>;

Bounds Bounds_Of(const ZoneTable &t) {
    return {t.event_start,   t.event_stop,   t.normal_start, t.normal_stop,
            t.parking_start, t.parking_stop, t.manual_start, t.manual_stop};
}

class FormatTest : public test::CardTest {
  protected:
    void TearDown() override {
        unsetenv("VOK_ROOT");
        CardTest::TearDown();
    }
    // A host root whose proc/partitions names mmcblk0 with kib KiB.
    void Use_Partitions(uint64_t kib) {
        root_ = std::make_unique<HostRoot>(0, true, kib);
        setenv("VOK_ROOT", root_->Dir().c_str(), 1);
    }
    void Use_Root_Without_Partitions() {
        root_ = std::make_unique<HostRoot>(0, false);
        setenv("VOK_ROOT", root_->Dir().c_str(), 1);
    }
    std::unique_ptr<HostRoot> root_;
};

// ---------------------------------------------------------------------------
// The worked examples: every word of the ZoneTable as written on the card.

struct LayoutCase {
    const char *what;
    uint64_t kib;
    uint8_t normal, event, parking, manual, flag;
    Bounds bounds;
    std::array<uint8_t, 4> ratio_bytes;  // event, normal, parking, manual
    bool org_line, reserv_line;
};

// The four lines of the bounds, blanks as the system prints them.
std::vector<std::string> Bound_Lines(const Bounds &b) {
    auto n = [&](size_t i) { return std::to_string(b[i]); };
    return {
        "event start = " + n(0) + ", stop = " + n(1) + ", ",
        "normal start = " + n(2) + ", stop = " + n(3) + "  ",
        "parking start = " + n(4) + ", stop = " + n(5) + ",",
        "reserv start = " + n(6) + ",stop = " + n(7),
    };
}

const LayoutCase kWorkedExamples[] = {
    {"defaults",
     kSmallCardKib,
     4,
     2,
     3,
     1,
     0,
     {400000, 6220000, 6230000, 18670000, 18680000, 28010000, 28020000, 31100000},
     {2, 4, 3, 1},
     false,
     false},
    {"layout flag folds normal and parking into manual",
     kSmallCardKib,
     4,
     2,
     3,
     1,
     1,
     {400000, 6220000, 6230000, 6230000, 6240000, 6240000, 6250000, 31100000},
     {2, 0, 0, 8},
     false,
     false},
    {"percent layout: 5 points from the larger share",
     kSmallCardKib,
     5,
     2,
     3,
     0,
     0,
     {400000, 6220000, 6230000, 20225000, 20235000, 29565000, 29575000, 31100000},
     {2, 5, 3, 0},
     false,
     true},
    {"percent layout tie: 5 points from parking",
     kSmallCardKib,
     4,
     2,
     4,
     0,
     0,
     {400000, 6220000, 6230000, 18670000, 18680000, 29565000, 29575000, 31100000},
     {2, 4, 4, 0},
     false,
     true},
    {"sum above 10 becomes 3 3 3 1",
     kSmallCardKib,
     9,
     9,
     9,
     9,
     0,
     {400000, 9330000, 9340000, 18670000, 18680000, 28010000, 28020000, 31100000},
     {3, 3, 3, 1},
     false,
     false},
    {"sum above 10 counted without 8-bit wrap",
     kSmallCardKib,
     255,
     1,
     0,
     0,
     0,
     {400000, 9330000, 9340000, 18670000, 18680000, 28010000, 28020000, 31100000},
     {3, 3, 3, 1},
     false,
     false},
    {"sum below 10 leaves the end free",
     kSmallCardKib,
     3,
     2,
     3,
     1,
     0,
     {400000, 6220000, 6230000, 15560000, 15570000, 24900000, 24910000, 27990000},
     {2, 3, 3, 1},
     false,
     false},
    {"large card capped at 70,000,000",
     kLargeCardKib,
     4,
     2,
     3,
     1,
     0,
     {400000, 14000000, 14010000, 42010000, 42020000, 63020000, 63030000, 70000000},
     {2, 4, 3, 1},
     true,
     false},
    {"large card, percent layout",
     kLargeCardKib,
     5,
     2,
     3,
     0,
     0,
     {400000, 14000000, 14010000, 45510000, 45520000, 66520000, 66530000, 70000000},
     {2, 5, 3, 0},
     true,
     true},
    {"smallest card for the defaults",
     1050000,
     4,
     2,
     3,
     1,
     0,
     {400000, 420000, 430000, 1270000, 1280000, 1910000, 1920000, 2100000},
     {2, 4, 3, 1},
     false,
     false},
    {"layout flag with no manual share: folded, then the tenths layout",
     kSmallCardKib,
     4,
     2,
     3,
     0,
     1,
     {400000, 6220000, 6230000, 6230000, 6240000, 6240000, 6250000, 27990000},
     {2, 0, 0, 7},
     false,
     false},
    {"percent layout, shares below 10: the manual zone ends at their sum plus 5 points",
     kSmallCardKib,
     3,
     2,
     3,
     0,
     0,
     {400000, 6220000, 6230000, 15560000, 15570000, 23345000, 23355000, 24880000},
     {2, 3, 3, 0},
     false,
     true},
    {"percent layout with an empty reserve zone",
     300000,
     3,
     7,
     0,
     0,
     0,
     {400000, 420000, 430000, 580000, 590000, 590000, 600000, 600000},
     {7, 3, 0, 0},
     false,
     true},
};

TEST_F(FormatTest, WorkedExamplesWriteEveryZoneTableWord) {
    for (const LayoutCase &c : kWorkedExamples) {
        SCOPED_TRACE(c.what);
        test::Reset_Library();
        Use_Partitions(c.kib);
        MemCard card(c.kib * 1024);
        MemCardScope scope(card);
        card.Start_Log();
        int h = Fs_Open_Card();
        bool ok = false;
        std::string out = Capture_Stdout(
            [&] { ok = Set_Zone_Table(h, c.normal, c.event, c.parking, c.manual, c.flag); });
        Fs_Close(h);
        ASSERT_TRUE(ok) << out;

        ASSERT_EQ(card.Write_Count(), 1u);
        EXPECT_EQ(card.log[0].pos, Pos(340001));
        ASSERT_EQ(card.log[0].data.size(), 48u);
        std::vector<uint8_t> b = card.Get(Pos(340001), 48);
        ZoneTable t = Decode_Zone_Table(std::span<const uint8_t, 48>(b.data(), 48));
        EXPECT_EQ(t.magic, 0xabcdabcdu);
        EXPECT_EQ(Bounds_Of(t), c.bounds);
        EXPECT_EQ(t.event_ratio, c.ratio_bytes[0]);
        EXPECT_EQ(t.normal_ratio, c.ratio_bytes[1]);
        EXPECT_EQ(t.parking_ratio, c.ratio_bytes[2]);
        EXPECT_EQ(t.manual_ratio, c.ratio_bytes[3]);
        EXPECT_EQ(t.reserved, 0u);
        EXPECT_EQ(t.end_magic, 0xabcdabcdu);
        EXPECT_EQ(test::Values(Zone_State().zone_start),
                  (std::array<uint32_t, 4>{400000, c.bounds[2], c.bounds[4], c.bounds[6]}));
        EXPECT_EQ(test::Values(Zone_State().zone_stop),
                  (std::array<uint32_t, 4>{0, 0, 0, 0}));  // loaded from the card later

        // The pure computation gives the same table.
        Capacity cap = Usable_Capacity(c.kib);
        ZoneLayout zl =
            Compute_Zone_Layout(c.normal, c.event, c.parking, c.manual, c.flag, cap.usable);
        EXPECT_EQ(zl.check, ZoneCheck::kOk);
        EXPECT_EQ(Bounds_Of(zl.table), c.bounds);
        EXPECT_EQ(zl.percent, c.reserv_line);

        std::vector<std::string> want = {"   d_size = " + std::to_string(2 * c.kib)};
        if (c.org_line) want.push_back("org disk size = " + std::to_string(cap.rounded));
        want.push_back("useful disk size = " + std::to_string(cap.usable));
        if (c.reserv_line) want.push_back("disk reserv = 0");
        for (const std::string &line : Bound_Lines(c.bounds)) want.push_back(line);
        EXPECT_EQ(Split_Lines(out), want);
    }
}

TEST_F(FormatTest, CapacityRoundsAndCaps) {
    Capacity small = Usable_Capacity(kSmallCardKib);
    EXPECT_EQ(small.rounded, 31100000u);
    EXPECT_EQ(small.usable, 31100000u);
    EXPECT_FALSE(small.capped);
    Capacity large = Usable_Capacity(kLargeCardKib);
    EXPECT_EQ(large.rounded, 124600000u);
    EXPECT_EQ(large.usable, 70000000u);
    EXPECT_TRUE(large.capped);
    EXPECT_EQ(Usable_Capacity(35000000).usable, 70000000u);  // exactly the cap: not capped
    EXPECT_FALSE(Usable_Capacity(35000000).capped);
    EXPECT_EQ(Usable_Capacity(49999).usable, 0u);
    EXPECT_EQ(Usable_Capacity(UINT64_MAX).usable, 70000000u);  // no overflow
}

// ---------------------------------------------------------------------------
// Refused layouts: one clear line, nothing on the card, nothing in memory.

struct RefusedCase {
    const char *what;
    int partitions;  // 0: no file, 1: kib line, 2: a file without mmcblk0
    uint64_t kib;
    uint8_t normal, event, parking, manual, flag;
    const char *line;
};

const RefusedCase kRefused[] = {
    {"no proc/partitions", 0, 0, 4, 2, 3, 1, 0, "Zone layout error : card size could not be read"},
    {"no mmcblk0 line", 2, 0, 4, 2, 3, 1, 0, "Zone layout error : card size could not be read"},
    {"size line of 0", 1, 0, 4, 2, 3, 1, 0, "Zone layout error : card size could not be read"},
    {"below one capacity unit", 1, 40000, 4, 2, 3, 1, 0,
     "Zone layout error : card too small (80000 sectors)"},
    {"event share 0", 1, kSmallCardKib, 4, 0, 3, 1, 0, "Zone layout error : event share is 0"},
    {"event share 0 in the percent layout", 1, kSmallCardKib, 5, 0, 5, 0, 0,
     "Zone layout error : event share is 0"},
    {"event stop exactly 400000", 1, 1000000, 4, 2, 3, 1, 0,
     "Zone layout error : card too small for these ratios (useful disk size = 2000000)"},
    {"event stop below 400000", 1, 262144, 4, 2, 3, 1, 0,
     "Zone layout error : card too small for these ratios (useful disk size = 500000)"},
    {"percent layout without normal or parking", 1, kSmallCardKib, 0, 2, 0, 0, 0,
     "Zone layout error : no normal or parking share for the reserve"},
    {"flag with nothing to fold", 1, kSmallCardKib, 0, 2, 0, 0, 1,
     "Zone layout error : no normal or parking share for the reserve"},
    {"all ratios 0", 1, kSmallCardKib, 0, 0, 0, 0, 0,
     "Zone layout error : no normal or parking share for the reserve"},
    {"percent reserve below the three gaps", 1, 250000, 1, 9, 0, 0, 0,
     "Zone layout error : card too small for these ratios (useful disk size = 500000)"},
};

void Set_Up_Partitions(const RefusedCase &c, std::unique_ptr<HostRoot> &root) {
    root = std::make_unique<HostRoot>(0, c.partitions == 1, c.kib);
    if (c.partitions == 2) {
        root->Write_File("proc/partitions",
                         "major minor  #blocks  name\n\n 179        1     102400 mmcblk0p1\n");
    }
    setenv("VOK_ROOT", root->Dir().c_str(), 1);
}

TEST_F(FormatTest, RefusedLayoutsChangeNothing) {
    for (const RefusedCase &c : kRefused) {
        SCOPED_TRACE(c.what);
        test::Reset_Library();
        Set_Up_Partitions(c, root_);
        MemCard card(kSmallCardKib * 1024);
        std::vector<uint8_t> old(512, 0x3C);
        card.Put(Pos(340000), old.data(), old.size());
        card.Put(Pos(340001), old.data(), old.size());
        Streams_State().T_ENC[1].my_gop.c_pos = 123;
        MemCardScope scope(card);
        card.Start_Log();
        bool ok = true;
        std::string out =
            Capture_Stdout([&] { ok = Fs_Format(c.normal, c.event, c.parking, c.manual, c.flag); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(out, std::string("format _start\n") + c.line + "\n");
        EXPECT_EQ(card.writes, 0);
        EXPECT_EQ(card.flushes, 0);
        EXPECT_EQ(card.opens, 1);
        EXPECT_EQ(card.closes, 1);
        EXPECT_EQ(card.Sector(340000), old);
        EXPECT_EQ(test::Values(Zone_State().zone_start),
                  (std::array<uint32_t, 4>{400000, 0, 0, 0}));
        EXPECT_EQ(Streams_State().T_ENC[1].my_gop.c_pos, 123u);
        EXPECT_EQ(Get_Io_Error(), 0);

        // Set_Zone_Table on its own refuses the same way, after its size line.
        card.Start_Log();
        int h = Fs_Open_Card();
        out = Capture_Stdout(
            [&] { ok = Set_Zone_Table(h, c.normal, c.event, c.parking, c.manual, c.flag); });
        Fs_Close(h);
        EXPECT_FALSE(ok);
        std::vector<std::string> lines = Split_Lines(out);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("   d_size = ", 0), 0u);
        EXPECT_EQ(lines[1], c.line);
        EXPECT_EQ(card.writes, 0);
        EXPECT_EQ(card.Sector(340001), old);
        EXPECT_EQ(test::Values(Zone_State().zone_start),
                  (std::array<uint32_t, 4>{400000, 0, 0, 0}));
    }
}

// ---------------------------------------------------------------------------
// A complete format.

struct Write {
    uint64_t pos;
    size_t len;
    bool operator==(const Write &) const = default;
};

void PrintTo(const Write &w, std::ostream *os) {
    *os << "{sector " << w.pos / 512 << " + " << w.pos % 512 << ", " << w.len << " bytes}";
}

// Every write of a format with zone starts z, in order: the CardHeader and
// ZoneTable sectors blanked, 40 + 400 region blocks, 4 chain headers, the
// ZoneTable's sector with the new table, then the CardHeader's sector with
// the new header.
std::vector<Write> Expected_Writes(const std::array<uint32_t, 4> &z) {
    std::vector<Write> w = {{Pos(340000), 1024}};
    for (uint32_t k = 0; k < 10; k++)
        for (uint32_t m = 0; m < 4; m++) w.push_back({Pos(340002 + 1010 * m + 100 * k), 51200});
    for (uint32_t k = 0; k < 100; k++)
        for (uint32_t m = 0; m < 4; m++) w.push_back({Pos(353042 + 10010 * m + 100 * k), 51200});
    for (uint32_t m = 0; m < 4; m++) w.push_back({Pos(z[m]), 48});
    w.push_back({Pos(340001), 512});
    w.push_back({Pos(340000), 512});
    return w;
}

// The writes that reached the card, in order.
std::vector<Write> Logged_Writes(const MemCard &card) {
    std::vector<Write> got;
    for (const auto &e : card.log)
        if (e.kind == test::CardEvent::kWrite) got.push_back({e.pos, e.data.size()});
    return got;
}

bool Gop_Bytes_Equal(const GopHeader &a, const GopHeader &b) {
    uint8_t x[GopHeader::kSize], y[GopHeader::kSize];
    Encode_Gop_Header(a, x);
    Encode_Gop_Header(b, y);
    return memcmp(x, y, sizeof x) == 0;
}

// Sectors a format must not touch, and sectors it must zero.
const uint64_t kOutsideSectors[] = {
    0,      1,      62,     63,     204862, 339999,  341002,  341011,  342012,   344031 + 1, 353041,
    363042, 363051, 393072, 393081, 393082, 393083,  393084,  393085,  393086,   393087,     393088,
    393089, 393090, 393091, 399999, 400001, 6220000, 6229999, 6230001, 31099999, 31100000,
};
const uint64_t kRegionSectors[] = {
    340002, 340501, 341001, 341012, 342011, 342022, 343021, 343032, 344031,
    353042, 358000, 363041, 363052, 373051, 373062, 383061, 383072, 393071,
};

void Fill_Card(MemCard &card) {
    std::vector<uint8_t> junk(512, 0xEE);
    for (uint64_t s : kOutsideSectors) card.Put(Pos(s), junk.data(), junk.size());
    for (uint64_t s : kRegionSectors) card.Put(Pos(s), junk.data(), junk.size());
    for (uint64_t s : {340000ULL, 340001ULL, 400000ULL, 6230000ULL, 18680000ULL, 28020000ULL})
        card.Put(Pos(s), junk.data(), junk.size());
}

GopHeader Gop_At(const MemCard &card, uint64_t sector) {
    std::vector<uint8_t> b = card.Get(Pos(sector), 48);
    return Decode_Gop_Header(std::span<const uint8_t, 48>(b.data(), 48));
}

TEST_F(FormatTest, CompleteFormatWritesExactlyItsRecords) {
    Use_Partitions(kSmallCardKib);
    MemCard card(kSmallCardKib * 1024);
    Fill_Card(card);
    // State a format keeps: handles, buffered sizes, my_gop's other bytes.
    Streams_State().T_ENC[0].fd = 42;
    Streams_State().T_ENC[0].size = 99;
    Streams_State().T_ENC[2].my_gop.aux2 = 0x12345678;
    Streams_State().T_ENC[2].my_gop.reserved[3] = 9;
    Streams_State().T_ENC[2].my_gop.list = 5;
    Streams_State().T_ENC[2].my_gop.wrap = 1;
    Streams_State().T_ENC[2].my_gop.data_size = 77;
    Streams_State().T_ENC[2].my_gop.p_pos = 3;
    Streams_State().T_ENC[2].my_gop.start_code = 0xA5A5A507;
    MemCardScope scope(card);
    card.Start_Log();
    bool ok = false;
    std::string out = Capture_Stdout([&] { ok = Fs_Format(4, 2, 3, 1, 0); });
    ASSERT_TRUE(ok) << out;
    EXPECT_EQ(Split_Lines(out), Example_Format_Lines());

    // Every write, in order: the records blanked, 40 + 400 region blocks,
    // 4 chain headers, the ZoneTable, the CardHeader alone and last.
    const std::array<uint32_t, 4> z = {400000, 6230000, 18680000, 28020000};
    std::vector<Write> got = Logged_Writes(card);
    EXPECT_EQ(got, Expected_Writes(z));
    EXPECT_EQ(got.size(), 447u);
    EXPECT_EQ(card.flushes, 4);
    EXPECT_EQ(card.Writes_Before_Flush(1), 1u);    // after the blanking
    EXPECT_EQ(card.Writes_Before_Flush(2), 441u);  // after the clears
    EXPECT_EQ(card.Writes_Before_Flush(3), 446u);  // after the chain headers and the ZoneTable
    EXPECT_EQ(card.Writes_Before_Flush(4), 447u);  // after the CardHeader
    ASSERT_FALSE(card.log.empty());
    EXPECT_EQ(card.log.back().kind, test::CardEvent::kFlush);
    EXPECT_TRUE(std::all_of(card.log[0].data.begin(), card.log[0].data.begin() + 85,
                            [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(card.log[0].data.begin() + 512, card.log[0].data.begin() + 560,
                            [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(card.sync_alls, 0);
    EXPECT_EQ(card.opens, 1);
    EXPECT_EQ(card.closes, 1);

    // CardHeader and ZoneTable.
    std::vector<uint8_t> hb = card.Get(Pos(340000), 85);
    CardHeader ch = Decode_Card_Header(std::span<const uint8_t, 85>(hb.data(), 85));
    EXPECT_STREQ(ch.name, "VOK_STORAGE");
    EXPECT_STREQ(ch.company, "Default_Company");
    EXPECT_EQ(ch.layout_flag, 0);
    EXPECT_EQ(card.Get(Pos(340000) + 85, 427), std::vector<uint8_t>(427, 0xEE));
    std::vector<uint8_t> zb = card.Get(Pos(340001), 48);
    ZoneTable t = Decode_Zone_Table(std::span<const uint8_t, 48>(zb.data(), 48));
    EXPECT_EQ(Bounds_Of(t),
              (Bounds{400000, 6220000, 6230000, 18670000, 18680000, 28010000, 28020000, 31100000}));
    EXPECT_EQ(card.Get(Pos(340001) + 48, 464), std::vector<uint8_t>(464, 0xEE));

    // Regions zero, everything else as it was.
    for (uint64_t s : kRegionSectors) EXPECT_TRUE(card.Is_Zero(Pos(s), 512)) << s;
    for (uint64_t s : kOutsideSectors)
        EXPECT_EQ(card.Sector(s), std::vector<uint8_t>(512, 0xEE)) << s;

    // One empty chain header per zone start, the rest of the sector kept.
    for (uint32_t m = 0; m < 4; m++) {
        SCOPED_TRACE(m);
        GopHeader g = Gop_At(card, z[m]);
        EXPECT_EQ(g.start_code, 0xA5A5A500u);
        EXPECT_EQ(g.p_pos, 0u);
        EXPECT_EQ(g.c_pos, z[m]);
        EXPECT_EQ(g.n_pos, z[m]);
        EXPECT_EQ(g.wrap, 0);
        EXPECT_EQ(g.list, 0u);
        EXPECT_EQ(g.data_size, 0u);
        EXPECT_EQ(g.aux2, m == 2 ? 0x12345678u : 0u);
        EXPECT_EQ(g.reserved[3], m == 2 ? 9 : 0);
        EXPECT_EQ(card.Get(Pos(z[m]) + 48, 464), std::vector<uint8_t>(464, 0xEE));
        EXPECT_TRUE(Gop_Bytes_Equal(Streams_State().T_ENC[m].my_gop, g));
        EXPECT_EQ(Zone_State().zone_start[m], z[m]);
    }
    EXPECT_EQ(Streams_State().T_ENC[0].fd, 42);
    EXPECT_EQ(Streams_State().T_ENC[0].size, 99u);
    EXPECT_EQ(Get_Io_Error(), 0);

    uint8_t e = 0, n = 0, p = 0, mn = 0;
    EXPECT_TRUE(Get_Zone_Ratio(&e, &n, &p, &mn));
    EXPECT_EQ((std::array<uint8_t, 4>{e, n, p, mn}), (std::array<uint8_t, 4>{2, 4, 3, 1}));
}

TEST_F(FormatTest, LayoutFlagIsKeptInTheCardHeaderAndEmptyZonesGetHeaders) {
    Use_Partitions(kSmallCardKib);
    MemCard card(kSmallCardKib * 1024);
    MemCardScope scope(card);
    bool ok = false;
    Capture_Stdout([&] { ok = Fs_Format(4, 2, 3, 1, 1); });
    ASSERT_TRUE(ok);
    EXPECT_EQ(card.Get(Pos(340000) + 54, 1)[0], 1);
    EXPECT_EQ(Gop_At(card, 6230000).c_pos, 6230000u);  // normal: empty zone
    EXPECT_EQ(Gop_At(card, 6240000).c_pos, 6240000u);  // parking: empty zone
    EXPECT_EQ(Gop_At(card, 6250000).n_pos, 6250000u);
}

TEST_F(FormatTest, IdentityOfTheUnitGoesIntoTheCardHeader) {
    Use_Partitions(kSmallCardKib);
    CardHeader id{};
    memcpy(id.company, "ACME", 4);
    memcpy(id.model, "DC-1", 4);
    memcpy(id.serial, "123456789", 9);
    Set_T_Identity(id);
    MemCard card(kSmallCardKib * 1024);
    MemCardScope scope(card);
    Capture_Stdout([] { EXPECT_TRUE(Fs_Format(4, 2, 3, 1, 0)); });
    std::vector<uint8_t> hb = card.Get(Pos(340000), 85);
    CardHeader ch = Decode_Card_Header(std::span<const uint8_t, 85>(hb.data(), 85));
    EXPECT_STREQ(ch.company, "ACME");
    EXPECT_STREQ(ch.model, "DC-1");
    EXPECT_EQ(0, memcmp(ch.serial, "123456789", 10));
    Capture_Stdout([] { EXPECT_TRUE(T_Check()); });
}

TEST_F(FormatTest, OpenFailureIsSilent) {
    Use_Partitions(kSmallCardKib);
    MemCard card(kSmallCardKib * 1024);
    card.fail_open = true;
    MemCardScope scope(card);
    bool ok = true;
    std::string out = Capture_Stdout([&] { ok = Fs_Format(4, 2, 3, 1, 0); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, "");
    EXPECT_EQ(card.writes, 0);
}

// ---------------------------------------------------------------------------
// A failure in each step stops the format at once.

struct FailCase {
    const char *what;
    void (*arm)(MemCard &);
    int attempted;  // writes tried, the failing one included
    size_t landed;  // writes that reached the card, whole or torn
    size_t lines;   // lines printed from Example_Format_Lines
    int flushes;
    const char *extra;      // a line the failing transfer printed, or nullptr
    size_t torn_bytes = 0;  // a torn write: the bytes of it that landed
};

const FailCase kFailures[] = {
    {"records blanked", [](MemCard &c) { c.fail_write_at = 1; }, 1, 0, 8, 0, nullptr},
    {"first block clear", [](MemCard &c) { c.fail_write_at = 2; }, 2, 1, 9, 1, nullptr},
    {"last block clear", [](MemCard &c) { c.fail_write_at = 41; }, 41, 40, 9, 1, nullptr},
    {"first list clear", [](MemCard &c) { c.fail_write_at = 42; }, 42, 41, 10, 1, nullptr},
    {"list clear, mode 1 of step 14", [](MemCard &c) { c.fail_write_at = 99; }, 99, 98, 10, 1,
     nullptr},
    {"torn list clear",
     [](MemCard &c) {
         c.short_write_at = 99;
         c.short_bytes = 1000;
     },
     99, 99, 10, 1, nullptr, 1000},
    // Transfers count the read of the record sectors before the writes.
    {"list clear seek", [](MemCard &c) { c.fail_seek_at = 100; }, 98, 98, 10, 1,
     "Fs_Write lseek64 error "},
    {"power cut during the list clear", [](MemCard &c) { c.cut_after_writes = 200; }, 201, 200, 10,
     1, nullptr},
    {"last list clear", [](MemCard &c) { c.fail_write_at = 441; }, 441, 440, 10, 1, nullptr},
    {"event header", [](MemCard &c) { c.fail_write_at = 442; }, 442, 441, 11, 2, nullptr},
    {"manual header", [](MemCard &c) { c.fail_write_at = 445; }, 445, 444, 14, 2, nullptr},
    {"new zone table", [](MemCard &c) { c.fail_write_at = 446; }, 446, 445, 14, 2, nullptr},
    {"new card header", [](MemCard &c) { c.fail_write_at = 447; }, 447, 446, 14, 3, nullptr},
};

TEST_F(FormatTest, FailureInEachStepStopsAtOnce) {
    const std::vector<std::string> all = Example_Format_Lines();
    for (const FailCase &c : kFailures) {
        SCOPED_TRACE(c.what);
        test::Reset_Library();
        Use_Partitions(kSmallCardKib);
        MemCard card(kSmallCardKib * 1024);
        Fill_Card(card);
        c.arm(card);
        MemCardScope scope(card);
        card.Start_Log();
        bool ok = true;
        std::string out = Capture_Stdout([&] { ok = Fs_Format(4, 2, 3, 1, 0); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(card.writes, c.attempted);
        EXPECT_EQ(card.Write_Count(), c.landed);
        EXPECT_EQ(card.flushes, c.flushes);
        EXPECT_EQ(card.opens, 1);
        EXPECT_EQ(card.closes, 1);
        EXPECT_EQ(Get_Io_Error(), 1);
        std::vector<std::string> want(all.begin(), all.begin() + static_cast<long>(c.lines));
        if (c.extra) want.push_back(c.extra);
        EXPECT_EQ(Split_Lines(out), want);

        // What the card holds: exactly the writes before the failure.
        const std::array<uint32_t, 4> z = {400000, 6230000, 18680000, 28020000};
        std::vector<Write> expected = Expected_Writes(z);
        expected.resize(c.landed);
        if (c.torn_bytes) expected.back().len = c.torn_bytes;
        EXPECT_EQ(Logged_Writes(card), expected);

        bool header_written = c.landed >= 1;
        EXPECT_EQ(card.Sector(340000) == std::vector<uint8_t>(512, 0xEE), !header_written);
        std::vector<uint8_t> tb = card.Get(Pos(340001), 48);
        EXPECT_EQ(Decode_Zone_Table(std::span<const uint8_t, 48>(tb.data(), 48)).magic ==
                      kZoneTableMagic,
                  c.landed >= 446);  // the new ZoneTable, the last write but one
        for (uint32_t m = 0; m < 4; m++) {
            bool chain = c.landed >= 442 + m;
            EXPECT_EQ(Is_Gop_Header_At(Gop_At(card, z[m]), z[m]), chain) << m;
        }
    }
}

// The state the failure during the list clear leaves, in the card's terms.
TEST_F(FormatTest, ListClearFailureLeavesIndexZeroListsPartlyZeroAndNoChains) {
    Use_Partitions(kSmallCardKib);
    MemCard card(kSmallCardKib * 1024);
    std::vector<uint8_t> junk(512, 0xEE);
    for (uint32_t m = 0; m < 4; m++) {
        for (uint32_t s : {0u, 999u}) card.Put(Pos(340002 + 1010 * m + s), junk.data(), 512);
        for (uint32_t s : {0u, 1400u, 1499u, 9999u})
            card.Put(Pos(353042 + 10010 * m + s), junk.data(), 512);
    }
    card.fail_write_at = 99;  // list write 57: step 14, mode 1
    MemCardScope scope(card);
    Capture_Stdout([] { EXPECT_FALSE(Fs_Format(4, 2, 3, 1, 0)); });
    for (uint32_t m = 0; m < 4; m++) {
        SCOPED_TRACE(m);
        EXPECT_TRUE(card.Is_Zero(Pos(340002 + 1010 * m), 512));
        EXPECT_TRUE(card.Is_Zero(Pos(340002 + 1010 * m + 999), 512));
        EXPECT_TRUE(card.Is_Zero(Pos(353042 + 10010 * m), 512));
        EXPECT_EQ(card.Is_Zero(Pos(353042 + 10010 * m + 1400), 512), m == 0);
        EXPECT_EQ(card.Is_Zero(Pos(353042 + 10010 * m + 1499), 512), m == 0);
        EXPECT_FALSE(card.Is_Zero(Pos(353042 + 10010 * m + 9999), 512));
    }
    for (uint32_t s : {400000u, 6230000u, 18680000u, 28020000u}) {
        EXPECT_FALSE(Is_Start_Code(Gop_At(card, s).start_code));
    }
    EXPECT_EQ(Streams_State().T_ENC[0].my_gop.c_pos, 0u);  // no chain header was built either
    EXPECT_EQ(Zone_State().zone_start[3], 28020000u);      // the ZoneTable step had set the starts
}

TEST_F(FormatTest, ZoneTableWriteFailureStillSetsTheStarts) {
    Use_Partitions(kSmallCardKib);
    MemCard card(kSmallCardKib * 1024);
    card.fail_write_at = 1;
    MemCardScope scope(card);
    int h = Fs_Open_Card();
    bool ok = true;
    Capture_Stdout([&] { ok = Set_Zone_Table(h, 4, 2, 3, 1, 0); });
    Fs_Close(h);
    EXPECT_FALSE(ok);
    EXPECT_EQ(test::Values(Zone_State().zone_start),
              (std::array<uint32_t, 4>{400000, 6230000, 18680000, 28020000}));
}

// A flush that fails is a failed format. Runs on a card image through the
// Linux backend, with its flush replaced.
int flush_calls = 0;
int failing_flush = 0;
int Counting_Flush(int handle) {
    if (++flush_calls == failing_flush) return -1;
    return Linux_Card_Ops().flush(handle);
}

TEST_F(FormatTest, FailedFlushFailsTheFormat) {
    for (int which : {1, 2, 3, 4}) {
        SCOPED_TRACE(which);
        test::Reset_Library();
        HostRoot root(kSmallCardKib * 1024);
        setenv("VOK_ROOT", root.Dir().c_str(), 1);
        CardOps ops = Linux_Card_Ops();
        ops.flush = Counting_Flush;
        flush_calls = 0;
        failing_flush = which;
        Set_Card_Ops(&ops);
        bool ok = true;
        std::string out = Capture_Stdout([&] { ok = Fs_Format(4, 2, 3, 1, 0); });
        Set_Card_Ops(nullptr);
        EXPECT_FALSE(ok);
        EXPECT_EQ(flush_calls, which);
        std::vector<std::string> lines = Split_Lines(out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Fs_Format sync error ");
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Init_Start_Gop _start"),
                  which <= 2 ? 0 : 4);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "### VOK System Format Ok ###"), 0);
    }
}

// ---------------------------------------------------------------------------
// The card device against /proc/partitions.

TEST_F(FormatTest, CardSmallerThanProcPartitionsSaysIsRefusedUntouched) {
    struct Case {
        const char *what;
        uint64_t card_bytes;
        bool size_ok;
        const char *line;  // nullptr: the format runs
    };
    const uint64_t claimed = kSmallCardKib * 1024;  // 31,116,288 sectors
    const Case cases[] = {
        {"one sector short", claimed - 512, true,
         "card too small: /proc/partitions says 31116288 sectors, the card has 31116287"},
        {"half the size", claimed / 2, true,
         "card too small: /proc/partitions says 31116288 sectors, the card has 15558144"},
        {"an empty card", 0, true,
         "card too small: /proc/partitions says 31116288 sectors, the card has 0"},
        {"exactly the size", claimed, true, nullptr},
        {"a larger card", claimed + 512 * 1000, true, nullptr},
        {"a card that cannot tell its size", claimed, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test::Reset_Library();
        Use_Partitions(kSmallCardKib);
        MemCard card(c.card_bytes);
        card.size_ok = c.size_ok;
        Fill_Card(card);
        MemCard before = card;
        MemCardScope scope(card);
        card.Start_Log();
        bool ok = false;
        std::string out = Capture_Stdout([&] { ok = Fs_Format(4, 2, 3, 1, 0); });
        if (c.line == nullptr) {
            EXPECT_TRUE(ok) << out;
            EXPECT_EQ(Split_Lines(out), Example_Format_Lines());
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(Split_Lines(out), (std::vector<std::string>{"format _start", c.line}));
        EXPECT_EQ(card.writes, 0);
        EXPECT_EQ(card.flushes, 0);
        EXPECT_EQ(card.closes, 1);
        EXPECT_EQ(card.sectors, before.sectors);
        EXPECT_EQ(test::Values(Zone_State().zone_start),
                  (std::array<uint32_t, 4>{400000, 0, 0, 0}));
    }
}

// ---------------------------------------------------------------------------
// A format that does not complete leaves a card that the start-up checks
// refuse: T_Check fails for the new identity and for the card's old one,
// and ini_check_ratio finds neither the new nor the old ratios.

struct Unit {
    const char *company;
    const char *model;
    uint8_t normal, event, parking, manual;
};

constexpr Unit kOldUnit = {"Old_Company", "OLD-1", 5, 2, 2, 1};
constexpr Unit kNewUnit = {"New_Company", "NEW-2", 4, 2, 3, 1};

// Copies text into a fixed-width, NUL-padded field (cut at its width).
template <size_t N>
void Put_Field(char (&field)[N], const char *text) {
    std::memset(field, 0, N);
    std::memcpy(field, text, strnlen(text, N));
}

void Use_Identity(const Unit &u) {
    CardHeader id{};
    Put_Field(id.company, u.company);
    Put_Field(id.date, "2026-01-02");
    Put_Field(id.model, u.model);
    Set_T_Identity(id);
}

// What the start-up checks make of a card.
struct Startup {
    bool check_new;   // T_Check with the new unit's identity
    bool check_old;   // T_Check with the old unit's identity
    bool ratios_new;  // ini_check_ratio with the new ratios: not changed
    bool ratios_old;
};

// Runs the checks on card with a fresh library; ini names a host root
// with new.ini and old.ini.
Startup Check_At_Startup(MemCard &card, const HostRoot &ini) {
    Startup s{};
    for (const Unit *u : {&kNewUnit, &kOldUnit}) {
        test::Reset_Library();
        Use_Identity(*u);
        MemCardScope scope(card);
        bool passed = false;
        Capture_Stdout([&] { passed = T_Check(); });
        (u == &kNewUnit ? s.check_new : s.check_old) = passed;
    }
    for (const char *name : {"new.ini", "old.ini"}) {
        test::Reset_Library();
        MemCardScope scope(card);
        std::string path = ini.Path(name).string();
        char *argv[] = {path.data()};
        int status = -1;
        Capture_Stdout([&] { status = vokctl::Cmd_Ini_Check_Ratio(1, argv); });
        (name[0] == 'n' ? s.ratios_new : s.ratios_old) = status == 0;
    }
    return s;
}

// A card formatted by the old unit, and the count of writes of the new
// unit's format over it.
class InterruptedFormatTest : public FormatTest {
  protected:
    void SetUp() override {
        FormatTest::SetUp();
        Use_Partitions(kSmallCardKib);
        for (const auto &[name, u] :
             {std::pair{"new.ini", kNewUnit}, std::pair{"old.ini", kOldUnit}}) {
            root_->Write_File(name, "[capacity]\nconst=" + std::to_string(u.normal * 10) +
                                        "\nevent=" + std::to_string(u.event * 10) +
                                        "\npark=" + std::to_string(u.parking * 10) +
                                        "\nmanual=" + std::to_string(u.manual * 10) + "\n");
        }
        Fill_Card(old_);
        ASSERT_TRUE(Format_With(old_, kOldUnit));
        Startup s = Check_At_Startup(old_, *root_);
        ASSERT_TRUE(s.check_old && s.ratios_old && !s.check_new && !s.ratios_new);

        full_ = old_;
        full_.Start_Log();
        ASSERT_TRUE(Format_With(full_, kNewUnit));
        writes_ = static_cast<int>(full_.Write_Count());
        s = Check_At_Startup(full_, *root_);
        ASSERT_TRUE(s.check_new && s.ratios_new && !s.check_old && !s.ratios_old);
        old_.Start_Log();  // counters from 0 for the faults
        old_.keep_log = false;
    }

    // Formats card with the unit's identity and ratios.
    static bool Format_With(MemCard &card, const Unit &u) {
        test::Reset_Library();
        Use_Identity(u);
        MemCardScope scope(card);
        bool ok = false;
        Capture_Stdout([&] { ok = Fs_Format(u.normal, u.event, u.parking, u.manual, 0); });
        return ok;
    }

    MemCard old_{kSmallCardKib * 1024};
    MemCard full_{0};  // old_ after the new unit's complete format, with its log
    int writes_ = 0;
};

TEST_F(InterruptedFormatTest, CutOrFailedAtAnyWriteTheCardIsRefused) {
    ASSERT_EQ(writes_, 447);
    const std::vector<uint8_t> new_table = full_.Sector(340001);
    struct Arm {
        const char *what;
        int first;
        int last;
        void (*arm)(MemCard &, int);
    };
    const Arm arms[] = {
        {"power cut after write", 0, writes_ - 1,
         [](MemCard &c, int n) { c.cut_after_writes = n; }},
        {"failed write", 1, writes_, [](MemCard &c, int n) { c.fail_write_at = n; }},
        {"failed seek of transfer", 1, writes_ + 1, [](MemCard &c, int n) { c.fail_seek_at = n; }},
    };
    for (const Arm &a : arms) {
        for (int n = a.first; n <= a.last; n++) {
            SCOPED_TRACE(std::string(a.what) + " " + std::to_string(n));
            MemCard card = old_;
            a.arm(card, n);
            ASSERT_FALSE(Format_With(card, kNewUnit));
            card.cut_after_writes = -1;
            card.fail_write_at = card.fail_seek_at = 0;
            Startup s = Check_At_Startup(card, *root_);
            EXPECT_FALSE(s.check_new);
            // The new ratios read only once the new ZoneTable landed, which
            // only the CardHeader's write follows.
            const bool new_table_landed = card.Sector(340001) == new_table;
            EXPECT_EQ(s.ratios_new, new_table_landed);
            if (new_table_landed) {
                EXPECT_TRUE(card.Is_Zero(Pos(340000), CardHeader::kSize));  // blank
                EXPECT_EQ(card.sectors, full_.Image_After(writes_ - 1).sectors);
            }
            if (card.sectors != old_.sectors) {
                // Once a write has landed the old card is gone as well.
                EXPECT_FALSE(s.check_old);
                EXPECT_FALSE(s.ratios_old);
            } else {
                EXPECT_TRUE(s.check_old && s.ratios_old);  // nothing written yet
            }
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// A write torn inside (only its first bytes land, the rest of the format
// not run): T_Check refuses the card, for the new unit and the old.
TEST_F(InterruptedFormatTest, TornWriteLeavesACardAStartupCheckRefuses) {
    // Every write torn after 24 bytes; the writes around each step's edges
    // also torn at the first sector boundary (a write of one sector then
    // lands whole).
    std::vector<std::pair<long, int>> tears;
    for (int n = 1; n <= writes_; n++) tears.emplace_back(24L, n);
    for (int n : {1, 2, 41, 42, 441, 442, 445, writes_ - 1, writes_}) tears.emplace_back(512L, n);
    for (const auto &[bytes, n] : tears) {
        {
            SCOPED_TRACE("write " + std::to_string(n) + " torn after " + std::to_string(bytes));
            MemCard card = old_;
            card.short_write_at = n;
            card.short_bytes = bytes;
            bool ok = Format_With(card, kNewUnit);
            card.short_write_at = 0;
            Startup s = Check_At_Startup(card, *root_);
            if (ok) {
                // A chain header of 48 bytes fits in the first bytes whole.
                EXPECT_TRUE(s.check_new && s.ratios_new);
                continue;
            }
            EXPECT_FALSE(s.check_new);
            EXPECT_FALSE(s.check_old);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// ---------------------------------------------------------------------------
// Crash states of the format: a power loss leaves every write of the
// epochs before its own (the writes between two flushes) on the card, and
// of its own epoch any of the writes, a write of several sectors possibly
// torn at a sector boundary, its first sectors landed and the rest not
// (the crash model of tests/support/powercut.h). In every state where a
// write of several sectors is torn, T_Check refuses the card, for the new
// unit and for the old, or the card is whole: for the unit that passes,
// every sector the format writes holds what a complete format (or, for the
// old unit, no format at all) leaves there, and the engine starts on the
// card and records a file that the listing shows.

// Prints nothing to standard output while alive: T_Check prints lines
// for every state of the sweep.
class QuietStdout {
  public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    QuietStdout(const QuietStdout &) = delete;
    QuietStdout &operator=(const QuietStdout &) = delete;

  private:
    int saved_;
};

// One write of a logged format: where, its bytes, its epoch.
struct LoggedWrite {
    uint64_t pos;
    const std::vector<uint8_t> *data;
    size_t epoch;
    size_t Sectors() const { return (data->size() + 511) / 512; }
};

std::vector<LoggedWrite> Writes_With_Epochs(const MemCard &card) {
    std::vector<LoggedWrite> out;
    size_t epoch = 0;
    for (const auto &e : card.log) {
        if (e.kind == test::CardEvent::kWrite)
            out.push_back({e.pos, &e.data, epoch});
        else
            epoch++;
    }
    return out;
}

// Puts sector i (0-based) of write w on card.
void Put_Sector_Of(MemCard &card, const LoggedWrite &w, size_t i) {
    const size_t from = i * 512, len = std::min<size_t>(512, w.data->size() - from);
    card.Put(w.pos + from, w.data->data() + from, len);
}

// Whether card passes T_Check with the unit's identity. Runs quietly.
bool Passes_Check(MemCard &card, const Unit &u) {
    Use_Identity(u);
    MemCardScope scope(card);
    return T_Check();
}

// Whether the engine starts on card (a copy is used) for unit u and records
// a file that the normal stream's listing then shows, alone, the zones
// having been empty.
bool Engine_Records_On(const MemCard &card, const Unit &u) {
    MemCard copy = card;
    test::Reset_Library();
    Use_Identity(u);
    MemCardScope scope(copy);
    Set_Sleep_Hook(test::No_Sleep);
    Set_Time_Hook(test::Test_Time);
    const bool ok = T_Check() && T_Init(4, 1, 1 << 20) &&
                    test::Record_File(1, "REC_20261216_120000", test::Camera_Packets(3, 2, 7)) &&
                    Get_File_List(1) == 1;
    Free_T_Edata();
    test::Reset_Library();
    return ok;
}

TEST_F(InterruptedFormatTest, TornAtEachSectorOfEachWriteTheCardIsRefusedOrWhole) {
    const std::vector<LoggedWrite> writes = Writes_With_Epochs(full_);
    // The writes of one epoch touch distinct sectors, so which of them
    // landed, and not their order, makes a state; a write of several
    // sectors covers whole sectors.
    std::set<std::pair<size_t, uint64_t>> touched;  // epoch, sector
    for (size_t i = 0; i < writes.size(); i++) {
        const LoggedWrite &w = writes[i];
        if (w.Sectors() > 1) {
            ASSERT_EQ(w.pos % 512, 0u) << "write " << i + 1;
            ASSERT_EQ(w.data->size() % 512, 0u) << "write " << i + 1;
        }
        for (size_t k = 0; k < w.Sectors(); k++) {
            ASSERT_TRUE(touched.insert({w.epoch, w.pos / 512 + k}).second)
                << "write " << i + 1 << " overlaps another of its epoch";
        }
    }

    // Whether state is whole for unit u: the sectors the format writes hold
    // what the complete format leaves (the new unit) or what was there
    // before it (the old unit), and the engine records on it.
    const auto whole = [&](const MemCard &state, const Unit &u) {
        const MemCard &want = &u == &kNewUnit ? full_ : old_;
        for (const LoggedWrite &w : writes) {
            if (state.Get(w.pos, w.data->size()) != want.Get(w.pos, w.data->size())) return false;
        }
        return Engine_Records_On(state, u);
    };

    size_t states = 0, whole_states = 0;
    std::vector<std::string> failures;
    const auto check = [&](MemCard &state, const std::string &name) {
        states++;
        for (const Unit *u : {&kNewUnit, &kOldUnit}) {
            if (!Passes_Check(state, *u)) continue;
            if (whole(state, *u)) {
                whole_states++;
            } else if (failures.size() < 5) {
                failures.push_back(name + ": T_Check passes for " + u->company +
                                   ", but the card is not whole");
            }
        }
    };

    test::Reset_Library();
    {
        QuietStdout quiet;
        // The two ends: nothing of the format landed, all of it landed.
        MemCard none = old_;
        check(none, "no write landed");
        MemCard all = full_;
        check(all, "every write landed");

        // cur: the epochs before the current one and the current epoch's
        // writes before w, as they stand on the card.
        MemCard cur = old_;
        cur.keep_log = false;
        size_t first = 0;  // first write of the current epoch
        while (first < writes.size()) {
            const size_t epoch = writes[first].epoch;
            size_t end = first;
            while (end < writes.size() && writes[end].epoch == epoch) end++;
            MemCard epoch_end = cur;
            for (size_t i = first; i < end; i++) {
                for (size_t k = 0; k < writes[i].Sectors(); k++)
                    Put_Sector_Of(epoch_end, writes[i], k);
            }
            for (size_t i = first; i < end; i++) {
                const LoggedWrite &w = writes[i];
                if (w.Sectors() > 1) {
                    // In order: the writes of the epoch before w landed;
                    // others landed: all the other writes of the epoch did.
                    MemCard in_order = cur;
                    MemCard others = epoch_end;
                    for (size_t k = 0; k < w.Sectors(); k++) {
                        const uint64_t at = w.pos + 512 * k;
                        others.Put(at, cur.Get(at, 512).data(), 512);
                    }
                    for (size_t b = 1; b < w.Sectors(); b++) {
                        Put_Sector_Of(in_order, w, b - 1);
                        Put_Sector_Of(others, w, b - 1);
                        const std::string torn = "write " + std::to_string(i + 1) + " torn after " +
                                                 std::to_string(b) + " sectors";
                        check(in_order, torn + ", the writes before it landed");
                        check(others, torn + ", the other writes of its epoch landed");
                    }
                }
                for (size_t k = 0; k < w.Sectors(); k++) Put_Sector_Of(cur, w, k);
            }
            first = end;
        }
    }
    test::Reset_Library();

    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures[0];
    // The records' blanking (2 sectors) and 440 region clears (100 sectors
    // each), torn at each boundary in two ways, and the two ends.
    EXPECT_EQ(states, 2u * (1 + 440 * 99) + 2);
    // Only the two ends are whole (for the old unit and for the new).
    EXPECT_EQ(whole_states, 2u);
}

// ---------------------------------------------------------------------------
// Disk size and ratio read.

TEST_F(FormatTest, DiskSizeFromTheMmcblk0Line) {
    struct Case {
        const char *what;
        const char *text;
        uint64_t kib;
    };
    const Case cases[] = {
        {"partition lines around it",
         "major minor  #blocks  name\n\n 179        1     102400 mmcblk0p1\n"
         " 179        0   15558144 mmcblk0\n 179        2       1000 mmcblk0p2\n",
         15558144},
        {"first match wins",
         "major minor  #blocks  name\n\n 179 0 1000 mmcblk0\n 179 0 2000 mmcblk0\n", 1000},
        {"the first 28 bytes are skipped",
         "179 0 777 mmcblk0\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n", 0},
        {"a longer name does not match", "major minor  #blocks  name\n\n 179 0 5 mmcblk01\n", 0},
        {"an unparsable line is passed over",
         "major minor  #blocks  name\n\n 179 x 5 mmcblk0\n 179 0 6 mmcblk0\n", 6},
        {"over-long line", nullptr, 9},
        {"a huge size saturates",
         "major minor  #blocks  name\n\n 179 0 99999999999999999999999 mmcblk0\n",
         1000000000000000ULL},
        {"empty file", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HostRoot root(0, false);
        std::string text = c.text ? c.text
                                  : "major minor  #blocks  name\n\n" + std::string(500, 'x') +
                                        "\n 179 0 9 mmcblk0\n";
        root.Write_File("proc/partitions", text);
        setenv("VOK_ROOT", root.Dir().c_str(), 1);
        uint64_t kib = 1;
        std::string out = Capture_Stdout([&] { kib = Get_Disk_Size(); });
        EXPECT_EQ(kib, c.kib);
        EXPECT_EQ(out, "   d_size = " + std::to_string(2 * c.kib) + "\n");
    }
    Use_Root_Without_Partitions();
    std::string out = Capture_Stdout([] { EXPECT_EQ(Get_Disk_Size(), 0u); });
    EXPECT_EQ(out, "   d_size = 0\n");
}

TEST_F(FormatTest, ZoneRatioReadAcceptsOnlyTheMagic) {
    struct Case {
        const char *what;
        uint32_t magic, end_magic;
        bool fail_read, fail_open;
        bool result;
        std::array<uint8_t, 4> out;  // event, normal, parking, manual
    };
    const Case cases[] = {
        {"magic", 0xabcdabcd, 0xabcdabcd, false, false, true, {2, 4, 3, 1}},
        {"wrong end magic still read", 0xabcdabcd, 0, false, false, true, {2, 4, 3, 1}},
        {"no magic: outputs untouched", 0xabcdabce, 0xabcdabcd, false, false, true, {9, 9, 9, 9}},
        {"read failure", 0xabcdabcd, 0xabcdabcd, true, false, false, {9, 9, 9, 9}},
        {"open failure", 0xabcdabcd, 0xabcdabcd, false, true, false, {9, 9, 9, 9}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test::Reset_Library();
        MemCard card(1ULL << 30);
        ZoneTable t{c.magic, 400000, 1, 2, 3, 4, 5, 6, 7, 2, 4, 3, 1, 0, c.end_magic};
        uint8_t b[48];
        Encode_Zone_Table(t, b);
        card.Put(Pos(340001), b, 48);
        card.fail_read_at = c.fail_read ? 1 : 0;
        card.fail_open = c.fail_open;
        MemCardScope scope(card);
        std::array<uint8_t, 4> out = {9, 9, 9, 9};
        bool r = !c.result;
        std::string printed =
            Capture_Stdout([&] { r = Get_Zone_Ratio(&out[0], &out[1], &out[2], &out[3]); });
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(printed, "");
        EXPECT_EQ(card.opens, card.closes);
    }
}

TEST_F(FormatTest, InitStartGopRefusesModesAboveThree) {
    MemCard card(1ULL << 30);
    MemCardScope scope(card);
    int h = Fs_Open_Card();
    std::string out = Capture_Stdout([&] { EXPECT_FALSE(Init_Start_Gop(h, 4, 400000)); });
    Fs_Close(h);
    EXPECT_EQ(out, "");
    EXPECT_EQ(card.writes, 0);
}

}  // namespace
}  // namespace vok
