// Card text on a terminal: names and texts the card holds reach what the
// programs print with their control bytes escaped (vok_term_text), while
// the files they write keep the card's bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/cli.h"
#include "tests/support/engine_card.h"
#include "vok/records/coding.h"
#include "vok/records/layout.h"
#include "vok/vok.h"
#include "vok/vok_layout.h"

namespace vok {
namespace {

namespace fs = std::filesystem;
using test::HostRoot;
using test::Run_Program;
using test::Run_Vokctl;
using test::RunResult;

std::string Term(const std::string &in, size_t out_size, int flags = 0) {
    std::vector<char> out(out_size, '#');
    const unsigned long n = vok_term_text(out.data(), out.size(), in.data(), in.size(), flags);
    EXPECT_EQ(std::strlen(out.data()), n) << "the length returned is the text's";
    return std::string(out.data());
}

TEST(TermText, EscapesEveryByteATerminalWouldActOn) {
    struct Case {
        const char *what;
        std::string in;
        int flags;
        size_t out_size;
        std::string want;
    };
    const Case cases[] = {
        {"printable ASCII as it is", "REC_20250101_000000 ~!", 0, 64, "REC_20250101_000000 ~!"},
        {"escape sequence", "A\x1b[2J\x07", 0, 64, "A\\x1b[2J\\x07"},
        {"line feed, tab, carriage return", "a\nb\tc\rd", 0, 64, "a\\x0ab\\x09c\\x0dd"},
        {"lines kept, carriage return not", "a\nb\tc\rd", VOK_TERM_LINES, 64, "a\nb\tc\\x0dd"},
        {"DEL and the bytes from 0x80 on", "\x7f\x80\x9b\xc3\xa9\xff", 0, 64,
         "\\x7f\\x80\\x9b\\xc3\\xa9\\xff"},
        {"backslash, so that the form reads back", "a\\x1b", 0, 64, "a\\x5cx1b"},
        {"ends at the first NUL", std::string("ab\0\x1b", 4), 0, 64, "ab"},
        {"every byte's form fits in VOK_TERM_TEXT_SIZE", "\x01\x02", 0, VOK_TERM_TEXT_SIZE(2),
         "\\x01\\x02"},
        {"cut before a form that does not fit", "ab\x1b", 0, 6, "ab"},
        {"cut before a plain byte that does not fit",
         "\x1b"
         "ab",
         0, 5, "\\x1b"},
        {"room for the NUL alone", "abc", 0, 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Term(c.in, c.out_size, c.flags), c.want);
    }
    EXPECT_EQ(vok_term_text(nullptr, 0, "x", 1, 0), 0u);
    char one = '#';
    EXPECT_EQ(vok_term_text(&one, 1, nullptr, 0, 0), 0u);
    EXPECT_EQ(one, '\0');
}

// No byte of out that a terminal acts on: only printable ASCII and the
// bytes of kept (line feeds: the line ends of the program's own lines).
void Expect_No_Raw_Controls(const std::string &out, const char *kept = "\n") {
    for (size_t i = 0; i < out.size(); i++) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c != 0 && std::strchr(kept, c) != nullptr) continue;
        ASSERT_TRUE(c >= 0x20 && c < 0x7f) << "raw byte 0x" << std::hex << static_cast<int>(c)
                                           << " at " << std::dec << i << " in:\n"
                                           << out;
    }
}

// A name with an escape sequence that would retitle the window and clear
// the screen, and a text with ESC, BEL and the 8-bit CSI.
const std::string kName = "REC_20261216_\x1b]0;owned\x07\x1b[2J";
const std::string kEscaped = "REC_20261216_\\x1b]0;owned\\x07\\x1b[2J";

class TermTextCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        RunResult rec = test::Run_In_Child([&] {
            setenv("VOK_ROOT", root_.Dir().c_str(), 1);
            if (!Fs_Format(4, 2, 3, 1, 0)) return 3;
            if (!T_Check() || !T_Init(4, 1, 1 << 20)) return 1;
            F_INFO info{};
            info.frame_rate[0] = 2;
            Set_File_Info(info);
            if (!test::Record_File(1, kName, test::Camera_Packets(2, 1, 5))) return 2;
            Free_T_Edata();
            return 0;
        });
        ASSERT_EQ(rec.status, 0) << rec.out;
    }
    std::string Tool(const char *name) const {
        return (fs::path(test::Vokctl_Path()).parent_path() / name).string();
    }
    void Put_Header_Field(size_t offset, const std::string &text) {
        root_.Write_Card(uint64_t{layout::kCardHeaderSector} * 512 + offset, text.data(),
                         text.size());
    }

    HostRoot root_{test::kFormattedCardBytes};
};

TEST_F(TermTextCliTest, ListShowsANamesControlBytesEscaped) {
    RunResult r = Run_Vokctl(root_, {"list", "1"});
    EXPECT_EQ(r.status, 0);
    Expect_No_Raw_Controls(r.out);
    ASSERT_EQ(r.Lines().size(), 1u) << r.out;
    EXPECT_EQ(r.Lines()[0].substr(0, 9 + kEscaped.size() + 1), "[1][000] " + kEscaped + " ");
}

// vokexport names the file it will not make a folder of, escaped.
TEST_F(TermTextCliTest, ExportSaysWhatItLeftOutEscaped) {
    // Its warnings go to standard error: both streams as one.
    RunResult r =
        test::Run_Joined(root_, "vokexport", {"--all", "1", "--out", root_.Path("out").string()});
    Expect_No_Raw_Controls(r.out);
    EXPECT_NE(r.out.find(kEscaped), std::string::npos) << r.out;
}

// The card header's texts that a check prints: the version on a card that
// passes, the company on one that does not, through vokctl check and the
// recorder.
TEST_F(TermTextCliTest, CheckShowsTheHeadersTextsEscaped) {
    struct Case {
        const char *what;
        size_t offset;
        std::string text, escaped;
    };
    const Case cases[] = {
        {"version of a card that passes", CardHeader::kVersion,
         std::string("V\x1b[5m\x9b"
                     "1\0",
                     8),
         "V\\x1b[5m\\x9b1"},
        {"company of a card that fails", CardHeader::kCompany, std::string("\x1b[31mX\x07\0", 8),
         "\\x1b[31mX\\x07"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Put_Header_Field(c.offset, c.text);
        RunResult check = Run_Vokctl(root_, {"check"});
        Expect_No_Raw_Controls(check.out);
        EXPECT_NE(check.out.find(c.escaped), std::string::npos) << check.out;

        RunResult rec = Run_Program(Tool("vokrec"), {"--files", "1", "--seconds", "1"},
                                    root_.Dir().string(), {"TZ=UTC"});
        Expect_No_Raw_Controls(rec.out);
        EXPECT_NE(rec.out.find(c.escaped), std::string::npos) << rec.out;
    }
}

// config shows the blob's lines with their control bytes escaped;
// config_read writes the card's bytes as they are.
TEST_F(TermTextCliTest, ConfigShowsTheBlobEscapedAndSavesItRaw) {
    const std::string blob =
        "ssid=cam\x1b[8m\nkey=\x9b"
        "1\tx\n";
    root_.Write_File("blob.txt", blob);
    uint8_t empty_slot[8] = {};  // the store's magic, length 0
    Put_U32(empty_slot, 0x0ABCDEF0);
    root_.Write_Card(uint64_t{layout::kConfigSlotA} * 512, empty_slot, sizeof empty_slot);
    ASSERT_EQ(Run_Vokctl(root_, {"config_write", root_.Path("blob.txt").string()}).status, 0);
    RunResult shown = Run_Vokctl(root_, {"config"});
    EXPECT_EQ(shown.status, 0);
    Expect_No_Raw_Controls(shown.out, "\n\t");
    EXPECT_NE(shown.out.find("ssid=cam\\x1b[8m\nkey=\\x9b1\tx\n"), std::string::npos) << shown.out;

    RunResult saved = Run_Vokctl(root_, {"config_read", root_.Path("saved.txt").string()});
    EXPECT_EQ(saved.status, 0);
    EXPECT_EQ(root_.Read_File("saved.txt"), blob);
}

}  // namespace
}  // namespace vok
