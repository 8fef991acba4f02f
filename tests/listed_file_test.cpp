// Find_Listed_File on the in-memory card: the listing's row of a stopped
// file found without the zone position search. Where it answers, its slot
// and entry are the listing's; where the listing's answer depends on what
// only the search tells (a damaged or recorded-over entry, the newest file
// before its first GOP, an index that names no GOP), it answers 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/card_fixture.h"
#include "tests/support/gop_chain.h"
#include "tests/support/memcard.h"
#include "vok/records/coding.h"
#include "vok/records/layout.h"
#include "vok/records/records.h"
#include "vok/vok.h"

namespace vok {
namespace {

constexpr std::array<uint32_t, 4> kStart = {400000, 710000, 970000, 1080000};
constexpr std::array<uint32_t, 4> kStop = {700000, 960000, 1070000, 1081000};
constexpr uint8_t kMode = 1;
constexpr uint32_t kZone = kStart[kMode];

std::string Name(uint32_t n) { return "R01_20260102_00000" + std::to_string(n); }

class ListedFileTest : public test::CardTest {
  protected:
    void SetUp() override {
        CardTest::SetUp();
        Install_Card();
        test::Put_Zone_Table(card_, kStart, kStop);
    }

    void Put_Header(const GopHeader &h) {
        uint8_t b[GopHeader::kSize];
        Encode_Gop_Header(h, b);
        card_.Put(uint64_t{h.c_pos} * 512, b, sizeof b);
    }

    // A GOP header at pos of the file number-th of the stream.
    void Put_Gop(uint32_t pos, uint32_t start_code, uint32_t number) {
        GopHeader g{};
        g.start_code = start_code;
        g.c_pos = pos;
        g.n_pos = pos + 1;
        g.list = number;
        Put_Header(g);
    }

    // The block index's first entry: the GOP at pos.
    void Put_Index(uint32_t pos) {
        uint8_t b[BlockIndexEntry::kSize];
        Encode_Block_Index({kBlockIndexMarker, pos, 0}, b);
        card_.Put(uint64_t{layout::Block_Index_Base(kMode)} * 512, b, sizeof b);
    }

    // The entry of the file in slot (file number slot + 1) starting at pos,
    // stopped; its first GOP there when gop.
    void Put_File(uint32_t slot, uint32_t pos, bool gop) {
        ListEntry e{};
        const std::string n = Name(slot);
        std::memcpy(e.name, n.data(), n.size());
        e.start_pos = pos;
        e.start_code = kStartCodeBase | (slot & 0xFFu);
        std::array<uint8_t, ListEntry::kSize> b{};
        Encode_List_Entry(e, b);
        card_.Put(uint64_t{layout::List_Base(kMode) + slot} * 512, b.data(), b.size());
        if (gop) Put_Gop(pos, e.start_code, slot + 1);
    }

    // The slot the listing gives name, or -1 when it does not list it.
    long Listing_Slot(const std::string &name) {
        const uint32_t counted = Get_File_List(kMode);
        std::vector<std::array<char, 40>> names(counted + 1);
        std::vector<ListItem> items(counted + 1);
        std::vector<uint32_t> slots(counted + 1);
        const uint32_t k =
            Read_File_List(kMode, counted, reinterpret_cast<char(*)[40]>(names.data()),
                           items.data(), slots.data());
        for (uint32_t i = 0; i < k; i++) {
            if (name == std::string(names[i].data(), strnlen(names[i].data(), 40))) return slots[i];
        }
        return -1;
    }
};

// Five files, slots 0 to 4, 100 sectors apart; the stream resumes at
// kZone + 1000 behind the newest GOP (file 5's, at kZone + 990).
struct Case {
    const char *what;
    int index_file;         // the file whose first GOP the block index names; -1: a blank sector
    int no_gop;             // the file whose first GOP is not on the card; -1: none
    bool newest_unstarted;  // file 4 starts at the resume position, with no GOP
    uint32_t looked_up;     // the slot of the file looked up
    bool answered;          // Find_Listed_File answers (1), with the listing's slot
};

const Case kCases[] = {
    {"the newest file, index at the newest chunk", 4, -1, false, 4, true},
    {"an older file", 4, -1, false, 1, true},
    {"the oldest file", 4, -1, false, 0, true},
    {"an index behind the newest: the entries bear the count out", 1, -1, false, 3, true},
    {"a newer file recorded over", 4, 3, false, 1, false},
    {"an older file recorded over does not matter", 4, 0, false, 2, true},
    {"the file itself recorded over", 4, 2, false, 2, false},
    {"the newest file before its first GOP: the older ones", 3, -1, true, 1, true},
    {"the newest file before its first GOP itself", 3, -1, true, 4, false},
    {"an index that names no GOP", -1, -1, false, 2, false},
};

TEST_F(ListedFileTest, AnswersOnlyWhereTheListingsRowIsKnown) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        card_.sectors.clear();
        test::Put_Zone_Table(card_, kStart, kStop);
        const uint32_t resume = kZone + 1000;
        for (uint32_t s = 0; s < 5; s++) {
            const bool unstarted = c.newest_unstarted && s == 4;
            Put_File(s, unstarted ? resume : kZone + 100 * s,
                     !unstarted && static_cast<int>(s) != c.no_gop);
        }
        // The newest GOP, of file 4 (or of file 4's predecessor when
        // file 4 has none), links to the resume position.
        GopHeader newest{};
        newest.start_code = kStartCodeBase | (c.newest_unstarted ? 3u : 4u) | 0x100u;
        newest.c_pos = kZone + 990;
        newest.n_pos = resume;
        newest.list = 5;
        Put_Header(newest);
        Put_Index(c.index_file >= 0 ? kZone + 100 * static_cast<uint32_t>(c.index_file)
                                    : kZone + 50);

