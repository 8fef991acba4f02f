// vokserve's sending of a track's MP4 in the server's own process: the
// bytes of any range equal vokexport's file, several clients send one
// file's MP4 at once, and a download ends at once when its client goes
// away, when the card fails mid-download or when the card no longer holds
// the frames the plan noted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cli.h"
#include "vok/card/card.h"
#include "vokserve/card_view.h"

namespace vok {
namespace {

using test::HostRoot;
using vokserve::SendResult;

const std::string kName = "REC_20250505_120000";

struct Sink {
    std::vector<uint8_t> bytes;
    size_t writes = 0;
    size_t refuse_after = SIZE_MAX;  // bytes taken before the writer refuses (the client gone)
    size_t calls_after_refusal = 0;
    bool refused = false;
};

bool Take(void *ctx, const uint8_t *p, size_t n) {
    Sink &s = *static_cast<Sink *>(ctx);
    if (s.refused) {
        s.calls_after_refusal++;
        return false;
    }
    if (s.bytes.size() + n > s.refuse_after) {
        s.refused = true;
        return false;
    }
    s.writes++;
    s.bytes.insert(s.bytes.end(), p, p + n);
    return true;
}

// The card's transfers through a table that can fail them or change
// their bytes once armed (after the plan's walk); kReadsFailLater lets
// g_reads_left transfers through first.
enum class CardFault { kNone, kReadsFail, kBytesChanged, kReadsFailLater };
CardFault g_fault = CardFault::kNone;
std::atomic<int> g_reads_left{0};
CardOps g_ops;

long Faulty_Read(int handle, uint64_t pos, void *buf, size_t len) {
    if (g_fault == CardFault::kReadsFail) return -1;
    if (g_fault == CardFault::kReadsFailLater && g_reads_left.fetch_sub(1) <= 0) return -1;
    const long n = Linux_Card_Ops().read_at(handle, pos, buf, len);
    if (g_fault == CardFault::kBytesChanged && n > 0) {
        // Every start code's last byte is another: the frames are not the
        // ones the plan noted (packet headers may break too).
        auto *b = static_cast<uint8_t *>(buf);
        for (long i = 2; i < n; i++) {
            if (b[i] == 1 && b[i - 1] == 0 && b[i - 2] == 0) b[i] = 2;
        }
    }
    return n;
}

class VokserveSend : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const std::string ffmpeg = test::Find_Program("ffmpeg");
        if (ffmpeg.empty()) return;
        root_ = std::make_unique<HostRoot>(test::kProgramCardBytes);
        root_->Write_File("root/bbox_base.ini", test::kIdentityIni);
        ASSERT_EQ(test::Run_Vokctl(*root_, {"format"}).status, 0);
        const std::string h264 = root_->Path("cam.h264").string();
        // 4 s at 10 fps in GOPs of 10 and 7 frames: fragments of both sizes,
        // frames of several NAL units (delimiters on track 1).
        ASSERT_EQ(test::Run_Program(ffmpeg,
                                    {"-nostdin",
                                     "-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc=size=320x240:rate=10:duration=4,noise=alls=40:allf=t",
                                     "-c:v",
                                     "libx264",
                                     "-pix_fmt",
                                     "yuv420p",
                                     "-g",
                                     "10",
                                     "-bf",
                                     "0",
                                     "-x264-params",
                                     "aud=1",
                                     "-f",
                                     "h264",
                                     h264},
                                    "")
                      .status,
                  0);
        ASSERT_EQ(test::Run_Joined(*root_, "vokrec",
                                   {"--quiet", "--fps", "10", "--gop", "10,7", "--seconds", "4",
                                    "--video", h264, "--video1", h264, "--start",
                                    "2025-05-05 12:00:00"})
                      .status,
                  0);
        ASSERT_EQ(test::Run_Joined(*root_, "vokexport",
                                   {"--all", "normal", "--out", root_->Path("out").string()})
                      .status,
                  0);
        setenv("VOK_ROOT", root_->Dir().c_str(), 1);
        std::string why;
        ASSERT_EQ(vokserve::Use_Card(root_->Card().string()), 0);
        ASSERT_TRUE(vokserve::Ready_Playback(why)) << why;
        vokserve::Listed l;
        ASSERT_TRUE(vokserve::Find_Listed(kName, l));
        data_ = vokserve::File_Data(l, why);
        ASSERT_NE(data_, nullptr) << why;
    }
    static void TearDownTestSuite() {
        data_.reset();
        root_.reset();
    }
    void SetUp() override {
        if (root_ == nullptr) GTEST_SKIP() << "ffmpeg makes the H.264 stream";
        ASSERT_NE(data_, nullptr);
        ASSERT_TRUE(data_->tracks[0].playable) << data_->tracks[0].why;
    }
    static std::vector<uint8_t> Exported(unsigned track) {
        std::ifstream f(root_->Path("out") / kName / (track == 0 ? "track0.mp4" : "track1.mp4"),
                        std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    static SendResult Send(unsigned track, uint64_t from, uint64_t to, vokserve::Mp4Reader &r,
                           Sink &s, std::string &why) {
        return vokserve::Send_Mp4(*data_, track, false, from, to, r, {Take, &s}, why);
    }

    static inline std::unique_ptr<HostRoot> root_;
    static inline std::shared_ptr<const vokserve::FileData> data_;
};

// Whole files and ranges (the first bytes, inside the init segment, across
// a fragment's boxes and frames, a frame's middle, the last bytes, past
// the end), one reader walking on from range to range and back, equal
// vokexport's bytes.
TEST_F(VokserveSend, RangesEqualTheExport) {
    for (unsigned track = 0; track < 2; track++) {
        SCOPED_TRACE(track);
        const std::vector<uint8_t> file = Exported(track);
        const mp4::Layout &lay = data_->tracks[track].layout;
        ASSERT_EQ(file.size(), lay.total_bytes);
        ASSERT_GE(lay.fragments.size(), 3u);
        const uint64_t size = file.size();
        const uint64_t frag = lay.fragments[1].offset;
        struct Case {
            const char *what;
            uint64_t from, to;
        };
        const Case cases[] = {
            {"whole", 0, size},
            {"first byte", 0, 1},
            {"inside the init segment", 10, lay.init.size() - 3},
            {"across a fragment's start", frag - 5, frag + lay.fragments[1].moof_bytes + 20},
            {"a later fragment's middle", lay.fragments[2].offset + 100,
             lay.fragments[2].offset + 5000},
            {"back to the first fragment", lay.fragments[0].offset + 3,
             lay.fragments[0].offset + 9000},
            {"last bytes", size - 7, size},
            {"past the end", size - 2, size + 100},
            {"beyond the end", size + 1, size + 10},
        };
        vokserve::Mp4Reader r;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            Sink s;
            std::string why;
            ASSERT_EQ(Send(track, c.from, c.to, r, s, why), SendResult::kDone) << why;
            const uint64_t to = std::min(c.to, size), from = std::min(c.from, to);
            EXPECT_EQ(s.bytes, std::vector<uint8_t>(file.begin() + static_cast<long>(from),
                                                    file.begin() + static_cast<long>(to)));
        }
    }
}

// Large pieces leave in writes of their own, small ones gathered: the
// whole file takes far fewer writes than it has NAL units.
TEST_F(VokserveSend, SmallPiecesAreGathered) {
    vokserve::Mp4Reader r;
    Sink s;
    std::string why;
    ASSERT_EQ(Send(1, 0, UINT64_MAX, r, s, why), SendResult::kDone) << why;
    EXPECT_LT(s.writes * 4, data_->tracks[1].nals.size()) << s.writes << " writes";
}

// Four clients at once, each with its reader, send the same file.
TEST_F(VokserveSend, ClientsAtOnce) {
    const std::vector<uint8_t> file = Exported(0);
    std::vector<Sink> sinks(4);
    std::vector<SendResult> results(4, SendResult::kReadFailed);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < sinks.size(); i++) {
        clients.emplace_back([&, i] {
            vokserve::Mp4Reader r;
            std::string why;
            results[i] = Send(0, 0, UINT64_MAX, r, sinks[i], why);
        });
    }
    for (std::thread &t : clients) t.join();
    for (size_t i = 0; i < sinks.size(); i++) {
        EXPECT_EQ(results[i], SendResult::kDone) << i;
        EXPECT_EQ(sinks[i].bytes, file) << i;
    }
}

