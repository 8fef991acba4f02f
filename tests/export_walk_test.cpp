// The export's walk of one file to its end (Walk_File) over GOP chains
// built by hand on the in-memory card: where a file ends (its end marker,
// the next file's first packet, the end of the chain, a failed read, the
// caller asking to stop), which packets it hands out before that, and which
// entries in the next list slot may end a cut file.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/card_fixture.h"
#include "tests/support/gop_chain.h"
#include "vok/maint/identity.h"
#include "vok/records/layout.h"
#include "vok/records/records.h"
#include "vok/vok.h"
#include "vokexport/entry.h"
#include "vokexport/walk.h"

namespace vok {
namespace {

using test::Bytes;
using test::Chain;
using test::Join;
using test::Packet;
using test::Put_Chain;
using test::Put_Chain_After;
using vokexport::FileEnd;

constexpr uint8_t kMode = 1;  // the normal stream
constexpr std::array<uint32_t, 4> kZoneStart = {100000, 200000, 300000, 400000};
constexpr std::array<uint32_t, 4> kZoneStop = {190000, 290000, 390000, 490000};
constexpr uint32_t kFileStart = 201000;  // where the walked file begins
constexpr uint32_t kCode = 0xA5A5A501;   // the walked file's start code
constexpr uint32_t kNextCode = 0xA5A5A502;
constexpr uint32_t kStartTime = 1000000;

// A packet told apart by its aux1 (and its fill byte): video of track 0.
Bytes Pkt(uint32_t aux1) { return Packet(0, 2, 0, 40, static_cast<uint8_t>(aux1), aux1); }

// The recorder's end marker: a one-byte "w" control packet.
Bytes End_Marker() { return Packet(0, VOK_FTYPE_CONTROL, 0, 1, 'w'); }

// What the next list slot holds.
enum class Next {
    kNone,         // nothing (a blank slot)
    kNewer,        // a newer file, starting at the next file's first GOP
    kOlder,        // a file older than the walked one, starting at the next file's first GOP
    kOlderInside,  // an older file whose start is the walked file's second GOP
    kSameStart,    // a newer file whose start is the walked file's own
};

// The card failure a case injects.
enum class Fault { kNone, kFirstGopUnreadable, kSecondGopUnreadable };

struct EndCase {
    const char *name;
    std::vector<Bytes> file;  // the walked file's GOPs
    std::vector<Bytes> next;  // the GOPs its chain runs on into (another file), if any
    bool cut;                 // cut by a power loss (open_time kept), else stopped
    long slot;                // the walked file's list slot (-1: not known)
    Next next_entry;
    Fault fault;
    int stop_after;  // take asks to stop after this many packets (0: never)
    FileEnd end;
    std::vector<uint32_t> taken;  // the aux1 of each packet handed out, in order
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

const char *Name_Of(FileEnd e) {
    switch (e) {
        case FileEnd::kEndMarker: return "end marker";
        case FileEnd::kNextFile: return "next file";
        case FileEnd::kChainEnd: return "chain end";
        case FileEnd::kReadError: return "read error";
        case FileEnd::kStopped: return "stopped";
    }
    return "?";
}

// What the walk handed out, and the stop the case asks for.
struct Taken {
    std::vector<uint32_t> aux1;
    int stop_after = 0;
    bool packet_outside_buffer = false;
    const std::vector<uint8_t> *buf = nullptr;
};

bool Take(void *ctx, const vokexport::FilePacket &p) {
    Taken &t = *static_cast<Taken *>(ctx);
    const uint8_t *b = t.buf->data();
    if (p.data < b || p.data + p.size > b + t.buf->size()) t.packet_outside_buffer = true;
    t.aux1.push_back(p.aux1);
    return t.stop_after == 0 || static_cast<int>(t.aux1.size()) < t.stop_after;
}

class ExportWalkTest : public test::CardTest, public ::testing::WithParamInterface<EndCase> {
  protected:
    void SetUp() override {
        CardTest::SetUp();
        Blank_Card();
        Start_Process();
        Identity_State().check_mark = kCheckMarkSet;
        test::Put_Zone_Table(card_, kZoneStart, kZoneStop);
    }

