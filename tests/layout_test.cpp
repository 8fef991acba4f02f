// Card map and the fixed records: positions and byte-exact encodings.
#include <gtest/gtest.h>

#include "vok/records/coding.h"
#include "vok/records/layout.h"
#include "vok/state.h"

namespace vok {
namespace {

// Pins the sector numbers of the card map and the bytes of the zone table, card header and block
// index entry. Encoders are checked against literal bytes or offsets and decoders run on the
// encoded buffer, so an error made alike in both directions still shows. The tests that use the
// shared Zone_State reset the library first, since their results depend on its start values.
TEST(LayoutTest, RegionLookups) {
    EXPECT_EQ(layout::Block_Index_Base(0), 340002u);
    EXPECT_EQ(layout::Block_Index_Base(3), 343032u);
    EXPECT_EQ(layout::List_Base(1), 363052u);                             // entry 0 of mode 1
    EXPECT_EQ(layout::List_Base(3) + layout::kListEntries - 1, 393071u);  // entry 9999 of mode 3
    EXPECT_FALSE(layout::Valid_Mode(4));
}

TEST(LayoutTest, BlockIndexSectorCutsZonesIn200000SectorChunks) {
    Library_Testing_Reset();
    // The lookup measures from the zone start held in the shared state. Bases lie 1010 sectors
    // apart, so mode 2 begins at 340002 + 2 * 1010 = 342022; offset 399999 / 200000 gives chunk 1
    // and sector 342023, and 400000 gives chunk 2.
    Zone_State().zone_start[2] = 18680000;
    EXPECT_EQ(Block_Index_Sector(2, Zone_State().zone_start[2] + 399999), 342023u);
    EXPECT_EQ(Block_Index_Sector(2, Zone_State().zone_start[2] + 400000), 342024u);
    // Takes back the zone start set above, so later tests do not inherit it.
    Library_Testing_Reset();
}

TEST(LayoutTest, ZoneBoundsStartValues) {
    Library_Testing_Reset();
    EXPECT_EQ(Zone_State().zone_start[0], 400000u);
    for (uint32_t m = 1; m < 4; m++) EXPECT_EQ(Zone_State().zone_start[m], 0u);
    for (uint32_t m = 0; m < 4; m++) EXPECT_EQ(Zone_State().zone_stop[m], 0u);
}

TEST(LayoutTest, ZoneTableBytesAreLittleEndianAtTheirOffsets) {
    // The initialiser goes by position: magic, a start and stop pair for each mode, four ratio
    // bytes, one more word and the magic again. Eight bounds of four bytes follow the first magic,
    // so the last stop lies at 4 + 7 * 4 = 32 and the ratios begin at 36.
    ZoneTable t{kZoneTableMagic, 400000,   6220000, 6230000, 18670000, 18680000, 28010000,
                28020000,        31100000, 2,       4,       3,        1,        0,
                kZoneTableMagic};
    uint8_t b[ZoneTable::kSize];
    Encode_Zone_Table(t, b);
    const uint8_t head[] = {0xcd, 0xab, 0xcd, 0xab, 0x80, 0x1a, 0x06, 0x00};  // magic, 400000
    EXPECT_EQ(0, memcmp(b, head, sizeof head));
    EXPECT_EQ(Get_U32(b + 32), 31100000u);
    EXPECT_EQ(b[36], 2);
    EXPECT_EQ(b[37], 4);
    EXPECT_EQ(b[38], 3);
    EXPECT_EQ(b[39], 1);
    EXPECT_EQ(Get_U32(b + 40), 0u);
    EXPECT_EQ(Get_U32(b + 44), kZoneTableMagic);
    ZoneTable back = Decode_Zone_Table(b);
    EXPECT_EQ(back.parking_stop, 28010000u);
    EXPECT_EQ(Zone_Table_Start(back, 3), 28020000u);
    EXPECT_EQ(Zone_Table_Stop(back, 1), 18670000u);
    EXPECT_EQ(back.manual_ratio, 1);
}

TEST(LayoutTest, ZoneBoundsOfATableByMode) {
    const ZoneTable t{kZoneTableMagic, 400000,   6220000, 6230000, 18670000, 18680000, 28010000,
                      28020000,        31100000, 2,       4,       3,        1,        0,
                      kZoneTableMagic};
    const uint32_t starts[] = {400000, 6230000, 18680000, 28020000};
    const uint32_t stops[] = {6220000, 18670000, 28010000, 31100000};
    // Both arrays hold four entries, so a larger kModeCount would need them extended.
    for (uint32_t m = 0; m < layout::kModeCount; m++) {
        SCOPED_TRACE(m);
        EXPECT_EQ(Zone_Table_Start(t, m), starts[m]);
        EXPECT_EQ(Zone_Table_Stop(t, m), stops[m]);
    }
}

TEST(LayoutTest, CardHeaderFieldsAtTheirOffsets) {
    // Zeroed first, because the copies below bring no terminators and the checks expect zero bytes
    // after the short texts.
    CardHeader h{};
    memcpy(h.name, "NAME", 4);
    memcpy(h.company, "01234567890123456789", 20);  // full field, no terminator
    memcpy(h.model, "MODEL", 5);
    memcpy(h.serial, "SER", 3);
    h.layout_flag = 1;
    uint8_t b[CardHeader::kSize];
    Encode_Card_Header(h, b);
    EXPECT_EQ(0, memcmp(b + 0, "NAME\0", 5));
    EXPECT_EQ(0, memcmp(b + 12, "01234567890123456789", 20));
    // The byte after the full company field (12 + 20 = 32) is still zero, so the text did not
    // spill over.
    EXPECT_EQ(b[32], 0);
    EXPECT_EQ(b[54], 1);
    EXPECT_EQ(0, memcmp(b + 55, "MODEL", 5));
    EXPECT_EQ(0, memcmp(b + 75, "SER", 3));
    CardHeader back = Decode_Card_Header(b);
    EXPECT_EQ(0, memcmp(&back, &h, sizeof h));
}

TEST(LayoutTest, BlockIndexEntryBytes) {
    uint8_t b[BlockIndexEntry::kSize];
    // Three little-endian words: 0x01020304 is stored as 4, 3, 2, 1.
    Encode_Block_Index({kBlockIndexMarker, 0x01020304, 0}, b);
    const uint8_t want[] = {0xcc, 0xcc, 0xcc, 0xcc, 4, 3, 2, 1, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(b, want, sizeof want));
    EXPECT_EQ(Decode_Block_Index(b).position, 0x01020304u);
}

}  // namespace
}  // namespace vok
