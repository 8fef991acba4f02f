// vokexport on a card taken out of a camera: --card on an image, a 0444
// image, a read-only loop device, another unit's card and a file that is
// no VOK card, with no VOK_ROOT, never writing; --find over loop devices;
// the one line naming the fix for a card the user may not read; and the
// progress line on a terminal, absent on a pipe.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/cli.h"
#include "vok/records/layout.h"
#include "vokexport/progress.h"

namespace vok {
namespace {

namespace fs = std::filesystem;
using test::HostRoot;
using test::Run_Program;
using test::Run_Vokctl;
using test::RunResult;
using test::Starts_With;

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string Bin(const char *program) {
    return (fs::path(test::Vokctl_Path()).parent_path() / program).string();
}

// vokexport with standard error joined to standard output and VOK_ROOT
// unset; before: words that run it (e.g. setpriv and its options).
RunResult Vokexport(const std::vector<std::string> &args,
                    const std::vector<std::string> &before = {}) {
    std::vector<std::string> words = Join(before, test::Program_Command(Bin("vokexport")));
    std::vector<std::string> sh = Join({"-c", "exec \"$0\" \"$@\" 2>&1"}, words);
    return Run_Program("/bin/sh", Join(sh, args), "", {"TZ=UTC"});
}

// The texts one after another (built by appending: the ARM cross
// compiler's restrict check misreads a literal added to a temporary).
std::string Cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) out += p;
    return out;
}

bool Has_Line(const RunResult &r, const std::string &line) {
    for (const std::string &l : r.Lines())
        if (l == line) return true;
    return false;
}

// The losetup program, or "" without one.
std::string Losetup() {
    for (const char *p : {"/usr/sbin/losetup", "/sbin/losetup", "/usr/bin/losetup", "/bin/losetup"})
        if (access(p, X_OK) == 0) return p;
    return {};
}

// A read-only loop device over an image for the guard's lifetime; Dev() is
// empty when it cannot be had here (not root, no losetup, no loop devices).
class LoopDevice {
  public:
    explicit LoopDevice(const fs::path &image) {
        if (geteuid() != 0 || Losetup().empty()) return;
        RunResult r = Run_Program(Losetup(), {"-r", "-f", "--show", image.string()}, "");
        std::string dev = r.out;
        while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' ')) dev.pop_back();
        if (r.status == 0 && Starts_With(dev, "/dev/loop")) dev_ = dev;
    }
    ~LoopDevice() {
        if (!dev_.empty()) Run_Program(Losetup(), {"-d", dev_}, "");
    }
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;
    const std::string &Dev() const { return dev_; }

  private:
    std::string dev_;
};

// What a file holds, cheaply for a sparse image: its data extents (where
// they lie) and a hash of their bytes, and its modification time.
struct Fingerprint {
    std::vector<std::pair<off_t, off_t>> extents;
    uint64_t hash = 1469598103934665603ULL;
    timespec mtime{};
    bool operator==(const Fingerprint &o) const {
        return extents == o.extents && hash == o.hash && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

Fingerprint Fingerprint_Of(const fs::path &file) {
    Fingerprint f;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return f;
    struct stat st {};
    fstat(fd, &st);
    f.mtime = st.st_mtim;
    std::vector<char> buf(1 << 20);
    off_t at = 0;
    while (at < st.st_size) {
        const off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0) break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0) hole = st.st_size;
        f.extents.emplace_back(data, hole);
        for (off_t p = data; p < hole;) {
            const ssize_t n =
                pread(fd, buf.data(), static_cast<size_t>(std::min<off_t>(hole - p, 1 << 20)), p);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; i++)
                f.hash = (f.hash ^ static_cast<uint8_t>(buf[i])) * 1099511628211ULL;
            p += n;
        }
        at = hole;
    }
    close(fd);
    return f;
}

