// vokexport and real H.264 through the whole chain, run as programs on
// card images that vokctl formatted: streams made with ffmpeg recorded by
// vokrec --video and exported byte for byte; the route from the GPS
// sentences fed; files cut by a power loss; files without GPS or G-sensor;
// names the card holds that must not leave the output folder; and every
// failure the tool reports (a name not on the card, an output that exists
// or cannot be written, an unreadable card, bad usage, ffmpeg missing).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/cli.h"
#include "tests/support/mp4_boxes.h"
#include "vok/records/layout.h"
#include "vok/records/records.h"
#include "vok/vok.h"

namespace vok {
namespace {

namespace fs = std::filesystem;
using test::Find_Program;
using test::HostRoot;
using test::kIdentityIni;
using test::Lines_Starting;
using test::Read_Text;
using test::Run_Program;
using test::Run_Vokctl;
using test::RunResult;
using test::Starts_With;
using Bytes = std::vector<uint8_t>;

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string Bin(const char *program) {
    return (fs::path(test::Vokctl_Path()).parent_path() / program).string();
}

// Runs a program of the build with standard error joined to standard output.
RunResult Run_Joined(const char *program, const HostRoot &root,
                     const std::vector<std::string> &args,
                     const std::vector<std::string> &env = {"TZ=UTC"}) {
    std::vector<std::string> sh =
        Join({"-c", "exec \"$0\" \"$@\" 2>&1"}, test::Program_Command(Bin(program)));
    return Run_Program("/bin/sh", Join(sh, args), root.Dir().string(), env);
}

RunResult Vokrec(const HostRoot &root, const std::vector<std::string> &args) {
    return Run_Joined("vokrec", root, args);
}

// Vokrec, stopped after seconds (exit status 124 then).
RunResult Vokrec_Within(const HostRoot &root, int seconds, const std::vector<std::string> &args) {
    std::vector<std::string> sh =
        Join({"-c", "exec timeout \"$0\" \"$@\" 2>&1", std::to_string(seconds)},
             test::Program_Command(Bin("vokrec")));
    return Run_Program("/bin/sh", Join(sh, args), root.Dir().string(), {"TZ=UTC"});
}

RunResult Vokexport(const HostRoot &root, const std::vector<std::string> &args,
                    const std::vector<std::string> &env = {"TZ=UTC"}) {
    return Run_Joined("vokexport", root, args, env);
}

bool Has_Line(const RunResult &r, const std::string &line) {
    for (const std::string &l : r.Lines())
        if (l == line) return true;
    return false;
}

Bytes Read_Bytes(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void Write_Bytes(const fs::path &p, const Bytes &b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The numbers of a JSON array member "key": [a, b, ...] of info.json.
std::vector<long> Json_Array(const std::string &json, const std::string &key) {
    std::vector<long> out;
    const size_t at = json.find("\"" + key + "\": [");
    if (at == std::string::npos) return out;
    const char *p = json.c_str() + at + key.size() + 5;
    while (*p != ']' && *p != '\0') {
        char *end = nullptr;
        out.push_back(std::strtol(p, &end, 10));
        if (end == p) break;
        p = end;
        while (*p == ',' || *p == ' ') p++;
    }
    return out;
}

// The raw value of a JSON member "key": value (up to the comma or line end).
std::string Json_Value(const std::string &json, const std::string &key) {
    const size_t at = json.find("\"" + key + "\": ");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 4;
    const size_t end = json.find_first_of(",\n", from);
    return json.substr(from, end - from);
}

// Every path under dir (recursively), except those under skip.
std::set<std::string> Tree(const fs::path &dir, const fs::path &skip) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
        if (it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        out.insert(it->path().string());
    }
    return out;
}

bool Format(const HostRoot &root) {
    root.Write_File("root/bbox_base.ini", kIdentityIni);
    RunResult f = Run_Vokctl(root, {"format"});
    EXPECT_EQ(f.status, 0) << f.out;
    return f.status == 0;
}

// One packet for Record_File.
struct Pkt {
    uint8_t track, f_type, p_type;
    std::string payload;
    uint32_t aux1 = 0;
};

// Records one file named name on stream mode with the library's recording
// interface itself (in a child process, as the recorder would), packet by
// packet as given; delete_after marks its entry deleted afterwards.
// True when every call succeeded.
bool Record_File(const HostRoot &root, uint8_t mode, const std::string &name,
                 const std::vector<Pkt> &packets, bool delete_after = false,
                 const std::string &text = "made by the export test") {
    RunResult r = test::Run_In_Child([&] {
        setenv("VOK_ROOT", root.Dir().c_str(), 1);
        if (!T_Check() || !T_Init(4, 1, 2097152)) return 1;
        F_INFO info{};
        info.frame_rate[0] = 10;
        info.frame_rate[1] = 10;
        std::memcpy(info.text, text.data(), text.size());
        info.text_len = static_cast<uint8_t>(text.size());
        Set_File_Info(info);
        if (!T_Start(mode, name.c_str())) return 2;
        for (const Pkt &p : packets) {
            if (!T_Enc(mode, p.track, p.f_type, p.p_type, static_cast<uint32_t>(p.payload.size()),
                       reinterpret_cast<const uint8_t *>(p.payload.data()), 0, p.aux1, 0)) {
                return 3;
            }
        }
        if (!T_Stop(mode, " ")) return 4;
        if (delete_after && !Delete_File(mode, name.c_str())) return 5;
        Free_T_Edata();
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.out;
    return r.status == 0;
}

// Video frames of the custom recordings: a start code, a slice header byte
// and the frame number.
std::string Frame(uint8_t track, int n, bool key) {
    std::string f = {
        0, 0, 0, 1, static_cast<char>(key ? 0x65 : 0x41), static_cast<char>(0x80 | track)};
    f += "frame " + std::to_string(n) + " of track " + std::to_string(track);
    return f;
}

class ExportTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(Format(root_)); }

    fs::path Out() const { return root_.Path("out"); }
    fs::path Export_Dir(const std::string &name) const { return Out() / name; }
    std::string Info(const std::string &name) const {
        return Read_Text(Export_Dir(name) / "info.json");
    }

    RunResult Record(const std::vector<std::string> &args) {
        RunResult r = Vokrec(root_, args);
        EXPECT_EQ(r.status, 0) << r.out;
        return r;
    }

    RunResult Export(const std::vector<std::string> &args, int status = 0,
                     const std::vector<std::string> &env = {"TZ=UTC"}) {
        RunResult r = Vokexport(root_, Join(args, {"--out", Out().string()}), env);
        EXPECT_EQ(r.status, status) << r.out;
        return r;
    }

    HostRoot root_{test::kProgramCardBytes};
};

// ---------------------------------------------------------------------------
// Real H.264 made with ffmpeg.

class ExportH264Test : public ExportTest {
  protected:
    void SetUp() override {
        ffmpeg_ = Find_Program("ffmpeg");
        ffprobe_ = Find_Program("ffprobe");
        if (ffmpeg_.empty() || ffprobe_.empty()) {
            GTEST_SKIP() << "ffmpeg and ffprobe are not installed (scripts/deps.sh installs them "
                            "where the package registry has them): no real H.264 to record";
        }
        ExportTest::SetUp();
    }

    // A test pattern of seconds at 10 fps, 160x120, GOPs of gop frames, as an
    // Annex B elementary stream.
    fs::path Make_Stream(const std::string &name, int seconds, int gop, bool b_frames_and_aud) {
        const fs::path out = root_.Path(name);
        std::vector<std::string> args = {
            "-nostdin",  "-hide_banner",
            "-loglevel", "error",
            "-f",        "lavfi",
            "-i",        "testsrc=size=160x120:rate=10:duration=" + std::to_string(seconds),
            "-c:v",      "libx264",
            "-pix_fmt",  "yuv420p",
            "-g",        std::to_string(gop)};
        args = Join(args, b_frames_and_aud ? std::vector<std::string>{"-x264-params", "aud=1"}
                                           : std::vector<std::string>{"-bf", "0"});
        args = Join(args, {"-f", "h264", out.string()});
        RunResult r = Run_Program(ffmpeg_, args, "");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_GT(fs::file_size(out), 1000u);
        return out;
    }

    // ffprobe's answer for the first video stream of file.
    std::string Probe(const fs::path &file, const std::vector<std::string> &what) {
        RunResult r = Run_Program(ffprobe_,
                                  Join({"-v", "error", "-select_streams", "v:0"},
                                       Join(what, {"-of", "csv=p=0", file.string()})),
                                  "");
        EXPECT_EQ(r.status, 0) << r.out;
        std::string out = r.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
        return out;
    }

    long Decoded_Frames(const fs::path &file) {
        const std::string n =
            Probe(file, {"-count_frames", "-show_entries", "stream=nb_read_frames"});
        return std::strtol(n.c_str(), nullptr, 10);  // 0 for an empty or "N/A" answer
    }

    // The checksums of the decoded frames of file, in the order shown.
    std::vector<std::string> Frame_Sums(const fs::path &file) {
        RunResult r = Run_Program(
            ffmpeg_, {"-nostdin", "-v", "error", "-i", file.string(), "-f", "framemd5", "-"}, "");
        EXPECT_EQ(r.status, 0) << r.out;
        std::vector<std::string> sums;
        for (const std::string &l : r.Lines()) {
            if (!l.empty() && l[0] != '#') sums.push_back(l.substr(l.rfind(',') + 1));
        }
        return sums;
    }

    double Duration(const fs::path &file) {
        return std::strtod(Probe(file, {"-show_entries", "format=duration"}).c_str(), nullptr);
    }

    long Key_Frames(const fs::path &file) {
        RunResult r = Run_Program(ffprobe_,
                                  {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "frame=key_frame", "-of", "csv=p=0", file.string()},
                                  "");
        long keys = 0;
        for (const std::string &l : r.Lines()) keys += Starts_With(l, "1") ? 1 : 0;
        return keys;
    }

    std::string ffmpeg_, ffprobe_;
};

// Two channels of different GOP lengths (one with delimiters and B frames,
// one without either) go onto the card and come back byte for byte; ffprobe
// decodes as many frames as the entry counts, the IDR pictures are the key
// frames, and --mp4 wraps each track at the file's frame rate: every frame
// of the elementary stream is in the MP4 and decodes to the same picture in
// the same place (B-frames included), and the MP4 lasts frames / fps.
TEST_F(ExportH264Test, RecordedStreamsExportByteForByte) {
    const fs::path ch0 = Make_Stream("ch0.h264", 4, 10, false);
    const fs::path ch1 = Make_Stream("ch1.h264", 4, 7, true);
    RunResult rec = Record({"--quiet", "--video", ch0.string(), "--video1", ch1.string(), "--fps",
                            "10", "--gop", "10,7", "--seconds", "4", "--gsensor-hz", "5",
                            "--user-data", "100", "--start", "2025-05-05 12:00:00"});
    char line[512];
    std::snprintf(line, sizeof line, "vokrec: track 0: 40 access units (%ld IDR) of %s recorded",
                  Key_Frames(ch0), ch0.c_str());
    EXPECT_TRUE(Has_Line(rec, line)) << rec.out;
    std::snprintf(line, sizeof line, "vokrec: track 1: 40 access units (%ld IDR) of %s recorded",
                  Key_Frames(ch1), ch1.c_str());
    EXPECT_TRUE(Has_Line(rec, line)) << rec.out;

    const std::string name = "REC_20250505_120000";
    RunResult ex = Export({name, "--mp4"});
    const fs::path dir = Export_Dir(name);
    EXPECT_EQ(ex.Lines().at(0), "vokexport: " + name + " -> " + dir.string());
    EXPECT_TRUE(Has_Line(ex, "  track0.mp4    40 frames at 10 fps, stream copy of track0.h264"))
        << ex.out;
    EXPECT_TRUE(Has_Line(
        ex, "  track1.mp4    40 frames at 10 fps (B-frames reordered), stream copy of track1.h264"))
        << ex.out;
    EXPECT_TRUE(Read_Bytes(dir / "track0.h264") == Read_Bytes(ch0));
    EXPECT_TRUE(Read_Bytes(dir / "track1.h264") == Read_Bytes(ch1));

    const std::string info = Info(name);
    const std::vector<long> frames = Json_Array(info, "frame");
    ASSERT_GE(frames.size(), 2u) << info;
    EXPECT_EQ(frames[0], 40);
    EXPECT_EQ(frames[1], 40);
    EXPECT_EQ(Json_Value(info, "counts_match_entry"), "true");
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE(k);
        const fs::path h264 = dir / ("track" + std::to_string(k) + ".h264");
        const fs::path mp4 = dir / ("track" + std::to_string(k) + ".mp4");
        EXPECT_EQ(Decoded_Frames(h264), frames[static_cast<size_t>(k)]);
        ASSERT_TRUE(fs::exists(mp4));
        EXPECT_EQ(Probe(mp4, {"-show_entries", "stream=codec_name,r_frame_rate"}), "h264,10/1");
    }
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE(k);
        const fs::path mp4 = dir / ("track" + std::to_string(k) + ".mp4");
        EXPECT_EQ(Decoded_Frames(mp4), 40);
        EXPECT_NEAR(Duration(mp4), 40 / 10.0, 1 / 10.0);
        const std::vector<std::string> sums = Frame_Sums(mp4);
        EXPECT_EQ(sums.size(), 40u);
        EXPECT_TRUE(sums == Frame_Sums(dir / ("track" + std::to_string(k) + ".h264")));
    }
    EXPECT_EQ(fs::file_size(dir / "user.bin"), 100u);
    EXPECT_EQ(fs::file_size(dir / "gsensor.bin"), 4u + 15u * 20u);
}

// A recording cut by a power loss exports what reached the card: a prefix
// of the stream, whole access units that ffprobe decodes; after the repair
// by a later engine start, the export is the same and matches the counts.
TEST_F(ExportH264Test, CutRecordingExportsWhatReachedTheCard) {
    const fs::path ch0 = Make_Stream("long.h264", 8, 10, false);
    Record({"--quiet", "--mode", "event", "--video", ch0.string(), "--fps", "10", "--seconds", "8",
            "--cut-after", "5", "--start", "2025-06-06 06:06:06"});
    const std::string name = "EVENT_20250606_060606";
    RunResult cut = Export({name});
    EXPECT_TRUE(Has_Line(
        cut,
        "vokexport: " + name +
            " was not stopped (cut by a power loss?): exported the GOPs that reached the card"))
        << cut.out;
    const Bytes whole = Read_Bytes(ch0);
    const Bytes part = Read_Bytes(Export_Dir(name) / "track0.h264");
    ASSERT_GT(part.size(), 0u);
    ASSERT_LT(part.size(), whole.size());
    EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin()));
    const std::string info = Info(name);
    EXPECT_EQ(Json_Value(info, "ended_at"), "\"end of chain\"");
    EXPECT_EQ(Json_Value(info, "complete"), "false");
    const long exported = Decoded_Frames(Export_Dir(name) / "track0.h264");
    EXPECT_GT(exported, 0);
    EXPECT_LT(exported, 80);

    // A recording on another stream starts the engine, which repairs the file.
    Record({"--quiet", "--mode", "normal", "--seconds", "1", "--fps", "10", "--gop", "10", "--kbps",
            "100"});
    RunResult again = Export({name, "--force"});
    EXPECT_TRUE(Read_Bytes(Export_Dir(name) / "track0.h264") == part);
    const std::vector<long> frames = Json_Array(Info(name), "frame");
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0], exported);
}

