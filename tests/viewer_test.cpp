// The viewer pages of vokexport, checked in a real browser: a card
// recorded by vokrec with real H.264 (one track with B-frames) and GPS and
// G-sensor is exported with --mp4 by --all-streams, and each page is loaded
// in headless Chromium. The page's own test hook (?vok-test=T) waits for
// the videos, seeks to T and writes what it shows into #vok-test, which
// --dump-dom prints; Chromium's console lines are read from its log. A
// screenshot of each page must not be blank. Every Chromium run has a
// temporary profile and is killed, with its children, after a time limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cli.h"
#include "vokexport/viewer.h"
#include "web/web_files.h"

namespace vok {
namespace {

namespace fs = std::filesystem;
using test::Find_Program;
using test::HostRoot;
using test::kIdentityIni;
using test::kMiB;
using test::Read_Text;
using test::Run_Program;
using test::RunResult;

constexpr int kBrowserSeconds = 90;  // one Chromium run at most, then it is killed

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string Bin(const char *program) {
    return (fs::path(test::Vokctl_Path()).parent_path() / program).string();
}

RunResult Run_Joined(const std::string &program, const HostRoot &root,
                     const std::vector<std::string> &args) {
    std::vector<std::string> sh =
        Join({"-c", "exec \"$0\" \"$@\" 2>&1"}, test::Program_Command(program));
    return Run_Program("/bin/sh", Join(sh, args), root.Dir().string(), {"TZ=UTC"});
}

// ---------------------------------------------------------------------------
// A small reader of what the page's test hook writes: flat JSON values by key.

// The text of the first value of "key" in json: a number, a literal, a
// string (its raw text) or an array/object (brackets included).
std::string Value(const std::string &json, const std::string &key) {
    const size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return "";
    size_t i = at + key.size() + 3;
    const size_t from = i;
    if (json[i] == '[' || json[i] == '{') {
        int depth = 0;
        bool in_string = false;
        for (; i < json.size(); i++) {
            const char c = json[i];
            if (in_string) {
                if (c == '\\')
                    i++;
                else if (c == '"')
                    in_string = false;
            } else if (c == '"') {
                in_string = true;
            } else if (c == '[' || c == '{') {
                depth++;
            } else if ((c == ']' || c == '}') && --depth == 0) {
                return json.substr(from, i + 1 - from);
            }
        }
        return "";
    }
    if (json[i] == '"') {
        const size_t end = json.find('"', i + 1);
        return json.substr(i + 1, end - i - 1);
    }
    const size_t end = json.find_first_of(",}]", i);
    return json.substr(from, end - from);
}

double Number(const std::string &json, const std::string &key) {
    const std::string v = Value(json, key);
    return v.empty() || v == "null" ? NAN : std::strtod(v.c_str(), nullptr);
}

// The numbers of a flat array (nested arrays flattened).
std::vector<double> Numbers(const std::string &array) {
    std::vector<double> out;
    const char *p = array.c_str();
    while (*p != '\0') {
        if ((*p >= '0' && *p <= '9') || *p == '-') {
            char *end = nullptr;
            out.push_back(std::strtod(p, &end));
            p = end;
        } else {
            p++;
        }
    }
    return out;
}

// Each top-level {...} of an array.
std::vector<std::string> Objects(const std::string &array) {
    std::vector<std::string> out;
    int depth = 0;
    size_t from = 0;
    for (size_t i = 0; i < array.size(); i++) {
        if (array[i] == '{' && depth++ == 0) from = i;
        if (array[i] == '}' && --depth == 0) out.push_back(array.substr(from, i + 1 - from));
    }
    return out;
}

// ---------------------------------------------------------------------------
// PNG: the screenshot's pixels (8-bit RGB or RGBA, not interlaced).

struct Image {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> pixels;  // 0xRRGGBB
};

uint32_t Be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool Decode_Png(const std::string &file, Image &img) {
    const std::string s = Read_Text(file);
    const auto *b = reinterpret_cast<const uint8_t *>(s.data());
    if (s.size() < 8 || s.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return false;
    size_t at = 8;
    int channels = 0;
    std::vector<uint8_t> z;
    while (at + 12 <= s.size()) {
        const uint32_t len = Be32(b + at);
        const std::string type = s.substr(at + 4, 4);
        if (at + 12 + len > s.size()) return false;
        const uint8_t *d = b + at + 8;
        if (type == "IHDR") {
            img.width = Be32(d);
            img.height = Be32(d + 4);
            if (d[8] != 8 || d[12] != 0) return false;
            channels = d[9] == 2 ? 3 : d[9] == 6 ? 4 : 0;
            if (channels == 0) return false;
        } else if (type == "IDAT") {
            z.insert(z.end(), d, d + len);
        }
        at += 12 + len;
    }
    const size_t stride = size_t{img.width} * static_cast<size_t>(channels);
    std::vector<uint8_t> raw((stride + 1) * img.height);
    uLongf raw_len = raw.size();
    if (channels == 0 || uncompress(raw.data(), &raw_len, z.data(), z.size()) != Z_OK ||
        raw_len != raw.size()) {
        return false;
    }
    std::vector<uint8_t> prev(stride, 0), cur(stride);
    img.pixels.reserve(size_t{img.width} * img.height);
    for (uint32_t y = 0; y < img.height; y++) {
        const uint8_t *line = raw.data() + y * (stride + 1);
        const uint8_t filter = line[0];
        for (size_t x = 0; x < stride; x++) {
            const int a =
                x >= static_cast<size_t>(channels) ? cur[x - static_cast<size_t>(channels)] : 0;
            const int up = prev[x];
            const int c =
                x >= static_cast<size_t>(channels) ? prev[x - static_cast<size_t>(channels)] : 0;
            int v = line[1 + x];
            switch (filter) {
                case 1: v += a; break;
                case 2: v += up; break;
                case 3: v += (a + up) / 2; break;
                case 4: {
                    const int p = a + up - c, pa = std::abs(p - a), pb = std::abs(p - up),
                              pc = std::abs(p - c);
                    v += pa <= pb && pa <= pc ? a : pb <= pc ? up : c;
                    break;
                }
                default: break;
            }
            cur[x] = static_cast<uint8_t>(v);
        }
        for (uint32_t x = 0; x < img.width; x++) {
            const uint8_t *p = cur.data() + size_t{x} * static_cast<size_t>(channels);
            img.pixels.push_back((uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]);
        }
        prev.swap(cur);
    }
    return true;
}

// A screenshot that shows something: many colours, none covering nearly all of it.
void Expect_Not_Blank(const std::string &png) {
    Image img;
    ASSERT_TRUE(Decode_Png(png, img)) << png;
    ASSERT_GT(img.pixels.size(), 10000u);
    std::map<uint32_t, size_t> counts;
    for (uint32_t p : img.pixels) counts[p]++;
    size_t top = 0;
    for (const auto &c : counts) top = std::max(top, c.second);
    EXPECT_GE(counts.size(), 50u) << png << ": " << counts.size() << " colours";
    EXPECT_LT(static_cast<double>(top) / static_cast<double>(img.pixels.size()), 0.9) << png;
}

// ---------------------------------------------------------------------------

// A card with three files exported by --all-streams --mp4, shared by the
// tests: MANUAL_20250707_070000 (track 0 without B-frames, track 1 with
// B-frames and delimiters, 10 fps, GPS and 5 Hz G-sensor), and two normal
// files of one track each.
class ViewerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        chromium_ = Find_Program("chromium");
        if (chromium_.empty()) chromium_ = Find_Program("chromium-browser");
        ffmpeg_ = Find_Program("ffmpeg");
        if (chromium_.empty() || ffmpeg_.empty()) return;
        root_ = std::make_unique<HostRoot>(2048 * kMiB);
        root_->Write_File("root/bbox_base.ini", kIdentityIni);
        RunResult f = test::Run_Vokctl(*root_, {"format"});
        ASSERT_EQ(f.status, 0) << f.out;
        const auto stream = [](const std::string &name, const std::string &pattern, int seconds,
                               bool b_frames) {
            std::vector<std::string> args = {
                "-nostdin",  "-hide_banner",
                "-loglevel", "error",
                "-f",        "lavfi",
                "-i",        pattern + "=size=160x120:rate=10:duration=" + std::to_string(seconds),
                "-c:v",      "libx264",
                "-pix_fmt",  "yuv420p",
                "-g",        "10"};
            args = Join(args, b_frames ? std::vector<std::string>{"-x264-params", "aud=1"}
                                       : std::vector<std::string>{"-bf", "0"});
            args = Join(args, {"-f", "h264", root_->Path(name).string()});
            RunResult r = Run_Program(ffmpeg_, args, "");
            EXPECT_EQ(r.status, 0) << r.out;
        };
        stream("ch0.h264", "testsrc", 5, false);
        stream("ch1.h264", "testsrc2", 5, true);
        stream("n0.h264", "smptebars", 2, true);
        stream("n1.h264", "rgbtestsrc", 2, false);
        const auto rec = [](const std::vector<std::string> &args) {
            RunResult r = Run_Joined(Bin("vokrec"), *root_, Join({"--quiet", "--fps", "10"}, args));
            EXPECT_EQ(r.status, 0) << r.out;
        };
        rec({"--mode", "manual", "--video", root_->Path("ch0.h264").string(), "--video1",
             root_->Path("ch1.h264").string(), "--gop", "10,10", "--seconds", "5", "--gsensor-hz",
             "5", "--start", "2025-07-07 07:00:00"});
        rec({"--mode", "normal", "--video", root_->Path("n0.h264").string(), "--video1",
             root_->Path("n0.h264").string(), "--gop", "10", "--seconds", "2", "--start",
             "2025-07-07 08:00:00"});
        rec({"--mode", "normal", "--video", root_->Path("n1.h264").string(), "--video1",
             root_->Path("n1.h264").string(), "--gop", "10", "--seconds", "2", "--start",
             "2025-07-07 08:00:02"});
        export_ = Run_Joined(Bin("vokexport"), *root_,
                             {"--all-streams", "--mp4", "--out", Out().string()});
    }
    static void TearDownTestSuite() { root_.reset(); }

