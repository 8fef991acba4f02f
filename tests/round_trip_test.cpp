// Round trips through the recorder's C interface on a formatted in-memory
// card: files recorded in one process are found, listed and played back
// packet for packet in the next; streams resume where they stopped; a cut
// file is repaired; streams and readers share T_Edata without losing or
// mixing packets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/alloc_count.h"
#include "tests/support/engine_card.h"
#include "vok/card/io.h"
#include "vok/chain/stream_state.h"
#include "vok/engine/engine.h"
#include "vok/readers/reader.h"
#include "vok/vok.h"

namespace vok {
namespace {

using test::Camera_Packets;
using test::Capture_Stdout;
using test::Entry_At;
using test::Header_At;
using test::Media_Of;
using test::Play_From;
using test::SentPacket;

// A file name in the pattern of each stream.
std::string Name(uint8_t mode, int n) {
    static const char *const kPrefix[] = {"EVENT_", "REC_", "PARK_", "MANUAL_"};
    char digits[32];
    std::snprintf(digits, sizeof digits, "2026%04d_%06d", 1216 + n / 1000, n % 1000);
    return std::string(kPrefix[mode]) + digits;
}

// Where a stream goes on: what the recorder holds, or what T_Init found.
struct Resume {
    uint32_t start_code, p_pos, c_pos, list;
    uint8_t wrap;
    bool operator==(const Resume &) const = default;
};

Resume Resume_Of(uint8_t mode) {
    const GopHeader &g = Streams_State().T_ENC[mode].my_gop;
    return {g.start_code, g.p_pos, g.c_pos, g.list, g.wrap};
}

std::vector<SentPacket> Prefix(const std::vector<SentPacket> &v, size_t n) {
    return {v.begin(), v.begin() + static_cast<long>(std::min(n, v.size()))};
}

class RoundTripTest : public test::EngineTest {
  protected:
    // Ends the recorder's process cleanly (the last end marker written)
    // and starts the next one, with the engine started and recovery on.
    void Next_Process() {
        Capture_Stdout([] { Free_T_Edata(); });
        Restart();
        EXPECT_TRUE(Init());
    }
    // Plays the file found by name.
    test::Playback Play(uint8_t mode, const std::string &name) {
        test::Playback p;
        Capture_Stdout([&] {
            const uint32_t pos = Find_File_Start(mode, name.c_str());
            EXPECT_NE(pos, 0u) << name;
            p = Play_From(mode, pos);
        });
        return p;
    }
    struct Listed {
        std::string name;
        ListItem item;
        uint32_t slot;
    };
    std::vector<Listed> List(uint8_t mode) {
        std::vector<Listed> out;
        Capture_Stdout([&] {
            const uint32_t n = Get_File_List(mode);
            std::vector<char[40]> names(n);
            std::vector<ListItem> items(n);
            std::vector<uint32_t> slots(n);
            const uint32_t got = Read_File_List(mode, n, names.data(), items.data(), slots.data());
            for (uint32_t i = 0; i < got; i++) {
                out.push_back({std::string(names[i], strnlen(names[i], 40)), items[i], slots[i]});
            }
        });
        return out;
    }
};

TEST_F(RoundTripTest, FilesOnAllFourStreams) {
    bool checked = false;
    Capture_Stdout([&] { checked = T_Check(); });
    ASSERT_TRUE(checked);
    ASSERT_TRUE(Init());
    std::vector<std::vector<SentPacket>> sent(4);
    F_INFO info{};
    info.frame_rate[0] = 3;
    for (uint8_t m = 0; m < 4; m++) {
        sent[m] = Camera_Packets(4 + m, 2, 100 + m);
        Capture_Stdout([&] {
            Set_File_Info(info);
            ASSERT_TRUE(test::Record_File(m, Name(m, 1), sent[m]));
        });
    }
    Next_Process();
    for (uint8_t m = 0; m < 4; m++) {
        test::Playback p = Play(m, Name(m, 1));
        EXPECT_EQ(p.end_code, 2) << int(m);
        EXPECT_EQ(Media_Of(p.packets), sent[m]) << int(m);
        auto listed = List(m);
        ASSERT_EQ(listed.size(), 1u) << int(m);
        EXPECT_EQ(listed[0].name, Name(m, 1));
        EXPECT_EQ(listed[0].slot, 0u);
        const ListEntry e = Entry_At(card_, m, 0);
        EXPECT_EQ(e.frame[0], 3 * (4 + m));
        EXPECT_EQ(listed[0].item.total_size, e.size[0] + e.size[1]);
        EXPECT_EQ(listed[0].item.duration, e.frame[0] / 3u);
    }
}

// A new process resumes every stream right behind its newest GOP, with the
// file code, the file count and the wrap state the recorder left.
TEST_F(RoundTripTest, ANewProcessResumesTheChain) {
    ASSERT_TRUE(Init());
    constexpr uint8_t kMode = 1;
    auto first = Camera_Packets(6, 2, 1);
    auto second = Camera_Packets(6, 2, 2);
    Capture_Stdout([&] { ASSERT_TRUE(test::Record_File(kMode, Name(kMode, 1), first)); });
    Capture_Stdout([] { Free_T_Edata(); });
    const Resume left = Resume_Of(kMode);
    EXPECT_EQ(left.list, 1u);
    Restart();
    ASSERT_TRUE(Init());
    EXPECT_EQ(Resume_Of(kMode), left);

    Capture_Stdout([&] { ASSERT_TRUE(test::Record_File(kMode, Name(kMode, 2), second)); });
    const ListEntry e = Entry_At(card_, kMode, 1);
    EXPECT_EQ(e.start_pos, left.c_pos);
    EXPECT_EQ(e.start_code, kStartCodeBase + 2);
    EXPECT_EQ(Header_At(card_, left.c_pos).p_pos, left.p_pos) << "the chain links across processes";
    Next_Process();
    EXPECT_EQ(Media_Of(Play(kMode, Name(kMode, 1)).packets), first);
    EXPECT_EQ(Media_Of(Play(kMode, Name(kMode, 2)).packets), second);
    auto listed = List(kMode);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, Name(kMode, 2)) << "newest first";
    EXPECT_EQ(listed[1].name, Name(kMode, 1));
}

// One stopped and one cut file on one card: the next start repairs the cut
// one, whose counts then cover exactly the GOPs that reached the card.
TEST_F(RoundTripTest, AStoppedAndACutFile) {
    ASSERT_TRUE(Init());
    constexpr uint8_t kMode = 0;
    auto stopped = Camera_Packets(5, 3, 7);
    auto cut = Camera_Packets(8, 3, 8);
    Capture_Stdout([&] {
        ASSERT_TRUE(test::Record_File(kMode, Name(kMode, 1), stopped));
        ASSERT_TRUE(T_Start(kMode, Name(kMode, 2).c_str()));
        ASSERT_TRUE(test::Send(kMode, cut));
    });
    // Power lost: the last GOP of the cut file was still in T_Edata.
    const size_t per_gop = cut.size() / 8;
    const auto reached = Prefix(cut, 7 * per_gop);
    Restart();
    ASSERT_TRUE(Init());
    const ListEntry e = Entry_At(card_, kMode, 1);
    uint32_t frames[2] = {}, bytes[2] = {};
    for (const SentPacket &p : reached) {
        if (p.track > 1) continue;
        frames[p.track]++;
        bytes[p.track] += static_cast<uint32_t>(p.payload.size()) + 20;
    }
    EXPECT_EQ(e.frame[0], frames[0]);
    EXPECT_EQ(e.frame[1], frames[1]);
    EXPECT_EQ(e.size[0], bytes[0]);
    EXPECT_EQ(e.size[1], bytes[1]);
    EXPECT_EQ(Entry_At(card_, kMode, 0).frame[0], 5 * 4) << "the stopped file is left alone";

    test::Playback p = Play(kMode, Name(kMode, 2));
    EXPECT_EQ(Media_Of(p.packets), reached);
    EXPECT_EQ(p.end_code, 2);
    auto listed = List(kMode);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, Name(kMode, 2));
    // Recording goes on right behind the cut file's last GOP.
    auto after = Camera_Packets(3, 1, 9);
    Capture_Stdout([&] { ASSERT_TRUE(test::Record_File(kMode, Name(kMode, 3), after)); });
    Next_Process();
    EXPECT_EQ(Media_Of(Play(kMode, Name(kMode, 2)).packets), reached);
    EXPECT_EQ(Prefix(Media_Of(Play(kMode, Name(kMode, 3)).packets), after.size()), after);
}

