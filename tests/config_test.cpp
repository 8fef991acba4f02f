// Configuration blob store: the slot record, reads, writes, repair, the
// four configuration commands and their behaviour under card faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/card_fixture.h"
#include "tests/support/cli.h"
#include "tests/support/memcard.h"
#include "vok/card/io.h"
#include "vok/maint/config_slot.h"
#include "vok/records/coding.h"
#include "vok/vok.h"
#include "vokctl/commands.h"
#include "vokctl/config_commands.h"

namespace vok {
namespace {

using test::Capture_Stdout;
using test::HostRoot;
using test::MemCard;
using test::MemCardScope;
using test::Run_Vokctl;
using test::Split_Lines;
using Bytes = std::vector<uint8_t>;

// The slots start 2560 bytes apart, five sectors, while a slot fills four of them. Sector 393086
// lies between the two and belongs to neither, which is why a test can check it for an overrun of
// slot A.
constexpr uint64_t kSlotAPos = 201257984;  // sector 393082
constexpr uint64_t kSlotBPos = 201260544;  // sector 393087
// Eight header bytes, magic then length, followed by 2040 bytes of data.
constexpr size_t kSlot = 2048;
constexpr uint32_t kMagic = 0x0ABCDEF0;

// The positions above are written out as plain numbers and checked here against the library's
// sector constants. If the layout moves, the build stops instead of the tests inspecting the wrong
// part of the card.
static_assert(kSlotAPos == uint64_t{layout::kConfigSlotA} * 512);
static_assert(kSlotBPos == uint64_t{layout::kConfigSlotB} * 512);

// A slot image built by hand: magic, length, data area byte i = seed + i.
Bytes Slot_Image(uint32_t magic, uint32_t length, uint8_t seed) {
    // The data pattern wraps at 256: with seed 0x40, img[8] is 0x40 and img[200] is 0x40 + 192,
    // which is stored as 0. Different seeds therefore give images that differ in each data byte,
    // so a comparison shows which slot an image came from.
    Bytes img(kSlot);
    Put_U32(img.data(), magic);
    Put_U32(img.data() + 4, length);
    for (size_t i = 8; i < kSlot; i++) img[i] = static_cast<uint8_t>(seed + i - 8);
    return img;
}

// Steps by 7 where Slot_Image steps by 1, so blob bytes stand out from the filler of a hand-made
// slot. Blob(3, 1) is 1, 8, 15; the pattern repeats after 256 bytes.
Bytes Blob(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + 7 * i);
    return b;
}

// Letters only, for blobs that the config command prints: with 'A' the text runs A to Z and starts
// over at byte 26. No line end or NUL occurs in it, so the printed output can be compared as one
// string.
Bytes Text_Blob(size_t n, char first) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(first + i % 26);
    return b;
}

uint32_t Magic_Of(const Bytes &img) { return Get_U32(img.data()); }
uint32_t Length_Of(const Bytes &img) { return Get_U32(img.data() + 4); }
// Takes offsets within the data area, from included and to excluded, and skips the 8 header bytes
// itself. The upper limit for to is 2040; beyond that the range would run off the image.
Bytes Data_Of(const Bytes &img, size_t from, size_t to) {
    return Bytes(img.begin() + 8 + static_cast<long>(from),
                 img.begin() + 8 + static_cast<long>(to));
}

// Runs vokctl in-process with words after the program name.
int Run_In_Process(std::vector<std::string> words, std::string *out) {
    // words is taken by value because the program name is put in front of it. This has to come
    // before argv is filled: the insert moves the strings and would leave earlier pointers
    // dangling.
    words.insert(words.begin(), "vokctl");
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    // The closing null is what a main function may expect at argv[argc]. It is not counted in the
    // argc passed below, which comes from words.size().
    argv.push_back(nullptr);
    int status = 0;
    *out = Capture_Stdout(
        [&] { status = vokctl::Vokctl_Main(static_cast<int>(words.size()), argv.data()); });
    // This is the plain return value, so a failed command shows up as -1 here, while tests that go
    // through Run_Vokctl see the same failure as exit status 255.
    return status;
}

// Fixture with an in-memory card large enough to reach slot B, which ends at byte 201262592. Tests
// prepare slots directly through Put_A and Put_B or through the library, make library calls while
// a MemCardScope is alive, and then compare the raw images from A and B.
class ConfigTest : public test::CardTest {
  protected:
    ConfigTest() : CardTest(256 * test::kMiB) {}

    // Returns a copy, so an image taken before a write can be compared with the card afterwards.
    Bytes A() const { return card_.Get(kSlotAPos, kSlot); }
    Bytes B() const { return card_.Get(kSlotBPos, kSlot); }
    void Put_A(const Bytes &img) { card_.Put(kSlotAPos, img.data(), img.size()); }
    void Put_B(const Bytes &img) { card_.Put(kSlotBPos, img.data(), img.size()); }
    // An initialised card holding blob in slot A, slot B valid and empty.
    void Store_Directly(const Bytes &blob) {
        // The blob may have at most 2040 bytes, or the copy below runs past the image. Behind the
        // blob the data area keeps the 0x40 pattern, so a read that returned too much would show
        // bytes that are not zero.
        Bytes a = Slot_Image(kMagic, static_cast<uint32_t>(blob.size()), 0x40);
        std::memcpy(a.data() + 8, blob.data(), blob.size());
        Put_A(a);
        Put_B(Slot_Image(kMagic, 0, 0x90));
    }
    // Reads the blob with the given capacity; the result and what came back.
    bool Read_Blob(Bytes *out, uint32_t capacity = 2048) {
        // The 0xEE fill marks bytes the read did not touch. len goes in as the capacity and comes
        // back as the blob length; after a refused read, out keeps its full capacity and is not
        // cut down.
        out->assign(capacity, 0xEE);
        uint32_t len = capacity;
        bool ok = Config_Slot_Read(out->data(), &len);
        if (ok) out->resize(len);
        return ok;
    }
};

