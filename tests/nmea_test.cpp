// The export's text handling: RMC sentences parsed defensively (a table of
// good, malformed, truncated and wrongly summed sentences, every
// hemisphere, no fix), GPS payloads split into lines, JSON and XML escaping
// of card bytes, and the rule that keeps card names inside the output
// folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vokexport/entry.h"
#include "vokexport/nmea.h"
#include "vokexport/text_out.h"

namespace vokexport {
namespace {

// "$" body "*HH" with the right checksum.
std::string Summed(const std::string &body) {
    // Room for the star, two hex digits and the terminating NUL. %02X pads to two digits, so a sum
    // of 5 gives *05; the rows that cut or change the last character rely on that fixed width.
    char cs[8];
    std::snprintf(cs, sizeof cs, "*%02X", Nmea_Checksum(body));
    // The dollar goes in front only after summing, because an NMEA checksum covers just the
    // characters between the dollar and the star.
    return "$" + body + cs;
}

// One row of the sentence table. Rows are filled by position, so the member order matters. A row
// that expects no fix stops after status and leaves the rest at their defaults, which are not
// compared.
struct RmcCase {
    const char *what;
    std::string sentence;
    RmcStatus status;
    // For kFix:
    double lat = 0, lon = 0;
    // The year is the full one: 98 in a sentence is expected as 1998 and 26 as 2026. millis tells
    // a missing fraction from a zero one: 235959 expects -1, 081836.00 expects 0 and 120000.5
    // expects 500.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
    // False stands for an empty speed field. A field of 0.0 is a measured speed of zero and
    // expects true with 0 knots.
    bool has_speed = false;
    double knots = 0;
};

// Summed takes its checksum from the library under test, so an error shared by the sum and the
// parser would not show in those rows. The sentence in lower carries its checksum as a literal and
// pins the sum independently; keep it written out.
TEST(RmcParserTest, TableOfSentences) {
    const std::string good =
        "GPRMC,081836.00,A,3751.6500,N,14507.3600,E,012.5,054.7,130998,011.3,E";
    std::string wrong = Summed(good);
    // Changes the last checksum digit to another valid hex digit: 0 becomes 1, anything else
    // becomes 0. It has to stay hex, since a non-hex digit is expected as kMalformed and the row
    // would then miss the kBadChecksum case.
    wrong[wrong.size() - 1] = wrong.back() == '0' ? '1' : '0';
    // Its checksum is 5F: written 5f.
    const std::string lower =
        "$GPRMC,081836.00,A,3751.6500,N,14507.3600,E,008.5,054.7,130998,011.3,E*5f";
    // NMEA packs degrees and minutes together: 3751.6500 is 37 degrees and 51.65 minutes, about
    // 37.860833, and 14507.3600 is 145 degrees and 7.36 minutes, about 145.122667.
    const double lat = 37 + 51.65 / 60, lon = 145 + 7.36 / 60;
    // South and west are expected as negative degrees. Most malformed rows spoil one thing in an
    // otherwise acceptable sentence and carry a correct checksum, so that the refusal comes from
    // the field and not from the sum. The limits are tried from both sides: 90 and 180 degrees
    // exactly give a fix, 91 and 181 do not.
    const RmcCase cases[] = {
        {"north and east", Summed(good), RmcStatus::kFix, lat, lon, 1998, 9, 13, 8, 18, 36, 0, true,
         12.5},
        {"with CR LF", Summed(good) + "\r\n", RmcStatus::kFix, lat, lon, 1998, 9, 13, 8, 18, 36, 0,
         true, 12.5},
        {"south and west", Summed("GPRMC,235959,A,3351.1234,S,07012.5000,W,0.0,,010126,,,A"),
         RmcStatus::kFix, -(33 + 51.1234 / 60), -(70 + 12.5 / 60), 2026, 1, 1, 23, 59, 59, -1, true,
         0.0},
        {"no checksum", "$GNRMC,120000.5,A,4736.3720,N,01119.9260,E,,,290224,,", RmcStatus::kFix,
         47 + 36.372 / 60, 11 + 19.926 / 60, 2024, 2, 29, 12, 0, 0, 500, false, 0},
        {"lower-case checksum digits", lower, RmcStatus::kFix, lat, lon, 1998, 9, 13, 8, 18, 36, 0,
         true, 8.5},
        {"the poles and the date line",
         Summed("GPRMC,000000,A,9000.0000,S,18000.0000,W,,,311299,,"), RmcStatus::kFix, -90, -180,
         1999, 12, 31, 0, 0, 0, -1, false, 0},
        {"status V: no fix", Summed("GPRMC,081836.00,V,,,,,,,130998,,,N"), RmcStatus::kNoFix},
        {"mode N: no fix", Summed("GPRMC,081836.00,A,3751.6500,N,14507.3600,E,0,0,130998,,,N"),
         RmcStatus::kNoFix},
        {"wrong checksum", wrong, RmcStatus::kBadChecksum},
        {"another sentence", Summed("GPGGA,081836,3751.65,S,14507.36,E,1,05,1.5,280.2,M,,,,"),
         RmcStatus::kNotRmc},
        {"truncated after the latitude", "$GPRMC,081836.00,A,3751.6500,N", RmcStatus::kMalformed},
        {"truncated inside the checksum", Summed(good).substr(0, Summed(good).size() - 1),
         RmcStatus::kMalformed},
        {"checksum not hex", "$" + good + "*ZZ", RmcStatus::kMalformed},
        {"checksum with three digits", Summed(good) + "0", RmcStatus::kMalformed},
        {"no dollar", good, RmcStatus::kMalformed},
        {"empty", "", RmcStatus::kMalformed},
        {"dollar only", "$", RmcStatus::kMalformed},
        {"status neither A nor V", Summed("GPRMC,081836,X,3751.65,N,14507.36,E,1,1,130998,,"),
         RmcStatus::kMalformed},
        {"minutes of 60", Summed("GPRMC,081836,A,3760.0000,N,14507.36,E,1,1,130998,,"),
         RmcStatus::kMalformed},
        {"latitude beyond 90", Summed("GPRMC,081836,A,9100.0000,N,14507.36,E,1,1,130998,,"),
         RmcStatus::kMalformed},
        {"longitude beyond 180", Summed("GPRMC,081836,A,3751.65,N,18100.0000,E,1,1,130998,,"),
         RmcStatus::kMalformed},
        {"latitude with three degree digits",
         Summed("GPRMC,081836,A,03751.65,N,14507.36,E,1,1,130998,,"), RmcStatus::kMalformed},
        {"one minute digit", Summed("GPRMC,081836,A,375.,N,14507.36,E,1,1,130998,,"),
         RmcStatus::kMalformed},
        {"hemisphere letter wrong", Summed("GPRMC,081836,A,3751.65,E,14507.36,E,1,1,130998,,"),
         RmcStatus::kMalformed},
        {"empty latitude with a fix", Summed("GPRMC,081836,A,,N,14507.36,E,1,1,130998,,"),
         RmcStatus::kMalformed},
        {"letter inside a number", Summed("GPRMC,081836,A,37a1.65,N,14507.36,E,1,1,130998,,"),
         RmcStatus::kMalformed},
        {"speed with two dots", Summed("GPRMC,081836,A,3751.65,N,14507.36,E,1.2.3,1,130998,,"),
         RmcStatus::kMalformed},
        {"negative speed", Summed("GPRMC,081836,A,3751.65,N,14507.36,E,-1,1,130998,,"),
         RmcStatus::kMalformed},
        {"course beyond 360", Summed("GPRMC,081836,A,3751.65,N,14507.36,E,1,361,130998,,"),
         RmcStatus::kMalformed},
        {"hour 24", Summed("GPRMC,240000,A,3751.65,N,14507.36,E,1,1,130998,,"),
         RmcStatus::kMalformed},
        {"short time", Summed("GPRMC,0818,A,3751.65,N,14507.36,E,1,1,130998,,"),
         RmcStatus::kMalformed},
        {"31 February", Summed("GPRMC,081836,A,3751.65,N,14507.36,E,1,1,310298,,"),
         RmcStatus::kMalformed},
        {"29 February 1999", Summed("GPRMC,081836,A,3751.65,N,14507.36,E,1,1,290299,,"),
         RmcStatus::kMalformed},
        {"month 13", Summed("GPRMC,081836,A,3751.65,N,14507.36,E,1,1,011398,,"),
         RmcStatus::kMalformed},
        {"a control character", Summed("GPRMC,081836,A,3751.65,N,14507.36,E,1,1,130998,\x01,"),
         RmcStatus::kMalformed},
        {"a non-ASCII byte", Summed("GPRMC,081836,A,3751.65,N,14507.36,E,1,1,130998,\xC3\xA9,"),
         RmcStatus::kMalformed},
        {"longer than a sentence may be", Summed(good + ",A" + std::string(90, 'A')),
         RmcStatus::kMalformed},
        {"too many fields", Summed(good + ",,,,,,,"), RmcStatus::kMalformed},
        {"lower-case address", Summed("gprmc,081836,A,3751.65,N,14507.36,E,1,1,130998,,"),
         RmcStatus::kMalformed},
    };
    for (const RmcCase &c : cases) {
        // All rows share the same checks, so a failure can be traced to its row only through this
        // text.
        SCOPED_TRACE(std::string(c.what) + ": " + c.sentence);
        RmcFix fix;
        fix.lat = 1234;  // must stay untouched unless there is a fix
        const RmcStatus got = Parse_Rmc(c.sentence, fix);
        // The casts make a failure print the two statuses as plain numbers.
        EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.status));
        if (c.status != RmcStatus::kFix) {
            // 1234 is no possible latitude, so even a partial write before the parser gave up
            // would show here.
            EXPECT_EQ(fix.lat, 1234);
            continue;
        }
        // The status mismatch is already recorded above; comparing the fields of a fix that was
        // not given would only add noise.
        if (got != RmcStatus::kFix) continue;
        // The tolerance allows for rounding in the division by 60; 1e-9 degrees is roughly a tenth
        // of a millimetre on the ground.
        EXPECT_NEAR(fix.lat, c.lat, 1e-9);
        EXPECT_NEAR(fix.lon, c.lon, 1e-9);
        EXPECT_EQ(fix.year, c.year);
        EXPECT_EQ(fix.month, c.month);
        EXPECT_EQ(fix.day, c.day);
        EXPECT_EQ(fix.hour, c.hour);
        EXPECT_EQ(fix.minute, c.minute);
        EXPECT_EQ(fix.second, c.second);
        EXPECT_EQ(fix.millis, c.millis);
        EXPECT_EQ(fix.has_speed, c.has_speed);
        if (c.has_speed) {
            EXPECT_NEAR(fix.speed_knots, c.knots, 1e-9);
        }
    }
}