// ---------------------------------------------------------------------------
// Synthetic recordings.

// The route holds one point per valid RMC sentence fed, in order, with the
// fed times and coordinates; gps.nmea holds every sentence fed.
TEST_F(ExportTest, RouteFollowsTheValidRmcSentencesFed) {
    const std::vector<std::string> sentences = {
        "$GPRMC,101500.00,A,4736.3720,N,01119.9260,E,24.3,80.0,070325,,,A*52",  // checksum wrong
        "$GPRMC,101501.00,A,4736.3720,N,01119.9260,E,24.3,80.0,070325,,,A",  // no checksum: taken
        "$GPRMC,101502.00,V,,,,,,,070325,,,N",                               // no fix
        "$GPGGA,101503.00,4736.3720,N,01119.9260,E,1,08,0.9,545.4,M,46.9,M,,",  // not RMC
        "$GPRMC,101504.00,A,3351.1234,S,07012.5000,W,10.0,270.0,070325,,,A",    // south and west
        "$GPRMC,101505.00,A,4736.37",                                           // truncated
        "$GNRMC,101506.25,A,0000.0060,N,00000.0060,W,0.0,,070325,,,D",          // near zero, west
    };
    std::vector<Pkt> packets;
    int n = 0;
    for (const std::string &s : sentences) {
        packets.push_back({0, 2, n == 0 ? uint8_t{1} : uint8_t{0}, Frame(0, n, n == 0)});
        packets.push_back({2, 1, 0, "G" + s + "\r\n"});
        n++;
    }
    // The first sentence's checksum is made wrong on purpose.
    ASSERT_TRUE(Record_File(root_, 1, "REC_20250307_101500", packets));
    const std::string name = "REC_20250307_101500";
    RunResult r = Export({name});
    const fs::path dir = Export_Dir(name);

    std::string nmea;
    for (const std::string &s : sentences) nmea += s + "\n";
    EXPECT_EQ(Read_Text(dir / "gps.nmea"), nmea);
    EXPECT_TRUE(Has_Line(r, "  route.gpx     3 points (1 RMC without fix, 2 sentences refused)"))
        << r.out;

    const std::string gpx = Read_Text(dir / "route.gpx");
    struct Point {
        double lat, lon;
        std::string time;
    };
    std::vector<Point> points;
    for (size_t at = gpx.find("<trkpt "); at != std::string::npos;
         at = gpx.find("<trkpt ", at + 1)) {
        Point p{};
        char when[64] = {};
        ASSERT_EQ(std::sscanf(gpx.c_str() + at, "<trkpt lat=\"%lf\" lon=\"%lf\">\n <time>%63[^<]",
                              &p.lat, &p.lon, when),
                  3)
            << gpx.substr(at, 120);
        p.time = when;
        points.push_back(p);
    }
    ASSERT_EQ(points.size(), 3u) << gpx;
    EXPECT_NEAR(points[0].lat, 47 + 36.372 / 60, 1e-7);
    EXPECT_NEAR(points[0].lon, 11 + 19.926 / 60, 1e-7);
    EXPECT_EQ(points[0].time, "2025-03-07T10:15:01.000Z");
    EXPECT_NEAR(points[1].lat, -(33 + 51.1234 / 60), 1e-7);
    EXPECT_NEAR(points[1].lon, -(70 + 12.5 / 60), 1e-7);
    EXPECT_EQ(points[1].time, "2025-03-07T10:15:04.000Z");
    EXPECT_NEAR(points[2].lat, 0.0001, 1e-7);
    EXPECT_NEAR(points[2].lon, -0.0001, 1e-7);
    EXPECT_EQ(points[2].time, "2025-03-07T10:15:06.250Z");

    const std::string xmllint = Find_Program("xmllint");
    if (xmllint.empty()) {
        GTEST_SKIP()
            << "xmllint is not installed (libxml2-utils): route.gpx was not checked as XML";
    }
    RunResult lint = Run_Program(xmllint, {"--noout", (dir / "route.gpx").string()}, "");
    EXPECT_EQ(lint.status, 0) << lint.out;
}

// A file with video alone: the tracks byte for byte, no GPS, route,
// G-sensor or user-data files, and an entry without them.
TEST_F(ExportTest, FileWithoutGpsOrGsensorExportsItsVideoAlone) {
    std::vector<Pkt> packets;
    std::string track[2];
    for (int i = 0; i < 25; i++) {
        for (uint8_t k = 0; k < 2; k++) {
            const bool key = i % 10 == 0;
            packets.push_back({k, 2, key ? uint8_t{1} : uint8_t{0}, Frame(k, i, key)});
            track[k] += packets.back().payload;
        }
    }
    // The entry's text holds what JSON must escape.
    ASSERT_TRUE(Record_File(root_, 2, "PARK_20250101_000000", packets, false,
                            std::string("say \"hi\"\\\n\xff\0.", 13)));
    RunResult r = Export({"PARK_20250101_000000"});
    const fs::path dir = Export_Dir("PARK_20250101_000000");
    std::set<std::string> files;
    for (const auto &e : fs::directory_iterator(dir)) files.insert(e.path().filename().string());
    EXPECT_EQ(files,
              (std::set<std::string>{"index.html", "info.json", "track0.h264", "track1.h264"}));
    EXPECT_EQ(Read_Text(dir / "track0.h264"), track[0]);
    EXPECT_EQ(Read_Text(dir / "track1.h264"), track[1]);
    const std::string info = Info("PARK_20250101_000000");
    EXPECT_EQ(Json_Value(info, "gsen_size"), "0");
    EXPECT_EQ(Json_Value(info, "user_size"), "0");
    EXPECT_EQ(Json_Value(info, "text"), "\"say \\\"hi\\\"\\\\\\n\\u00ff\\u0000.\"");
    EXPECT_EQ(Json_Value(info, "counts_match_entry"), "true");
    EXPECT_TRUE(
        Has_Line(r, "  track0.h264   25 frames, " + std::to_string(track[0].size()) + " bytes"))
        << r.out;
}

