// The export of one file (Export_File) on a card that fails a read in the
// middle of the file: the export still writes exactly the packets of the
// GOPs before the failure, says the one line of an incomplete export,
// publishes its folder and leaves nothing half made beside it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/engine_card.h"
#include "vok/records/records.h"
#include "vok/vok.h"
#include "vokexport/console.h"
#include "vokexport/entry.h"
#include "vokexport/export.h"
#include "vokexport/walk.h"

namespace vok {
namespace {

namespace fs = std::filesystem;
using test::Capture_Stdout;
using test::SentPacket;

constexpr uint8_t kMode = 1;
constexpr const char *kName = "REC_20261216_120000";

// Track 0's frames as the walk hands them out: what the
// export's track0.h264 holds.
bool Take_Track0(void *ctx, const vokexport::FilePacket &p) {
    auto &out = *static_cast<std::vector<uint8_t> *>(ctx);
    if (p.track == 0 && p.f_type == VOK_FTYPE_FRAME) out.insert(out.end(), p.data, p.data + p.size);
    return true;
}

std::vector<uint8_t> File_Bytes(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Text_Of(std::FILE *f) {
    std::string s;
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(c));
    return s;
}

class ExportReadTest : public test::EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        char dir[] = "/tmp/vok_export_read_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        out_ = dir;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(out_, ec);
        EngineTest::TearDown();
    }
    fs::path out_;
};

struct ReadCase {
    const char *name;
    int gop;          // the GOP of the file with a sector that cannot be read
    uint32_t sector;  // that sector, counted from the GOP's header
};

TEST_F(ExportReadTest, AReadFailingMidFileEndsTheExportAtTheGopBeforeIt) {
    const std::vector<SentPacket> sent = test::Camera_Packets(12, 4, 5, 3000);
    ASSERT_TRUE(Init());
    Capture_Stdout([&] { ASSERT_TRUE(test::Record_File(kMode, kName, sent)); });
    std::array<uint8_t, vokexport::kEntryBytes> raw{};
    ASSERT_EQ(Find_File_Entry(kMode, kName, raw.data()), VOK_FILE_ON_CARD);
    const vokexport::FileEntry e = vokexport::Decode_Entry(raw);
    std::vector<uint32_t> gops;
    for (uint32_t pos = e.start_pos; gops.size() < 12; pos = test::Header_At(card_, pos).n_pos)
        gops.push_back(pos);

    const ReadCase cases[] = {
        {"the first GOP's header", 0, 0},
        {"the second GOP's header", 1, 0},
        {"inside the fifth GOP", 4, 5},
        {"the last sector of the ninth GOP", 8, 0},  // set below
    };
    for (ReadCase c : cases) {
        SCOPED_TRACE(c.name);
        if (c.gop == 8) c.sector = (test::Header_At(card_, gops[8]).data_size + 48 - 1) / 512;
        card_.bad_sectors = {gops[static_cast<size_t>(c.gop)] + c.sector};
        // What the walk reads of the damaged card.
        std::vector<uint8_t> expected;
        std::vector<uint8_t> buf;
        uint32_t too_large = 0;
        ASSERT_EQ(vokexport::Walk_File(kMode, e, -1, buf, Take_Track0, &expected, too_large),
                  vokexport::FileEnd::kReadError);
        const int handles = card_.opens - card_.closes;

        std::FILE *out = std::tmpfile();
        std::FILE *err = std::tmpfile();
        ASSERT_NE(out, nullptr);
        ASSERT_NE(err, nullptr);
        vokexport::Console con;
        con.out = out;
        con.err = err;
        vokexport::ExportOptions opt;
        opt.out_dir = out_.string();
        opt.html = false;
        opt.force = true;
        std::vector<uint8_t> packet;
        const vokexport::ExportStatus status =
            vokexport::Export_File(con, kMode, e, -1, opt, packet);
        const std::string said = Text_Of(err);
        std::fclose(out);
        std::fclose(err);

        EXPECT_EQ(status, vokexport::ExportStatus::kIncomplete) << said;
        const std::string line =
            std::string("vokexport: ") + kName +
            ": the card could not be read to the file's end: the export is incomplete\n";
        EXPECT_NE(said.find(line), std::string::npos) << said;
        EXPECT_EQ(said.find(line), said.rfind(line)) << said;
        // The folder, published, and nothing else beside it.
        std::vector<std::string> names;
        for (const auto &d : fs::directory_iterator(out_))
            names.push_back(d.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{kName});
        const fs::path track0 = out_ / kName / "track0.h264";
        if (expected.empty()) {
            EXPECT_FALSE(fs::exists(track0));
        } else {
            EXPECT_TRUE(File_Bytes(track0) == expected)
                << File_Bytes(track0).size() << " bytes, not " << expected.size();
        }
        EXPECT_EQ(card_.opens - card_.closes, handles);
        EXPECT_EQ(card_.bad_handle_uses, 0);
    }
}

}  // namespace
}  // namespace vok