// Gives the card of root the header of company's unit (model DC-1, serial
// S77, version V7, date 2024-05-06), as a card recorded in another unit
// carries: the library's name and layout byte kept.
void Set_Card_Unit(const HostRoot &root, const std::string &company) {
    const uint64_t at = uint64_t{layout::kCardHeaderSector} * 512;
    std::vector<uint8_t> bytes = root.Read_Card(at, CardHeader::kSize);
    CardHeader h = Decode_Card_Header(
        std::span<const uint8_t, CardHeader::kSize>(bytes.data(), CardHeader::kSize));
    const auto put = [](char *field, size_t width, const std::string &text) {
        std::memset(field, 0, width);
        std::memcpy(field, text.data(), std::min(width, text.size()));
    };
    put(h.company, sizeof h.company, company);
    put(h.model, sizeof h.model, "DC-1");
    put(h.serial, sizeof h.serial, "S77");
    put(h.version, sizeof h.version, "V7");
    put(h.date, sizeof h.date, "2024-05-06");
    Encode_Card_Header(h, std::span<uint8_t, CardHeader::kSize>(bytes.data(), CardHeader::kSize));
    root.Write_Card(at, bytes.data(), bytes.size());
}

// Formats the card of root with this unit's identity and records files
// files of a second on stream mode.
void Format_And_Record(const HostRoot &root, const char *mode, int files) {
    root.Write_File("root/bbox_base.ini", test::kIdentityIni);
    RunResult f = Run_Vokctl(root, {"format"});
    ASSERT_EQ(f.status, 0) << f.out;
    RunResult r = test::Run_Joined(root, "vokrec",
                                   {"--quiet", "--mode", mode, "--files", std::to_string(files),
                                    "--seconds", "1", "--fps", "10", "--gop", "10", "--kbps", "100",
                                    "--start", "2025-01-02 03:04:05"});
    ASSERT_EQ(r.status, 0) << r.out;
}

// A card recorded in company's unit: two files of the normal stream.
class RecordedCard {
  public:
    explicit RecordedCard(const std::string &company) {
        Format_And_Record(root_, "normal", 2);
        Set_Card_Unit(root_, company);
    }
    fs::path Image() const { return root_.Card(); }
    fs::path Path(const std::string &rel) const { return root_.Path(rel); }

  private:
    HostRoot root_{test::kProgramCardBytes};
};

// The unit line vokexport prints for a card of company's unit.
std::string Unit_Line(const std::string &card, const std::string &company) {
    return "vokexport: the card at " + card + ": a VOK card of company \"" + company +
           "\", model \"DC-1\", serial \"S77\", version \"V7\", date \"2024-05-06\"";
}

