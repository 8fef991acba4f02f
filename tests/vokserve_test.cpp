// vokserve over real HTTP on loopback: the program started on a recorded
// card under a test host root, asked by a small client over sockets (and by
// curl for digest authentication, where curl is installed). The API, the
// MP4s byte for byte against vokexport's and their ranges, HEAD, the
// export's downloads, names that are not on the card or try to leave it,
// malformed and oversized requests, the refusal of an open access point,
// and the request routing and range parsing on their own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cli.h"
#include "tests/vokserve_http.h"
#include "vok/records/layout.h"
#include "vok/records/records.h"
#include "vokserve/route.h"
#include "web/web_files.h"

namespace vok {
namespace {

namespace fs = std::filesystem;
using test::HostRoot;
using test::RunResult;

const std::string kOld = "REC_20250505_120000";  // two real H.264 tracks, GPS, G-sensor, user data
const std::string kNew = "REC_20250505_130000";  // synthetic frames
const std::string kCut =
    "MANUAL_20250301_100000";  // cut by a power loss after 3 of its GOPs: noisy H.264, B-frames
const std::string kAfter = "MANUAL_20250301_110000";  // the file recorded after it

using namespace serve_http;

// ---------------------------------------------------------------------------
// A card recorded once for the whole suite, exported by vokexport for the
// byte comparisons, and a server on it.

class VokserveTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ffmpeg_ = test::Find_Program("ffmpeg");
        root_ = std::make_unique<HostRoot>(test::kProgramCardBytes);
        root_->Write_File("root/bbox_base.ini", test::kIdentityIni);
        const RunResult f = test::Run_Vokctl(*root_, {"format"});
        ASSERT_EQ(f.status, 0) << f.out;
        std::vector<std::string> video;
        if (!ffmpeg_.empty()) {
            video = {"--video", Stream("ch0.h264", "160x120", "", {"-bf", "0"}), "--video1",
                     Stream("ch1.h264", "160x120", "", {"-x264-params", "aud=1"})};
        }
        RunResult r = test::Run_Joined(*root_, "vokrec",
                                       Join({"--quiet", "--fps", "10", "--gop", "10,7", "--seconds",
                                             "4", "--gsensor-hz", "5", "--user-data", "100",
                                             "--start", "2025-05-05 12:00:00"},
                                            video));
        ASSERT_EQ(r.status, 0) << r.out;
        r = test::Run_Joined(*root_, "vokrec",
                             {"--quiet", "--fps", "10", "--gop", "10", "--kbps", "300,100",
                              "--seconds", "2", "--start", "2025-05-05 13:00:00"});
        ASSERT_EQ(r.status, 0) << r.out;
        r = test::Run_Joined(*root_, "vokexport", {"--all", "normal", "--out", Out().string()});
        ASSERT_EQ(r.status, 0) << r.out;
        // A file of about a megabyte (many slices of an MP4 response) cut
        // short, and one recorded after it.
        std::vector<std::string> noisy;
        if (!ffmpeg_.empty()) {
            noisy = {"--video", Stream("noisy.h264", "320x240", ",noise=alls=60:allf=t",
                                       {"-bf", "2", "-crf", "20"})};
        }
        r = test::Run_Joined(*root_, "vokrec",
                             Join({"--quiet", "--mode", "manual", "--fps", "10", "--gop", "10",
                                   "--seconds", "4", "--cut-after", "3", "--start",
                                   "2025-03-01 10:00:00"},
                                  noisy));
        r = test::Run_Joined(*root_, "vokrec",
                             {"--quiet", "--mode", "manual", "--fps", "10", "--gop", "10", "--kbps",
                              "100", "--seconds", "1", "--start", "2025-03-01 11:00:00"});
        ASSERT_EQ(r.status, 0) << r.out;
        r = test::Run_Joined(*root_, "vokexport", {"--all", "manual", "--out", Out().string()});
        ASSERT_EQ(r.status, 0) << r.out;
        server_ = std::make_unique<Server>(*root_, std::vector<std::string>{"--allow-open"});
    }
    static void TearDownTestSuite() {
        server_.reset();
        root_.reset();
    }
    void SetUp() override {
        ASSERT_NE(server_, nullptr);
        ASSERT_NE(server_->port(), 0) << server_->Lines();
    }

    // 4 s of H.264 at 10 fps, GOPs of 10 frames: ffmpeg's test pattern of
    // size, through filter (with its leading comma) when given.
    static std::string Stream(const char *name, const std::string &size, const std::string &filter,
                              const std::vector<std::string> &opts) {
        const fs::path out = root_->Path(name);
        const RunResult r = test::Run_Program(
            ffmpeg_,
            Join(Join({"-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                       "testsrc=size=" + size + ":rate=10:duration=4" + filter, "-c:v", "libx264",
                       "-pix_fmt", "yuv420p", "-g", "10"},
                      opts),
                 {"-f", "h264", out.string()}),
            "");
        EXPECT_EQ(r.status, 0) << r.out;
        return out.string();
    }
    static fs::path Out() { return root_->Path("out"); }
    static fs::path Exported(const std::string &name, const char *file) {
        return Out() / name / file;
    }
    int Port() const { return server_->port(); }

    static inline std::unique_ptr<HostRoot> root_;
    static inline std::unique_ptr<Server> server_;
    static inline std::string ffmpeg_;
};

// The object of one stream in /api/card's "streams".
std::string Stream_Object(const std::string &body, const std::string &stream) {
    const size_t at = body.find("{\"stream\":\"" + stream + "\"");
    if (at == std::string::npos) return "";
    return body.substr(at, body.find('}', at) + 1 - at);
}

// The card's facts: its identity passes, no recorder holds it, the normal
// and manual streams list their two files each, the others none.
TEST_F(VokserveTest, CardApi) {
    const Response r = Get(Port(), "/api/card");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size()));
    EXPECT_NE(r.body.find("\"readable\":true,\"identity\":{\"company\":\"Default_Company\","
                          "\"date\":\"Default_Day\""),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("\"serial\":\"Default_S\",\"matches\":true"), std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("\"recorder_holds_card\":false"), std::string::npos) << r.body;
    for (const char *stream : {"event", "normal", "parking", "manual"}) {
        SCOPED_TRACE(stream);
        const std::string o = Stream_Object(r.body, stream);
        ASSERT_FALSE(o.empty()) << r.body;
        EXPECT_NE(o.find("\"zone_kib\":"), std::string::npos) << o;
        const bool two = std::string(stream) == "normal" || std::string(stream) == "manual";
        EXPECT_NE(o.find(two ? "\"files\":2," : "\"files\":0,"), std::string::npos) << o;
    }
}