// Every prefix of a good sentence is parsed without reading past its end
// (under AddressSanitizer the text is copied into a buffer of exactly its
// length) and never gives a fix it does not hold.
TEST(RmcParserTest, EveryPrefixIsSafe) {
    // South and west are chosen so that a true fix has both values below zero. A prefix taken as a
    // fix without its hemisphere letters would fail the sign checks.
    const std::string s =
        Summed("GPRMC,081836.00,A,3751.6500,S,14507.3600,W,012.5,054.7,130998,011.3,E,A");
    // Stops one short of the whole sentence, which is parsed after the loop. At n = 0 the vector
    // is empty and its data pointer may be null, so the parser must accept an empty view.
    for (size_t n = 0; n < s.size(); n++) {
        std::vector<char> exact(s.begin(), s.begin() + static_cast<long>(n));
        RmcFix fix;
        const RmcStatus got = Parse_Rmc(std::string_view(exact.data(), exact.size()), fix);
        // Cut inside the checksum: malformed; before it the sentence has no
        // checksum and is taken when its fields are complete.
        if (got == RmcStatus::kFix) {
            EXPECT_LT(fix.lat, 0) << n;
            EXPECT_LT(fix.lon, 0) << n;
        }
    }
    RmcFix fix;
    // Shows that the sentence itself is good; otherwise the loop could pass without a single fix
    // being checked.
    EXPECT_EQ(Parse_Rmc(s, fix), RmcStatus::kFix);
}