// Every kind of card a PC's reader may show, named with --card, exported
// with no VOK_ROOT; the card is never written.
TEST(ExportCardTest, CardNamedWithCardOption) {
    RecordedCard ours("Default_Company");
    RecordedCard other("OtherCo");
    RecordedCard read_only("Default_Company");
    HostRoot blank(256 * test::kMiB);
    HostRoot tiny(64 * test::kMiB);  // ends before the card header's sector
    const fs::path ro_image = read_only.Image();
    ASSERT_EQ(chmod(ro_image.c_str(), 0444), 0);
    LoopDevice loop(ours.Image());

    struct Case {
        const char *what;
        std::string card;     // --card's path; "" skips (no loop device here)
        fs::path backing;     // the file that must stay as it was
        std::string company;  // the unit named; "" for no VOK card
        int status;
        std::string line;  // a line the run prints
    };
    const std::vector<Case> cases = {
        {"an image", ours.Image().string(), ours.Image(), "Default_Company", 0, ""},
        {"a 0444 image", ro_image.string(), ro_image, "Default_Company", 0, ""},
        {"a read-only loop device", loop.Dev(), ours.Image(), "Default_Company", 0, ""},
        {"another unit's card", other.Image().string(), other.Image(), "OtherCo", 0, ""},
        {"a file with no VOK header", blank.Card().string(), blank.Card(), "", 1,
         Cat({"vokexport: the card at ", blank.Card().string(),
              " is not a VOK card: it has no VOK card header (blank, or not formatted by a VOK "
              "unit)"})},
        {"a file too small for a VOK card", tiny.Card().string(), tiny.Card(), "", 1,
         Cat({"vokexport: the card at ", tiny.Card().string(),
              " is not a VOK card: at 67.1 MB it ends before the place of a VOK card header"})},
        {"nothing at the path", ours.Path("no such card").string(), fs::path(), "", 1,
         Cat({"vokexport: no card at ", ours.Path("no such card").string()})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.card.empty()) {
            std::printf("skipped: %s (no read-only loop device here)\n", c.what);
            continue;
        }
        const Fingerprint before = c.backing.empty() ? Fingerprint{} : Fingerprint_Of(c.backing);
        const fs::path out = ours.Path(std::string("out ") + c.what);
        RunResult r =
            Vokexport({"--card", c.card, "--all", "normal", "--no-mp4", "--out", out.string()});
        EXPECT_EQ(r.status, c.status) << r.out;
        if (!c.backing.empty()) {
            EXPECT_TRUE(Fingerprint_Of(c.backing) == before) << "the card was written";
        }
        if (c.company.empty()) {
            EXPECT_EQ(r.Lines(), std::vector<std::string>{c.line});
            continue;
        }
        EXPECT_TRUE(Has_Line(r, Unit_Line(c.card, c.company))) << r.out;
        EXPECT_TRUE(Has_Line(
            r, Cat({"vokexport: stream normal: 2 exported, 0 incomplete, 0 refused, 0 failed, 0 "
                    "deleted skipped, into ",
                    out.string()})))
            << r.out;
        size_t folders = 0;
        for (const auto &e : fs::directory_iterator(out)) folders += e.is_directory() ? 1 : 0;
        EXPECT_EQ(folders, 2u);
    }
}

// A named card is checked against its own size: an image cut short of the
// zones its table names (as a card of another size would be) has its zone
// table said to be damaged, on an image and on a loop device alike.
TEST(ExportCardTest, NamedCardIsCheckedAgainstItsOwnSize) {
    RecordedCard card("Default_Company");
    fs::resize_file(card.Image(), test::kProgramCardBytes / 4 * 3);
    LoopDevice loop(card.Image());
    for (const std::string &path : {card.Image().string(), loop.Dev()}) {
        if (path.empty()) {
            std::printf("skipped: the loop device (none here)\n");
            continue;
        }
        SCOPED_TRACE(path);
        RunResult r = Vokexport(
            {"--card", path, "--all", "normal", "--no-mp4", "--out", card.Path("out").string()});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(
            test::Lines_Starting(r, Cat({"vokexport: the card at ", path, ": ZoneTable damaged"}))
                .size(),
            1u)
            << r.out;
    }
}

// Without --card, another unit's card on the system's card device is
// exported as well, its unit named; this unit's own card needs no such
// line.
TEST(ExportCardTest, AnotherUnitsCardUnderTheHostRoot) {
    struct Case {
        const char *company;  // nullptr: this unit's own card
    };
    for (const Case c : {Case{"OtherCo"}, Case{nullptr}}) {
        SCOPED_TRACE(c.company != nullptr ? c.company : "this unit's");
        HostRoot root(test::kProgramCardBytes);
        Format_And_Record(root, "event", 1);
        if (c.company != nullptr) Set_Card_Unit(root, c.company);
        RunResult r = test::Run_Joined(
            root, "vokexport", {"--all", "event", "--no-mp4", "--out", root.Path("out").string()});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(Has_Line(
            r, Cat({"vokexport: stream event: 1 exported, 0 incomplete, 0 refused, 0 failed, 0 "
                    "deleted skipped, into ",
                    root.Path("out").string()})))
            << r.out;
        if (c.company != nullptr) {
            EXPECT_TRUE(Has_Line(r, Unit_Line(root.Card().string(), c.company))) << r.out;
        } else {
            EXPECT_TRUE(test::Lines_Starting(r, "vokexport: the card at").empty()) << r.out;
        }
    }
}