    void SetUp() override {
        if (chromium_.empty()) {
            GTEST_SKIP()
                << "chromium is not installed (scripts/deps.sh installs Debian's chromium where "
                   "the "
                   "package registry has it): the viewer pages were not checked in a browser";
        }
        if (ffmpeg_.empty()) {
            GTEST_SKIP() << "ffmpeg is not installed: no MP4s for the viewer pages to play";
        }
        ASSERT_EQ(export_.status, 0) << export_.out;
    }

    static fs::path Out() { return root_->Path("out"); }

    // Runs Chromium headless on url with a fresh profile, killed after
    // kBrowserSeconds; mode_args select the output (--dump-dom or
    // --screenshot=FILE). console receives the page's console lines.
    // window: the window's size, "WIDTH,HEIGHT".
    static RunResult Browse(const std::string &url, const std::vector<std::string> &mode_args,
                            std::vector<std::string> &console,
                            const std::string &window = "1280,1000") {
        char profile[] = "/tmp/vok-viewer-profile.XXXXXX";
        EXPECT_NE(mkdtemp(profile), nullptr);
        const std::string log = std::string(profile) + ".log";
        std::vector<std::string> args = {"-c",
                                         "exec timeout -k 5 \"$0\" \"$@\" 2>\"$LOG\"",
                                         std::to_string(kBrowserSeconds),
                                         chromium_,
                                         "--headless",
                                         "--no-sandbox",
                                         "--disable-gpu",
                                         "--no-first-run",
                                         "--disable-extensions",
                                         "--hide-scrollbars",
                                         "--mute-audio",
                                         std::string("--user-data-dir=") + profile,
                                         "--window-size=" + window,
                                         "--enable-logging=stderr",
                                         "--v=0",
                                         "--virtual-time-budget=20000"};
        args = Join(args, mode_args);
        args.push_back(url);
        RunResult r =
            Run_Program("/bin/sh", args, "", {"LOG=" + log, "HOME=" + std::string(profile)});
        console.clear();
        for (const std::string &l : test::Split_Lines(Read_Text(log))) {
            if (l.find(":CONSOLE") != std::string::npos) console.push_back(l);
        }
        std::error_code ec;
        fs::remove_all(profile, ec);
        fs::remove(log, ec);
        return r;
    }