// The viewer page carries the card's texts only as JSON that cannot end
// its script element: the entry's text and the file's GPS sentences that
// hold "</script>" and "<!--" come out as \u003c... escapes, the page has
// its own two script elements and no other, and without an MP4 it says
// why there is none. --no-html leaves the page out.
TEST_F(ExportTest, ViewerPageHoldsTheCardsTextsOnlyAsEscapedJson) {
    const std::string hostile = "</script><script>alert(1)</script><!--&";
    std::vector<Pkt> packets;
    for (int i = 0; i < 12; i++)
        packets.push_back(
            {0, 2, static_cast<uint8_t>(i % 10 == 0 ? 1 : 0), Frame(0, i, i % 10 == 0)});
    packets.push_back(
        {2, 1, 0,
         "G$GPRMC,120000.00,A,4807.0380,N,01131.0000,E,022.4,084.4,230394,,,A*7B\r\n" + hostile});
    ASSERT_TRUE(Record_File(root_, 3, "MANUAL_20250101_000000", packets, false, hostile));
    Export({"MANUAL_20250101_000000"});
    const std::string page = Read_Text(Export_Dir("MANUAL_20250101_000000") / "index.html");
    size_t scripts = 0;
    for (size_t at = page.find("</script"); at != std::string::npos;
         at = page.find("</script", at + 1))
        scripts++;
    EXPECT_EQ(scripts, 2u);
    const std::string open = "<script type=\"application/json\" id=\"vok-data\">";
    const size_t from = page.find(open);
    ASSERT_NE(from, std::string::npos);
    const size_t to = page.find("</script>", from);
    const std::string json = page.substr(from + open.size(), to - from - open.size());
    EXPECT_EQ(json.find_first_of("<>&"), std::string::npos) << json;
    EXPECT_NE(
        json.find(
            "\"text\":\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e"
            "\\u003c!--\\u0026\""),
        std::string::npos)
        << json;
    EXPECT_NE(json.find("No MP4 was made: the video is not H.264 with its parameter sets."),
              std::string::npos)
        << json;
    for (unsigned char c : json) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << json;

    Export({"MANUAL_20250101_000000", "--no-html", "--force"});
    EXPECT_FALSE(fs::exists(Export_Dir("MANUAL_20250101_000000") / "index.html"));
    EXPECT_TRUE(fs::exists(Export_Dir("MANUAL_20250101_000000") / "info.json"));
}

// The G-sensor block is the tag and the samples of track 3 in order; the
// user data is the packet the recorder sent.
TEST_F(ExportTest, GsensorBlockAndUserDataAsStored) {
    Record({"--quiet", "--seconds", "3", "--fps", "10", "--gop", "10", "--kbps", "200,100",
            "--gsensor-hz", "7", "--user-data", "300", "--start", "2025-04-04 04:04:04"});
    const std::string name = "REC_20250404_040404";
    Export({name});
    const fs::path dir = Export_Dir(name);
    const Bytes samples = Read_Bytes(dir / "track3.media");
    EXPECT_EQ(samples.size(), 21u * 15u);
    Bytes block = {'G', 'S', 'E', 'N'};
    block.insert(block.end(), samples.begin(), samples.end());
    EXPECT_TRUE(Read_Bytes(dir / "gsensor.bin") == block);
    const std::string user = Read_Text(dir / "user.bin");
    EXPECT_EQ(user.size(), 300u);
    EXPECT_EQ(std::string(user.c_str()), "vokrec user data " + name);
    const std::string info = Info(name);
    EXPECT_EQ(Json_Value(info, "gsen_size"), std::to_string(block.size()));
    EXPECT_EQ(Json_Value(info, "user_size"), "300");
}

// The entry names the last user-data packet of a file; user.bin is that one.
TEST_F(ExportTest, UserDataIsTheLastPacketSent) {
    ASSERT_TRUE(Record_File(root_, 0, "EVENT_20250101_000000",
                            {{0, 0, 4, "first user data"},
                             {0, 2, 1, Frame(0, 0, true)},
                             {0, 0, 4, "second, the last"},
                             {0, 2, 0, Frame(0, 1, false)}}));
    Export({"EVENT_20250101_000000"});
    EXPECT_EQ(Read_Text(Export_Dir("EVENT_20250101_000000") / "user.bin"), "second, the last");
    EXPECT_EQ(Json_Value(Info("EVENT_20250101_000000"), "user_size"), "16");
}