// The listing: newest first, each file's facts, paged by offset and limit;
// a missing or unknown stream or a bad number is refused.
TEST_F(VokserveTest, FilesApi) {
    const Response all = Get(Port(), "/api/files?stream=normal");
    ASSERT_EQ(all.status, 200) << all.body;
    const size_t newer = all.body.find("\"name\":\"" + kNew + "\"");
    const size_t older = all.body.find("\"name\":\"" + kOld + "\"");
    ASSERT_NE(newer, std::string::npos) << all.body;
    ASSERT_NE(older, std::string::npos) << all.body;
    EXPECT_LT(newer, older) << "newest first: " << all.body;
    EXPECT_EQ(all.body.front(), '[');
    EXPECT_NE(all.body.find("\"stream\":\"normal\",\"start_time\":\"20"), std::string::npos)
        << all.body;
    EXPECT_NE(all.body.find("\"duration\":4,\"frames\":[40,40],\"fps\":[10,10]"), std::string::npos)
        << all.body;
    EXPECT_NE(all.body.find("\"state\":\"complete\""), std::string::npos);

    const Response second = Get(Port(), "/api/files?stream=normal&offset=1&limit=1");
    ASSERT_EQ(second.status, 200);
    EXPECT_NE(second.body.find(kOld), std::string::npos) << second.body;
    EXPECT_EQ(second.body.find(kNew), std::string::npos) << second.body;
    const Response manual = Get(Port(), "/api/files?stream=manual");
    ASSERT_EQ(manual.status, 200);
    const size_t after = manual.body.find("{\"name\":\"" + kAfter + "\"");
    const size_t cut = manual.body.find("{\"name\":\"" + kCut + "\"");
    ASSERT_NE(after, std::string::npos) << manual.body;
    ASSERT_NE(cut, std::string::npos) << manual.body;
    EXPECT_LT(after, cut);
    const std::string after_object =
        manual.body.substr(after, manual.body.find('}', after) + 1 - after);
    const std::string cut_object = manual.body.substr(cut, manual.body.find('}', cut) + 1 - cut);
    EXPECT_NE(after_object.find("\"state\":\"complete\""), std::string::npos) << after_object;
    EXPECT_NE(cut_object.find("\"state\":\"cut\""), std::string::npos) << cut_object;
    const Response none = Get(Port(), "/api/files?stream=event");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, "[]");

    for (const char *bad :
         {"/api/files", "/api/files?stream=other", "/api/files?stream=normal&limit=x",
          "/api/files?stream=normal&offset=-1", "/api/files?stream=normal&limit=501"}) {
        SCOPED_TRACE(bad);
        const Response r = Get(Port(), bad);
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(r.body.find("\"error\":"), std::string::npos) << r.body;
    }
}

// One file: its entry, the export's page data (route, G-sensor) and where
// its tracks and downloads are.
TEST_F(VokserveTest, FileApi) {
    const Response r = Get(Port(), "/api/files/" + kOld);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\"entry\":{"), std::string::npos);
    EXPECT_NE(r.body.find("\"page\":{\"name\":\"" + kOld + "\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"route\":[[0.1000,"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"gsensor\":\"R1NFT"), std::string::npos)
        << "the block, base64 of \"GSEN...\"";
    EXPECT_NE(r.body.find("\"downloads\":[\"/files/" + kOld + "/route.gpx\""), std::string::npos)
        << r.body;
    if (!ffmpeg_.empty()) {
        EXPECT_NE(r.body.find("\"mp4\":\"/files/" + kOld + "/track0.mp4\""), std::string::npos)
            << r.body;
        EXPECT_NE(r.body.find("\"duration\":4"), std::string::npos) << r.body;
    }
}

// Every download is the export's file byte for byte, with its length and a
// name to save it under, for a stopped file and one cut short; HEAD gives
// the same head and no body; what the export did not write is not served.
TEST_F(VokserveTest, DownloadsEqualTheExport) {
    const bool h264 = !ffmpeg_.empty();
    const struct {
        const std::string &name;
        std::vector<const char *> files, absent;
    } cases[] = {
        {kOld, {"route.gpx", "gps.nmea", "gsensor.bin", "track0.mp4", "track1.mp4"}, {}},
        {kCut, {"route.gpx", "gps.nmea", "track0.mp4"}, {"gsensor.bin", "track1.mp4"}},
    };
    for (const auto &c : cases) {
        for (const char *f : c.files) {
            SCOPED_TRACE(c.name + "/" + f);
            if (!h264 && std::string(f).find(".mp4") != std::string::npos) continue;
            const std::string path = "/files/" + c.name + "/" + f;
            const Response r = Get(Port(), path);
            ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
            const std::string want = Read_All(Exported(c.name, f));
            ASSERT_FALSE(want.empty());
            EXPECT_TRUE(r.body == want)
                << r.body.size() << " bytes served, " << want.size() << " exported";
            EXPECT_EQ(r.Header("content-length"), std::to_string(want.size()));
            EXPECT_NE(r.Header("content-disposition").find("filename=\"" + c.name + "_" + f + "\""),
                      std::string::npos)
                << r.Header("content-disposition");
            const Response head = Get(Port(), path, "", "HEAD");
            EXPECT_EQ(head.status, 200);
            EXPECT_EQ(head.Header("content-length"), std::to_string(want.size()));
            EXPECT_TRUE(head.body.empty());
        }
        for (const char *f : c.absent) {
            SCOPED_TRACE(c.name + "/" + f);
            EXPECT_FALSE(fs::exists(Exported(c.name, f)));
            const Response r = Get(Port(), "/files/" + c.name + "/" + f);
            EXPECT_EQ(r.status, 404);
            EXPECT_NE(r.body.find("\"error\":"), std::string::npos);
        }
    }
    const Response info = Get(Port(), "/files/" + kOld + "/info.json");
    EXPECT_EQ(info.status, 200);
    EXPECT_NE(info.body.find("\"name\": \"" + kOld + "\""), std::string::npos) << info.body;
}

// Byte ranges of an MP4: the first bytes, a middle stretch, the last bytes
// (suffix and open end), and past the end (416 with the size).
TEST_F(VokserveTest, Mp4Ranges) {
    if (ffmpeg_.empty()) GTEST_SKIP() << "ffmpeg is not installed: no H.264 recorded, no MP4";
    const std::string whole = Read_All(Exported(kCut, "track0.mp4"));
    const uint64_t size = whole.size();
    ASSERT_GT(size, 600000u) << "more than two of the server's slices";
    struct Case {
        std::string range;
        int status;
        uint64_t from, to;  // the bytes expected, for 206
    };
    const Case cases[] = {
        {"bytes=0-99", 206, 0, 100},
        {"bytes=1000-1999", 206, 1000, 2000},
        {"bytes=200000-600000", 206, 200000, 600001},  // across GOPs and slices
        {"bytes=" + std::to_string(size / 2) + "-", 206, size / 2, size},
        {"bytes=-100", 206, size - 100, size},
        {"bytes=" + std::to_string(size - 1) + "-" + std::to_string(size + 500), 206, size - 1,
         size},
        {"bytes=-" + std::to_string(size + 10), 206, 0, size},
        {"bytes=" + std::to_string(size) + "-", 416, 0, 0},
        {"bytes=" + std::to_string(size + 100) + "-" + std::to_string(size + 200), 416, 0, 0},
        {"bytes=50-10", 200, 0, size},    // not a range: the whole file
        {"bytes=0-1,5-6", 200, 0, size},  // several ranges: the whole file
        {"items=0-10", 200, 0, size},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.range);
        const Response r =
            Get(Port(), "/files/" + kCut + "/track0.mp4", "Range: " + c.range + "\r\n");
        ASSERT_EQ(r.status, c.status) << r.body.substr(0, 200);
        EXPECT_EQ(r.Header("accept-ranges"), "bytes");
        if (c.status == 416) {
            EXPECT_EQ(r.Header("content-range"), "bytes */" + std::to_string(size));
            continue;
        }
        EXPECT_EQ(r.Header("content-length"), std::to_string(c.to - c.from));
        EXPECT_TRUE(r.body == whole.substr(c.from, c.to - c.from)) << r.body.size() << " bytes";
        if (c.status == 206) {
            EXPECT_EQ(r.Header("content-range"), "bytes " + std::to_string(c.from) + "-" +
                                                     std::to_string(c.to - 1) + "/" +
                                                     std::to_string(size));
        }
    }
    const Response head =
        Get(Port(), "/files/" + kCut + "/track0.mp4", "Range: bytes=10-19\r\n", "HEAD");
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.Header("content-length"), "10");
    EXPECT_TRUE(head.body.empty());
}