    void Put_Entry(uint32_t slot, uint32_t start_pos, uint32_t start_time) {
        ListEntry e{};
        std::memcpy(e.name, "R_next_file", 12);
        e.start_pos = start_pos;
        e.start_time = start_time;
        e.open_time = start_time;
        uint8_t raw[ListEntry::kSize];
        Encode_List_Entry(e, raw);
        card_.Put(uint64_t{layout::List_Base(kMode) + slot} * 512, raw, sizeof raw);
    }
};

TEST_P(ExportWalkTest, FileEndsWhereItsEndRuleSays) {
    const EndCase &c = GetParam();
    const Chain file =
        Put_Chain(card_, kFileStart, kCode, c.file, kZoneStart[kMode], kZoneStop[kMode]);
    uint32_t next_start = 0;
    if (!c.next.empty()) {
        const Chain next = Put_Chain_After(card_, file.pos.back(), file.end, kNextCode, c.next,
                                           kZoneStart[kMode], kZoneStop[kMode]);
        next_start = next.pos[0];
    }
    const uint32_t next_slot =
        c.slot < 0 ? 0 : static_cast<uint32_t>(c.slot + 1) % layout::kListEntries;
    switch (c.next_entry) {
        case Next::kNone: break;
        case Next::kNewer: Put_Entry(next_slot, next_start, kStartTime + 60); break;
        case Next::kOlder: Put_Entry(next_slot, next_start, kStartTime - 60); break;
        case Next::kOlderInside: Put_Entry(next_slot, file.pos.at(1), kStartTime - 60); break;
        case Next::kSameStart: Put_Entry(next_slot, kFileStart, kStartTime + 60); break;
    }
    if (c.fault == Fault::kFirstGopUnreadable) card_.bad_sectors.insert(file.pos[0]);
    if (c.fault == Fault::kSecondGopUnreadable) card_.bad_sectors.insert(file.pos.at(1));

    vokexport::FileEntry e;
    e.name = "R_walked_file";
    e.start_pos = kFileStart;
    e.start_code = kCode;
    e.start_time = kStartTime;
    e.open_time = c.cut ? kStartTime + 1 : 0;

    std::vector<uint8_t> buf(1 << 16);
    Taken t;
    t.stop_after = c.stop_after;
    t.buf = &buf;
    uint32_t too_large = 7;
    const FileEnd end = vokexport::Walk_File(kMode, e, c.slot, buf, Take, &t, too_large);
    EXPECT_STREQ(Name_Of(end), Name_Of(c.end));
    EXPECT_EQ(t.aux1, c.taken);
    EXPECT_FALSE(t.packet_outside_buffer);
    EXPECT_EQ(too_large, 7u) << "every packet comes whole";
    Expect_Handles_Closed();
}

// The file's packets are 1, 2, 3, ...; the next file's 101, 102, ...
const std::vector<Bytes> kNextFile = {Join({Pkt(101), Pkt(102)}), Pkt(103)};

INSTANTIATE_TEST_SUITE_P(
    Ends, ExportWalkTest,
    ::testing::Values(EndCase{"stopped_file_ends_at_its_end_marker",
                              {Join({Pkt(1), Pkt(2)}), Join({Pkt(3), End_Marker(), Pkt(4)}),
                               Pkt(5)},
                              {},
                              false,
                              7,
                              Next::kNone,
                              Fault::kNone,
                              0,
                              FileEnd::kEndMarker,
                              {1, 2, 3}},
                      EndCase{"end_marker_before_the_first_packet_is_the_previous_files",
                              {Join({End_Marker(), Pkt(1)}), Join({Pkt(2), End_Marker()}), Pkt(3)},
                              {},
                              false,
                              7,
                              Next::kNone,
                              Fault::kNone,
                              0,
                              FileEnd::kEndMarker,
                              {1, 2}},
                      EndCase{"cut_file_ends_at_the_chain_end",
                              {Join({Pkt(1), Pkt(2)}), Pkt(3)},
                              {},
                              true,
                              7,
                              Next::kNone,
                              Fault::kNone,
                              0,
                              FileEnd::kChainEnd,
                              {1, 2, 3}},
                      EndCase{"cut_file_stops_at_the_newer_next_files_first_packet",
                              {Join({Pkt(1), Pkt(2)}), Pkt(3)},
                              kNextFile,
                              true,
                              7,
                              Next::kNewer,
                              Fault::kNone,
                              0,
                              FileEnd::kNextFile,
                              {1, 2, 3}},
                      EndCase{"cut_file_in_the_last_list_slot_finds_the_next_file_in_slot_0",
                              {Join({Pkt(1), Pkt(2)}), Pkt(3)},
                              kNextFile,
                              true,
                              layout::kListEntries - 1,
                              Next::kNewer,
                              Fault::kNone,
                              0,
                              FileEnd::kNextFile,
                              {1, 2, 3}},
                      EndCase{"an_older_next_entry_does_not_end_a_cut_file",
                              {Join({Pkt(1), Pkt(2)}), Pkt(3)},
                              kNextFile,
                              true,
                              7,
                              Next::kOlder,
                              Fault::kNone,
                              0,
                              FileEnd::kChainEnd,
                              {1, 2, 3, 101, 102, 103}},
                      EndCase{"an_older_next_entry_pointing_into_the_cut_file_does_not_cut_it",
                              {Join({Pkt(1), Pkt(2)}), Pkt(3), Pkt(4)},
                              {},
                              true,
                              7,
                              Next::kOlderInside,
                              Fault::kNone,
                              0,
                              FileEnd::kChainEnd,
                              {1, 2, 3, 4}},
                      EndCase{"a_next_entry_with_the_files_own_start_does_not_end_it",
                              {Join({Pkt(1), Pkt(2)}), Pkt(3)},
                              {},
                              true,
                              7,
                              Next::kSameStart,
                              Fault::kNone,
                              0,
                              FileEnd::kChainEnd,
                              {1, 2, 3}},
                      EndCase{"without_its_list_slot_a_cut_file_runs_on_to_the_chain_end",
                              {Join({Pkt(1), Pkt(2)}), Pkt(3)},
                              kNextFile,
                              true,
                              -1,
                              Next::kNewer,
                              Fault::kNone,
                              0,
                              FileEnd::kChainEnd,
                              {1, 2, 3, 101, 102, 103}},
                      EndCase{"a_stopped_file_never_looks_at_the_next_slot",
                              {Join({Pkt(1), Pkt(2)}), Pkt(3)},
                              kNextFile,
                              false,
                              7,
                              Next::kNewer,
                              Fault::kNone,
                              0,
                              FileEnd::kChainEnd,
                              {1, 2, 3, 101, 102, 103}},
                      EndCase{"unreadable_first_gop_is_a_read_error",
                              {Join({Pkt(1), Pkt(2)}), Pkt(3)},
                              {},
                              false,
                              7,
                              Next::kNone,
                              Fault::kFirstGopUnreadable,
                              0,
                              FileEnd::kReadError,
                              {}},
                      EndCase{"unreadable_later_gop_is_a_read_error_after_the_packets_before_it",
                              {Join({Pkt(1), Pkt(2)}), Pkt(3)},
                              {},
                              false,
                              7,
                              Next::kNone,
                              Fault::kSecondGopUnreadable,
                              0,
                              FileEnd::kReadError,
                              {1, 2}},
                      EndCase{"take_that_asks_to_stop_ends_the_walk",
                              {Join({Pkt(1), Pkt(2)}), Pkt(3), End_Marker()},
                              {},
                              false,
                              7,
                              Next::kNone,
                              Fault::kNone,
                              2,
                              FileEnd::kStopped,
                              {1, 2}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vok
