// vokrec, the recorder simulator, run as a program on card images that
// vokctl formatted: what it records is read back from the card itself
// (GOP chain, packets, list entries) and through vokctl list and read; a
// power cut and the repair by the next run; usage, help and card failures.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/cli.h"
#include "vok/records/coding.h"
#include "vok/records/layout.h"
#include "vok/records/records.h"

namespace vok {
namespace {

namespace fs = std::filesystem;
using test::HostRoot;
using test::kIdentityIni;
using test::kMiB;
using test::kProgramCardBytes;
using test::Lines_Starting;
using test::Run_Program;
using test::Run_Vokctl;
using test::RunResult;
using test::Starts_With;

// The identity the library checks cards against, as bbox_base.ini gives
// it to vokctl format.

// Small recordings: 10 fps, a GOP per second, low bit rates.
const std::vector<std::string> kSmall = {"--fps",  "10",      "--gop",        "10",
                                         "--kbps", "200,100", "--gsensor-hz", "5"};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string Vokrec_Path() {
    return (fs::path(test::Vokctl_Path()).parent_path() / "vokrec").string();
}

// Runs vokrec with standard error joined to standard output.
RunResult Run_Vokrec(const HostRoot &root, const std::vector<std::string> &args,
                     const std::vector<std::string> &env = {"TZ=UTC"}) {
    std::vector<std::string> sh =
        Join({"-c", "exec \"$0\" \"$@\" 2>&1"}, test::Program_Command(Vokrec_Path()));
    return Run_Program("/bin/sh", Join(sh, args), root.Dir().string(), env);
}

// Runs vokrec with standard error left alone: only standard output is kept.
RunResult Run_Vokrec_Stdout(const HostRoot &root, const std::vector<std::string> &args) {
    return Run_Program(Vokrec_Path(), args, root.Dir().string(), {"TZ=UTC"});
}

// ---------------------------------------------------------------------------
// The card as vokctl list shows it.

struct ListRow {
    std::string name;
    long size;
    long duration;
};

std::vector<ListRow> List(const HostRoot &root, int mode) {
    RunResult r = Run_Vokctl(root, {"list", std::to_string(mode)});
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<ListRow> rows;
    int i = 0;
    for (const std::string &l : r.Lines()) {
        int m = -1, idx = -1, used = 0;
        long size = 0, duration = 0;
        char name[64] = {};
        if (std::sscanf(l.c_str(), "[%d][%d] %63s %ld %ld%n", &m, &idx, name, &size, &duration,
                        &used) == 5 &&
            static_cast<size_t>(used) == l.size()) {
            EXPECT_EQ(m, mode) << l;
            EXPECT_EQ(idx, i++) << l;
            rows.push_back({name, size, duration});
        }
    }
    return rows;
}

// ---------------------------------------------------------------------------
// The card as it is: zone bounds, GOP chain, packets, list entries.

ZoneTable Card_Zone_Table(const HostRoot &root) {
    std::vector<uint8_t> b =
        root.Read_Card(uint64_t{layout::kZoneTableSector} * 512, ZoneTable::kSize);
    return Decode_Zone_Table(
        std::span<const uint8_t, ZoneTable::kSize>(b.data(), ZoneTable::kSize));
}

struct Packet {
    uint8_t f_type, p_type, track;
    uint32_t aux1, aux2;
    std::vector<uint8_t> payload;
};

struct Gop {
    GopHeader header;
    std::vector<Packet> packets;
};

GopHeader Header_At(const HostRoot &root, uint32_t sector) {
    std::vector<uint8_t> b = root.Read_Card(uint64_t{sector} * 512, GopHeader::kSize);
    return Decode_Gop_Header(
        std::span<const uint8_t, GopHeader::kSize>(b.data(), GopHeader::kSize));
}

// Splits a GOP's packet bytes; every header must carry the packet marker
// and every length must stay inside the GOP.
std::vector<Packet> Split_Packets(const std::vector<uint8_t> &data) {
    std::vector<Packet> out;
    size_t at = 0;
    while (at < data.size()) {
        if (data.size() - at < 20) {
            ADD_FAILURE() << "GOP ends inside a packet header at " << at;
            break;
        }
        const uint8_t *h = data.data() + at;
        EXPECT_EQ(Get_U32(h), 0xDCDCDCDCu) << "packet at " << at;
        const uint32_t len = Get_U32(h + 8);
        if (len > data.size() - at - 20) {
            ADD_FAILURE() << "packet at " << at << " of " << len << " bytes runs past its GOP";
            break;
        }
        out.push_back({h[4], h[5], h[6], Get_U32(h + 12), Get_U32(h + 16),
                       std::vector<uint8_t>(h + 20, h + 20 + len)});
        at += 20 + len;
    }
    return out;
}

// The stream's GOPs in chain order from its zone start.
std::vector<Gop> Chain(const HostRoot &root, int mode) {
    const ZoneTable t = Card_Zone_Table(root);
    uint32_t pos = Zone_Table_Start(t, static_cast<uint32_t>(mode));
    std::vector<Gop> gops;
    for (int guard = 0; guard < 100000; guard++) {
        GopHeader h = Header_At(root, pos);
        if (!Is_Gop_Header_At(h, pos) || Is_Chain_End(h)) break;
        std::vector<uint8_t> b =
            root.Read_Card(uint64_t{pos} * 512 + GopHeader::kSize, h.data_size);
        gops.push_back({h, Split_Packets(b)});
        pos = h.n_pos;
    }
    return gops;
}

// The packets of the file with start code code, in order.
std::vector<Packet> File_Packets(const std::vector<Gop> &chain, uint32_t code) {
    std::vector<Packet> out;
    for (const Gop &g : chain)
        if (g.header.start_code == code) out.insert(out.end(), g.packets.begin(), g.packets.end());
    return out;
}

ListEntry Entry(const HostRoot &root, int mode, uint32_t slot) {
    std::vector<uint8_t> b = root.Read_Card(
        uint64_t{layout::List_Base(static_cast<uint32_t>(mode)) + slot} * 512, ListEntry::kSize);
    return Decode_List_Entry(
        std::span<const uint8_t, ListEntry::kSize>(b.data(), ListEntry::kSize));
}

std::string Text(const std::vector<uint8_t> &b) { return std::string(b.begin(), b.end()); }

// The number in a "vokrec: done: ..." or "power cut after ..." line after word.
long Number_After(const std::string &line, const std::string &word) {
    const size_t at = line.find(word);
    if (at == std::string::npos) return -1;
    return std::strtol(line.c_str() + at + word.size(), nullptr, 10);
}

// ---------------------------------------------------------------------------
// GPS sentences

// Checks one GPS payload: "G$GPRMC," ... "*HH\r\n" with a correct checksum,
// status A; returns its comma-separated fields (field 0 is "G$GPRMC").
std::vector<std::string> Rmc_Fields(const std::string &payload) {
    EXPECT_TRUE(Starts_With(payload, "G$GPRMC,")) << payload;
    EXPECT_GE(payload.size(), 6u);
    EXPECT_EQ(payload.substr(payload.size() - 2), "\r\n");
    const size_t star = payload.find('*');
    if (star == std::string::npos || star + 5 != payload.size()) {
        ADD_FAILURE() << "no checksum: " << payload;
        return {};
    }
    uint8_t sum = 0;
    for (size_t i = 2; i < star; i++) sum ^= static_cast<uint8_t>(payload[i]);
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", sum);
    EXPECT_EQ(payload.substr(star + 1, 2), hex) << payload;
    std::vector<std::string> fields;
    std::string cur;
    for (size_t i = 0; i < star; i++) {
        if (payload[i] == ',') {
            fields.push_back(cur);
            cur.clear();
        } else {
            cur += payload[i];
        }
    }
    fields.push_back(cur);
    EXPECT_EQ(fields.size(), 13u) << payload;
    if (fields.size() == 13) {
        EXPECT_EQ(fields[2], "A") << payload;
    }
    return fields;
}

// "ddmm.mmmm" / "dddmm.mmmm" with hemisphere as signed degrees.
double Degrees(const std::string &field, const std::string &hemi, int degree_digits) {
    const double deg = std::stod(field.substr(0, static_cast<size_t>(degree_digits)));
    const double min = std::stod(field.substr(static_cast<size_t>(degree_digits)));
    EXPECT_LT(min, 60.0) << field;
    const double v = deg + min / 60.0;
    return hemi == "S" || hemi == "W" ? -v : v;
}

// ---------------------------------------------------------------------------

// Formats root's card with the library's identity.
bool Format(const HostRoot &root) {
    root.Write_File("root/bbox_base.ini", kIdentityIni);
    RunResult f = Run_Vokctl(root, {"format"});
    EXPECT_EQ(f.status, 0) << f.out;
    return f.status == 0;
}

class VokrecCliTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(Format(root_)); }