uint32_t Card_U32(const HostRoot &root, uint64_t byte) {
    const std::vector<uint8_t> b = root.Read_Card(byte, 4);
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

void Put_Card_U32(const HostRoot &root, uint64_t byte, uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    root.Write_Card(byte, b, sizeof b);
}

// Byte offsets of a list entry on the card.
uint64_t Entry_Byte(int mode, uint32_t slot) {
    return (uint64_t{layout::List_Base(static_cast<uint32_t>(mode))} + slot) * 512;
}

// An entry whose G-sensor position names a GOP without the block (a damaged
// card; here the user-data GOP): no gsensor.bin, a warning, exit status 1.
TEST_F(ExportTest, MisplacedGsensorBlockIsReported) {
    Record({"--quiet", "--seconds", "2", "--fps", "10", "--gop", "10", "--kbps", "100",
            "--user-data", "64", "--start", "2025-01-01 00:00:00"});
    const std::string name = "REC_20250101_000000";
    Export({name});
    const std::string info = Info(name);
    const uint32_t user = static_cast<uint32_t>(std::stoul(Json_Value(info, "user_pos")));
    const uint32_t slot = static_cast<uint32_t>(std::stoul(Json_Value(info, "slot")));
    Put_Card_U32(root_, Entry_Byte(1, slot) + 236, user);  // gsen_pos

    RunResult r = Export({name, "--force"}, 1);
    EXPECT_TRUE(Has_Line(r, "vokexport: " + name + ": no G-sensor block at sector " +
                                std::to_string(user) + ", where the entry puts it"))
        << r.out;
    EXPECT_FALSE(fs::exists(Export_Dir(name) / "gsensor.bin"));
    EXPECT_EQ(fs::file_size(Export_Dir(name) / "user.bin"), 64u);
}

// A short file cut by a power loss, followed by the next run's file: the
// reader alone would run into the next file (it tells files apart only
// from the sixth GOP on); the export stops at the next file's first packet
// and holds exactly the frames the repair counted.
TEST_F(ExportTest, ShortCutFileStopsWhereTheNextFileBegins) {
    const std::vector<std::string> small = {"--quiet", "--mode",    "manual", "--fps",
                                            "10",      "--gop",     "10",     "--kbps",
                                            "200,100", "--seconds", "3"};
    Record(Join(small, {"--files", "2", "--cut-after", "8", "--start", "2025-03-01 10:00:00"}));
    Record(Join(small, {"--start", "2025-03-01 11:00:00"}));
    const std::string name = "MANUAL_20250301_100003";
    RunResult r = Export({name});
    const std::string info = Info(name);
    const std::vector<long> frames = Json_Array(info, "frame");
    const std::vector<long> sizes = Json_Array(info, "size");
    ASSERT_GE(frames.size(), 2u);
    EXPECT_GT(frames[0], 0);
    EXPECT_EQ(Json_Value(info, "ended_at"), "\"next file\"");
    EXPECT_TRUE(Has_Line(r, "  track0.h264   " + std::to_string(frames[0]) + " frames, " +
                                std::to_string(sizes[0] - 20 * frames[0]) + " bytes"))
        << r.out;
    EXPECT_TRUE(Has_Line(r, "  track1.h264   " + std::to_string(frames[1]) + " frames, " +
                                std::to_string(sizes[1] - 20 * frames[1]) + " bytes"))
        << r.out;
    // The next file exports whole, beginning with its own first frame.
    Export({"MANUAL_20250301_110000"});
    EXPECT_EQ(Json_Value(Info("MANUAL_20250301_110000"), "counts_match_entry"), "true");
}

// The same where the cut file holds the ring's last list slot, 9999: the
// file that follows it sits in slot 0. The card of the test above is made
// to count 9,998 files more (every GOP header's file count raised, the
// entries moved to the slots that count gives them).
TEST_F(ExportTest, CutFileInTheLastListSlotStopsWhereTheNextFileBegins) {
    const std::vector<std::string> small = {"--quiet", "--mode",    "manual", "--fps",
                                            "10",      "--gop",     "10",     "--kbps",
                                            "200,100", "--seconds", "3"};
    Record(Join(small, {"--files", "2", "--cut-after", "8", "--start", "2025-03-01 10:00:00"}));
    Record(Join(small, {"--start", "2025-03-01 11:00:00"}));
    constexpr uint32_t kShift = 9998;
    // Every GOP of the manual chain counts kShift files more.
    const Bytes table = root_.Read_Card(uint64_t{layout::kZoneTableSector} * 512, ZoneTable::kSize);
    uint32_t pos = Zone_Table_Start(Decode_Zone_Table(std::span<const uint8_t, ZoneTable::kSize>(
                                        table.data(), ZoneTable::kSize)),
                                    3);
    int gops = 0;
    for (int guard = 0; guard < 1000; guard++, gops++) {
        const Bytes b = root_.Read_Card(uint64_t{pos} * 512, GopHeader::kSize);
        const GopHeader h = Decode_Gop_Header(
            std::span<const uint8_t, GopHeader::kSize>(b.data(), GopHeader::kSize));
        if (!Is_Gop_Header_At(h, pos) || Is_Chain_End(h)) break;
        Put_Card_U32(root_, uint64_t{pos} * 512 + GopHeader::kList, h.list + kShift);
        pos = h.n_pos;
    }
    ASSERT_GT(gops, 10);
    // The entries of files 1 to 3 (slots 0 to 2) move to slots 9998, 9999 and 0.
    std::vector<Bytes> entries;
    for (uint32_t slot = 0; slot < 3; slot++)
        entries.push_back(root_.Read_Card(Entry_Byte(3, slot), 512));
    const Bytes blank(512, 0);
    for (uint32_t slot = 0; slot < 3; slot++)
        root_.Write_Card(Entry_Byte(3, slot), blank.data(), blank.size());
    for (uint32_t slot = 0; slot < 3; slot++) {
        const uint32_t to = (slot + kShift) % 10000;
        root_.Write_Card(Entry_Byte(3, to), entries[slot].data(), entries[slot].size());
    }

    const std::string name = "MANUAL_20250301_100003";
    RunResult r = Export({name});
    const std::string info = Info(name);
    EXPECT_EQ(Json_Value(info, "slot"), "9999");
    EXPECT_EQ(Json_Value(info, "ended_at"), "\"next file\"");
    const std::vector<long> frames = Json_Array(info, "frame");
    const std::vector<long> sizes = Json_Array(info, "size");
    ASSERT_GE(frames.size(), 2u);
    EXPECT_GT(frames[0], 0);
    EXPECT_TRUE(Has_Line(r, "  track0.h264   " + std::to_string(frames[0]) + " frames, " +
                                std::to_string(sizes[0] - 20 * frames[0]) + " bytes"))
        << r.out;
    Export({"MANUAL_20250301_110000"});
    EXPECT_EQ(Json_Value(Info("MANUAL_20250301_110000"), "slot"), "0");
    EXPECT_EQ(Json_Value(Info("MANUAL_20250301_110000"), "counts_match_entry"), "true");
}

// The export holds a stopped file's packets against its entry's counts,
// track by track, frames and bytes each. A GOP lost from the chain that
// held no frames (a control packet and GPS sentences) keeps every frame
// count: only the GPS track's bytes show the loss. An entry whose frame
// count alone is off shows too. Either is an incomplete export.
TEST_F(ExportTest, CountsAreHeldAgainstTheEntryFramesAndBytesEach) {
    const std::string gps = "G$GPRMC,101500.00,A,4736.3720,N,01119.9260,E,24.3,80.0,070325,,,A\r\n";
    const std::vector<Pkt> packets = {
        {0, 2, 1, Frame(0, 0, true)},
        {1, 2, 1, Frame(1, 0, true)},
        {2, 1, 0, gps},
        {0, 2, 0, Frame(0, 1, false)},
        {0, 0, 0, "x"},  // a control packet ends the GOP and opens one of sentences
        {2, 1, 0, gps},
        {2, 1, 0, gps},
        {0, 0, 0, "y"},
        {0, 2, 1, Frame(0, 2, true)},
        {1, 2, 1, Frame(1, 1, true)},
        {2, 1, 0, gps},
    };
    const std::string name = "REC_20250101_000000";
    ASSERT_TRUE(Record_File(root_, 1, name, packets));
    Export({name});
    const std::string info = Info(name);
    ASSERT_EQ(Json_Value(info, "counts_match_entry"), "true");
    const Bytes track0 = Read_Bytes(Export_Dir(name) / "track0.h264");
    const std::vector<long> frames = Json_Array(info, "frame");
    const std::vector<long> sizes = Json_Array(info, "size");
    ASSERT_GE(sizes.size(), 3u);
    const long sentence = static_cast<long>(gps.size()) + 20;
    ASSERT_EQ(sizes[2], 4 * sentence);
    const uint32_t slot = static_cast<uint32_t>(std::stoul(Json_Value(info, "slot")));
    const uint32_t first = static_cast<uint32_t>(std::stoul(Json_Value(info, "start_pos")));
    const uint32_t second = Card_U32(root_, uint64_t{first} * 512 + GopHeader::kNPos);
    const uint32_t third = Card_U32(root_, uint64_t{second} * 512 + GopHeader::kNPos);
    // The second GOP is the control packet and two sentences.
    ASSERT_EQ(Card_U32(root_, uint64_t{second} * 512 + GopHeader::kDataSize),
              static_cast<uint32_t>(21 + 2 * sentence));
    ASSERT_EQ(root_.Read_Card(uint64_t{second} * 512 + 48 + 20, 1)[0], 'x');

    struct Case {
        const char *what;
        std::vector<std::pair<uint64_t, uint32_t>> writes;  // 32-bit values at card bytes
        std::string warning;                                // after "vokexport: NAME: "
    };
    const uint64_t frame1 =
        Entry_Byte(1, slot) + ListEntry::kFrame + 2;  // frame[1], then frame[2] (0)
    const Case cases[] = {
        {"the GOP of sentences lost from the chain",
         {{uint64_t{first} * 512 + GopHeader::kNPos, third},
          {uint64_t{third} * 512 + GopHeader::kPPos, first}},
         "track 2: 0 frames and " + std::to_string(2 * sentence) +
             " bytes read, the entry counts 0 and " + std::to_string(4 * sentence)},
        {"the entry counts a frame of track 1 more",
         {{frame1, static_cast<uint32_t>(frames.at(1) + 1)}},
         "track 1: " + std::to_string(frames.at(1)) + " frames and " + std::to_string(sizes[1]) +
             " bytes read, the entry counts " + std::to_string(frames.at(1) + 1) + " and " +
             std::to_string(sizes[1])},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<uint64_t, uint32_t>> undo;
        for (const auto &[at, v] : c.writes) {
            undo.emplace_back(at, Card_U32(root_, at));
            Put_Card_U32(root_, at, v);
        }
        RunResult r = Export({name, "--force"}, 1);
        EXPECT_TRUE(Has_Line(r, "vokexport: " + name + ": " + c.warning +
                                    ": part of the file is no longer on the card"))
            << r.out;
        EXPECT_EQ(Json_Value(Info(name), "counts_match_entry"), "false");
        EXPECT_TRUE(Read_Bytes(Export_Dir(name) / "track0.h264") == track0);
        for (const auto &[at, v] : undo) Put_Card_U32(root_, at, v);
    }
    Export({name, "--force"});
    EXPECT_EQ(Json_Value(Info(name), "counts_match_entry"), "true");
}

// A stopped file whose GOP chain is broken on the card (the header of its
// third GOP gone): the export writes what it could read, says that part of
// the file is missing, and ends with exit status 1.
TEST_F(ExportTest, DamagedFileIsReportedIncomplete) {
    Record({"--quiet", "--seconds", "4", "--fps", "10", "--gop", "10", "--kbps", "100", "--start",
            "2025-01-01 00:00:00"});
    const std::string name = "REC_20250101_000000";
    Export({name});
    const long frames = Json_Array(Info(name), "frame").at(0);
    uint32_t pos = static_cast<uint32_t>(std::stoul(Json_Value(Info(name), "start_pos")));
    for (int i = 0; i < 2; i++) pos = Card_U32(root_, uint64_t{pos} * 512 + 12);  // n_pos
    const std::vector<uint8_t> zero(48, 0);
    root_.Write_Card(uint64_t{pos} * 512, zero.data(), zero.size());

    RunResult r = Export({name, "--force"}, 1);
    const std::vector<std::string> warning =
        Lines_Starting(r, "vokexport: " + name + ": track 0: ");
    ASSERT_EQ(warning.size(), 1u) << r.out;
    EXPECT_NE(warning[0].find(", the entry counts " + std::to_string(frames) + " and "),
              std::string::npos);
    EXPECT_NE(warning[0].find(": part of the file is no longer on the card"), std::string::npos);
    EXPECT_EQ(Json_Value(Info(name), "counts_match_entry"), "false");
    EXPECT_GT(fs::file_size(Export_Dir(name) / "track0.h264"), 0u);
}

// Names the lookup would match as a prefix, or that are nowhere: not on
// the card, exit status 1, nothing written.
TEST_F(ExportTest, NameNotOnTheCard) {
    Record({"--quiet", "--seconds", "1", "--fps", "10", "--gop", "10", "--kbps", "100", "--start",
            "2025-01-01 00:00:00"});
    struct Case {
        std::string name;
        std::string stream;
    };
    const Case cases[] = {{"REC_20990101_000000", "normal"},
                          {"REC_2025", "normal"},
                          {"EVENT_20250101_000000", "event"},
                          {"X", "event"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = Export({c.name}, 1);
        EXPECT_EQ(r.Lines(),
                  std::vector<std::string>{"vokexport: " + c.name + " is not on the card (stream " +
                                           c.stream + ")"});
        EXPECT_FALSE(fs::exists(Export_Dir(c.name)));
    }
}

// A card whose reads fail past its identity header (an image cut short
// behind it): the lookup says that the card read failed, not that the file
// is missing; --all says its listing met a failed read and does not end
// as a success.
TEST_F(ExportTest, FailedCardReadIsNotAMissingFile) {
    Record({"--quiet", "--seconds", "1", "--fps", "10", "--gop", "10", "--kbps", "100", "--start",
            "2025-01-01 00:00:00"});
    fs::resize_file(root_.Card(), uint64_t{layout::kListBase + 100} * 512);
    const std::string card = root_.Card().string();
    RunResult one = Export({"REC_20250101_000000"}, 1);
    EXPECT_EQ(one.Lines(),
              std::vector<std::string>{"vokexport: REC_20250101_000000: a card read failed while "
                                       "looking it up on " +
                                       card + " (stream normal): not exported; check the card"});
    RunResult all = Export({"--all", "normal"}, 1);
    EXPECT_TRUE(
        Has_Line(all, "vokexport: a card read failed while listing stream normal on " + card +
                          ": files of the stream may be missing from the export; check the card"))
        << all.out;
    EXPECT_FALSE(fs::exists(Export_Dir("REC_20250101_000000")));
}

// An export that exists is refused and left alone; --force writes it anew,
// removing what the earlier export had and this one does not write, and
// leaving other files there.
TEST_F(ExportTest, ExistingExportIsKeptUnlessForced) {
    Record({"--quiet", "--seconds", "1", "--fps", "10", "--gop", "10", "--kbps", "100", "--start",
            "2025-01-01 00:00:00"});
    const std::string name = "REC_20250101_000000";
    Export({name});
    const fs::path dir = Export_Dir(name);
    const Bytes track = Read_Bytes(dir / "track0.h264");
    Write_Bytes(dir / "track0.h264", {'x'});
    Write_Bytes(dir / "user.bin", {'u'});
    Write_Bytes(dir / "notes.txt", {'n'});

    RunResult refused = Export({name}, 1);
    EXPECT_EQ(refused.Lines(),
              std::vector<std::string>{"vokexport: " + dir.string() +
                                       " exists: not overwritten (--force overwrites it)"});
    EXPECT_TRUE(Read_Bytes(dir / "track0.h264") == Bytes{'x'});

    Export({name, "--force"});
    EXPECT_TRUE(Read_Bytes(dir / "track0.h264") == track);
    EXPECT_FALSE(fs::exists(dir / "user.bin"));
    EXPECT_TRUE(Read_Bytes(dir / "notes.txt") == Bytes{'n'});

    // A file (or a link) in the export's place is never written through.
    fs::remove_all(dir);
    fs::create_symlink(root_.Path("elsewhere"), dir);
    fs::create_directories(root_.Path("elsewhere"));
    RunResult link = Export({name, "--force"}, 1);
    EXPECT_EQ(link.Lines(),
              std::vector<std::string>{"vokexport: " + dir.string() +
                                       " exists and is not a folder: not overwritten"});
    EXPECT_TRUE(fs::is_empty(root_.Path("elsewhere")));
}

// Runs vokexport with every file it writes limited to limit bytes: a write
// past that fails ("File too large"), as on a full disk.
RunResult Vokexport_Limited(const HostRoot &root, const std::vector<std::string> &args,
                            uint64_t limit) {
    const std::vector<std::string> words = Join(test::Program_Command(Bin("vokexport")), args);
    return test::Run_In_Child([&] {
        setenv("VOK_ROOT", root.Dir().c_str(), 1);
        setenv("TZ", "UTC", 1);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        setrlimit(RLIMIT_FSIZE, &lim);
        dup2(STDOUT_FILENO, STDERR_FILENO);
        std::vector<std::string> copy = words;
        std::vector<char *> argv;
        for (std::string &a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        return 127;
    });
}

// Every file under dir (recursively) with its bytes.
std::map<std::string, Bytes> Contents(const fs::path &dir) {
    std::map<std::string, Bytes> out;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        out[rel] = e.is_regular_file() ? Read_Bytes(e.path()) : Bytes{'/'};
    }
    return out;
}

std::set<std::string> Names_In(const fs::path &dir) {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// An export whose writing fails (a full disk) leaves nothing behind: no
// folder, no half-written files, no hidden folder; a rerun is not refused.
// Over an earlier export (--force) a failure leaves that export as it was,
// every byte; only a complete export replaces it.
TEST_F(ExportTest, FailedExportLeavesNothingBehind) {
    Record({"--quiet", "--seconds", "3", "--fps", "10", "--gop", "10", "--kbps", "200,100",
            "--gsensor-hz", "5", "--start", "2025-01-01 00:00:00"});
    const std::string name = "REC_20250101_000000";
    const fs::path dir = Export_Dir(name);
    fs::create_directories(Out());
    const uint64_t limit = 20000;  // track 0 holds about 75,000 bytes

    RunResult full = Vokexport_Limited(root_, {name, "--out", Out().string()}, limit);
    EXPECT_EQ(full.status, 1) << full.out;
    EXPECT_TRUE(
        Has_Line(full, "vokexport: cannot write " + dir.string() + "/track0.h264: File too large"))
        << full.out;
    EXPECT_TRUE(
        Has_Line(full, "vokexport: " + name + ": not exported: what was written is removed"))
        << full.out;
    EXPECT_EQ(Names_In(Out()), std::set<std::string>{});

    Export({name});
    EXPECT_EQ(Json_Value(Info(name), "counts_match_entry"), "true");
    Write_Bytes(dir / "notes.txt", {'n'});
    const auto before = Contents(dir);

    RunResult forced = Vokexport_Limited(root_, {name, "--force", "--out", Out().string()}, limit);
    EXPECT_EQ(forced.status, 1) << forced.out;
    EXPECT_TRUE(Has_Line(
        forced, "vokexport: " + name +
                    ": not exported: what was written is removed, the earlier export is left "
                    "as it was"))
        << forced.out;
    EXPECT_EQ(Names_In(Out()), std::set<std::string>{name});
    EXPECT_TRUE(Contents(dir) == before);
}

// --force replaces an earlier export once the new one is complete: the
// files an export writes are the new export's (one the new export does not
// write is gone), and every other file in the folder stays, names that no
// export writes (track2.mp4 to track4.mp4) and folders included. The same
// on a file system without the renameat2 flags (the earlier folder then
// steps aside before the new one takes its place): a library preloaded
// into vokexport refuses them, and says so in a log.
TEST_F(ExportTest, ForceReplacesOnlyWhatAnExportWrites) {
    Record({"--quiet", "--seconds", "1", "--fps", "10", "--gop", "10", "--kbps", "100", "--start",
            "2025-01-01 00:00:00"});
    const std::string name = "REC_20250101_000000";
    const fs::path dir = Export_Dir(name);
    const fs::path log = root_.Path("rename.log");
    const bool emulated = test::Program_Command(Bin("vokexport")).size() > 1;
    struct Case {
        const char *what;
        std::vector<std::string> env;
        size_t refusals;  // of renameat2 flags, in the log
    };
    const Case cases[] = {
        {"renameat2 with its flags", {"TZ=UTC"}, 0},
        {"renameat2 without its flags",
         {"TZ=UTC", std::string("LD_PRELOAD=") + VOK_NO_RENAME_FLAGS,
          "ASAN_OPTIONS=verify_asan_link_order=0", "VOK_NO_RENAME_FLAGS_LOG=" + log.string()},
         2},  // the first export's rename, the second's exchange
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.refusals > 0 && emulated) {
            std::cout << "[  SKIPPED ] " << c.what
                      << ": a preloaded host library does not reach an emulated program\n";
            continue;
        }
        fs::remove_all(Out());
        fs::remove(log);
        Export({name}, 0, c.env);
        const auto fresh = Contents(dir);
        // The earlier export's files, changed; and files of the user's.
        Write_Bytes(dir / "track0.h264", {'o', 'l', 'd'});
        Write_Bytes(dir / "info.json", {'o', 'l', 'd'});
        for (const char *n :
             {"user.bin", "track0.mp4", "track1.mp4", "track4.media", "gsensor.bin"}) {
            Write_Bytes(dir / n, {'o', 'l', 'd'});
        }
        std::map<std::string, Bytes> mine;
        for (const char *n :
             {"track2.mp4", "track3.mp4", "track4.mp4", "notes.txt", "track5.h264", ".hidden"}) {
            Write_Bytes(dir / n, {'m', 'i', 'n', 'e'});
            mine[n] = {'m', 'i', 'n', 'e'};
        }
        fs::create_directories(dir / "sub");
        Write_Bytes(dir / "sub" / "track0.h264", {'m'});
        mine["sub"] = {'/'};
        mine["sub/track0.h264"] = {'m'};

        RunResult r = Export({name, "--force"}, 0, c.env);
        EXPECT_EQ(Lines_Starting(r, "vokexport: ").size(), 1u) << r.out;  // the "->" line alone
        std::map<std::string, Bytes> want = fresh;
        want.insert(mine.begin(), mine.end());
        EXPECT_TRUE(Contents(dir) == want);
        EXPECT_EQ(Names_In(Out()), std::set<std::string>{name});
        const std::string refused = fs::exists(log) ? Read_Text(log) : "";
        EXPECT_EQ(static_cast<size_t>(std::count(refused.begin(), refused.end(), '\n')), c.refusals)
            << refused;
    }
}

// Starts vokexport with args (standard error joined to standard output)
// and the environment entries env, without waiting.
test::Started Start_Vokexport(const HostRoot &root, const std::vector<std::string> &args,
                              const std::vector<std::string> &env) {
    const std::vector<std::string> words = Join(test::Program_Command(Bin("vokexport")), args);
    return test::Start_In_Child([&root, words, env] {
        setenv("VOK_ROOT", root.Dir().c_str(), 1);
        for (const std::string &e : env) {
            const size_t eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        dup2(STDOUT_FILENO, STDERR_FILENO);
        std::vector<std::string> copy = words;
        std::vector<char *> argv;
        for (std::string &a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        return 127;
    });
}

// The files a run of vokexport says it wrote: the first word of each
// indented line.
std::set<std::string> Named_Files(const RunResult &r) {
    std::set<std::string> out;
    for (const std::string &l : r.Lines()) {
        if (!Starts_With(l, "  ")) continue;
        const size_t from = l.find_first_not_of(' ');
        out.insert(l.substr(from, l.find(' ', from) - from));
    }
    return out;
}

Bytes H264_Stream(int pictures, int gop, size_t bytes);  // below, with the other streams

// Two `--force` exports of one name at once, round after round (the first
// over nothing, the others over the export before): one is put in place
// whole, the other says so and ends with exit status 1, removing what it
// wrote. A preloaded library makes the two meet at the publishing lock,
// both with every file written, MP4s and page included, and neither put in
// place yet. The winner's folder holds every file it names and no other;
// nothing hidden is left beside it. The same where the file system lacks
// the renameat2 flags (a second preloaded library refuses them).
TEST_F(ExportTest, TwoForcedExportsOfOneNameAtOnceOneWinsWhole) {
    if (test::Program_Command(Bin("vokexport")).size() > 1) {
        GTEST_SKIP() << "a preloaded host library does not reach an emulated program";
    }
    Write_Bytes(root_.Path("a.h264"), H264_Stream(20, 10, 3000));
    Write_Bytes(root_.Path("b.h264"), H264_Stream(20, 10, 100));
    Record({"--quiet", "--video", root_.Path("a.h264").string(), "--video1",
            root_.Path("b.h264").string(), "--fps", "10", "--gop", "10", "--seconds", "2",
            "--start", "2025-01-01 00:00:00"});
    const std::string name = "REC_20250101_000000";
    const fs::path dir = Export_Dir(name);
    fs::create_directories(Out());
    struct Case {
        const char *what;
        int rounds;
        std::string preload;
    };
    const Case cases[] = {
        {"renameat2 with its flags", 10, VOK_MEET_FLOCK},
        {"renameat2 without its flags", 3, std::string(VOK_MEET_FLOCK) + ":" + VOK_NO_RENAME_FLAGS},
    };
    const std::string overtaken =
        "vokexport: " + dir.string() +
        " was put in place by another export while this one was written: that one "
        "is kept, this one is removed";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        for (int round = 0; round < c.rounds; round++) {
            SCOPED_TRACE("round " + std::to_string(round));
            const fs::path sync = root_.Path("sync");
            fs::remove_all(sync);
            fs::create_directories(sync);
            const std::vector<std::string> env = {"TZ=UTC", "VOK_TEST_SYNC=" + sync.string(),
                                                  "LD_PRELOAD=" + c.preload,
                                                  "ASAN_OPTIONS=verify_asan_link_order=0"};
            const std::vector<std::string> args = {name, "--force", "--mp4", "--out",
                                                   Out().string()};
            test::Started a = Start_Vokexport(root_, args, env);
            test::Started b = Start_Vokexport(root_, args, env);
            const RunResult ra = test::Wait_For(a), rb = test::Wait_For(b);
            ASSERT_EQ(ra.status + rb.status, 1) << ra.out << "\n--\n" << rb.out;
            const RunResult &won = ra.status == 0 ? ra : rb, &lost = ra.status == 0 ? rb : ra;
            EXPECT_TRUE(Has_Line(lost, overtaken)) << lost.out;
            const std::set<std::string> named = Named_Files(won);
            EXPECT_TRUE(named.count("track0.mp4") && named.count("track1.mp4") &&
                        named.count("index.html"))
                << won.out;
            EXPECT_EQ(Names_In(dir), named) << won.out;
            for (const std::string &n : named) EXPECT_GT(fs::file_size(dir / n), 0u) << n;
            EXPECT_EQ(Names_In(Out()), std::set<std::string>{name});
        }
    }
}

// A --force export that fails (its MP4 step here: no room for the MP4
// under the file size limit) leaves the earlier export byte for byte, its
// MP4s and the user's files included, and nothing beside it.
TEST_F(ExportTest, FailedForcedExportLeavesTheEarlierOneByteForByte) {
    Write_Bytes(root_.Path("a.h264"), H264_Stream(20, 10, 6000));
    Write_Bytes(root_.Path("b.h264"), H264_Stream(20, 10, 100));
    Record({"--quiet", "--video", root_.Path("a.h264").string(), "--video1",
            root_.Path("b.h264").string(), "--fps", "10", "--gop", "10", "--seconds", "2",
            "--start", "2025-01-01 00:00:00"});
    const std::string name = "REC_20250101_000000";
    const fs::path dir = Export_Dir(name);
    fs::create_directories(Out());
    Export({name, "--out", Out().string()}, 0, {"TZ=UTC"});
    ASSERT_GT(fs::file_size(dir / "track0.mp4"), 0u);
    Write_Bytes(dir / "notes.txt", {'n'});
    const auto before = Contents(dir);
    // Room for track0.h264 and the other files, not for the MP4's boxes on top.
    const uint64_t limit = fs::file_size(root_.Path("a.h264")) + 100;
    RunResult r = Vokexport_Limited(root_, {name, "--force", "--out", Out().string()}, limit);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(Lines_Starting(r, "vokexport: track0.mp4: cannot write ").size(), 1u) << r.out;
    EXPECT_TRUE(
        Has_Line(r, "vokexport: " + name +
                        ": not exported: what was written is removed, the earlier export is left "
                        "as it was"))
        << r.out;
    EXPECT_TRUE(Contents(dir) == before);
    EXPECT_EQ(Names_In(Out()), std::set<std::string>{name});
}

// Where the file system lacks RENAME_EXCHANGE the earlier export steps
// aside before the new one takes its place; when that second rename
// fails, the earlier export goes back under its name, every byte and the
// user's files with it, as the line says. When even that fails, the line
// says where the earlier export is kept whole. (Preloaded libraries
// refuse the renameat2 flags and fail the first renames onto the name.)
TEST_F(ExportTest, ReplacingRenameThatFailsPutsTheEarlierExportBack) {
    if (test::Program_Command(Bin("vokexport")).size() > 1) {
        GTEST_SKIP() << "a preloaded host library does not reach an emulated program";
    }
    Record({"--quiet", "--seconds", "1", "--fps", "10", "--gop", "10", "--kbps", "100", "--start",
            "2025-01-01 00:00:00"});
    const std::string name = "REC_20250101_000000";
    const fs::path dir = Export_Dir(name);
    struct Case {
        const char *failures;  // renames onto the name that fail
        bool put_back;
    };
    for (const Case c : {Case{"1", true}, Case{"2", false}}) {
        SCOPED_TRACE(c.failures);
        fs::remove_all(Out());
        Export({name});
        Write_Bytes(dir / "track0.h264", {'o', 'l', 'd'});
        Write_Bytes(dir / "notes.txt", {'n'});
        const auto before = Contents(dir);
        const std::vector<std::string> env = {
            "TZ=UTC", std::string("LD_PRELOAD=") + VOK_NO_RENAME_FLAGS + " " + VOK_FAIL_RENAME,
            "ASAN_OPTIONS=verify_asan_link_order=0", "VOK_FAIL_RENAME_ONTO=" + name,
            std::string("VOK_FAIL_RENAME_TIMES=") + c.failures};
        RunResult r = Export({name, "--force"}, 1, env);
        if (c.put_back) {
            EXPECT_TRUE(Has_Line(
                r, "vokexport: cannot replace the earlier " + dir.string() +
                       " (putting the new one in its place): Input/output error; it is left "
                       "as it was"))
                << r.out;
            EXPECT_TRUE(Contents(dir) == before);
            EXPECT_EQ(Names_In(Out()), std::set<std::string>{name});
            continue;
        }
        const std::string said =
            "vokexport: cannot replace the earlier " + dir.string() +
            " (putting the new one in its place): Input/output error; it could not be put "
            "back (Input/output error) and is kept whole as " +
            Out().string() + "/";
        const std::vector<std::string> lines = Lines_Starting(r, said);
        ASSERT_EQ(lines.size(), 1u) << r.out;
        const std::string kept = lines[0].substr(said.size());
        EXPECT_TRUE(Starts_With(kept, "." + name + ".vokexport-old-")) << kept;
        EXPECT_TRUE(Contents(Out() / kept) == before);
        EXPECT_EQ(Names_In(Out()), std::set<std::string>{kept});
    }
}

// The names of count normal-stream files, one a second from midnight.
std::vector<std::string> Normal_Names(int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; i++) {
        char n[40];
        std::snprintf(n, sizeof n, "REC_20250101_%02d%02d%02d", i / 3600, i / 60 % 60, i % 60);
        names.push_back(n);
    }
    return names;
}

// --all exports every file the stream holds, also past the 500 files the
// library lists: 620 small files, the 15th of them deleted, each exported
// with its own frames, the deleted one skipped.
TEST_F(ExportTest, AllExportsEveryFilePastTheListing) {
    constexpr int kFiles = 620, kDeleted = 14;
    const std::vector<std::string> names = Normal_Names(kFiles);
    RunResult rec = test::Run_In_Child([&] {
        setenv("VOK_ROOT", root_.Dir().c_str(), 1);
        if (!T_Check() || !T_Init(4, 1, 2097152)) return 1;
        for (int i = 0; i < kFiles; i++) {
            F_INFO info{};
            info.frame_rate[0] = 10;
            Set_File_Info(info);
            const std::string f = Frame(0, i, true);
            if (!T_Start(1, names[static_cast<size_t>(i)].c_str()) ||
                !T_Enc(1, 0, 2, 1, static_cast<uint32_t>(f.size()),
                       reinterpret_cast<const uint8_t *>(f.data()), 0, 0, 0) ||
                !T_Stop(1, " ")) {
                return 2;
            }
        }
        if (!Delete_File(1, names[kDeleted].c_str())) return 3;
        Free_T_Edata();
        return 0;
    });
    ASSERT_EQ(rec.status, 0) << rec.out;

    RunResult r = Export({"--all", "normal", "--no-html"});
    EXPECT_TRUE(
        Has_Line(r, "vokexport: stream normal: " + std::to_string(kFiles - 1) +
                        " exported, 0 incomplete, 0 refused, 0 failed, 1 deleted skipped, into " +
                        Out().string()))
        << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
    EXPECT_TRUE(Has_Line(r, "vokexport: D" + names[kDeleted].substr(1) + " is deleted: skipped"));
    std::set<std::string> want(names.begin(), names.end());
    want.erase(names[kDeleted]);
    EXPECT_EQ(Names_In(Out()), want);
    for (int i = 0; i < kFiles; i++) {
        if (i == kDeleted) continue;
        const std::string f = Frame(0, i, true);
        EXPECT_TRUE(Read_Bytes(Export_Dir(names[static_cast<size_t>(i)]) / "track0.h264") ==
                    Bytes(f.begin(), f.end()))
            << names[static_cast<size_t>(i)];
    }
}

// The newest GOP of stream mode: the last header of its chain from the
// zone start.
uint32_t Newest_Gop(const HostRoot &root, int mode) {
    const Bytes table = root.Read_Card(uint64_t{layout::kZoneTableSector} * 512, ZoneTable::kSize);
    uint32_t pos = Zone_Table_Start(Decode_Zone_Table(std::span<const uint8_t, ZoneTable::kSize>(
                                        table.data(), ZoneTable::kSize)),
                                    static_cast<uint32_t>(mode));
    uint32_t newest = 0;
    for (int guard = 0; guard < 100000; guard++) {
        const Bytes b = root.Read_Card(uint64_t{pos} * 512, GopHeader::kSize);
        const GopHeader h = Decode_Gop_Header(
            std::span<const uint8_t, GopHeader::kSize>(b.data(), GopHeader::kSize));
        if (!Is_Gop_Header_At(h, pos) || Is_Chain_End(h)) break;
        newest = pos;
        pos = h.n_pos;
    }
    return newest;
}

// A damaged file count in the newest GOP header (0xFFFFFFFF) can make the
// library's list name a file's slot twice; --all exports every file it
// lists once, refusing none (the copy is not exported again).
TEST_F(ExportTest, AllExportsADuplicatedSlotOnce) {
    const std::vector<Pkt> one = {{0, 2, 1, Frame(0, 0, true)}, {1, 2, 1, Frame(1, 0, true)}};
    for (const char *n :
         {"EVENT_20250101_000000", "EVENT_20250101_000100", "EVENT_20250101_000200"}) {
        ASSERT_TRUE(Record_File(root_, 0, n, one));
    }
    const uint32_t newest = Newest_Gop(root_, 0);
    ASSERT_NE(newest, 0u);
    Put_Card_U32(root_, uint64_t{newest} * 512 + GopHeader::kList, 0xFFFFFFFFu);
    std::set<std::string> listed;
    for (const std::string &l : Run_Vokctl(root_, {"list", "0"}).Lines()) {
        char n[64] = {};
        if (std::sscanf(l.c_str(), "[0][%*d] %63s", n) == 1) listed.insert(n);
    }
    ASSERT_FALSE(listed.empty());
    RunResult r = Export({"--all", "event"});
    EXPECT_TRUE(
        Has_Line(r, "vokexport: stream event: " + std::to_string(listed.size()) +
                        " exported, 0 incomplete, 0 refused, 0 failed, 0 deleted skipped, into " +
                        Out().string()))
        << r.out;
    listed.insert("index.html");  // the card page
    EXPECT_EQ(Names_In(Out()), listed);
}

// Output folders that cannot be written: a clear line, exit status 1.
TEST_F(ExportTest, UnwritableOutputFolder) {
    Record({"--quiet", "--seconds", "1", "--fps", "10", "--gop", "10", "--kbps", "100", "--start",
            "2025-01-01 00:00:00"});
    root_.Write_File("plain", "a file");
    struct Case {
        std::string out;
        std::string line;
    };
    std::vector<Case> cases = {
        {root_.Path("plain").string(),
         "vokexport: output folder " + root_.Path("plain").string() + " is not a folder"},
        {root_.Path("plain/sub").string(), "vokexport: output folder " +
                                               root_.Path("plain/sub").string() +
                                               " cannot be created: Not a directory"},
        {"/proc/vokexport-test",
         "vokexport: output folder /proc/vokexport-test cannot be created: No "
         "such file or directory"},
    };
    if (geteuid() != 0) {
        fs::create_directories(root_.Path("locked"));
        chmod(root_.Path("locked").c_str(), 0555);
        cases.push_back({root_.Path("locked").string(),
                         "vokexport: cannot create " + root_.Path("locked").string() +
                             "/REC_20250101_000000: Permission denied (is "
                             "the output folder writable?)"});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        RunResult r = Vokexport(root_, {"REC_20250101_000000", "--out", c.out});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.Lines(), std::vector<std::string>{c.line});
    }
}

// A missing or unreadable card: a clear line, exit status 1.
TEST(ExportCardTest, UnreadableCard) {
    struct Case {
        const char *what;
        uint64_t card_bytes;
        const char *line;  // %s: the card's path
    };
    const Case cases[] = {
        {"no card", 0, "vokexport: no card at %s"},
        {"blank card", test::kProgramCardBytes,
         "vokexport: the card at %s is not a VOK card: it has no VOK card header (blank, or not "
         "formatted by a "
         "VOK unit)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HostRoot root(c.card_bytes);
        root.Write_File("root/bbox_base.ini", kIdentityIni);
        RunResult r = Vokexport(root, {"REC_20250101_000000", "--out", root.Path("out").string()});
        EXPECT_EQ(r.status, 1);
        char line[512];
        std::snprintf(line, sizeof line, c.line, root.Card().c_str());
        EXPECT_EQ(r.Lines(), std::vector<std::string>{line});
    }
}

TEST(ExportUsageTest, BadUsageIsOneLineAndStatusTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{}, "vokexport: name a file, or a stream with --all, or --all-streams (see --help)"},
        {{"REC_1", "--all", "normal"},
         "vokexport: give one of a file name, --all or --all-streams"},
        {{"REC_1", "--all-streams"}, "vokexport: give one of a file name, --all or --all-streams"},
        {{"--all", "event", "--all-streams"},
         "vokexport: give one of a file name, --all or --all-streams"},
        {{"REC_1", "REC_2"}, "vokexport: more than one file name given (see --help)"},
        {{"--all", "cars"},
         "vokexport: --all: 'cars' is not one of event, normal, parking, manual or 0 to 3"},
        {{"--all", "4"},
         "vokexport: --all: '4' is not one of event, normal, parking, manual or 0 to 3"},
        {{"--all"}, "vokexport: option --all needs a value"},
        {{"REC_1", "--out"}, "vokexport: option --out needs a value"},
        {{"REC_1", "--out", ""}, "vokexport: --out: the folder name is empty"},
        {{"REC_1", "--mp5"}, "vokexport: unknown option '--mp5' (see --help)"},
    };
    HostRoot root(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        RunResult r = Vokexport(root, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.Lines(), std::vector<std::string>{c.line});
    }
    RunResult help = Vokexport(root, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.Lines().at(0),
              "Usage: vokexport NAME [--out DIR] [--no-mp4] [--no-html] [--force] [--verbose]");
}

