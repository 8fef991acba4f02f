// format, ini_format and ini_check_ratio run as vokctl on card images under
// a host root: messages, exit statuses and what lands on the card.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/cli.h"
#include "tests/support/format_example.h"
#include "vok/records/layout.h"
#include "vok/records/records.h"

namespace vok {
namespace {

using test::Example_Format_Lines;
using test::HostRoot;
using test::Run_Vokctl;
using test::RunResult;

// A card of 15,558,144 KiB (a sparse image): the defaults give the zone
// starts 400000, 6230000, 18680000, 28020000.
using test::kExampleCardBytes;

// Judges the format commands from outside, by exit status, printed lines and sectors read back. A
// test builds a HostRoot, adds INI files or filler sectors, runs a command and decodes the card
// header, ZoneTable or chain headers from the image. The four ratios come in two orders: command
// line and printed lines go normal, event, parking, manual, while the ZoneTable bytes go event,
// normal, parking, manual. Pos works in 64 bits because sector 28020000 begins at byte
// 14346240000, beyond 32 bits.
constexpr uint64_t Pos(uint64_t sector) { return sector * 512; }

// What `format` prints on the example card.
const std::vector<std::string> kFormatLines = [] {
    // The shared example lines are what the format itself prints; the closing line comes on top of
    // them when the command succeeds.
    auto lines = Example_Format_Lines();
    lines.push_back("Fs_Format( ) done ");
    return lines;
}();

// The ZoneTable of the card image.
ZoneTable Card_Zone_Table(const HostRoot &root) {
    // The span only views b, so b has to live until the decoding is done. The table is returned by
    // value and does not depend on it.
    std::vector<uint8_t> b = root.Read_Card(Pos(layout::kZoneTableSector), ZoneTable::kSize);
    return Decode_Zone_Table(
        std::span<const uint8_t, ZoneTable::kSize>(b.data(), ZoneTable::kSize));
}

// Gives the ratios in card order, event first: a format with 4 2 3 1 reads here as {2, 4, 3, 1}.
std::array<uint8_t, 4> Ratio_Bytes(const ZoneTable &t) {
    return {t.event_ratio, t.normal_ratio, t.parking_ratio, t.manual_ratio};
}

// On a fresh sparse image an unwritten sector reads as zeros too, so tests also use this to show
// that a refused command wrote nothing there.
bool Card_Zero(const HostRoot &root, uint64_t sector) {
    std::vector<uint8_t> b = root.Read_Card(Pos(sector), 512);
    return b == std::vector<uint8_t>(512, 0);
}

// Takes percent values in the order normal, event, parking, manual; the commands work in tenths,
// so 50, 20, 20, 10 shows up as 5:2:2:1. The normal share goes under the key const.
std::string Ini_Text(int normal, int event, int park, int manual) {
    return "[capacity]\nconst=" + std::to_string(normal) + "\nevent=" + std::to_string(event) +
           "\npark=" + std::to_string(park) + "\nmanual=" + std::to_string(manual) + "\n";
}

// Lines from the first one equal to first on.
std::vector<std::string> From(const std::vector<std::string> &lines, const std::string &first) {
    // The match is on the whole line, and the result runs to the end of the output. Comparing it
    // with a full list therefore also catches extra lines printed afterwards. Without a match the
    // result is empty, so callers that index into it assert its size first.
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i] == first) return {lines.begin() + static_cast<long>(i), lines.end()};
    return {};
}