    // The JSON the page's test hook wrote after seeking to t.
    static std::string Hook(const std::string &page, double t, std::vector<std::string> &console) {
        char q[32];
        std::snprintf(q, sizeof q, "?vok-test=%g", t);
        return Hook_Url("file://" + page + q, console);
    }

    // The JSON the test hook of the page at url (its query asking for it) wrote.
    static std::string Hook_Url(const std::string &url, std::vector<std::string> &console,
                                const std::string &window = "1280,1000") {
        RunResult r = Browse(url, {"--dump-dom"}, console, window);
        EXPECT_EQ(r.status, 0) << "chromium ended with status " << r.status
                               << " (124: killed at the time limit)";
        const std::string open = "<pre id=\"vok-test\" hidden=\"\" data-done=\"1\">";
        const size_t at = r.out.find(open);
        if (at == std::string::npos) {
            ADD_FAILURE() << "the page's test hook did not finish:\n"
                          << r.out.substr(0, 2000) << "\n...\n"
                          << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
            return "";
        }
        const size_t end = r.out.find("</pre>", at);
        std::string json = r.out.substr(at + open.size(), end - at - open.size());
        // --dump-dom escapes the text of the element.
        for (const auto &[from, to] : std::vector<std::pair<std::string, std::string>>{
                 {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
            for (size_t p = json.find(from); p != std::string::npos; p = json.find(from, p + 1)) {
                json.replace(p, from.size(), to);
            }
        }
        return json;
    }

    static inline std::unique_ptr<HostRoot> root_;
    static inline std::string chromium_, ffmpeg_;
    static inline RunResult export_;
};

// The GPX points' coordinates and their times in seconds after the first.
struct GpxPoint {
    double lat, lon, t;
};
std::vector<GpxPoint> Gpx_Points(const fs::path &gpx) {
    std::vector<GpxPoint> out;
    const std::string s = Read_Text(gpx);
    for (size_t at = s.find("<trkpt lat=\""); at != std::string::npos;
         at = s.find("<trkpt lat=\"", at + 1)) {
        GpxPoint p{};
        p.lat = std::strtod(s.c_str() + at + 12, nullptr);
        p.lon = std::strtod(s.c_str() + s.find("lon=\"", at) + 5, nullptr);
        const size_t time = s.find("<time>", at) + 6;
        const int h = std::atoi(s.c_str() + time + 11), m = std::atoi(s.c_str() + time + 14),
                  sec = std::atoi(s.c_str() + time + 17);
        p.t = h * 3600 + m * 60 + sec;
        out.push_back(p);
    }
    for (size_t i = out.size(); i-- > 0;) out[i].t -= out[0].t;
    return out;
}

// The file page, at several seek times: no console line and no script
// error; both videos load with the durations of their frames at the frame
// rate; the route has a point per GPX point, the marker stands on the fix
// of the sought time; the plots have as many samples as the file.
TEST_F(ViewerTest, FilePageShowsTheFileAtTheSoughtTime) {
    const std::string name = "MANUAL_20250707_070000";
    const fs::path dir = Out() / name;
    ASSERT_TRUE(fs::exists(dir / "index.html"));
    const std::vector<GpxPoint> fixes = Gpx_Points(dir / "route.gpx");
    ASSERT_EQ(fixes.size(), 5u);
    const uintmax_t gsensor = fs::file_size(dir / "gsensor.bin");
    ASSERT_EQ((gsensor - 4) % 15, 0u);
    const std::string info = Read_Text(dir / "info.json");
    for (const double t : {0.25, 1.5, 2.55, 4.5}) {
        SCOPED_TRACE(t);
        std::vector<std::string> console;
        const std::string json = Hook((dir / "index.html").string(), t, console);
        ASSERT_FALSE(json.empty());
        EXPECT_TRUE(console.empty()) << console.front();
        EXPECT_EQ(Value(json, "errors"), "[]");
        const std::vector<std::string> videos = Objects(Value(json, "videos"));
        ASSERT_EQ(videos.size(), 2u) << json;
        for (const std::string &v : videos) {
            EXPECT_EQ(Number(v, "error"), 0) << v;
            EXPECT_NEAR(Number(v, "duration"), 50 / 10.0, 1 / 10.0) << v;  // 50 frames at 10 fps
            EXPECT_EQ(Number(v, "width"), 160) << v;
        }
        EXPECT_NEAR(Number(json, "time"), t, 0.001);
        for (double vt : Numbers(Value(json, "times"))) EXPECT_NEAR(vt, t, 0.001);
        EXPECT_EQ(Number(json, "route_points"), static_cast<double>(fixes.size()));
        // The fix of time t: the last one whose GPS time (after the first
        // fix's) is at or before it.
        size_t expected = 0;
        for (size_t k = 0; k < fixes.size(); k++) {
            if (fixes[k].t <= t) expected = k;
        }
        EXPECT_EQ(Number(json, "marker_fix"), static_cast<double>(expected));
        EXPECT_NEAR(Number(json, "marker_lat"), fixes[expected].lat, 1e-7);
        EXPECT_NEAR(Number(json, "marker_lon"), fixes[expected].lon, 1e-7);
        const std::vector<double> xy = Numbers(Value(json, "fix_xy"));
        ASSERT_EQ(xy.size(), 2 * fixes.size());
        EXPECT_NEAR(Number(json, "marker_cx"), xy[2 * expected], 0.06);
        EXPECT_NEAR(Number(json, "marker_cy"), xy[2 * expected + 1], 0.06);
        EXPECT_EQ(Number(json, "speed_samples"), static_cast<double>(fixes.size()));
        EXPECT_EQ(Number(json, "gsensor_samples"), static_cast<double>((gsensor - 4) / 15));
        EXPECT_EQ(Number(json, "gsensor_unfit"), 0);
        EXPECT_EQ(Value(json, "no_mp4"), "");
    }
    EXPECT_NE(info.find("\"frame\": [50, 50,"), std::string::npos) << info;
}

// The card page lists every exported file, linking to its page, with a
// thumbnail from its MP4 that loads.
TEST_F(ViewerTest, CardPageListsEveryExportedFile) {
    std::set<std::string> folders;
    for (const auto &e : fs::directory_iterator(Out())) {
        if (e.is_directory()) folders.insert(e.path().filename().string());
    }
    ASSERT_EQ(folders, (std::set<std::string>{"MANUAL_20250707_070000", "REC_20250707_080000",
                                              "REC_20250707_080002"}));
    std::vector<std::string> console;
    const std::string json = Hook((Out() / "index.html").string(), 0, console);
    ASSERT_FALSE(json.empty());
    EXPECT_TRUE(console.empty()) << console.front();
    EXPECT_EQ(Value(json, "errors"), "[]");
    std::set<std::string> listed;
    for (const std::string &row : Objects(Value(json, "rows"))) {
        const std::string name = Value(row, "name");
        listed.insert(name);
        EXPECT_EQ(Value(row, "link"), name + "/index.html");
    }
    EXPECT_EQ(listed, folders);
    EXPECT_EQ(Number(json, "thumbs"), 3);
    EXPECT_EQ(Number(json, "thumbs_loaded"), 3);
}

std::string Base64(const std::string &b) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < b.size(); i += 3) {
        const auto at = [&](size_t k) {
            return k < b.size() ? static_cast<uint32_t>(static_cast<uint8_t>(b[k])) : 0u;
        };
        const uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < b.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < b.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

// The page decodes the G-sensor block with the recorder's sample layout
// and counts, without drawing, the bytes that do not fit it: the exported
// page with its block replaced by the tag, the file's first two samples,
// a sample with a wrong check byte, one with another tag, and 7 bytes.
TEST_F(ViewerTest, GsensorBytesThatDoNotFitAreCounted) {
    const fs::path dir = Out() / "MANUAL_20250707_070000";
    const std::string block = Read_Text(dir / "gsensor.bin");
    ASSERT_GE(block.size(), 4u + 3 * 15u);
    std::string bad_check = block.substr(4 + 30, 15), bad_tag = bad_check;
    bad_check[14] = static_cast<char>(bad_check[14] ^ 1);
    bad_tag[0] = 0x5B;
    bad_tag[14] = static_cast<char>(bad_tag[14] ^ 0x5A ^ 0x5B);  // a right check byte
    const std::string crafted = block.substr(0, 4 + 30) + bad_check + bad_tag + "1234567";
    std::string page = Read_Text(dir / "index.html");
    const std::string key = "\"gsensor\":\"";
    const size_t at = page.find(key);
    ASSERT_NE(at, std::string::npos);
    const size_t end = page.find('"', at + key.size());
    page.replace(at + key.size(), end - at - key.size(), Base64(crafted));
    const fs::path copy = dir / "crafted.html";
    {
        std::ofstream f(copy, std::ios::binary);
        f << page;
    }
    std::vector<std::string> console;
    const std::string json = Hook(copy.string(), 1, console);
    fs::remove(copy);
    ASSERT_FALSE(json.empty());
    EXPECT_TRUE(console.empty()) << console.front();
    EXPECT_EQ(Value(json, "errors"), "[]");
    EXPECT_EQ(Number(json, "gsensor_samples"), 2);
    EXPECT_EQ(Number(json, "gsensor_unfit"), 15 + 15 + 7);
}

// A long route and a long G-sensor block: 200,000 fixes and 1,000,000
// samples (more than a card's block holds, as a damaged or future card
// may) render with no script error: the route and plots drawn thinned,
// the facts filled, and under the cursor the exact fix and the exact
// speed and G-sensor values of the sought time.
TEST_F(ViewerTest, LongRouteAndGsensorRenderThinnedAndExactUnderTheCursor) {
    constexpr size_t kFixes = 200000, kSamples = 1000000;
    ::vokexport::FilePage page;
    page.name = "REC_20250101_000000";
    page.stream = "normal";
    page.start_time = 1735689600;
    page.ended_at = "end marker";
    page.tracks[0] = {200000, 1000, 10, false};
    page.gps_sentences = kFixes;
    // A spiral, 0.1 s apart; the speed zigzags so that every fix differs.
    for (size_t i = 0; i < kFixes; i++) {
        const double a = static_cast<double>(i) * 0.001, r = 0.001 + static_cast<double>(i) * 1e-7;
        page.route.push_back({static_cast<double>(i) * 0.1, 48.1 + r * std::sin(a),
                              11.5 + r * std::cos(a), true, static_cast<double>(i % 97) + 0.5, true,
                              0});
    }
    // Samples 20 ms apart: tag, time, x, y, z, number, flags, check byte.
    page.gsensor = {'G', 'S', 'E', 'N'};
    const auto sample_x = [](size_t i) {
        return static_cast<int16_t>(static_cast<int>(i % 2001) - 1000);
    };
    const auto sample_y = [](size_t i) {
        return static_cast<int16_t>(static_cast<int>(i % 37) * 10);
    };
    const auto sample_z = [](size_t i) {
        return static_cast<int16_t>(1000 - static_cast<int>(i % 11));
    };
    for (size_t i = 0; i < kSamples; i++) {
        const uint32_t ms = static_cast<uint32_t>(i * 20);
        const int16_t x = sample_x(i), y = sample_y(i), z = sample_z(i);
        uint8_t b[15] = {0x5A,
                         static_cast<uint8_t>(ms),
                         static_cast<uint8_t>(ms >> 8),
                         static_cast<uint8_t>(ms >> 16),
                         static_cast<uint8_t>(ms >> 24),
                         static_cast<uint8_t>(x),
                         static_cast<uint8_t>(static_cast<uint16_t>(x) >> 8),
                         static_cast<uint8_t>(y),
                         static_cast<uint8_t>(static_cast<uint16_t>(y) >> 8),
                         static_cast<uint8_t>(z),
                         static_cast<uint8_t>(static_cast<uint16_t>(z) >> 8),
                         static_cast<uint8_t>(i),
                         static_cast<uint8_t>(i >> 8),
                         0,
                         0};
        for (int k = 0; k < 14; k++) b[14] ^= b[k];
        page.gsensor.insert(page.gsensor.end(), b, b + 15);
    }
    // Two pages, one browser run each: the route alone, the samples alone.
    const double t = 1234.57;  // between fixes 12345 and 12346, and samples 61728 and 61729
    const size_t fix = 12345, sample = 61728;
    ::vokexport::FilePage route_page = page, g_page = page;
    route_page.gsensor.clear();
    g_page.route.clear();
    const auto show = [&](const ::vokexport::FilePage &p, const char *file_name) {
        const fs::path file = root_->Path(file_name);
        char error[256] = {};
        EXPECT_TRUE(::vokexport::Write_File_Page(file.string(), p, error, sizeof error)) << error;
        std::vector<std::string> console;
        const std::string json = Hook(file.string(), t, console);
        fs::remove(file);
        EXPECT_TRUE(console.empty()) << console.front();
        EXPECT_EQ(Value(json, "errors"), "[]");
        EXPECT_NEAR(Number(json, "time"), t, 0.001);
        EXPECT_EQ(Number(json, "facts"), 10) << json.substr(0, 2000);
        return json;
    };
    {
        SCOPED_TRACE("200,000 fixes");
        const std::string json = show(route_page, "long-route.html");
        ASSERT_FALSE(json.empty());
        EXPECT_EQ(Number(json, "route_points"), static_cast<double>(kFixes));
        EXPECT_GE(Number(json, "route_drawn"), 100);
        EXPECT_LE(Number(json, "route_drawn"), 20000);
        EXPECT_EQ(Number(json, "speed_samples"), static_cast<double>(kFixes));
        EXPECT_LE(Number(json, "speed_drawn"), 4 * 411);
        EXPECT_GE(Number(json, "speed_drawn"), 411);
        EXPECT_EQ(Number(json, "marker_fix"), static_cast<double>(fix));
        EXPECT_NEAR(Number(json, "marker_lat"), page.route[fix].lat, 1e-7);
        const std::vector<double> speed = Numbers(Value(json, "speed_at"));
        ASSERT_EQ(speed.size(), 1u) << json.substr(0, 2000);
        EXPECT_NEAR(speed[0], page.route[fix].speed_knots * 1.852, 1e-6);
        EXPECT_TRUE(Value(json, "route_facts").find("200000 fixes") == 0)
            << Value(json, "route_facts");
    }
    {
        SCOPED_TRACE("1,000,000 G-sensor samples");
        const std::string json = show(g_page, "long-gsensor.html");
        ASSERT_FALSE(json.empty());
        EXPECT_EQ(Number(json, "gsensor_samples"), static_cast<double>(kSamples));
        EXPECT_LE(Number(json, "gsensor_drawn"), 3 * 4 * 411);
        EXPECT_GE(Number(json, "gsensor_drawn"), 3 * 411);
        EXPECT_EQ(Number(json, "gsensor_unfit"), 0);
        const std::vector<double> g = Numbers(Value(json, "gsensor_at"));
        ASSERT_EQ(g.size(), 3u);
        EXPECT_EQ(g[0], sample_x(sample));
        EXPECT_EQ(g[1], sample_y(sample));
        EXPECT_EQ(g[2], sample_z(sample));
    }
}

// Card texts with a backslash and a double quote (and what would end the
// script element) stay data: the page's JSON parses, holds its own members
// and no other, and the texts come back as they were.
TEST_F(ViewerTest, CardTextsWithQuotesAndBackslashesStayData) {
    ::vokexport::FilePage page;
    page.name = "REC_20250101_000000";
    page.stream = "normal";
    page.ended_at = "end marker";
    page.text = "a\\\",\"injected\":\"x\\\\\" \\u0041 </script>\\";
    page.warnings = {"b\\\"],\"warnings2\":[\""};
    const fs::path file = root_->Path("quotes.html");
    char error[256] = {};
    ASSERT_TRUE(::vokexport::Write_File_Page(file.string(), page, error, sizeof error)) << error;
    std::vector<std::string> console;
    const std::string json = Hook(file.string(), 0, console);
    fs::remove(file);
    ASSERT_FALSE(json.empty());
    EXPECT_TRUE(console.empty()) << console.front();
    EXPECT_EQ(Value(json, "errors"), "[]");
    EXPECT_EQ(Value(json, "data_keys"),
              "name,stream,text,start_time,complete,ended_at,tracks,route,gps_sentences,"
              "no_fix,refused,gsensor,warnings,no_mp4");
    const auto codes = [](const std::string &text) {
        std::vector<double> out;
        for (unsigned char c : text) out.push_back(c);
        return out;
    };
    EXPECT_EQ(Numbers(Value(json, "text_codes")), codes(page.text));
    EXPECT_EQ(Numbers(Value(json, "warning_codes")), codes(page.warnings[0]));
}

// A screenshot of each page shows something.
TEST_F(ViewerTest, ScreenshotsAreNotBlank) {
    for (const fs::path &page :
         {Out() / "MANUAL_20250707_070000" / "index.html", Out() / "index.html"}) {
        SCOPED_TRACE(page.string());
        const fs::path png = root_->Path("shot.png");
        fs::remove(png);
        std::vector<std::string> console;
        RunResult r = Browse("file://" + page.string(), {"--screenshot=" + png.string()}, console);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(console.empty()) << console.front();
        ASSERT_TRUE(fs::exists(png));
        Expect_Not_Blank(png.string());
    }
}

// ---------------------------------------------------------------------------
// A static HTTP server on a loopback port, for the pages fed from an API:
// a request's target (path and query), else its path alone, is looked up
// in a table of answers; anything else is 404 "no such file". One thread
// per connection, each read given up after 2 s; every target asked for is
// kept.

struct Answer {
    int status = 200;
    std::string type, body;
};

class StaticServer {
  public:
    explicit StaticServer(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            ADD_FAILURE() << "cannot listen on a loopback port: " << std::strerror(errno);
            return;
        }
        port_ = ntohs(a.sin_port);
        accepting_ = std::thread([this] { Accept(); });
    }
    ~StaticServer() {
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        if (accepting_.joinable()) accepting_.join();
        for (std::thread &t : workers_) t.join();
        if (fd_ >= 0) close(fd_);
    }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> Targets() {
        std::lock_guard<std::mutex> lock(mutex_);
        return targets_;
    }

  private:
    void Accept() {
        for (;;) {
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;  // shut down
            }
            workers_.emplace_back([this, c] { Serve(c); });
        }
    }
    void Serve(int c) {
        timeval limit{2, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        const size_t sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
        if (sp1 != std::string::npos && sp2 != std::string::npos) {
            const std::string method = request.substr(0, sp1),
                              target = request.substr(sp1 + 1, sp2 - sp1 - 1);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                targets_.push_back(target);
            }
            auto found = answers_.find(target);
            if (found == answers_.end()) found = answers_.find(target.substr(0, target.find('?')));
            const Answer answer =
                found != answers_.end() ? found->second : Answer{404, "text/plain", "no such file"};
            std::string out = "HTTP/1.1 " + std::to_string(answer.status);
            out += answer.status == 200 ? " OK" : " Error";
            out += "\r\nContent-Type: ";
            out += answer.type;
            out += "\r\nContent-Length: ";
            out += std::to_string(answer.body.size());
            out += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
            if (method != "HEAD") out += answer.body;
            for (size_t at = 0; at < out.size();) {
                const ssize_t n = send(c, out.data() + at, out.size() - at, MSG_NOSIGNAL);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
        }
        close(c);
    }

    std::map<std::string, Answer> answers_;
    int fd_ = -1;
    unsigned port_ = 0;
    std::thread accepting_;
    std::vector<std::thread> workers_;  // touched by the accepting thread only, joined after it
    std::mutex mutex_;
    std::vector<std::string> targets_;
};

// A page template of the program as a server answers it.
Answer Page_Answer(const char *name) {
    Answer a{200, "text/html; charset=utf-8", "<!DOCTYPE html>\n"};
    EXPECT_TRUE(::vok::web::Expand_Page(name, "", a.body)) << name;
    return a;
}

// The text of the element with id in a DOM Chromium dumped, and whether it
// is hidden; empty when there is none.
std::string Element_Text(const std::string &dom, const std::string &id, bool &hidden) {
    const size_t at = dom.find("id=\"" + id + "\"");
    if (at == std::string::npos) return "";
    const size_t close = dom.find('>', at), end = dom.find('<', close);
    hidden = dom.substr(at, close - at).find("hidden") != std::string::npos;
    std::string text = dom.substr(close + 1, end - close - 1);
    for (const auto &[from, to] : std::vector<std::pair<std::string, std::string>>{
             {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
        for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + 1))
            text.replace(p, from.size(), to);
    }
    return text;
}

// The file page served at /files/NAME/ with no data in it fetches the
// file's data from /api/files/NAME (the JSON the export's page carries) and
// shows what the export's page shows: the same hook's values at the same
// time.
TEST_F(ViewerTest, FilePageFedFromTheApiShowsWhatTheExportShows) {
    const std::string name = "MANUAL_20250707_070000";
    const fs::path dir = Out() / name;
    const std::string exported = Read_Text(dir / "index.html");
    const std::string open = "id=\"vok-data\">";
    const size_t at = exported.find(open), end = exported.find("</script>", at);
    ASSERT_NE(at, std::string::npos);
    std::string data = exported.substr(at + open.size(), end - at - open.size());
    // Without its videos: media streamed over HTTP loads on real time,
    // while the browser's virtual time runs the hook's waits out first.
    for (size_t p = data.find("\"mp4\":true"); p != std::string::npos;
         p = data.find("\"mp4\":true", p)) {
        data.replace(p, 10, "\"mp4\":false");
    }
    ASSERT_GT(data.size(), 100u);
    StaticServer server({{"/files/" + name + "/", Page_Answer("file.html")},
                         {"/api/files/" + name, {200, "application/json", data}}});
    std::vector<std::string> console;
    const std::string served =
        Hook_Url(server.Base() + "/files/" + name + "/?vok-test=2.55", console);
    ASSERT_FALSE(served.empty());
    EXPECT_TRUE(console.empty()) << console.front();
    EXPECT_EQ(Value(served, "errors"), "[]");
    const std::vector<std::string> targets = server.Targets();
    EXPECT_NE(std::find(targets.begin(), targets.end(), "/api/files/" + name), targets.end());
    const std::string local = Hook((dir / "index.html").string(), 2.55, console);
    ASSERT_FALSE(local.empty());
    for (const char *key :
         {"route_points", "marker_fix", "marker_lat", "marker_lon", "marker_cx", "speed_samples",
          "gsensor_samples", "gsensor_unfit", "speed_at", "gsensor_at", "facts", "route_facts",
          "data_keys", "duration", "route_drawn", "speed_drawn", "gsensor_drawn"}) {
        EXPECT_EQ(Value(served, key), Value(local, key)) << key;
    }
    EXPECT_EQ(Value(served, "videos"), "[]");
    EXPECT_NEAR(Number(served, "time"), 2.55, 0.001);
}

// When the API does not give the file's data, the file page says why.
TEST_F(ViewerTest, FilePageSaysWhyTheApiGaveNoData) {
    const std::string name = "REC_20250707_080000";
    struct Case {
        const char *what;
        Answer api;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"unknown file",
         {404, "text/plain", "no such file"},
         "cannot load /api/files/" + name + ": 404 no such file"},
        {"not JSON",
         {200, "application/json", "{\"name\":"},
         "cannot load /api/files/" + name + ": "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StaticServer server(
            {{"/files/" + name + "/", Page_Answer("file.html")}, {"/api/files/" + name, c.api}});
        std::vector<std::string> console;
        RunResult r = Browse(server.Base() + "/files/" + name + "/", {"--dump-dom"}, console);
        EXPECT_EQ(r.status, 0);
        bool hidden = true;
        const std::string says = Element_Text(r.out, "vok-error", hidden);
        EXPECT_FALSE(hidden) << r.out.substr(0, 2000);
        EXPECT_EQ(says.substr(0, c.says.size()), c.says) << says;
        EXPECT_GT(says.size(), c.says.size() - 1);
    }
}

// The phone list page at / on a 390x844 screen: a stream's files newest
// first with time, duration, state and size, each a link to its page, the
// name shown as text; an empty stream and a stream the API refuses say so.
// Nothing is wider than the screen.
TEST_F(ViewerTest, PhonePageListsAStreamNewestFirst) {
    const std::string event =
        "[{\"name\":\"EVT_20250707_070000\",\"stream\":\"event\",\"start\":\"2025-07-07T07:00:"
        "00Z\",\"duration\":60,"
        "\"frames\":[1500,1500],\"sizes\":[20000000,10000000],\"state\":\"complete\"},"
        "{\"name\":\"EVT_20250707_090000\",\"stream\":\"event\",\"start\":\"2025-07-07T09:00:00Z\","
        "\"duration\":12.34,"
        "\"frames\":[300,300],\"sizes\":[1500,0],\"state\":\"recording\"},"
        "{\"name\":\"A&B "
        "<i>x</i>\",\"stream\":\"event\",\"start\":\"2025-07-07T08:00:00Z\",\"duration\":125,"
        "\"frames\":[10,0],\"sizes\":[999],\"state\":\"cut\"},"
        "{\"name\":\"EVT_20250706_000000\",\"stream\":\"event\",\"start\":\"2025-07-06T00:00:00Z\","
        "\"duration\":3,"
        "\"frames\":[75,75],\"sizes\":[1,1],\"state\":\"recorded-over\"}]";
    // Headless Chromium's window is no narrower than 500 pixels: the page
    // is shown in a 390x844 frame, whose hook's result the frame's page copies.
    const Answer frame = {200, "text/html", R"HTML(<!DOCTYPE html>
<html><body style="margin:0"><iframe id="f" width="390" height="844" style="border:0;display:block"></iframe>
<pre id="vok-test" hidden></pre><script>
const f = document.getElementById('f');
f.src = '/' + (location.search || '') + location.hash;
const poll = () => {
  const p = f.contentDocument && f.contentDocument.getElementById('vok-test');
  if (!p || !p.hasAttribute('data-done')) { setTimeout(poll, 50); return; }
  const o = document.getElementById('vok-test');
  o.textContent = p.textContent;
  o.setAttribute('data-done', '1');
};
poll();
</script></body></html>
)HTML"};
    StaticServer server(
        {{"/", Page_Answer("phone.html")},
         {"/frame", frame},
         {"/api/files?stream=event&offset=0&limit=100", {200, "application/json", event}},
         {"/api/files?stream=normal&offset=0&limit=100", {200, "application/json", "[]"}}});
    struct Case {
        std::string tab;
        std::vector<std::string> names, links, states;
        std::string status;
        bool error;
    };
    const std::vector<Case> cases = {
        {"event",
         {"EVT_20250707_090000", "A&B <i>x</i>", "EVT_20250707_070000", "EVT_20250706_000000"},
         {"files/EVT_20250707_090000/", "files/A%26B%20%3Ci%3Ex%3C%2Fi%3E/",
          "files/EVT_20250707_070000/", "files/EVT_20250706_000000/"},
         {"recording now", "cut by a power loss", "complete", "recorded over"},
         "",
         false},
        {"normal", {}, {}, {}, "No recordings in this stream.", false},
        {"parking", {}, {}, {}, "cannot list the parking stream: 404 no such file", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tab);
        std::vector<std::string> console;
        const std::string json =
            Hook_Url(server.Base() + "/frame?vok-test=1#" + c.tab, console, "390,844");
        ASSERT_FALSE(json.empty());
        EXPECT_EQ(Value(json, "stream"), c.tab);
        EXPECT_EQ(Value(json, "tabs"), "[\"" + c.tab + "\"]");
        std::vector<std::string> names, links, states;
        const std::vector<std::string> rows = Objects(Value(json, "rows"));
        for (const std::string &row : rows) {
            names.push_back(Value(row, "name"));
            links.push_back(Value(row, "link"));
            states.push_back(Value(row, "state"));
        }
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(links, c.links);
        EXPECT_EQ(states, c.states);
        EXPECT_EQ(Value(json, "status"), c.status);
        EXPECT_EQ(Value(json, "more"), "false");  // fewer files than a page
        EXPECT_EQ(Value(json, "errors") != "[]", c.error) << Value(json, "errors");
        if (!c.error) {
            EXPECT_TRUE(console.empty()) << console.front();
        }
        EXPECT_LE(Number(json, "width"), Number(json, "inner")) << json;
        EXPECT_EQ(Number(json, "inner"), 390);
        if (c.tab == "event") {
            ASSERT_EQ(rows.size(), 4u);
            EXPECT_EQ(Value(rows[0], "when"), "2025-07-07 09:00:00 UTC");
            EXPECT_EQ(Value(rows[0], "duration"), "0:12.3");
            EXPECT_EQ(Value(rows[0], "size"), "1.5 kB");
            EXPECT_EQ(Value(rows[1], "duration"), "2:05.0");
            EXPECT_EQ(Value(rows[2], "size"), "30.0 MB");
        }
    }
    const fs::path png = root_->Path("phone.png");
    fs::remove(png);
    std::vector<std::string> console;
    RunResult r = Browse(server.Base() + "/frame#event", {"--screenshot=" + png.string()}, console,
                         "390,844");
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(fs::exists(png));
    Expect_Not_Blank(png.string());
}

// ---------------------------------------------------------------------------
// The web files the program carries (no browser needed).

// Every file of web/ the pages are made of is carried, byte for byte as
// it stands in the source tree.
TEST(WebFiles, CarriedByteForByte) {
    std::set<std::string> names;
    for (const ::vok::web::Embedded &f : ::vok::web::Files()) {
        SCOPED_TRACE(std::string(f.name));
        names.insert(std::string(f.name));
        EXPECT_EQ(std::string(f.bytes), Read_Text(fs::path(VOK_WEB_DIR) / f.name));
        std::string_view found;
        ASSERT_TRUE(::vok::web::Find(f.name, found));
        EXPECT_EQ(found.data(), f.bytes.data());
    }
    for (const char *name : {"file.html", "card.html", "phone.html", "phone.js", "viewer.css",
                             "common.js", "viewer-core.js", "file.js", "card.js"}) {
        EXPECT_TRUE(names.count(name)) << name;
    }
    std::string_view none;
    EXPECT_FALSE(::vok::web::Find("index.html", none));
    EXPECT_FALSE(::vok::web::Find("", none));
    EXPECT_FALSE(::vok::web::Find("../web/file.html", none));
}

TEST(WebFiles, ContentTypeByExtension) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"phone.html", "text/html; charset=utf-8"},
        {"viewer.css", "text/css; charset=utf-8"},
        {"viewer-core.js", "text/javascript; charset=utf-8"},
        {"a.json", "application/json; charset=utf-8"},
        {"track0.mp4", "application/octet-stream"},
        {"html", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto &[name, type] : cases) EXPECT_EQ(::vok::web::Content_Type(name), type) << name;
}