// --all exports every listed file of the stream; a deleted file is
// skipped, and a name the card holds that would leave the output folder
// is refused without writing anything anywhere.
TEST_F(ExportTest, AllExportsEveryListedFileAndRefusesUnsafeNames) {
    const std::vector<Pkt> one = {{0, 2, 1, Frame(0, 0, true)}, {1, 2, 1, Frame(1, 0, true)}};
    // "R" first and "_" at bytes 3 and 12: listed as a normal-stream file.
    const std::string evil = "R.._/../../x_/../pwned";
    ASSERT_EQ(evil[3], '_');
    ASSERT_EQ(evil[12], '_');
    ASSERT_TRUE(Record_File(root_, 1, "REC_20250101_000000", one));
    ASSERT_TRUE(Record_File(root_, 1, evil, one));
    ASSERT_TRUE(Record_File(root_, 1, "REC_20250101_000200", one, true));
    ASSERT_TRUE(Record_File(root_, 1, "REC_20250101_000300", one));
    fs::create_directories(Out());
    const std::set<std::string> before = Tree(root_.Dir(), Out());

    RunResult r = Export({"--all", "normal"}, 1);
    EXPECT_TRUE(
        Has_Line(r, "vokexport: the card's file name \"" + evil +
                        "\" cannot name a folder (the name holds a path separator): not exported"))
        << r.out;
    EXPECT_TRUE(Has_Line(r, "vokexport: DEC_20250101_000200 is deleted: skipped")) << r.out;
    EXPECT_TRUE(
        Has_Line(r,
                 "vokexport: stream normal: 2 exported, 0 incomplete, 1 refused, 0 failed, 1 "
                 "deleted skipped, into " +
                     Out().string()))
        << r.out;
    std::set<std::string> exported;
    for (const auto &e : fs::directory_iterator(Out()))
        exported.insert(e.path().filename().string());
    EXPECT_EQ(exported,
              (std::set<std::string>{"REC_20250101_000000", "REC_20250101_000300", "index.html"}));
    EXPECT_EQ(Tree(root_.Dir(), Out()), before);
    // The card page lists the two exported files, and not the refused name.
    EXPECT_TRUE(Has_Line(r, "vokexport: " + Out().string() + "/index.html: the card page, 2 files"))
        << r.out;
    const std::string card = Read_Text(Out() / "index.html");
    EXPECT_NE(card.find("\"name\":\"REC_20250101_000000\""), std::string::npos);
    EXPECT_NE(card.find("\"name\":\"REC_20250101_000300\""), std::string::npos);
    EXPECT_EQ(card.find("DEC_20250101_000200"), std::string::npos);
}

