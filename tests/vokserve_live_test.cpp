// vokserve beside the recorder: vokrec --realtime records a minute of two
// H.264 tracks in two files while three clients stream from the server
// (the live file's HLS segments as they appear, its MP4 as far as it goes,
// and the listing with the first file's MP4 once it is done). Afterwards
// every file is listed and each track's MP4 equals vokexport's byte for
// byte, and every segment a client had while the file was recorded is the
// same as the finished file's. About 65 s: CTest label slow.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cli.h"
#include "tests/vokserve_http.h"

namespace vok {
namespace {

using namespace serve_http;
using test::RunResult;

constexpr int kFiles = 2;
constexpr int kSecondsPerFile = 30;

std::string Name_Of(int file) { return file == 0 ? "REC_20250801_090000" : "REC_20250801_090030"; }

// The segment paths a playlist lists, in order ("track0/3.m4s").
std::vector<std::string> Segments(const std::string &playlist) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = playlist.find(".m4s", at)) != std::string::npos) {
        const size_t begin = playlist.rfind('\n', at) + 1;
        out.push_back(playlist.substr(begin, at + 4 - begin));
        at += 4;
    }
    return out;
}

TEST(VokserveLive, ThreeClientsBesideTheRecorder) {
    const std::string ffmpeg = test::Find_Program("ffmpeg");
    if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed: no H.264 to record";
    HostRoot root(test::kProgramCardBytes);
    root.Write_File("root/bbox_base.ini", test::kIdentityIni);
    ASSERT_EQ(test::Run_Vokctl(root, {"format"}).status, 0);
    std::vector<std::string> video;
    for (const char *src : {"testsrc", "testsrc2"}) {
        const std::string out = root.Path(std::string(src) + ".h264").string();
        const RunResult r = test::Run_Program(
            ffmpeg,
            {"-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
             std::string(src) +
                 "=size=160x120:rate=10:duration=" + std::to_string(kFiles * kSecondsPerFile),
             "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "10", "-bf", "0", "-f", "h264", out},
            "");
        ASSERT_EQ(r.status, 0) << r.out;
        video.push_back(out);
    }
    Server s(root, {"--allow-open"});
    ASSERT_NE(s.port(), 0) << s.Lines();

    RunResult rec;
    std::atomic<bool> recording{true};
    std::thread recorder([&] {
        rec = test::Run_Joined(root, "vokrec",
                               {"--quiet", "--realtime", "--files", std::to_string(kFiles),
                                "--seconds", std::to_string(kSecondsPerFile), "--fps", "10",
                                "--gop", "10", "--video", video[0], "--video1", video[1], "--start",
                                "2025-08-01 09:00:00"});
        recording = false;
    });

    // Client 1: the live file's HLS, each new segment fetched once.
    std::mutex lock;
    std::map<std::string, std::string> live_segments;  // "NAME/track0/3.m4s" -> bytes
    int event_playlists = 0, failures = 0;
    // A live playlist only grows: each one lists the segments of the one
    // before, with their durations, and then more (a player refuses one
    // that lost or changed a segment).
    std::map<int, std::string> listed_before;
    std::vector<std::string> shrank;
    std::thread hls([&] {
        while (recording) {
            for (int f = 0; f < kFiles; f++) {
                const Response p = Get(s.port(), "/files/" + Name_Of(f) + "/track0.m3u8");
                if (p.status != 200) continue;
                const bool live = p.body.find("#EXT-X-PLAYLIST-TYPE:EVENT") != std::string::npos;
                if (!live) continue;
                std::lock_guard<std::mutex> g(lock);
                event_playlists++;
                const size_t first = p.body.find("#EXTINF:");
                const std::string listed =
                    first == std::string::npos ? std::string() : p.body.substr(first);
                if (listed.rfind(listed_before[f], 0) != 0)
                    shrank.push_back(listed_before[f] + "\nthen\n" + listed);
                listed_before[f] = listed;
                for (const std::string &seg : Segments(p.body)) {
                    const std::string key = Name_Of(f) + "/" + seg;
                    if (live_segments.count(key) != 0) continue;
                    const Response r = Get(s.port(), "/files/" + key);
                    if (r.status == 200) {
                        live_segments[key] = r.body;
                    } else {
                        failures++;
                    }
                }
            }
            usleep(500000);
        }
    });
    // Client 2: the newest file's MP4 as far as it goes, a range of it.
    int growing = 0;
    std::thread mp4([&] {
        while (recording) {
            for (int f = 0; f < kFiles; f++) {
                const Response head =
                    Get(s.port(), "/files/" + Name_Of(f) + "/track1.mp4", "", "HEAD");
                if (head.status != 200) continue;
                const long long size = std::atoll(head.Header("content-length").c_str());
                const Response r = Get(s.port(), "/files/" + Name_Of(f) + "/track1.mp4",
                                       "Range: bytes=" + std::to_string(size / 2) + "-\r\n");
                std::lock_guard<std::mutex> g(lock);
                if (r.status == 206 && r.body.size() == static_cast<size_t>(size - size / 2)) {
                    growing++;
                } else if (r.status != 404) {
                    failures++;  // a file that changed between the two requests answers its new
                                 // size: not here
                }
            }
            usleep(700000);
        }
    });
    // Client 3: the listing, and the first file's whole MP4 once it is done.
    std::string first_done;
    int listings = 0;
    std::thread lister([&] {
        while (recording) {
            const Response l = Get(s.port(), "/api/files?stream=normal");
            std::lock_guard<std::mutex> g(lock);
            if (l.status == 200) listings++;
            if (first_done.empty() &&
                l.body.find("{\"name\":\"" + Name_Of(1) + "\"") != std::string::npos) {
                const Response r = Get(s.port(), "/files/" + Name_Of(0) + "/track0.mp4");
                if (r.status == 200) first_done = r.body;
            }
            usleep(1000000);
        }
    });
    recorder.join();
    hls.join();
    mp4.join();
    lister.join();
    ASSERT_EQ(rec.status, 0) << rec.out;
    EXPECT_GT(event_playlists, 20);
    EXPECT_GT(growing, 10);
    EXPECT_GT(listings, 30);
    EXPECT_TRUE(shrank.empty()) << shrank.size()
                                << " playlists lost or changed a segment; the first:\n"
                                << (shrank.empty() ? "" : shrank.front());
    EXPECT_LE(failures, 2) << "requests that raced the recorder's next GOP at most now and then";

    // Afterwards: every file listed, complete, each track's MP4 the
    // export's, and the live segments those of the finished files.
    const Response list = Get(s.port(), "/api/files?stream=normal");
    const fs::path out = root.Path("out");
    ASSERT_EQ(
        test::Run_Joined(root, "vokexport", {"--all", "normal", "--out", out.string()}).status, 0);
    for (int f = 0; f < kFiles; f++) {
        SCOPED_TRACE(Name_Of(f));
        const size_t at = list.body.find("{\"name\":\"" + Name_Of(f) + "\"");
        ASSERT_NE(at, std::string::npos) << list.body;
        EXPECT_NE(list.body.find("\"state\":\"complete\"", at), std::string::npos);
        for (const char *track : {"track0.mp4", "track1.mp4"}) {
            const std::string want = Read_All(out / Name_Of(f) / track);
            ASSERT_FALSE(want.empty()) << track;
            EXPECT_TRUE(Get(s.port(), "/files/" + Name_Of(f) + "/" + track).body == want) << track;
        }
        const Response playlist = Get(s.port(), "/files/" + Name_Of(f) + "/track0.m3u8");
        EXPECT_NE(playlist.body.find("#EXT-X-ENDLIST"), std::string::npos);
        EXPECT_EQ(Segments(playlist.body).size(), static_cast<size_t>(kSecondsPerFile));
    }
    EXPECT_TRUE(first_done == Read_All(out / Name_Of(0) / "track0.mp4"))
        << "fetched while the next file recorded";
    ASSERT_GT(live_segments.size(), static_cast<size_t>(kFiles * kSecondsPerFile / 2));
    for (const auto &[key, bytes] : live_segments) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(Get(s.port(), "/files/" + key).body == bytes);
    }
}

}  // namespace
}  // namespace vok
