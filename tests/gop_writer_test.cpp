// Packet append and GOP flush on the in-memory card: where GOPs end, what
// a GOP looks like on the card, the order and number of card writes, the
// block index, the side data of the file's entry, refusals, failed writes,
// and the hand-over of T_Edata between streams and readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/alloc_count.h"
#include "tests/support/capture.h"
#include "tests/support/card_fixture.h"
#include "tests/support/memcard.h"
#include "vok/base/clock.h"
#include "vok/card/io.h"
#include "vok/chain/stream_state.h"
#include "vok/engine/engine.h"
#include "vok/records/coding.h"
#include "vok/records/layout.h"
#include "vok/records/records.h"
#include "vok/regions/block_index.h"
#include "vok/vok.h"

namespace vok {
namespace {

using test::Capture_Stdout;
using test::CardEvent;
using test::MemCard;
using test::MemCardScope;

constexpr uint8_t kMode = 1;
constexpr uint32_t kZ = 1000000;
constexpr uint32_t kStop = 1400000;
constexpr uint32_t kLimit = 1 << 16;  // packet-data limit of these tests

struct Packet {
    PacketHeader h;
    std::vector<uint8_t> payload;
};

class GopWriterTest : public test::CardTest {
  protected:
    // Also run again by the tests that go through several cases.
    void SetUp() override {
        Blank_Card();
        Start_Process();
        Streams_State().T_Edata.edata_size = kLimit;
        ASSERT_TRUE(Alloc_T_Edata());
        Open_Stream(kMode, kZ, kStop);
        card_.Start_Log();
    }
    // A positioned stream on a freshly formatted zone, as after the engine
    // start, with a file just started (both key counters at 1).
    void Open_Stream(uint8_t mode, uint32_t z, uint32_t stop) {
        Zone_State().zone_start[mode] = z;
        Zone_State().zone_stop[mode] = stop;
        StreamState &s = Streams_State().T_ENC[mode];
        s = {};
        s.fd = Fs_Open_Card();
        s.my_gop = {};
        s.my_gop.start_code = kStartCodeBase + 1;
        s.my_gop.c_pos = s.my_gop.n_pos = z;
        s.gsen_len = kGsenTagSize;
        Streams_State().key_count = {1, 1, 0, 0};
    }

    GopHeader Header_At(uint32_t sector) const {
        auto b = card_.Get(uint64_t{sector} * 512, GopHeader::kSize);
        return Decode_Gop_Header(std::span<const uint8_t, GopHeader::kSize>(b.data(), b.size()));
    }

    // The packets of the GOP whose header lies at sector.
    std::vector<Packet> Packets_At(uint32_t sector) const {
        GopHeader g = Header_At(sector);
        auto data = card_.Get(uint64_t{sector} * 512 + GopHeader::kSize, g.data_size);
        std::vector<Packet> out;
        size_t off = 0;
        while (off + PacketHeader::kSize <= data.size()) {
            Packet p;
            p.h = Decode_Packet_Header(std::span<const uint8_t, PacketHeader::kSize>(
                data.data() + off, PacketHeader::kSize));
            off += PacketHeader::kSize;
            if (off + p.h.length > data.size()) break;
            p.payload.assign(data.begin() + static_cast<long>(off),
                             data.begin() + static_cast<long>(off + p.h.length));
            off += p.h.length;
            out.push_back(std::move(p));
        }
        EXPECT_EQ(off, data.size()) << "packets fill the GOP exactly";
        return out;
    }

    BlockIndexEntry Index_Slot(uint8_t mode, uint32_t slot) const {
        auto b = card_.Get(uint64_t{layout::Block_Index_Base(mode) + slot} * 512,
                           BlockIndexEntry::kSize);
        return Decode_Block_Index(
            std::span<const uint8_t, BlockIndexEntry::kSize>(b.data(), b.size()));
    }