// ---------------------------------------------------------------------------
// The record.

TEST(ConfigSlotRecord, EncodesLittleEndianAtPinnedOffsets) {
    ConfigSlot s{};
    s.magic = kConfigSlotMagic;
    // Four different bytes, so a swapped byte order cannot pass unnoticed: the image must hold 04
    // 03 02 01 at offsets 4 to 7.
    s.length = 0x01020304;
    for (size_t i = 0; i < s.data.size(); i++) s.data[i] = static_cast<uint8_t>(i * 3);
    std::array<uint8_t, ConfigSlot::kSize> img{};
    Encode_Config_Slot(s, img);
    EXPECT_EQ(Bytes(img.begin(), img.begin() + 8),
              (Bytes{0xF0, 0xDE, 0xBC, 0x0A, 0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(img[8], 0);
    EXPECT_EQ(img[9], 3);
    // The last data byte, index 2039, sits at offset 8 + 2039. Its value is 6117 cut to eight
    // bits, 229, which pins the end of the data area as well as its start.
    EXPECT_EQ(img[2047], static_cast<uint8_t>(2039 * 3));
    ConfigSlot back = Decode_Config_Slot(img);
    EXPECT_EQ(back.magic, 0x0ABCDEF0u);
    // This length is far above the 2040 data bytes and still survives the round trip. Decoding
    // does no range check; that is left to Config_Slot_Read.
    EXPECT_EQ(back.length, 0x01020304u);
    EXPECT_EQ(back.data, s.data);
}

// ---------------------------------------------------------------------------
// Never-initialised slot A.

TEST(ConfigCli, NeverInitialisedSlotARefusesWriteButCommandExitsZero) {
    // The tool runs on a card on which no slot has the magic. The store is refused, yet the
    // command exits 0, and the read-back is refused too, so the size shown is the untouched
    // capacity of 2048.
    HostRoot root;
    root.Write_File("host/blob.ini", std::string(100, 'x'));
    auto r = Run_Vokctl(root, {"config_write", root.Path("host/blob.ini").string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.Lines(),
              (std::vector<std::string>{"Read INI Size = 100", "WriteVOKConfig size = 100",
                                        "Check Size 2048"}));
    // Sectors 393082 to 393090 still blank: nothing reached either slot.
    Bytes slots = root.Read_Card(kSlotAPos, kSlotBPos + kSlot - kSlotAPos);
    // The compared range is 4608 bytes: both slots and the sector between them.
    EXPECT_EQ(slots, Bytes(slots.size(), 0));

    r = Run_Vokctl(root, {"config"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "===== VOK config data [size:0]=====\n");
}

TEST_F(ConfigTest, NeverInitialisedSlotABlocksWritesWithoutWriting) {
    // A single differing bit is enough to make slot A count as uninitialised, so the magic is
    // compared as a whole.
    Put_A(Slot_Image(0x0ABCDEF1, 5, 0x11));  // one bit off the magic
    Put_B(Slot_Image(kMagic, 5, 0x22));      // a valid B does not help
    MemCardScope scope(card_);
    card_.Start_Log();
    Bytes blob = Blob(50, 1);
    EXPECT_FALSE(Config_Slot_Write(blob.data(), 50));
    EXPECT_EQ(card_.writes, 0);
    // One open is expected even though the write is refused, since slot A has to be read before
    // its magic can be judged. The close must follow on this early way out as well.
    EXPECT_EQ(card_.opens, 1);
    EXPECT_EQ(card_.closes, 1);
    Bytes got;
    EXPECT_FALSE(Read_Blob(&got));  // slot B is never served
    EXPECT_EQ(card_.closes, card_.opens);
}

// ---------------------------------------------------------------------------
// Repair.

TEST_F(ConfigTest, RepairMakesBothSlotsValidForEachCombination) {
    // Each row gives the starting state of the slots, the number of slot writes the repair may
    // make and the direction of the copy. A valid slot is the source for an invalid one, and two
    // valid slots are left alone even when their contents differ.
    struct Case {
        const char *what;
        bool a_valid, b_valid;
        int writes;
        bool a_from_b, b_from_a;
    };
    const Case cases[] = {
        {"both valid", true, true, 0, false, false},
        {"only A valid", true, false, 1, false, true},
        {"only B valid", false, true, 1, true, false},
        {"neither valid", false, false, 2, false, false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        // Library state from the previous case is dropped and a new card is used, so the counts
        // below belong to one case.
        test::Reset_Library();
        MemCard c(256 * test::kMiB);
        // Lengths 30 and 40 and the two seeds make the images distinct. A copy in the wrong
        // direction would fail the comparisons below instead of giving an equal result by chance.
        Bytes a = Slot_Image(tc.a_valid ? kMagic : 0xFFFFFFFF, 30, 0x10);
        Bytes b = Slot_Image(tc.b_valid ? kMagic : 0x12345678, 40, 0x80);
        c.Put(kSlotAPos, a.data(), kSlot);
        c.Put(kSlotBPos, b.data(), kSlot);
        MemCardScope scope(c);
        c.Start_Log();
        EXPECT_TRUE(Config_Slot_Repair());
        EXPECT_EQ(c.writes, tc.writes);
        EXPECT_EQ(c.flushes, tc.writes);  // every write flushed
        EXPECT_EQ(c.opens, 1);
        EXPECT_EQ(c.closes, 1);
        Bytes new_a = c.Get(kSlotAPos, kSlot), new_b = c.Get(kSlotBPos, kSlot);
        EXPECT_EQ(Magic_Of(new_a), kMagic);
        EXPECT_EQ(Magic_Of(new_b), kMagic);
        if (tc.a_valid && tc.b_valid) {
            EXPECT_EQ(new_a, a);
            EXPECT_EQ(new_b, b);
        } else if (tc.b_from_a) {
            EXPECT_EQ(new_a, a);
            EXPECT_EQ(new_b, a);
        } else if (tc.a_from_b) {
            EXPECT_EQ(new_a, b);
            EXPECT_EQ(new_b, b);
        } else {
            // Empty blob over slot A's old data area, the same image in both.
            EXPECT_EQ(Length_Of(new_a), 0u);
            // Initialising replaces the header and leaves the old data bytes in place; length 0 is
            // what keeps them from being read as a blob.
            EXPECT_EQ(Data_Of(new_a, 0, 2040), Data_Of(a, 0, 2040));
            EXPECT_EQ(new_b, new_a);
            // Slot B is written before slot A.
            ASSERT_EQ(c.Write_Count(), 2u);
            // With this order, a repair that stops after its first write leaves slot B valid and
            // slot A not. The next repair then meets the "only B valid" case and completes slot A
            // by a copy.
            EXPECT_EQ(c.log[0].pos, kSlotBPos);
        }
        // Repairing again changes nothing.
        c.Start_Log();
        EXPECT_TRUE(Config_Slot_Repair());
        EXPECT_EQ(c.writes, 0);
    }
}

TEST_F(ConfigTest, RepairedBlankCardShowsEmptyBlobAndAcceptsWrites) {
    MemCardScope scope(card_);
    // Without this repair the write further down would be refused, because slot A of a blank card
    // lacks the magic.
    ASSERT_TRUE(Config_Slot_Repair());
    Bytes a = A(), b = B();
    EXPECT_EQ(Magic_Of(a), kMagic);
    EXPECT_EQ(Length_Of(a), 0u);
    EXPECT_EQ(Magic_Of(b), kMagic);
    EXPECT_EQ(Length_Of(b), 0u);
    std::string out;
    EXPECT_EQ(Run_In_Process({"config"}, &out), 0);
    EXPECT_EQ(out, "===== VOK config data [size:0]=====\n");
    Bytes blob = Blob(12, 9);
    EXPECT_TRUE(Config_Slot_Write(blob.data(), 12));
    Bytes got;
    ASSERT_TRUE(Read_Blob(&got));
    EXPECT_EQ(got, blob);
}

TEST_F(ConfigTest, RepairReportsEveryFailedTransferAndClosesTheCard) {
    enum Start { kNone, kOnlyA, kOnlyB };
    struct Case {
        const char *what;
        Start start;
        void (*arm)(MemCard &);
    };
    // The fault numbers count transfers from 1 and depend on the order inside the repair: it reads
    // slot B first and slot A second, and when neither is valid it writes B first and A second. A
    // copy is a single write, so it is number 1 in either direction. If the repair changes its
    // order, these numbers must change with it. The short read of 8 bytes delivers a full header
    // and must still count as a failure.
    const Case cases[] = {
        {"card does not open", kNone, [](MemCard &c) { c.fail_open = true; }},
        {"slot B unreadable", kOnlyA, [](MemCard &c) { c.fail_read_at = 1; }},
        {"slot A unreadable", kOnlyB, [](MemCard &c) { c.fail_read_at = 2; }},
        {"slot A read short", kNone, [](MemCard &c) { c.short_read_at = 2, c.short_bytes = 8; }},
        {"copy to A fails", kOnlyB, [](MemCard &c) { c.fail_write_at = 1; }},
        {"copy to B torn", kOnlyA, [](MemCard &c) { c.short_write_at = 1, c.short_bytes = 4; }},
        {"init of A fails", kNone, [](MemCard &c) { c.fail_write_at = 2; }},
        {"init of B fails", kNone, [](MemCard &c) { c.fail_write_at = 1; }},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        test::Reset_Library();
        MemCard c(256 * test::kMiB);
        // kNone leaves both slots without the magic, which is what leads to the two initialising
        // writes that the last two rows break.
        if (tc.start == kOnlyA) {
            Bytes a = Slot_Image(kMagic, 3, 1);
            c.Put(kSlotAPos, a.data(), kSlot);
        } else if (tc.start == kOnlyB) {
            Bytes b = Slot_Image(kMagic, 3, 1);
            c.Put(kSlotBPos, b.data(), kSlot);
        }
        tc.arm(c);
        MemCardScope scope(c);
        EXPECT_FALSE(Config_Slot_Repair());
        // Holds for the failed open as well as for errors in the middle of the repair: no error
        // path may leave the card open.
        EXPECT_EQ(c.closes, c.opens);
    }
}

// When slot B cannot be initialised, slot A still is, the result says the
// repair is incomplete, and a second repair completes it.
TEST_F(ConfigTest, RepairWithFailedSlotBInitStillInitialisesAAndReportsFailure) {
    card_.fail_write_at = 1;
    MemCardScope scope(card_);
    EXPECT_FALSE(Config_Slot_Repair());
    EXPECT_EQ(Magic_Of(A()), kMagic);
    EXPECT_NE(Magic_Of(B()), kMagic);
    // Zero switches the fault off. Slot A is valid by now, so the second repair copies A over B,
    // which is why the two images must be equal afterwards.
    card_.fail_write_at = 0;
    EXPECT_TRUE(Config_Slot_Repair());
    EXPECT_EQ(B(), A());
}

// ---------------------------------------------------------------------------
// Writes and reads.

TEST_F(ConfigTest, SecondBlobInAFirstBlobsImageInB) {
    MemCardScope scope(card_);
    ASSERT_TRUE(Config_Slot_Repair());
    Bytes x = Blob(300, 0x31), y = Blob(200, 0x77);
    ASSERT_TRUE(Config_Slot_Write(x.data(), 300));
    // Has to be taken between the two writes. The write of y first copies slot A, still holding x,
    // into slot B and then puts y into slot A; the snapshot is what slot B must equal in full,
    // header and old tail included.
    Bytes a_after_x = A();
    ASSERT_TRUE(Config_Slot_Write(y.data(), 200));
    EXPECT_EQ(B(), a_after_x);
    Bytes got;
    ASSERT_TRUE(Read_Blob(&got));
    EXPECT_EQ(got, y);
    EXPECT_EQ(Length_Of(A()), 200u);
}

TEST_F(ConfigTest, ShortBlobOverLongerKeepsOldTailButReadsOnlyNewBytes) {
    MemCardScope scope(card_);
    ASSERT_TRUE(Config_Slot_Repair());
    // The write changes the slot image in place. After 100 old bytes and then 10 new ones, the
    // data area holds the new bytes at 0 to 9 and the old ones at 10 to 99, and the length of 10
    // is what hides the rest from readers.
    Bytes old_blob = Blob(100, 0x05), new_blob = Blob(10, 0xA0);
    ASSERT_TRUE(Config_Slot_Write(old_blob.data(), 100));
    ASSERT_TRUE(Config_Slot_Write(new_blob.data(), 10));
    Bytes a = A();
    EXPECT_EQ(Length_Of(a), 10u);
    EXPECT_EQ(Data_Of(a, 0, 10), new_blob);
    EXPECT_EQ(Data_Of(a, 10, 100), Bytes(old_blob.begin() + 10, old_blob.end()));

    Bytes buf(2048, 0xEE);
    uint32_t len = 2048;
    ASSERT_TRUE(Config_Slot_Read(buf.data(), &len));
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 10), new_blob);
    EXPECT_EQ(buf[10], 0xEE);  // nothing past the blob is copied out
}

TEST_F(ConfigTest, ReadRefusesLengthsOverTheDataAreaOrAtTheCapacity) {
    struct Case {
        uint32_t stored;
        uint32_t capacity;
        bool readable;
    };
    // Two conditions must both hold: the stored length is at most 2040, and it is below the
    // capacity. So 99 fits a capacity of 100 but 100 does not, and 2041 is refused even when the
    // caller offers 4096 bytes.
    const Case cases[] = {
        {0, 2048, true},     {2040, 2048, true},        {2041, 2048, false},
        {2048, 2048, false}, {0xFFFFFFFF, 2048, false}, {100, 100, false},
        {99, 100, true},     {2040, 4096, true},        {2041, 4096, false},
    };
    MemCardScope scope(card_);
    for (const Case &tc : cases) {
        SCOPED_TRACE(::testing::Message() << "stored " << tc.stored << " capacity " << tc.capacity);
        Bytes img = Slot_Image(kMagic, tc.stored, 0x33);
        // Replaces slot A on the same card without resetting the library, so each read has to take
        // the length from the card as it is now.
        Put_A(img);
        Bytes buf(tc.capacity, 0xEE);
        uint32_t len = tc.capacity;
        bool ok = Config_Slot_Read(buf.data(), &len);
        EXPECT_EQ(ok, tc.readable);
        if (ok) {
            EXPECT_EQ(len, tc.stored);
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + tc.stored), Data_Of(img, 0, tc.stored));
        } else {
            // A refused read changes neither the length nor the buffer. Callers see the result of
            // this: WriteVOKConfig prints the unchanged capacity as its check size.
            EXPECT_EQ(len, tc.capacity);
            EXPECT_EQ(buf, Bytes(tc.capacity, 0xEE));
        }
    }
    EXPECT_EQ(card_.closes, card_.opens);
}

TEST_F(ConfigTest, WriteOver2048RefusedBeforeTheCardIsTouched) {
    MemCardScope scope(card_);
    ASSERT_TRUE(Config_Slot_Repair());
    card_.Start_Log();
    Bytes big = Blob(4096, 1);
    EXPECT_FALSE(Config_Slot_Write(big.data(), 2049));
    // The largest 32-bit length must be caught by a plain comparison. Adding the 8 header bytes
    // first would wrap it round to 7 and let it through.
    EXPECT_FALSE(Config_Slot_Write(big.data(), 0xFFFFFFFF));
    EXPECT_EQ(card_.opens, 0);
    EXPECT_EQ(card_.transfers, 0);

    // 2048 is accepted: 2040 bytes stored, a length that cannot be read.
    EXPECT_TRUE(Config_Slot_Write(big.data(), 2048));
    Bytes a = A();
    EXPECT_EQ(Length_Of(a), 2048u);
    // The copy stops at the end of the data area although the header records the full 2048.
    EXPECT_EQ(Data_Of(a, 0, 2040), Bytes(big.begin(), big.begin() + 2040));
    Bytes got;
    EXPECT_FALSE(Read_Blob(&got));
    // The slot after slot A is not overrun.
    EXPECT_TRUE(card_.Is_Zero(kSlotAPos + kSlot, 512));
}

TEST_F(ConfigTest, WriteIsBackupFlushPrimaryFlush) {
    Bytes old_blob = Blob(64, 0x21);
    Store_Directly(old_blob);
    // Taken before the write, since this image is what the backup must contain.
    Bytes old_a = A();
    MemCardScope scope(card_);
    card_.Start_Log();
    Bytes blob = Blob(70, 0x55);
    ASSERT_TRUE(Config_Slot_Write(blob.data(), 70));
    ASSERT_EQ(card_.Write_Count(), 2u);
    // The log holds writes and flushes; the read of slot A that the backup needs leaves no entry.
    // The flush between the two writes is essential: the old image must be on the card before slot
    // A is overwritten, or a power cut could cost both copies.
    ASSERT_EQ(card_.log.size(), 4u);
    EXPECT_EQ(card_.log[0].kind, test::CardEvent::kWrite);
    EXPECT_EQ(card_.log[0].pos, kSlotBPos);
    EXPECT_EQ(card_.log[0].data, old_a);
    EXPECT_EQ(card_.log[1].kind, test::CardEvent::kFlush);
    EXPECT_EQ(card_.log[2].kind, test::CardEvent::kWrite);
    EXPECT_EQ(card_.log[2].pos, kSlotAPos);
    EXPECT_EQ(card_.log[3].kind, test::CardEvent::kFlush);
    EXPECT_EQ(card_.closes, 1);

    // A power cut after the backup write: slot A untouched, old blob served.
    MemCard cut = card_.Image_After(1);
    // Library calls from here on go to the cut image instead of card_.
    MemCardScope cut_scope(cut);
    Bytes got;
    ASSERT_TRUE(Read_Blob(&got));
    EXPECT_EQ(got, old_blob);
    EXPECT_EQ(cut.Get(kSlotBPos, kSlot), old_a);
}

TEST_F(ConfigTest, FailedOrTornTransfersLeaveTheOldBlobReadable) {
    struct Case {
        const char *what;
        void (*arm)(MemCard &);
        int writes_expected;  // writes attempted
        bool b_is_old_a;      // slot B already holds the old image
    };
    // In a write, unlike in a repair, the first read is slot A. Write 1 is the backup to slot B
    // and write 2 the new image for slot A. A read of 2047 out of 2048 bytes counts as failed, and
    // writes that fail or are lost still count as attempts.
    const Case cases[] = {
        {"card does not open", [](MemCard &c) { c.fail_open = true; }, 0, false},
        {"slot A read fails", [](MemCard &c) { c.fail_read_at = 1; }, 0, false},
        {"slot A read short", [](MemCard &c) { c.short_read_at = 1, c.short_bytes = 2047; }, 0,
         false},
        {"seek for slot A read fails", [](MemCard &c) { c.fail_seek_at = 1; }, 0, false},
        {"slot B write fails", [](MemCard &c) { c.fail_write_at = 1; }, 1, false},
        {"slot B write torn", [](MemCard &c) { c.short_write_at = 1, c.short_bytes = 1024; }, 1,
         false},
        {"slot A write fails", [](MemCard &c) { c.fail_write_at = 2; }, 2, true},
        {"power cut before slot A", [](MemCard &c) { c.cut_after_writes = 1; }, 2, true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        test::Reset_Library();
        MemCard c(256 * test::kMiB);
        Bytes old_blob = Blob(80, 0x61);
        Bytes old_a = Slot_Image(kMagic, 80, 0);
        std::memcpy(old_a.data() + 8, old_blob.data(), 80);
        Bytes old_b = Slot_Image(kMagic, 0, 0x90);
        c.Put(kSlotAPos, old_a.data(), kSlot);
        c.Put(kSlotBPos, old_b.data(), kSlot);
        tc.arm(c);
        MemCardScope scope(c);
        Bytes blob = Blob(90, 0x13);
        std::string out = Capture_Stdout([&] { EXPECT_FALSE(Config_Slot_Write(blob.data(), 90)); });
        EXPECT_EQ(c.writes, tc.writes_expected);
        EXPECT_EQ(c.closes, c.opens);
        // The promise common to all rows: whatever goes wrong, slot A keeps its old image. Slot B
        // is compared where its state is certain; after a failed or torn backup its content is
        // left open.
        EXPECT_EQ(c.Get(kSlotAPos, kSlot), old_a);
        if (tc.b_is_old_a) {
            EXPECT_EQ(c.Get(kSlotBPos, kSlot), old_a);
        }
        if (tc.writes_expected == 0) {
            EXPECT_EQ(c.Get(kSlotBPos, kSlot), old_b);
        }
        // Recognises the case by its text, so renaming that row means changing this string too.
        // The captured message comes from the read routine and ends in a space before the line
        // end.
        bool seek_case = std::string(tc.what) == "seek for slot A read fails";
        EXPECT_EQ(out, seek_case ? "Fs_Read lseek64 error \n" : "");

        // Read faults are cleared so that the old blob can be read back. Write faults may stay, as
        // reading writes nothing.
        c.fail_open = false;
        c.fail_read_at = c.short_read_at = c.fail_seek_at = 0;
        Bytes buf(2048);
        uint32_t len = 2048;
        ASSERT_TRUE(Config_Slot_Read(buf.data(), &len));
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), old_blob);
    }
}

// A flush that fails means the data may not be on the card: the write is a
// failure, and a failed backup flush stops before slot A is rewritten.
TEST(ConfigFlush, FailedFlushFailsTheWriteAndSparesSlotA) {
    test::Reset_Library();
    HostRoot root(256 * test::kMiB, false);
    Bytes old_a = Slot_Image(kMagic, 4, 0x41);
    root.Write_Card(kSlotAPos, old_a.data(), kSlot);
    // Static so that the lambda below can count without capturing anything. It is set to 0
    // separately because a static keeps its value if the test runs again in the same process.
    static int flush_calls = 0;
    flush_calls = 0;
    // The real Linux operations with the flush alone replaced: the data does arrive in the image
    // file, and just the report of the flush says otherwise.
    CardOps ops = Linux_Card_Ops();
    ops.flush = [](int) {
        flush_calls++;
        return -1;
    };
    ASSERT_EQ(setenv("VOK_ROOT", root.Dir().c_str(), 1), 0);
    Set_Card_Ops(&ops);
    Bytes blob = Blob(20, 3);
    bool wrote = Config_Slot_Write(blob.data(), 20);
    bool repaired = Config_Slot_Repair();  // slot B now valid, copy of A
    // ops is a local object that the library was given by address, so it is taken out again before
    // the test ends.
    Set_Card_Ops(nullptr);
    unsetenv("VOK_ROOT");
    EXPECT_FALSE(wrote);
    EXPECT_TRUE(repaired);  // both valid: nothing to write, nothing to flush
    // One call, from the backup. A second would mean that the write went on to slot A after the
    // failed flush.
    EXPECT_EQ(flush_calls, 1);
    EXPECT_EQ(root.Read_Card(kSlotAPos, kSlot), old_a);
    // The backup itself was written before its flush failed, so slot B holds the copy of slot A.
    // That is also why the repair above found both slots valid.
    EXPECT_EQ(root.Read_Card(kSlotBPos, kSlot), old_a);
}

TEST_F(ConfigTest, WriteVOKConfigPrintsBothSizesAndReportsSuccess) {
    MemCardScope scope(card_);
    ASSERT_TRUE(Config_Slot_Repair());
    Bytes blob = Blob(2048, 1);
    bool r = false;
    std::string out = Capture_Stdout([&] { r = WriteVOKConfig(blob.data(), 77); });
    EXPECT_TRUE(r);
    EXPECT_EQ(out, "WriteVOKConfig size = 77\nCheck Size 77\n");
    // A failed store is still reported as success; the read-back shows the
    // blob that stayed.
    card_.fail_write_at = card_.writes + 1;
    // The write that fails is the backup, the next one after those already counted. Slot A is then
    // not touched, and the read-back finds the earlier 77 bytes.
    out = Capture_Stdout([&] { r = WriteVOKConfig(blob.data(), 2041); });
    EXPECT_TRUE(r);
    EXPECT_EQ(out, "WriteVOKConfig size = 2041\nCheck Size 77\n");
    // A stored length of 2041 cannot be read back: the unchanged capacity
    // is shown.
    card_.fail_write_at = 0;
    out = Capture_Stdout([&] { r = WriteVOKConfig(blob.data(), 2041); });
    EXPECT_TRUE(r);
    EXPECT_EQ(out, "WriteVOKConfig size = 2041\nCheck Size 2048\n");
}

// ---------------------------------------------------------------------------
// The commands.

TEST_F(ConfigTest, ConfigPrintsHeaderThenTextWithLineEnd) {
    // The text has no line end of its own. The command adds one after it, and the 7 in the header
    // counts the stored bytes without it.
    Bytes text = {'a', '=', '1', '\n', 'b', '=', '2'};
    Store_Directly(text);
    MemCardScope scope(card_);
    std::string out;
    EXPECT_EQ(Run_In_Process({"config"}, &out), 0);
    EXPECT_EQ(out, "===== VOK config data [size:7]=====\na=1\nb=2\n");
    EXPECT_EQ(card_.closes, card_.opens);
}

TEST_F(ConfigTest, ConfigWithUnreadableSlotShowsOnlyHeaderAndExitsZero) {
    struct Case {
        const char *what;
        void (*arm)(MemCard &);
    };
    // An empty blob, a card that does not open and a failed read look the same to the user: size 0
    // and no text.
    const Case cases[] = {
        {"empty blob", [](MemCard &) {}},
        {"card does not open", [](MemCard &c) { c.fail_open = true; }},
        {"read fails", [](MemCard &c) { c.fail_read_at = 1; }},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        test::Reset_Library();
        MemCard c(256 * test::kMiB);
        Bytes a = Slot_Image(kMagic, 0, 'q');
        c.Put(kSlotAPos, a.data(), kSlot);
        tc.arm(c);
        MemCardScope scope(c);
        std::string out;
        EXPECT_EQ(Run_In_Process({"config"}, &out), 0);
        EXPECT_EQ(out, "===== VOK config data [size:0]=====\n");
    }
}

TEST_F(ConfigTest, UsageRulesOfTheConfigCommands) {
    struct Case {
        std::vector<std::string> words;
        const char *usage;
    };
    const Case cases[] = {
        {{"config_read"}, "config_copy : wrong param\n"},
        {{"config_read", "a", "b"}, "config_copy : wrong param\n"},
        {{"config_write"}, "config_write : wrong param\n"},
        {{"config_write", "a", "b"}, "config_write : wrong param\n"},
    };
    MemCardScope scope(card_);
    for (const Case &tc : cases) {
        std::string out;
        EXPECT_EQ(Run_In_Process(tc.words, &out), -1);
        EXPECT_EQ(out, tc.usage);
    }
    // The number of words is checked before the card is opened.
    EXPECT_EQ(card_.opens, 0);
    // config and config_erase take any count and read no argument.
    Store_Directly(Blob(3, 'a'));
    std::string out;
    EXPECT_EQ(Run_In_Process({"config", "extra", "words"}, &out), 0);
    EXPECT_EQ(Split_Lines(out)[0], "===== VOK config data [size:3]=====");
    EXPECT_EQ(Run_In_Process({"config_erase", "extra"}, &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(Length_Of(A()), 0u);
}

// config_erase tests no result: a card that refuses both writes still
// exits 0, prints nothing and is left as it was.
TEST_F(ConfigTest, EraseThatCannotWriteExitsZeroAndChangesNothing) {
    struct Case {
        const char *what;
        bool initialised;
        void (*arm)(MemCard &);
    };
    // An erase makes two slot writes, and each begins by reading slot A, so the third row has to
    // spoil read 1 and read 2. In the last row 0 arms the fault instead of switching it off: the
    // cut comes before the first write, so nothing reaches the card.
    const Case cases[] = {
        {"never initialised", false, [](MemCard &) {}},
        {"card does not open", true, [](MemCard &c) { c.fail_open = true; }},
        {"slot A unreadable", true,
         [](MemCard &c) { c.fail_read_at = 1, c.short_read_at = 2, c.short_bytes = 100; }},
        {"every backup write fails", true, [](MemCard &c) { c.cut_after_writes = 0; }},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        test::Reset_Library();
        MemCard c(256 * test::kMiB);
        Bytes a = Slot_Image(tc.initialised ? kMagic : 0, 40, 0x51);
        Bytes b = Slot_Image(tc.initialised ? kMagic : 0, 30, 0x61);
        c.Put(kSlotAPos, a.data(), kSlot);
        c.Put(kSlotBPos, b.data(), kSlot);
        tc.arm(c);
        MemCardScope scope(c);
        std::string out;
        EXPECT_EQ(Run_In_Process({"config_erase"}, &out), 0);
        EXPECT_EQ(out, "");
        EXPECT_EQ(c.Get(kSlotAPos, kSlot), a);
        EXPECT_EQ(c.Get(kSlotBPos, kSlot), b);
        EXPECT_EQ(c.closes, c.opens);
    }
}

TEST_F(ConfigTest, ConfigReadSavesTheBlobOrFails) {
    HostRoot host(0, false);
    std::string file = host.Path("out.ini").string();
    MemCardScope scope(card_);

    // Size 0: -1, and no host file is created.
    ASSERT_TRUE(Config_Slot_Repair());
    std::string out;
    EXPECT_EQ(Run_In_Process({"config_read", file}, &out), -1);
    EXPECT_EQ(out, "===== VOK config data [size:0]=====\n");
    // The size is tested before the host file is opened, so a command that has nothing to save
    // leaves no empty file behind.
    EXPECT_FALSE(std::filesystem::exists(file));

    // A stored blob replaces a longer host file exactly.
    host.Write_File("out.ini", std::string(5000, '#'));
    Bytes blob = Blob(333, 0);
    blob[5] = 0;  // opaque bytes: a NUL inside is saved too
    ASSERT_TRUE(Config_Slot_Write(blob.data(), 333));
    EXPECT_EQ(Run_In_Process({"config_read", file}, &out), 0);
    EXPECT_EQ(out, "===== VOK config data [size:333]=====\n");
    // The old file had 5000 bytes; finding exactly 333 shows that it was cut off and not just
    // overwritten at the front.
    std::string saved = host.Read_File("out.ini");
    EXPECT_EQ(Bytes(saved.begin(), saved.end()), blob);

    // A host file that cannot be created fails the command.
    EXPECT_EQ(Run_In_Process({"config_read", host.Path("no/such/dir/x").string()}, &out), -1);
    // The header is printed before the host file is opened, so it appears even though the command
    // fails.
    EXPECT_EQ(out, "===== VOK config data [size:333]=====\n");

    // A failed card read counts as size 0.
    card_.fail_read_at = card_.reads + 1;
    EXPECT_EQ(Run_In_Process({"config_read", file}, &out), -1);
    EXPECT_EQ(out, "===== VOK config data [size:0]=====\n");
    EXPECT_EQ(card_.closes, card_.opens);
}

TEST_F(ConfigTest, LoadHostFileStopsAtMaxAndMissingFileGivesZero) {
    HostRoot host(0, false);
    host.Write_File("f", std::string(3000, 'z'));
    // One byte more than the limit passed below, as a guard: a 3000-byte file must fill 2048 bytes
    // and leave the last one alone.
    Bytes buf(2049, 0xEE);
    EXPECT_EQ(vokctl::Load_Host_File(buf.data(), 2048, host.Path("f").c_str()), 2048u);
    EXPECT_EQ(buf[2048], 0xEE);
    EXPECT_EQ(vokctl::Load_Host_File(buf.data(), 2048, host.Path("missing").c_str()), 0u);
}

// Host file sizes through the real tool on a card image.
class ConfigCliSizes : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both slots get the magic and length 0. Without it, config_write would be refused by the
        // library, and the size limits of the command could not be seen.
        Bytes empty = Slot_Image(kMagic, 0, 0);
        root.Write_Card(kSlotAPos, empty.data(), kSlot);
        root.Write_Card(kSlotBPos, empty.data(), kSlot);
    }
    HostRoot root;
};

TEST_F(ConfigCliSizes, AcceptsOneTo1023BytesAndRefusesTheRestUntouched) {
    struct Case {
        const char *what;
        long size;  // -1: no file at all
        bool stored;
    };
    // The command's own limit of 1023 bytes is tighter than the 2040 the slot can give back, and
    // an empty file is refused like a missing one.
    const Case cases[] = {
        {"1023 bytes", 1023, true}, {"1 byte", 1, true},    {"1024 bytes", 1024, false},
        {"empty", 0, false},        {"missing", -1, false}, {"3000 bytes", 3000, false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        Bytes before = root.Read_Card(kSlotAPos, kSlotBPos + kSlot - kSlotAPos);
        std::string path = root.Path(std::string("host/") + tc.what).string();
        Bytes text = Text_Blob(tc.size < 0 ? 0 : static_cast<size_t>(tc.size), 'A');
        if (tc.size >= 0)
            root.Write_File(std::string("host/") + tc.what, std::string(text.begin(), text.end()));
        auto r = Run_Vokctl(root, {"config_write", path});
        // Loading stops at 2048, so the 3000-byte file is reported as 2048 and a missing file as
        // 0.
        long loaded = tc.size < 0 ? 0 : std::min<long>(tc.size, 2048);
        std::vector<std::string> expect = {"Read INI Size = " + std::to_string(loaded)};
        if (tc.stored) {
            expect.push_back("WriteVOKConfig size = " + std::to_string(tc.size));
            expect.push_back("Check Size " + std::to_string(tc.size));
        }
        EXPECT_EQ(r.Lines(), expect);
        // The command returns -1, of which an exit status keeps the low eight bits: 255.
        EXPECT_EQ(r.status, tc.stored ? 0 : 255);
        if (!tc.stored) {
            EXPECT_EQ(root.Read_Card(kSlotAPos, kSlotBPos + kSlot - kSlotAPos), before);
            continue;
        }
        r = Run_Vokctl(root, {"config"});
        EXPECT_EQ(r.status, 0);
        // The cases share one card. When the 1-byte blob is stored, 1022 letters of the 1023-byte
        // blob still lie behind it, and the output must show none of them.
        EXPECT_EQ(r.out, "===== VOK config data [size:" + std::to_string(tc.size) + "]=====\n" +
                             std::string(text.begin(), text.end()) + "\n");
    }
}

TEST_F(ConfigCliSizes, EraseLeavesNeitherSlotWithTheOldBlob) {
    std::string blob(500, 'S');
    root.Write_File("host/blob", blob);
    ASSERT_EQ(Run_Vokctl(root, {"config_write", root.Path("host/blob").string()}).status, 0);
    auto r = Run_Vokctl(root, {"config_erase"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // The images show the two writes of an erase. The first stores 2048 zero bytes, long enough to
    // cover the whole data area, while its backup still carries the old blob into slot B. The
    // second stores length 0 and backs up the zeroed slot A over that copy. This is why slot B
    // ends with length 2048 and slot A with 0; one write alone would leave the old blob in slot B.
    Bytes a = root.Read_Card(kSlotAPos, kSlot), b = root.Read_Card(kSlotBPos, kSlot);
    EXPECT_EQ(Magic_Of(a), kMagic);
    EXPECT_EQ(Length_Of(a), 0u);
    EXPECT_EQ(Data_Of(a, 0, 2040), Bytes(2040, 0));
    EXPECT_EQ(Magic_Of(b), kMagic);
    EXPECT_EQ(Length_Of(b), 2048u);
    EXPECT_EQ(Data_Of(b, 0, 2040), Bytes(2040, 0));

    r = Run_Vokctl(root, {"config"});
    EXPECT_EQ(r.out, "===== VOK config data [size:0]=====\n");
    r = Run_Vokctl(root, {"config_read", root.Path("host/out").string()});
    EXPECT_EQ(r.status, 255);
}

TEST_F(ConfigCliSizes, ConfigReadExportsTheStoredBlob) {
    // The 17 bytes include carriage returns, so a text conversion on the way in or out would
    // change the size or the content.
    std::string blob = "[net]\r\nssid=cam\r\n";
    root.Write_File("host/in", blob);
    ASSERT_EQ(Run_Vokctl(root, {"config_write", root.Path("host/in").string()}).status, 0);
    auto r = Run_Vokctl(root, {"config_read", root.Path("host/out").string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "===== VOK config data [size:" + std::to_string(blob.size()) + "]=====\n");
    EXPECT_EQ(root.Read_File("host/out"), blob);
}

}  // namespace
}  // namespace vok
