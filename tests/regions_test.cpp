// Each on-card region's writer fed to its reader: list entries stored by
// the recorder's write and read back by the ring scan and the single-slot
// read, deletion marks, block-index entries written as GOPs enter chunks and
// scanned back as the position search's candidates, and the zone table a
// format computes loaded back as the zone bounds. Failed, lost and short
// transfers on both sides.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/card_fixture.h"
#include "tests/support/memcard.h"
#include "vok/card/io.h"
#include "vok/records/layout.h"
#include "vok/records/records.h"
#include "vok/regions/block_index.h"
#include "vok/regions/list_region.h"
#include "vok/regions/zones.h"
#include "vok/state.h"

namespace vok {
namespace {

using test::MemCard;
using test::MemCardScope;

constexpr uint8_t kMode = 2;

class RegionTest : public test::CardTest {
  protected:
    void SetUp() override {
        CardTest::SetUp();
        Install_Card();
        fd_ = Fs_Open_Card();
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        Fs_Close(fd_);
        CardTest::TearDown();
    }

    int fd_ = -1;
};

// ---------------------------------------------------------------------------
// The list region

// An entry with every field set, distinct per n.
ListEntry Sample_Entry(uint32_t n) {
    ListEntry e{};
    std::snprintf(e.name, sizeof e.name, "P_20261216_%06u.avi", n);
    e.start_pos = 970000 + 100 * n;
    e.start_code = kStartCodeBase + (n & 0xFF);
    e.info1 = static_cast<uint8_t>(n);
    e.info2 = static_cast<uint8_t>(n + 1);
    e.text_len = 4;
    e.reserved1 = 0x5A;
    for (size_t t = 0; t < kTracks; t++) {
        e.frame_rate[t] = static_cast<uint8_t>(15 + t);
        e.frame[t] = static_cast<uint16_t>(1000 * n + t);
        e.size[t] = 100000 * n + static_cast<uint32_t>(t);
        e.param1[t] = static_cast<uint16_t>(1920 + t);
        e.param2[t] = static_cast<uint16_t>(1080 + t);
    }
    e.start_time = 1760000000 + n;
    e.open_time = 0;
    e.gsen_pos = 980000 + n;
    e.gsen_size = 4 + 15 * n;
    std::memcpy(e.gps, "G$GPRMC,120000.00,A", 19);
    e.user_pos = 990000 + n;
    e.user_size = 512;
    std::memcpy(e.text, "text", 4);
    e.reserved2[3] = 0xEE;
    return e;
}

std::vector<uint8_t> Bytes_Of(const ListEntry &e) {
    std::vector<uint8_t> b(ListEntry::kSize);
    Encode_List_Entry(e, std::span<uint8_t, ListEntry::kSize>(b.data(), b.size()));
    return b;
}

// Files 9998..10003 of a stream: slots 9997..9999 and 0..2, a ring that
// wraps at slot 0. Returns the count of files started.
uint32_t Store_Ring(uint8_t mode, int fd) {
    for (uint32_t n = 9998; n <= 10003; n++) {
        EXPECT_TRUE(Store_List_Entry(mode, fd, List_Slot(n - 1), Sample_Entry(n))) << n;
    }
    return 10003;
}

TEST_F(RegionTest, StoredEntriesReadBackWholeAndByTheRingScanNewestFirst) {
    const uint32_t count = Store_Ring(kMode, fd_);
    // Whole entries, byte for byte, in the slots the file numbers give.
    for (uint32_t n = 9998; n <= 10003; n++) {
        uint8_t back[ListEntry::kSize];
        ASSERT_EQ(Read_List_Entry(kMode, fd_, List_Slot(n - 1), back, sizeof back),
                  static_cast<int>(sizeof back));
        EXPECT_EQ(std::vector<uint8_t>(back, back + sizeof back), Bytes_Of(Sample_Entry(n))) << n;
        EXPECT_EQ(card_.Sector(layout::List_Base(kMode) + List_Slot(n - 1)),
                  Bytes_Of(Sample_Entry(n)));
    }
    // The scan: newest first across slot 0, each prefix decoded through
    // the record, the fields past it zero.
    struct Prefix {
        size_t bytes;
        bool start_code, counts;
    };
    for (const Prefix p :
         {Prefix{kEntryHeadBytes, false, false}, Prefix{kEntryStartCodeBytes, true, false},
          Prefix{kEntryCountsBytes, true, true}}) {
        ListCursor c = Start_Cursor(kMode, fd_, count);
        for (uint32_t j = 0; j < 6; j++) {
            const ListEntry want = Sample_Entry(count - j);
            ListEntry e;
            ASSERT_TRUE(Entry_At(&c, j, p.bytes, &e)) << p.bytes << " " << j;
            EXPECT_STREQ(e.name, want.name);
            EXPECT_EQ(e.start_pos, want.start_pos);
            EXPECT_EQ(e.start_code, p.start_code ? want.start_code : 0u);
            EXPECT_EQ(e.size[1], p.counts ? want.size[1] : 0u);
            EXPECT_EQ(e.frame[0], p.counts ? want.frame[0] : 0u);
            EXPECT_EQ(e.frame_rate[0], p.counts ? want.frame_rate[0] : 0u);
            EXPECT_EQ(e.gsen_pos, 0u);
            EXPECT_EQ(e.text[0], 0);
        }
        // Past the six stored files, blank slots.
        ListEntry e;
        ASSERT_TRUE(Entry_At(&c, 6, p.bytes, &e));
        EXPECT_EQ(e.start_pos, 0u);
    }
}

TEST_F(RegionTest, RingScanReadsAgainEntryByEntryWhenARunFails) {
    const uint32_t count = Store_Ring(kMode, fd_);
    // Runs of more than a sector fail: every entry comes from its own read.
    card_.max_read_bytes = 512;
    ListCursor c = Start_Cursor(kMode, fd_, count);
    for (uint32_t j = 0; j < 6; j++) {
        ListEntry e;
        ASSERT_TRUE(Entry_At(&c, j, kEntryCountsBytes, &e));
        EXPECT_EQ(e.start_pos, Sample_Entry(count - j).start_pos);
    }
    // A sector that cannot be read fails its entry alone.
    card_.max_read_bytes = 0;
    card_.bad_sectors.insert(layout::List_Base(kMode) + List_Slot(10001 - 1));
    c = Start_Cursor(kMode, fd_, count);
    std::vector<uint32_t> seen;
    for (uint32_t j = 0; j < 6; j++) {
        ListEntry e;
        if (Entry_At(&c, j, kEntryHeadBytes, &e)) seen.push_back(e.start_pos);
    }
    EXPECT_EQ(seen,
              (std::vector<uint32_t>{Sample_Entry(10003).start_pos, Sample_Entry(10002).start_pos,
                                     Sample_Entry(10000).start_pos, Sample_Entry(9999).start_pos,
                                     Sample_Entry(9998).start_pos}));
}

TEST_F(RegionTest, StoreWritesAgainWhatDidNotReachTheCard) {
    // The first write reports success but is lost: the read-back sees it.
    card_.drop_write_at = 1;
    ASSERT_TRUE(Store_List_Entry(kMode, fd_, 7, Sample_Entry(8)));
    EXPECT_EQ(card_.writes, 2);
    EXPECT_EQ(card_.Sector(layout::List_Base(kMode) + 7), Bytes_Of(Sample_Entry(8)));
}

TEST(ListRegionFaults, StoreFailsOnAFailedTornOrUnflushedWriteAndAFailedReadBack) {
    struct Fault {
        const char *what;
        int MemCard::*field;
    };
    for (const Fault f : {Fault{"failed write", &MemCard::fail_write_at},
                          Fault{"torn write", &MemCard::short_write_at},
                          Fault{"failed flush", &MemCard::fail_flush_at},
                          Fault{"failed read-back", &MemCard::fail_read_at}}) {
        MemCard card(test::kCardBytes);
        card.short_bytes = 100;
        card.*(f.field) = 1;
        test::Reset_Library();
        MemCardScope scope(card);
        const int fd = Fs_Open_Card();
        EXPECT_FALSE(Store_List_Entry(kMode, fd, 7, Sample_Entry(8))) << f.what;
        Fs_Close(fd);
    }
}

TEST_F(RegionTest, DeletionMarksTheLowestMatchingSlotsNameAndNothingElse) {
    ASSERT_TRUE(Store_List_Entry(kMode, fd_, 3, Sample_Entry(5)));
    ASSERT_TRUE(Store_List_Entry(kMode, fd_, 9, Sample_Entry(5)));
    ASSERT_TRUE(Mark_List_Entry_Deleted(kMode, fd_, Sample_Entry(5).name));
    std::vector<uint8_t> want = Bytes_Of(Sample_Entry(5));
    want[0] = static_cast<uint8_t>(kDeletedMark);
    EXPECT_EQ(card_.Sector(layout::List_Base(kMode) + 3), want);
    EXPECT_EQ(card_.Sector(layout::List_Base(kMode) + 9), Bytes_Of(Sample_Entry(5)));
    // A deleted entry no longer matches its name; the next one does.
    ASSERT_TRUE(Mark_List_Entry_Deleted(kMode, fd_, Sample_Entry(5).name));
    EXPECT_EQ(card_.Sector(layout::List_Base(kMode) + 9), want);

    EXPECT_FALSE(Mark_List_Entry_Deleted(kMode, fd_, "P_20261216_000099.avi"));
    EXPECT_FALSE(Mark_List_Entry_Deleted(kMode, fd_, std::string(41, 'P').c_str()));
    ASSERT_TRUE(Store_List_Entry(kMode, fd_, 4, Sample_Entry(6)));
    card_.fail_write_at = card_.writes + 1;
    EXPECT_FALSE(Mark_List_Entry_Deleted(kMode, fd_, Sample_Entry(6).name));
    EXPECT_EQ(card_.Sector(layout::List_Base(kMode) + 4), Bytes_Of(Sample_Entry(6)));
}

TEST_F(RegionTest, ListRegionRefusesSlotsAndModesOutsideIt) {
    uint8_t b[ListEntry::kSize] = {1};
    EXPECT_FALSE(Write_List_Entry(4, fd_, 0, b, sizeof b));
    EXPECT_FALSE(Write_List_Entry(kMode, fd_, layout::kListEntries, b, sizeof b));
    EXPECT_FALSE(Write_List_Entry(kMode, fd_, 0, b, 513));
    EXPECT_EQ(Read_List_Entry(kMode, fd_, layout::kListEntries, b, sizeof b), 0);
    EXPECT_EQ(Read_List_Entry(4, fd_, 0, b, sizeof b), 0);
    EXPECT_EQ(card_.writes + card_.reads, 0);
}

// ---------------------------------------------------------------------------
// The block index

class BlockIndexTest : public RegionTest {
  protected:
    void SetUp() override {
        RegionTest::SetUp();
        Zone_State().zone_start[kMode] = kZone.start;
        Zone_State().zone_stop[kMode] = kZone.stop;
    }
    static constexpr Zone kZone{970000, 970000 + 5 * layout::kIndexChunk};

