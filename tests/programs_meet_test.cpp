// Programs meeting on one card: a recorder (the library in a child process,
// holding the card from its engine start on) beside a second recorder,
// vokctl format, config_write and fdisk, and beside the readers (vokctl
// list and read, vokexport); two formats at once; a format beside an
// export; a recorder killed with SIGKILL; and no card descriptor passed on
// to a program the library's process starts. For each: who waits, who
// fails with which line and exit status, and the card afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/cli.h"
#include "tests/support/recorder_child.h"
#include "vok/card/card_lock.h"
#include "vok/records/layout.h"
#include "vok/vok.h"

namespace vok {
namespace {

namespace fs = std::filesystem;
using test::HostRoot;
using test::kIdentityIni;
using test::kProgramCardBytes;
using test::RecorderChild;
using test::Run_Program;
using test::Run_Vokctl;
using test::RunResult;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr uint8_t kMode = 1;
constexpr char kBusyLine[] = "card busy: another command is writing the card";
constexpr char kInUse[] = "is in use by another program";

using test::Run_Joined;

bool Has_Line(const RunResult &r, const std::string &part) {
    for (const std::string &l : r.Lines()) {
        if (l.find(part) != std::string::npos) return true;
    }
    return false;
}

// The sectors a writing command changes first (partition sector and head,
// card records, configuration slots), which a refused one must leave.
std::vector<uint8_t> Watched(const HostRoot &root) {
    std::vector<uint8_t> out;
    for (uint64_t s : {uint64_t{0}, uint64_t{1}, uint64_t{99}, uint64_t{layout::kCardHeaderSector},
                       uint64_t{layout::kZoneTableSector}, uint64_t{layout::kConfigSlotA},
                       uint64_t{layout::kConfigSlotB}}) {
        std::vector<uint8_t> b = root.Read_Card(s * 512, 512);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

class ProgramsMeetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_.Write_File("root/bbox_base.ini", kIdentityIni);
        ASSERT_EQ(Run_Vokctl(root_, {"format"}).status, 0);
        root_.Write_File("blob.bin", std::string(700, 'b'));
    }
    void TearDown() override { unsetenv("VOK_ROOT"); }

    // Every file the recorder finished is listed and plays back as it was
    // sent, read in this process through the library.
    void Expect_Finished_Files_Whole(const RecorderChild &rec) {
        setenv("VOK_ROOT", root_.Dir().c_str(), 1);
        test::Reset_Library();
        // Checked outside the capture, which would swallow the failures.
        bool checked = false;
        uint32_t listed = 0;
        std::vector<std::string> wrong;
        test::Capture_Stdout([&] {
            if (!T_Check() || !T_Init(0, 0, 1 << 20)) return;
            checked = true;
            listed = Get_File_List(kMode);
            for (size_t i = 0; i < rec.Finished_Files().size(); i++) {
                const std::string &name = rec.Finished_Files()[i];
                const uint32_t pos = Find_File_Start(kMode, name.c_str());
                if (pos == 0 ||
                    test::Media_Of(test::Play_From(kMode, pos).packets) !=
                        test::Media_Of(RecorderChild::File_Packets(static_cast<int>(i)))) {
                    wrong.push_back(name);
                }
            }
        });
        test::Reset_Library();
        EXPECT_TRUE(checked) << "the card fails the check";
        EXPECT_GE(listed, rec.Finished_Files().size());
        EXPECT_EQ(wrong, std::vector<std::string>{}) << "files not listed or not played back whole";
    }

    HostRoot root_{kProgramCardBytes};
};

// A second program that writes the card, beside a recorder: it waits the
// lock's bounded time, gives up with its line and status, and leaves the
// card as it was; the recorder's files are whole.
struct WriterRow {
    const char *what;
    const char *program;
    std::vector<std::string> args;
    int status;
    const char *line;  // a line of its output holds this
};

TEST_F(ProgramsMeetTest, WritersBesideARecorderWaitThenGiveUp) {
    const std::vector<WriterRow> rows = {
        {"recorder + recorder",
         "vokrec",
         {"--mode", "normal", "--files", "1", "--seconds", "2", "--start", "2025-01-01 00:00:00"},
         1,
         kInUse},
        {"recorder + format", "vokctl", {"format"}, 255, kBusyLine},
        {"recorder + config_write", "vokctl", {"config_write", "BLOB"}, 255, kBusyLine},
        {"recorder + fdisk", "vokctl", {"fdisk"}, 255, kBusyLine},
    };
    for (const WriterRow &row : rows) {
        SCOPED_TRACE(row.what);
        RecorderChild rec(root_.Dir().string(), kMode);
        ASSERT_TRUE(rec.ok());
        const std::vector<uint8_t> before = Watched(root_);
        std::vector<std::string> args = row.args;
        for (std::string &a : args) {
            if (a == "BLOB") a = root_.Path("blob.bin").string();
        }
        const Clock::time_point start = Clock::now();
        const RunResult r = Run_Joined(root_, row.program, args);
        const Clock::duration took = Clock::now() - start;
        EXPECT_EQ(r.status, row.status) << r.out;
        EXPECT_TRUE(Has_Line(r, row.line)) << r.out;
        EXPECT_GE(took, Ms(kCardLockWaitMs));
        EXPECT_LT(took, Ms(kCardLockWaitMs * 3));
        EXPECT_EQ(Watched(root_), before) << "a refused writer changed the card";
        EXPECT_EQ(rec.Stop(), 0);
        Expect_Finished_Files_Whole(rec);
        const RunResult list = Run_Vokctl(root_, {"list", std::to_string(kMode)});
        EXPECT_EQ(list.out.find("REC_20250101"), std::string::npos)
            << "a refused vokrec recorded a file";
    }
}

// Readers beside a recorder are never held up, and show only what is on
// the card: every listed name is one the recorder started, a finished file
// plays back and exports whole.
TEST_F(ProgramsMeetTest, ReadersBesideARecorderDoNotWait) {
    RecorderChild rec(root_.Dir().string(), kMode);
    ASSERT_TRUE(rec.ok());
    const std::string first = rec.Finished_Files().front();
    const fs::path out = root_.Path("export");

    const Clock::time_point start = Clock::now();
    const RunResult list = Run_Vokctl(root_, {"list", std::to_string(kMode)});
    const RunResult read = Run_Vokctl(root_, {"read", first});
    const RunResult exported = Run_Joined(root_, "vokexport", {first, "--out", out.string()});
    const Clock::duration took = Clock::now() - start;
    ASSERT_EQ(rec.Stop(), 0);

    EXPECT_LT(took, Ms(kCardLockWaitMs)) << "a reader waited for the recorder";
    EXPECT_EQ(list.status, 0) << list.out;
    const std::set<std::string> started(rec.Started_Files().begin(), rec.Started_Files().end());
    int rows = 0;
    for (const std::string &l : list.Lines()) {
        char name[64] = {};
        if (std::sscanf(l.c_str(), "[1][%*d] %63s", name) == 1) {
            rows++;
            EXPECT_EQ(started.count(name), 1u) << l;
        }
    }
    EXPECT_GE(rows, 1);
    EXPECT_EQ(read.status, 0) << read.out;
    EXPECT_TRUE(Has_Line(read, "Play back end")) << read.out;
    EXPECT_EQ(exported.status, 0) << exported.out;
    EXPECT_TRUE(fs::exists(out / first / "info.json"));
    Expect_Finished_Files_Whole(rec);
}

// A recorder killed inside a file leaves the lock with the kernel: the next
// recorder takes the card at once and repairs the cut file.
TEST_F(ProgramsMeetTest, ARecorderKilledLeavesTheCardToTheNext) {
    RecorderChild rec(root_.Dir().string(), kMode);
    ASSERT_TRUE(rec.ok());
    rec.Kill();
    const Clock::time_point start = Clock::now();
    const RunResult next = Run_Joined(root_, "vokrec", {"--mode", "manual", "--seconds", "2"});
    EXPECT_LT(Clock::now() - start, Ms(kCardLockWaitMs)) << "the next recorder waited";
    EXPECT_EQ(next.status, 0) << next.out;
    Expect_Finished_Files_Whole(rec);
}

// Two formats at once: the second waits for the first (a format ends well
// within the wait), both complete, and the card passes the check.
TEST_F(ProgramsMeetTest, TwoFormatsAtOnceBothComplete) {
    test::Started a = test::Start_Vokctl(root_, {"format"});
    test::Started b = test::Start_Vokctl(root_, {"format"});
    const RunResult ra = test::Wait_For(a);
    const RunResult rb = test::Wait_For(b);
    EXPECT_EQ(ra.status, 0) << ra.out;
    EXPECT_EQ(rb.status, 0) << rb.out;
    EXPECT_TRUE(Has_Line(ra, "### VOK System Format Ok ###"));
    EXPECT_TRUE(Has_Line(rb, "### VOK System Format Ok ###"));
    EXPECT_EQ(Run_Vokctl(root_, {"check"}).status, 0);
}

// A format beside an export: the format completes; the export either got
// the whole file before the format, or says it could not and leaves no
// folder behind.
TEST_F(ProgramsMeetTest, AFormatBesideAnExport) {
    const RunResult rec = Run_Joined(root_, "vokrec", {"--mode", "normal", "--seconds", "4"});
    ASSERT_EQ(rec.status, 0) << rec.out;
    const RunResult list = Run_Vokctl(root_, {"list", "1"});
    char name[64] = {};
    for (const std::string &l : list.Lines()) {
        if (std::sscanf(l.c_str(), "[1][%*d] %63s", name) == 1) break;
    }
    ASSERT_NE(name[0], '\0') << list.out;
    const fs::path out = root_.Path("export");
    test::Started format = test::Start_Vokctl(root_, {"format"});
    const RunResult exported = Run_Joined(root_, "vokexport", {name, "--out", out.string()});
    const RunResult formatted = test::Wait_For(format);
    EXPECT_EQ(formatted.status, 0) << formatted.out;
    if (exported.status == 0) {
        EXPECT_TRUE(fs::exists(out / name / "info.json")) << exported.out;
    } else {
        EXPECT_EQ(exported.status, 1) << exported.out;
        EXPECT_FALSE(fs::exists(out / name)) << exported.out;
    }
}

// Nothing the library opens is passed on to a program its process starts:
// a recorder's process, with its streams and the card lock open, starts a
// shell that lists its own descriptors.
TEST_F(ProgramsMeetTest, AStartedProgramInheritsNoCardDescriptor) {
    setenv("VOK_ROOT", root_.Dir().c_str(), 1);
    test::Reset_Library();
    const std::string card = fs::canonical(root_.Card()).string();
    RunResult child;
    int open_here = 0;
    bool started = false;
    test::Capture_Stdout([&] {
        if (!T_Check() || !T_Init(4, 1, 1 << 20) || T_PB_Init() != 1) return;
        started = true;
        // The library's own descriptors on the card, seen from here.
        for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (fs::read_symlink(e.path(), ec).string() == card) open_here++;
        }
        child = Run_Program("/bin/sh",
                            {"-c", "for f in /proc/self/fd/*; do readlink \"$f\"; done; exit 0"},
                            root_.Dir().string());
        Free_T_Edata();
    });
    test::Reset_Library();
    ASSERT_TRUE(started);
    EXPECT_GE(open_here, 6) << "four streams, the recovery, playback and the lock";
    EXPECT_EQ(child.status, 0);
    EXPECT_FALSE(child.Lines().empty());
    for (const std::string &l : child.Lines()) EXPECT_NE(l, card);
}

}  // namespace
}  // namespace vok
