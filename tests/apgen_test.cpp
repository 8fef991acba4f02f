// apgen: the access point's configuration named after the serial number.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/cli.h"

namespace vok {
namespace {

using test::Apgen_Path;
using test::Find_Program;
using test::HostRoot;
using test::Run_Joined;
using test::Run_Program;
using test::Split_Lines;
using test::Starts_With;

// Without a leading slash, since both are joined to the folder of the host root by root.Path.
constexpr const char *kConf = "mnt/ram/hostapd.conf";
constexpr const char *kFlash = "dev/mtd3";

// The complete file of an open network, compared byte for byte. number is the three-character
// result expected in the ssid, not the serial it comes from.
std::string Expected_Conf(const std::string &number) {
    return "interface=wlan0\n"
           "ssid=blackbox_" +
           number +
           "\n"
           "channel=9\n"
           "ieee80211n=1\n"
           "hw_mode=g\n"
           "max_num_sta=3\n"
           "require_ht=1\n"
           "ht_capab=[HT40-][SHORT-GI-20][SHORT-GI-40]\n";
}

// The lines a usable passphrase adds after the eight of an open network.
std::string Wpa2_Lines(const std::string &passphrase) {
    // Four lines, so a WPA2 file has 8 + 4 = 12; HostapdParsesBothForms counts on that.
    std::string s =
        "wpa=2\n"
        "wpa_key_mgmt=WPA-PSK\n"
        "rsn_pairwise=CCMP\n"
        "wpa_passphrase=";
    s += passphrase;
    s += "\n";
    return s;
}

// gtest builds a new fixture for each test, so every test has its own HostRoot. The rows of a
// table within one test share it and write over the flash file.
class ApgenTest : public ::testing::Test {
  protected:
    // Runs apgen against the root; checks the exit status every time.
    test::RunResult Run(const std::vector<std::string> &args = {}) {
        // Status 0 is expected even when the flash is missing or the output cannot be written, so
        // a test must look at the file to learn whether apgen wrote it.
        auto r = Run_Program(Apgen_Path(), args, root.Dir().string());
        EXPECT_EQ(r.status, 0);
        return r;
    }
    std::string Flash_Path() const { return root.Path(kFlash).string(); }
    HostRoot root{0, false};
};

// The rows fix this rule: a serial of fewer than three characters gives 000; otherwise the last
// three are read as a number up to the first character that does not fit, and written three wide
// with leading zeros. So "1A3" gives 001, "ABC" 000, " -5" -05 and "+42" 042.
TEST_F(ApgenTest, SsidFromTheSerialsLastThreeCharacters) {
    struct Case {
        const char *what;
        std::string flash;
        const char *ssid;
    };
    // The rows built from it mark the length limit: 61 + 3 = 64 characters are passed over and
    // blackbox is searched, while substr(1) gives 60 + 3 = 63, which is accepted. The two sections
    // end in different digits, so the ssid shows which one was used.
    const std::string long64(61, 'Q');  // + "789" = 64 characters
    const Case cases[] = {
        {"twelve characters ending 123", "[trivenkolm]\nserial=ABCDEFGHI123\n", "123"},
        {"two characters", "[trivenkolm]\nserial=12\n", "000"},
        {"exactly three", "[trivenkolm]\nserial=007\n", "007"},
        {"both sections: trivenkolm wins",
         "[blackbox]\nserial=BB0000000555\n[trivenkolm]\nserial=TV0000000444\n", "444"},
        {"only blackbox", "[other]\nserial=1\n[blackbox]\nserial=XY0000000321\n", "321"},
        {"short serial in trivenkolm still decides",
         "[trivenkolm]\nserial=9\n[blackbox]\nserial=XY0000000321\n", "000"},
        {"64 characters in trivenkolm: blackbox searched",
         "[trivenkolm]\nserial=" + long64 + "789\n[blackbox]\nserial=ZZ456\n", "456"},
        {"63 characters in trivenkolm accepted",
         "[trivenkolm]\nserial=" + long64.substr(1) + "789\n[blackbox]\nserial=ZZ456\n", "789"},
        {"non-digit tail", "[trivenkolm]\nserial=1234567ABC\n", "000"},
        {"digit then letter", "[trivenkolm]\nserial=SN1A3\n", "001"},
        {"letter first", "[trivenkolm]\nserial=SNA23\n", "000"},
        {"negative tail", "[trivenkolm]\nserial=SN-12\n", "-12"},
        {"negative one digit", "[trivenkolm]\nserial=SN -5\n", "-05"},
        {"plus sign", "[trivenkolm]\nserial=SN+42\n", "042"},
        {"spaces trimmed", "[trivenkolm]\n  serial =  AB987  \n", "987"},
        {"CR LF lines", "[trivenkolm]\r\nserial=AB654\r\n", "654"},
        {"0xFF line ends and erased flash",
         std::string("[trivenkolm]\xFF"
                     "serial=CAM000000246\xFF\xFF\xFF\xFF\xFF"),
         "246"},
        {"no serial key", "[trivenkolm]\nmodel=x\n[blackbox]\nname=y\n", "000"},
        {"no section", "serial=123\n", "000"},
        {"last line without line end", "[trivenkolm]\nserial=AB123", "000"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        root.Write_File(kFlash, tc.flash);
        Run();
        EXPECT_EQ(root.Read_File(kConf), Expected_Conf(tc.ssid));
    }
}

TEST_F(ApgenTest, PrintsOnlyTheReadersLine) {
    root.Write_File(kFlash, "[trivenkolm]\nserial=ABCDEFGHI123\n");
    auto r = Run({"ignored", "args"});
    // The line names the flash file under the host root, not the fixed /dev path. Comparing all of
    // the output also shows that the arguments changed nothing.
    EXPECT_EQ(r.out, "[INI Reader   ] " + Flash_Path() + ": serial = ABCDEFGHI123\n");
    EXPECT_EQ(root.Read_File(kConf), Expected_Conf("123"));
}

TEST_F(ApgenTest, MissingFlashGivesZero) {
    // No flash file has been written in this test. The configuration must still appear, with 000,
    // and without a reader's line since no serial was found.
    auto r = Run();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(root.Read_File(kConf), Expected_Conf("000"));
}

TEST_F(ApgenTest, UnwritableOutputExitsZeroAndWritesNothing) {
    root.Write_File(kFlash, "[trivenkolm]\nserial=ABC123\n");
    // Removes the folder that is to hold the file; apgen must not create it again.
    std::filesystem::remove_all(root.Path("mnt/ram"));
    Run();
    EXPECT_FALSE(std::filesystem::exists(root.Path("mnt/ram")));

    // The output path taken by a folder: nothing is written into it.
    std::filesystem::create_directories(root.Path(kConf));
    // create_directories has put mnt/ram back as well, so this run meets a different failure: the
    // folder is there, but the file's own name cannot be opened for writing.
    Run();
    EXPECT_TRUE(std::filesystem::is_directory(root.Path(kConf)));
    EXPECT_TRUE(std::filesystem::is_empty(root.Path(kConf)));
}

TEST_F(ApgenTest, RunningTwiceGivesTheSameFile) {
    // 1001 bytes, far longer than the new file: if the old contents were not cut off, the rest of
    // the '#' characters would remain behind it.
    root.Write_File(kConf, std::string(1000, '#') + "\n");
    root.Write_File(kFlash, "[blackbox]\nserial=A1B2C3D4E5F6G789\n");
    Run();
    std::string first = root.Read_File(kConf);
    EXPECT_EQ(first, Expected_Conf("789"));
    Run();
    EXPECT_EQ(root.Read_File(kConf), first);
}

// The passphrase from the flash settings: used when it is 8 to 63 printable
// ASCII characters, otherwise said in one line on standard error (never
// with its text) and the network stays open. The reader's line for the
// passphrase is not printed either.
TEST_F(ApgenTest, PassphraseGivesWpa2Lines) {
    struct Case {
        const char *what;
        std::string settings;  // lines after the serial in [trivenkolm]
        std::string used;      // the passphrase in the file; "" for none
        bool said;             // one line on standard error
    };
    // Has spaces and a '#' in it, so a reader that cut the value at either would not give the
    // expected passphrase.
    const std::string valid = "Correct horse battery #1!";
    const Case cases[] = {
        {"none", "", "", false},
        {"valid", "passphrase=" + valid + "\n", valid, false},
        {"eight characters", "passphrase=abcd1234\n", "abcd1234", false},
        {"63 characters", "passphrase=" + std::string(63, 'k') + "\n", std::string(63, 'k'), false},
        {"7 characters", "passphrase=seven77\n", "", true},
        {"64 characters", "passphrase=" + std::string(64, 'k') + "\n", "", true},
        {"a control byte", "passphrase=pass\x01word1\n", "", true},
        {"a tab", "passphrase=pass\tword1\n", "", true},
        {"a non-ASCII byte", "passphrase=passw\xC3\xB6rd\n", "", true},
        {"a DEL byte", "passphrase=password\x7F\n", "", true},
        {"only in blackbox", "[blackbox]\npassphrase=" + valid + "\n", valid, false},
        {"trivenkolm's decides, even when unusable",
         "passphrase=short\n[blackbox]\npassphrase=" + valid + "\n", "", true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        // The settings continue the trivenkolm section, which is why a row has to open [blackbox]
        // itself to put a passphrase there.
        root.Write_File(kFlash, "[trivenkolm]\nserial=AB123\n" + tc.settings);
        // Not the fixture's Run: here r.out has to carry standard error too, so that the message
        // is seen and the passphrase is looked for in both streams.
        auto r = Run_Joined(root, "apgen", {});
        EXPECT_EQ(r.status, 0);
        std::string conf = Expected_Conf("123");
        // A passphrase that was refused must leave exactly the eight lines of the open network,
        // with no wpa line among them.
        if (!tc.used.empty()) conf += Wpa2_Lines(tc.used);
        EXPECT_EQ(root.Read_File(kConf), conf);

        // The reader's serial line, then the one line when the passphrase
        // was not used; nothing names the passphrase.
        std::vector<std::string> lines = Split_Lines(r.out);
        // Must stop the test on a mismatch, as lines[0] and lines[1] are read below.
        ASSERT_EQ(lines.size(), tc.said ? 2u : 1u) << r.out;
        EXPECT_EQ(lines[0], "[INI Reader   ] " + Flash_Path() + ": serial = AB123");
        if (tc.said) {
            EXPECT_TRUE(Starts_With(lines[1], "apgen: passphrase in section trivenkolm of " +
                                                  Flash_Path() + " not used ("))
                << lines[1];
            EXPECT_NE(lines[1].find("the network stays open"), std::string::npos);
        }
        // "passphrase =" is the form of the reader's own lines, like "serial = AB123". The message
        // checked above has no '=' after the word, so it does not match.
        EXPECT_EQ(r.out.find("passphrase ="), std::string::npos) << r.out;
        // The guard is needed: searching for an empty string succeeds at position 0, so the check
        // would fail in every row without a passphrase.
        if (!tc.used.empty()) {
            EXPECT_EQ(r.out.find(tc.used), std::string::npos) << r.out;
        }
    }
}

// hostapd itself reads both forms of the file without a "Line N:" error
// (it then fails to start the radio, which the host lacks).
TEST_F(ApgenTest, HostapdParsesBothForms) {
    std::string hostapd = Find_Program("hostapd");
    // The system folders for daemons are often not in an ordinary user's PATH, so they are tried
    // when the search found nothing.
    for (const char *dir : {"/usr/sbin", "/sbin"}) {
        if (!hostapd.empty()) break;
        std::string p = std::string(dir) + "/hostapd";
        if (std::filesystem::exists(p)) hostapd = p;
    }
    if (hostapd.empty()) GTEST_SKIP() << "hostapd is not installed";
    const std::string conf = root.Path(kConf).string();
    // hostapd's lines that name a fault of the file.
    auto faults = [&] {
        // timeout ends hostapd after 20 seconds should it keep running. Its exit status is not
        // checked, since it fails without a radio whether the file is good or not.
        auto r = Run_Program("/usr/bin/timeout", {"20", hostapd, "-dd", conf}, "");
        // Shows that hostapd got as far as this file; otherwise a run that printed nothing would
        // pass for one without faults.
        EXPECT_NE(r.out.find("Configuration file: " + conf), std::string::npos) << r.out;
        std::vector<std::string> found;
        for (const std::string &line : Split_Lines(r.out)) {
            if (Starts_With(line, "Line ") ||
                line.find("errors found in configuration file") != std::string::npos)
                found.push_back(line);
        }
        return found;
    };
    struct Form {
        const char *what;
        std::string settings;
        size_t lines;
    };
    const Form forms[] = {
        {"open", "", 8},
        {"WPA2", "passphrase=Correct horse battery #1!\n", 12},
    };
    for (const Form &form : forms) {
        SCOPED_TRACE(form.what);
        root.Write_File(kFlash, "[trivenkolm]\nserial=AB123\n" + form.settings);
        Run();
        // Makes sure hostapd is given the form meant: had apgen dropped the passphrase, the file
        // would have 8 lines instead of 12 and would parse without complaint as an open network.
        ASSERT_EQ(Split_Lines(root.Read_File(kConf)).size(), form.lines);
        EXPECT_EQ(faults(), std::vector<std::string>{});
    }
    // The check sees a fault: a passphrase hostapd refuses.
    root.Write_File(kConf, root.Read_File(kConf) + "wpa_passphrase=short\n");
    // The file still holds the WPA2 form of the last round, now with a second passphrase of 5
    // characters, below the minimum of 8. Without this check, empty results above could just mean
    // that the filter matches nothing hostapd prints.
    EXPECT_FALSE(faults().empty());
}

}  // namespace
}  // namespace vok