// A track that is not H.264 with its parameter sets (vokrec's made-up
// frames) gets no MP4, and the export says so and succeeds; --no-mp4
// writes none and says nothing of them, and the page says how to make them.
TEST_F(ExportTest, Mp4NeedsH264WithItsParameterSets) {
    Record({"--quiet", "--seconds", "1", "--fps", "10", "--gop", "10", "--kbps", "100", "--start",
            "2025-01-01 00:00:00"});
    const std::string name = "REC_20250101_000000";
    RunResult made = Export({name});
    for (const char *t : {"track0", "track1"}) {
        EXPECT_TRUE(Has_Line(made, std::string("  ") + t + ".mp4    not written: " + t +
                                       ".h264 holds no H.264 sequence and picture parameter sets"))
            << made.out;
        EXPECT_TRUE(fs::exists(Export_Dir(name) / (std::string(t) + ".h264")));
        EXPECT_FALSE(fs::exists(Export_Dir(name) / (std::string(t) + ".mp4")));
    }
    EXPECT_NE(
        Read_Text(Export_Dir(name) / "index.html").find("No MP4 was made: the video is not H.264"),
        std::string::npos);

    RunResult none = Export({name, "--no-mp4", "--force"});
    EXPECT_TRUE(Lines_Starting(none, "  track0.mp4").empty()) << none.out;
    EXPECT_TRUE(Lines_Starting(none, "  track1.mp4").empty()) << none.out;
    EXPECT_NE(Read_Text(Export_Dir(name) / "index.html").find("No MP4 was made (--no-mp4)"),
              std::string::npos);
}