    RunResult Record(const std::vector<std::string> &args,
                     const std::vector<std::string> &env = {"TZ=UTC"}) {
        RunResult r = Run_Vokrec(root_, args, env);
        EXPECT_EQ(r.status, 0) << r.out;
        return r;
    }

    HostRoot root_{kProgramCardBytes};
};

// Every stream gets files in its own name pattern, one after the other in
// time; vokctl list shows them newest first with their duration and a size
// that follows the bit rate.
TEST_F(VokrecCliTest, RecordsEveryStreamInItsNamePattern) {
    struct Case {
        std::string mode_arg;
        int mode;
        std::string prefix;
    };
    const Case cases[] = {
        {"event", 0, "EVENT_"},
        {"1", 1, "REC_"},
        {"parking", 2, "PARK_"},
        {"manual", 3, "MANUAL_"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode_arg);
        RunResult r = Record(Join({"--mode", c.mode_arg, "--files", "3", "--seconds", "2",
                                   "--start", "2025-12-31 23:59:57"},
                                  kSmall));
        EXPECT_EQ(Lines_Starting(r, "vokrec: file ").size(), 3u) << r.out;
        std::vector<ListRow> rows = List(root_, c.mode);
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0].name, c.prefix + "20260101_000001");
        EXPECT_EQ(rows[1].name, c.prefix + "20251231_235959");
        EXPECT_EQ(rows[2].name, c.prefix + "20251231_235957");
        for (const ListRow &row : rows) {
            EXPECT_EQ(row.duration, 2) << row.name;
            // 300 kbit/s for 2 s is 75,000 bytes; track 1 starts half a GOP
            // late and frames vary a little.
            EXPECT_GT(row.size, 60000) << row.name;
            EXPECT_LT(row.size, 90000) << row.name;
        }
    }
}