TEST(FormatCliTest, FormatWithDefaultsThenCheckPasses) {
    HostRoot root(kExampleCardBytes);
    RunResult r = Run_Vokctl(root, {"format"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.Lines(), kFormatLines);
    ZoneTable t = Card_Zone_Table(root);
    EXPECT_EQ(t.magic, kZoneTableMagic);
    EXPECT_EQ(t.manual_start, 28020000u);
    EXPECT_EQ(Ratio_Bytes(t), (std::array<uint8_t, 4>{2, 4, 3, 1}));
    // Each zone begins with an empty chain: no previous position, and current and next both naming
    // the zone start itself.
    for (uint32_t start : {400000u, 6230000u, 18680000u, 28020000u}) {
        std::vector<uint8_t> b = root.Read_Card(Pos(start), GopHeader::kSize);
        GopHeader g = Decode_Gop_Header(
            std::span<const uint8_t, GopHeader::kSize>(b.data(), GopHeader::kSize));
        EXPECT_EQ(g.start_code, kStartCodeBase);
        EXPECT_EQ(g.p_pos, 0u);
        EXPECT_EQ(g.c_pos, start);
        EXPECT_EQ(g.n_pos, start);
    }
    EXPECT_TRUE(Card_Zero(root, layout::List_Base(3) + layout::kListEntries - 1));

    // The second command runs on the same root, so it accepts what the format has just left on the
    // image.
    RunResult check = Run_Vokctl(root, {"check"});
    EXPECT_EQ(check.status, 0) << check.out;
}

TEST(FormatCliTest, FormatTakesExactlyFourNumbers) {
    struct Case {
        std::vector<std::string> args;
        // Expected values are in card order, so the arguments 5 2 2 1 appear as {2, 5, 2, 1}.
        // Ratios are cut to 8 bits before the sum is tested: 300 becomes 44, the sum 50 exceeds
        // 10, and 3 3 3 1 is used instead. With 260 the cut gives 4, the sum is 10 and the ratios
        // stand.
        std::array<uint8_t, 4> ratio_bytes;  // event, normal, parking, manual on the card
    };
    const Case cases[] = {
        {{"format", "5", "2", "2", "1"}, {2, 5, 2, 1}},
        {{"format", "5", "2", "2"}, {2, 4, 3, 1}},            // three numbers: defaults
        {{"format", "5", "2", "2", "1", "1"}, {2, 4, 3, 1}},  // five numbers: defaults
        {{"format", "260", "2", "3", "1"}, {2, 4, 3, 1}},     // 260 keeps its low 8 bits: 4
        {{"format", "300", "2", "3", "1"}, {3, 3, 3, 1}},     // 44: the sum exceeds 10
        {{"format", "x", "2", "3", "1"}, {2, 0, 3, 1}},       // no digits: 0
        {{"format", "4x", " 2", "+3", "1.9"}, {2, 4, 3, 1}},  // leading digits only
        {{"format", "-1", "2", "3", "1"}, {3, 3, 3, 1}},      // 255: the sum exceeds 10
        {{"format", "3", "2", "3", "1"}, {2, 3, 3, 1}},       // a sum below 10 is kept
    };
    HostRoot root(kExampleCardBytes);
    const std::vector<uint8_t> zero(512, 0);
    for (const Case &c : cases) {
        // The first three cases all start with "5"; the argument count, which includes the command
        // word, tells them apart as 5/5, 5/4 and 5/6.
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] + "/" + std::to_string(c.args.size()) : "");
        // Several cases expect the same ratios. Blanking the table first makes a run that writes
        // no table read as zeros instead of passing on what the case before it left.
        root.Write_Card(Pos(layout::kZoneTableSector), zero.data(), zero.size());
        RunResult r = Run_Vokctl(root, c.args);
        EXPECT_EQ(r.status, 0) << r.out;
        ASSERT_FALSE(r.Lines().empty());
        EXPECT_EQ(r.Lines().back(), "Fs_Format( ) done ");
        EXPECT_EQ(Ratio_Bytes(Card_Zone_Table(root)), c.ratio_bytes);
    }
}

TEST(FormatCliTest, FormatCarriesTheIdentityFromBboxBaseIni) {
    HostRoot root(kExampleCardBytes);
    root.Write_File("root/bbox_base.ini",
                    "[vok]\ncompany=ACME Cams\ndate=2026-01-02\nversion=V1.2\nmodel=DC-9\n"
                    "serial=SN42\n");
    RunResult r = Run_Vokctl(root, {"format"});
    EXPECT_EQ(r.status, 0);
    std::vector<uint8_t> h = root.Read_Card(Pos(layout::kCardHeaderSector), CardHeader::kSize);
    CardHeader ch = Decode_Card_Header(
        std::span<const uint8_t, CardHeader::kSize>(h.data(), CardHeader::kSize));
    EXPECT_STREQ(ch.company, "ACME Cams");
    EXPECT_STREQ(ch.model, "DC-9");
    EXPECT_STREQ(ch.serial, "SN42");
    // Loading bbox_base.ini prints reader lines ahead of the format, so the comparison starts at
    // the first format line.
    EXPECT_EQ(From(r.Lines(), "format _start"), kFormatLines);
}