// ---------------------------------------------------------------------------
// vokrec --video with streams made here (no ffmpeg needed).

Bytes Nal(uint8_t header, size_t body_bytes, uint8_t fill) {
    Bytes b(6 + body_bytes, fill);
    const uint8_t head[6] = {0, 0, 0, 1, header, 0x88};
    std::copy(head, head + 6, b.begin());
    return b;
}

// SPS, PPS, then pictures; an IDR every gop.
Bytes Stream(int pictures, int gop) {
    Bytes s = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x0A, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
    for (int i = 0; i < pictures; i++) {
        const Bytes p = Nal(i % gop == 0 ? 0x65 : 0x41, 50 + static_cast<size_t>(i),
                            static_cast<uint8_t>(0x10 + i));
        s.insert(s.end(), p.begin(), p.end());
    }
    return s;
}

// A stream with x264's parameter sets (160x120) and made-up pictures whose
// slice headers name a picture parameter set the stream does not have, so
// that their order cannot be read: an IDR every gop, pictures of bytes.
Bytes H264_Stream(int pictures, int gop, size_t bytes) {
    Bytes s = {0,    0,    0,    1,    0x67, 0x64, 0x00, 0x0A, 0xAC, 0xB2, 0x05, 0x08, 0xFC,
               0xB8, 0x08, 0x80, 0x00, 0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x0A, 0x07, 0x89,
               0x13, 0x24, 0,    0,    0,    1,    0x68, 0xEB, 0xC3, 0xCB, 0x22, 0xC0};
    for (int i = 0; i < pictures; i++) {
        // first_mb_in_slice 0, slice_type 0, pic_parameter_set_id 1.
        Bytes p = {0, 0, 1, static_cast<uint8_t>(i % gop == 0 ? 0x65 : 0x41), 0xD5};
        p.resize(p.size() + bytes, static_cast<uint8_t>(0x10 + i % 100));
        s.insert(s.end(), p.begin(), p.end());
    }
    return s;
}