    std::vector<uint32_t> Scan() {
        Candidates c{};
        Scan_Block_Index(fd_, kMode, kZone, &c);
        return std::vector<uint32_t>(c.pos.begin(), c.pos.begin() + c.count);
    }
};

TEST_F(BlockIndexTest, EntriesWrittenAsGopsEnterChunksAreTheScansCandidates) {
    const std::vector<uint32_t> firsts = {kZone.start, kZone.start + layout::kIndexChunk + 5,
                                          kZone.start + 2 * layout::kIndexChunk + 17};
    for (uint32_t p : firsts) {
        ASSERT_TRUE(Set_Block_Index(kMode, fd_, p));
        EXPECT_FALSE(card_.Is_Zero(uint64_t{Block_Index_Sector(kMode, p)} * 512, 12)) << p;
    }
    EXPECT_EQ(Scan(), firsts);

    // A new lap: the GOP at the zone start writes chunk 0 again and the end
    // mark over chunk 1, so the older chunks are no longer candidates.
    ASSERT_TRUE(Set_Block_Index(kMode, fd_, kZone.start));
    EXPECT_EQ(Scan(), std::vector<uint32_t>{kZone.start});

    // The writer refuses what the region cannot hold; nothing is written.
    const int writes = card_.writes;
    EXPECT_FALSE(Set_Block_Index(kMode, fd_, kZone.start - 1));
    EXPECT_FALSE(Set_Block_Index(4, fd_, kZone.start));
    EXPECT_FALSE(Set_Block_Index(kMode, fd_, kZone.start + 999 * layout::kIndexChunk));
    EXPECT_EQ(card_.writes, writes);
}

TEST_F(BlockIndexTest, ScanStopsAtAnEntryOutsideTheZoneAndDropsCandidatesAtAFailedSector) {
    for (uint32_t i = 0; i < 4; i++) {
        ASSERT_TRUE(Set_Block_Index(kMode, fd_, kZone.start + i * layout::kIndexChunk + i));
    }
    const std::vector<uint32_t> all = Scan();
    ASSERT_EQ(all.size(), 4u);

    // The whole-index read fails: read again sector by sector, same result.
    card_.max_read_bytes = 512;
    EXPECT_EQ(Scan(), all);
    card_.max_read_bytes = 0;

    // A sector that cannot be read drops what came before it.
    card_.bad_sectors.insert(layout::Block_Index_Base(kMode) + 1);
    EXPECT_EQ(Scan(), (std::vector<uint32_t>{all[2], all[3]}));
    card_.bad_sectors.clear();

    // A position in another zone ends the scan there.
    uint8_t b[BlockIndexEntry::kSize];
    Encode_Block_Index({kBlockIndexMarker, kZone.stop, 0}, b);
    card_.Put(uint64_t{layout::Block_Index_Base(kMode) + 2} * 512, b, sizeof b);
    EXPECT_EQ(Scan(), (std::vector<uint32_t>{all[0], all[1]}));
}

TEST(BlockIndexEntries, OneEntryPerChunkAndTheEndMarkAtMostTheRegion) {
    EXPECT_EQ(Index_Entries({400000, 400001}), 2u);
    EXPECT_EQ(Index_Entries({400000, 400000 + layout::kIndexChunk}), 2u);
    EXPECT_EQ(Index_Entries({400000, 400001 + layout::kIndexChunk}), 3u);
    EXPECT_EQ(Index_Entries({400000, 70000000}), 349u);
    EXPECT_EQ(Index_Entries({0, 0xFFFFFFFF}), layout::kBlockIndexSectors);
}

// ---------------------------------------------------------------------------
// The zones

TEST_F(RegionTest, ZoneTableOfAComputedLayoutLoadsBackAsTheBounds) {
    const ZoneLayout zl = Compute_Zone_Layout(3, 3, 3, 1, 0, 2000000);
    ASSERT_EQ(zl.check, ZoneCheck::kOk);
    uint8_t b[ZoneTable::kSize];
    Encode_Zone_Table(zl.table, b);
    card_.Put(uint64_t{layout::kZoneTableSector} * 512, b, sizeof b);

    ASSERT_TRUE(Refresh_Zone_Bounds(fd_));
    for (uint32_t m = 0; m < layout::kModeCount; m++) {
        EXPECT_EQ(Zone_State().zone_start[m].load(), Zone_Table_Start(zl.table, m)) << m;
        EXPECT_EQ(Zone_State().zone_stop[m].load(), Zone_Table_Stop(zl.table, m)) << m;
        EXPECT_EQ(Zone_Of(m).start, Zone_State().zone_start[m].load());
    }
    // The format's starts are the table's, the event zone's at 400000.
    Library_Testing_Reset();
    Set_Zone_Starts(zl.table);
    EXPECT_EQ(Zone_State().zone_start[0].load(), layout::kFirstDataSector);
    EXPECT_EQ(Zone_State().zone_start[3].load(), zl.table.manual_start);

    // Another magic is refused and leaves the bounds (the card's size is
    // not known here, so no layout stands in); a failed read says so.
    Library_Testing_Reset();
    card_.Put(uint64_t{layout::kZoneTableSector} * 512, "\0\0\0\0", 4);
    EXPECT_FALSE(Refresh_Zone_Bounds(fd_));
    EXPECT_EQ(Zone_State().zone_start[1].load(), 0u);
    card_.fail_read_at = card_.reads + 1;
    EXPECT_FALSE(Refresh_Zone_Bounds(fd_));
}

}  // namespace
}  // namespace vok
