// The power-cut sweep: recording workloads cut by a power loss after every
// card write, with the unflushed writes landing in any subset and torn at
// every sector boundary; after each cut the next start (identity check,
// engine start with recovery, listing, playback, one more file) must find
// every durable GOP and resume right behind the newest one.
//
// The CI size sweeps every in-order cut and the subsets and torn writes of
// every fourth flush epoch; VOK_POWERCUT_LONG=1 (scripts/powercut.sh
// --long) sweeps every subset of every epoch, and the wrapping workloads
// run four times as many files.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/capture.h"
#include "tests/support/engine_card.h"
#include "tests/support/powercut.h"
#include "vok/records/coding.h"
#include "vok/records/layout.h"
#include "vok/records/records.h"

namespace vok::test::powercut {
namespace {

std::string Name(uint8_t mode, int n) {
    static const char *const kPrefix[] = {"EVENT_", "REC_", "PARK_", "MANUAL_"};
    char digits[32];
    std::snprintf(digits, sizeof digits, "2026%04d_%06d", 1216 + n / 1000, n % 1000);
    return std::string(kPrefix[mode]) + digits;
}

uint32_t Zone_Start(const MemCard &card, uint8_t mode) {
    auto b = card.Get(uint64_t{layout::kZoneTableSector} * 512, ZoneTable::kSize);
    return Zone_Table_Start(
        Decode_Zone_Table(std::span<const uint8_t, ZoneTable::kSize>(b.data(), b.size())), mode);
}

// Shrinks the zone of mode to sectors, from its own start.
void Shrink(MemCard &card, uint8_t mode, uint32_t sectors) {
    const uint32_t start = Zone_Start(card, mode);
    Set_Zone(card, mode, start, start + sectors);
}

// The camera's packets with a sound packet (counted in bytes only) on
// track 1 behind each of its key frames.
std::vector<SentPacket> With_Sound(std::vector<SentPacket> packets) {
    std::vector<SentPacket> out;
    for (const SentPacket &p : packets) {
        out.push_back(p);
        if (p.track == 1 && p.p_type == 1) {
            out.push_back({1, 1, 0, p.aux1 + 100000, 0,
                           std::vector<uint8_t>(64, static_cast<uint8_t>(p.aux1))});
        }
    }
    return out;
}

// Several files on two streams, across two processes.
const Workload kTwoStreams = {
    "two_streams",
    1,
    [](MemCard &card) {
        Shrink(card, 0, 400);
        Shrink(card, 1, 400);
    },
    [](Session &s) {
        s.Boot();
        s.Record(1, Name(1, 1), Camera_Packets(4, 1, 11));
        s.Record(0, Name(0, 1), Camera_Packets(3, 1, 12));
        s.Record(1, Name(1, 2), Camera_Packets(7, 1, 13));
        s.Record(0, Name(0, 2), Camera_Packets(2, 1, 14));
        s.Shutdown();
        s.Boot();
        s.Record(0, Name(0, 3), Camera_Packets(4, 1, 15));
        s.Record(1, Name(1, 3), With_Sound(Camera_Packets(6, 1, 16)));
    },
};

// A file cut mid-way by a power loss (longer than recovery's 60-GOP cap),
// repaired by the next start, then more files and another cut file.
const Workload kCutFile = {
    "cut_file",
    1,
    [](MemCard &card) { Shrink(card, 1, 600); },
    [](Session &s) {
        s.Boot();
        s.Record(1, Name(1, 1), Camera_Packets(4, 1, 21));
        s.Start(1, Name(1, 2));
        s.Send(1, With_Sound(Camera_Packets(64, 1, 22)));
        s.Power_Off();
        s.Boot();
        s.Record(1, Name(1, 3), Camera_Packets(3, 1, 23));
        s.Start(1, Name(1, 4));
        s.Send(1, With_Sound(Camera_Packets(5, 1, 24)));
    },
};

// A stream whose small zone wraps more than twice, with a restart between.
const Workload kWrap = {
    "wrap",
    2,
    [](MemCard &card) { Shrink(card, 2, 120); },
    [](Session &s) {
        s.Boot();
        const int n = 20 * s.Scale();
        for (int f = 1; f <= n; f++) s.Record(2, Name(2, f), Camera_Packets(3, 1, 300 + f));
        s.Shutdown();
        s.Boot();
        for (int f = n + 1; f <= 2 * n; f++) {
            s.Record(2, Name(2, f), Camera_Packets(2 + f % 3, 1, 300 + f));
        }
    },
};

// Deletions between recordings on two streams.
const Workload kDelete = {
    "delete",
    0,
    [](MemCard &card) {
        Shrink(card, 0, 300);
        Shrink(card, 3, 300);
    },
    [](Session &s) {
        s.Boot();
        for (int f = 1; f <= 5; f++) s.Record(0, Name(0, f), Camera_Packets(3, 1, 400 + f));
        s.Delete(0, Name(0, 3));
        s.Record(3, Name(3, 1), Camera_Packets(3, 1, 410));
        s.Delete(0, Name(0, 5));
        s.Record(0, Name(0, 6), Camera_Packets(4, 1, 411));
    },
};

// A zone that spans an absolute 200,000-sector boundary: the block index
// gets an entry in the middle of the zone, which the position search starts
// from until the wrap writes the zone start into the slot again.
const Workload kIndex = {
    "index",
    3,
    [](MemCard &card) {
        const uint32_t boundary = (Zone_Start(card, 3) / 200000 + 1) * 200000;
        Set_Zone(card, 3, boundary - 50, boundary + 40);
    },
    [](Session &s) {
        s.Boot();
        for (int f = 1; f <= 24 * s.Scale(); f++) {
            s.Record(3, Name(3, f), Camera_Packets(2 + f % 2, 1, 500 + f));
        }
    },
};

// A file longer than its zone, recorded over its own beginning, then more
// files.
const Workload kLongFile = {
    "long_file",
    1,
    [](MemCard &card) { Shrink(card, 1, 100); },
    [](Session &s) {
        s.Boot();
        s.Record(1, Name(1, 1), Camera_Packets(3, 1, 601));
        s.Record(1, Name(1, 2), Camera_Packets(70, 1, 602));
        s.Record(1, Name(1, 3), Camera_Packets(3, 1, 603));
        s.Start(1, Name(1, 4));
        s.Send(1, Camera_Packets(60, 1, 604));
    },
};

class PowerCutTest : public test::CardTest,
                     public ::testing::WithParamInterface<const Workload *> {};

TEST_P(PowerCutTest, EveryCrashStateKeepsWhatWasDurable) {
    const Workload &w = *GetParam();
    const SweepResult r = Sweep(w, Size_From_Env());
    ASSERT_EQ(r.setup_error, "") << w.name;
    std::printf("%s\n", Summary_Line(w.name, r).c_str());
    std::fflush(stdout);
    EXPECT_GT(r.cut_points, 0u);
    EXPECT_GE(r.crash_states, r.cut_points);
    for (const std::string &m : r.messages) ADD_FAILURE() << w.name << ": " << m;
    EXPECT_EQ(r.failures, 0u) << w.name;
}

INSTANTIATE_TEST_SUITE_P(Workloads, PowerCutTest,
                         ::testing::Values(&kTwoStreams, &kCutFile, &kWrap, &kDelete, &kIndex,
                                           &kLongFile),
                         [](const ::testing::TestParamInfo<const Workload *> &info) {
                             return info.param->name;
                         });

}  // namespace
}  // namespace vok::test::powercut