// Start times past January 2038 (a 32-bit time_t ends at 03:14:07 UTC on
// the 19th): the two files either side of that second keep their names.
TEST_F(VokrecCliTest, StartTimesPastTheYear2038KeepTheirNames) {
    RunResult r = Record(Join({"--mode", "normal", "--files", "2", "--seconds", "2", "--start",
                               "2038-01-19 03:14:06"},
                              kSmall));
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<ListRow> rows = List(root_, 1);
    ASSERT_EQ(rows.size(), 2u) << r.out;
    EXPECT_EQ(rows[0].name, "REC_20380119_031408");
    EXPECT_EQ(rows[1].name, "REC_20380119_031406");
}

// One file read back packet by packet from the card: user data first, two
// video tracks whose key frames alternate, one GPS fix a second with the
// file's clock in UTC, G-sensor samples, and a list entry that matches.
TEST_F(VokrecCliTest, FileHoldsVideoGpsGsensorAndUserData) {
    // 05:06:07 at UTC+9 is 20:06:07 UTC the day before.
    Record(Join({"--seconds", "3", "--user-data", "300", "--start", "2025-03-04 05:06:07"}, kSmall),
           {"TZ=XST-9"});
    const std::string name = "REC_20250304_050607";
    const ListEntry e = Entry(root_, 1, 0);
    EXPECT_STREQ(e.name, name.c_str());
    EXPECT_EQ(e.open_time, 0u);
    const std::vector<Packet> p = File_Packets(Chain(root_, 1), e.start_code);
    ASSERT_FALSE(p.empty());

    // User data opens the file.
    EXPECT_EQ(p[0].f_type, 0);
    EXPECT_EQ(p[0].p_type, 4);
    ASSERT_EQ(p[0].payload.size(), 300u);
    EXPECT_EQ(Text(p[0].payload).substr(0, 17 + name.size()), "vokrec user data " + name);
    EXPECT_EQ(e.user_size, 300u);

    std::map<int, std::vector<const Packet *>> by_track;
    uint32_t last_ms = 0;
    uint32_t frame_bytes[2] = {0, 0};
    for (const Packet &q : p) {
        if (q.f_type == 0) continue;  // user data, end markers, G-sensor block
        EXPECT_GE(q.aux1, last_ms) << "packets out of time order";
        last_ms = q.aux1;
        by_track[q.track].push_back(&q);
        if (q.track < 2) frame_bytes[q.track] += static_cast<uint32_t>(q.payload.size()) + 20;
    }
    // Track 0: 30 frames from 0 s; track 1 half a GOP later: 25 frames.
    ASSERT_EQ(by_track[0].size(), 30u);
    ASSERT_EQ(by_track[1].size(), 25u);
    for (int k = 0; k < 2; k++) {
        for (size_t i = 0; i < by_track[k].size(); i++) {
            const Packet &q = *by_track[k][i];
            EXPECT_EQ(q.f_type, 2);
            EXPECT_EQ(q.p_type, i % 10 == 0 ? 1 : 0) << "track " << k << " frame " << i;
            EXPECT_EQ(q.aux1, (k == 0 ? 0u : 500u) + 100u * static_cast<uint32_t>(i));
        }
    }
    EXPECT_EQ(e.frame[0], 30);
    EXPECT_EQ(e.frame[1], 25);
    EXPECT_EQ(e.size[0], frame_bytes[0]);
    EXPECT_EQ(e.size[1], frame_bytes[1]);
    EXPECT_EQ(e.frame_rate[0], 10);
    EXPECT_EQ(e.param2[0], 200);
    EXPECT_EQ(e.param2[1], 100);

    // Each GOP with frames has one key frame of each track; all but the
    // first (which the user data opens) begin with track 0's.
    int frame_gops = 0;
    for (const Gop &g : Chain(root_, 1)) {
        if (g.header.start_code != e.start_code) continue;
        int keys[2] = {0, 0}, frames = 0;
        for (const Packet &q : g.packets) {
            if (q.f_type == 2) frames++;
            if (q.f_type == 2 && q.p_type == 1) keys[q.track]++;
        }
        if (frames == 0) continue;
        EXPECT_EQ(keys[0], 1);
        EXPECT_EQ(keys[1], 1);
        const Packet &first = g.packets.front();
        if (frame_gops++ > 0) {
            EXPECT_TRUE(first.track == 0 && first.p_type == 1);
        }
    }
    EXPECT_EQ(frame_gops, 3);

    // GPS: one valid RMC fix a second; the entry keeps the first.
    ASSERT_EQ(by_track[2].size(), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(e.gps)), Text(by_track[2][0]->payload));
    double lat[3], lon[3], knots[3], course[3];
    for (int s = 0; s < 3; s++) {
        const Packet &q = *by_track[2][s];
        EXPECT_EQ(q.f_type, 1);
        EXPECT_EQ(q.p_type, 0);
        std::vector<std::string> f = Rmc_Fields(Text(q.payload));
        ASSERT_EQ(f.size(), 13u);
        EXPECT_EQ(f[1], "20060" + std::to_string(7 + s) + ".00");
        EXPECT_EQ(f[9], "030325");
        lat[s] = Degrees(f[3], f[4], 2);
        lon[s] = Degrees(f[5], f[6], 3);
        knots[s] = std::stod(f[7]);
        course[s] = std::stod(f[8]);
        EXPECT_GE(course[s], 0.0);
        EXPECT_LT(course[s], 360.0);
        EXPECT_EQ(f[12], "A");
    }
    // A plausible drive: each second the car moves about as far as its
    // speed says (1 knot = 0.5144 m/s), in the direction of its course.
    for (int s = 0; s < 2; s++) {
        const double dy = (lat[s + 1] - lat[s]) * 111320.0;
        const double dx = (lon[s + 1] - lon[s]) * 111320.0 * std::cos(lat[s] * M_PI / 180.0);
        const double metres = std::sqrt(dx * dx + dy * dy);
        const double speed = (knots[s] + knots[s + 1]) / 2 * 0.514444;
        EXPECT_GT(speed, 2.0);
        EXPECT_NEAR(metres, speed, speed * 0.2 + 0.5) << "second " << s;
        const double bearing = std::atan2(dx, dy) * 180.0 / M_PI;
        double turn = std::remainder(bearing - (course[s] + course[s + 1]) / 2, 360.0);
        EXPECT_NEAR(turn, 0.0, 3.0) << "second " << s << ": bearing " << bearing;
    }

    // G-sensor: 5 samples a second, numbered, time-stamped and checked.
    ASSERT_EQ(by_track[3].size(), 15u);
    std::vector<uint8_t> samples;
    for (size_t i = 0; i < 15; i++) {
        const std::vector<uint8_t> &b = by_track[3][i]->payload;
        ASSERT_EQ(b.size(), 15u);
        EXPECT_EQ(b[0], 0x5A);
        EXPECT_EQ(Get_U32(b.data() + 1), 200u * i);
        EXPECT_EQ(Get_U16(b.data() + 11), i);
        EXPECT_NEAR(static_cast<int16_t>(Get_U16(b.data() + 9)), 1000, 20);
        uint8_t x = 0;
        for (int k = 0; k < 14; k++) x ^= b[static_cast<size_t>(k)];
        EXPECT_EQ(b[14], x);
        samples.insert(samples.end(), b.begin(), b.end());
    }
    // The G-sensor block on the card holds them behind its tag.
    EXPECT_EQ(e.gsen_size, 4u + 15u * 15u);
    std::vector<uint8_t> block = root_.Read_Card(uint64_t{e.gsen_pos} * 512 + 48 + 20, e.gsen_size);
    EXPECT_EQ(Text(block).substr(0, 4), "GSEN");
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + 4, block.end()), samples);
}

