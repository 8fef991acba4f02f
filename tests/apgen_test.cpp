// apgen: the access point's configuration named after the serial number.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/cli.h"

namespace vok {
namespace {

using testing::Apgen_Path;
using testing::HostRoot;
using testing::Run_Program;

constexpr const char *kConf = "mnt/ram/hostapd.conf";
constexpr const char *kFlash = "dev/mtd3";

std::string Expected_Conf(const std::string &number) {
    return "interface=wlan0\n"
           "ssid=blackbox_" + number + "\n"
           "channel=9\n"
           "ieee80211n=1\n"
           "hw_mode=g\n"
           "max_num_sta=3\n"
           "require_ht=1\n"
           "ht_capab=[HT40-][SHORT-GI-20][SHORT-GI-40]\n";
}

class ApgenTest : public ::testing::Test {
  protected:
    // Runs apgen against the root; checks the exit status every time.
    testing::RunResult Run(const std::vector<std::string> &args = {}) {
        auto r = Run_Program(Apgen_Path(), args, root.Dir().string());
        EXPECT_EQ(r.status, 0);
        return r;
    }
    std::string Flash_Path() const { return root.Path(kFlash).string(); }
    HostRoot root{0, false};
};

TEST_F(ApgenTest, SsidFromTheSerialsLastThreeCharacters) {
    struct Case {
        const char *what;
        std::string flash;
        const char *ssid;
    };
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
         std::string("[trivenkolm]\xFF" "serial=CAM000000246\xFF\xFF\xFF\xFF\xFF"), "246"},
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
    EXPECT_EQ(r.out, "[INI Reader   ] " + Flash_Path() + ": serial = ABCDEFGHI123\n");
    EXPECT_EQ(root.Read_File(kConf), Expected_Conf("123"));
}

TEST_F(ApgenTest, MissingFlashGivesZero) {
    auto r = Run();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(root.Read_File(kConf), Expected_Conf("000"));
}

TEST_F(ApgenTest, UnwritableOutputExitsZeroAndWritesNothing) {
    root.Write_File(kFlash, "[trivenkolm]\nserial=ABC123\n");
    std::filesystem::remove_all(root.Path("mnt/ram"));
    Run();
    EXPECT_FALSE(std::filesystem::exists(root.Path("mnt/ram")));

    // The output path taken by a folder: nothing is written into it.
    std::filesystem::create_directories(root.Path(kConf));
    Run();
    EXPECT_TRUE(std::filesystem::is_directory(root.Path(kConf)));
    EXPECT_TRUE(std::filesystem::is_empty(root.Path(kConf)));
}

TEST_F(ApgenTest, RunningTwiceGivesTheSameFile) {
    root.Write_File(kConf, std::string(1000, '#') + "\n");
    root.Write_File(kFlash, "[blackbox]\nserial=A1B2C3D4E5F6G789\n");
    Run();
    std::string first = root.Read_File(kConf);
    EXPECT_EQ(first, Expected_Conf("789"));
    Run();
    EXPECT_EQ(root.Read_File(kConf), first);
}

}  // namespace
}  // namespace vok