// A template's markers: the data inserted once where it stands and never
// looked into, a file included as it stands; anything else refused, with
// nothing appended.
TEST(WebFiles, TemplateMarkers) {
    std::string_view common;
    ASSERT_TRUE(::vok::web::Find("common.js", common));
    const std::string included = "<script>" + std::string(common) + "</script>";
    struct Case {
        std::string text, data;
        bool ok;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"", "{}", true, ""},
        {"no marker", "{}", true, "no marker"},
        {"a{{data}}b", "{\"x\":1}", true, "a{\"x\":1}b"},
        {"{{data}}{{data}}", "1", true, "11"},
        {"<{{data}}>", "{{include common.js}}{{data}}", true, "<{{include common.js}}{{data}}>"},
        {"<script>{{include common.js}}</script>", "", true, included},
        {"{ {data} }", "1", true, "{ {data} }"},
        {"{{include nothing.js}}", "", false, ""},
        {"{{include }}", "", false, ""},
        {"{{include common.js }}", "", false, ""},
        {"{{Data}}", "1", false, ""},
        {"{{other}}", "1", false, ""},
        {"a{{data", "1", false, ""},
        {"a{{data}}b{{", "1", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string out = "before|";
        EXPECT_EQ(::vok::web::Expand(c.text, c.data, out), c.ok);
        EXPECT_EQ(out, "before|" + (c.ok ? c.want : std::string()));
    }
    std::string out = "x";
    EXPECT_FALSE(::vok::web::Expand_Page("no-such.html", "{}", out));
    EXPECT_EQ(out, "x");
}