// A track's thumbnail: its first GOP as a small MP4 of its own, which
// ffprobe reads as that GOP's frames (an IDR picture every 10 frames in
// both tracks) lasting them at 10 fps (a B-frame track's presentation
// starts a frame late, as the whole track's does, and ffprobe leaves that
// frame out); its length exact, HEAD and ranges as for the
// whole track; the file's API names it; a track without H.264 has none.
TEST_F(VokserveTest, Thumbnails) {
    if (ffmpeg_.empty()) GTEST_SKIP() << "ffmpeg is not installed: no H.264 recorded, no MP4";
    const std::string ffprobe = test::Find_Program("ffprobe");
    const struct {
        const std::string &name;
        const char *file;
        int frames;
        bool b_frames;
    } cases[] = {{kOld, "thumb0.mp4", 10, false},
                 {kOld, "thumb1.mp4", 10, false},
                 {kCut, "thumb0.mp4", 10, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name + "/" + c.file);
        const std::string path = "/files/" + c.name + "/" + c.file;
        const Response r = Get(Port(), path);
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
        EXPECT_EQ(r.Header("content-type"), "video/mp4");
        EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size()));
        EXPECT_EQ(r.body.substr(4, 4), "ftyp");
        const std::string whole =
            Read_All(Exported(c.name, c.file[5] == '0' ? "track0.mp4" : "track1.mp4"));
        EXPECT_LT(r.body.size() * 3, whole.size()) << "one GOP of four or more";
        const Response head = Get(Port(), path, "", "HEAD");
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.Header("content-length"), std::to_string(r.body.size()));
        EXPECT_TRUE(head.body.empty());
        const Response part = Get(Port(), path, "Range: bytes=100-199\r\n");
        EXPECT_EQ(part.status, 206);
        EXPECT_TRUE(part.body == r.body.substr(100, 100));
        EXPECT_NE(Get(Port(), "/api/files/" + c.name).body.find("\"thumb\":\"" + path + "\""),
                  std::string::npos);
        if (ffprobe.empty()) continue;
        std::string file = root_->Path("thumb.mp4").string();
        {
            std::ofstream f(file, std::ios::binary);
            f << r.body;
        }
        const RunResult probe = test::Run_Program(
            ffprobe,
            {"-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
             "stream=nb_read_packets,duration", "-of", "default=noprint_wrappers=1", file},
            "");
        ASSERT_EQ(probe.status, 0) << probe.out;
        const int shown = c.frames - (c.b_frames ? 1 : 0);
        EXPECT_NE(probe.out.find("nb_read_packets=" + std::to_string(shown) + "\n"),
                  std::string::npos)
            << probe.out;
        char duration[40];
        std::snprintf(duration, sizeof duration, "duration=%.6f\n", shown / 10.0);
        EXPECT_NE(probe.out.find(duration), std::string::npos) << probe.out;
    }
    const Response none = Get(Port(), "/files/" + kCut + "/thumb1.mp4");
    EXPECT_EQ(none.status, 404) << "track 1 of that file is not H.264";
    EXPECT_NE(none.body.find("\"error\":"), std::string::npos);
    EXPECT_EQ(Get(Port(), "/files/" + kNew + "/thumb0.mp4").status, 404)
        << "synthetic frames make no MP4";
}

// Three clients reading MP4s at once, two of them the same file, each get
// the whole of theirs.
TEST_F(VokserveTest, ClientsAtOnce) {
    if (ffmpeg_.empty()) GTEST_SKIP() << "ffmpeg is not installed: no H.264 recorded, no MP4";
    const std::string paths[3] = {"/files/" + kCut + "/track0.mp4",
                                  "/files/" + kCut + "/track0.mp4",
                                  "/files/" + kOld + "/track1.mp4"};
    const std::string want[3] = {Read_All(Exported(kCut, "track0.mp4")),
                                 Read_All(Exported(kCut, "track0.mp4")),
                                 Read_All(Exported(kOld, "track1.mp4"))};
    Response got[3];
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; i++) clients.emplace_back([&, i] { got[i] = Get(Port(), paths[i]); });
    for (std::thread &t : clients) t.join();
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(got[i].status, 200);
        EXPECT_TRUE(got[i].body == want[i])
            << got[i].body.size() << " of " << want[i].size() << " bytes";
    }
}

// The track as HLS: a playlist of one segment per GOP behind the init
// segment, ended for a file no longer recorded; the init segment and the
// segments in turn are the export's MP4 byte for byte.
TEST_F(VokserveTest, HlsPlaylistAndSegments) {
    if (ffmpeg_.empty()) GTEST_SKIP() << "ffmpeg is not installed: no H.264 recorded, no MP4";
    const Response m = Get(Port(), "/files/" + kCut + "/track0.m3u8");
    ASSERT_EQ(m.status, 200) << m.body;
    EXPECT_EQ(m.Header("content-type"), "application/vnd.apple.mpegurl");
    const std::vector<std::string> lines = test::Split_Lines(m.body);
    const std::vector<std::string> head = {"#EXTM3U",
                                           "#EXT-X-VERSION:7",
                                           "#EXT-X-TARGETDURATION:1",
                                           "#EXT-X-MEDIA-SEQUENCE:0",
                                           "#EXT-X-PLAYLIST-TYPE:VOD",
                                           "#EXT-X-INDEPENDENT-SEGMENTS",
                                           "#EXT-X-MAP:URI=\"track0/init.mp4\""};
    ASSERT_GT(lines.size(), head.size() + 1);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + head.size()), head) << m.body;
    EXPECT_EQ(lines.back(), "#EXT-X-ENDLIST");
    // The segments in turn, their durations adding up to the track's frames at 10 fps.
    double seconds = 0;
    size_t segments = 0;
    for (size_t i = head.size(); i + 1 < lines.size(); i += 2, segments++) {
        ASSERT_TRUE(test::Starts_With(lines[i], "#EXTINF:")) << lines[i];
        const double d = std::strtod(lines[i].c_str() + 8, nullptr);
        EXPECT_GT(d, 0.0);
        EXPECT_LE(d, 1.0) << "at most the target duration";
        seconds += d;
        EXPECT_EQ(lines[i + 1], "track0/" + std::to_string(segments) + ".m4s");
    }
    const std::string file = Get(Port(), "/api/files/" + kCut).body;
    const size_t tracks = file.find("\"tracks\":[{\"frames\":");
    ASSERT_NE(tracks, std::string::npos) << file;
    const long frames = std::strtol(file.c_str() + tracks + 20, nullptr, 10);
    EXPECT_GE(frames, 20);
    EXPECT_NEAR(seconds, frames / 10.0, 0.0005 * static_cast<double>(segments));
    EXPECT_GE(segments, 3u);
    std::string joined = Get(Port(), "/files/" + kCut + "/track0/init.mp4").body;
    for (size_t k = 0; k < segments; k++) {
        const Response seg =
            Get(Port(), "/files/" + kCut + "/track0/" + std::to_string(k) + ".m4s");
        EXPECT_EQ(seg.status, 200);
        EXPECT_EQ(seg.Header("content-type"), "video/iso.segment");
        joined += seg.body;
    }
    EXPECT_TRUE(joined == Read_All(Exported(kCut, "track0.mp4"))) << joined.size() << " bytes";
    EXPECT_EQ(Get(Port(), "/files/" + kCut + "/track0/" + std::to_string(segments) + ".m4s").status,
              404);
    EXPECT_EQ(Get(Port(), "/files/" + kCut + "/track1.m3u8").status, 404) << "track 1 is not H.264";
}