// A download ends at once and says why: the client gone (the writer
// refuses, asked nothing more), the card's reads failing, the card's
// frames no longer those planned. The same reader then sends whole.
TEST_F(VokserveSend, FailuresEndTheDownload) {
    const std::vector<uint8_t> file = Exported(0);
    struct Case {
        const char *what;
        CardFault fault;
        size_t refuse_after;
        SendResult result;
        const char *why;
    };
    const Case cases[] = {
        {"client gone at its first write", CardFault::kNone, 0, SendResult::kWriteFailed, ""},
        {"client gone mid-stream", CardFault::kNone, file.size() / 2, SendResult::kWriteFailed, ""},
        {"reads fail", CardFault::kReadsFail, SIZE_MAX, SendResult::kReadFailed,
         "a card read failed"},
        {"frames changed", CardFault::kBytesChanged, SIZE_MAX, SendResult::kReadFailed, "a frame"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_ops = Linux_Card_Ops();
        g_ops.read_at = Faulty_Read;
        g_fault = c.fault;
        Set_Card_Ops(&g_ops);
        vokserve::Mp4Reader r;
        Sink s;
        s.refuse_after = c.refuse_after;
        std::string why;
        // Past the init segment: the first frame's read meets the fault.
        const uint64_t from = c.fault == CardFault::kNone ? 0 : data_->tracks[0].layout.init.size();
        const SendResult got = Send(0, from, UINT64_MAX, r, s, why);
        g_fault = CardFault::kNone;
        Set_Card_Ops(nullptr);
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(s.calls_after_refusal, 0u);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_LT(s.bytes.size(), file.size() - from);
        EXPECT_EQ(s.bytes,
                  std::vector<uint8_t>(file.begin() + static_cast<long>(from),
                                       file.begin() + static_cast<long>(from + s.bytes.size())))
            << "what went out before the end is the file's";
        Sink again;
        ASSERT_EQ(Send(0, 0, UINT64_MAX, r, again, why), SendResult::kDone) << why;
        EXPECT_EQ(again.bytes, file);
    }
}

// More clients at once than there are kept buffer sets: those beyond them
// read with buffers of their own, and every one sends the file whole. The
// sets all come back, and no more of them are made than the bound.
TEST_F(VokserveSend, MoreClientsAtOnceThanKeptBuffers) {
    const std::vector<uint8_t> files[2] = {Exported(0), Exported(1)};
    constexpr size_t kClients = vokserve::kKeptBufferSets + 3;
    std::vector<Sink> sinks(kClients);
    std::vector<SendResult> results(kClients, SendResult::kReadFailed);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < kClients; i++) {
        clients.emplace_back([&, i] {
            vokserve::Mp4Reader r;
            std::string why;
            results[i] = Send(i % 2, 0, UINT64_MAX, r, sinks[i], why);
        });
    }
    for (std::thread &t : clients) t.join();
    for (size_t i = 0; i < kClients; i++) {
        EXPECT_EQ(results[i], SendResult::kDone) << i;
        EXPECT_EQ(sinks[i].bytes, files[i % 2]) << i;
    }
    const vokserve::KeptCount kept = vokserve::Kept_Buffers();
    EXPECT_GE(kept.made, 1u);
    EXPECT_LE(kept.made, vokserve::kKeptBufferSets);
    EXPECT_EQ(kept.taken, 0u);
}

