// INI reader and the settings loaders.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ini/ini.h"
#include "ini/settings.h"
#include "tests/support/capture.h"
#include "tests/support/card_fixture.h"
#include "vok/maint/identity.h"

namespace vok {
namespace {

using test::Capture_Stdout;
using test::HostRoot;

class IniTest : public test::CardTest {
  protected:
    // The environment belongs to the process and outlives the test, so a path left in VOK_ROOT
    // would reach later tests. Removing a variable that was never set does no harm.
    void TearDown() override {
        CardTest::TearDown();
        unsetenv("VOK_ROOT");
    }
    HostRoot root{0, false};
    std::string Write(const std::string &content) {
        root.Write_File("t.ini", content);
        return root.Path("t.ini").string();
    }
    // Looks key up with an out buffer of size; returns the value or "<none>".
    std::string Get(const std::string &path, const char *section, const char *key,
                    unsigned size = 64) {
        // size must stay within these 300 bytes, since Ini_Get is told the caller's size and not
        // the array's. The '#' fill lets the check below notice a write by a failed lookup.
        char out[300];
        memset(out, '#', sizeof out);
        out[sizeof out - 1] = 0;
        int r = 0;
        Capture_Stdout([&] { r = Ini_Get(path.c_str(), section, key, out, size); });
        if (!r) {
            EXPECT_EQ(out[0], '#') << "a lookup that fails leaves the output untouched";
            return "<none>";
        }
        return out;
    }
};

TEST_F(IniTest, FoundValuePrintsReaderLineWithPathKeyValue) {
    // Only the outer spaces go: the two between the words stay, in the buffer and in the printed
    // line.
    std::string p = Write("[vok]\ncompany =  Acme  Motors \n");
    char out[20];
    std::string printed =
        Capture_Stdout([&] { EXPECT_EQ(Ini_Get(p.c_str(), "vok", "company", out, 20), 1); });
    EXPECT_STREQ(out, "Acme  Motors");
    EXPECT_EQ(printed, "[INI Reader   ] " + p + ": company = Acme  Motors\n");
}

TEST_F(IniTest, LookupRules) {
    struct Case {
        const char *what;
        const char *text;
        const char *key;
        const char *want;
    };
    // The name is compared over its own length, so vok matches [vokabc] but not [vo] or [vox]. A
    // key line counts only when splitting at '=' leaves two parts: k==v and =k=v do, k= leaves one
    // and k=a=b three, and the search passes over those. It stops at the next header after the
    // matching section, so a second [vok] is not reached.
    const Case cases[] = {
        {"prefix section match", "[vokabc]\nk=v\n", "k", "v"},
        {"header shorter than the name is another section", "[vo]\nk=v\n", "k", "<none>"},
        {"header differing in the name's last letter", "[vox]\nk=v\n", "k", "<none>"},
        {"space after bracket is another name", "[ vok]\nk=v\n", "k", "<none>"},
        {"key before any section", "k=v\n[vok]\nx=y\n", "k", "<none>"},
        {"second section of the name not searched", "[vok]\na=1\n[other]\nb=2\n[vok]\nk=v\n", "k",
         "<none>"},
        {"first key wins", "[vok]\nk=first\nk=second\n", "k", "first"},
        {"value holding '=' is skipped", "[vok]\nk=a=b\nk=c\n", "k", "c"},
        {"run of separators counts as one", "[vok]\nk==v\n", "k", "v"},
        {"nothing after '='", "[vok]\nk=\nk=v\n", "k", "v"},
        {"leading separator gives no part", "[vok]\n=k=v\n", "k", "v"},
        {"CR LF line ends", "[vok]\r\nk=v\r\n", "k", "v"},
        {"CR anywhere dropped", "[vok]\nk=v\ra\r\n", "k", "va"},
        {"0xFF ends a line", "[vok]\xffk=v\xff", "k", "v"},
        {"last line without line end not found", "[vok]\nk=v", "k", "<none>"},
        {"keys are case-sensitive", "[vok]\nK=v\n", "k", "<none>"},
        {"tabs are ordinary characters", "[vok]\n\tk=v\n", "k", "<none>"},
        {"comment lines never match", "[vok]\n;k=x\n#k=y\nk=v\n", "k", "v"},
        {"section ends at next header", "[vok]\na=1\n[x]\nk=v\n", "k", "<none>"},
        {"indented header of another section ends it", "[vok]\na=1\n   [x]\nk=v\n", "k", "<none>"},
        {"indented header opens its section", "  [vok]  \nk=v\n", "k", "v"},
        {"missing section", "[other]\nk=v\n", "k", "<none>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Get(Write(c.text), "vok", c.key), c.want);
    }
}

TEST_F(IniTest, LineOf254CharactersReadsAnd255EndsTheLookup) {
    std::string v253(252, 'x');  // "k=" + 252 = 254 characters
    EXPECT_EQ(Get(Write("[vok]\nk=" + v253 + "\n"), "vok", "k", 300), v253);
    std::string v253b(253, 'x');  // 255 characters before the line end
    // The buffer of 300 has room for either value, so the line limit alone decides. Were the long
    // line merely skipped, the k=v behind it would be found.
    EXPECT_EQ(Get(Write("[vok]\nk=" + v253b + "\nk=v\n"), "vok", "k", 300), "<none>");
}

// The size includes the terminating zero: nine digits fit a buffer of 10, ten digits do not.
TEST_F(IniTest, ValueLengthAgainstOutputSize) {
    std::string p = Write("[vok]\nserial=123456789\nlong=1234567890\nlong=12\n");
    EXPECT_EQ(Get(p, "vok", "serial", 10), "123456789");
    // Too long for its buffer: fails even though a later line would fit.
    EXPECT_EQ(Get(p, "vok", "long", 10), "<none>");
    EXPECT_EQ(Get(p, "vok", "long", 0), "<none>");
}

TEST_F(IniTest, MissingFileIsNotFound) {
    EXPECT_EQ(Get(root.Path("nope.ini").string(), "vok", "k"), "<none>");
}

// Lengths leave out the line end and the CR, so "ab" with CR LF gives 2 and an empty line gives 0.
// The end of the file is -1, so a loop that stopped at 0 would lose what follows a blank line.
TEST_F(IniTest, NextLineAndTrim) {
    std::string p = Write("ab\r\n\n  x  \n");
    std::FILE *f = std::fopen(p.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[kIniLineBuffer];
    EXPECT_EQ(Ini_Next_Line(f, buf, kIniLineLimit), 2);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(Ini_Next_Line(f, buf, kIniLineLimit), 0);
    EXPECT_EQ(Ini_Next_Line(f, buf, kIniLineLimit), 5);
    Ini_Trim(buf);
    EXPECT_STREQ(buf, "x");
    EXPECT_EQ(Ini_Next_Line(f, buf, kIniLineLimit), -1);
    std::fclose(f);
    char spaces[] = "    ";
    Ini_Trim(spaces);
    EXPECT_STREQ(spaces, "");
}

// Reading stops at the first character that is no digit, so 1A3 gives 1 and A23 gives 0.
// 4294967297 is 2^32 + 1 and keeps its low 32 bits, giving 1, while 300 comes through whole.
TEST_F(IniTest, ParseAtoiFollowsAtoi) {
    const struct {
        const char *text;
        int want;
    } cases[] = {{"123", 123}, {"  -12x", -12}, {"+7", 7},    {"1A3", 1},
                 {"A23", 0},   {"", 0},         {"300", 300}, {"4294967297", 1}};
    for (const auto &c : cases) EXPECT_EQ(Parse_Atoi(c.text), c.want) << c.text;
}

// Settings are accepted when the four values add up to 80 to 100, and each is stored divided by
// ten without the remainder: 45, 20, 25 and 10 make 100 and give 4, 2, 2 and 1. The const value is
// cut to eight bits before the sum, so 300 becomes 300 - 256 = 44 and the sum is 84, not 340.
TEST_F(IniTest, RatioSettings) {
    struct Case {
        int cst, ev, park, man;
        int result;
        uint8_t n, e, p, m;
    };
    const Case cases[] = {
        {40, 20, 30, 10, 1, 4, 2, 3, 1},  {45, 20, 25, 10, 1, 4, 2, 2, 1},
        {39, 20, 10, 10, 0, 0, 0, 0, 0},   // 79
        {41, 20, 30, 10, 0, 0, 0, 0, 0},   // 101
        {40, 20, 10, 10, 1, 4, 2, 1, 1},   // 80
        {300, 20, 10, 10, 1, 4, 2, 1, 1},  // 300 counts as 44: sum 84
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cst);
        char text[200];
        snprintf(text, sizeof text, "[capacity]\nconst=%d\nevent=%d\npark=%d\nmanual=%d\n", c.cst,
                 c.ev, c.park, c.man);
        std::string p = Write(text);
        uint8_t n = 0, e = 0, pk = 0, m = 0;
        int r = -1;
        std::string out =
            Capture_Stdout([&] { r = Load_Ratio_Settings(p.c_str(), &n, &e, &pk, &m); });
        EXPECT_EQ(r, c.result);
        if (c.result) {
            EXPECT_EQ(n, c.n);
            EXPECT_EQ(e, c.e);
            EXPECT_EQ(pk, c.p);
            EXPECT_EQ(m, c.m);
            EXPECT_EQ(out.find("Wrong Ratio"), std::string::npos);
        } else {
            EXPECT_NE(out.find("Wrong Ratio !!!!!!!!!!!!!\n"), std::string::npos);
        }
    }
    uint8_t n, e, pk, m;
    // The three values present add up to 90, which is in range, so the 0 comes from the missing
    // manual key and not from the sum.
    std::string p = Write("[capacity]\nconst=40\nevent=20\npark=30\n");
    std::string out =
        Capture_Stdout([&] { EXPECT_EQ(Load_Ratio_Settings(p.c_str(), &n, &e, &pk, &m), 0); });
    EXPECT_EQ(out.find("Wrong Ratio"), std::string::npos) << "a missing key is silent";
}

TEST_F(IniTest, IdentitySettingsFromRootIni) {
    root.Write_File("root/bbox_base.ini",
                    "[vok]\ncompany = Acme Motors \ndate=2026-12-01\nversion=V1.2\n"
                    "model=DC-1\nserial=1234567890\n");
    // The loader takes no path: it opens root/bbox_base.ini below the directory named here.
    setenv("VOK_ROOT", root.Dir().c_str(), 1);
    std::string out = Capture_Stdout([] { Load_Identity_Settings(); });
    EXPECT_STREQ(Identity_State().identity_info.company, "Acme Motors");
    EXPECT_STREQ(Identity_State().identity_info.date, "2026-12-01");
    EXPECT_STREQ(Identity_State().identity_info.version, "V1.2");
    EXPECT_STREQ(Identity_State().identity_info.model, "DC-1");
    EXPECT_STREQ(Identity_State().identity_info.serial, "")
        << "ten characters do not fit the serial field";
    EXPECT_STREQ(Identity_State().identity_info.name, kLibraryName);
    EXPECT_NE(out.find("[INI Reader   ] " + root.Path("root/bbox_base.ini").string() +
                       ": company = Acme Motors\n"),
              std::string::npos);
}

// Each identity key takes a value of up to its field's width less one; a
// longer value leaves the field empty.
TEST_F(IniTest, IdentityValuesUpToTheirLongestAccepted) {
    const struct {
        const char *key;
        const char *field;
        size_t longest;
    } fields[] = {
        {"company", Identity_State().identity_info.company, 19},
        {"date", Identity_State().identity_info.date, 11},
        {"version", Identity_State().identity_info.version, 9},
        {"model", Identity_State().identity_info.model, 19},
        {"serial", Identity_State().identity_info.serial, 9},
    };
    setenv("VOK_ROOT", root.Dir().c_str(), 1);
    for (const auto &f : fields) {
        // The longest value is loaded first, so the empty field expected for one character more
        // also shows that the earlier text was cleared: serial holds nine characters, then none
        // after a load of ten.
        for (size_t len : {f.longest, f.longest + 1}) {
            SCOPED_TRACE(std::string(f.key) + " of " + std::to_string(len));
            const std::string value(len, 'x');
            root.Write_File("root/bbox_base.ini",
                            "[vok]\n" + std::string(f.key) + "=" + value + "\n");
            Capture_Stdout([] { Load_Identity_Settings(); });
            EXPECT_EQ(std::string(f.field), len == f.longest ? value : "");
        }
    }
}

TEST_F(IniTest, MissingIdentityIniEmptiesTheFiveFields) {
    setenv("VOK_ROOT", root.Dir().c_str(), 1);
    // Pins the start value, so the empty string below must come from the load: a failed lookup
    // clears the field and does not keep the default.
    EXPECT_STREQ(Identity_State().identity_info.company, "Default_Company");
    Load_Identity_Settings();
    for (const char *f :
         {Identity_State().identity_info.company, Identity_State().identity_info.date,
          Identity_State().identity_info.version, Identity_State().identity_info.model,
          Identity_State().identity_info.serial})
        EXPECT_STREQ(f, "");
    EXPECT_STREQ(Identity_State().identity_info.name, kLibraryName);
}

}  // namespace
}  // namespace vok