// Playback follows the chain into the next file until the sixth GOP loaded
// since the seek; from there a GOP of another file ends the record.
TEST_F(RoundTripTest, PlaybackEndsAtAnotherFileFromTheSixthGop) {
    ASSERT_TRUE(Init());
    constexpr uint8_t kMode = 1;
    auto short_file = Camera_Packets(3, 1, 21);
    auto long_file = Camera_Packets(9, 1, 22);
    Capture_Stdout([&] {
        ASSERT_TRUE(test::Record_File(kMode, Name(kMode, 1), short_file));
        ASSERT_TRUE(test::Record_File(kMode, Name(kMode, 2), long_file));
        ASSERT_TRUE(test::Record_File(kMode, Name(kMode, 3), Camera_Packets(3, 1, 23)));
    });
    Next_Process();
    // Loaded: three GOPs of the short file, the marker GOP (already with
    // the next file's code), the next file's first GOP, then its second:
    // the sixth, where the record ends.
    test::Playback p = Play(kMode, Name(kMode, 1));
    EXPECT_EQ(p.end_code, 2);
    const size_t per_gop = long_file.size() / 9;
    auto expected = short_file;
    auto head = Prefix(long_file, per_gop);
    expected.insert(expected.end(), head.begin(), head.end());
    EXPECT_EQ(Media_Of(p.packets), expected);

    // A file of more than five GOPs ends at the marker GOP behind it.
    test::Playback q = Play(kMode, Name(kMode, 2));
    EXPECT_EQ(q.end_code, 2);
    EXPECT_EQ(Media_Of(q.packets), long_file);
    const uint32_t start = Find_File_Start(kMode, Name(kMode, 2).c_str());
    std::string out = Capture_Stdout([&] { Play_From(kMode, start); });
    EXPECT_NE(out.find(" T_DEC.file_code = 0xa5a5a502, T_DEC.my_gop.start_code = 0xa5a5a503,  \n"),
              std::string::npos)
        << out;
}

