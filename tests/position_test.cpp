// Zone position search on the in-memory card: where a stream resumes
// (index scan, chain walk, stale headers of an older lap, loops, unreadable
// and foreign sectors), the live window of a zone, and the chain trace.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/card_fixture.h"
#include "tests/support/cli.h"
#include "tests/support/gop_chain.h"
#include "tests/support/memcard.h"
#include "tests/support/reader_fields.h"
#include "vok/base/clock.h"
#include "vok/card/io.h"
#include "vok/readers/reader.h"
#include "vok/records/coding.h"
#include "vok/records/layout.h"
#include "vok/records/records.h"
#include "vok/state.h"
#include "vok/vok.h"

namespace vok {
namespace {

using test::Capture_Stdout;
using test::MemCard;
using test::MemCardScope;

// The hand-built layout: two zones longer than the 200,000-sector step of
// the live window, a short one and a tiny one.
constexpr std::array<uint32_t, 4> kStart = {400000, 710000, 970000, 1080000};
constexpr std::array<uint32_t, 4> kStop = {700000, 960000, 1070000, 1081000};
constexpr uint64_t kCardKib = 1050000;  // also the smallest card the default format takes

constexpr uint32_t kCode = kStartCodeBase + 7;

// Every search that walks a chain also reads the list entry of the file
// after the newest one's, where a newer file the chain does not lead to
// would show.
constexpr int kNextEntryRead = 1;

std::vector<uint8_t> Bytes_Of(const GopHeader &h) {
    std::vector<uint8_t> b(GopHeader::kSize);
    Encode_Gop_Header(h, std::span<uint8_t, GopHeader::kSize>(b.data(), GopHeader::kSize));
    return b;
}

GopHeader Gop(uint32_t p, uint32_t c, uint32_t n, uint32_t list, uint8_t wrap) {
    GopHeader h{};
    h.start_code = kCode;
    h.p_pos = p;
    h.c_pos = c;
    h.n_pos = n;
    h.wrap = wrap;
    h.list = list;
    // The size the next-position rule links with: up to n, or for a link
    // back to the zone start up to the zone's stop.
    uint32_t end = n > c ? n : c + 1;  // a chain end (n == c) holds nothing
    if (n < c) {
        for (uint32_t stop : kStop) {
            if (c < stop) {
                end = stop;
                break;
            }
        }
    }
    h.data_size = (end - c - 1) * 512;
    h.aux2 = 0x1000 + c;
    h.reserved[4] = 0x5a;
    return h;
}

// GopHeader h moved on to its next position, as the search hands it back.
GopHeader Moved_On(GopHeader h) {
    h.p_pos = h.c_pos;
    h.c_pos = h.n_pos;
    return h;
}

// A header full of junk, to show that every field is written.
GopHeader Junk_Header() {
    GopHeader h;
    std::vector<uint8_t> b(GopHeader::kSize, 0xEE);
    h = Decode_Gop_Header(std::span<const uint8_t, GopHeader::kSize>(b.data(), GopHeader::kSize));
    return h;
}

class PositionTest : public test::CardTest {
  protected:
    PositionTest() : CardTest(kCardKib * 1024) {}
    void SetUp() override {
        CardTest::SetUp();
        sleeps = 0;
        Set_Sleep_Hook(Count_Sleep);
        Install_Card();
        Put_Zone_Table(kZoneTableMagic, kStart, kStop);
    }
    void TearDown() override {
        Expect_Handles_Closed();
        Remove_Card();
        unsetenv("VOK_ROOT");
        CardTest::TearDown();
    }

    static void Count_Sleep(uint32_t us) {
        EXPECT_EQ(us, 1u);
        sleeps++;
    }

    void Put_Zone_Table(uint32_t magic, const std::array<uint32_t, 4> &start,
                        const std::array<uint32_t, 4> &stop) {
        test::Put_Zone_Table(card_, start, stop, magic);
    }

    void Put_Header(uint32_t sector, const GopHeader &h) {
        card_.Put(uint64_t{sector} * 512, Bytes_Of(h).data(), GopHeader::kSize);
    }
    void Put(const GopHeader &h) { Put_Header(h.c_pos, h); }

    void Put_Index(uint8_t mode, uint32_t i, uint32_t position,
                   uint32_t marker = kBlockIndexMarker) {
        uint8_t b[BlockIndexEntry::kSize];
        Encode_Block_Index({marker, position, 0}, b);
        card_.Put(uint64_t{layout::Block_Index_Base(mode) + i} * 512, b, sizeof b);
    }

    // GOPs at pos[0], pos[1], ... linked in that order, the last one on to
    // after (left blank); the first links back to prev. Returns the headers.
    std::vector<GopHeader> Put_Chain(const std::vector<uint32_t> &pos, uint32_t after,
                                     uint32_t list, uint8_t wrap, uint32_t prev = 0) {
        std::vector<GopHeader> out;
        for (size_t i = 0; i < pos.size(); i++) {
            uint32_t n = i + 1 < pos.size() ? pos[i + 1] : after;
            out.push_back(Gop(i == 0 ? prev : pos[i - 1], pos[i], n, list, wrap));
            Put(out.back());
        }
        return out;
    }

    // The list entry in slot of stream mode: the file's start and code.
    void Put_List_Entry(uint8_t mode, uint32_t slot, uint32_t start_pos, uint32_t start_code) {
        ListEntry e{};
        e.name[0] = 'F';
        e.start_pos = start_pos;
        e.start_code = start_code;
        std::array<uint8_t, ListEntry::kSize> b{};
        Encode_List_Entry(e, b);
        card_.Put(uint64_t{layout::List_Base(mode) + slot} * 512, b.data(), b.size());
    }

    // Runs Get_Last_Pos on a junk-filled header; returns what it printed.
    std::string Search(uint8_t mode) {
        header_ = Junk_Header();
        return Capture_Stdout([&] { result_ = Get_Last_Pos(mode, &header_); });
    }

    void Expect_Header(const GopHeader &want) { EXPECT_EQ(Bytes_Of(header_), Bytes_Of(want)); }
    void Expect_Header_Untouched() { Expect_Header(Junk_Header()); }