        std::array<uint8_t, ListEntry::kSize> entry{};
        uint32_t slot = 12345;
        const int8_t got = Find_Listed_File(kMode, Name(c.looked_up).c_str(), entry.data(), &slot);
        EXPECT_EQ(got, c.answered ? 1 : 0);
        if (got == 1) {
            EXPECT_EQ(static_cast<long>(slot), Listing_Slot(Name(c.looked_up)));
            EXPECT_EQ(slot, c.looked_up);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(entry.data())), Name(c.looked_up));
            EXPECT_EQ(Get_U32(entry.data() + ListEntry::kStartPos), kZone + 100 * c.looked_up);
        }
    }
}

TEST_F(ListedFileTest, NamesItDoesNotListOrCannotTake) {
    for (uint32_t s = 0; s < 3; s++) Put_File(s, kZone + 100 * s, true);
    Put_Index(kZone + 200);
    std::array<uint8_t, ListEntry::kSize> entry{};
    uint32_t slot = 0;
    for (const std::string &n : {std::string("R01_20260102_00000"), std::string("R01_absent"),
                                 Name(1) + "x", std::string(), std::string(40, 'R')}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(Find_Listed_File(kMode, n.c_str(), entry.data(), &slot), 0);
    }
    EXPECT_EQ(Find_Listed_File(kMode, nullptr, entry.data(), &slot), 0);
    EXPECT_EQ(Find_Listed_File(kMode, Name(1).c_str(), nullptr, &slot), 0);
    EXPECT_EQ(Find_Listed_File(kMode, Name(1).c_str(), entry.data(), nullptr), 0);
    EXPECT_EQ(Find_Listed_File(4, Name(1).c_str(), entry.data(), &slot), 0);
    EXPECT_EQ(Find_Listed_File(kMode, Name(1).c_str(), entry.data(), &slot), 1);
    EXPECT_EQ(slot, 1u);
}

TEST_F(ListedFileTest, FailedReadIsNoAnswer) {
    for (uint32_t s = 0; s < 3; s++) Put_File(s, kZone + 100 * s, true);
    Put_Index(kZone + 200);
    std::array<uint8_t, ListEntry::kSize> entry{};
    uint32_t slot = 0;
    // The first GOP of the newest file cannot be read.
    card_.bad_sectors.insert(kZone + 200);
    EXPECT_EQ(Find_Listed_File(kMode, Name(0).c_str(), entry.data(), &slot), 0);
    // The entry looked up cannot be read whole.
    card_.bad_sectors = {layout::List_Base(kMode) + 1};
    EXPECT_EQ(Find_Listed_File(kMode, Name(1).c_str(), entry.data(), &slot), 0);
    card_.bad_sectors.clear();
    EXPECT_EQ(Find_Listed_File(kMode, Name(1).c_str(), entry.data(), &slot), 1);
}

}  // namespace
}  // namespace vok
