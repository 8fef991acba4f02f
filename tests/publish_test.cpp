// The atomic publish of an export's folder on its own: what each case of
// the output folder leaves in place, the lines it says, and that no hidden
// folder of the export is left behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "vokexport/publish.h"

namespace vokexport {
namespace {

namespace fs = std::filesystem;

constexpr const char *kName = "R01_20260102_000001";

// What the output folder holds before the export.
enum class Before { kNothing, kEarlierExport, kPlainFile, kLeftoverHidden };

// What happens between the start of the export and its publish.
enum class Meanwhile {
    kNothing,
    kHiddenFolderGone,  // the rename has nothing to move
    kOvertaken,         // another export put its folder in the target's place
};

struct Case {
    const char *what;
    Before before;
    bool force;
    Meanwhile meanwhile;
    bool begun;        // Begin_Folder gives a folder to write into
    bool refused;      // ... or says the target's place is taken
    bool published;    // Commit_Folder puts the export in place
    const char *line;  // a part of the line said on the error stream ("" for none)
    const char *info;  // what NAME/info.json holds after it all (nullptr: no such file)
    bool notes;        // NAME/notes.txt (the user's own file in the earlier export) is there
};

const Case kCases[] = {
    {"a new export", Before::kNothing, false, Meanwhile::kNothing, true, false, true, "", "new",
     false},
    {"an earlier export without --force", Before::kEarlierExport, false, Meanwhile::kNothing, false,
     true, false, "exists: not overwritten (--force overwrites it)", "old", true},
    {"an earlier export with --force", Before::kEarlierExport, true, Meanwhile::kNothing, true,
     false, true, "", "new", true},
    {"a plain file in the way, --force", Before::kPlainFile, true, Meanwhile::kNothing, false, true,
     false, "exists and is not a folder: not overwritten", nullptr, false},
    {"a hidden folder left by an earlier run", Before::kLeftoverHidden, false, Meanwhile::kNothing,
     true, false, true, "", "new", false},
    {"a failed rename of a new export", Before::kNothing, false, Meanwhile::kHiddenFolderGone, true,
     false, false, "cannot put the export in place as", nullptr, false},
    {"a failed rename over an earlier export", Before::kEarlierExport, true,
     Meanwhile::kHiddenFolderGone, true, false, false, "it is left as it was", "old", true},
    {"overtaken by another export", Before::kNothing, false, Meanwhile::kOvertaken, true, false,
     false, "was put in place by another export", "other", false},
    {"overtaken over an earlier export", Before::kEarlierExport, true, Meanwhile::kOvertaken, true,
     false, false, "was put in place by another export", "other", false},
};

class PublishTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vok_publish_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        out_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(out_, ec);
    }

    static void Put(const fs::path &p, const std::string &text) { std::ofstream(p) << text; }
    static std::string Read(const fs::path &p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The hidden folders of this process's exports in the output folder.
    std::set<std::string> Hidden() const {
        std::set<std::string> names;
        const std::string mine = ".vokexport-" + std::to_string(getpid());
        for (const auto &d : fs::directory_iterator(out_)) {
            const std::string n = d.path().filename().string();
            if (n[0] == '.' && n.find(mine) != std::string::npos) names.insert(n);
        }
        return names;
    }

    std::string out_;
};

TEST_F(PublishTest, EachCaseLeavesTheTargetWhole) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out_);
        fs::create_directory(out_);
        const fs::path target = fs::path(out_) / kName;
        const std::string leftover =
            std::string(".") + kName + ".vokexport-" + std::to_string(getpid()) + "-0";
        switch (c.before) {
            case Before::kNothing: break;
            case Before::kEarlierExport:
                fs::create_directory(target);
                Put(target / "info.json", "old");
                Put(target / "notes.txt", "mine");
                break;
            case Before::kPlainFile: Put(target, "a file"); break;
            case Before::kLeftoverHidden: fs::create_directory(fs::path(out_) / leftover); break;
        }
        char *err_text = nullptr;
        size_t err_size = 0;
        std::FILE *err = open_memstream(&err_text, &err_size);
        ASSERT_NE(err, nullptr);
        Console con;
        con.out = err;
        con.err = err;

        Folder f;
        bool refused = false;
        const bool begun = Begin_Folder(con, out_, c.force, kName, f, refused);
        EXPECT_EQ(begun, c.begun);
        EXPECT_EQ(refused, c.refused);
        bool published = false;
        if (begun) {
            EXPECT_EQ(f.replace, c.before == Before::kEarlierExport);
            const int fd = openat(f.fd, "info.json", O_WRONLY | O_CREAT | O_EXCL, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, "new", 3), 3);
            close(fd);
            switch (c.meanwhile) {
                case Meanwhile::kNothing: break;
                case Meanwhile::kHiddenFolderGone: fs::remove_all(fs::path(out_) / f.tmp); break;
                case Meanwhile::kOvertaken: {
                    // Made before the earlier one goes, so that it is
                    // another folder, not one in the same inode.
                    const fs::path other = fs::path(out_) / "other";
                    fs::create_directory(other);
                    Put(other / "info.json", "other");
                    fs::remove_all(target);
                    fs::rename(other, target);
                    break;
                }
            }
            published = Commit_Folder(con, f);
        }
        EXPECT_EQ(published, c.published);
        std::fclose(err);
        const std::string said(err_text, err_size);
        std::free(err_text);
        if (*c.line == '\0') {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_NE(said.find(c.line), std::string::npos) << said;
        }
        if (c.info != nullptr) {
            EXPECT_EQ(Read(target / "info.json"), c.info);
        } else {
            EXPECT_FALSE(fs::exists(target / "info.json"));
        }
        EXPECT_EQ(fs::exists(target / "notes.txt"), c.notes);
        // Nothing of the export is left hidden, and what was there before
        // is left alone.
        const std::set<std::string> left = Hidden();
        if (c.before == Before::kLeftoverHidden) {
            EXPECT_EQ(left, std::set<std::string>{leftover});
        } else {
            EXPECT_TRUE(left.empty()) << *left.begin();
        }
    }
}

TEST_F(PublishTest, DiscardRemovesTheHiddenFolderAndLeavesTheEarlierExport) {
    const fs::path target = fs::path(out_) / kName;
    fs::create_directory(target);
    Put(target / "info.json", "old");
    Console con;
    con.out = con.err = std::fopen("/dev/null", "w");
    Folder f;
    bool refused = false;
    ASSERT_TRUE(Begin_Folder(con, out_, true, kName, f, refused));
    Put(fs::path(out_) / f.tmp / "info.json", "new");
    Put(fs::path(out_) / f.tmp / "track0.h264", "frames");
    Discard(f);
    std::fclose(con.out);
    EXPECT_TRUE(Hidden().empty());
    EXPECT_EQ(Read(target / "info.json"), "old");
    EXPECT_EQ(f.fd, -1);
    EXPECT_EQ(f.base, -1);
}

TEST_F(PublishTest, OutputFolderIsMadeOnTheWay) {
    Console con;
    con.out = con.err = std::fopen("/dev/null", "w");
    const std::string deep = out_ + "/a/b/c";
    EXPECT_TRUE(Make_Output_Folder(con, deep));
    EXPECT_TRUE(fs::is_directory(deep));
    Put(out_ + "/file", "x");
    EXPECT_FALSE(Make_Output_Folder(con, out_ + "/file"));
    EXPECT_FALSE(Make_Output_Folder(con, ""));
    std::fclose(con.out);
}

}  // namespace
}  // namespace vokexport