struct LinesCase {
    const char *what;
    std::string payload;
    std::vector<std::string> lines;
};

// ctx must point to the vector of strings handed to For_Each_Gps_Line as its last argument. The
// line arrives as a view, so a copy of its own is stored.
void Collect(void *ctx, std::string_view line) {
    static_cast<std::vector<std::string> *>(ctx)->emplace_back(line);
}

TEST(GpsLinesTest, PayloadsSplitIntoSentences) {
    // The payload with a NUL inside is built with an explicit length, because construction from a
    // plain literal would stop at the NUL and leave nothing behind it to test.
    const LinesCase cases[] = {
        {"the recorder's tag and CR LF", "G$GPRMC,1*00\r\n", {"$GPRMC,1*00"}},
        {"two sentences", "G$GPRMC,1\r\n$GPGGA,2\r\n", {"$GPRMC,1", "$GPGGA,2"}},
        {"no tag, LF only, no line end at the end", "$GPRMC,1\n$GPGGA,2", {"$GPRMC,1", "$GPGGA,2"}},
        {"a NUL ends the payload", std::string("G$GPRMC,1\r\n\0$GPGGA,2\r\n", 23), {"$GPRMC,1"}},
        {"the tag alone", "G", {}},
        {"empty lines dropped", "G\r\n\r\n$X\r\n\n", {"$X"}},
    };
    for (const LinesCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> got;
        For_Each_Gps_Line(c.payload, Collect, &got);
        EXPECT_EQ(got, c.lines);
    }
}