TEST(FormatCliTest, RefusedLayoutLeavesTheCardAsItWas) {
    struct Case {
        const char *what;
        uint64_t card_bytes;
        bool partitions;
        std::string line;
    };
    const Case cases[] = {
        {"512 MiB card", 512 * test::kMiB, true,
         "Zone layout error : card too small for these ratios (useful disk size = 1000000)"},
        {"no proc/partitions", kExampleCardBytes, false,
         "Zone layout error : card size could not be read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HostRoot root(c.card_bytes, c.partitions);
        std::vector<uint8_t> old(512, 0x3C);
        // One sector from each area a format writes: card header, ZoneTable, the start of the
        // first index region, the start of the first list, and the event chain header.
        for (uint64_t s : {340000u, 340001u, 340002u, 353042u, 400000u})
            root.Write_Card(Pos(s), old.data(), old.size());
        RunResult r = Run_Vokctl(root, {"format"});
        EXPECT_EQ(r.status, 255);
        // The format gets as far as its start line here, so the card was opened; the refusal comes
        // after that and before the first write.
        EXPECT_EQ(r.Lines(),
                  (std::vector<std::string>{"format _start", c.line, "Fs_Format( ) error "}));
        for (uint64_t s : {340000u, 340001u, 340002u, 353042u, 400000u})
            EXPECT_EQ(root.Read_Card(Pos(s), 512), old) << s;
    }
}

// /proc/partitions claiming more than the card image holds: refused before
// the first write, with both sizes named; the image neither changes nor
// grows.
TEST(FormatCliTest, FormatRefusesACardSmallerThanProcPartitionsSays) {
    struct Case {
        const char *what;
        uint64_t card_bytes;
        uint64_t partitions_kib;
        std::string line;
    };
    const Case cases[] = {
        {"twice the image", kExampleCardBytes, 2 * test::kExampleCardKib,
         "card too small: /proc/partitions says 62232576 sectors, the card has 31116288"},
        {"one KiB more", kExampleCardBytes, test::kExampleCardKib + 1,
         "card too small: /proc/partitions says 31116290 sectors, the card has 31116288"},
        {"an empty image", 512, test::kExampleCardKib,
         "card too small: /proc/partitions says 31116288 sectors, the card has 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HostRoot root(c.card_bytes, true, c.partitions_kib);
        std::vector<uint8_t> old(512, 0x3C);
        // Sector 0 fits even the one-sector image, so this check of untouched content works in
        // each case.
        root.Write_Card(0, old.data(), old.size());
        // Sector 400000 ends at Pos(400001). On the one-sector image these filler writes would lie
        // beyond its end and disturb the size check below.
        if (c.card_bytes > Pos(400001)) {
            for (uint64_t s : {340000u, 340001u, 340002u, 353042u, 400000u})
                root.Write_Card(Pos(s), old.data(), old.size());
        }
        RunResult r = Run_Vokctl(root, {"format"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.Lines(),
                  (std::vector<std::string>{"format _start", c.line, "Fs_Format( ) error "}));
        // Reading sectors back would not reveal a file that has grown, so the length is compared
        // as well.
        EXPECT_EQ(std::filesystem::file_size(root.Card()), c.card_bytes);
        EXPECT_EQ(root.Read_Card(0, 512), old);
        if (c.card_bytes > Pos(400001)) {
            for (uint64_t s : {340000u, 340001u, 340002u, 353042u, 400000u})
                EXPECT_EQ(root.Read_Card(Pos(s), 512), old) << s;
        }
    }
}

// Four words without digits are four zeros: the percent layout with no
// normal or parking share, which the format refuses before any write.
TEST(FormatCliTest, FormatWithFourWordsWithoutDigitsIsRefused) {
    HostRoot root(kExampleCardBytes);
    std::vector<uint8_t> old(512, 0x3C);
    root.Write_Card(Pos(layout::kCardHeaderSector), old.data(), old.size());
    RunResult r = Run_Vokctl(root, {"format", "a", "b", "c", "d"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.Lines(),
              (std::vector<std::string>{
                  "format _start", "Zone layout error : no normal or parking share for the reserve",
                  "Fs_Format( ) error "}));
    EXPECT_EQ(root.Read_Card(Pos(layout::kCardHeaderSector), 512), old);
    // The filler went only into the card header's sector. The ZoneTable sector began as zeros and
    // has to be zeros still.
    EXPECT_TRUE(Card_Zero(root, layout::kZoneTableSector));
}

TEST(FormatCliTest, FormatWithoutACardFails) {
    HostRoot root(0);
    RunResult r = Run_Vokctl(root, {"format"});
    EXPECT_EQ(r.status, 255);
    // Unlike a refused layout, a card that is not there ends the command before "format _start" is
    // printed.
    EXPECT_EQ(r.Lines(), (std::vector<std::string>{"Fs_Format( ) error "}));
}

TEST(FormatCliTest, IniFormatUsesTheFileRatios) {
    HostRoot root(kExampleCardBytes);
    const std::string ini = root.Path("ratios.ini").string();
    root.Write_File("ratios.ini", Ini_Text(50, 20, 20, 10));
    // The word after the path has no effect: the command succeeds with the ratios of the file.
    RunResult r = Run_Vokctl(root, {"ini_format", ini, "ignored"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> tail = From(r.Lines(), "ini[5:2:2:1]");
    ASSERT_FALSE(tail.empty()) << r.out;
    EXPECT_EQ(tail[1], "format _start");
    EXPECT_EQ(tail.back(), "Fs_Format( ) done ");
    // The file's 50, 20, 20, 10 become 5:2:2:1 in the printed line and, with event first, {2, 5,
    // 2, 1} on the card.
    EXPECT_EQ(Ratio_Bytes(Card_Zone_Table(root)), (std::array<uint8_t, 4>{2, 5, 2, 1}));
    // The ratio lines come before the identity is loaded and the format runs.
    EXPECT_EQ(r.Lines()[0], "[INI Reader   ] " + ini + ": const = 50");
}

// ini_format prints the INI ratios, then loads the unit's identity, then
// formats: the card header carries the identity of bbox_base.ini.
TEST(FormatCliTest, IniFormatLoadsTheIdentityBeforeTheFormat) {
    HostRoot root(kExampleCardBytes);
    root.Write_File("root/bbox_base.ini", "[vok]\ncompany=ACME Cams\nmodel=DC-9\n");
    const std::string ini = root.Path("ratios.ini").string();
    root.Write_File("ratios.ini", Ini_Text(40, 20, 30, 10));
    RunResult r = Run_Vokctl(root, {"ini_format", ini});
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> tail = From(r.Lines(), "ini[4:2:3:1]");
    ASSERT_GE(tail.size(), 3u) << r.out;
    const std::string bbox = root.Path("root/bbox_base.ini").string();
    EXPECT_EQ(tail[1], "[INI Reader   ] " + bbox + ": company = ACME Cams");
    EXPECT_EQ(tail[2], "[INI Reader   ] " + bbox + ": model = DC-9");
    // Searching in tail and not in the whole output ties the order down: the format lines must
    // come after the ratio line.
    EXPECT_EQ(From(tail, "format _start"), kFormatLines);
    std::vector<uint8_t> h = root.Read_Card(Pos(layout::kCardHeaderSector), CardHeader::kSize);
    CardHeader ch = Decode_Card_Header(
        std::span<const uint8_t, CardHeader::kSize>(h.data(), CardHeader::kSize));
    EXPECT_STREQ(ch.company, "ACME Cams");
    EXPECT_STREQ(ch.model, "DC-9");
}

TEST(FormatCliTest, IniFormatWithABadFileLeavesTheCard) {
    struct Case {
        const char *what;
        std::string text;  // empty: no file
        std::vector<std::string> first;
    };
    const Case cases[] = {
        {"missing file", "", {}},
        {"sum below 80", Ini_Text(40, 20, 10, 9), {"Wrong Ratio !!!!!!!!!!!!!"}},
        {"missing key", "[capacity]\nconst=40\nevent=20\npark=30\n", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HostRoot root(kExampleCardBytes);
        const std::string ini = root.Path("ratios.ini").string();
        if (!c.text.empty()) root.Write_File("ratios.ini", c.text);
        RunResult r = Run_Vokctl(root, {"ini_format", ini});
        EXPECT_EQ(r.status, 255);
        // The expected tail is the case's own line, if it has one, then the failed path and the
        // refusal of the command. From starts at the first of these, which skips the reader's
        // lines for keys it did find, and nothing may follow "Wrong Command".
        std::vector<std::string> want = c.first;
        want.push_back("Read INI Failed " + ini);
        want.push_back("Wrong Command");
        EXPECT_EQ(From(r.Lines(), want.front()), want);
        ASSERT_FALSE(r.Lines().empty());
        EXPECT_EQ(r.Lines().back(), "Wrong Command");
        EXPECT_TRUE(Card_Zero(root, layout::kCardHeaderSector));
        EXPECT_TRUE(Card_Zero(root, layout::kZoneTableSector));
    }
}

TEST(FormatCliTest, UsageMessages) {
    HostRoot root(kExampleCardBytes);
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"ini_format"}, "wrong usage ini_format"},
        {{"ini_check_ratio"}, "wrong usage check_ratio"},
    };
    // One root serves both cases because neither command should write to the card; the header
    // sector is checked once after the loop.
    for (const Case &c : cases) {
        RunResult r = Run_Vokctl(root, c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.Lines(), std::vector<std::string>{c.line});
    }
    EXPECT_TRUE(Card_Zero(root, layout::kCardHeaderSector));
}

TEST(FormatCliTest, CheckRatio) {
    HostRoot root(kExampleCardBytes);
    const std::string same = root.Path("same.ini").string();
    const std::string other = root.Path("other.ini").string();
    const std::string missing = root.Path("missing.ini").string();
    root.Write_File("same.ini", Ini_Text(40, 20, 30, 10));
    root.Write_File("other.ini", Ini_Text(50, 20, 20, 10));

    // The check does not load the unit's identity.
    root.Write_File("root/bbox_base.ini", "[vok]\ncompany=ACME Cams\n");

    // A card without a ZoneTable reads as 0:0:0:0.
    RunResult r = Run_Vokctl(root, {"ini_check_ratio", same});
    // Each line the INI reader prints names its file, so the lack of this name shows that the
    // identity file was not read.
    for (const std::string &line : r.Lines())
        EXPECT_EQ(line.find("bbox_base.ini"), std::string::npos);
    // Status 255 stands for a changed ratio, 0 for an unchanged one. A caller that gets 0 cannot
    // tell a match from an unusable INI file by the status alone; the printed line makes the
    // difference.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(From(r.Lines(), "sd[0:0:0:0] ini[4:2:3:1]"),
              (std::vector<std::string>{"sd[0:0:0:0] ini[4:2:3:1]", "Ratio is changed"}));

    // An INI file that cannot be used answers 0, whatever the card.
    r = Run_Vokctl(root, {"ini_check_ratio", missing});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.Lines(), std::vector<std::string>{"Read INI Failed " + missing});

    // The steps above needed a card without a table. The default format now writes 4:2:3:1, the
    // ratios of same.ini, so the same question gets the opposite answer.
    ASSERT_EQ(Run_Vokctl(root, {"format"}).status, 0);
    r = Run_Vokctl(root, {"ini_check_ratio", same, "ignored"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(From(r.Lines(), "sd[4:2:3:1] ini[4:2:3:1]"),
              (std::vector<std::string>{"sd[4:2:3:1] ini[4:2:3:1]", "Ratio is not changed"}));

    r = Run_Vokctl(root, {"ini_check_ratio", other});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(From(r.Lines(), "sd[4:2:3:1] ini[5:2:2:1]"),
              (std::vector<std::string>{"sd[4:2:3:1] ini[5:2:2:1]", "Ratio is changed"}));

    // Asked again now that the card holds valid ratios: the answer is the same as on the blank
    // card.
    r = Run_Vokctl(root, {"ini_check_ratio", missing});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.Lines(), std::vector<std::string>{"Read INI Failed " + missing});
}

// Each of the four ratios counts on its own: a file that differs from the
// card in one ratio only is a change.
TEST(FormatCliTest, CheckRatioSeesEachRatioOnItsOwn) {
    struct Case {
        const char *what;
        int normal, event, park, manual;
        std::string line;
    };
    // Each case takes 10 points from one ratio, which leaves a sum of 90. That stays above the
    // minimum of 80; a file below it would count as unusable and be answered with 0 instead of a
    // change.
    const Case cases[] = {
        {"normal only", 30, 20, 30, 10, "sd[4:2:3:1] ini[3:2:3:1]"},
        {"event only", 40, 10, 30, 10, "sd[4:2:3:1] ini[4:1:3:1]"},
        {"parking only", 40, 20, 20, 10, "sd[4:2:3:1] ini[4:2:2:1]"},
        {"manual only", 40, 20, 30, 0, "sd[4:2:3:1] ini[4:2:3:0]"},
    };
    HostRoot root(kExampleCardBytes);
    // The card is formatted once with the defaults and serves all the cases; only ratios.ini is
    // rewritten between runs.
    ASSERT_EQ(Run_Vokctl(root, {"format"}).status, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        root.Write_File("ratios.ini", Ini_Text(c.normal, c.event, c.park, c.manual));
        RunResult r = Run_Vokctl(root, {"ini_check_ratio", root.Path("ratios.ini").string()});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(From(r.Lines(), c.line), (std::vector<std::string>{c.line, "Ratio is changed"}));
    }
}

// A ZoneTable whose first word is not the magic reads as 0:0:0:0 even when
// its ratio bytes hold the INI file's ratios.
TEST(FormatCliTest, CheckRatioIgnoresRatiosWithoutMagic) {
    HostRoot root(kExampleCardBytes);
    const std::string ini = root.Path("same.ini").string();
    root.Write_File("same.ini", Ini_Text(40, 20, 30, 10));
    ASSERT_EQ(Run_Vokctl(root, {"format"}).status, 0);
    const uint8_t not_magic[4] = {0xcd, 0xab, 0xcd, 0xac};
    // Only the first four bytes are replaced. The assertion that follows makes sure the ratio
    // bytes are still there and equal to the file's, so a reported change can only come from the
    // missing magic.
    root.Write_Card(Pos(layout::kZoneTableSector), not_magic, sizeof not_magic);
    ASSERT_EQ(Ratio_Bytes(Card_Zone_Table(root)), (std::array<uint8_t, 4>{2, 4, 3, 1}));

    RunResult r = Run_Vokctl(root, {"ini_check_ratio", ini});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(From(r.Lines(), "sd[0:0:0:0] ini[4:2:3:1]"),
              (std::vector<std::string>{"sd[0:0:0:0] ini[4:2:3:1]", "Ratio is changed"}));
}

TEST(FormatCliTest, CheckRatioWithoutACardReadsZeros) {
    HostRoot root(0);
    root.Write_File("same.ini", Ini_Text(40, 20, 30, 10));
    RunResult r = Run_Vokctl(root, {"ini_check_ratio", root.Path("same.ini").string()});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.Lines().back(), "Ratio is changed");
    // Two lines are left from the ratio line on, the ratios and the verdict: the card that cannot
    // be read adds no message of its own between or after them.
    EXPECT_EQ(From(r.Lines(), "sd[0:0:0:0] ini[4:2:3:1]").size(), 2u);
}

}  // namespace
}  // namespace vok