    static bool Enc(uint8_t track, uint8_t f_type, uint8_t p_type, uint32_t len,
                    uint8_t fill = 0x5A, uint32_t aux2 = 0, uint8_t mode = kMode) {
        std::vector<uint8_t> payload(len, fill);
        return T_Enc(mode, track, f_type, p_type, len, payload.data(), 0, len, aux2);
    }
    static bool Key(uint8_t track, uint32_t len = 100, uint32_t aux2 = 0) {
        return Enc(track, 2, 1, len, static_cast<uint8_t>(0x10 + track), aux2);
    }
    static bool Frame(uint8_t track, uint32_t len = 50) {
        return Enc(track, 2, 0, len, static_cast<uint8_t>(0x20 + track));
    }
    static bool Marker(uint8_t mode = kMode) {
        const uint8_t w = packet::kEndMarkerByte;
        return T_Enc(mode, 0, 0, 0, 1, &w, 1, 0, 0);
    }
};

// Two tracks whose key frames alternate: the first key frame after file
// start ends the (empty) GOP in progress, then every GOP holds one key
// frame of each track and begins with the track-0 key frame that ended the
// GOP before it.
TEST_F(GopWriterTest, GopsEndAtTheSecondKeyFrameOfATrack) {
    std::string out = Capture_Stdout([] {
        for (int gop = 0; gop < 3; gop++) {
            ASSERT_TRUE(Key(0, 100, 1000 + gop));
            ASSERT_TRUE(Frame(0));
            ASSERT_TRUE(Key(1, 80));
            ASSERT_TRUE(Frame(1));
            ASSERT_TRUE(Enc(2, 0, 0 + 2, 30));  // a GPS packet rides along
        }
    });
    EXPECT_EQ(out, "");

    // Only two GOPs are on the card; the third is still being assembled.
    const StreamState &s = Streams_State().T_ENC[kMode];
    uint32_t pos = kZ;
    for (int gop = 0; gop < 2; gop++) {
        GopHeader g = Header_At(pos);
        ASSERT_TRUE(Is_Gop_Header_At(g, pos)) << gop;
        EXPECT_EQ(g.start_code, kStartCodeBase + 1);
        EXPECT_EQ(g.data_size, 5u * 20 + 100 + 50 + 80 + 50 + 30);
        EXPECT_EQ(g.n_pos, pos + (48 + g.data_size) / 512 + 1);
        EXPECT_EQ(g.p_pos, gop == 0 ? 0u : kZ);
        EXPECT_EQ(g.aux2, 1001u + gop) << "aux2 of the key frame that closed the GOP";
        auto packets = Packets_At(pos);
        ASSERT_EQ(packets.size(), 5u);
        EXPECT_EQ(packets[0].h.track, 0);
        EXPECT_EQ(packets[0].h.p_type, 1);
        EXPECT_EQ(packets[0].h.aux2, 1000u + gop);
        EXPECT_EQ(packets[0].h.aux1, 100u);
        EXPECT_EQ(packets[0].payload, std::vector<uint8_t>(100, 0x10));
        EXPECT_EQ(packets[2].h.track, 1);
        EXPECT_EQ(packets[2].h.p_type, 1);
        EXPECT_EQ(packets[4].h.track, 2);
        pos = g.n_pos;
    }
    EXPECT_EQ(s.my_gop.c_pos, pos);
    EXPECT_TRUE(card_.Is_Zero(uint64_t{pos} * 512, 48)) << "chain end after the newest GOP";
    EXPECT_EQ(s.size, 5u * 20 + 100 + 50 + 80 + 50 + 30);
    EXPECT_EQ(Streams_State().key_count[0], 1);
    EXPECT_EQ(Streams_State().key_count[1], 1);

    // Counts of the file: frames of tracks 0 and 1, bytes with headers.
    EXPECT_EQ(Streams_State().entry_image.frame[0], 6);
    EXPECT_EQ(Streams_State().entry_image.frame[1], 6);
    EXPECT_EQ(Streams_State().entry_image.size[0], 3u * (120 + 70));
    EXPECT_EQ(Streams_State().entry_image.size[1], 3u * (100 + 70));
    EXPECT_EQ(Streams_State().entry_image.size[2], 0u) << "f_type 0 packets are not counted";
}

// The second key frame of track 1 ends a GOP as well: a file whose first
// key frame came on track 1 has GOPs that begin with track 1.
TEST_F(GopWriterTest, GopsEndAtTheSecondKeyFrameOfTrackOne) {
    for (int gop = 0; gop < 3; gop++) {
        ASSERT_TRUE(Key(1));
        ASSERT_TRUE(Frame(1));
        ASSERT_TRUE(Key(0));
        ASSERT_TRUE(Frame(0));
    }
    GopHeader g = Header_At(kZ);
    ASSERT_TRUE(Is_Gop_Header_At(g, kZ));
    auto first = Packets_At(kZ);
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[0].h.track, 1);
    auto second = Packets_At(g.n_pos);
    ASSERT_EQ(second.size(), 4u);
    EXPECT_EQ(second[0].h.track, 1);
    EXPECT_EQ(second[0].h.p_type, 1);
}

TEST_F(GopWriterTest, KeyFramesOfOtherTracksNeverEndAGop) {
    ASSERT_TRUE(Key(0));
    card_.Start_Log();
    for (uint8_t track : {2, 3, 4, 2, 3, 4}) ASSERT_TRUE(Key(track, 10));
    EXPECT_EQ(card_.writes, 0);
    EXPECT_EQ(Streams_State().key_count[2], 2);
    EXPECT_EQ(Streams_State().key_count[3], 2);
    EXPECT_EQ(Streams_State().T_ENC[kMode].size, 120u + 6 * 30);
}

// The next position: one sector on per started 512 bytes, one more when
// 48 + data_size is an exact multiple of 512.
TEST_F(GopWriterTest, NextPositionAtTheExactSectorMultiple) {
    struct Case {
        uint32_t payload;  // one packet of 20 + payload bytes
        uint32_t sectors_on;
    } cases[] = {{443, 1}, {444, 2}, {445, 2}, {1000 - 20, 3}, {1004, 3}};
    uint32_t pos = kZ;
    for (const Case &c : cases) {
        ASSERT_TRUE(Enc(0, 1, 0, c.payload));
        ASSERT_TRUE(Marker());  // ends the GOP, the marker opens the next
        GopHeader g = Header_At(pos);
        ASSERT_TRUE(Is_Gop_Header_At(g, pos)) << c.payload;
        EXPECT_EQ(g.n_pos - pos, c.sectors_on) << c.payload;
        pos = g.n_pos;
        // The marker left in the buffer belongs to the next GOP: end it
        // on its own so that every case starts from an empty buffer.
        ASSERT_TRUE(Take_T_Edata(kEdataFree));
        pos = Streams_State().T_ENC[kMode].my_gop.c_pos;
    }
}

TEST_F(GopWriterTest, AFullBufferEndsTheGopBeforeThePacket) {
    ASSERT_TRUE(Key(0, 1000));  // 1020 bytes buffered
    // size + length equal to the limit still fits.
    ASSERT_TRUE(Enc(0, 2, 0, kLimit - 1020));
    EXPECT_EQ(card_.writes, 1) << "only the empty GOP of the first key frame";
    std::string out = Capture_Stdout([] { ASSERT_TRUE(Enc(0, 2, 0, 1)); });
    EXPECT_EQ(out, "T_ENC[mode].size  = " + std::to_string(kLimit + 20 + 1) + "  \n");
    GopHeader g = Header_At(kZ);
    EXPECT_EQ(g.data_size, 1020u + 20 + (kLimit - 1020)) << "data may reach the limit + 20";
    EXPECT_EQ(Streams_State().T_ENC[kMode].size, 21u);
    EXPECT_EQ(Streams_State().key_count[0], 1) << "a full buffer leaves the key counters";
}

TEST_F(GopWriterTest, RefusedPacketsStoreNothing) {
    ASSERT_TRUE(Key(0));
    const uint32_t before = Streams_State().T_ENC[kMode].size;
    struct Case {
        const char *what;
        uint8_t mode;
        uint32_t length;
        bool null_data;
    } cases[] = {
        {"payload above the GOP limit", kMode, kLimit + 1, false},
        {"mode above 3", 4, 10, false},
        {"stream never opened", 2, 10, false},
        {"null payload with a length", kMode, 10, true},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> payload(c.length, 1);
        bool ok = true;
        std::string out = Capture_Stdout([&] {
            ok = T_Enc(c.mode, 0, 2, 0, c.length, c.null_data ? nullptr : payload.data(), 0, 0, 0);
        });
        EXPECT_FALSE(ok) << c.what;
        EXPECT_NE(out, "") << c.what;
        EXPECT_EQ(Streams_State().enc_busy.load(), 0) << c.what;
        EXPECT_EQ(Streams_State().T_ENC[kMode].size, before) << c.what;
    }
    // Without T_Edata nothing is stored either.
    Drop_T_Edata();
    bool ok = true;
    Capture_Stdout([&] { ok = Frame(0); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(card_.writes, 1);
}

// Per GOP: one write of the whole GOP, zeros up to the next position and
// the chain-end clear there; a flush; the header; block-index entries only
// where a chunk starts; a flush. Packets alone never touch the card. The
// card may complete the writes between two flushes in any order and tear a
// write after any of its sectors: a header on the card always has its data
// behind it and the chain end behind that, and the chain end lands only
// with every sector before it.
TEST_F(GopWriterTest, CardWritesOfOneGopInOrder) {
    ASSERT_TRUE(Key(0));  // ends the empty GOP: one 48-byte write, no flush
    ASSERT_EQ(card_.writes, 1);
    EXPECT_EQ(card_.flushes, 0);
    for (int i = 0; i < 20; i++) ASSERT_TRUE(Frame(0, 300));
    EXPECT_EQ(card_.transfers, 1) << "no card access per packet";

    card_.Start_Log();
    ASSERT_TRUE(Key(0));
    const uint32_t data_size = 120 + 20 * 320;
    const uint32_t n_pos = kZ + (48 + data_size) / 512 + 1;
    // The first GOP after a format opens slot 0 twice: its chunk differs
    // from that of p_pos 0, and it lies at the zone start.
    ASSERT_EQ(card_.log.size(), 8u);
    auto expect_write = [&](size_t i, uint64_t sector, size_t len) {
        ASSERT_EQ(card_.log[i].kind, CardEvent::kWrite) << i;
        EXPECT_EQ(card_.log[i].pos, sector * 512) << i;
        EXPECT_EQ(card_.log[i].data.size(), len) << i;
    };
    expect_write(0, kZ, (n_pos - kZ) * 512 + 48);
    const auto &w = card_.log[0].data;
    auto zero = [](auto from, auto to) {
        return std::all_of(from, to, [](uint8_t b) { return b == 0; });
    };
    EXPECT_TRUE(zero(w.begin(), w.begin() + 48)) << "48 zero bytes where the header goes";
    EXPECT_FALSE(zero(w.begin() + 48, w.begin() + 48 + data_size)) << "the packets";
    EXPECT_TRUE(zero(w.begin() + 48 + data_size, w.end()))
        << "zeros up to and at the next position";
    EXPECT_EQ(card_.log[1].kind, CardEvent::kFlush) << "data and chain end before the header";
    expect_write(2, kZ, 48);
    for (size_t i : {3u, 5u}) {
        expect_write(i, layout::Block_Index_Base(kMode), 12);
        expect_write(i + 1, layout::Block_Index_Base(kMode) + 1, 12);
    }
    EXPECT_EQ(card_.log[7].kind, CardEvent::kFlush);
    BlockIndexEntry e = Index_Slot(kMode, 0);
    EXPECT_EQ(e.marker, kBlockIndexMarker);
    EXPECT_EQ(e.position, kZ);

    // The next GOP in the same chunk: no block-index write.
    for (int i = 0; i < 3; i++) ASSERT_TRUE(Frame(0, 300));
    card_.Start_Log();
    ASSERT_TRUE(Marker());
    EXPECT_EQ(card_.writes, 2);
    EXPECT_EQ(card_.flushes, 2);
    EXPECT_EQ(card_.reads, 0);
}

// An older GOP whose header lies inside the span of the GOP being written
// (here in the unused sector behind a GOP of whole sectors) never keeps its
// header while the chain end lands in its data: torn after any sector, the
// write lands its chain end only with everything before it.
TEST_F(GopWriterTest, TheChainEndLandsOnlyWithTheWholeSpanBeforeIt) {
    ASSERT_TRUE(Enc(0, 1, 0, 1024 - 48 - 20));  // 48 + data_size = 1024: two whole sectors
    const uint32_t n_pos = kZ + 3;
    GopHeader old{kStartCodeBase + 9, 0, kZ + 2, kZ + 9, 1, {}, 1, 3000, 0};
    uint8_t raw[48];
    Encode_Gop_Header(old, std::span<uint8_t, 48>(raw, 48));
    card_.Put(uint64_t{kZ + 2} * 512, raw, sizeof raw);
    card_.Start_Log();
    ASSERT_TRUE(Marker());
    ASSERT_EQ(Streams_State().T_ENC[kMode].my_gop.c_pos, n_pos);
    ASSERT_GE(card_.log.size(), 1u);
    const auto &w = card_.log[0];
    EXPECT_EQ(w.pos, uint64_t{kZ} * 512);
    EXPECT_EQ(w.data.size(), 3u * 512 + 48)
        << "the unused sector and the chain end in the one write";
    EXPECT_TRUE(card_.Is_Zero(uint64_t{kZ + 2} * 512, 48)) << "the older header is gone";
}

// A GOP that wraps: the zone start's header, where the position search
// begins, is cleared only once the wrapping GOP's header is on the card
// (between two flushes, after the block-index writes).
TEST_F(GopWriterTest, AGopThatWrapsClearsTheZoneStartLast) {
    constexpr uint32_t z = 1000000, stop = 1000010;
    Open_Stream(kMode, z, stop);
    ASSERT_TRUE(Enc(0, 1, 0, 2000));  // five sectors at z, then z + 5
    ASSERT_TRUE(Marker());
    ASSERT_TRUE(Enc(0, 1, 0, 2000));
    ASSERT_EQ(Streams_State().T_ENC[kMode].my_gop.c_pos, z + 5);
    card_.Start_Log();
    ASSERT_TRUE(Marker());  // the GOP at z + 5 wraps
    ASSERT_EQ(Streams_State().T_ENC[kMode].my_gop.c_pos, z);
    std::vector<std::pair<int, uint64_t>> events;  // kind, sector
    for (const auto &e : card_.log) events.push_back({e.kind, e.pos / 512});
    const std::vector<std::pair<int, uint64_t>> want = {
        {CardEvent::kWrite, z + 5}, {CardEvent::kFlush, 0}, {CardEvent::kWrite, z + 5},
        {CardEvent::kFlush, 0},     {CardEvent::kWrite, z}, {CardEvent::kFlush, 0}};
    EXPECT_EQ(events, want);
    EXPECT_TRUE(card_.Is_Zero(uint64_t{z} * 512, 48));
    EXPECT_EQ(Header_At(z + 5).n_pos, z);
}

// When the flush before the header fails, the data may not be on the card:
// the header is not written, and the GOP is written again at the same
// position by the next GOP end.
TEST_F(GopWriterTest, AFailedFlushBeforeTheHeaderWritesNoHeader) {
    ASSERT_TRUE(Key(0));
    ASSERT_TRUE(Frame(0, 200));
    const uint32_t size_before = Streams_State().T_ENC[kMode].size;
    card_.Start_Log();
    card_.fail_flush_at = 1;
    bool ok = true;
    Capture_Stdout([&] { ok = Key(0, 60); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(card_.writes, 1) << "nothing after the data and the chain end";
    EXPECT_EQ(Streams_State().enc_busy.load(), 0);
    EXPECT_EQ(Streams_State().T_ENC[kMode].size, size_before);
    EXPECT_EQ(Streams_State().T_ENC[kMode].my_gop.c_pos, kZ);
    EXPECT_TRUE(card_.Is_Zero(uint64_t{kZ} * 512, 48)) << "no header points at the data";

    card_.fail_flush_at = 0;
    ASSERT_TRUE(Marker());
    GopHeader g = Header_At(kZ);
    ASSERT_TRUE(Is_Gop_Header_At(g, kZ));
    EXPECT_EQ(g.data_size, size_before);
}

// Recording reuses T_Edata: no allocation per packet or per GOP.
TEST_F(GopWriterTest, RecordingAllocatesNothing) {
    std::vector<uint8_t> key(4000, 1), frame(900, 2);
    // The card itself allocates nothing for sectors it already holds.
    card_.keep_log = false;
    std::vector<uint8_t> fill(512 * 4000, 0xA7);
    card_.Put(uint64_t{kZ} * 512, fill.data(), fill.size());
    card_.Put(uint64_t{layout::Block_Index_Base(kMode)} * 512, fill.data(), 512 * 2);
    const size_t before = test::Allocations();
    for (int gop = 0; gop < 50; gop++) {
        for (uint8_t track : {0, 1}) {
            ASSERT_TRUE(T_Enc(kMode, track, 2, 1, 4000, key.data(), 0, 0, 0));
            for (int f = 0; f < 10; f++)
                ASSERT_TRUE(T_Enc(kMode, track, 2, 0, 900, frame.data(), 0, 0, 0));
        }
    }
    EXPECT_EQ(test::Allocations(), before);
    EXPECT_GT(Streams_State().T_ENC[kMode].my_gop.c_pos, kZ + 49 * 10) << "GOPs were written";
    EXPECT_GE(card_.flushes, 49);
}

// A zone that does not start at a multiple of 200,000: the GOP that crosses
// into the next absolute chunk rewrites the slot counted from the zone
// start, and the slot after it is cleared.
TEST_F(GopWriterTest, BlockIndexWhenAChunkStartsAndAfterAWrap) {
    constexpr uint32_t z = 1199996, stop = 1200012;
    Open_Stream(kMode, z, stop);
    // GOPs of 1000 data bytes cover three sectors: 1199996, 1199999,
    // 1200002 (new absolute chunk), 1200005, 1200008, then 1200011 whose
    // n_pos 1200014 passes the stop and wraps.
    std::vector<uint32_t> positions;
    for (int i = 0; i < 7; i++) {
        positions.push_back(Streams_State().T_ENC[kMode].my_gop.c_pos);
        ASSERT_TRUE(Enc(0, 1, 0, 1000 - 20 - 21 * (i > 0)));
        ASSERT_TRUE(Marker());
    }
    EXPECT_EQ(positions,
              (std::vector<uint32_t>{1199996, 1199999, 1200002, 1200005, 1200008, 1200011, z}));
    EXPECT_EQ(Streams_State().T_ENC[kMode].my_gop.wrap, 1);
    EXPECT_EQ(Header_At(1200011).n_pos, z);
    EXPECT_EQ(Header_At(1200011).wrap, 1) << "the GOP that wraps carries wrap already";
    EXPECT_EQ(Header_At(1200008).wrap, 0);
    EXPECT_EQ(Header_At(z).wrap, 1);
    EXPECT_EQ(Header_At(z).p_pos, 1200011u);
    // Slot 0 was written twice by the first GOP, once at the chunk crossing
    // (1200002) and twice after the wrap; slot 1 is the end mark.
    BlockIndexEntry e = Index_Slot(kMode, 0);
    EXPECT_EQ(e.marker, kBlockIndexMarker);
    EXPECT_EQ(e.position, z);
    EXPECT_TRUE(card_.Is_Zero(uint64_t{layout::Block_Index_Base(kMode) + 1} * 512, 12));
    size_t index_writes = 0;
    for (const auto &ev : card_.log) {
        if (ev.kind == CardEvent::kWrite &&
            ev.pos == uint64_t{layout::Block_Index_Base(kMode)} * 512) {
            index_writes++;
        }
    }
    EXPECT_EQ(index_writes, 5u);
}

// A slot beyond the block-index region (a zone longer than the index can
// cover) is never written.
TEST_F(GopWriterTest, BlockIndexStaysInsideItsRegion) {
    Zone_State().zone_start[kMode] = 1000;
    Zone_State().zone_stop[kMode] = 250000000;
    const int fd = Streams_State().T_ENC[kMode].fd;
    EXPECT_TRUE(Set_Block_Index(kMode, fd, 1000 + 998 * layout::kIndexChunk));
    EXPECT_FALSE(Set_Block_Index(kMode, fd, 1000 + 999 * layout::kIndexChunk));
    EXPECT_FALSE(Set_Block_Index(kMode, fd, 999));
    EXPECT_FALSE(Set_Block_Index(4, fd, 1000));
    EXPECT_EQ(card_.writes, 2);
}

TEST_F(GopWriterTest, SideDataOfTheFile) {
    std::vector<uint8_t> gps(200);
    for (size_t i = 0; i < gps.size(); i++) gps[i] = static_cast<uint8_t>(i + 1);
    ASSERT_TRUE(T_Enc(kMode, 2, 0, 0 + 3, 200, gps.data(), 0, 0, 0));
    std::vector<uint8_t> later(20, 0xEE);
    ASSERT_TRUE(T_Enc(kMode, 2, 0, 3, 20, later.data(), 0, 0, 0));
    EXPECT_EQ(0, std::memcmp(Streams_State().entry_image.gps, gps.data(), kGpsSize))
        << "the first GPS payload, cut to the 128 bytes of the field";
    EXPECT_EQ(Streams_State().T_ENC[kMode].gps_done, 1);

    // G-sensor: 15-byte payloads of track 3 only.
    for (uint32_t len : {15u, 14u, 16u, 15u}) {
        std::vector<uint8_t> rec(len, static_cast<uint8_t>(len));
        ASSERT_TRUE(T_Enc(kMode, 3, 1, 0, len, rec.data(), 0, 0, 0));
    }
    EXPECT_EQ(Streams_State().T_ENC[kMode].gsen_len, kGsenTagSize + 30);
    EXPECT_EQ(Streams_State().gsen_buffer[4], 15);
    EXPECT_EQ(Streams_State().gsen_buffer[4 + 29], 15);
    EXPECT_EQ(Streams_State().gsen_buffer[4 + 30], 0);
    EXPECT_EQ(Streams_State().entry_image.size[3], 15u + 14 + 16 + 15 + 4 * 20)
        << "f_type 1: bytes only";
    EXPECT_EQ(Streams_State().entry_image.frame[3], 0);
}

TEST_F(GopWriterTest, GsensorBlockStopsAtItsLastRecord) {
    Streams_State().T_ENC[kMode].gsen_len = kGsenTagSize + kGsenRecordSize * (kGsenMaxRecords - 1);
    std::vector<uint8_t> rec(15, 0x77);
    ASSERT_TRUE(T_Enc(kMode, 3, 1, 0, 15, rec.data(), 0, 0, 0));
    EXPECT_EQ(Streams_State().T_ENC[kMode].gsen_len,
              kGsenTagSize + kGsenRecordSize * kGsenMaxRecords);
    EXPECT_EQ(Streams_State().gsen_buffer[kGsenBlockSize - 5], 0x77);
    rec.assign(15, 0x66);
    ASSERT_TRUE(T_Enc(kMode, 3, 1, 0, 15, rec.data(), 0, 0, 0)) << "stored in the GOP all the same";
    EXPECT_EQ(Streams_State().T_ENC[kMode].gsen_len,
              kGsenTagSize + kGsenRecordSize * kGsenMaxRecords);
    for (uint32_t i = kGsenBlockSize - 4; i < kGsenBlockSize; i++)
        EXPECT_EQ(Streams_State().gsen_buffer[i], 0);
}

TEST_F(GopWriterTest, UserDataOpensAGopThatTheEntryRecords) {
    ASSERT_TRUE(Key(0));
    ASSERT_TRUE(Frame(0));
    ASSERT_TRUE(Enc(0, 0, 4, 777, 0x42));
    const uint32_t pos = Streams_State().T_ENC[kMode].my_gop.c_pos;
    EXPECT_NE(pos, kZ);
    EXPECT_EQ(Streams_State().entry_image.user_pos, pos);
    EXPECT_EQ(Streams_State().entry_image.user_size, 777u);
    EXPECT_EQ(Streams_State().key_count[0], 0);
    EXPECT_EQ(Streams_State().key_count[1], 0);
    ASSERT_TRUE(Marker());
    auto packets = Packets_At(pos);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].h.p_type, 4);
    EXPECT_EQ(packets[0].payload, std::vector<uint8_t>(777, 0x42));
}

// A failed write of a GOP end: T_Enc returns false without storing its
// packet and releases enc_busy; the next GOP end writes the whole GOP,
// grown by the packets stored since, at the same position.
TEST_F(GopWriterTest, AFailedGopWriteIsRewrittenWholeAtTheSamePosition) {
    struct Case {
        const char *what;
        int failing_write;  // counted from the GOP end's first write
    } cases[] = {{"data and chain end", 1},
                 {"header", 2},
                 {"block-index entry", 3},
                 {"block-index end", 4},
                 {"second block-index entry", 5}};
    for (const Case &c : cases) {
        SetUp();
        ASSERT_TRUE(Key(0));
        ASSERT_TRUE(Frame(0, 200));
        const uint32_t size_before = Streams_State().T_ENC[kMode].size;
        card_.Start_Log();
        card_.fail_write_at = c.failing_write;
        bool ok = true;
        Capture_Stdout([&] { ok = Key(0, 60); });
        EXPECT_FALSE(ok) << c.what;
        EXPECT_EQ(Streams_State().enc_busy.load(), 0) << c.what;
        EXPECT_EQ(Get_Io_Error(), 1) << c.what;
        EXPECT_EQ(Streams_State().T_ENC[kMode].size, size_before) << c.what;
        EXPECT_EQ(Streams_State().T_ENC[kMode].my_gop.c_pos, kZ) << c.what;
        EXPECT_EQ(Streams_State().T_ENC[kMode].my_gop.p_pos, 0u) << c.what;

        card_.fail_write_at = 0;
        ASSERT_TRUE(Frame(1, 30)) << c.what;
        ASSERT_TRUE(Marker()) << c.what;
        GopHeader g = Header_At(kZ);
        ASSERT_TRUE(Is_Gop_Header_At(g, kZ)) << c.what;
        EXPECT_EQ(g.data_size, size_before + 50) << c.what;
        auto packets = Packets_At(kZ);
        ASSERT_EQ(packets.size(), 3u) << c.what;
        EXPECT_EQ(packets[2].h.track, 1) << c.what;
        EXPECT_EQ(Index_Slot(kMode, 0).position, kZ) << c.what;
        EXPECT_TRUE(card_.Is_Zero(uint64_t{g.n_pos} * 512, 48)) << c.what;
        TearDown();
        Card_Io_State().io_error = 0;
    }
}

TEST_F(GopWriterTest, ATornGopWriteFailsAndIsRewritten) {
    ASSERT_TRUE(Key(0));
    for (int i = 0; i < 4; i++) ASSERT_TRUE(Frame(0, 400));
    card_.Start_Log();
    card_.short_write_at = 1;
    card_.short_bytes = 512;
    bool ok = true;
    Capture_Stdout([&] { ok = Marker(); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(card_.writes, 1) << "nothing after the torn data write";
    ASSERT_TRUE(Marker());
    EXPECT_EQ(Header_At(kZ).data_size, 120u + 4 * 420);
}

// T_Edata holds one stream's packets at a time: a packet of another stream
// first ends the GOP waiting for the first one.
TEST_F(GopWriterTest, AnotherStreamsPacketEndsThePendingGopFirst) {
    constexpr uint8_t kOther = 0;
    Open_Stream(kOther, 400000, 900000);
    Streams_State().key_count = {1, 1, 0, 0};
    ASSERT_TRUE(Key(0));
    ASSERT_TRUE(Frame(0));
    ASSERT_TRUE(Marker());  // stream 1: a GOP written, the marker waits
    const uint32_t pending_at = Streams_State().T_ENC[kMode].my_gop.c_pos;
    EXPECT_EQ(Streams_State().T_ENC[kMode].size, 21u);
    EXPECT_EQ(Streams_State().T_Edata.holder, kMode);

    ASSERT_TRUE(Enc(0, 2, 0, 40, 0x33, 0, kOther));
    EXPECT_EQ(Streams_State().T_ENC[kMode].size, 0u);
    EXPECT_EQ(Streams_State().T_Edata.holder, kOther);
    auto packets = Packets_At(pending_at);
    ASSERT_EQ(packets.size(), 1u) << "stream 1's GOP holds only its marker";
    EXPECT_EQ(packets[0].payload, std::vector<uint8_t>{packet::kEndMarkerByte});
    ASSERT_TRUE(Marker(kOther));
    auto other = Packets_At(400000);
    ASSERT_EQ(other.size(), 1u) << "stream 0's GOP holds only its packet";
    EXPECT_EQ(other[0].payload, std::vector<uint8_t>(40, 0x33));
}

// A reader taking T_Edata ends the pending GOP first; the 48 bytes the
// reader leaves in front of the packets never reach the card.
TEST_F(GopWriterTest, AReaderTakesTheBufferOnlyAfterThePendingGopIsWritten) {
    ASSERT_TRUE(Key(0));
    ASSERT_TRUE(Marker());
    ASSERT_TRUE(Take_T_Edata(kEdataDec));
    EXPECT_EQ(Streams_State().T_Edata.holder, kEdataDec);
    EXPECT_EQ(Streams_State().T_ENC[kMode].size, 0u);
    const uint32_t pos = Streams_State().T_ENC[kMode].my_gop.p_pos;
    ASSERT_EQ(Packets_At(pos).size(), 1u);

    // The reader loads a GOP: a valid header now lies in bytes 0..47.
    GopHeader stale{
        kStartCodeBase + 9, 1, Streams_State().T_ENC[kMode].my_gop.c_pos, 7, 0, {}, 3, 0, 0};
    Encode_Gop_Header(stale, std::span<uint8_t, GopHeader::kSize>(Streams_State().T_Edata.buf, 48));
    // The next file's first key frame ends an empty GOP at c_pos, over
    // whatever that sector held.
    std::vector<uint8_t> junk(48, 0xFF);
    card_.Put(uint64_t{Streams_State().T_ENC[kMode].my_gop.c_pos} * 512, junk.data(), junk.size());
    Streams_State().key_count = {1, 1, 0, 0};
    ASSERT_TRUE(Key(0));
    EXPECT_TRUE(card_.Is_Zero(uint64_t{Streams_State().T_ENC[kMode].my_gop.c_pos} * 512, 48));
    EXPECT_EQ(Streams_State().T_Edata.holder, kMode);
}

TEST_F(GopWriterTest, AReaderCannotTakeTheBufferWhenThePendingGopFails) {
    ASSERT_TRUE(Key(0));
    ASSERT_TRUE(Frame(0));
    card_.Start_Log();
    card_.fail_write_at = 1;
    EXPECT_FALSE(Take_T_Edata(kEdataDec));
    EXPECT_EQ(Streams_State().T_Edata.holder, kMode);
    EXPECT_EQ(Streams_State().T_ENC[kMode].size, 190u) << "the packets stay for the next try";
    EXPECT_EQ(Streams_State().enc_busy.load(), 0);
}

TEST_F(GopWriterTest, FreeWritesThePendingMarkerFirst) {
    ASSERT_TRUE(Key(0));
    ASSERT_TRUE(Marker());
    const uint32_t pos = Streams_State().T_ENC[kMode].my_gop.c_pos;
    std::string out = Capture_Stdout([] { EXPECT_TRUE(Free_T_Edata()); });
    EXPECT_EQ(out, "free(T_Edata) \n");
    EXPECT_EQ(Streams_State().T_Edata.buf, nullptr);
    EXPECT_EQ(Streams_State().T_ENC[kMode].size, 0u);
    ASSERT_EQ(Packets_At(pos).size(), 1u);
}

// enc_busy serialises T_Enc across threads: every packet of both threads
// lands, each whole.
TEST_F(GopWriterTest, ConcurrentCallersAreSerialised) {
    Set_Sleep_Hook(nullptr);
    auto writer = [](uint8_t track, uint8_t fill) {
        std::vector<uint8_t> payload(300, fill);
        for (int i = 0; i < 400; i++) {
            ASSERT_TRUE(T_Enc(kMode, track, 1, 0, 300, payload.data(), 0, 0, 0));
        }
    };
    std::string out = Capture_Stdout([&] {
        std::thread a(writer, 0, 0xA1);
        std::thread b(writer, 1, 0xB2);
        a.join();
        b.join();
        ASSERT_TRUE(Marker());
    });
    EXPECT_EQ(Streams_State().enc_busy.load(), 0);
    EXPECT_EQ(Streams_State().entry_image.size[0], 400u * 320);
    EXPECT_EQ(Streams_State().entry_image.size[1], 400u * 320);
    size_t seen = 0;
    for (uint32_t pos = kZ; pos != Streams_State().T_ENC[kMode].my_gop.c_pos;) {
        GopHeader g = Header_At(pos);
        ASSERT_TRUE(Is_Gop_Header_At(g, pos));
        for (const Packet &p : Packets_At(pos)) {
            if (p.h.length != 300) continue;
            seen++;
            EXPECT_EQ(p.payload, std::vector<uint8_t>(300, p.h.track == 0 ? 0xA1 : 0xB2));
        }
        pos = g.n_pos;
    }
    EXPECT_EQ(seen, 800u);
}

}  // namespace
}  // namespace vok
