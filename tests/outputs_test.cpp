// The export's output files on their own: bytes held in place and written
// in one gathering write come out whole and in order, past the pieces one
// write takes, mixed with bytes collected by copy; a write that fails
// fails the folder with its line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vokexport/outputs.h"

namespace vokexport {
namespace {

namespace fs = std::filesystem;

class OutputsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vok_outputs_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        folder_.dir = tmpl;
        folder_.dir_fd = open(tmpl, O_RDONLY | O_DIRECTORY);
        ASSERT_GE(folder_.dir_fd, 0);
    }
    void TearDown() override {
        close(folder_.dir_fd);
        std::error_code ec;
        fs::remove_all(folder_.dir, ec);
    }
    std::string Read(const std::string &name) const {
        std::ifstream in(folder_.dir + "/" + name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    OutputFolder folder_;
};

// How the bytes go in: held pieces, written ones, and Write_Held between.
struct Case {
    const char *what;
    size_t pieces;  // held pieces of piece bytes each
    size_t piece;
    size_t written;  // bytes written (copied) before the held ones
    size_t flushes;  // Write_Held calls spread over the held pieces
};

const Case kCases[] = {
    {"a few pieces", 5, 100, 0, 1},
    {"more pieces than one write takes", 3000, 7, 0, 1},
    {"collected bytes ahead of held ones", 10, 1000, 4096, 1},
    {"large pieces over several GOPs", 40, 256 << 10, 0, 4},
    {"nothing held", 0, 0, 1000, 0},
};

TEST_F(OutputsTest, HeldAndWrittenBytesComeOutInOrder) {
    int n = 0;
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        Out o;
        o.name = "track" + std::to_string(n++) + ".h264";
        o.direct = true;
        std::string want;
        std::string before(c.written, 'w');
        ASSERT_TRUE(Write(folder_, o, before.data(), before.size()));
        want += before;
        // Every piece has bytes of its own, and stays where it is until its
        // Write_Held.
        std::vector<std::string> pieces;
        for (size_t i = 0; i < c.pieces; i++)
            pieces.emplace_back(c.piece, static_cast<char>('a' + i % 26));
        const size_t per_flush = c.flushes == 0 ? 0 : (c.pieces + c.flushes - 1) / c.flushes;
        for (size_t i = 0; i < c.pieces; i++) {
            ASSERT_TRUE(Hold(folder_, o, pieces[i].data(), pieces[i].size()));
            want += pieces[i];
            if ((i + 1) % per_flush == 0 || i + 1 == c.pieces) {
                ASSERT_TRUE(Write_Held(folder_, o));
                EXPECT_TRUE(o.held.empty());
                pieces[i].assign(pieces[i].size(), '!');  // gone once written
            }
        }
        ASSERT_TRUE(Close_Out(folder_, o));
        EXPECT_EQ(o.bytes, want.size());
        EXPECT_TRUE(Read(o.name) == want)
            << Read(o.name).size() << " bytes against " << want.size();
    }
    EXPECT_FALSE(folder_.failed);
}

TEST_F(OutputsTest, FailedGatheringWriteFailsTheFolder) {
    // In a child: the file size limit makes the write fail ("File too
    // large"), as a full disk would; the child tells what it saw.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &lim);
        Out o;
        o.name = "track0.h264";
        o.direct = true;
        std::string piece(3000, 'x');
        bool ok = Hold(folder_, o, piece.data(), piece.size()) &&
                  Hold(folder_, o, piece.data(), piece.size());
        ok = ok && !Write_Held(folder_, o) && folder_.failed && o.held.empty();
        const std::string line =
            std::string("cannot write ") + folder_.dir + "/track0.h264: File too large";
        ok = ok && line == folder_.error;
        // The folder failed: nothing more is opened or written.
        Out other;
        other.name = "info.json";
        ok = ok && !Write(folder_, other, "{}", 2) && !fs::exists(folder_.dir + "/info.json");
        Close_Out(folder_, o);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(OutputsTest, OutputNamesAreTheOnlyOnesRemoved) {
    for (const std::string &n : Output_Names()) std::ofstream(folder_.dir + "/" + n) << "x";
    std::ofstream(folder_.dir + "/notes.txt") << "mine";
    EXPECT_TRUE(Is_Output_Name("track4.media"));
    EXPECT_TRUE(Is_Output_Name("track1.mp4"));
    EXPECT_FALSE(Is_Output_Name("track2.mp4"));
    EXPECT_FALSE(Is_Output_Name("notes.txt"));
    Remove_Outputs(folder_.dir_fd);
    std::vector<std::string> left;
    for (const auto &d : fs::directory_iterator(folder_.dir))
        left.push_back(d.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
}

}  // namespace
}  // namespace vokexport