// A connected socket to the server; -1 when it cannot connect. A small
// receive buffer keeps the server's response waiting in its writes
// instead of all in the socket buffers.
int Connect(int port, int receive_buffer = 0) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (receive_buffer > 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

double Seconds_Since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// 50 connections that send nothing and one that sends its request a byte
// a second: a normal request beside them is answered within 2 s, and the
// slow one is dropped within 10 s of its start.
TEST_F(VokserveTest, IdleAndSlowClientsDoNotHoldTheServer) {
    std::vector<int> idle;
    for (int i = 0; i < 50; i++) {
        const int s = Connect(Port());
        ASSERT_GE(s, 0);
        idle.push_back(s);
    }
    const int slow = Connect(Port());
    ASSERT_GE(slow, 0);
    const auto slow_start = std::chrono::steady_clock::now();
    double dropped_after = -1;
    std::thread trickle([&] {
        const std::string req =
            "GET /api/card HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(40, 'a');
        for (size_t i = 0; i < req.size() && Seconds_Since(slow_start) < 15; i++) {
            if (send(slow, req.data() + i, 1, MSG_NOSIGNAL) != 1) break;
            pollfd p{slow, POLLIN, 0};
            if (poll(&p, 1, 1000) > 0) {
                char b[512];
                if (recv(slow, b, sizeof b, 0) <= 0)
                    break;  // closed (or answered: a 4xx, then closed)
            }
        }
        dropped_after = Seconds_Since(slow_start);
    });
    usleep(300000);  // the idle and slow connections reach the workers first
    for (int i = 0; i < 3; i++) {
        const auto t = std::chrono::steady_clock::now();
        const Response r = Get(Port(), "/api/card");
        EXPECT_EQ(r.status, 200);
        EXPECT_LT(Seconds_Since(t), 2.0) << "request " << i;
    }
    trickle.join();
    EXPECT_GT(dropped_after, 0);
    EXPECT_LT(dropped_after, 10.0);
    close(slow);
    for (const int s : idle) close(s);
}

// Clients that start an MP4 download, read a little and go away, nearly
// as many of them at once as the server has workers: each frees its
// worker at once: 40 connections that follow and send nothing leave a
// worker for a normal request.
TEST_F(VokserveTest, ClientsThatGoAwayFreeTheirWorkers) {
    if (ffmpeg_.empty()) GTEST_SKIP() << "ffmpeg is not installed: no H.264 recorded, no MP4";
    const std::string get =
        "GET /files/" + kCut + "/track0.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<int> downloads;
    for (int i = 0; i < 60; i++) {
        const int s = Connect(Port(), 4096);
        ASSERT_GE(s, 0);
        ASSERT_EQ(send(s, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
        downloads.push_back(s);
    }
    for (const int s : downloads) {
        char b[4096];
        pollfd p{s, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, kIoTimeoutMs), 0);
        EXPECT_GT(recv(s, b, sizeof b, 0), 0);
    }
    for (const int s : downloads) close(s);  // unread bytes waiting: the server's next write fails
    // 40 connections that send nothing then take 40 workers, and a normal
    // request still finds one.
    std::vector<int> idle;
    for (int i = 0; i < 40; i++) {
        const int s = Connect(Port());
        ASSERT_GE(s, 0);
        idle.push_back(s);
    }
    usleep(200000);
    const auto t = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    int answered[4] = {};
    for (int i = 0; i < 4; i++) {
        clients.emplace_back(
            [&, i] { answered[i] = Get(Port(), "/api/files?stream=normal").status; });
    }
    for (std::thread &c : clients) c.join();
    EXPECT_LT(Seconds_Since(t), 2.0);
    for (int i = 0; i < 4; i++) EXPECT_EQ(answered[i], 200) << i;
    for (const int s : idle) close(s);
}

// Names that are not on the card, that try to leave it or that carry NUL
// or escape bytes, other paths and methods: nothing but an error.
// The phone's list at / and a file's page at /files/NAME/: the embedded
// pages, without data (their scripts ask the API), as HTML.
TEST_F(VokserveTest, PagesAreTheEmbeddedOnes) {
    const struct {
        std::string path;
        const char *page;
    } cases[] = {{"/", "phone.html"}, {"/files/" + kOld + "/", "file.html"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const Response r = Get(Port(), c.path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
        std::string want = "<!DOCTYPE html>\n";
        ASSERT_TRUE(vok::web::Expand_Page(c.page, "", want));
        EXPECT_EQ(r.body, want);
        const Response head = Get(Port(), c.path, "", "HEAD");
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.Header("content-length"), std::to_string(want.size()));
        EXPECT_TRUE(head.body.empty());
    }
}

TEST_F(VokserveTest, UnknownAndHostileNames) {
    const struct {
        const char *path;
        int status;
    } cases[] = {
        {"/files/REC_20990101_000000/track0.mp4", 404},
        {"/api/files/REC_20990101_000000", 404},
        {"/files/../x", 404},
        {"/files/%2e%2e/track0.mp4", 404},
        {"/files/%2e%2e%2f%2e%2e%2fdev%2fmmcblk0/track0.mp4", 404},
        {"/files/REC_20250505_120000/../../dev/mmcblk0", 404},
        {"/files/REC_20250505_120000%00/track0.mp4", 404},
        {"/files/REC_20250505_120000%00.mp4/track0.mp4", 404},
        {"/files/REC_20250505_120000%1b%5b2J/track0.mp4", 404},
        {"/files/REC_20250505_120000/track0.h264", 404},
        {"/files/REC_20990101_000000/", 404},
        {"/api/files/%", 404},
        {"/api/files/REC_20250505_120000/x", 404},
        {"/dev/mmcblk0", 404},
        {"/index.html", 404},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const Response r = Get(Port(), c.path);
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
        EXPECT_EQ(r.Header("content-type"), "application/json");
        EXPECT_NE(r.body.find("\"error\":"), std::string::npos) << r.body.substr(0, 200);
    }
    const Response post = Get(Port(), "/api/card", "Content-Length: 0\r\n", "POST");
    EXPECT_EQ(post.status, 405);
    const Response del = Get(Port(), "/files/" + kOld + "/track0.mp4", "", "DELETE");
    EXPECT_EQ(del.status, 405);
    // Nothing changed: the file is still listed.
    EXPECT_NE(Get(Port(), "/api/files?stream=normal").body.find(kOld), std::string::npos);
}

// A malformed request line and a header past the cap get an error or a
// closed connection, never an answer from the card; the server goes on.
TEST_F(VokserveTest, MalformedAndOversizedRequests) {
    for (const std::string &req : {std::string("GARBAGE\r\n\r\n"), std::string("GET\r\n\r\n"),
                                   std::string("GET /api/card HTTP/9.9 extra\r\n\r\n"),
                                   std::string("\x01\x02\x03 / HTTP/1.1\r\n\r\n")}) {
        SCOPED_TRACE(req);
        const Response r = Exchange(Port(), req);
        EXPECT_TRUE(r.status == 0 || (r.status >= 400 && r.status < 600)) << r.status;
    }
    const std::string huge =
        "GET /api/card HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
    const Response big = Exchange(Port(), huge);
    EXPECT_TRUE(big.status == 0 || big.status == 413 || big.status == 431 || big.status == 400)
        << big.status;
    const std::string long_path =
        "GET /files/" + std::string(4000, 'R') + "/track0.mp4 HTTP/1.1\r\n\r\n";
    const Response lp = Exchange(Port(), long_path);
    EXPECT_TRUE(lp.status == 0 || lp.status >= 400) << lp.status;
    EXPECT_EQ(Get(Port(), "/api/card").status, 200) << "the server still answers";
}

// --card names the card: a root without a card device of its own serves
// the suite's card image the same; a card that is not there stops it.
TEST_F(VokserveTest, CardNamedOnTheCommandLine) {
    HostRoot bare(0);
    Server s(bare, {"--allow-open", "--card", root_->Card().string()});
    ASSERT_NE(s.port(), 0) << s.Lines();
    EXPECT_NE(s.Lines().find("(card " + root_->Card().string() + ")"), std::string::npos)
        << s.Lines();
    const Response card = Get(s.port(), "/api/card");
    EXPECT_NE(card.body.find("\"card\":\"" + root_->Card().string() + "\""), std::string::npos)
        << card.body;
    EXPECT_NE(card.body.find("\"size_bytes\":" + std::to_string(test::kProgramCardBytes) + ","),
              std::string::npos)
        << card.body;
    EXPECT_EQ(Get(s.port(), "/api/files?stream=normal").body,
              Get(Port(), "/api/files?stream=normal").body);
    if (!ffmpeg_.empty()) {
        EXPECT_TRUE(Get(s.port(), "/files/" + kOld + "/track0.mp4").body ==
                    Read_All(Exported(kOld, "track0.mp4")));
    }
    Server missing(bare, {"--allow-open", "--card", bare.Path("dev/sdz").string()});
    EXPECT_EQ(missing.Exit(), 1);
    EXPECT_NE(missing.Lines().find("cannot be opened"), std::string::npos) << missing.Lines();
}

// The object of file name in a listing; "" when it is not listed.
std::string File_Object(const std::string &body, const std::string &name) {
    const size_t at = body.find("{\"name\":\"" + name + "\"");
    if (at == std::string::npos) return "";
    return body.substr(at, body.find('}', at) + 1 - at);
}

// A number member of a JSON object's text; -1 when absent.
long long Member(const std::string &object, const std::string &key) {
    const size_t at = object.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    return std::atoll(object.c_str() + at + key.size() + 3);
}

// Each stream's zone usage beside its size and files: on the suite's
// card nothing has wrapped, and the part in use runs from the zone's start
// to where the recorder writes next, as the library counts it for the
// recorder (vokrec --usage); a stream without files uses none.
TEST_F(VokserveTest, CardZoneUsage) {
    const Response r = Get(Port(), "/api/card");
    ASSERT_EQ(r.status, 200) << r.body;
    const RunResult usage = test::Run_Joined(*root_, "vokrec", {"--usage"});
    ASSERT_EQ(usage.status, 0) << usage.out;
    for (const char *stream : {"event", "normal", "parking", "manual"}) {
        SCOPED_TRACE(stream);
        const std::string o = Stream_Object(r.body, stream);
        const long long zone = Member(o, "zone_kib"), used = Member(o, "used_kib");
        unsigned long long want_zone = 0, want_used = 0;
        bool found = false;
        for (const std::string &line : usage.Lines()) {
            char name[16] = {};
            if (std::sscanf(line.c_str(), "vokrec: zone %15s %llu KiB, used %llu KiB", name,
                            &want_zone, &want_used) == 3 &&
                std::string(name) == stream) {
                found = true;
                break;
            }
        }
        ASSERT_TRUE(found) << usage.out;
        EXPECT_EQ(zone, static_cast<long long>(want_zone)) << o;
        EXPECT_EQ(used, static_cast<long long>(want_used)) << o;
        EXPECT_NE(o.find("\"wrapped\":false"), std::string::npos) << o;
        EXPECT_NE(o.find("\"recorded_over\":0"), std::string::npos) << o;
        EXPECT_GE(used * 1024, Member(o, "file_bytes")) << o;
        const bool empty = std::string(stream) == "event" || std::string(stream) == "parking";
        EXPECT_EQ(used == 0, empty) << o;
    }
}

// A card whose manual zone is shrunk to 2000 KiB, so that ten files of
// about 270 KB wrap it: the files the ring recorded over keep their list
// entries and are listed behind the others as recorded-over, each one
// that vokexport finds recorded over and only those; their downloads are
// refused; the zone reads as wrapped and full. A file being recorded by
// vokrec --realtime beside the server is "recording" until it stops.
TEST(VokserveStates, WrappedZoneAndRecording) {
    HostRoot root(test::kProgramCardBytes);
    root.Write_File("root/bbox_base.ini", test::kIdentityIni);
    ASSERT_EQ(test::Run_Vokctl(root, {"format"}).status, 0);
    const std::vector<uint8_t> table =
        root.Read_Card(uint64_t{layout::kZoneTableSector} * 512, ZoneTable::kSize);
    const uint32_t start =
        Zone_Table_Start(Decode_Zone_Table(std::span<const uint8_t, ZoneTable::kSize>(
                             table.data(), ZoneTable::kSize)),
                         3);
    const uint32_t stop = start + 4000;
    const uint8_t le[4] = {static_cast<uint8_t>(stop), static_cast<uint8_t>(stop >> 8),
                           static_cast<uint8_t>(stop >> 16), static_cast<uint8_t>(stop >> 24)};
    root.Write_Card(uint64_t{layout::kZoneTableSector} * 512 + ZoneTable::kManualStop, le,
                    sizeof le);
    RunResult rec = test::Run_Joined(root, "vokrec",
                                     {"--quiet", "--mode", "manual", "--files", "10", "--seconds",
                                      "2", "--fps", "10", "--gop", "10", "--kbps", "1000,100",
                                      "--start", "2025-06-01 08:00:00"});
    ASSERT_EQ(rec.status, 0) << rec.out;
    Server s(root, {"--allow-open"});
    ASSERT_NE(s.port(), 0) << s.Lines();

    const Response files = Get(s.port(), "/api/files?stream=manual");
    ASSERT_EQ(files.status, 200) << files.body;
    int on_card = 0, over = 0;
    size_t last_on_card = 0, first_over = std::string::npos;
    for (int i = 0; i < 10; i++) {
        char name[40];
        std::snprintf(name, sizeof name, "MANUAL_20250601_0800%02d", 2 * i);
        SCOPED_TRACE(name);
        const std::string o = File_Object(files.body, name);
        ASSERT_FALSE(o.empty()) << "every entry of the ring is listed: " << files.body;
        const RunResult exp =
            test::Run_Joined(root, "vokexport", {name, "--out", root.Path("out").string()});
        const bool recorded_over =
            exp.out.find(std::string(name) + " was recorded over") != std::string::npos;
        EXPECT_EQ(exp.status == 0, !recorded_over) << exp.out;
        const size_t at = files.body.find(o);
        if (recorded_over) {
            over++;
            EXPECT_NE(o.find("\"state\":\"recorded-over\""), std::string::npos) << o;
            first_over = std::min(first_over, at);
            const Response mp4 = Get(s.port(), std::string("/files/") + name + "/gps.nmea");
            EXPECT_EQ(mp4.status, 404);
            EXPECT_NE(mp4.body.find("was recorded over"), std::string::npos) << mp4.body;
        } else {
            on_card++;
            EXPECT_NE(o.find("\"state\":\"complete\""), std::string::npos) << o;
            last_on_card = std::max(last_on_card, at);
        }
    }
    EXPECT_GT(on_card, 0);
    EXPECT_GT(over, 0) << "the zone wrapped";
    EXPECT_LT(last_on_card, first_over) << "the files on the card first, newest first";

    const std::string zone = Stream_Object(Get(s.port(), "/api/card").body, "manual");
    EXPECT_NE(zone.find("\"zone_kib\":2000,\"files\":" + std::to_string(on_card) +
                        ",\"recorded_over\":" + std::to_string(over) +
                        ",\"used_kib\":2000,\"used_percent\":100,\"wrapped\":true"),
              std::string::npos)
        << zone;

    // A file recorded beside the server: "recording" while vokrec holds
    // the card, "complete" once it stopped the file.
    const std::string live = "MANUAL_20250601_090000";
    RunResult live_rec;
    std::thread recorder([&] {
        live_rec = test::Run_Joined(root, "vokrec",
                                    {"--quiet", "--mode", "manual", "--seconds", "4", "--fps", "10",
                                     "--gop", "10", "--kbps", "100", "--realtime", "--start",
                                     "2025-06-01 09:00:00"});
    });
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        seen = File_Object(Get(s.port(), "/api/files?stream=manual&limit=1").body, live);
        if (seen.find("\"state\":\"recording\"") != std::string::npos) break;
        usleep(100000);
    }
    EXPECT_NE(seen.find("\"state\":\"recording\""), std::string::npos) << seen;
    recorder.join();
    ASSERT_EQ(live_rec.status, 0) << live_rec.out;
    EXPECT_NE(File_Object(Get(s.port(), "/api/files?stream=manual&limit=1").body, live)
                  .find("\"state\":\"complete\""),
              std::string::npos);
}

// Bytes the process has read so far (its rchar: the card's reads and the
// requests' bytes); -1 when it cannot be told.
long long Bytes_Read(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long v = 0;
    while (f >> key >> v) {
        if (key == "rchar:") return v;
    }
    return -1;
}

// The files the server's planner has planned, from /api/card; -1 when
// the answer names none.
long long Planned(int port) {
    const std::string body = Get(port, "/api/card").body;
    const size_t at = body.find("\"planned\":");
    return at == std::string::npos ? -1 : std::atoll(body.c_str() + at + 10);
}

// Waits (at most 20 s) until the planner has planned n files.
bool Wait_Planned(int port, long long n) {
    for (int i = 0; i < 400; i++) {
        if (Planned(port) >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The listing is kept while the card shows nothing new: asked again, the
// server answers the same without walking the card (it reads two list
// entries, not the listing's sectors); once a file is recorded the answer
// names it.
TEST(VokserveListing, KeptUntilTheCardChanges) {
    HostRoot root(test::kProgramCardBytes);
    root.Write_File("root/bbox_base.ini", test::kIdentityIni);
    ASSERT_EQ(test::Run_Vokctl(root, {"format"}).status, 0);
    const std::vector<std::string> rec = {"--quiet", "--fps",     "10", "--gop",   "10", "--kbps",
                                          "100",     "--seconds", "1",  "--files", "3",  "--start"};
    ASSERT_EQ(test::Run_Joined(root, "vokrec", Join(rec, {"2025-07-01 10:00:00"})).status, 0);
    Server s(root, {"--allow-open"});
    ASSERT_NE(s.port(), 0) << s.Lines();
    if (Bytes_Read(s.pid()) < 0) GTEST_SKIP() << "the server's reads cannot be counted here";
    // The planner lists the streams when the server starts and plans the
    // three files; its reads are done once it has.
    ASSERT_TRUE(Wait_Planned(s.port(), 3)) << Get(s.port(), "/api/card").body;
    const std::string path = "/api/files?stream=normal";

    const Response first = Get(s.port(), path);
    ASSERT_EQ(first.status, 200);
    EXPECT_NE(first.body.find("REC_20250701_100002"), std::string::npos) << first.body;
    long long before = Bytes_Read(s.pid());
    for (int i = 0; i < 5; i++) EXPECT_EQ(Get(s.port(), path).body, first.body);
    const long long kept = Bytes_Read(s.pid()) - before;
    // Two list entries an answer, and the requests (not counted where
    // the server receives them from sockets).
    EXPECT_LE(kept, 5 * (2 * 512 + 200)) << "five answers from the kept listing";

    ASSERT_EQ(test::Run_Joined(root, "vokrec", Join(rec, {"2025-07-01 11:00:00"})).status, 0);
    before = Bytes_Read(s.pid());
    const Response after = Get(s.port(), path);
    const long long walked = Bytes_Read(s.pid()) - before;
    EXPECT_GT(walked, 4 * kept / 5)
        << "listed again: a walk reads four times what a kept answer does";
    EXPECT_NE(after.body.find("REC_20250701_110002"), std::string::npos) << after.body;
    EXPECT_NE(after.body.find("REC_20250701_100000"), std::string::npos) << after.body;
}

// The planner plans the newest stopped files of a stream once the server
// starts: the first request for one of them has its MP4's exact length
// without reading the file from the card (two list entries for the name's
// lookup), while a file behind them is walked whole when first asked.
TEST(VokservePlanner, NewestFilesAnswerAtOnce) {
    HostRoot root(test::kProgramCardBytes);
    root.Write_File("root/bbox_base.ini", test::kIdentityIni);
    ASSERT_EQ(test::Run_Vokctl(root, {"format"}).status, 0);
    const std::string ffmpeg = test::Find_Program("ffmpeg");
    if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg makes the H.264 stream";
    // 10 s of H.264 across the five files' track 0 (track 1 synthetic).
    const std::string h264 = root.Path("cam.h264").string();
    ASSERT_EQ(test::Run_Program(ffmpeg,
                                {"-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                                 "-i", "testsrc=size=160x120:rate=10:duration=10", "-c:v",
                                 "libx264", "-pix_fmt", "yuv420p", "-g", "10", "-bf", "0", "-f",
                                 "h264", h264},
                                "")
                  .status,
              0);
    ASSERT_EQ(test::Run_Joined(root, "vokrec",
                               {"--quiet", "--fps", "10", "--gop", "10", "--kbps", "300,300",
                                "--seconds", "2", "--files", "5", "--video", h264, "--start",
                                "2025-07-01 10:00:00"})
                  .status,
              0);
    Server s(root, {"--allow-open"});
    ASSERT_NE(s.port(), 0) << s.Lines();
    if (Bytes_Read(s.pid()) < 0) GTEST_SKIP() << "the server's reads cannot be counted here";
    ASSERT_TRUE(Wait_Planned(s.port(), 3)) << Get(s.port(), "/api/card").body;
    EXPECT_EQ(Planned(s.port()), 3) << "three files of the stream, the newest";

    // Newest first: the three planned, then the two behind them.
    const std::string list = Get(s.port(), "/api/files?stream=normal").body;
    std::vector<std::string> names;
    for (size_t at = list.find("\"name\":\""); at != std::string::npos;
         at = list.find("\"name\":\"", at + 1)) {
        names.push_back(list.substr(at + 8, list.find('"', at + 8) - at - 8));
    }
    ASSERT_EQ(names.size(), 5u) << list;
    struct Case {
        size_t index;
        bool planned;
    };
    for (const Case c : {Case{0, true}, Case{1, true}, Case{2, true}, Case{4, false}}) {
        SCOPED_TRACE(names[c.index]);
        const long long before = Bytes_Read(s.pid());
        const Response r = Get(s.port(), "/files/" + names[c.index] + "/track0.mp4", "", "HEAD");
        const long long read = Bytes_Read(s.pid()) - before;
        ASSERT_EQ(r.status, 200);
        EXPECT_NE(r.Header("content-length"), "");
        if (c.planned) {
            EXPECT_LE(read, 2 * 512 + 200) << "answered from the planner's plan";
        } else {
            EXPECT_GT(read, 50000) << "a file the planner left is walked when asked";
        }
    }
}

// ---------------------------------------------------------------------------
// Starting: an open access point is refused unless --allow-open; a
// protected one is served; a password file asks for digest authentication.

TEST(VokserveStart, RefusesAnOpenAccessPoint) {
    HostRoot root;
    root.Write_File("mnt/ram/hostapd.conf", "interface=wlan0\nssid=VOK\nchannel=6\n");
    Server open(root, {});
    EXPECT_EQ(open.port(), 0);
    EXPECT_EQ(open.Exit(), 1);
    EXPECT_NE(open.Lines().find("vokserve: not started: the access point is an open network"),
              std::string::npos)
        << open.Lines();
    EXPECT_NE(open.Lines().find("set a passphrase"), std::string::npos);
    EXPECT_EQ(open.Lines().find('\n'), open.Lines().size() - 1) << "one line: " << open.Lines();

    HostRoot none;  // no hostapd.conf at all
    Server missing(none, {});
    EXPECT_EQ(missing.Exit(), 1);

    root.Write_File("mnt/ram/hostapd.conf",
                    "interface=wlan0\nssid=VOK\nwpa=2\nwpa_passphrase=secret123\n");
    Server protected_ap(root, {});
    EXPECT_NE(protected_ap.port(), 0) << protected_ap.Lines();
    EXPECT_EQ(Get(protected_ap.port(), "/api/card").status, 200);
    EXPECT_EQ(protected_ap.Exit(), 0);
}

TEST(VokserveStart, DigestAuthentication) {
    const std::string curl = test::Find_Program("curl");
    HostRoot root;
    // user "driver", password "secret123": MD5("driver:vok:secret123").
    root.Write_File("etc/vokserve.passwd", "driver:vok:635563d98231ac334796db61f58e90dd\n");
    const std::string file = root.Path("etc/vokserve.passwd").string();
    Server s(root, {"--allow-open", "--password-file", file});
    ASSERT_NE(s.port(), 0) << s.Lines();
    const Response anon = Get(s.port(), "/api/card");
    EXPECT_EQ(anon.status, 401);
    EXPECT_NE(anon.Header("www-authenticate").find("Digest"), std::string::npos);
    EXPECT_NE(anon.Header("www-authenticate").find("realm=\"vok\""), std::string::npos);
    if (curl.empty()) GTEST_SKIP() << "curl is not installed: the digest exchange is not tried";
    const std::string url = "http://127.0.0.1:" + std::to_string(s.port()) + "/api/card";
    const RunResult good = test::Run_Program(curl,
                                             {"-s", "-o", "/dev/null", "-w", "%{http_code}",
                                              "--digest", "-u", "driver:secret123", url},
                                             "");
    EXPECT_EQ(good.out, "200");
    const RunResult bad = test::Run_Program(
        curl,
        {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--digest", "-u", "driver:wrong", url}, "");
    EXPECT_EQ(bad.out, "401");

    Server missing(root, {"--allow-open", "--password-file", root.Path("nope").string()});
    EXPECT_EQ(missing.Exit(), 1);
    EXPECT_NE(missing.Lines().find("cannot be read"), std::string::npos) << missing.Lines();
}

// A card whose header and zone table were wiped: every endpoint answers at
// once with an honest status, nothing hangs.
TEST(VokserveDamaged, WipedCardAnswers) {
    HostRoot root;
    root.Write_File("root/bbox_base.ini", test::kIdentityIni);
    const std::vector<uint8_t> zeros(1024, 0);
    root.Write_Card(340000ull * 512, zeros.data(), zeros.size());
    Server s(root, {"--allow-open"});
    ASSERT_NE(s.port(), 0) << s.Lines();
    const auto start = std::chrono::steady_clock::now();
    const Response card = Get(s.port(), "/api/card");
    EXPECT_EQ(card.status, 200);
    EXPECT_NE(card.body.find("\"readable\":false,\"identity\":{\"company\":\"\""),
              std::string::npos)
        << card.body;
    EXPECT_NE(card.body.find("\"matches\":false"), std::string::npos) << card.body;
    EXPECT_NE(card.body.find("{\"stream\":\"event\",\"zone_kib\":null,\"files\":0"),
              std::string::npos)
        << card.body;
    EXPECT_NE(card.body.find("\"zone_table\":{\"sound\":false"), std::string::npos) << card.body;
    const Response files = Get(s.port(), "/api/files?stream=normal");
    EXPECT_EQ(files.status, 200);
    EXPECT_EQ(files.body, "[]");
    EXPECT_EQ(Get(s.port(), "/files/REC_20250505_120000/track0.mp4").status, 404);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// One field of a recorded card changed: every endpoint answers within
// 10 s, a JSON error or data, and the server goes on (a fresh server per
// case: nothing kept from the card as it was).
struct Damage {
    const char *what;
    enum Where { kEntry, kFirstGop, kSecondGop, kZoneTable } where;
    size_t offset;
    uint32_t value;  // 0xFFFFFFFF.. as it comes; kStartPos-relative values below
    enum Value { kAsIs, kSecondGopPos, kFirstGopPos, kZoneStart } kind = kAsIs;
};

std::vector<uint8_t> Le(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

uint32_t U32(const std::vector<uint8_t> &b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

TEST(VokserveDamaged, OneChangedFieldAnswersInBoundedTime) {
    HostRoot root(test::kProgramCardBytes);
    root.Write_File("root/bbox_base.ini", test::kIdentityIni);
    ASSERT_EQ(test::Run_Vokctl(root, {"format"}).status, 0);
    std::vector<std::string> video;
    const std::string ffmpeg = test::Find_Program("ffmpeg");
    if (!ffmpeg.empty()) {
        const std::string out = root.Path("v.h264").string();
        ASSERT_EQ(test::Run_Program(ffmpeg,
                                    {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "testsrc=size=160x120:rate=10:duration=3", "-c:v", "libx264",
                                     "-pix_fmt", "yuv420p", "-g", "10", "-bf", "0", "-f", "h264",
                                     out},
                                    "")
                      .status,
                  0);
        video = {"--video", out};
    }
    const std::string name = "REC_20250901_120000";
    ASSERT_EQ(test::Run_Joined(root, "vokrec",
                               Join({"--quiet", "--fps", "10", "--gop", "10", "--seconds", "3",
                                     "--gsensor-hz", "5", "--start", "2025-09-01 12:00:00"},
                                    video))
                  .status,
              0);
    const uint64_t entry_at = uint64_t{layout::List_Base(1)} * 512;
    const std::vector<uint8_t> entry = root.Read_Card(entry_at, ListEntry::kSize);
    const uint32_t first = U32(entry, ListEntry::kStartPos);
    const uint32_t second =
        U32(root.Read_Card(uint64_t{first} * 512, GopHeader::kSize), GopHeader::kNPos);
    const uint64_t table_at = uint64_t{layout::kZoneTableSector} * 512;
    const Damage cases[] = {
        {"entry start past the card", Damage::kEntry, ListEntry::kStartPos, 0xFFFFFFFFu},
        {"entry start at its second GOP", Damage::kEntry, ListEntry::kStartPos, 0,
         Damage::kSecondGopPos},
        {"entry start code", Damage::kEntry, ListEntry::kStartCode, 0xA5A5A5EEu},
        {"entry frame counts", Damage::kEntry, ListEntry::kFrame, 0xFFFFFFFFu},
        {"entry G-sensor size", Damage::kEntry, ListEntry::kGsenSize, 0xFFFFFFFFu},
        {"entry G-sensor block at the first GOP", Damage::kEntry, ListEntry::kGsenPos, 0,
         Damage::kFirstGopPos},
        {"entry open (a cut file)", Damage::kEntry, ListEntry::kOpenTime, 0x12345678u},
        {"first GOP links to itself", Damage::kFirstGop, GopHeader::kNPos, 0, Damage::kFirstGopPos},
        {"first GOP links past the zone", Damage::kFirstGop, GopHeader::kNPos, 0xFFFFFF00u},
        {"second GOP links back to the first", Damage::kSecondGop, GopHeader::kNPos, 0,
         Damage::kFirstGopPos},
        {"second GOP's size", Damage::kSecondGop, GopHeader::kDataSize, 0xFFFFFFF0u},
        {"normal zone's stop", Damage::kZoneTable, ZoneTable::kNormalStop, 0xFFFFFFFFu},
    };
    const std::string endpoints[] = {
        "/api/card",
        "/api/files?stream=normal",
        "/api/files/" + name,
        "/files/" + name + "/track0.mp4",
        "/files/" + name + "/track0.m3u8",
        "/files/" + name + "/track0/1.m4s",
        "/files/" + name + "/thumb0.mp4",
        "/files/" + name + "/gps.nmea",
        "/files/" + name + "/gsensor.bin",
    };
    for (const Damage &c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t at = 0;
        switch (c.where) {
            case Damage::kEntry: at = entry_at; break;
            case Damage::kFirstGop: at = uint64_t{first} * 512; break;
            case Damage::kSecondGop: at = uint64_t{second} * 512; break;
            case Damage::kZoneTable: at = table_at; break;
        }
        at += c.offset;
        const std::vector<uint8_t> saved = root.Read_Card(at, 4);
        const uint32_t v = c.kind == Damage::kSecondGopPos  ? second
                           : c.kind == Damage::kFirstGopPos ? first
                                                            : c.value;
        const std::vector<uint8_t> bytes = Le(v);
        root.Write_Card(at, bytes.data(), bytes.size());
        {
            Server s(root, {"--allow-open"});
            ASSERT_NE(s.port(), 0) << s.Lines();
            for (const std::string &e : endpoints) {
                SCOPED_TRACE(e);
                const auto t = std::chrono::steady_clock::now();
                const Response r = Get(s.port(), e);
                EXPECT_LT(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count(),
                    10.0);
                EXPECT_NE(r.status, 0) << "an answer";
                if (r.status >= 400) {
                    EXPECT_NE(r.body.find("\"error\":"), std::string::npos) << r.body;
                }
            }
            EXPECT_EQ(Get(s.port(), "/api/card").status, 200) << "the server goes on";
        }
        root.Write_Card(at, saved.data(), saved.size());
    }
}

// ---------------------------------------------------------------------------
// The routing and the range parsing on their own.

TEST(VokserveRoute, Paths) {
    using vokserve::Download;
    using vokserve::Resource;
    const struct {
        const char *path;
        Resource resource;
        const char *name;
        Download download;
    } cases[] = {
        {"/api/card", Resource::kCard, "", Download::kTrack0Mp4},
        {"/api/files", Resource::kFiles, "", Download::kTrack0Mp4},
        {"/api/files/REC_1", Resource::kFile, "REC_1", Download::kTrack0Mp4},
        {"/api/files/REC%5f1", Resource::kFile, "REC_1", Download::kTrack0Mp4},
        {"/files/E_2/track1.mp4", Resource::kDownload, "E_2", Download::kTrack1Mp4},
        {"/files/E_2/route.gpx", Resource::kDownload, "E_2", Download::kRouteGpx},
        {"/files/E_2/gps.nmea", Resource::kDownload, "E_2", Download::kGpsNmea},
        {"/files/E_2/gsensor.bin", Resource::kDownload, "E_2", Download::kGsensorBin},
        {"/files/E_2/info.json", Resource::kDownload, "E_2", Download::kInfoJson},
        {"/files/E_2/thumb0.mp4", Resource::kDownload, "E_2", Download::kThumb0Mp4},
        {"/files/E_2/thumb1.mp4", Resource::kDownload, "E_2", Download::kThumb1Mp4},
        {"/files/E_2/thumb2.mp4", Resource::kNone, "", Download::kTrack0Mp4},
        {"/files/E_2/track0.mp4/", Resource::kNone, "", Download::kTrack0Mp4},
        {"/files//track0.mp4", Resource::kNone, "", Download::kTrack0Mp4},
        {"/files/a%2fb/track0.mp4", Resource::kNone, "", Download::kTrack0Mp4},
        {"/files/a%00/track0.mp4", Resource::kNone, "", Download::kTrack0Mp4},
        {"/files/a%1b/track0.mp4", Resource::kNone, "", Download::kTrack0Mp4},
        {"/files/a%7f/track0.mp4", Resource::kNone, "", Download::kTrack0Mp4},
        {"/files/a%/track0.mp4", Resource::kNone, "", Download::kTrack0Mp4},
        {"/files/a%4/track0.mp4", Resource::kNone, "", Download::kTrack0Mp4},
        {"/files/a%zz/track0.mp4", Resource::kNone, "", Download::kTrack0Mp4},
        {"/files/E_2/track0.m3u8", Resource::kDownload, "E_2", Download::kPlaylist},
        {"/files/E_2/track1/init.mp4", Resource::kDownload, "E_2", Download::kInit},
        {"/files/E_2/track1/17.m4s", Resource::kDownload, "E_2", Download::kSegment},
        {"/files/E_2/track1/0.m4s", Resource::kDownload, "E_2", Download::kSegment},
        {"/files/E_2/track1/017.m4s", Resource::kNone, "", Download::kTrack0Mp4},
        {"/files/E_2/track1/1234567890.m4s", Resource::kNone, "", Download::kTrack0Mp4},
        {"/files/E_2/track1/.m4s", Resource::kNone, "", Download::kTrack0Mp4},
        {"/files/E_2/track1/-1.m4s", Resource::kNone, "", Download::kTrack0Mp4},
        {"/files/E_2/track2.m3u8", Resource::kNone, "", Download::kTrack0Mp4},
        {"/files/E_2/track0/../track0.m3u8", Resource::kNone, "", Download::kTrack0Mp4},
        {"/api/files/", Resource::kNone, "", Download::kTrack0Mp4},
        {"/api/card/", Resource::kNone, "", Download::kTrack0Mp4},
        {"/API/card", Resource::kNone, "", Download::kTrack0Mp4},
        {"", Resource::kNone, "", Download::kTrack0Mp4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const vokserve::Route r = vokserve::Route_Of(c.path);
        EXPECT_EQ(r.resource, c.resource);
        EXPECT_EQ(r.name, c.name);
        if (c.resource == Resource::kDownload) {
            EXPECT_EQ(r.download, c.download);
        }
    }
    const vokserve::Route seg = vokserve::Route_Of("/files/E_2/track1/17.m4s");
    EXPECT_EQ(seg.track, 1u);
    EXPECT_EQ(seg.segment, 17u);
    EXPECT_EQ(vokserve::Route_Of("/files/E_2/track0.m3u8").track, 0u);
    EXPECT_EQ(vokserve::Route_Of("/api/files/" + std::string(vokserve::kMaxPath, 'a')).resource,
              Resource::kNone);
}

TEST(VokserveRoute, Ranges) {
    using vokserve::RangeKind;
    const struct {
        const char *header;
        uint64_t size;
        RangeKind kind;
        uint64_t from, to;
    } cases[] = {
        {nullptr, 100, RangeKind::kWhole, 0, 100},
        {"bytes=0-0", 100, RangeKind::kPart, 0, 1},
        {"bytes=0-99", 100, RangeKind::kPart, 0, 100},
        {"bytes=10-", 100, RangeKind::kPart, 10, 100},
        {"bytes=99-", 100, RangeKind::kPart, 99, 100},
        {"bytes=50-500", 100, RangeKind::kPart, 50, 100},
        {"bytes=-1", 100, RangeKind::kPart, 99, 100},
        {"bytes=-1000", 100, RangeKind::kPart, 0, 100},
        {" bytes=1-2 ", 100, RangeKind::kPart, 1, 3},
        {"bytes=100-", 100, RangeKind::kUnsatisfiable, 0, 0},
        {"bytes=100-200", 100, RangeKind::kUnsatisfiable, 0, 0},
        {"bytes=-0", 100, RangeKind::kUnsatisfiable, 0, 0},
        {"bytes=0-", 0, RangeKind::kUnsatisfiable, 0, 0},
        {"bytes=5-4", 100, RangeKind::kWhole, 0, 100},
        {"bytes=1-2,4-5", 100, RangeKind::kWhole, 0, 100},
        {"bytes=a-", 100, RangeKind::kWhole, 0, 100},
        {"bytes=1-b", 100, RangeKind::kWhole, 0, 100},
        {"bytes=-", 100, RangeKind::kWhole, 0, 100},
        {"bytes=", 100, RangeKind::kWhole, 0, 100},
        {"bytes 1-2", 100, RangeKind::kWhole, 0, 100},
        {"bytes=99999999999999999999-", 100, RangeKind::kWhole, 0, 100},
        {"bytes=18446744073709551615-", 100, RangeKind::kWhole, 0, 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header != nullptr ? c.header : "(none)");
        const vokserve::ByteRange r = vokserve::Parse_Range(c.header, c.size);
        EXPECT_EQ(r.kind, c.kind);
        if (c.kind != RangeKind::kUnsatisfiable) {
            EXPECT_EQ(r.from, c.from);
            EXPECT_EQ(r.to, c.to);
        }
    }
}

}  // namespace
}  // namespace vok