// The summary counts exactly the GOPs that landed on the card, whichever
// rule ends them: key frames of either track, user data, file stops, or a
// full buffer.
TEST_F(VokrecCliTest, SummaryCountsTheGopsOfTheChain) {
    const struct {
        int mode;
        std::vector<std::string> args;
    } cases[] = {
        {0, Join({"--user-data", "64"}, kSmall)},
        // Track 1 has two key frames to each of track 0.
        {1, {"--fps", "10", "--gop", "10,5", "--kbps", "200,100"}},
        // 2 MB a second into a 512 KiB buffer: GOPs also end for lack of room.
        {2,
         {"--fps", "30", "--gop", "30", "--kbps", "8000", "--edata", "524288", "--gsensor-hz",
          "0"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        RunResult r = Record(
            Join({"--mode", std::to_string(c.mode), "--files", "3", "--seconds", "4", "--quiet"},
                 c.args));
        std::vector<std::string> done = Lines_Starting(r, "vokrec: done: 3 files, ");
        ASSERT_EQ(done.size(), 1u) << r.out;
        EXPECT_EQ(Number_After(done[0], "files, "), static_cast<long>(Chain(root_, c.mode).size()))
            << r.out;
    }
}

// A power cut comes right after the GOP it names, and the chain then holds
// that many GOPs. A 4-second file writes 3 GOPs of frames while recording
// and 3 at its stop (the last frames, the end marker, the G-sensor block);
// the next file's first key frame writes the marker GOP as GOP 7. A count
// reached inside a file stop cuts after the next GOP: the power always
// fails inside an open file.
TEST(VokrecCutTest, PowerCutFollowsTheNamedGop) {
    const struct {
        const char *cut;
        unsigned long gops;
    } cuts[] = {{"1", 1}, {"3", 3}, {"5", 7}, {"9", 9}};
    for (const auto &c : cuts) {
        SCOPED_TRACE(c.cut);
        HostRoot root(kProgramCardBytes);
        ASSERT_TRUE(Format(root));
        RunResult cut = Run_Vokrec(
            root, Join({"--mode", "manual", "--files", "3", "--seconds", "4", "--cut-after", c.cut},
                       kSmall));
        EXPECT_EQ(cut.status, 0);
        std::vector<std::string> lines = cut.Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(Starts_With(lines.back(),
                                "vokrec: power cut after " + std::to_string(c.gops) + " GOPs: "))
            << cut.out;
        EXPECT_TRUE(Lines_Starting(cut, "vokrec: done").empty());
        EXPECT_EQ(Chain(root, 3).size(), c.gops);
    }
}

// A file cut by a power loss is listed empty; the next run's engine start
// recounts it from its GOPs on the card, and the new run's files follow.
TEST_F(VokrecCliTest, NextRunRepairsTheCutFile) {
    // File 1 ends with 5 GOPs (3 of frames, end marker, G-sensor); file 2's
    // first key frame writes the marker GOP and its next one ends file 2's
    // first second: GOP 7.
    RunResult cut = Record(Join({"--files", "3", "--seconds", "3", "--cut-after", "7", "--start",
                                 "2025-06-01 10:00:00"},
                                kSmall));
    EXPECT_EQ(cut.Lines().back(), "vokrec: power cut after 7 GOPs: REC_20250601_100003 left open");
    std::vector<ListRow> rows = List(root_, 1);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "REC_20250601_100003");
    EXPECT_EQ(rows[0].size, 0);
    EXPECT_EQ(rows[0].duration, 0);
    EXPECT_EQ(rows[1].duration, 3);

    RunResult next = Record(Join({"--start", "2025-06-01 11:00:00", "--seconds", "2"}, kSmall));
    EXPECT_TRUE(Lines_Starting(next, " mode = 1 No recovry").empty()) << next.out;
    EXPECT_EQ(Lines_Starting(next, " mode = 0 No recovry  Complete File").size(), 1u);

    rows = List(root_, 1);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].name, "REC_20250601_110000");
    EXPECT_EQ(rows[0].duration, 2);
    EXPECT_EQ(rows[1].name, "REC_20250601_100003");
    EXPECT_GT(rows[1].size, 0);
    // What reached the card: the first second, 10 frames of track 0 and 5
    // of track 1.
    const ListEntry e = Entry(root_, 1, 1);
    EXPECT_EQ(e.frame[0], 10);
    EXPECT_EQ(e.frame[1], 5);
    uint32_t bytes = 0;
    for (const Packet &q : File_Packets(Chain(root_, 1), e.start_code))
        if (q.f_type == 2 && q.track == 0) bytes += static_cast<uint32_t>(q.payload.size()) + 20;
    EXPECT_EQ(e.size[0], bytes);
    EXPECT_EQ(rows[1].duration, 1);
}