// Each track's MP4 is timed by the entry's frame rate (its timescale 1000
// ticks a frame), one fragment per GOP with the IDR pictures as sync
// samples, every frame in decoding order when the order cannot be read,
// and as long as the track's frames: no other program takes part.
TEST_F(ExportTest, Mp4OfEachTrackAtTheEntrysFrameRate) {
    Write_Bytes(root_.Path("a.h264"), H264_Stream(12, 6, 300));
    Write_Bytes(root_.Path("b.h264"), H264_Stream(15, 5, 200));
    Record({"--quiet", "--video", root_.Path("a.h264").string(), "--video1",
            root_.Path("b.h264").string(), "--fps", "12,15", "--gop", "6,5", "--seconds", "1",
            "--start", "2025-01-01 00:00:00"});
    const std::string name = "REC_20250101_000000";
    RunResult ex = Export({name});
    EXPECT_TRUE(Has_Line(ex, "  track0.mp4    12 frames at 12 fps, stream copy of track0.h264"))
        << ex.out;
    EXPECT_TRUE(Has_Line(ex, "  track1.mp4    15 frames at 15 fps, stream copy of track1.h264"))
        << ex.out;
    struct Track {
        const char *file;
        unsigned fps, frames, gop;
    };
    for (const Track &t : {Track{"track0.mp4", 12, 12, 6}, Track{"track1.mp4", 15, 15, 5}}) {
        SCOPED_TRACE(t.file);
        const Bytes f = Read_Bytes(Export_Dir(name) / t.file);
        ASSERT_FALSE(f.empty());
        using test::Be;
        const test::Mp4Box mvhd = test::Mp4_Find(f, "moov/mvhd");
        EXPECT_EQ(Be(f, mvhd.Body() + 12, 4), t.fps * 1000);
        EXPECT_EQ(Be(f, mvhd.Body() + 16, 4), t.frames * 1000);
        const test::Mp4Box tkhd = test::Mp4_Find(f, "moov/trak/tkhd");
        EXPECT_EQ(Be(f, tkhd.Body() + 76, 4), 160u << 16);
        EXPECT_EQ(Be(f, test::Mp4_Find(f, "moov/trak/edts/elst").Body() + 12, 4),
                  0u);  // shown from frame 0
        unsigned fragments = 0, samples = 0;
        for (const test::Mp4Box &b : test::Mp4_Boxes(f, 0, f.size())) {
            if (b.type != "moof") continue;
            fragments++;
            const test::Mp4Box tfdt = test::Mp4_Find(f, "traf/tfdt", b.Body(), b.End());
            EXPECT_EQ(Be(f, tfdt.Body() + 4, 8), uint64_t{samples} * 1000);
            const test::Mp4Box trun = test::Mp4_Find(f, "traf/trun", b.Body(), b.End());
            const unsigned n = static_cast<unsigned>(Be(f, trun.Body() + 4, 4));
            for (unsigned k = 0; k < n; k++) {
                const uint64_t e = trun.Body() + 12 + 12 * uint64_t{k};
                EXPECT_EQ((Be(f, e + 4, 4) >> 16) & 1,
                          k == 0 ? 0u : 1u);     // the IDR picture is the sync sample
                EXPECT_EQ(Be(f, e + 8, 4), 0u);  // shown as decoded
            }
            samples += n;
        }
        EXPECT_EQ(fragments, t.frames / t.gop);
        EXPECT_EQ(samples, t.frames);
    }
}

// An MP4 that cannot be written (a full disk) is said and fails the
// export: nothing of it is put in place, nothing hidden is left.
TEST_F(ExportTest, Mp4ThatCannotBeWrittenFailsTheExport) {
    Write_Bytes(root_.Path("a.h264"), H264_Stream(20, 10, 6000));
    Write_Bytes(root_.Path("b.h264"), H264_Stream(20, 10, 100));
    Record({"--quiet", "--video", root_.Path("a.h264").string(), "--video1",
            root_.Path("b.h264").string(), "--fps", "10", "--gop", "10", "--seconds", "2",
            "--start", "2025-01-01 00:00:00"});
    const std::string name = "REC_20250101_000000";
    fs::create_directories(Out());
    // Room for track0.h264 and the other files, not for the MP4's boxes on top.
    const uint64_t limit = fs::file_size(root_.Path("a.h264")) + 100;
    RunResult full = Vokexport_Limited(root_, {name, "--out", Out().string()}, limit);
    EXPECT_EQ(full.status, 1) << full.out;
    // The MP4 is made in the hidden folder the export is written in; what
    // failed is said, and nothing is put in place.
    const std::vector<std::string> said =
        Lines_Starting(full, "vokexport: track0.mp4: cannot write " +
                                 (Out() / ("." + name + ".vokexport-")).string());
    ASSERT_EQ(said.size(), 1u) << full.out;
    EXPECT_NE(said[0].find("/track0.mp4: File too large"), std::string::npos) << said[0];
    EXPECT_TRUE(
        Has_Line(full, "vokexport: " + name + ": not exported: what was written is removed"))
        << full.out;
    EXPECT_TRUE(Names_In(Out()).empty());
}

// A stream longer than the files: the first file takes seconds x fps access
// units, the second the rest; their tracks joined are the stream.
TEST_F(ExportTest, VideoStreamSpansTheFilesInOrder) {
    const Bytes stream = Stream(25, 10);
    Write_Bytes(root_.Path("a.h264"), stream);
    RunResult rec = Record({"--quiet", "--video", root_.Path("a.h264").string(), "--fps", "10",
                            "--seconds", "2", "--files", "2", "--start", "2025-01-01 00:00:00"});
    EXPECT_TRUE(Has_Line(rec, "vokrec: track 0: 25 access units (3 IDR) of " +
                                  root_.Path("a.h264").string() + " recorded"))
        << rec.out;
    Export({"--all", "normal"});
    Bytes joined = Read_Bytes(Export_Dir("REC_20250101_000000") / "track0.h264");
    const Bytes second = Read_Bytes(Export_Dir("REC_20250101_000002") / "track0.h264");
    EXPECT_EQ(Json_Array(Info("REC_20250101_000000"), "frame").at(0), 20);
    EXPECT_EQ(Json_Array(Info("REC_20250101_000002"), "frame").at(0), 5);
    joined.insert(joined.end(), second.begin(), second.end());
    EXPECT_TRUE(joined == stream);

    // More access units than the files take: what was left is reported.
    RunResult shorter = Record({"--quiet", "--video", root_.Path("a.h264").string(), "--fps", "10",
                                "--seconds", "1", "--start", "2025-01-01 01:00:00"});
    EXPECT_TRUE(Has_Line(shorter, "vokrec: track 0: the files ended before " +
                                      root_.Path("a.h264").string() +
                                      ": 15 access units not recorded"))
        << shorter.out;
}

// A stream that cannot be recorded is refused before the card is touched:
// one line, exit status 2. A stream that is not a regular file (it is read
// twice) is refused without waiting on it: a FIFO without a writer would
// block an open for reading for ever, so each run has 60 seconds.
TEST_F(ExportTest, BadVideoStreamIsRefusedBeforeRecording) {
    ASSERT_EQ(mkfifo(root_.Path("fifo.h264").c_str(), 0644), 0);
    fs::create_directories(root_.Path("folder.h264"));
    Write_Bytes(root_.Path("text.h264"), {'h', 'e', 'l', 'l', 'o', '\n'});
    // One picture, then an access unit of 600,000 bytes where --edata allows 524,288.
    Bytes huge_stream = Stream(1, 1);
    const size_t big_at = huge_stream.size();
    const Bytes big = Nal(0x41, 600000, 0x11);
    huge_stream.insert(huge_stream.end(), big.begin(), big.end());
    Write_Bytes(root_.Path("huge.h264"), huge_stream);
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const std::string missing = root_.Path("missing.h264").string();
    const std::string text = root_.Path("text.h264").string();
    const std::string huge = root_.Path("huge.h264").string();
    const std::string fifo = root_.Path("fifo.h264").string();
    const std::string folder = root_.Path("folder.h264").string();
    const std::string kNotRegular[] = {
        ": a FIFO, not a regular file (the stream is read twice: checked, then recorded)",
        ": a folder, not a regular file (the stream is read twice: checked, then recorded)",
        ": a character device, not a regular file (the stream is read twice: checked, then "
        "recorded)"};
    const Case cases[] = {
        {{"--video", missing},
         "vokrec: --video " + missing + ": cannot open: No such file or directory"},
        {{"--video1", text},
         "vokrec: --video1 " + text +
             ": the stream does not begin with a start code (byte 0 is 0x68)"},
        {{"--video", huge, "--edata", "524288"},
         "vokrec: --video " + huge + ": access unit at byte " + std::to_string(big_at) +
             " is larger than the 524288 bytes allowed"},
        {{"--video"}, "vokrec: option --video needs a value"},
        {{"--video", ""}, "vokrec: --video: the file name is empty"},
        {{"--video", fifo}, "vokrec: --video " + fifo + kNotRegular[0]},
        {{"--video1", fifo, "--video", text},
         "vokrec: --video " + text +
             ": the stream does not begin with a start code (byte 0 is 0x68)"},
        {{"--video", huge, "--video1", fifo}, "vokrec: --video1 " + fifo + kNotRegular[0]},
        {{"--video", folder}, "vokrec: --video " + folder + kNotRegular[1]},
        {{"--video1", "/dev/null"}, "vokrec: --video1 /dev/null" + kNotRegular[2]},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        RunResult r = Vokrec_Within(root_, 60, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.Lines(), std::vector<std::string>{c.line});
    }
    RunResult list = Run_Vokctl(root_, {"list", "1"});
    EXPECT_TRUE(Lines_Starting(list, "[1]").empty()) << list.out;
}

}  // namespace
}  // namespace vok