// Each page template expands (every file it includes is carried), holds
// its data element once, and keeps no marker; the file page the export
// writes is that page after the export's first line, its data in place.
TEST(WebFiles, PagesExpand) {
    for (const char *name : {"file.html", "card.html"}) {
        SCOPED_TRACE(name);
        std::string page;
        ASSERT_TRUE(::vok::web::Expand_Page(name, "{\"marker\":42}", page));
        EXPECT_EQ(page.find("{{"), std::string::npos);
        const std::string data =
            "<script type=\"application/json\" id=\"vok-data\">{\"marker\":42}</script>";
        const size_t at = page.find(data);
        EXPECT_NE(at, std::string::npos);
        EXPECT_EQ(page.find(data, at + 1), std::string::npos);
        std::string_view core;
        ASSERT_TRUE(::vok::web::Find("viewer-core.js", core));
        EXPECT_NE(page.find(core), std::string::npos);
    }
    ::vokexport::FilePage file;
    file.name = "REC_20250101_000000";
    const std::string html = ::vokexport::File_Page_Html(file);
    std::string expected = "<!DOCTYPE html>\n<!-- written by vokexport -->\n";
    ASSERT_TRUE(::vok::web::Expand_Page("file.html", ::vokexport::File_Page_Json(file), expected));
    EXPECT_EQ(html, expected);
    EXPECT_NE(html.find("\"name\":\"REC_20250101_000000\""), std::string::npos);
}

}  // namespace
}  // namespace vok