// vokctl read plays a recorded file back to its end.
TEST_F(VokrecCliTest, VokctlReadPlaysARecordedFileBack) {
    Record(Join({"--mode", "parking", "--seconds", "2", "--start", "2025-01-02 03:04:05"}, kSmall));
    RunResult r = Run_Vokctl(root_, {"read", "PARK_20250102_030405"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> lines = r.Lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Play back start  ");
    EXPECT_EQ(lines[1], "mode : 2");
    EXPECT_EQ(Lines_Starting(r, " frame0 = "), std::vector<std::string>{" frame0 = 20"});
    EXPECT_EQ(Lines_Starting(r, " frame1 = "), std::vector<std::string>{" frame1 = 15"});
    EXPECT_EQ(lines.back(), "Play back end ");
    size_t frames = 0, gsensor = 0, others = 0;
    for (const std::string &l : lines) {
        if (l.find("Get f_type = 2,") != std::string::npos)
            frames++;
        else if (l.find("Get f_type = 1, p_type = 0 ,Size = 15") != std::string::npos)
            gsensor++;
        else if (l.find("Get f_type = 1,") != std::string::npos)
            others++;
    }
    EXPECT_EQ(frames, 35u);
    EXPECT_EQ(gsensor, 10u);
    EXPECT_EQ(others, 2u);  // GPS
}

// --realtime hands each packet over at its time: two 1-second files at 25
// fps take about 2 s of the run (the last frames are due at 1.96 s), and
// the card then holds exactly what the same run records at full speed.
TEST(VokrecRealtimeTest, PacesPacketsAndRecordsTheSame) {
    const std::vector<std::string> args = {
        "--mode",       "event", "--files",     "2",  "--seconds", "1",
        "--fps",        "25",    "--gop",       "25", "--kbps",    "200,100",
        "--gsensor-hz", "5",     "--user-data", "64", "--start",   "2025-06-01 12:00:00"};
    // What a run left on the card, a line each: its list rows, then every
    // GOP's start code and every packet's fields, size and a hash of its
    // bytes.
    const auto recorded = [](const HostRoot &root) {
        std::vector<std::string> lines;
        for (const ListRow &row : List(root, 0)) {
            std::string l = row.name;
            l += ' ';
            l += std::to_string(row.size);
            l += ' ';
            l += std::to_string(row.duration);
            lines.push_back(l);
        }
        for (const Gop &g : Chain(root, 0)) {
            std::string gop = "GOP ";
            gop += std::to_string(g.header.start_code);
            lines.push_back(gop);
            for (const Packet &p : g.packets) {
                uint64_t hash = 14695981039346656037ull;  // FNV-1a
                for (uint8_t b : p.payload) hash = (hash ^ b) * 1099511628211ull;
                std::string l = std::to_string(p.track);
                for (uint64_t v : {uint64_t{p.f_type}, uint64_t{p.p_type}, uint64_t{p.aux1},
                                   uint64_t{p.aux2}, uint64_t{p.payload.size()}, hash}) {
                    l += ' ';
                    l += std::to_string(v);
                }
                lines.push_back(l);
            }
        }
        return lines;
    };
    // The seconds vokrec's summary says the recording took.
    const auto took = [](const RunResult &r) {
        std::vector<std::string> done = Lines_Starting(r, "vokrec: done: 2 files, ");
        EXPECT_EQ(done.size(), 1u) << r.out;
        const size_t at = done.empty() ? std::string::npos : done[0].rfind(" s of video in ");
        return at == std::string::npos ? -1.0 : std::atof(done[0].c_str() + at + 15);
    };

    HostRoot fast(kProgramCardBytes);
    HostRoot paced(kProgramCardBytes);
    ASSERT_TRUE(Format(fast));
    ASSERT_TRUE(Format(paced));
    RunResult f = Run_Vokrec(fast, Join(args, {"--quiet"}));
    ASSERT_EQ(f.status, 0) << f.out;
    RunResult p = Run_Vokrec(paced, Join(args, {"--quiet", "--realtime"}));
    ASSERT_EQ(p.status, 0) << p.out;

    const double seconds = took(p);
    EXPECT_GE(seconds, 1.8) << p.out;
    EXPECT_LE(seconds, 4.0) << p.out;

    EXPECT_EQ(List(fast, 0).size(), 2u);
    const std::vector<std::string> a = recorded(fast);
    const std::vector<std::string> b = recorded(paced);
    EXPECT_EQ(a.size(), b.size());
    for (size_t i = 0; i < std::min(a.size(), b.size()); i++) {
        if (a[i] == b[i]) continue;
        ADD_FAILURE() << "line " << i << " differs: at full speed \"" << a[i]
                      << "\", with --realtime \"" << b[i] << "\"";
        break;
    }
}

// --usage reports each zone's size and what is used of it, recording
// nothing; the used part is where the stream goes on.
TEST_F(VokrecCliTest, UsageReportsEveryZone) {
    Record(Join({"--mode", "parking", "--seconds", "2"}, kSmall));
    RunResult r = Record({"--usage", "--quiet"});
    const ZoneTable t = Card_Zone_Table(root_);
    const std::vector<Gop> parking = Chain(root_, 2);
    ASSERT_FALSE(parking.empty());
    const char *names[] = {"event", "normal", "parking", "manual"};
    std::vector<std::string> expected;
    for (uint32_t m = 0; m < 4; m++) {
        const uint32_t start = Zone_Table_Start(t, m);
        const uint32_t total = (Zone_Table_Stop(t, m) - start) / 2;
        const uint32_t used = m == 2 ? (parking.back().header.n_pos - start) / 2 : 0;
        char line[160];
        std::snprintf(line, sizeof line, "vokrec: zone %-7s %10u KiB, used %10u KiB (%.1f%%)",
                      names[m], total, used, 100.0 * used / total);
        expected.push_back(line);
    }
    EXPECT_EQ(r.Lines(), expected);
    EXPECT_EQ(Chain(root_, 2).size(), parking.size());
}

// --quiet leaves only vokrec's own lines on standard output; without it the
// library's lines are there too.
TEST_F(VokrecCliTest, QuietLeavesOnlyOwnLines) {
    RunResult loud = Record(Join({"--seconds", "1"}, kSmall));
    EXPECT_FALSE(Lines_Starting(loud, "T_Start start").empty());
    RunResult quiet = Record(Join({"--seconds", "1", "--quiet", "--files", "2"}, kSmall));
    std::vector<std::string> lines = quiet.Lines();
    ASSERT_EQ(lines.size(), 4u) << quiet.out;  // recording, 2 files, done
    for (const std::string &l : lines) EXPECT_TRUE(Starts_With(l, "vokrec: ")) << l;
    EXPECT_EQ(List(root_, 1).size(), 3u);
}

// A card write that fails in the middle of a file: vokrec stops with the
// reason and exit status 1. The card image may not grow past a point a few
// GOPs into the normal zone (a file-size limit on the process).
TEST_F(VokrecCliTest, CardWriteFailureEndsWithStatusOne) {
    const uint64_t limit = uint64_t{Zone_Table_Start(Card_Zone_Table(root_), 1)} * 512 + 100000;
    const std::string vokrec = Vokrec_Path();
    RunResult r = test::Run_In_Child([&] {
        setenv("VOK_ROOT", root_.Dir().c_str(), 1);
        setenv("TZ", "UTC", 1);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        setrlimit(RLIMIT_FSIZE, &lim);
        dup2(STDOUT_FILENO, STDERR_FILENO);
        std::vector<std::string> args =
            Join(Join(test::Program_Command(vokrec),
                      {"--quiet", "--seconds", "10", "--start", "2025-01-01 00:00:00"}),
                 kSmall);
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        return 127;
    });
    EXPECT_EQ(r.status, 1) << r.out;
    ASSERT_FALSE(r.Lines().empty());
    EXPECT_TRUE(
        Starts_With(r.Lines().back(), "vokrec: T_Enc failed in REC_20250101_000000 (track "))
        << r.out;
    EXPECT_TRUE(r.out.find("): a card write failed") != std::string::npos) << r.out;
    EXPECT_TRUE(Lines_Starting(r, "vokrec: done").empty());
    // The GOPs written before the failure are on the card.
    EXPECT_FALSE(Chain(root_, 1).empty());
}

// Bad usage: one line on standard error, nothing on standard output, exit
// status 2, and the card untouched.
TEST(VokrecUsageTest, BadUsageIsOneLineAndStatusTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"--bogus"}, "vokrec: unknown option '--bogus' (see --help)"},
        {{"record"}, "vokrec: unexpected argument 'record' (see --help)"},
        {{"-x"}, "vokrec: unexpected argument '-x' (see --help)"},
        {{"--files"}, "vokrec: option --files needs a value"},
        {{"--quiet=yes"}, "vokrec: option --quiet takes no value"},
        {{"--files", "0"}, "vokrec: --files: '0' is not a number from 1 to 10000"},
        {{"--files=10001"}, "vokrec: --files: '10001' is not a number from 1 to 10000"},
        {{"--files", "-3"}, "vokrec: --files: '-3' is not a number from 1 to 10000"},
        {{"--files", "2x"}, "vokrec: --files: '2x' is not a number from 1 to 10000"},
        {{"--mode", "4"},
         "vokrec: --mode: '4' is not one of event, normal, parking, manual or 0 to 3"},
        {{"--mode=Event"},
         "vokrec: --mode: 'Event' is not one of event, normal, parking, manual or 0 to 3"},
        {{"--seconds", "3601"}, "vokrec: --seconds: '3601' is not a number from 1 to 3600"},
        {{"--fps", "0"},
         "vokrec: --fps: '0' is not a number from 1 to 120, or two joined by a comma"},
        {{"--fps", "30,30,30"},
         "vokrec: --fps: '30,30,30' is not a number from 1 to 120, or two joined by a comma"},
        {{"--fps", "30,"},
         "vokrec: --fps: '30,' is not a number from 1 to 120, or two joined by a comma"},
        {{"--gop", "601"},
         "vokrec: --gop: '601' is not a number from 1 to 600, or two joined by a comma"},
        {{"--kbps", "7"},
         "vokrec: --kbps: '7' is not a number from 8 to 60000, or two joined by a comma"},
        {{"--gsensor-hz", "201"}, "vokrec: --gsensor-hz: '201' is not a number from 0 to 200"},
        {{"--edata", "524287"}, "vokrec: --edata: '524287' is not a number from 524288 to 5119932"},
        {{"--edata", "5119933"},
         "vokrec: --edata: '5119933' is not a number from 524288 to 5119932"},
        {{"--cut-after", "0"}, "vokrec: --cut-after: '0' is not a number from 1 to 4294967295"},
        {{"--start", "2025-02-29 00:00:00"},
         "vokrec: --start: '2025-02-29 00:00:00' is not a date and time \"YYYY-MM-DD HH:MM:SS\""},
        {{"--start=2025-01-01T00:00:00"},
         "vokrec: --start: '2025-01-01T00:00:00' is not a date and time \"YYYY-MM-DD HH:MM:SS\""},
        {{"--start", "2025-01-01 24:00:00"},
         "vokrec: --start: '2025-01-01 24:00:00' is not a date and time \"YYYY-MM-DD HH:MM:SS\""},
        {{"--start", "2025-1-01 00:00:00"},
         "vokrec: --start: '2025-1-01 00:00:00' is not a date and time \"YYYY-MM-DD HH:MM:SS\""},
        {{"--seconds", "3600", "--fps", "30"},
         "vokrec: --seconds 3600 at 30 fps gives 108000 frames per file on track 0; a file counts "
         "at most 65535"},
        {{"--seconds", "2200", "--fps", "10", "--gsensor-hz", "16"},
         "vokrec: --gsensor-hz 16 for 2200 seconds gives 35200 samples per file; a file holds at "
         "most 34952"},
        {{"--kbps", "60000", "--fps", "1", "--gop", "1"},
         "vokrec: --kbps 60000 at 1 fps and GOP 1 gives track 0 frames of up to 7875000 bytes, "
         "more than --edata 2097152"},
        {{"--kbps", "4000,40000", "--fps", "10"},
         "vokrec: --kbps 40000 at 10 fps and GOP 30 gives track 1 frames of up to 2699999 bytes, "
         "more than --edata 2097152"},
        {{"--user-data", "600000", "--edata", "524288"},
         "vokrec: --user-data 600000 is more than --edata 524288"},
    };
    HostRoot root(kProgramCardBytes);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        RunResult r = Run_Vokrec(root, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.Lines(), std::vector<std::string>{c.line});
        RunResult out = Run_Vokrec_Stdout(root, c.args);
        EXPECT_EQ(out.status, 2);
        EXPECT_EQ(out.out, "");
    }
    EXPECT_EQ(root.Read_Card(uint64_t{layout::kCardHeaderSector} * 512, 512),
              std::vector<uint8_t>(512, 0));
}