// --find names the loop device that holds a VOK card, with its size, unit
// and file counts, and leaves out the one that holds none.
TEST(ExportFindTest, FindListsTheVokCardAmongLoopDevices) {
    if (geteuid() != 0 || Losetup().empty()) GTEST_SKIP() << "loop devices need root and losetup";
    RecordedCard card("OtherCo");
    HostRoot blank(64 * test::kMiB);
    LoopDevice vok_loop(card.Image());
    LoopDevice blank_loop(blank.Card());
    if (vok_loop.Dev().empty() || blank_loop.Dev().empty()) GTEST_SKIP() << "no loop devices here";
    RunResult r = Vokexport({"--find"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> lines = r.Lines();
    size_t at = lines.size();
    for (size_t i = 0; i < lines.size(); i++) {
        if (Starts_With(lines[i], vok_loop.Dev() + " ")) at = i;
        EXPECT_FALSE(Starts_With(lines[i], blank_loop.Dev() + " ")) << r.out;
    }
    ASSERT_LT(at + 3, lines.size()) << r.out;
    char head[128];
    std::snprintf(head, sizeof head, "%-14s %10s  VOK card", vok_loop.Dev().c_str(), "2.1 GB");
    EXPECT_EQ(lines[at], head);
    EXPECT_EQ(lines[at + 1],
              "    unit:    company \"OtherCo\", model \"DC-1\", serial \"S77\", version \"V7\", "
              "date \"2024-05-06\"");
    EXPECT_EQ(lines[at + 2], "    files:   event 0, normal 2, parking 0, manual 0");
    EXPECT_EQ(lines[at + 3],
              "    export:  vokexport --card " + vok_loop.Dev() + " --all-streams --out DIR");
}

// A card the user may not read: one line naming the fix, with the group
// that owns it when that group may read it.
TEST(ExportCardTest, CardTheUserMayNotRead) {
    if (geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
    if (test::Find_Program("setpriv").empty())
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    HostRoot root(8 * test::kMiB);
    ASSERT_EQ(chmod(root.Dir().c_str(), 0755), 0);
    ASSERT_EQ(chmod(root.Path("dev").c_str(), 0755), 0);
    const group *disk = getgrnam("disk");
    const gid_t gid = disk != nullptr ? disk->gr_gid : 6;
    const std::string group_name = disk != nullptr ? "disk" : "group 6";
    ASSERT_EQ(chown(root.Card().c_str(), 0, gid), 0);
    struct Case {
        mode_t mode;
        std::string fix;
    };
    const Case cases[] = {
        {0640, "run with sudo, or join the group that owns it (" + group_name + ")"},
        {0600, "run with sudo"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(chmod(root.Card().c_str(), c.mode), 0);
        RunResult r =
            Vokexport({"--card", root.Card().string(), "--all", "normal", "--out", "/tmp"},
                      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.Lines(),
                  std::vector<std::string>{Cat({"vokexport: cannot read ", root.Card().string(),
                                                ": permission denied; ", c.fix})})
            << r.out;
    }
}

// Words as one shell command line, each quoted.
std::string Shell_Line(const std::vector<std::string> &words) {
    std::string line;
    for (const std::string &w : words) {
        if (!line.empty()) line += ' ';
        line += '\'';
        for (char ch : w) {
            if (ch == '\'') {
                line += "'\\''";
            } else {
                line += ch;
            }
        }
        line += '\'';
    }
    return line;
}

// On a terminal --all keeps one line of progress, rewritten in place and
// cleared at the end; on a pipe there is none.
TEST(ExportProgressTest, ProgressLineOnATerminalOnly) {
    const std::string script = test::Find_Program("script");
    if (script.empty()) GTEST_SKIP() << "script (util-linux) is not installed";
    RecordedCard card("Default_Company");
    const std::vector<std::string> words =
        Join(test::Program_Command(Bin("vokexport")),
             {"--card", card.Image().string(), "--all-streams", "--no-mp4", "--no-html", "--out"});

    const std::string on_tty = card.Path("tty out").string();
    RunResult tty = Run_Program(script, {"-qec", Shell_Line(Join(words, {on_tty})), "/dev/null"},
                                "", {"TZ=UTC"});
    EXPECT_EQ(tty.status, 0) << tty.out;
    const std::string &t = tty.out;
    EXPECT_NE(t.find("\rvokexport: 0/2 files, 0.0 of "), std::string::npos) << t;
    EXPECT_NE(t.find("\rvokexport: 2/2 files, "), std::string::npos) << t;
    // Cleared: the last progress line is blanked out before the final lines.
    const size_t last = t.rfind("\rvokexport: 2/2 files");
    ASSERT_NE(last, std::string::npos);
    const size_t cleared = t.find("\r", last + 1);
    ASSERT_NE(cleared, std::string::npos) << t;
    const size_t blank_end = t.find_first_not_of(' ', cleared + 1);
    ASSERT_NE(blank_end, std::string::npos);
    EXPECT_EQ(t[blank_end], '\r');
    EXPECT_GT(blank_end - cleared, 20u);
    EXPECT_NE(t.find("vokexport: stream manual: 0 exported", blank_end), std::string::npos) << t;

    RunResult pipe = Vokexport({"--card", card.Image().string(), "--all-streams", "--no-mp4",
                                "--no-html", "--out", card.Path("pipe out").string()});
    EXPECT_EQ(pipe.status, 0) << pipe.out;
    EXPECT_EQ(pipe.out.find('\r'), std::string::npos) << pipe.out;
    EXPECT_EQ(pipe.out.find(" files, "), std::string::npos) << pipe.out;
    EXPECT_TRUE(Has_Line(
        pipe, Cat({"vokexport: stream normal: 2 exported, 0 incomplete, 0 refused, 0 failed, 0 "
                   "deleted skipped, into ",
                   card.Path("pipe out").string()})))
        << pipe.out;
}

// The progress line's text: files, bytes in the unit of the larger figure,
// the speed once a second has passed, the time left once the total is known.
TEST(ExportProgressTest, ProgressText) {
    struct Case {
        uint32_t done, total;
        uint64_t bytes_done, bytes_total;
        double elapsed;
        unsigned cap;
        const char *text;
    };
    const Case cases[] = {
        {0, 5, 0, 1000000000, 0.0, 200, "vokexport: 0/5 files, 0.0 of 1.0 GB"},
        {1, 5, 10000000, 100000000, 0.5, 200, "vokexport: 1/5 files, 10.0 of 100.0 MB"},
        {1, 5, 10000000, 100000000, 2.0, 200,
         "vokexport: 1/5 files, 10.0 of 100.0 MB, 5.0 MB/s, 0:18 left"},
        {2, 9, 1000000, 10000000000ULL, 1.0, 200,
         "vokexport: 2/9 files, 0.0 of 10.0 GB, 1.0 MB/s, 2:46:39 left"},
        {1, 1, 5000000, 0, 1.0, 200, "vokexport: 1/1 files, 5.0 MB, 5.0 MB/s"},
        {3, 3, 2000000, 1000000, 1.0, 200,
         "vokexport: 3/3 files, 2.0 of 1.0 MB, 2.0 MB/s, 0:00 left"},
        {1, 5, 0, 100000000, 9.0, 200, "vokexport: 1/5 files, 0.0 of 100.0 MB"},
        {1, 5, 10000000, 100000000, 2.0, 16, "vokexport: 1/5 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char buf[200];
        std::memset(buf, 'x', sizeof buf);
        vokexport::Progress_Text(buf, c.cap, c.done, c.total, c.bytes_done, c.bytes_total,
                                 c.elapsed);
        EXPECT_STREQ(buf, c.text);
    }
}

}  // namespace
}  // namespace vok
