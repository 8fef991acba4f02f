// vokctl as the start-up scripts run it: command words, argument rules,
// the host-side commands and the card check, with exact output and status.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/cli.h"
#include "vokctl/host_commands.h"

namespace vok::test {
namespace {

using Lines = std::vector<std::string>;

// One vokctl run and its expected result. what only labels a failing case, args leaves out the
// program name, so {} is a run with no command word, and want must equal the whole output line by
// line, spaces included.
struct DispatchCase {
    const char *what;
    std::vector<std::string> args;
    Lines want;
    int status;
};

TEST(VokctlCliTest, CommandWordsAndArgumentRules) {
    HostRoot root;
    // The help list ends in the same "Wrong Command" line, with the same status 255, that an
    // unknown word gets on its own. A script therefore can't tell help from a bad command by its
    // status.
    const Lines help = {" help      : help ",
                        " check     : Fs_Check( ) ",
                        " info      : Fs_Info( ) ",
                        " format    : Fs_Format( ) ",
                        " fdisk     : Fs_Partdisk( ) ",
                        " list      : Get_File_List( ) ",
                        " fat32 100 : compare fat32 cap ",
                        "Wrong Command"};
    const DispatchCase cases[] = {
        {"no command word", {}, {"wrong param"}, 255},
        {"info is no command", {"info"}, {"Wrong Command"}, 255},
        {"words are case-sensitive", {"Help"}, {"Wrong Command"}, 255},
        {"help", {"help"}, help, 255},
        {"help ignores words", {"help", "x"}, help, 255},
        {"fat32 needs two", {"fat32", "="}, {"fat32 : wrong param"}, 255},
        {"cmp needs exactly two", {"cmp", "a", "b", "c"}, {"Wrong Ussage !!"}, 255},
        {"cmp with one", {"cmp", "a"}, {"Wrong Ussage !!"}, 255},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = Run_Vokctl(root, c.args);
        EXPECT_EQ(r.Lines(), c.want);
        EXPECT_EQ(r.status, c.status);
    }
}

TEST(VokctlCliTest, CmpComparesInBlocks) {
    HostRoot root;
    // Two full 8192-byte blocks, so the end of the file falls exactly on a block edge. "prefix" is
    // the first block alone and differs from "a" only in length, while "other" differs from it at
    // byte 8191, the last one of the block.
    std::string block(8192 * 2, 'a');
    root.Write_File("a", block);
    root.Write_File("b", block);
    root.Write_File("prefix", block.substr(0, 8192));
    root.Write_File("other", std::string(8191, 'a') + "b");
    root.Write_File("empty1", "");
    root.Write_File("empty2", "");
    std::filesystem::create_directories(root.Path("dir1"));
    std::filesystem::create_directories(root.Path("dir2"));
    auto p = [&](const char *n) { return root.Path(n).string(); };
    // Three outcomes are kept apart: equal gives no output and 0, a difference gives the message
    // and 255, and a path that is missing or a directory gives no output and 255. A directory
    // compared with itself still has to fail, so matching paths must not count as equal.
    const DispatchCase cases[] = {
        {"equal, size a multiple of 8192", {"cmp", p("a"), p("b")}, {}, 0},
        {"empty files are equal", {"cmp", p("empty1"), p("empty2")}, {}, 0},
        {"proper prefix", {"cmp", p("prefix"), p("a")}, {"diff detected!!"}, 255},
        {"longer first", {"cmp", p("a"), p("prefix")}, {"diff detected!!"}, 255},
        {"last byte differs", {"cmp", p("other"), p("prefix")}, {"diff detected!!"}, 255},
        {"missing second file", {"cmp", p("a"), p("missing")}, {}, 255},
        {"missing first file", {"cmp", p("missing"), p("a")}, {}, 255},
        {"two directories", {"cmp", p("dir1"), p("dir2")}, {}, 255},
        {"the same directory", {"cmp", p("dir1"), p("dir1")}, {}, 255},
        {"a directory and an empty file", {"cmp", p("dir1"), p("empty1")}, {}, 255},
        {"an empty file and a directory", {"cmp", p("empty1"), p("dir1")}, {}, 255},
        {"a file and a directory", {"cmp", p("a"), p("dir1")}, {}, 255},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = Run_Vokctl(root, c.args);
        EXPECT_EQ(r.Lines(), c.want);
        EXPECT_EQ(r.status, c.status);
    }
}

TEST(VokctlCliTest, Fat32ComparesTheMountedCapacity) {
    HostRoot root;
    struct statvfs s {};
    // The expected capacity comes from the same mount point vokctl looks at. f_blocks is the total
    // and not the free count, so the value still holds when the runs below start.
    ASSERT_EQ(statvfs(root.Path("mnt/mmc").c_str(), &s), 0);
    uint64_t kib =
        s.f_bsize < 1024 ? s.f_bsize * (s.f_blocks / 1024) : (s.f_bsize / 1024) * s.f_blocks;
    // The cast to 32 bits comes before the division, so a host file system of 4 TiB or more wraps
    // here as the capacity rule demands. Dividing first would give another number of MBytes.
    int cap = static_cast<int>(static_cast<uint32_t>(kib) / 1024);
    std::string stat_line = "sfs.f_bsize = " + std::to_string(static_cast<int>(s.f_bsize)) +
                            ", sfs.f_blocks = " + std::to_string(static_cast<int>(s.f_blocks));
    auto cap_line = [&](int v) {
        return "cap = " + std::to_string(cap) + " / " + std::to_string(v) + " MBytes";
    };
    // Values are set relative to cap so the table holds on any host. The operator reads as
    // "capacity op value" and both inequalities are strict, which is why cap itself fails for ">"
    // and "<". "=x" passes like "=", and the unknown "!" fails.
    const struct {
        std::string op;
        int value;
        int status;
    } cases[] = {
        {"=", cap, 0},     {"=", cap + 1, 255}, {">", cap - 1, 0}, {">", cap, 255},
        {"<", cap + 1, 0}, {"<", cap, 255},     {"!", cap, 255},   {"=x", cap, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.op + " " + std::to_string(c.value));
        RunResult r = Run_Vokctl(root, {"fat32", c.op, std::to_string(c.value)});
        // Both lines are expected whatever the result, even for the unknown operator, so only the
        // status carries the answer.
        EXPECT_EQ(r.Lines(), (Lines{stat_line, cap_line(c.value)}));
        EXPECT_EQ(r.status, c.status);
    }
    // Trailing letters after the number are dropped: "12abc" compares as 12. The status is left
    // unchecked because it depends on the host's capacity.
    RunResult r = Run_Vokctl(root, {"fat32", "=", "12abc"});
    EXPECT_EQ(r.Lines().back(), cap_line(12));
}

// The capacity rule for block sizes the host's own file systems do not
// show: blocks below 1 KiB count in whole 1024-block groups, larger blocks
// in whole KiB, and the product keeps its low 32 bits.
TEST(VokctlCliTest, Fat32CapacityRule) {
    // For 512 x 2047, 2047 / 1024 gives 1 whole group, times 512 is 512 KiB. For 2047 x 10, the
    // block counts as 1 KiB, giving 10. For 65536 x 2^26, 64 x 2^26 is 2^32, whose low 32 bits are
    // 0; one more block leaves 64.
    const struct {
        uint64_t bsize, blocks;
        uint32_t kib;
    } cases[] = {
        {512, 2047, 512},       {512, 204800, 102400},         {1024, 1500, 1500},
        {2047, 10, 10},         {4096, 25000, 100000},         {32768, 3, 96},
        {65536, 1ULL << 26, 0}, {65536, (1ULL << 26) + 1, 64},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vokctl::Fat_Capacity_Kib(c.bsize, c.blocks), c.kib)
            << c.bsize << " x " << c.blocks;
    }
}

TEST(VokctlCliTest, Fat32WithoutMountPointComparesZero) {
    HostRoot root;
    // With no mount point statvfs fails and its error line takes the place of the size line. The
    // comparison still runs with capacity 0, so "= 0" succeeds.
    std::filesystem::remove_all(root.Path("mnt"));
    RunResult r = Run_Vokctl(root, {"fat32", "=", "0"});
    EXPECT_EQ(r.Lines(), (Lines{"statvfs error", "cap = 0 / 0 MBytes"}));
    EXPECT_EQ(r.status, 0);
}

// A card header as a format writes it with the built-in identity, the
// given company and no INI file.
void Write_Header(const HostRoot &root, const std::string &company) {
    // The zero fill ends each text field, as the copies below bring no terminator. company starts
    // at 12 and the date at 32, so a company of more than 20 bytes would run into the next field.
    uint8_t h[85] = {};
    memcpy(h, "VOK_STORAGE", 11);
    memcpy(h + 12, company.data(), company.size());
    memcpy(h + 32, "D1", 2);
    memcpy(h + 44, "V7", 2);
    memcpy(h + 55, "MOD", 3);
    root.Write_Card(340000ULL * 512, h, sizeof h);
}

TEST(VokctlCliTest, CheckPassesWithTheUnitsIdentity) {
    HostRoot root;
    Write_Header(root, "Acme");
    root.Write_File("root/bbox_base.ini", "[vok]\ncompany=Acme\nmodel=MOD\n");
    RunResult r = Run_Vokctl(root, {"check", "ignored"});
    EXPECT_EQ(r.status, 0);
    Lines lines = r.Lines();
    ASSERT_GE(lines.size(), 4u);
    // The card holds a header and no zone table: the check passes and says so.
    EXPECT_EQ(lines.back().rfind("ZoneTable damaged: its magic is 0x00000000", 0), 0u) << r.out;
    // Lines are counted back from the end, so output printed before the verdict may change without
    // breaking the test.
    EXPECT_EQ(lines[lines.size() - 2], "T_Check( ) done ");
    EXPECT_EQ(lines[lines.size() - 3], "T_Check fucntion ok ");
    EXPECT_NE(r.out.find("Set VOK Version = V7 \nCompany = Acme \nDate = D1\n"), std::string::npos);
}

TEST(VokctlCliTest, CheckWithoutIniOnlyNeedsTheLibraryName) {
    HostRoot root;
    Write_Header(root, "Anyone");
    RunResult r = Run_Vokctl(root, {"check"});
    EXPECT_EQ(r.status, 0);
    // Stops the test before size() - 2 can wrap round on a shorter output.
    ASSERT_GE(r.Lines().size(), 2u);
    EXPECT_EQ(r.Lines()[r.Lines().size() - 2], "T_Check( ) done ");
}

TEST(VokctlCliTest, CheckOfABlankCardRetriesFiveTimes) {
    HostRoot root;
    auto t0 = std::chrono::steady_clock::now();
    RunResult r = Run_Vokctl(root, {"check"});
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Lines want;
    for (int i = 0; i < 5; i++) {
        // The card image exists but is all zeros, so the name read from it is empty and nothing
        // follows the last "= ".
        want.push_back("FAIL  lib name = VOK_STORAGE    = ");
        want.push_back("T_Check fucntion fail ");
        want.push_back("T_Check( ) retry " + std::to_string(i));
    }
    want.push_back("T_Check( ) error ");
    EXPECT_EQ(r.Lines(), want);
    EXPECT_EQ(r.status, 255);
    // The lower bound proves that the retries wait, about half a second for each of the five
    // tries; the upper one leaves room for a slow host.
    EXPECT_GE(secs, 2.4);
    EXPECT_LT(secs, 10.0);
}

TEST(VokctlCliTest, CheckWithoutCardDeviceFailsQuietly) {
    // Size 0 leaves the root without a card. The five tries still happen, but with no header to
    // compare, the two failure lines of the blank card must not appear.
    HostRoot root(0);
    RunResult r = Run_Vokctl(root, {"check"});
    Lines want;
    for (int i = 0; i < 5; i++) want.push_back("T_Check( ) retry " + std::to_string(i));
    want.push_back("T_Check( ) error ");
    EXPECT_EQ(r.Lines(), want);
    EXPECT_EQ(r.status, 255);
}

}  // namespace
}  // namespace vok::test