// A download that ends early (its client gone, the card failing at a later
// GOP, a range) gives its kept buffers back at once, and the next download
// takes a kept set again instead of making one: one client after another
// never makes more sets than the first made.
TEST_F(VokserveSend, KeptBuffersComeBack) {
    const std::vector<uint8_t> file = Exported(0);
    struct Case {
        const char *what;
        int reads_before_failing;  // -1: the card does not fail
        size_t refuse_after;
        uint64_t from, to;
        SendResult result;
    };
    const uint64_t frag = data_->tracks[0].layout.fragments[1].offset;
    const Case cases[] = {
        {"whole", -1, SIZE_MAX, 0, UINT64_MAX, SendResult::kDone},
        {"client gone mid-stream", -1, file.size() / 2, 0, UINT64_MAX, SendResult::kWriteFailed},
        {"client gone after its first write", -1, 1, 0, UINT64_MAX, SendResult::kWriteFailed},
        {"a range", -1, SIZE_MAX, frag, frag + 7000, SendResult::kDone},
        // The first GOP takes two transfers (its header, then the rest),
        // each later one a transfer.
        {"card fails at the second GOP", 2, SIZE_MAX, 0, UINT64_MAX, SendResult::kReadFailed},
        {"card fails at the fourth GOP", 4, SIZE_MAX, 0, UINT64_MAX, SendResult::kReadFailed},
    };
    {
        vokserve::Mp4Reader r;
        Sink s;
        std::string why;
        ASSERT_EQ(Send(0, 0, UINT64_MAX, r, s, why), SendResult::kDone) << why;
    }
    const size_t made = vokserve::Kept_Buffers().made;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_ops = Linux_Card_Ops();
        g_ops.read_at = Faulty_Read;
        g_reads_left.store(c.reads_before_failing);
        g_fault = c.reads_before_failing < 0 ? CardFault::kNone : CardFault::kReadsFailLater;
        Set_Card_Ops(&g_ops);
        Sink s;
        s.refuse_after = c.refuse_after;
        std::string why;
        SendResult got;
        {
            vokserve::Mp4Reader r;
            got = Send(0, c.from, c.to, r, s, why);
            EXPECT_EQ(vokserve::Kept_Buffers().taken, 1u);
        }
        g_fault = CardFault::kNone;
        Set_Card_Ops(nullptr);
        EXPECT_EQ(got, c.result) << why;
        EXPECT_EQ(vokserve::Kept_Buffers().taken, 0u);
        EXPECT_EQ(vokserve::Kept_Buffers().made, made);
        const uint64_t to = std::min<uint64_t>(c.to, file.size());
        if (c.result == SendResult::kReadFailed) {
            EXPECT_EQ(why, "a card read failed");
            EXPECT_LT(g_reads_left.load(), 0) << "the failing read came";
            EXPECT_LT(s.bytes.size(), to - c.from);
        }
        EXPECT_EQ(s.bytes,
                  std::vector<uint8_t>(file.begin() + static_cast<long>(c.from),
                                       file.begin() + static_cast<long>(c.from + s.bytes.size())))
            << "what went out before the end is the file's";
        if (c.result == SendResult::kDone) {
            EXPECT_EQ(s.bytes.size(), to - c.from);
        }
        vokserve::Mp4Reader again;
        Sink whole;
        ASSERT_EQ(Send(0, 0, UINT64_MAX, again, whole, why), SendResult::kDone) << why;
        EXPECT_EQ(whole.bytes, file);
    }
}

}  // namespace
}  // namespace vok