    static inline int sleeps = 0;
    GopHeader header_{};
    uint32_t result_ = 0xDEADu;
};

// ---------------------------------------------------------------------------
// Get_Last_Pos

TEST_F(PositionTest, FreshlyFormattedZonesResumeAtTheirStartWithTheFormatHeader) {
    test::HostRoot root(0, true, kCardKib);
    setenv("VOK_ROOT", root.Dir().c_str(), 1);
    Capture_Stdout([] { ASSERT_TRUE(Fs_Format(4, 2, 3, 1, 0)); });
    test::Reset_Library();  // bounds must come from the card's table
    Install_Card();
    const std::array<uint32_t, 4> z = {400000, 430000, 1280000, 1920000};
    const std::array<uint32_t, 4> stop = {420000, 1270000, 1910000, 2100000};
    for (uint8_t m = 0; m < 4; m++) {
        SCOPED_TRACE(m);
        card_.Start_Log();
        EXPECT_EQ(Search(m), "");
        EXPECT_EQ(result_, z[m]);
        GopHeader want{};
        want.start_code = kStartCodeBase;
        want.c_pos = z[m];
        want.n_pos = z[m];
        Expect_Header(want);
        // The table, the first index entry (empty), the header, the next
        // file's list entry, and the header again as it is handed back.
        EXPECT_EQ(card_.reads, 4 + kNextEntryRead);
        EXPECT_EQ(card_.writes, 0);
    }
    EXPECT_EQ(test::Values(Zone_State().zone_start), z);
    EXPECT_EQ(test::Values(Zone_State().zone_stop), stop);
}

TEST_F(PositionTest, TenGopsThenABlankHeaderResumeBehindTheTenth) {
    const uint32_t z = kStart[1];
    std::vector<uint32_t> pos;
    for (uint32_t i = 0; i < 10; i++) pos.push_back(z + 7 * i);
    auto chain = Put_Chain(pos, z + 70, 3, 0);
    Put_Index(1, 0, z);
    EXPECT_EQ(Search(1), "");
    EXPECT_EQ(result_, z + 70);
    Expect_Header(Moved_On(chain.back()));
    EXPECT_EQ(header_.p_pos, z + 63);
    EXPECT_EQ(Get_Io_Error(), 0);
}

TEST_F(PositionTest, ZoneTableLoadsAllEightBoundsOnlyWithItsMagic) {
    Put(Gop(0, kStart[2], kStart[2], 0, 0));
    Search(2);
    EXPECT_EQ(result_, kStart[2]);
    EXPECT_EQ(test::Values(Zone_State().zone_start), kStart);
    EXPECT_EQ(test::Values(Zone_State().zone_stop), kStop);

    // Another first word: the table is refused, the bounds in memory stay
    // as they were (here the parking zone moved 50 sectors up in memory)
    // and no position is handed back.
    Put_Zone_Table(0xabcdabce, {1, 2, 3, 4}, {5, 6, 7, 8});
    Zone_State().zone_start[2] = kStart[2] + 50;
    Put(Gop(0, kStart[2] + 50, kStart[2] + 50, 0, 0));
    Search(2);
    EXPECT_EQ(result_, 0u);
    EXPECT_EQ(Zone_State().zone_start[2], kStart[2] + 50);
    EXPECT_EQ(test::Values(Zone_State().zone_stop), kStop);
}

TEST_F(PositionTest, NoZoneInMemoryAndNoTableMeansNoPosition) {
    // A fresh process reading a card without a table: the event zone
    // starts at 400000 but has no stop, so no position lies inside it.
    Put_Zone_Table(0, {}, {});
    Library_Testing_Reset();
    Put(Gop(0, 400000, 400000, 0, 0));
    Search(0);
    EXPECT_EQ(result_, 0u);
    Expect_Header_Untouched();
}

TEST_F(PositionTest, FailuresBeforeTheWalkReturnZeroWithTheHeaderUntouched) {
    Put(Gop(0, kStart[1], kStart[1], 0, 0));
    card_.fail_open = true;
    Search(1);
    EXPECT_EQ(result_, 0u);
    Expect_Header_Untouched();
    card_.fail_open = false;

    card_.Start_Log();
    card_.fail_read_at = 1;  // the ZoneTable
    Library_Testing_Reset();
    Search(1);
    EXPECT_EQ(result_, 0u);
    Expect_Header_Untouched();
    EXPECT_EQ(Zone_State().zone_stop[1], 0u);
    EXPECT_EQ(card_.reads, 1);

    // A mode without a zone: the table is still read and loaded.
    card_.Start_Log();
    card_.fail_read_at = 0;
    Search(4);
    EXPECT_EQ(result_, 0u);
    Expect_Header_Untouched();
    EXPECT_EQ(card_.reads, 1);
    EXPECT_EQ(test::Values(Zone_State().zone_stop), kStop);
}

// Which start candidate the block index yields. Two separate chains: one
// from the zone start Z, resuming at Z + 20, and one from each of the
// candidates Y1 (resuming at Y1 + 10) and Y2 (resuming at Y2 + 10). An
// entry is a candidate when its position lies inside the stream's own zone,
// its first sector included.
struct IndexCase {
    const char *what;
    uint8_t mode;
    std::vector<std::pair<uint32_t, uint32_t>> entries;  // marker, position (offset from Z or kAt*)
    int fail_entry;                                      // index entry whose read fails, or -1
    uint32_t want_offset;                                // result minus Z
};

constexpr uint32_t kY1 = 1000, kY2 = 5000;  // offsets from Z
constexpr uint32_t kM = kBlockIndexMarker;
// Positions that are no offset from Z.
constexpr uint32_t kAtEventStart = 0xFFFFFFFF;  // 400000, the event zone's start
constexpr uint32_t kBelowZone = 0xFFFFFFFE;     // Z - 1
constexpr uint32_t kAtStop = 0xFFFFFFFD;        // the zone's stop
constexpr uint32_t kInNextZone = 0xFFFFFFFC;    // 10 sectors into the next mode's zone

TEST_F(PositionTest, IndexScanStopRules) {
    const IndexCase cases[] = {
        {"empty index: the walk starts at Z", 1, {}, -1, 20},
        {"one entry", 1, {{kM, kY1}}, -1, kY1 + 10},
        {"the last valid entry wins", 1, {{kM, kY1}, {kM, kY2}}, -1, kY2 + 10},
        {"a missing marker ends the scan", 1, {{kM, kY1}, {kM + 1, kY2}}, -1, kY1 + 10},
        {"valid entries behind a blank one are not read",
         1,
         {{kM, kY1}, {0, kY2}, {kM, kY2}},
         -1,
         kY1 + 10},
        {"position 400000 ends the scan of another zone",
         1,
         {{kM, kY1}, {kM, kAtEventStart}, {kM, kY2}},
         -1,
         kY1 + 10},
        {"the event zone's own start is a candidate",
         0,
         {{kM, kAtEventStart}, {kM, kY2}},
         -1,
         kY2 + 10},
        {"the zone's first sector is a candidate", 1, {{kM, kY2}, {kM, 0}}, -1, 20},
        {"a position below the zone ends the scan",
         2,
         {{kM, kY1}, {kM, kBelowZone}, {kM, kY2}},
         -1,
         kY1 + 10},
        {"a position at the zone's stop ends the scan",
         1,
         {{kM, kY1}, {kM, kAtStop}, {kM, kY2}},
         -1,
         kY1 + 10},
        {"a position in the next zone ends the scan",
         1,
         {{kM, kY1}, {kM, kInNextZone}, {kM, kY2}},
         -1,
         kY1 + 10},
        {"a failed read falls back to Z", 1, {{kM, kY1}, {kM, kY2}}, 1, 20},
        {"a failed read is passed over", 1, {{kM, kY2}, {kM, kY1}}, 0, kY1 + 10},
    };
    for (const IndexCase &c : cases) {
        SCOPED_TRACE(c.what);
        card_.sectors.clear();
        Put_Zone_Table(kZoneTableMagic, kStart, kStop);
        const uint32_t z = kStart[c.mode];
        Put_Chain({z, z + 10}, z + 20, 1, 0);
        Put_Chain({z + kY1}, z + kY1 + 10, 1, 0);
        Put_Chain({z + kY2}, z + kY2 + 10, 1, 0);
        // The places that end the scan hold headers that would be walked.
        Put_Chain({kStart[c.mode + 1] + 10}, kStart[c.mode + 1] + 30, 1, 0);
        for (uint32_t i = 0; i < c.entries.size(); i++) {
            const uint32_t p = c.entries[i].second;
            const uint32_t at = p == kAtEventStart ? kStart[0]
                                : p == kBelowZone  ? z - 1
                                : p == kAtStop     ? kStop[c.mode]
                                : p == kInNextZone ? kStart[c.mode + 1] + 10
                                                   : z + p;
            Put_Index(c.mode, i, at, c.entries[i].first);
        }
        card_.Start_Log();
        // A damaged index sector: every read of it fails.
        card_.bad_sectors.clear();
        if (c.fail_entry >= 0) {
            card_.bad_sectors.insert(layout::Block_Index_Base(c.mode) +
                                     static_cast<uint32_t>(c.fail_entry));
        }
        Search(c.mode);
        EXPECT_EQ(result_, z + c.want_offset);
        card_.bad_sectors.clear();
    }
}

// The index is read in one transfer, as far as the zone's chunks of
// 200,000 sectors can have entries, and the end mark behind the last one:
// no more than 1000 entries even where the zone table claims more chunks.
TEST_F(PositionTest, IndexScanReadsTheEntriesTheZoneCanHave) {
    struct {
        const char *what;
        uint8_t mode;
        uint32_t stop_offset;  // the zone's stop minus Z
        uint32_t entries_read;
    } cases[] = {
        {"one chunk: its entry and the end mark", 2, 100000, 2},
        {"exactly one chunk", 2, 200000, 2},
        {"one sector more: two chunks", 2, 200001, 3},
        {"300,000 sectors", 0, 300000, 3},
        {"a claimed zone of 1,500 chunks: the 1000 of the region", 1, 300000000, 1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        card_.sectors.clear();
        std::array<uint32_t, 4> start = kStart, stop = kStop;
        const uint32_t z = start[c.mode];
        stop[c.mode] = z + c.stop_offset;
        for (uint8_t m = c.mode + 1; m < 4; m++) {  // the zones behind it move up
            start[m] = stop[m - 1] + 10000;
            stop[m] = start[m] + 1000;
        }
        Put_Zone_Table(kZoneTableMagic, start, stop);
        // Valid entries in every sector of the region and the one behind it.
        for (uint32_t i = 0; i < 1001; i++) Put_Index(c.mode, i, z + 100 + i);
        const uint32_t c_at = z + 100 + c.entries_read - 1;
        Put_Chain({c_at}, c_at + 11, 2, 0);
        card_.Start_Log();
        Search(c.mode);
        EXPECT_EQ(result_, c_at + 11);
        EXPECT_EQ(card_.sectors_read, 1 + c.entries_read + 2 + kNextEntryRead);
        EXPECT_EQ(card_.reads, 1 + 1 + 2 + kNextEntryRead);  // table, the index, two headers
    }
}

// The event stream's index holds its zone start in slot 0 (the GOP written
// there at the first lap and at every wrap), and that entry is a candidate
// like the others: the walk starts at the newest chunk's entry instead of
// the zone start. The position and the header handed back are those of the
// walk from the zone start; only the reads drop.
TEST_F(PositionTest, EventStreamWalksFromItsNewestIndexEntry) {
    const uint32_t z = kStart[0], stop = kStop[0];
    struct {
        const char *what;
        uint8_t wrap;
        std::vector<uint32_t> index;  // offsets from Z
        int want_reads;               // table, the index, the headers walked
    } cases[] = {
        {"first lap, two chunks", 0, {0, 200000}, 1 + 1 + 51 + kNextEntryRead},
        {"first lap, one chunk", 0, {0}, 1 + 1 + 251 + kNextEntryRead},
        {"second lap after the wrap, two chunks", 1, {0, 200000}, 1 + 1 + 51 + kNextEntryRead},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        card_.sectors.clear();
        Put_Zone_Table(kZoneTableMagic, kStart, kStop);
        // GOPs every 1000 sectors from Z to Z + 249000, the chain end at
        // Z + 250000; on the second lap the first GOP links back to the
        // last one before the stop.
        std::vector<uint32_t> pos;
        for (uint32_t p = z; p < z + 250000; p += 1000) pos.push_back(p);
        auto chain = Put_Chain(pos, z + 250000, 9, c.wrap, c.wrap ? stop - 1000 : 0);
        for (uint32_t i = 0; i < c.index.size(); i++) Put_Index(0, i, z + c.index[i]);
        card_.Start_Log();
        Search(0);
        EXPECT_EQ(result_, z + 250000);
        Expect_Header(Moved_On(chain.back()));
        EXPECT_EQ(card_.reads, c.want_reads);
        const int with_index = card_.reads;

        // Without the index the walk from the zone start ends at the same
        // place, after all 250 GOPs.
        for (uint32_t i = 0; i < c.index.size(); i++) Put_Index(0, i, 0, 0);
        card_.Start_Log();
        Search(0);
        EXPECT_EQ(result_, z + 250000);
        Expect_Header(Moved_On(chain.back()));
        EXPECT_EQ(card_.reads, 1 + 1 + 251 + kNextEntryRead);
        EXPECT_LE(with_index, card_.reads);
    }
}

// A run of index sectors whose transfer fails is read again sector by
// sector: the same candidate, and the failed sector drops those before it.
TEST_F(PositionTest, FailedIndexTransferIsReadAgainSectorBySector) {
    const uint32_t z = kStart[0];
    Put_Index(0, 0, z);
    Put_Index(0, 1, z + 200000);
    Put_Chain({z, z + 200000}, z + 200010, 3, 0);
    card_.Start_Log();
    card_.fail_read_at = 2;  // the index transfer
    Search(0);
    EXPECT_EQ(result_, z + 200010);
    // Table, the failed transfer, its three entries alone, two headers
    // from the newest candidate on.
    EXPECT_EQ(card_.reads, 1 + 1 + 3 + 2 + kNextEntryRead);
    EXPECT_EQ(Get_Io_Error(), 0);
}

// A header that cannot be read may hide the rest of the chain: resuming
// behind the last one read would record over the GOPs past it, so the
// search fails and the stream gets no position.
TEST_F(PositionTest, ReadFailureInTheChainIsAFailure) {
    const uint32_t z = kStart[1];
    Put_Chain({z, z + 10, z + 20, z + 30, z + 40}, z + 50, 4, 1);
    Put_Index(1, 0, z);
    card_.Start_Log();
    card_.fail_read_at = 1 + 1 + 4;  // table, the index run, the fourth header
    EXPECT_EQ(Search(1), "  121 rtn  last_Pos =  " + std::to_string(z + 30) + "\n");
    EXPECT_EQ(result_, 0u);
    Expect_Header_Untouched();
    EXPECT_EQ(Get_Io_Error(), 1);

    // A short read counts as a failed one.
    card_.Start_Log();
    card_.fail_read_at = 0;
    card_.short_read_at = 1 + 1 + 2;
    card_.short_bytes = 47;
    EXPECT_EQ(Search(1), "  121 rtn  last_Pos =  " + std::to_string(z + 10) + "\n");
    EXPECT_EQ(result_, 0u);
    Expect_Header_Untouched();

    // Read again on a healthy card, the chain ends where it does.
    card_.Start_Log();
    card_.short_read_at = 0;
    EXPECT_EQ(Search(1), "");
    EXPECT_EQ(result_, z + 50);
}

TEST_F(PositionTest, ChainEndThatCannotBeReadAgainIsAFailure) {
    Put(Gop(0, kStart[1], kStart[1], 0, 0));
    card_.Start_Log();
    card_.fail_read_at = 4;  // table, empty index entry, header, the header again
    EXPECT_EQ(Search(1), "");
    EXPECT_EQ(result_, 0u);
    Expect_Header_Untouched();
}

TEST_F(PositionTest, NoReadableHeaderAtAllIsAFailure) {
    const uint32_t z = kStart[1];
    Put_Chain({z, z + 10}, z + 20, 4, 0);
    card_.Start_Log();
    card_.fail_read_at = 1 + 1 + 1;  // table, empty index entry, the header at Z
    EXPECT_EQ(Search(1), "");
    EXPECT_EQ(result_, 0u);
    Expect_Header_Untouched();
}

// A stale header of the previous lap at the newest GOP's n_pos, left there
// when the power failed before the chain end was cleared. The newest GOPs
// are Z, Z+10, Z+20 (lap 2: wrap 1, list 7); the stale one lies at Z+30 and
// leads on to an old GOP at Z+40 and a blank at Z+50.
struct StaleCase {
    const char *what;
    uint32_t p_pos;  // of the stale header
    uint32_t list;
    uint8_t wrap;
    uint32_t code;  // start code of the stale header and the one behind it
    uint32_t want;  // result minus Z
};

TEST_F(PositionTest, StaleHeaderOfAnOlderLapIsNotTakenForTheChain) {
    const uint32_t z = kStart[1];
    const StaleCase cases[] = {
        // The newest file's count, start code and wrap state, and a GOP
        // behind it that links back to it: a GOP of the newest file whose
        // p_pos was damaged. Resuming in front of it would record over
        // the newest file's last two GOPs.
        {"p_pos names another GOP, the GOP behind it links back", 25, 7, 1, kCode, 50},
        {"an older file's header: positions coincide but list goes back", 20, 6, 1, kCode - 1, 30},
        {"an older file's header: positions coincide but wrap goes back", 20, 7, 0, kCode - 1, 30},
        // Within a file the count and the wrap state do not change: a GOP
        // of the newest file (its start code) that links back to the
        // newest GOP is walked on.
        {"the newest file's GOP with its count damaged", 20, 6, 1, kCode, 50},
        {"the newest file's GOP with its wrap flag damaged", 20, 7, 0, kCode, 50},
        {"a genuine link is followed", 20, 7, 1, kCode, 50},
        {"the next file's GOP, a higher list, is a genuine link", 20, 8, 1, kCode + 1, 50},
    };
    for (const StaleCase &c : cases) {
        SCOPED_TRACE(c.what);
        card_.sectors.clear();
        Put_Zone_Table(kZoneTableMagic, kStart, kStop);
        auto newest = Put_Chain({z, z + 10, z + 20}, z + 30, 7, 1, kStop[1] - 9);
        GopHeader stale = Gop(z + c.p_pos, z + 30, z + 40, c.list, c.wrap);
        stale.start_code = c.code;
        Put(stale);
        GopHeader old = Gop(z + 30, z + 40, z + 50, c.list, c.wrap);
        old.start_code = c.code;
        Put(old);
        Put_Index(1, 0, z);
        EXPECT_EQ(Search(1), "");
        EXPECT_EQ(result_, z + c.want);
        Expect_Header(Moved_On(c.want == 30 ? newest.back() : old));
    }
}

TEST_F(PositionTest, ChainThatLoopsBackIsCaughtAtTheStartOfTheWalk) {
    // The index names X; X leads up to the zone's end region, wraps to Z,
    // and the newest GOP at Z+100 links on to X again with headers that
    // look like one chain (same list and wrap, p_pos matching).
    const uint32_t z = kStart[3], x = z + 500;
    GopHeader gx = Gop(z + 100, x, z, 2, 1);
    GopHeader gz = Gop(x, z, z + 100, 2, 1);
    GopHeader newest = Gop(z, z + 100, x, 2, 1);
    Put(gx);
    Put(gz);
    Put(newest);
    Put_Index(3, 0, x);
    card_.Start_Log();
    EXPECT_EQ(Search(3), "");
    EXPECT_EQ(result_, x);
    Expect_Header(Moved_On(newest));
    // Table, the index run, four headers; the header at X is not the
    // chain end the recorder leaves, so the sectors past it, up to the
    // stop, are looked at for a GOP that links back to it (499 sectors in
    // runs of 64); the next file's entry.
    EXPECT_EQ(card_.reads, 1 + 1 + 4 + 8 + kNextEntryRead);
}

TEST_F(PositionTest, ChainThatWrapsOnceIsWalkedToItsEnd) {
    const uint32_t z = kStart[3], stop = kStop[3];
    Put_Chain({stop - 300, stop - 150, z, z + 100}, z + 200, 5, 1);
    Put_Index(3, 0, stop - 300);
    Search(3);
    EXPECT_EQ(result_, z + 200);
}

TEST_F(PositionTest, ChainEndBehindGopsIsHandedBackAsItIs) {
    const uint32_t z = kStart[3];
    auto chain = Put_Chain({z, z + 10}, z + 20, 1, 0);
    GopHeader self = Gop(z + 10, z + 20, z + 20, 1, 0);
    Put(self);
    Search(3);
    // A chain end that continues the chain is handed back as it is.
    EXPECT_EQ(result_, z + 20);
    Expect_Header(self);
}

TEST_F(PositionTest, InvalidHeaderAtTheZoneStartStartsAFreshChain) {
    const uint32_t z = kStart[1];
    struct {
        const char *what;
        GopHeader at_z;
    } cases[] = {
        {"blank", GopHeader{}},
        {"start code bits missing",
         [&] {
             GopHeader h = Gop(0, z, z + 10, 3, 0);
             h.start_code = 0xA5A4A500;
             return h;
         }()},
        {"c_pos names another sector", Gop(0, z + 1, z + 10, 3, 0)},
        {"n_pos outside the zone", Gop(0, z, kStop[1], 3, 0)},
        {"n_pos below the zone", Gop(0, z, z - 1, 3, 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        card_.sectors.clear();
        Put_Zone_Table(kZoneTableMagic, kStart, kStop);
        Put_Header(z, c.at_z);
        Put_Chain({z + 10}, z + 20, 3, 0, z);
        EXPECT_EQ(Search(1), "");
        EXPECT_EQ(result_, z);
        GopHeader fresh{};
        fresh.start_code = 0xA5A5A500;
        fresh.c_pos = z;
        fresh.n_pos = z;
        Expect_Header(fresh);
    }
}

// A ring caught at its wrap: the GOP before the stop links to the zone
// start, whose header the chain-end clear behind that GOP, or the zero
// bytes in front of a GOP being written there again, have blanked. The
// search finds the lap behind the zone start and resumes at the zone start
// behind the GOP that wrapped, with its file code, count and wrap state; a
// zone start without such a lap behind it starts a fresh chain.
TEST_F(PositionTest, BlankZoneStartAfterAWrapResumesBehindTheLap) {
    struct Case {
        const char *what;
        uint8_t mode;
        std::vector<uint32_t> lap;  // positions minus Z after the blank zone start, in order
        int32_t last_next;          // n_pos of the last one minus Z (0: the zone start)
        uint8_t last_wrap;
        bool data_at_z;  // a GOP's data, over the second GOP's header, lies at Z
        bool resumes;    // behind the last GOP of the lap, else a fresh chain
    } cases[] = {
        {"first wrap of a tiny zone", 3, {10, 20, 990}, 0, 1, false, true},
        {"GOP being written over the zone start", 3, {10, 20, 990}, 0, 1, true, true},
        {"zone of two chunks, index cut at slot 1", 1, {10, 150000, 249990}, 0, 1, false, true},
        {"lap not ending at the zone start", 3, {10, 20, 990}, 995, 1, false, false},
        {"GOP to the zone start without its wrap flag", 3, {10, 20, 990}, 0, 0, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        card_.sectors.clear();
        Put_Zone_Table(kZoneTableMagic, kStart, kStop);
        const uint32_t z = kStart[c.mode];
        std::vector<GopHeader> lap;
        for (size_t i = 0; i < c.lap.size(); i++) {
            const bool last = i + 1 == c.lap.size();
            const uint32_t next = last ? z + static_cast<uint32_t>(c.last_next) : z + c.lap[i + 1];
            lap.push_back(
                Gop(i == 0 ? z : z + c.lap[i - 1], z + c.lap[i], next, 4, last ? c.last_wrap : 0));
            Put(lap.back());
        }
        if (c.data_at_z) {
            std::vector<uint8_t> data(512 * 12, 0xDC);
            std::fill(data.begin(), data.begin() + 48, 0);
            card_.Put(uint64_t{z} * 512, data.data(), data.size());
        }
        Put_Index(c.mode, 0, z);
        Put_Index(c.mode, 2, z + 200000);  // behind the end mark: not read
        EXPECT_EQ(Search(c.mode), "");
        EXPECT_EQ(result_, z);
        if (c.resumes) {
            Expect_Header(Moved_On(lap.back()));
        } else {
            GopHeader fresh{};
            fresh.start_code = kStartCodeBase;
            fresh.c_pos = fresh.n_pos = z;
            Expect_Header(fresh);
        }
    }
    // A read that fails while looking past the blank zone start, or along
    // the lap found there, leaves the stream without a position: a fresh
    // chain would record over the lap.
    for (const int failing_read : {4, 5}) {  // table, index run, zone start, scan; the lap's walk
        SCOPED_TRACE(failing_read);
        card_.sectors.clear();
        Put_Zone_Table(kZoneTableMagic, kStart, kStop);
        const uint32_t z = kStart[3];
        Put(Gop(z, z + 10, z + 20, 4, 0));
        Put(Gop(z + 10, z + 20, z, 4, 1));
        Put_Index(3, 0, z);
        card_.Start_Log();
        card_.fail_read_at = failing_read;
        Search(3);
        EXPECT_EQ(result_, 0u);
        Expect_Header_Untouched();
        card_.fail_read_at = 0;
        card_.Start_Log();
        Search(3);
        EXPECT_EQ(result_, z);
    }
}

TEST_F(PositionTest, IndexPointingAtAnInvalidHeaderFallsBackToTheCandidateBefore) {
    const uint32_t z = kStart[1];
    auto at_y1 = Put_Chain({z + 1000, z + 1010}, z + 1020, 2, 0);
    Put_Chain({z, z + 10}, z + 20, 1, 0);
    GopHeader elsewhere = Gop(0, kStart[2] + 10, kStart[2] + 20, 9, 0);  // next zone
    Put(elsewhere);
    GopHeader in_gap = Gop(0, kStop[1] + 5, z + 2000, 9, 0);  // links into the zone
    Put(in_gap);
    struct {
        const char *what;
        std::vector<uint32_t> index;
        uint32_t want;
    } cases[] = {
        {"blank at the newest candidate", {z + 1000, z + 3000}, z + 1020},
        {"candidate in another zone", {z + 1000, elsewhere.c_pos}, z + 1020},
        {"candidate past the stop", {z + 1000, kStop[1] + 6}, z + 1020},
        {"candidate in the gap behind the zone", {z + 1000, in_gap.c_pos}, z + 1020},
        {"every candidate blank: from Z", {z + 3000, z + 4000}, z + 20},
        {"candidate at Z", {z, z + 3000}, z + 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t i = 0; i < c.index.size(); i++) Put_Index(1, i, c.index[i]);
        EXPECT_EQ(Search(1), "");
        EXPECT_EQ(result_, c.want);
        if (c.want == z + 1020) Expect_Header(Moved_On(at_y1.back()));
    }
}

TEST_F(PositionTest, NextPositionOutsideTheZoneIsABrokenLink) {
    const uint32_t z = kStart[1];
    auto chain = Put_Chain({z, z + 10}, z + 20, 1, 0);
    Put(Gop(z + 10, z + 20, kStop[1] + 3, 1, 0));  // would resume in the gap
    Search(1);
    EXPECT_EQ(result_, z + 20);
    Expect_Header(Moved_On(chain.back()));
}

// A GOP's link must be the one the next-position rule gives for its own
// position and size: one that is not is damage, and the walk goes on where
// the rule says (or, when the size is the damaged field, where the link
// says), not resuming at a link into older GOPs or into the next GOP.
TEST_F(PositionTest, ALinkAgainstTheNextPositionRuleIsDamageNotTheChainsEnd) {
    const uint32_t z = kStart[1];
    struct {
        const char *what;
        size_t offset;  // in the second GOP's header
        uint32_t value;
    } cases[] = {
        {"link back to the first GOP", GopHeader::kNPos, z},
        {"link to itself", GopHeader::kNPos, z + 10},
        {"link into the third GOP's data", GopHeader::kNPos, z + 25},
        {"link past the third GOP", GopHeader::kNPos, z + 30},
        {"size 0 (never linked)", GopHeader::kDataSize, 0},
        {"size of two sectors", GopHeader::kDataSize, 2 * 512},
        {"size past the largest GOP", GopHeader::kDataSize, 0xFFFFFF00u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        card_.sectors.clear();
        Put_Zone_Table(kZoneTableMagic, kStart, kStop);
        auto chain = Put_Chain({z, z + 10, z + 20, z + 30}, z + 40, 3, 0);
        uint8_t b[4];
        Put_U32(b, c.value);
        card_.Put(uint64_t{z + 10} * 512 + c.offset, b, sizeof b);
        Put_Index(1, 0, z);
        EXPECT_EQ(Search(1), "");
        EXPECT_EQ(result_, z + 40);
        Expect_Header(Moved_On(chain.back()));
    }
}

// The last GOP of a file, damaged in its start code, count or wrap state
// so that it still joins the chain on its count, must not end the chain
// there: the next file's GOPs link back to it and are of the file after
// the GOP before it, so the walk goes on through them, and the stream
// resumes behind the newest GOP rather than over the intact next file.
TEST_F(PositionTest, AGopJoinedOnADamagedCountDoesNotHideTheFilesBehindIt) {
    const uint32_t z = kStart[1];
    struct {
        const char *what;
        uint32_t start_code;
        uint32_t list;
        uint8_t wrap;
    } cases[] = {
        {"start code of no neighbour, count far ahead", kStartCodeBase, 339, 0},
        {"start code and count far ahead, consistent", kStartCodeBase + (339 & 0xFFu), 339, 0},
        {"start code of no neighbour, wrap state set", kStartCodeBase + 0x40, 3, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        card_.sectors.clear();
        Put_Zone_Table(kZoneTableMagic, kStart, kStop);
        auto older = Put_Chain({z, z + 10, z + 20}, z + 30, 3, 0);
        auto newer = Put_Chain({z + 30, z + 40}, z + 50, 4, 0, z + 20);
        for (GopHeader &h : newer) {
            h.start_code = kCode + 1;
            Put(h);
        }
        GopHeader damaged = older.back();
        damaged.start_code = c.start_code;
        damaged.list = c.list;
        damaged.wrap = c.wrap;
        Put(damaged);
        Put_Index(1, 0, z);
        EXPECT_EQ(Search(1), "");
        EXPECT_EQ(result_, z + 50);
        Expect_Header(Moved_On(newer.back()));
    }
}

// A GOP damaged in both its size (one the recorder never writes) and its
// link: neither says where the GOP ends, so the GOP that links back to it
// is looked for right behind it, and the walk goes on through the next
// file to the newest GOP instead of resuming where the damaged link points.
TEST_F(PositionTest, AGopWithADamagedSizeAndLinkIsFollowedByTheGopThatLinksBack) {
    const uint32_t z = kStart[1];
    struct {
        const char *what;
        uint32_t data_size;
        uint32_t n_pos;
        uint32_t start_code = kCode;
        uint32_t list = 3;
    } cases[] = {
        {"size past the largest GOP, link into the next file's data", 0x1a000994u, z + 45},
        {"size 0, link to the newest GOP", 0, z + 50},
        {"size past the largest GOP, link to the zone start", 0xFFFFFF00u, z},
        {"start code and count off too, link back into the first GOP", 2039443173u, z + 1,
         kStartCodeBase, 110},
        // A size the recorder may write, not this GOP's: the rule's position
        // lies in the next file's packets, the link at its newest GOP;
        // neither holds the chain end a GOP is written with.
        {"size of 15 sectors, link to the newest GOP", 14 * 512 - 48, z + 50},
        {"size of 15 sectors, count off too, link to the newest GOP", 14 * 512 - 48, z + 50, kCode,
         0xFF000001u},
        // The rule's position lies in the blank past the newest GOP: a
        // chain end there does not show the size is right.
        {"size of 111 sectors, link into the next file's packets", 56320, z + 35},
        {"size of 111 sectors, count off too, link into the next file's packets", 56320, z + 35,
         kCode + 1, 1534693122u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        card_.sectors.clear();
        Put_Zone_Table(kZoneTableMagic, kStart, kStop);
        auto older = Put_Chain({z, z + 10, z + 20}, z + 30, 3, 0);
        auto newer = Put_Chain({z + 30, z + 40, z + 50}, z + 60, 4, 0, z + 20);
        for (GopHeader &h : newer) {
            h.start_code = kCode + 1;
            Put(h);
        }
        // Packets of the next file's first GOP, five sectors in.
        const test::Bytes packets = test::Packet(0, 2, 1, 100);
        card_.Put(uint64_t{z + 35} * 512, packets.data(), packets.size());
        GopHeader damaged = older.back();
        damaged.data_size = c.data_size;
        damaged.n_pos = c.n_pos;
        damaged.start_code = c.start_code;
        damaged.list = c.list;
        Put(damaged);
        Put_Index(1, 0, z);
        EXPECT_EQ(Search(1), "");
        EXPECT_EQ(result_, z + 60);
        Expect_Header(Moved_On(newer.back()));
    }
}

// The newest GOP's count damaged below the count of the GOP before it:
// the next file start would take the slot of an old intact file's entry.
// The count is the GOP before's, one more when the newest GOP is the first
// of the next file.
TEST_F(PositionTest, ANewestCountBelowTheGopBeforesIsMendedFromIt) {
    const uint32_t z = kStart[1];
    struct {
        const char *what;
        uint32_t start_code;
        uint32_t list;
        uint32_t mended;
        bool before = false;  // the GOP before is the damaged one
    } cases[] = {
        {"count 0, same file", kCode + 1, 0, 4},
        {"count 1, same file", kCode + 1, 1, 4},
        {"count 0, the next file's start code", kCode + 2, 0, 5},
        {"the GOP before damaged, start code of no neighbour, count far ahead", kStartCodeBase,
         400000, 4, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        card_.sectors.clear();
        Put_Zone_Table(kZoneTableMagic, kStart, kStop);
        Put_Chain({z, z + 10}, z + 20, 3, 0);
        auto newer = Put_Chain({z + 20, z + 30}, z + 40, 4, 0, z + 10);
        newer[0].start_code = kCode + 1;
        Put(newer[0]);
        GopHeader damaged = newer[c.before ? 0 : 1];
        damaged.start_code = c.start_code;
        damaged.list = c.list;
        Put(damaged);
        Put_Index(1, 0, z);
        EXPECT_EQ(Search(1), "");
        EXPECT_EQ(result_, z + 40);
        GopHeader want = Moved_On(c.before ? newer[1] : damaged);
        want.list = c.mended;
        Expect_Header(want);
    }
}

// The newest GOP's count changed past the GOP before's, where the list
// ring does not back it: the next file start would write its entry over an
// intact file's (the slot of count 400,000 is that of the first file). The
// count (and, of a GOP of no neighbouring file, the start code) is the GOP
// before's, one more for the next file's start code; a count the ring
// backs stands.
TEST_F(PositionTest, ANewestCountTheListRingDoesNotBackIsMended) {
    const uint32_t z = kStart[1];
    struct {
        const char *what;
        uint32_t start_code;
        uint32_t list;
        bool backed;  // the ring holds an entry for list with start_code
        uint32_t want_code;
        uint32_t want_list;
        bool before = false;  // the GOP before the newest is the changed one
    } cases[] = {
        {"start code of no neighbour, count 400000", kStartCodeBase + 0x54, 400000, false,
         kStartCodeBase + 4, 4},
        {"the next file's start code, count 400000", kStartCodeBase + 5, 400000, false,
         kStartCodeBase + 5, 5},
        {"start code of no neighbour, count 9, backed by the ring", kStartCodeBase + 0x54, 9, true,
         kStartCodeBase + 0x54, 9},
        // The GOP before changed instead: the newest count is below it, and
        // the ring backs the newest.
        {"the GOP before's count 400000", kStartCodeBase + 4, 400000, false, kStartCodeBase + 4, 4,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        card_.sectors.clear();
        Put_Zone_Table(kZoneTableMagic, kStart, kStop);
        auto three = Put_Chain({z, z + 10}, z + 20, 3, 0);
        auto four = Put_Chain({z + 20, z + 30}, z + 40, 4, 0, z + 10);
        for (GopHeader &h : three) h.start_code = kStartCodeBase + 3;
        for (GopHeader &h : four) h.start_code = kStartCodeBase + 4;
        for (const GopHeader &h : three) Put(h);
        for (const GopHeader &h : four) Put(h);
        Put_List_Entry(1, 0, z + 400, kStartCodeBase + 1);
        Put_List_Entry(1, 2, z, kStartCodeBase + 3);
        Put_List_Entry(1, 3, z + 20, kStartCodeBase + 4);
        if (c.backed) Put_List_Entry(1, c.list - 1, z + 30, c.start_code);
        GopHeader damaged = four[c.before ? 0 : 1];
        damaged.start_code = c.start_code;
        damaged.list = c.list;
        Put(damaged);
        Put_Index(1, 0, z);
        EXPECT_EQ(Search(1), "");
        EXPECT_EQ(result_, z + 40);
        GopHeader want = Moved_On(c.before ? four.back() : damaged);
        want.start_code = c.want_code;
        want.list = c.want_list;
        Expect_Header(want);
    }
}

// The newest GOP damaged in its size and its link, with no GOP behind it
// that links back: where it ends is unknown, so the stream resumes behind
// the newest intact GOP, never at the damaged link (older files there).
TEST_F(PositionTest, NewestGopWithADamagedSizeAndLinkIsRecordedOverNotItsLink) {
    const uint32_t z = kStart[1];
    struct {
        const char *what;
        uint32_t data_size;
        uint32_t n_pos;
    } cases[] = {
        {"link back into an older GOP", 0xFF000015u, z + 7},
        {"link ahead into the zone", 0xFF000015u, z + 5000},
        {"size 0, link back to the zone start", 0, z},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        card_.sectors.clear();
        Put_Zone_Table(kZoneTableMagic, kStart, kStop);
        auto chain = Put_Chain({z, z + 10, z + 20, z + 30}, z + 40, 3, 0);
        GopHeader damaged = chain.back();
        damaged.data_size = c.data_size;
        damaged.n_pos = c.n_pos;
        Put(damaged);
        Put_Index(1, 0, z);
        Search(1);
        EXPECT_EQ(result_, z + 30);
        Expect_Header(Moved_On(chain[2]));
    }
}

// The first GOP the walk takes (the block index's candidate) has no GOP
// before it to check it against. Damaged in its start code and count, the
// GOP behind it, which links back to it, reads as another file's: the list
// ring decides whether that GOP is a stale one of an older lap (its file
// not backed by the ring) or the first GOP is the damaged one (its own
// count and code not backed), and only in the second case the walk goes
// on. Otherwise the stream would resume inside the oldest file and record
// over every file behind it.
TEST_F(PositionTest, ADamagedFirstGopIsJudgedByTheListRing) {
    const uint32_t z = kStart[1];
    struct {
        const char *what;
        uint32_t start_code;  // of the first GOP, or of the header past the candidate
        uint32_t list;
        bool stale;  // the header past the candidate is the changed one
        uint32_t resume;
    } cases[] = {
        {"first GOP: start code of no file, count 10001", kStartCodeBase + 0xa2, 10001, false,
         z + 50},
        {"first GOP: the next file's start code, count 400", kStartCodeBase + 2, 400, false,
         z + 50},
        {"first GOP: count 0, start code of no file", kStartCodeBase + 0x40, 0, false, z + 50},
        {"a stale header of no listed file past the newest GOP", kStartCodeBase + 0x40, 1, true,
         z + 50},
        {"a stale header of the older listed file past the newest GOP", kStartCodeBase + 1, 1, true,
         z + 50},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        card_.sectors.clear();
        Put_Zone_Table(kZoneTableMagic, kStart, kStop);
        auto one = Put_Chain({z, z + 10, z + 20}, z + 30, 1, 0);
        auto two = Put_Chain({z + 30, z + 40}, z + 50, 2, 0, z + 20);
        for (GopHeader &h : one) h.start_code = kStartCodeBase + 1;
        for (GopHeader &h : two) h.start_code = kStartCodeBase + 2;
        for (const GopHeader &h : one) Put(h);
        for (const GopHeader &h : two) Put(h);
        Put_List_Entry(1, 0, z, kStartCodeBase + 1);
        Put_List_Entry(1, 1, z + 30, kStartCodeBase + 2);
        if (c.stale) {
            // The walk starts at the newest GOP; behind it a header of an
            // older lap that links back to it.
            GopHeader old = Gop(z + 40, z + 50, z + 60, c.list, 0);
            old.start_code = c.start_code;
            Put(old);
            Put_Index(1, 0, z + 40);
        } else {
            GopHeader damaged = one[0];
            damaged.start_code = c.start_code;
            damaged.list = c.list;
            Put(damaged);
            Put_Index(1, 0, z);
        }
        EXPECT_EQ(Search(1), "");
        EXPECT_EQ(result_, c.resume);
        Expect_Header(Moved_On(two.back()));
    }
}

// A GOP inside the oldest file changed to the next file's start code with
// a count that is not the next one: the walk took it for the next file's
// first GOP and ended at the oldest file's GOP behind it, so the stream
// resumed inside the oldest file with the count of the second: the next
// files' entries went over the intact files' behind it, and their GOPs on
// over those files. The GOP behind the changed one links back to it and
// follows the GOP before it: the walk goes on through every file to the
// newest.
TEST_F(PositionTest, AGopChangedToTheNextFileWithoutTheNextCountDoesNotEndTheChain) {
    const uint32_t z = kStart[1];
    struct {
        const char *what;
        uint32_t list;
    } cases[] = {
        {"count 163", 163},
        {"count far ahead", 400000},
        {"count 0", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        card_.sectors.clear();
        Put_Zone_Table(kZoneTableMagic, kStart, kStop);
        auto one = Put_Chain({z, z + 10, z + 20, z + 30}, z + 40, 1, 0);
        auto two = Put_Chain({z + 40, z + 50}, z + 60, 2, 0, z + 30);
        for (GopHeader &h : one) h.start_code = kStartCodeBase + 1;
        for (GopHeader &h : two) h.start_code = kStartCodeBase + 2;
        for (const GopHeader &h : one) Put(h);
        for (const GopHeader &h : two) Put(h);
        Put_List_Entry(1, 0, z, kStartCodeBase + 1);
        Put_List_Entry(1, 1, z + 40, kStartCodeBase + 2);
        GopHeader damaged = one[1];
        damaged.start_code = kStartCodeBase + 2;
        damaged.list = c.list;
        damaged.aux2 = 0xd7000000u | damaged.aux2;
        Put(damaged);
        Put_Index(1, 0, z);
        EXPECT_EQ(Search(1), "");
        EXPECT_EQ(result_, z + 60);
        Expect_Header(Moved_On(two.back()));
    }
}

// A GOP changed to wrap: its link to the zone start, with a size by which
// the next-position rule wraps there (a GOP near the stop may run into the
// gap behind the zone), its count and wrap state often off too. The zone
// start holds the oldest file's first GOP, which does not link back to
// it: the walk ended there and the stream resumed at the zone start with
// the changed GOP's count, so the next file start wrote its entry over the
// newer intact file's (or the recorder went on over the oldest file while
// newer GOPs lay behind the changed one). The GOP right behind the
// wrapping one links back to it: the walk goes on to the newest GOP. A
// sound wrap, onto the older lap's GOP at the zone start, still resumes
// there.
TEST_F(PositionTest, AGopChangedToWrapIsFollowedByTheGopThatLinksBack) {
    const uint32_t z = kStart[3];
    struct {
        const char *what;
        size_t changed;  // the changed GOP, of the chain below
        uint32_t list;
        uint8_t wrap;
    } cases[] = {
        {"inside the middle file, count and wrap state far off", 4, 2187920899u, 12},
        {"inside the middle file, count 0", 4, 0, 1},
        {"the last GOP of the middle file, count far off", 5, 0xFFFFFFF0u, 1},
        {"inside the newest file, count as written", 6, 3, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        card_.sectors.clear();
        Put_Zone_Table(kZoneTableMagic, kStart, kStop);
        const std::vector<std::vector<uint32_t>> files = {
            {z, z + 10, z + 20}, {z + 30, z + 40, z + 50}, {z + 60, z + 70}};
        std::vector<GopHeader> chain;
        for (uint32_t f = 0; f < files.size(); f++) {
            const uint32_t after = f + 1 < files.size() ? files[f + 1][0] : z + 80;
            auto gops =
                Put_Chain(files[f], after, f + 1, 0, chain.empty() ? 0 : chain.back().c_pos);
            for (GopHeader &h : gops) {
                h.start_code = kStartCodeBase + f + 1;
                Put(h);
                chain.push_back(h);
            }
            Put_List_Entry(3, f, files[f][0], kStartCodeBase + f + 1);
        }
        GopHeader changed = Gop(chain[c.changed].p_pos, chain[c.changed].c_pos, z, c.list, c.wrap);
        changed.start_code = chain[c.changed].start_code;
        ASSERT_TRUE(Link_Follows_Rule(changed, z, kStop[3]));
        Put(changed);
        Put_Index(3, 0, z);
        EXPECT_EQ(Search(3), "");
        EXPECT_EQ(result_, z + 80);
        Expect_Header(Moved_On(chain.back()));
    }
    SCOPED_TRACE("a sound wrap onto the older lap's GOP at the zone start");
    card_.sectors.clear();
    Put_Zone_Table(kZoneTableMagic, kStart, kStop);
    for (GopHeader h : Put_Chain({z, z + 10}, z + 20, 1, 0)) {
        h.start_code = kStartCodeBase + 1;
        Put(h);
    }
    auto lap = Put_Chain({z + 900, z + 950}, z, 4, 1, z + 850);
    for (GopHeader &h : lap) {
        h.start_code = kStartCodeBase + 4;
        Put(h);
    }
    Put_Index(3, 0, z + 900);
    EXPECT_EQ(Search(3), "");
    EXPECT_EQ(result_, z);
    Expect_Header(Moved_On(lap.back()));
}

// ---------------------------------------------------------------------------
// Get_Live_Window

struct WindowCase {
    const char *what;
    uint8_t mode;
    uint32_t newest;  // position of the newest GOP; the stream resumes 10 later
    uint8_t wrap;
    int64_t header_at;  // first sector of the scan holding its own c_pos, or -1
    uint32_t want_first;
    uint8_t want_flag;
    int want_sleeps;
};

TEST_F(PositionTest, LiveWindow) {
    const uint32_t ez = kStart[0], es = kStop[0];  // 300,000 sectors
    const uint32_t pz = kStart[2], ps = kStop[2];  // 100,000 sectors
    const WindowCase cases[] = {
        {"never wrapped", 0, ez + 500, 0, ez + 200510 + 3, ez, 0, 0},
        {"wrapped, step passes the stop: scan from Z + 200000", 0, es - 1000, 1, ez + 200003,
         ez + 200003, 1, 0},
        {"wrapped, step inside the zone", 0, ez + 500, 1, ez + 200510 + 4, ez + 200514, 0, 0},
        // 9,990 sectors up to the stop: runs of 8, 16, 32, 64 and then 78
        // of up to 128 sectors, a pause between two runs.
        {"wrapped, scan reaches the stop", 0, ez + 90000, 1, -1, ez, 1, 4 + 78 - 1},
        {"small zone: scan from behind the newest GOP", 2, pz + 50000, 1, pz + 50010 + 1 + 6,
         pz + 50017, 0, 0},
        // 189 sectors: runs of 8, 16, 32, 64 and 69.
        {"small zone: nothing up to the stop", 2, ps - 200, 1, -1, pz, 1, 4},
        {"header in the third run", 0, ez + 500, 1, ez + 200510 + 8 + 16 + 5, ez + 200539, 0, 2},
    };
    for (const WindowCase &c : cases) {
        SCOPED_TRACE(c.what);
        card_.sectors.clear();
        Put_Zone_Table(kZoneTableMagic, kStart, kStop);
        Put_Chain({c.newest}, c.newest + 10, 5, c.wrap);
        Put_Index(c.mode, 0, c.newest);
        if (c.header_at >= 0) {
            // Only c_pos is tested at a scanned sector.
            GopHeader h{};
            h.c_pos = static_cast<uint32_t>(c.header_at);
            Put(h);
            // A sector before it that holds another position does not count.
            GopHeader other{};
            other.start_code = kCode;
            other.c_pos = 7;
            Put_Header(static_cast<uint32_t>(c.header_at) - 1, other);
        }
        Put_Header(ps, Gop(0, ps, ps, 0, 0));  // just past the parking stop
        int fd = Fs_Open_Card();
        uint32_t first = 1, last = 2;
        GopHeader h{};
        sleeps = 0;
        uint8_t flag = 9;
        EXPECT_EQ(Capture_Stdout([&] { flag = Get_Live_Window(c.mode, fd, &first, &last, &h); }),
                  "");
        Fs_Close(fd);
        EXPECT_EQ(flag, c.want_flag);
        EXPECT_EQ(first, c.want_first);
        EXPECT_EQ(last, c.newest + 10);
        EXPECT_EQ(h.list, 5u);
        EXPECT_EQ(sleeps, c.want_sleeps);
    }
}

// The forward scan looks at 10,001 sectors at most: a GOP of the largest
// size puts the next GOP start 10,001 sectors after its own, so inside
// recorded data one lies among any 10,001 sectors. Past them it gives up:
// the window is the current lap from the zone start, and the caller is
// told.
TEST_F(PositionTest, LiveWindowScanGivesUpAfterTenThousandAndOneSectors) {
    const uint32_t ez = kStart[0];
    const uint32_t a = ez + 200510;  // where the scan starts: 200,000 past the resume position
    struct {
        const char *what;
        int64_t header_at;  // offset from a of the only sector holding its own c_pos, or -1
        uint32_t want_first;
        uint8_t want_flag;
        bool want_gave_up;
        long want_sectors;  // the scan's
        int want_reads;     // the scan's
    } cases[] = {
        {"at the first sector", 0, a, 0, false, 8, 1},
        {"at the last sector looked at", 10000, a + 10000, 0, false, 10001, 82},
        {"one sector further: gives up", 10001, ez, 1, true, 10001, 82},
        {"nothing at all: gives up", -1, ez, 1, true, 10001, 82},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        card_.sectors.clear();
        Put_Zone_Table(kZoneTableMagic, kStart, kStop);
        Put_Chain({ez + 500}, ez + 510, 5, 1);
        Put_Index(0, 0, ez + 500);
        if (c.header_at >= 0) {
            GopHeader h{};
            h.c_pos = a + static_cast<uint32_t>(c.header_at);
            Put(h);
        }
        card_.Start_Log();
        GopHeader search{};
        Get_Last_Pos(0, &search);
        const long search_sectors = card_.sectors_read;
        const int search_reads = card_.reads;
        card_.Start_Log();
        int fd = Fs_Open_Card();
        uint32_t first = 1, last = 2;
        GopHeader h{};
        sleeps = 0;
        bool gave_up = !c.want_gave_up;
        EXPECT_EQ(Live_Window(0, fd, &first, &last, &h, &gave_up), c.want_flag);
        Fs_Close(fd);
        EXPECT_EQ(first, c.want_first);
        EXPECT_EQ(last, ez + 510);
        EXPECT_EQ(gave_up, c.want_gave_up);
        EXPECT_EQ(card_.sectors_read - search_sectors, c.want_sectors);
        EXPECT_EQ(card_.reads - search_reads, c.want_reads);
        EXPECT_EQ(sleeps, c.want_reads - 1);  // one pause between two runs
    }
}

TEST_F(PositionTest, LiveWindowOfAZoneExactlyOneStepLong) {
    // Z + 200000 == stop: a scan from there would start outside the zone.
    const uint32_t z = kStart[1], stop = z + 200000;
    Put_Zone_Table(kZoneTableMagic, {kStart[0], z, kStart[2], kStart[3]},
                   {kStop[0], stop, kStop[2], kStop[3]});
    Put_Chain({z + 1000}, z + 1010, 5, 1);
    Put_Index(1, 0, z + 1000);
    Put(Gop(0, z + 1015, z + 1030, 4, 1));
    Put(Gop(0, stop, stop, 0, 0));
    int fd = Fs_Open_Card();
    uint32_t first = 0, last = 0;
    GopHeader h{};
    EXPECT_EQ(Get_Live_Window(1, fd, &first, &last, &h), 0);
    Fs_Close(fd);
    EXPECT_EQ(first, z + 1015);
    EXPECT_EQ(last, z + 1010);
}

TEST_F(PositionTest, LiveWindowScanReadFailureLeavesFirst) {
    const uint32_t ez = kStart[0];
    Put_Chain({ez + 500}, ez + 510, 5, 1);
    Put_Index(0, 0, ez + 500);
    Put(Gop(0, ez + 200515, ez + 200520, 4, 1));
    card_.Start_Log();
    int fd = Fs_Open_Card();
    // Search: table, the index run, two headers. Scan: its first run,
    // which holds the damaged sector, fails; read again one sector at a
    // time, the third stops the scan.
    card_.bad_sectors.insert(ez + 200512);
    uint32_t first = 77, last = 0;
    GopHeader h{};
    EXPECT_EQ(Get_Live_Window(0, fd, &first, &last, &h), 0);
    Fs_Close(fd);
    EXPECT_EQ(first, 77u);
    EXPECT_EQ(last, ez + 510);
    EXPECT_EQ(card_.reads, 8 + kNextEntryRead);
}

TEST_F(PositionTest, LiveWindowOfAFailedSearchOrNoZone) {
    int fd = Fs_Open_Card();
    uint32_t first = 77, last = 66;
    GopHeader h{};
    EXPECT_EQ(Get_Live_Window(4, fd, &first, &last, &h), 0);
    EXPECT_EQ(first, 77u);
    EXPECT_EQ(last, 0u);

    // A failed search with a zeroed header reads as an empty stream.
    card_.fail_read_at = card_.reads + 1;
    EXPECT_EQ(Get_Live_Window(0, fd, &first, &last, &h), 0);
    EXPECT_EQ(first, kStart[0]);
    EXPECT_EQ(last, 0u);
    EXPECT_EQ(h.list, 0u);

    // A failed search with a caller's header that says wrapped: the scan
    // stays inside the zone, though 200,000 sectors past position 0 lie
    // below it.
    card_.fail_read_at = card_.reads + 1;
    h.wrap = 1;
    Put(Gop(0, 200000, 200000, 0, 0));
    Put(Gop(0, kStart[0] + 2, kStart[0] + 9, 1, 1));
    EXPECT_EQ(Get_Live_Window(0, fd, &first, &last, &h), 0);
    EXPECT_EQ(first, kStart[0] + 2);
    EXPECT_EQ(last, 0u);
    Fs_Close(fd);
}

// ---------------------------------------------------------------------------
// Trace_Gop_Chain

TEST_F(PositionTest, TraceLogsCountHeadersFromThePlaybackStart) {
    const uint32_t z = kStart[1];
    Put_Chain({z + 5, z + 9, z + 30, z + 31}, z + 40, 1, 0);
    test::Pb_Start_Pos() = z + 5;
    card_.Start_Log();
    int8_t r = 0;
    std::string out = Capture_Stdout([&] { r = Trace_Gop_Chain(3, 10); });
    auto line = [](int n, uint32_t p, uint32_t c, uint32_t nx) {
        return "seek = " + std::to_string(n) + "  p pos = " + std::to_string(p) +
               "  c pos = " + std::to_string(c) + " n pos = " + std::to_string(nx) + " \n";
    };
    EXPECT_EQ(out, line(3, 0, z + 5, z + 9) + line(2, z + 5, z + 9, z + 30) +
                       line(1, z + 9, z + 30, z + 31));
    EXPECT_EQ(r, 1);
    EXPECT_EQ(card_.reads, 3);
    EXPECT_EQ(test::Pb_Start_Pos(), z + 5);

    // No validity test: a blank sector is logged as it is.
    std::string blank = Capture_Stdout([&] { r = Trace_Gop_Chain(6, 7); });
    EXPECT_EQ(test::Split_Lines(blank).size(), 6u);
}

TEST_F(PositionTest, TraceReadsNothingWhenItHasNothingToDo) {
    struct {
        uint8_t count;
        uint32_t limit;
        uint32_t start;
        int8_t want;
    } cases[] = {
        {0, 10, 0x12345, 0x45},
        {10, 10, 0x12345, 0x45},
        {11, 10, 0x123FF, -1},
        {3, 10, 0, 0},
    };
    for (const auto &c : cases) {
        test::Pb_Start_Pos() = c.start;
        card_.Start_Log();
        int8_t r = 9;
        EXPECT_EQ(Capture_Stdout([&] { r = Trace_Gop_Chain(c.count, c.limit); }), "");
        EXPECT_EQ(r, c.want);
        EXPECT_EQ(card_.reads, 0);
        EXPECT_EQ(card_.opens, 1);
    }
    card_.fail_open = true;
    test::Pb_Start_Pos() = 0x12345;
    EXPECT_EQ(Trace_Gop_Chain(0, 10), 0);
}

TEST_F(PositionTest, TraceStopsAtAFailedRead) {
    const uint32_t z = kStart[1];
    Put_Chain({z, z + 10}, z + 20, 1, 0);
    test::Pb_Start_Pos() = z;
    card_.Start_Log();
    card_.fail_read_at = 2;
    int8_t r = 0;
    std::string out = Capture_Stdout([&] { r = Trace_Gop_Chain(5, 10); });
    EXPECT_EQ(out, "seek = 5  p pos = 0  c pos = " + std::to_string(z) +
                       " n pos = " + std::to_string(z + 10) + " \nelse  = 0\n");
    EXPECT_EQ(r, 1);
}

}  // namespace
}  // namespace vok
