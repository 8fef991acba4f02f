// Card identity: the header written by a format, the check against the
// unit's identity, and the check command's retries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/card_fixture.h"
#include "tests/support/memcard.h"
#include "vok/base/clock.h"
#include "vok/card/io.h"
#include "vok/maint/identity.h"
#include "vok/vok.h"
#include "vokctl/commands.h"

namespace vok {
namespace {

using test::Capture_Stdout;
using test::MemCard;
using test::MemCardScope;
using test::Split_Lines;

// Byte offset of the header's sector: 340000 sectors of 512 bytes is 174,080,000, well inside the
// 1 GiB card these tests use. T_Check_Detail names the same sector in its read error.
constexpr uint64_t kHeaderPos = 340000ULL * 512;
constexpr const char *kStars = "/**************************************************/";

// Identity_State().identity_info plays two parts here. Set_T_Check copies it to the card, and
// T_Check later compares the card against it. A test that needs the two to differ therefore sets a
// field, writes the header, and then sets the field again before checking.
class IdentityTest : public test::CardTest {
  protected:
    IdentityTest() : CardTest(1ULL << 30) {}

    // Writes a card header through Set_T_Check with the current identity.
    void Write_Header(uint8_t layout_flag = 0) {
        // The scope has to be open around both the opening and the closing of the handle, since it
        // is what puts card_ behind the library's card calls.
        MemCardScope scope(card_);
        int h = Fs_Open_Card();
        bool ok = false;
        Capture_Stdout([&] { ok = Set_T_Check(h, layout_flag); });
        // ASSERT_TRUE returns from the enclosing function, so this helper has to be void. A
        // failure here ends the helper only, not the test that called it.
        ASSERT_TRUE(ok);
        Fs_Close(h);
    }
    // The return value is the captured output, so T_Check's verdict comes back through result.
    // Callers preset that bool to the opposite of what they expect, so a stale value can't pass.
    std::string Check(bool *result) {
        MemCardScope scope(card_);
        return Capture_Stdout([&] { *result = T_Check(); });
    }
    // Clearing the field first removes the tail of a longer old text: "V1" in a 10-byte field
    // leaves eight zeros after it. The copy is capped at width, so a text of exactly that width
    // has no terminator, which one case below depends on.
    void Set_Field(char *field, size_t width, const char *text) {
        memset(field, 0, width);
        memcpy(field, text, strnlen(text, width));
    }
};

TEST_F(IdentityTest, SetTCheckWritesThe85ByteHeaderOnly) {
    // The sector is filled with 0xEE beforehand, so a write reaching past the header would show in
    // the 427 bytes (512 - 85) compared at the end.
    std::vector<uint8_t> junk(512, 0xEE);
    card_.Put(kHeaderPos, junk.data(), junk.size());
    card_.Start_Log();
    {
        MemCardScope scope(card_);
        int h = Fs_Open_Card();
        std::string out = Capture_Stdout([&] { EXPECT_TRUE(Set_T_Check(h, 1)); });
        EXPECT_EQ(out, "Set_T_Check _start\n");
        Fs_Close(h);
    }
    ASSERT_EQ(card_.log.size(), 1u);
    EXPECT_EQ(card_.log[0].pos, kHeaderPos);
    EXPECT_EQ(card_.log[0].data.size(), 85u);
    // The fields are packed without padding: name at 0 (12 bytes), company at 12 (20), date at 32
    // (12), version at 44 (10), layout flag at 54 (1), model at 55 (20) and serial at 75 (10),
    // ending at 85.
    auto b = card_.Get(kHeaderPos, 85);
    EXPECT_EQ(0, memcmp(b.data(), "VOK_STORAGE\0", 12));
    EXPECT_EQ(0, memcmp(b.data() + 12, "Default_Company\0\0\0\0\0", 20));
    EXPECT_EQ(0, memcmp(b.data() + 32, "Default_Day\0", 12));
    EXPECT_EQ(0, memcmp(b.data() + 44, "Default_V\0", 10));
    EXPECT_EQ(b[54], 1);
    EXPECT_EQ(0, memcmp(b.data() + 55, "Default_Model\0", 14));
    EXPECT_EQ(0, memcmp(b.data() + 75, "Default_S\0", 10));
    EXPECT_EQ(card_.Get(kHeaderPos + 85, 427), std::vector<uint8_t>(427, 0xEE));
}

TEST_F(IdentityTest, SetTCheckReportsFailedWrite) {
    // The fault positions count from 1, so this makes the very first write fail.
    card_.fail_write_at = 1;
    MemCardScope scope(card_);
    int h = Fs_Open_Card();
    Capture_Stdout([&] { EXPECT_FALSE(Set_T_Check(h, 0)); });
    EXPECT_EQ(Get_Io_Error(), 1);
}

TEST_F(IdentityTest, MatchingCardPrintsBannerAndSetsMark) {
    Set_Field(Identity_State().identity_info.version, 10, "V9");
    Write_Header();
    Set_Field(Identity_State().identity_info.version, 10,
              "V1");  // versions are shown, not compared
    bool ok = false;
    std::string out = Check(&ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(Identity_State().check_mark, 0xA5);
    // The first block shows the library's own values and the second those read from the card,
    // hence V1 above and V9 below.
    const std::vector<std::string> want = {kStars,
                                           "VOK_LIB Version = V1  ",
                                           "VOK_COMPANY = Default_Company ",
                                           "VOK_DATE = Default_Day",
                                           kStars,
                                           "Set VOK Version = V9 ",
                                           "Company = Default_Company ",
                                           "Date = Default_Day",
                                           kStars,
                                           "T_Check fucntion ok "};
    EXPECT_EQ(Split_Lines(out), want);
    EXPECT_EQ(card_.opens, card_.closes);
}

// A blank card reads as zeros, so its name is the empty text and the check stops at the first
// field. The card must still be closed on that path.
TEST_F(IdentityTest, EmptyCardFailsAtTheName) {
    bool ok = true;
    std::string out = Check(&ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, "FAIL  lib name = VOK_STORAGE    = \nT_Check fucntion fail \n");
    EXPECT_EQ(Identity_State().check_mark, 0);
    EXPECT_EQ(card_.opens, 1);
    EXPECT_EQ(card_.closes, 1);
}

// The fields of the identity check, each case run through both T_Check
// and T_Check_Detail: the card's fields are prefix tests against the
// library's (name, company, date, model, in this order; an empty library
// text matches anything; versions and serials are not compared). T_Check
// prints the line of the first field it fails on, the card's text made
// safe for a terminal (bytes outside printable ASCII and backslashes as
// \xHH); T_Check_Detail names the same field with both texts (quotes
// escaped too) and returns 0 exactly when T_Check passes.
TEST_F(IdentityTest, CheckAndCheckDetailAgreeFieldByField) {
    // The field pointers are taken once, when the table is built, but used after Reset_Library has
    // run for each case. The identity state must therefore keep its address across a reset.
    struct Case {
        const char *what;
        size_t width;  // of the identity_info field changed around the check
        char *field;   // null: none changed
        const char *on_card;
        const char *expected;
        bool write_header;       // false: a blank card
        const char *check_line;  // T_Check's line before its last; empty: the check passes
        // 0 is a pass; 1, 2, 3 and 4 stand for the name, company, date and model, in the order
        // they are compared.
        int detail;              // T_Check_Detail's result
        const char *detail_line;
    };
    // The prefix rule works one way. Library text "Default_Comp" matches a card with
    // "Default_Company" because only its 12 characters are compared; swapped, the card's text ends
    // where the library expects an "a". In the last case the 20-character model has no terminator,
    // so T_Check prints on into the serial, "Default_S", while T_Check_Detail stops at the field's
    // width.
    const Case cases[] = {
        {"blank card", 0, nullptr, "", "", false, "FAIL  lib name = VOK_STORAGE    = ", 1,
         "name \"\" on the card, \"VOK_STORAGE\" in the library"},
        {"matching card", 0, nullptr, "", "", true, "", 0, ""},
        {"card formatted without the identity file", 20, Identity_State().identity_info.company, "",
         "Default_Company", true, "FAIL  lib company = Default_Companypp    = pp", 2,
         "company \"\" on the card, \"Default_Company\" in the library"},
        {"expected company is a prefix of the card's", 20, Identity_State().identity_info.company,
         "Default_Company", "Default_Comp", true, "", 0, ""},
        {"card company is a prefix of the expected", 20, Identity_State().identity_info.company,
         "Default_Comp", "Default_Company", true,
         "FAIL  lib company = Default_Companypp    = Default_Comppp", 2,
         "company \"Default_Comp\" on the card, \"Default_Company\" in the library"},
        {"empty expected text matches anything", 20, Identity_State().identity_info.company,
         "Anything", "", true, "", 0, ""},
        {"date", 12, Identity_State().identity_info.date, "2026-01-01", "2025-01-01", true,
         "FAIL  lib date = 2025-01-01PP    = 2026-01-01PP", 3,
         "date \"2026-01-01\" on the card, \"2025-01-01\" in the library"},
        {"model", 20, Identity_State().identity_info.model, "M1", "M2", true,
         "FAIL  lib model = M2  :    M1", 4, "model \"M1\" on the card, \"M2\" in the library"},
        {"serial is not compared", 10, Identity_State().identity_info.serial, "S1", "S2", true, "",
         0, ""},
        {"bytes a terminal must not get raw", 20, Identity_State().identity_info.model,
         "A\x01\"\\\xff", "B", true, "FAIL  lib model = B  :    A\\x01\"\\x5c\\xff", 4,
         "model \"A\\x01\\x22\\x5c\\xff\" on the card, \"B\" in the library"},
        {"a full field stops at its width", 20, Identity_State().identity_info.model,
         "MMMMMMMMMMMMMMMMMMMM", "N", true,
         "FAIL  lib model = N  :    MMMMMMMMMMMMMMMMMMMMDefault_S", 4,
         "model \"MMMMMMMMMMMMMMMMMMMM\" on the card, \"N\" in the library"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh library and card, so neither the fields nor the open and
        // close counts of the case before carry over.
        test::Reset_Library();
        card_ = MemCard(1ULL << 30);
        // Order matters: the card's text is in place when the header is written, and the library's
        // text replaces it only afterwards.
        if (c.field != nullptr) Set_Field(c.field, c.width, c.on_card);
        if (c.write_header) Write_Header();
        if (c.field != nullptr) Set_Field(c.field, c.width, c.expected);

        bool ok = false;
        const std::vector<std::string> lines = Split_Lines(Check(&ok));
        if (c.check_line[0] == '\0') {
            EXPECT_TRUE(ok);
        } else {
            EXPECT_FALSE(ok);
            // This guards the two indexed reads below. Being an ASSERT, it ends the whole test, so
            // later cases do not run.
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0], c.check_line);
            EXPECT_EQ(lines[1], "T_Check fucntion fail ");
        }

        char line[200];
        // The filler and the -2 match no expected outcome, so a line or result left unset is
        // noticed. A passing case must still store an empty string.
        std::memset(line, 'x', sizeof line);
        int result = -2;
        {
            MemCardScope scope(card_);
            // T_Check_Detail reports through its buffer alone and prints nothing.
            EXPECT_EQ(Capture_Stdout([&] { result = T_Check_Detail(line, sizeof line); }), "");
        }
        EXPECT_EQ(result, c.detail);
        EXPECT_EQ(ok, result == 0) << "T_Check_Detail agrees with T_Check";
        EXPECT_STREQ(line, c.detail_line);
        EXPECT_EQ(card_.opens, card_.closes);
    }
}

// An unreadable card, a card that cannot be opened, and a buffer too small
// for the line: a line all the same, never past the buffer.
TEST_F(IdentityTest, CheckDetailOnFailuresAndSmallBuffers) {
    char line[64];
    {
        MemCardScope scope(card_);
        // Only the first read fails; the blank-card calls further down rely on later reads
        // succeeding.
        card_.fail_read_at = 1;
        EXPECT_EQ(T_Check_Detail(line, sizeof line), -1);
        EXPECT_STREQ(line, "the card header (sector 340000) cannot be read");
        EXPECT_EQ(Get_Io_Error(), 1);
        EXPECT_EQ(card_.opens, card_.closes);
    }
    {
        card_.fail_open = true;
        MemCardScope scope(card_);
        EXPECT_EQ(T_Check_Detail(line, sizeof line), -1);
        EXPECT_STREQ(line, "the card cannot be opened");
        card_.fail_open = false;
    }
    MemCardScope scope(card_);  // blank: the name differs
    // One byte more than the size passed below, so small[10] acts as a guard.
    char small[11];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(T_Check_Detail(small, 10), 1);
    // Nine characters and the terminator fill the 10 bytes allowed.
    EXPECT_STREQ(small, "name \"\" o");
    EXPECT_EQ(small[10], 'x');
    // With size 0 not even a terminator is stored: small[0] keeps the "n" of the previous call.
    // The result is still worked out, as it is for a null buffer.
    EXPECT_EQ(T_Check_Detail(small, 0), 1);
    EXPECT_EQ(small[0], 'n');
    EXPECT_EQ(T_Check_Detail(nullptr, 64), 1);
}

TEST_F(IdentityTest, FullCardFieldPrintsIntoFollowingFieldsButNotPastTheRecord) {
    // Every byte of the header nonzero: the model printed runs on to byte 84.
    std::vector<uint8_t> full(85, 'z');
    // The name is 11 characters in a 12-byte field, so a "z" follows it directly; the prefix
    // comparison still accepts it.
    memcpy(full.data(), "VOK_STORAGE", 11);
    card_.Put(kHeaderPos, full.data(), full.size());
    std::vector<uint8_t> after(427, 'q');
    card_.Put(kHeaderPos + 85, after.data(), after.size());
    // Empty library texts match anything, which lets the check get past company and date and fail
    // at the model.
    Set_Field(Identity_State().identity_info.company, 20, "");
    Set_Field(Identity_State().identity_info.date, 12, "");
    Set_Field(Identity_State().identity_info.model, 20, "M");
    bool ok = true;
    auto lines = Split_Lines(Check(&ok));
    EXPECT_FALSE(ok);
    ASSERT_FALSE(lines.empty());
    // The model starts at byte 55 and the record ends at 85, giving 30 characters. A "q" here
    // would mean the print had run past the record.
    EXPECT_EQ(lines[0], "FAIL  lib model = M  :    " + std::string(30, 'z'));
}

TEST_F(IdentityTest, UnreadableHeaderPrintsRtnZero) {
    card_.fail_read_at = 1;
    bool ok = true;
    EXPECT_EQ(Check(&ok), " rtn = 0  \nT_Check fucntion fail \n");
    EXPECT_FALSE(ok);
    EXPECT_EQ(card_.closes, 1);
    EXPECT_EQ(Get_Io_Error(), 1);
}

TEST_F(IdentityTest, UnopenableCardFailsSilently) {
    card_.fail_open = true;
    bool ok = true;
    EXPECT_EQ(Check(&ok), "");
    EXPECT_FALSE(ok);
}

// A pass sets the mark and a later failure leaves it, so 0xA5 means that some check has passed,
// not that the latest one did.
TEST_F(IdentityTest, MarkSurvivesALaterFailedCheck) {
    Write_Header();
    bool ok = false;
    Check(&ok);
    ASSERT_TRUE(ok);
    Set_Field(Identity_State().identity_info.model, 20, "OtherModel");
    Check(&ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(Identity_State().check_mark, 0xA5);
}

TEST_F(IdentityTest, GettersCopyFixedWidthsOfTheLastHeaderRead) {
    char model[20];
    memset(model, 'x', sizeof model);
    Get_Card_Model(model);
    // Before any header has been read the getter still overwrites the full 20 bytes, with zeros.
    EXPECT_EQ(std::string(model, 20), std::string(20, '\0'));
    Write_Header();
    bool ok = false;
    Check(&ok);
    char company[20], date[12], version[10];
    Get_Card_Model(model);
    Get_Card_Company(company);
    Get_Card_Date(date);
    Get_Card_Version(version);
    // Comparing whole widths shows that the padding is copied too, not just the text up to its
    // terminator.
    EXPECT_EQ(0, memcmp(model, "Default_Model\0\0\0\0\0\0\0", 20));
    EXPECT_EQ(0, memcmp(company, "Default_Company\0\0\0\0\0", 20));
    EXPECT_EQ(0, memcmp(date, "Default_Day\0", 12));
    EXPECT_EQ(0, memcmp(version, "Default_V\0", 10));
}

TEST_F(IdentityTest, SetTIdentityCopiesFiveFieldsNotTheName) {
    CardHeader rec{};
    memcpy(rec.name, "OTHER", 5);
    memcpy(rec.company, "C", 1);
    memcpy(rec.version, "V", 1);
    memcpy(rec.model, "M", 1);
    memcpy(rec.serial, "123456789", 9);
    rec.layout_flag = 7;
    EXPECT_EQ(Set_T_Identity(rec), 1);
    EXPECT_STREQ(Identity_State().identity_info.name, kLibraryName);
    EXPECT_STREQ(Identity_State().identity_info.company, "C");
    // rec was zero-initialized and its date never filled, so an empty date is copied like any
    // other value.
    EXPECT_STREQ(Identity_State().identity_info.date, "");
    EXPECT_STREQ(Identity_State().identity_info.version, "V");
    EXPECT_STREQ(Identity_State().identity_info.model, "M");
    EXPECT_STREQ(Identity_State().identity_info.serial, "123456789");
}

// The check command: five attempts with half-second pauses.
std::vector<uint32_t> sleeps;
// Stands in for the real pause, so the five retries don't cost the test 2.5 seconds. It has no
// context argument, hence the vector outside the fixture, which Run clears first.
void Record_Sleep(uint32_t us) { sleeps.push_back(us); }

class CheckCommandTest : public IdentityTest {
  protected:
    int Run(std::string *out) {
        sleeps.clear();
        Set_Sleep_Hook(Record_Sleep);
        setenv("VOK_ROOT", "/nonexistent-vok-root", 1);  // no bbox_base.ini
        MemCardScope scope(card_);
        int status = 0;
        // argv needs writable char pointers, so the words are arrays, not string literals.
        char prog[] = "vokctl", word[] = "check";
        char *argv[] = {prog, word, nullptr};
        *out = Capture_Stdout([&] { status = vokctl::Vokctl_Main(2, argv); });
        // The environment belongs to the whole process; the variable would otherwise reach later
        // tests.
        unsetenv("VOK_ROOT");
        return status;
    }
};

TEST_F(CheckCommandTest, FiveFailedAttemptsThenError) {
    std::string out;
    EXPECT_EQ(Run(&out), -1);
    auto lines = Split_Lines(out);
    std::vector<std::string> retries;
    for (auto &l : lines)
        if (l.rfind("T_Check( ) retry", 0) == 0) retries.push_back(l);
    EXPECT_EQ(retries, (std::vector<std::string>{"T_Check( ) retry 0", "T_Check( ) retry 1",
                                                 "T_Check( ) retry 2", "T_Check( ) retry 3",
                                                 "T_Check( ) retry 4"}));
    EXPECT_EQ(lines.back(), "T_Check( ) error ");
    // Five pauses, not four: the command also sleeps after the last failed attempt.
    EXPECT_EQ(sleeps, std::vector<uint32_t>(5, 500000));
}

TEST_F(CheckCommandTest, PassesOnTheThirdAttempt) {
    Write_Header();
    // The first read fails outright and the second returns only 10 bytes, so the third attempt is
    // the first to see the whole header.
    card_.fail_read_at = 1;
    card_.short_read_at = 2;
    card_.short_bytes = 10;
    std::string out;
    EXPECT_EQ(Run(&out), 0);
    auto lines = Split_Lines(out);
    // A failed attempt prints three lines, two from T_Check and then the retry line, which puts
    // the retries at indexes 2 and 5.
    EXPECT_EQ(lines[0], " rtn = 0  ");
    EXPECT_EQ(lines[2], "T_Check( ) retry 0");
    EXPECT_EQ(lines[5], "T_Check( ) retry 1");
    // The card holds a header and no zone table: said after the pass.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "T_Check( ) done ");
    // Only the start of the line is compared. The damaged table is reported but the command still
    // returns 0.
    EXPECT_EQ(lines.back().rfind("ZoneTable damaged: its magic is 0x00000000", 0), 0u);
    EXPECT_EQ(sleeps.size(), 2u);
    EXPECT_EQ(Identity_State().check_mark, 0xA5);
}

}  // namespace
}  // namespace vok