// A stream whose small zone has wrapped many times: the listing shows the
// newest files, newest first, and every listed file but the oldest still
// plays back whole; a new process resumes where the recorder stopped.
TEST_F(RoundTripTest, AWrappedStreamListsItsLiveFiles) {
    constexpr uint8_t kMode = 2;
    auto table = card_.Get(uint64_t{layout::kZoneTableSector} * 512, ZoneTable::kSize);
    const uint32_t start =
        Decode_Zone_Table(std::span<const uint8_t, ZoneTable::kSize>(table.data(), table.size()))
            .parking_start;
    test::Set_Zone(card_, kMode, start, start + 250);
    ASSERT_TRUE(Init());
    std::vector<std::vector<SentPacket>> sent;
    for (int f = 0; f < 60; f++) {
        sent.push_back(Camera_Packets(4, 1, 300 + f));
        Capture_Stdout([&] { ASSERT_TRUE(test::Record_File(kMode, Name(kMode, f), sent.back())); });
    }
    EXPECT_EQ(Streams_State().T_ENC[kMode].my_gop.wrap, 1);
    Capture_Stdout([] { Free_T_Edata(); });
    const Resume left = Resume_Of(kMode);
    Restart();
    ASSERT_TRUE(Init());
    EXPECT_EQ(Resume_Of(kMode), left);

    auto listed = List(kMode);
    ASSERT_GE(listed.size(), 5u);
    ASSERT_LT(listed.size(), 60u);
    for (size_t i = 0; i < listed.size(); i++) {
        const int f = 59 - static_cast<int>(i);
        EXPECT_EQ(listed[i].name, Name(kMode, f)) << i;
        if (i + 1 == listed.size()) break;  // the oldest listed may be partly overwritten
        auto media = Media_Of(Play(kMode, Name(kMode, f)).packets);
        EXPECT_EQ(Prefix(media, sent[f].size()), sent[f]) << Name(kMode, f);
    }
}

