// Reader handles (T_Reader_*): on recorded files they hand out exactly the
// packets the playback (T_PB_Read) delivers; on damaged chains they end
// and pass over where the playback does; failed and short transfers end a
// walk without a wrong byte; a GOP costs one transfer; a file being
// recorded is read up to its newest GOP on the card and then further; and
// readers on several threads beside the recorder (run under
// ThreadSanitizer, label tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/cli.h"
#include "tests/support/engine_card.h"
#include "tests/support/gop_chain.h"
#include "vok/chain/stream_state.h"
#include "vok/maint/identity.h"
#include "vok/records/records.h"
#include "vok/vok.h"

namespace vok {
namespace {

using test::Bytes;
using test::Capture_Stdout;
using test::Join;
using test::Put_Chain;
using test::Put_Chain_After;
using test::Put_Gop;
using test::SentPacket;

constexpr uint8_t kMode = 1;

// What a reader handed out, and how its walk ended.
struct Walk {
    std::vector<SentPacket> packets;
    int end = -1;  // VOK_READER_END or VOK_READER_FAILED; -1 when the bound was reached
    uint32_t gops = 0;
    uint32_t passed = 0;
    uint32_t transfers = 0;
    bool pointers_inside = true;  // every packet's bytes lay inside the GOP just loaded
};

Walk Walk_Reader(T_Reader &r, int max_gops = 100000) {
    Walk w;
    for (int i = 0; i < max_gops; i++) {
        const int g = T_Reader_Next_Gop(&r);
        if (g != VOK_READER_OK) {
            w.end = g;
            break;
        }
        w.gops++;
        T_Packet p{};
        int rc = 0;
        while ((rc = T_Reader_Next_Packet(&r, &p)) == VOK_READER_OK) {
            w.packets.push_back({p.track, p.f_type, p.p_type, p.aux1, 0,
                                 std::vector<uint8_t>(p.data, p.data + p.length)});
        }
        EXPECT_EQ(rc, VOK_READER_GOP_DONE);
    }
    w.passed = T_Reader_Passed_Over(&r);
    w.transfers = T_Reader_Transfers(&r);
    return w;
}

// A reader's walk from the GOP at pos, closed afterwards.
Walk Read_From(uint8_t mode, uint32_t pos, uint8_t *buf = nullptr, uint32_t cap = 0) {
    T_Reader r{};
    if (buf != nullptr) {
        EXPECT_EQ(T_Reader_Use_Buffer(&r, buf, cap), 1);
    }
    if (T_Reader_Open_At(&r, mode, pos) != 1) return {};
    Walk w = Walk_Reader(r);
    T_Reader_Close(&r);
    return w;
}

// Packets of a camera file with every kind the recorder stores: both video
// tracks, GPS, G-sensor records (gathered into the block T_Stop writes)
// and user data.
std::vector<SentPacket> Full_File(int gops, uint32_t seed) {
    std::vector<SentPacket> p = test::Camera_Packets(gops, 4, seed, 900);
    std::vector<SentPacket> out;
    for (size_t i = 0; i < p.size(); i++) {
        out.push_back(p[i]);
        if (i % 7 == 3) {
            out.push_back({3, 1, 0, static_cast<uint32_t>(i), 0,
                           std::vector<uint8_t>(15, static_cast<uint8_t>(i))});
        }
        if (i == p.size() / 2) {
            out.push_back({0, 0, 4, 77, 0, std::vector<uint8_t>(300, 0x55)});
        }
    }
    return out;
}

class GopReaderTest : public test::EngineTest {};

// Card handles open now; the playback's stays open for the process, so the
// tests compare what the readers leave open against what was open before.
int Open_Handles(const test::MemCard &card) { return card.opens - card.closes; }

// ---------------------------------------------------------------------------
// Recorded files.

TEST_F(GopReaderTest, AReaderHandsOutThePlaybacksPacketsByteForByte) {
    std::vector<std::vector<SentPacket>> files = {Full_File(40, 1), Full_File(3, 2),
                                                  Full_File(12, 3)};
    const char *names[] = {"REC_20261216_120000", "REC_20261216_120100", "REC_20261216_120200"};
    ASSERT_TRUE(Init());
    Capture_Stdout([&] {
        for (size_t i = 0; i < files.size(); i++) {
            ASSERT_TRUE(test::Record_File(kMode, names[i], files[i]));
        }
    });
    const int handles = Open_Handles(card_);
    int played_handles = 0;
    for (size_t i = 0; i < files.size(); i++) {
        SCOPED_TRACE(names[i]);
        const uint32_t pos = Find_File_Start(kMode, names[i]);
        ASSERT_NE(pos, 0u);
        test::Playback played;
        Capture_Stdout([&] { played = test::Play_From(kMode, pos); });
        if (i == 0) played_handles = Open_Handles(card_) - handles;  // the playback's own
        T_Reader r{};
        ASSERT_EQ(T_Reader_Open(&r, kMode, names[i]), VOK_FILE_ON_CARD);
        const Walk w = Walk_Reader(r);
        EXPECT_EQ(T_Reader_Gop_Index(&r), w.gops);
        T_Reader_Close(&r);
        EXPECT_EQ(w.end, played.end_code);
        EXPECT_EQ(w.passed, 0u);
        ASSERT_EQ(w.packets.size(), played.packets.size());
        EXPECT_TRUE(w.packets == played.packets);
        // Every kind the recorder stores came back: the media as sent.
        EXPECT_EQ(test::Media_Of(w.packets), test::Media_Of(files[i]));
        bool gsensor_block = false, user = false;
        for (const SentPacket &p : w.packets) {
            gsensor_block |= p.f_type == 0 && p.p_type == 0 && p.payload.size() == kGsenBlockSize;
            user |= p.f_type == 0 && p.p_type == 4 && p.aux1 == 77;
        }
        EXPECT_TRUE(gsensor_block);
        EXPECT_TRUE(user);
    }
    EXPECT_EQ(Open_Handles(card_), handles + played_handles);
    EXPECT_EQ(card_.bad_handle_uses, 0);
}

TEST_F(GopReaderTest, EachGopIsOneTransferAndThePositionsAreTheChains) {
    const std::vector<SentPacket> sent = test::Camera_Packets(30, 4, 9, 2000);
    ASSERT_TRUE(Init());
    Capture_Stdout([&] { ASSERT_TRUE(test::Record_File(kMode, "REC_20261216_120000", sent)); });
    const uint32_t start = Find_File_Start(kMode, "REC_20261216_120000");
    const int handles = Open_Handles(card_);
    T_Reader r{};
    ASSERT_EQ(T_Reader_Open_At(&r, kMode, start), 1);
    EXPECT_EQ(T_Reader_Gop_Pos(&r), 0u);  // nothing loaded yet
    uint32_t expect = start;
    std::vector<uint32_t> positions;
    while (T_Reader_Next_Gop(&r) == VOK_READER_OK) {
        const GopHeader h = test::Header_At(card_, expect);
        EXPECT_EQ(T_Reader_Gop_Pos(&r), expect);
        EXPECT_EQ(T_Reader_Gop_Bytes(&r), h.data_size);
        EXPECT_EQ(T_Reader_Gop_Index(&r), positions.size() + 1);
        positions.push_back(expect);
        expect = h.n_pos;
    }
    ASSERT_GE(positions.size(), 30u);
    // One transfer per GOP, and one for the zeroed header that ends the
    // chain (read ahead with the last GOP, but looked at again).
    EXPECT_LE(T_Reader_Transfers(&r), positions.size() + 2);
    // A walk begun at a GOP of the middle goes on from there.
    T_Reader again{};
    ASSERT_EQ(T_Reader_Open_At(&again, kMode, positions[10]), 1);
    ASSERT_EQ(T_Reader_Next_Gop(&again), VOK_READER_OK);
    EXPECT_EQ(T_Reader_Gop_Pos(&again), positions[10]);
    T_Reader_Close(&again);
    T_Reader_Close(&r);
    EXPECT_EQ(Open_Handles(card_), handles);
}

TEST_F(GopReaderTest, OpenByNameTellsWhatTheLookupFound) {
    ASSERT_TRUE(Init());
    Capture_Stdout([&] {
        ASSERT_TRUE(test::Record_File(kMode, "REC_20261216_120000", test::Camera_Packets(3, 2, 4)));
    });
    const int handles = Open_Handles(card_);  // the recorder's
    T_Reader r{};
    EXPECT_EQ(T_Reader_Open(&r, kMode, "REC_20261216_999999"), VOK_FILE_NOT_FOUND);
    EXPECT_EQ(T_Reader_Next_Gop(&r), VOK_READER_FAILED);  // closed
    EXPECT_EQ(T_Reader_Open(&r, kMode, nullptr), VOK_FILE_NOT_FOUND);
    EXPECT_EQ(T_Reader_Open(&r, 7, "REC"), VOK_FILE_NOT_FOUND);
    EXPECT_EQ(T_Reader_Open(nullptr, kMode, "REC"), -1);
    EXPECT_EQ(T_Reader_Open_At(&r, kMode, 0), 0);
    EXPECT_EQ(T_Reader_Open_At(&r, 4, 500000), 0);
    Identity_State().check_mark = 0;
    EXPECT_EQ(T_Reader_Open(&r, kMode, "REC_20261216_120000"), -1);
    EXPECT_EQ(T_Reader_Open(&r, kMode, "REC_20261216_999999"), -1);
    EXPECT_EQ(T_Reader_Open_At(&r, kMode, 500000), 0);
    Identity_State().check_mark = kCheckMarkSet;
    card_.fail_open = true;
    EXPECT_EQ(T_Reader_Open_At(&r, kMode, 500000), 0);
    card_.fail_open = false;
    // A handle whose bytes were never set counts as closed.
    T_Reader junk;
    std::memset(&junk, 0xA7, sizeof junk);
    EXPECT_EQ(T_Reader_Next_Gop(&junk), VOK_READER_FAILED);
    EXPECT_EQ(T_Reader_Open(&junk, kMode, "REC_20261216_120000"), VOK_FILE_ON_CARD);
    EXPECT_EQ(T_Reader_Next_Gop(&junk), VOK_READER_OK);
    // Moved to another walk, it keeps its card handle.
    const int open_now = Open_Handles(card_);
    EXPECT_EQ(T_Reader_Open(&junk, kMode, "REC_20261216_120000"), VOK_FILE_ON_CARD);
    EXPECT_EQ(Open_Handles(card_), open_now);
    T_Reader_Close(&junk);
    T_Reader_Close(&junk);  // twice: nothing
    T_Reader_Close(nullptr);
    T_Packet p{};
    EXPECT_EQ(T_Reader_Next_Packet(&junk, &p), VOK_READER_FAILED);
    EXPECT_EQ(Open_Handles(card_), handles);
    EXPECT_EQ(card_.bad_handle_uses, 0);
}

// ---------------------------------------------------------------------------
// Hand-built chains, damaged: the reader ends, hands out and passes over
// exactly what the playback does.

constexpr uint32_t kFile = 500000;
constexpr uint32_t kCodeA = 0xA5A5A501;
constexpr uint32_t kCodeB = 0xA5A5A502;
constexpr uint32_t kLimit = 1 << 16;  // the playback's packet-data limit here

Bytes Pkt(uint32_t aux1, uint32_t length = 400, uint8_t track = 0, uint8_t f_type = 2,
          uint8_t p_type = 0, uint32_t marker = kPacketMarker) {
    return test::Packet(track, f_type, p_type, length, static_cast<uint8_t>(aux1), aux1, marker);
}

std::vector<Bytes> Gops(int n, uint32_t first_aux) {
    std::vector<Bytes> g;
    for (int i = 0; i < n; i++) {
        const uint32_t a = first_aux + static_cast<uint32_t>(i) * 10;
        g.push_back(Join({Pkt(a), Pkt(a + 1, 100, 1), Pkt(a + 2, 64, 2, 1)}));
    }
    return g;
}

struct DamageCase {
    const char *name;
    void (*build)(test::MemCard &card);
    int end;             // how both walks end
    uint32_t passed;     // what both pass over
    size_t min_packets;  // packets handed out at least
};

void Clean(test::MemCard &c) { Put_Chain(c, kFile, kCodeA, Gops(8, 0)); }

void Looped(test::MemCard &c) {
    // The fifth GOP links back to the second.
    const test::Chain ch = Put_Chain(c, kFile, kCodeA, Gops(6, 0));
    GopHeader h = test::Header_At(c, ch.pos[4]);
    h.n_pos = ch.pos[1];
    Put_Gop(c, ch.pos[4], h, {});
}

void Looped_Onto_Itself(test::MemCard &c) {
    // A GOP that links to a copy of itself further on, which links back:
    // headers that each name their own sector and continue the one before.
    const test::Chain ch = Put_Chain(c, kFile, kCodeA, Gops(3, 0));
    GopHeader h = test::Header_At(c, ch.pos[2]);
    h.n_pos = ch.pos[0];
    Put_Gop(c, ch.pos[2], h, {});
}

void Other_File_Early(test::MemCard &c) {
    // Three GOPs of A, then B's: followed into B up to the sixth GOP.
    const test::Chain a = Put_Chain(c, kFile, kCodeA, Gops(3, 0));
    const uint32_t last = a.pos.back();
    Put_Chain_After(c, last, a.end, kCodeB, Gops(8, 500));
}

void Other_File_Late(test::MemCard &c) {
    const test::Chain a = Put_Chain(c, kFile, kCodeA, Gops(9, 0));
    Put_Chain_After(c, a.pos.back(), a.end, kCodeB, Gops(3, 500));
}

void Bad_Marker(test::MemCard &c) {
    std::vector<Bytes> g = Gops(5, 0);
    g[2] = Join({Pkt(20), Pkt(21, 100, 1, 2, 0, 0x12345678), Pkt(22)});
    Put_Chain(c, kFile, kCodeA, g);
}

void Length_Past_Gop(test::MemCard &c) {
    std::vector<Bytes> g = Gops(5, 0);
    Bytes bad = Pkt(21, 100);
    bad[PacketHeader::kLength] = 0xF0;  // 240 bytes claimed, the GOP ends first
    g[1] = Join({Pkt(20), bad});
    Put_Chain(c, kFile, kCodeA, g);
}

void Zero_Length(test::MemCard &c) {
    std::vector<Bytes> g = Gops(4, 0);
    g[3] = Join({Pkt(30), Pkt(31, 0), Pkt(32)});
    Put_Chain(c, kFile, kCodeA, g);
}

void Bad_Types(test::MemCard &c) {
    std::vector<Bytes> g = Gops(4, 0);
    g[1] = Join({Pkt(10), Pkt(11, 50, 7), Pkt(12)});
    g[2] = Join({Pkt(20), Pkt(21, 50, 0, 9)});
    Put_Chain(c, kFile, kCodeA, g);
}

void Too_Large(test::MemCard &c) {
    std::vector<Bytes> g = Gops(5, 0);
    g[2] = Join({Pkt(20, kLimit + 100)});  // more than the buffer holds
    Put_Chain(c, kFile, kCodeA, g);
}

void Crumbs(test::MemCard &c) {
    // Bytes too few for a header behind the GOP's last packet.
    std::vector<Bytes> g = Gops(3, 0);
    g[1].resize(g[1].size() + 7, 0xDC);
    Put_Chain(c, kFile, kCodeA, g);
}

void Old_Lap(test::MemCard &c) {
    // Where the chain should end lies a header of an older lap (its p_pos
    // does not lead back).
    const test::Chain a = Put_Chain(c, kFile, kCodeA, Gops(4, 0));
    Put_Gop(c, a.end, test::Gop_Header(kCodeA, a.end, a.end + 10, 20, 123), Pkt(99, 0));
}

void Fresh_Zone(test::MemCard &c) {
    Put_Gop(c, kFile, test::Gop_Header(0xA5A5A500, kFile, kFile, 0), {});
}

class GopReaderDamageTest : public test::CardTest,
                            public ::testing::WithParamInterface<DamageCase> {
  protected:
    void SetUp() override {
        Blank_Card();
        Start_Process();
        Streams_State().T_Edata.edata_size = kLimit;
        Identity_State().check_mark = kCheckMarkSet;
    }
};

TEST_P(GopReaderDamageTest, TheReaderEndsAndPassesOverWhereThePlaybackDoes) {
    const DamageCase &c = GetParam();
    c.build(card_);
    test::Playback played;
    uint32_t pb_passed = 0;
    Capture_Stdout([&] {
        played = test::Play_From(kMode, kFile, 10000);
        pb_passed = T_PB_Passed_Over();
    });
    const int handles = card_.opens - card_.closes;  // the playback's stays open
    // The reader with a buffer as large as the playback's.
    std::vector<uint8_t> buf(static_cast<size_t>(Edata_Room(kLimit)));
    const Walk w = Read_From(kMode, kFile, buf.data(), static_cast<uint32_t>(buf.size()));
    EXPECT_EQ(w.end, c.end);
    EXPECT_EQ(played.end_code, c.end);
    EXPECT_EQ(w.passed, c.passed);
    EXPECT_EQ(pb_passed, c.passed);
    EXPECT_GE(w.packets.size(), c.min_packets);
    EXPECT_TRUE(w.packets == played.packets);
    // Its own buffer passes over only what a card cannot hold.
    const Walk own = Read_From(kMode, kFile);
    EXPECT_EQ(own.end, c.end);
    if (c.build != Too_Large) {
        EXPECT_TRUE(own.packets == played.packets);
    }
    EXPECT_EQ(card_.opens - card_.closes, handles);
    EXPECT_EQ(card_.bad_handle_uses, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, GopReaderDamageTest,
    ::testing::Values(DamageCase{"clean", Clean, VOK_READER_END, 0, 24},
                      DamageCase{"looped", Looped, VOK_READER_END, 0, 15},
                      DamageCase{"looped_onto_itself", Looped_Onto_Itself, VOK_READER_END, 0, 9},
                      DamageCase{"other_file_early", Other_File_Early, VOK_READER_END, 0, 15},
                      DamageCase{"other_file_late", Other_File_Late, VOK_READER_END, 0, 27},
                      DamageCase{"bad_marker", Bad_Marker, VOK_READER_END, 1, 13},
                      DamageCase{"length_past_gop", Length_Past_Gop, VOK_READER_END, 1, 13},
                      DamageCase{"zero_length", Zero_Length, VOK_READER_END, 1, 10},
                      DamageCase{"bad_types", Bad_Types, VOK_READER_END, 2, 8},
                      DamageCase{"too_large", Too_Large, VOK_READER_END, 1, 12},
                      DamageCase{"crumbs", Crumbs, VOK_READER_END, 1, 9},
                      DamageCase{"old_lap", Old_Lap, VOK_READER_END, 0, 12},
                      DamageCase{"fresh_zone", Fresh_Zone, VOK_READER_END, 0, 0}),
    [](const ::testing::TestParamInfo<DamageCase> &i) { return std::string(i.param.name); });

class GopReaderCardTest : public GopReaderDamageTest {};

TEST_F(GopReaderCardTest, AFailedOrShortTransferAnywhereEndsTheWalkWithoutAWrongByte) {
    Put_Chain(card_, kFile, kCodeA, Gops(6, 0));
    const Walk clean = Read_From(kMode, kFile);
    ASSERT_EQ(clean.end, VOK_READER_END);
    ASSERT_EQ(clean.packets.size(), 18u);
    const int reads = card_.reads;
    ASSERT_GT(reads, 0);
    struct Fault {
        const char *name;
        void (*set)(test::MemCard &card, int n);
    };
    const Fault faults[] = {
        {"failed", [](test::MemCard &c, int n) { c.fail_read_at = n; }},
        {"short",
         [](test::MemCard &c, int n) {
             c.short_read_at = n;
             c.short_bytes = 100;
         }},
        {"failed from", [](test::MemCard &c, int n) { c.fail_reads_from = n; }},
    };
    int failures = 0;
    for (const Fault &f : faults) {
        for (int n = 1; n <= reads + 1; n++) {
            SCOPED_TRACE(std::string(f.name) + " read " + std::to_string(n));
            card_.fail_read_at = card_.short_read_at = card_.fail_reads_from = 0;
            card_.reads = 0;
            f.set(card_, n);
            const Walk w = Read_From(kMode, kFile);
            // All of the file, or a prefix of it and a failure.
            ASSERT_LE(w.packets.size(), clean.packets.size());
            EXPECT_TRUE(std::equal(w.packets.begin(), w.packets.end(), clean.packets.begin()));
            if (w.end == VOK_READER_FAILED) {
                failures++;
            } else {
                EXPECT_EQ(w.end, VOK_READER_END);
                EXPECT_EQ(w.packets.size(), clean.packets.size());
            }
        }
    }
    EXPECT_GT(failures, 0);
    card_.fail_read_at = card_.short_read_at = card_.fail_reads_from = 0;
    // A sector that cannot be read in the fourth GOP: three GOPs, then the
    // failure, and the I/O error flag.
    const std::vector<uint32_t> pos = Put_Chain(card_, kFile, kCodeA, Gops(6, 0)).pos;
    card_.bad_sectors = {pos[3]};
    const Walk bad = Read_From(kMode, kFile);
    EXPECT_EQ(bad.end, VOK_READER_FAILED);
    EXPECT_EQ(bad.packets.size(), 9u);
    EXPECT_EQ(Get_Io_Error(), 1);
    Expect_Handles_Closed();
}

TEST_F(GopReaderCardTest, ACallersBufferBoundsTheGopsAndIsNeverOverrun) {
    std::vector<Bytes> g = Gops(4, 0);
    g[1] = Join({Pkt(10, 5000)});  // 48 + 5020 bytes: more than the buffer
    Put_Chain(card_, kFile, kCodeA, g);
    constexpr uint32_t kCap = 4096;
    std::vector<uint8_t> buf(kCap + 64, 0xEE);
    T_Reader r{};
    EXPECT_EQ(T_Reader_Use_Buffer(&r, buf.data(), 100), 0);  // too small
    ASSERT_EQ(T_Reader_Use_Buffer(&r, buf.data(), kCap), 1);
    ASSERT_EQ(T_Reader_Open_At(&r, kMode, kFile), 1);
    const Walk w = Walk_Reader(r);
    EXPECT_EQ(w.end, VOK_READER_END);
    EXPECT_EQ(w.gops, 3u);
    EXPECT_EQ(w.passed, 1u);
    EXPECT_EQ(w.packets.size(), 9u);
    for (size_t i = kCap; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xEE) << i;
    // Its own buffer again for the next walk: the large GOP is read.
    ASSERT_EQ(T_Reader_Use_Buffer(&r, nullptr, 0), 1);
    ASSERT_EQ(T_Reader_Open_At(&r, kMode, kFile), 1);
    const Walk own = Walk_Reader(r);
    EXPECT_EQ(own.passed, 0u);
    EXPECT_EQ(own.packets.size(), 10u);
    T_Reader_Close(&r);
    Expect_Handles_Closed();
}

// ---------------------------------------------------------------------------
// A file being recorded.

TEST_F(GopReaderTest, AFileBeingRecordedIsReadUpToItsNewestGopAndThenFurther) {
    const std::vector<SentPacket> sent = test::Camera_Packets(10, 3, 5);
    const size_t half = sent.size() / 2;
    ASSERT_TRUE(Init());
    Capture_Stdout([&] { ASSERT_TRUE(T_Start(kMode, "REC_20261216_120000")); });
    // Opened at its start before its first GOP is on the card: nothing to
    // read yet.
    uint8_t entry[512] = {};
    ASSERT_NE(Find_File_Entry(kMode, "REC_20261216_120000", entry), VOK_FILE_NOT_FOUND);
    const uint32_t start = Decode_List_Entry(std::span<const uint8_t, 512>(entry)).start_pos;
    T_Reader r{};
    ASSERT_EQ(T_Reader_Open_At(&r, kMode, start), 1);
    EXPECT_EQ(T_Reader_Next_Gop(&r), VOK_READER_END);
    EXPECT_EQ(T_Reader_Next_Gop(&r), VOK_READER_END);
    Capture_Stdout([&] {
        ASSERT_TRUE(test::Send(kMode, {sent.begin(), sent.begin() + static_cast<long>(half)}));
    });
    // By name, too, once it has GOPs.
    T_Reader named{};
    ASSERT_EQ(T_Reader_Open(&named, kMode, "REC_20261216_120000"), VOK_FILE_ON_CARD);
    const Walk by_name = Walk_Reader(named);
    T_Reader_Close(&named);
    Walk first = Walk_Reader(r);
    EXPECT_TRUE(by_name.packets == first.packets);
    EXPECT_EQ(first.end, VOK_READER_END);
    EXPECT_GT(first.gops, 0u);
    // The GOP waiting in T_Edata is not on the card: fewer packets than sent.
    const std::vector<SentPacket> media = test::Media_Of(first.packets);
    ASSERT_LT(media.size(), half);
    EXPECT_TRUE(std::equal(media.begin(), media.end(), test::Media_Of(sent).begin()));
    Capture_Stdout([&] {
        ASSERT_TRUE(test::Send(kMode, {sent.begin() + static_cast<long>(half), sent.end()}));
        ASSERT_TRUE(T_Stop(kMode, nullptr));
    });
    const Walk rest = Walk_Reader(r);
    EXPECT_EQ(rest.end, VOK_READER_END);
    std::vector<SentPacket> all = first.packets;
    all.insert(all.end(), rest.packets.begin(), rest.packets.end());
    EXPECT_EQ(test::Media_Of(all), test::Media_Of(sent));
    T_Reader_Close(&r);
}

// ---------------------------------------------------------------------------
// Readers on several threads beside the recorder, on a card image through
// the Linux backend (no lock of the in-memory card orders them).

class GopReaderThreadTest : public test::CardTest {
  protected:
    void SetUp() override {
        root_.Write_File("root/bbox_base.ini",
                         "[vok]\ncompany=Default_Company\ndate=Default_Day\nversion=Default_V\n"
                         "model=Default_Model\nserial=Default_S\n");
        ASSERT_EQ(test::Run_Vokctl(root_, {"format"}).status, 0);
        setenv("VOK_ROOT", root_.Dir().c_str(), 1);
        CardTest::SetUp();
    }
    void TearDown() override {
        CardTest::TearDown();
        unsetenv("VOK_ROOT");
    }
    test::HostRoot root_{test::kProgramCardBytes};
};

TEST_F(GopReaderThreadTest, ReadersOnSeveralThreadsBesideTheRecorder) {
    const char kStopped[] = "REC_20261216_110000";
    const char kLive[] = "REC_20261216_120000";
    const std::vector<SentPacket> stopped = Full_File(6, 11);
    const std::vector<SentPacket> live = test::Camera_Packets(30, 4, 12);
    std::atomic<bool> recording{true};
    std::atomic<bool> recorded{true};
    constexpr int kReaders = 3;
    std::vector<std::string> faults(kReaders);
    std::vector<int> walks(kReaders, 0);
    Capture_Stdout([&] {
        ASSERT_TRUE(T_Check());
        ASSERT_TRUE(T_Init(4, 1, 1 << 20));
        ASSERT_TRUE(test::Record_File(kMode, kStopped, stopped));
        ASSERT_TRUE(T_Start(kMode, kLive));
        std::thread recorder([&] {
            recorded = test::Send(kMode, live) && T_Stop(kMode, nullptr);
            recording = false;
        });
        std::vector<std::thread> readers;
        for (int t = 0; t < kReaders; t++) {
            readers.emplace_back([&, t] {
                const std::vector<SentPacket> want = test::Media_Of(live);
                do {
                    T_Reader r{};
                    if (T_Reader_Open(&r, kMode, kStopped) != VOK_FILE_ON_CARD) {
                        faults[t] = "stopped file not opened";
                    } else if (test::Media_Of(Walk_Reader(r).packets) != test::Media_Of(stopped)) {
                        faults[t] = "stopped file differs";
                    }
                    // The live file: a prefix of what is sent.
                    if (T_Reader_Open(&r, kMode, kLive) == VOK_FILE_ON_CARD) {
                        const std::vector<SentPacket> got = test::Media_Of(Walk_Reader(r).packets);
                        if (got.size() > want.size() ||
                            !std::equal(got.begin(), got.end(), want.begin())) {
                            faults[t] = "live file differs from what was sent";
                        }
                    }
                    T_Reader_Close(&r);
                    walks[t]++;
                } while (recording);
            });
        }
        recorder.join();
        for (std::thread &t : readers) t.join();
    });
    EXPECT_TRUE(recorded);
    for (int t = 0; t < kReaders; t++) {
        EXPECT_EQ(faults[t], "") << "reader " << t;
        EXPECT_GT(walks[t], 0);
    }
    // Once stopped, the whole live file.
    T_Reader r{};
    ASSERT_EQ(T_Reader_Open(&r, kMode, kLive), VOK_FILE_ON_CARD);
    EXPECT_EQ(test::Media_Of(Walk_Reader(r).packets), test::Media_Of(live));
    T_Reader_Close(&r);
}

}  // namespace
}  // namespace vok