// What a writer puts into a stdio stream, as text.
template <typename Fn>
std::string Written(Fn fn) {
    char *buf = nullptr;
    size_t len = 0;
    // The stream grows a malloc buffer and stores its address and length in buf and len. Both are
    // dependable only after a flush or close, hence the fclose before the copy and the free after
    // it.
    std::FILE *f = open_memstream(&buf, &len);
    fn(f);
    std::fclose(f);
    // Copying by length keeps NUL bytes that a writer might let through.
    std::string out(buf, len);
    std::free(buf);
    return out;
}

TEST(TextOutTest, CardBytesAreEscaped) {
    // The length of 14 counts the embedded NUL and the z after it, so the test also shows that the
    // writer does not stop at a NUL.
    const std::string raw("a\"b\\c\nd\te\x01\x7f\xff\0z", 14);
    EXPECT_EQ(Written([&](std::FILE *f) { Put_Json_String(f, raw); }),
              "\"a\\\"b\\\\c\\nd\\te\\u0001\\u007f\\u00ff\\u0000z\"");
    // XML 1.0 cannot hold the control byte 0x01 even as a character reference, and a lone 0xc3 is
    // not valid UTF-8, so each is expected as a question mark.
    EXPECT_EQ(Written([&](std::FILE *f) { Put_Xml_Text(f, "<a & 'b' \"c\">\x01\xc3"); }),
              "&lt;a &amp; &apos;b&apos; &quot;c&quot;&gt;??");
}

TEST(TextOutTest, GpxPointCarriesTimePositionAndSpeed) {
    RmcFix fix;
    // An assertion, since the point's text means nothing without a fix.
    ASSERT_EQ(Parse_Rmc(Summed("GPRMC,235959.25,A,3351.1234,S,07012.5000,W,10.0,270.5,010126,,"),
                        fix),
              RmcStatus::kFix);
    const std::string text = Written([&](std::FILE *f) { Gpx_Point(f, fix); });
    // 33 degrees and 51.1234 minutes south is -33.8520567 at seven decimals; 70 degrees and 12.5
    // minutes west is -70.2083333.
    EXPECT_NE(text.find("<trkpt lat=\"-33.8520567\" lon=\"-70.2083333\">"), std::string::npos)
        << text;
    EXPECT_NE(text.find("<time>2026-01-01T23:59:59.250Z</time>"), std::string::npos) << text;
    // The sentence gives knots and the output metres per second: 10 x 1852 / 3600 = 5.144.
    EXPECT_NE(text.find("<vok:speed>5.144</vok:speed>"), std::string::npos) << text;
    EXPECT_NE(text.find("<vok:course>270.50</vok:course>"), std::string::npos) << text;
}

struct NameCase {
    std::string name;
    bool safe;
};

TEST(SafeNameTest, CardNamesCannotLeaveTheOutputFolder) {
    // A name of 39 characters passes and one of 40 does not. Besides separators and leading dots,
    // the table refuses spaces, control bytes, DEL and non-ASCII bytes.
    const NameCase cases[] = {
        {"REC_20250101_000000", true},
        {"EVENT_20991231_235959", true},
        {std::string(39, 'R'), true},
        {std::string(40, 'R'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"...", false},
        {".hidden", false},
        {"../etc", false},
        {"R/../../x", false},
        {"/abs", false},
        {"a\\b", false},
        {"a b", false},
        {"a\tb", false},
        {"a\nb", false},
        {std::string("a\x1b[2J"), false},
        {"\xc3\xa9t\xc3\xa9", false},
        {"a\x7f", false},
    };
    for (const NameCase &c : cases) {
        // Reset for each name, so that a reason left from the row before cannot satisfy the check
        // below.
        const char *why = nullptr;
        EXPECT_EQ(Safe_Name(c.name, &why), c.safe) << Printable(c.name);
        // A reason must be given exactly when the name is refused. Printable keeps raw control
        // bytes, such as the terminal sequence in one row, out of the failure message.
        EXPECT_EQ(why == nullptr, c.safe) << Printable(c.name);
    }
    // Unprintable bytes become a backslash, an x and two lower-case hex digits, while the slash
    // stays as it is: Printable is for display and does not make a name usable as a path.
    EXPECT_EQ(Printable("a\x1b/\xff"), "a\\x1b/\\xff");
}

}  // namespace
}  // namespace vokexport