// Stop, play back, start, record: the reader takes T_Edata only after the
// end marker waiting in it reached the card.
TEST_F(RoundTripTest, PlaybackBetweenFilesKeepsTheRecordersPackets) {
    ASSERT_TRUE(Init());
    constexpr uint8_t kMode = 3;
    auto first = Camera_Packets(7, 2, 31);
    auto second = Camera_Packets(7, 2, 32);
    Capture_Stdout([&] { ASSERT_TRUE(test::Record_File(kMode, Name(kMode, 1), first)); });
    const uint32_t marker_at = Streams_State().T_ENC[kMode].my_gop.c_pos;
    EXPECT_EQ(Media_Of(Play(kMode, Name(kMode, 1)).packets), first);
    GopHeader m = Header_At(card_, marker_at);
    ASSERT_TRUE(Is_Gop_Header_At(m, marker_at));
    EXPECT_EQ(m.data_size, 21u);
    Capture_Stdout([&] { ASSERT_TRUE(test::Record_File(kMode, Name(kMode, 2), second)); });
    EXPECT_EQ(Entry_At(card_, kMode, 1).start_pos, m.n_pos);
    Next_Process();
    EXPECT_EQ(Media_Of(Play(kMode, Name(kMode, 1)).packets), first);
    EXPECT_EQ(Media_Of(Play(kMode, Name(kMode, 2)).packets), second);
}

// A file on stream 1, then one on stream 0 in the same process: stream 1's
// end marker goes into stream 1's chain, never into stream 0's GOP.
TEST_F(RoundTripTest, StreamsTakeTurnsWithoutMixingPackets) {
    ASSERT_TRUE(Init());
    auto normal = Camera_Packets(6, 1, 41);
    auto event = Camera_Packets(6, 1, 42);
    Capture_Stdout([&] {
        ASSERT_TRUE(test::Record_File(1, Name(1, 1), normal));
        ASSERT_TRUE(test::Record_File(0, Name(0, 1), event));
    });
    Next_Process();
    test::Playback ev = Play(0, Name(0, 1));
    EXPECT_EQ(Media_Of(ev.packets), event);
    ASSERT_FALSE(ev.packets.empty());
    EXPECT_NE(ev.packets.front().f_type, 0) << "stream 1's marker must not open stream 0's file";
    test::Playback nr = Play(1, Name(1, 1));
    EXPECT_EQ(Media_Of(nr.packets), normal);
    ASSERT_FALSE(nr.packets.empty());
    // Stream 1's chain ends with its marker GOP, in its own zone.
    const Resume r1 = Resume_Of(1);
    GopHeader last = Header_At(card_, r1.p_pos);
    EXPECT_EQ(last.data_size, 21u);
    EXPECT_GE(r1.p_pos, Zone_State().zone_start[1]);
    EXPECT_LT(r1.p_pos, Zone_State().zone_stop[1]);
}

// Playback reads each GOP in one transfer besides its 48-byte header.
TEST_F(RoundTripTest, PlaybackReadsEachGopOnce) {
    ASSERT_TRUE(Init());
    auto packets = Camera_Packets(10, 5, 51, 3000);
    Capture_Stdout([&] { ASSERT_TRUE(test::Record_File(1, Name(1, 1), packets)); });
    Next_Process();
    const uint32_t start = Find_File_Start(1, Name(1, 1).c_str());
    card_.Start_Log();
    test::Playback p;
    Capture_Stdout([&] { p = Play_From(1, start); });
    EXPECT_EQ(Media_Of(p.packets), packets);
    const int reads = card_.reads;

    // Playing it again allocates nothing per packet or per GOP.
    std::vector<uint8_t> buf(1 << 20);
    int delivered = 0;
    Capture_Stdout([&] {
        ASSERT_EQ(T_PB_Seek(1, start), 1);
        const size_t before = test::Allocations();
        for (int i = 0; i < 10000; i++) {
            uint8_t track, f_type, p_type;
            uint32_t size = static_cast<uint32_t>(buf.size()), aux1;
            if (T_PB_Read(&track, &f_type, &p_type, &size, buf.data(), &aux1) != 0) break;
            delivered += size > 0;
        }
        EXPECT_EQ(test::Allocations(), before);
    });
    EXPECT_GT(delivered, static_cast<int>(packets.size()));
    card_.reads = reads;
    // The seek, then per loaded GOP its header and the whole GOP: the ten
    // GOPs of the file and its marker GOP; the zeroed header behind them
    // ends the record.
    EXPECT_EQ(card_.reads, 1 + 2 * 11 + 1);
    EXPECT_EQ(card_.writes, 0);
}

}  // namespace
}  // namespace vok