TEST(VokrecUsageTest, HelpNamesEveryOptionAndExitsZero) {
    HostRoot root(0);
    for (const char *arg : {"--help", "-h"}) {
        RunResult r = Run_Vokrec(root, {"--files", "2", arg});
        EXPECT_EQ(r.status, 0);
        ASSERT_FALSE(r.Lines().empty());
        EXPECT_EQ(r.Lines()[0], "Usage: vokrec [options]");
        for (const char *opt : {"--mode", "--files", "--seconds", "--fps", "--gop", "--kbps",
                                "--gsensor-hz", "--user-data", "--start", "--cut-after", "--edata",
                                "--realtime", "--usage", "--quiet", "--help"}) {
            EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
        }
    }
}

// A card that fails the identity check, is missing or has no zone table:
// a clear line on standard error and exit status 1, nothing recorded. A
// card that fails the identity check is told by the field that differs,
// the card's text against the library's, and what makes a card that
// passes: the library's identity in the file format reads.
TEST(VokrecCardTest, CardFailuresEndWithStatusOne) {
    struct Case {
        const char *what;
        uint64_t card_bytes;
        bool format;
        const char *ini;  // null: no identity file
        bool clear_zone_table;
        const char *line;  // after "vokrec: "; %1$s the card's path, %2$s the identity file's
    };
    const Case cases[] = {
        {"no card", 0, false, kIdentityIni, false, "no card at %1$s"},
        {"blank card", kProgramCardBytes, false, kIdentityIni, false,
         "the card at %1$s failed the identity check: name \"\" on the card, \"VOK_STORAGE\" in "
         "the library; to record on it, put the library's identity in section [vok] of %2$s, "
         "the file vokctl format takes the card's identity from, and format the card with "
         "vokctl format"},
        {"formatted without the identity file", kProgramCardBytes, true, nullptr, false,
         "the card at %1$s failed the identity check: company \"\" on the card, "
         "\"Default_Company\" in the library; to record on it, put the library's identity in "
         "section [vok] of %2$s (missing now), the file vokctl format takes the card's identity "
         "from, and format the card with vokctl format"},
        {"another unit's card", kProgramCardBytes, true,
         "[vok]\ncompany=Default_Company\ndate=Default_Day\nmodel=Other\n", false,
         "the card at %1$s failed the identity check: model \"Other\" on the card, "
         "\"Default_Model\" in the library; to record on it, put the library's identity in "
         "section [vok] of %2$s, the file vokctl format takes the card's identity from, and "
         "format the card with vokctl format"},
        {"no zone table", kProgramCardBytes, true, kIdentityIni, true,
         "the card at %1$s: ZoneTable damaged: its magic is 0x00000000, not 0xabcdabcd; no zone "
         "can be read by it; export what can be read, then run vokctl format; nothing was "
         "recorded"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HostRoot root(c.card_bytes);
        if (c.ini != nullptr) root.Write_File("root/bbox_base.ini", c.ini);
        if (c.format) {
            ASSERT_EQ(Run_Vokctl(root, {"format"}).status, 0);
        }
        if (c.clear_zone_table) {
            const std::vector<uint8_t> zero(512, 0);
            root.Write_Card(uint64_t{layout::kZoneTableSector} * 512, zero.data(), zero.size());
        }
        RunResult r = Run_Vokrec(root, {"--start", "2025-01-01 00:00:00", "--seconds", "1"});
        EXPECT_EQ(r.status, 1) << r.out;
        char line[1024];
        std::snprintf(line, sizeof line, c.line, root.Card().c_str(),
                      root.Path("root/bbox_base.ini").c_str());
        ASSERT_FALSE(r.Lines().empty());
        EXPECT_EQ(r.Lines().back(), std::string("vokrec: ") + line) << r.out;
        EXPECT_TRUE(Lines_Starting(r, "vokrec: done").empty());
        RunResult usage = Run_Vokrec(root, {"--usage"});
        EXPECT_EQ(usage.status, 1) << usage.out;
        EXPECT_EQ(usage.Lines().back(), std::string("vokrec: ") + line) << usage.out;
    }
}

}  // namespace
}  // namespace vok
