/*
 * Runs a workload once on an in-memory card that logs writes and flushes, then rebuilds the card
 * for many moments of power loss and checks how the library starts on each. Sweep drives this: a
 * Session makes the calls, Read_Log groups the logged writes into epochs parted by flushes, and
 * Find_Gops and Check_Model build the Model. States_Of then picks which writes of an epoch landed,
 * and a Checker compares the library with the Model on that image. The library's state is global,
 * so the Session must end before the first Checker runs.
 */
#include "tests/support/powercut.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/capture.h"
#include "vok/base/clock.h"
#include "vok/card/io.h"
#include "vok/chain/stream_state.h"
#include "vok/engine/engine.h"
#include "vok/maint/identity.h"
#include "vok/readers/reader.h"
#include "vok/records/coding.h"
#include "vok/records/layout.h"
#include "vok/vok.h"

namespace vok::test::powercut {
namespace {

constexpr uint32_t kSector = layout::kSectorBytes;
constexpr uint32_t kMaxRecoveredGops = 60;
constexpr int kPlaybackBound = 200000;  // T_PB_Read calls of one playback
// Failures past this number still count in SweepResult::failures; they just add no message.
constexpr size_t kMessagesKept = 20;

// ---------------------------------------------------------------------------
// Standard output of the library goes to /dev/null while the sweep runs.
class Silence {
  public:
    Silence() {
        // Text buffered before this point belongs to the caller, so it is flushed while descriptor
        // 1 still leads to the real output.
        std::fflush(stdout);
        saved_ = dup(1);
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            dup2(null_fd, 1);
            close(null_fd);
        }
    }
    ~Silence() {
        // What the library left in the stdio buffer must go to /dev/null; flushed after the dup2
        // below, it would show up in the real output.
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, 1);
            close(saved_);
        }
    }
    Silence(const Silence &) = delete;
    Silence &operator=(const Silence &) = delete;

  private:
    int saved_;
};

// Aborts the test binary, naming the crash state, when one start takes
// longer than the bound: a call that never ends is a failure too.
class Watchdog {
  public:
    explicit Watchdog(double timeout_s) : timeout_(timeout_s) {
        // The thread starts in the constructor body because done_, busy_ and what_ are declared
        // behind thread_: by now they are initialised, and Watch may read them at once. With a
        // timeout of zero or less there is no thread, and Begin and End merely set fields.
        if (timeout_ > 0) thread_ = std::thread([this] { Watch(); });
    }
    ~Watchdog() {
        {
            // The inner block releases the mutex before join. Watch needs it to return from its
            // wait, so joining with the lock held would never end.
            std::lock_guard<std::mutex> lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    // Name, start time and busy flag change under one lock, so Watch cannot measure a new state
    // against the start time of the one before it.
    void Begin(const std::string &what) {
        std::lock_guard<std::mutex> lock(mu_);
        what_ = what;
        started_ = std::chrono::steady_clock::now();
        busy_ = true;
    }
    void End() {
        std::lock_guard<std::mutex> lock(mu_);
        busy_ = false;
    }

  private:
    void Watch() {
        std::unique_lock<std::mutex> lock(mu_);
        while (!done_) {
            // Begin does not notify, so this wait doubles as the polling interval: an overrun is
            // noticed up to about 200 ms after the bound. A spurious wakeup does no harm, since
            // busy_ and the elapsed time are checked anew on each turn.
            cv_.wait_for(lock, std::chrono::milliseconds(200));
            if (!busy_) continue;
            const std::chrono::duration<double> ran = std::chrono::steady_clock::now() - started_;
            if (ran.count() > timeout_) {
                // The message goes to stderr because Silence has sent stdout to /dev/null during a
                // sweep. It is flushed before abort, which need not flush streams.
                std::fprintf(stderr, "powercut: %s did not end within %.0f s\n", what_.c_str(),
                             timeout_);
                std::fflush(stderr);
                std::abort();
            }
        }
    }

    double timeout_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::thread thread_;
    bool done_ = false;
    bool busy_ = false;
    std::string what_;
    std::chrono::steady_clock::time_point started_;
};

// ---------------------------------------------------------------------------
// The log.

struct Write {
    size_t event;  // index in the card's log
    uint64_t pos;
    // Points into the card's log. That card has to outlive the Log, and its log must not grow or
    // move while the Log is in use.
    const std::vector<uint8_t> *data;
    // Index into Log::epochs. Writes of the same epoch have no flush between them, so after a
    // power loss any mix of them may be on the card.
    size_t epoch;
    uint32_t first_sector;
    uint32_t sectors;  // sectors the write touches
};

struct Epoch {
    size_t first;  // index of its first write
    size_t count;  // writes in it
};

struct Log {
    std::vector<Write> writes;
    std::vector<Epoch> epochs;
};

// An epoch is opened by the first write after a flush, not by the flush itself, so several flushes
// in a row leave no empty epoch. The events write, write, flush, flush, write give two epochs,
// {first 0, count 2} and {first 2, count 1}.
Log Read_Log(const MemCard &card) {
    Log log;
    bool open = false;
    for (size_t i = 0; i < card.log.size(); i++) {
        const CardEvent &e = card.log[i];
        if (e.kind == CardEvent::kWrite) {
            if (!open) {
                log.epochs.push_back({log.writes.size(), 0});
                open = true;
            }
            // Position of the last byte touched; an empty write counts as one byte so that the
            // subtraction cannot fall below pos. Were a sector 512 bytes, 1000 bytes at position
            // 600 would end at 1599 and touch sectors 1 to 3, three in all, although the data
            // would fit in two.
            const uint64_t last = e.pos + std::max<size_t>(e.data.size(), 1) - 1;
            log.writes.push_back({i, e.pos, &e.data, log.epochs.size() - 1,
                                  static_cast<uint32_t>(e.pos / kSector),
                                  static_cast<uint32_t>(last / kSector - e.pos / kSector + 1)});
            log.epochs.back().count++;
        } else {
            open = false;
        }
    }
    return log;
}

// What of each write of an epoch reached the card.
constexpr uint16_t kAbsent = 0;
// The largest value is taken as a marker, so a torn count has to stay below it; States_Of bounds
// its cuts for that reason.
constexpr uint16_t kWhole = UINT16_MAX;  // else: the number of its first sectors that landed

// Cuts a torn write at a sector boundary of the card, not at a multiple of the sector size within
// its data. With 512-byte sectors, 1000 bytes at position 600 and landed 1, the end is (1 + 1) *
// 512 = 1024, so 424 bytes are put. Since landed is at least 1 here, the end lies behind pos and
// the subtraction cannot wrap.
void Apply(MemCard &card, const Write &w, uint16_t landed) {
    if (landed == kAbsent) return;
    size_t n = w.data->size();
    if (landed != kWhole) {
        const uint64_t end = (uint64_t{w.first_sector} + landed) * kSector;
        n = static_cast<size_t>(std::min<uint64_t>(n, end - w.pos));
    }
    card.Put(w.pos, w.data->data(), n);
}

// ---------------------------------------------------------------------------
// The model.

struct Zones {
    std::array<uint32_t, 4> start{}, stop{};
    // Each zone is half open: its start sector belongs to it, its stop sector does not. A sector
    // outside all four zones gives -1, and Find_Gops then drops the GOP.
    int Mode_Of(uint32_t sector) const {
        for (int m = 0; m < 4; m++) {
            if (sector >= start[m] && sector < stop[m]) return m;
        }
        return -1;
    }
};

Zones Zones_Of(const MemCard &card) {
    auto b = card.Get(uint64_t{layout::kZoneTableSector} * kSector, ZoneTable::kSize);
    const ZoneTable t =
        Decode_Zone_Table(std::span<const uint8_t, ZoneTable::kSize>(b.data(), b.size()));
    Zones z;
    for (uint32_t m = 0; m < 4; m++) {
        z.start[m] = Zone_Table_Start(t, m);
        z.stop[m] = Zone_Table_Stop(t, m);
    }
    return z;
}

// The media packets (f_type 1 or 2) of a GOP's packet data, as the player
// hands them out (aux2 is not handed out).
std::vector<SentPacket> Media_In(const uint8_t *data, size_t size) {
    std::vector<SentPacket> out;
    size_t off = 0;
    while (off + PacketHeader::kSize <= size) {
        const PacketHeader p = Decode_Packet_Header(
            std::span<const uint8_t, PacketHeader::kSize>(data + off, PacketHeader::kSize));
        // A wrong marker, or a length that reaches past the data, ends the walk: without a sound
        // header there is no telling where the next packet starts. The packets found so far are
        // kept.
        if (p.marker != kPacketMarker || off + PacketHeader::kSize + p.length > size) break;
        const uint8_t *payload = data + off + PacketHeader::kSize;
        if (p.f_type == packet::kFTypeBytes || p.f_type == packet::kFTypeFrame) {
            out.push_back({p.track, p.f_type, p.p_type, p.aux1, 0,
                           std::vector<uint8_t>(payload, payload + p.length)});
        }
        // Packets of other types are stepped over by their length too, so they do not hide the
        // media behind them.
        off += PacketHeader::kSize + p.length;
    }
    return out;
}

bool All_Zero(const uint8_t *p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// Every GOP of the log: a data write at a sector start (48 zero bytes and
// packets, maybe more behind them) and the next write to that sector, when
// it is the 48-byte header of a GOP of that sector whose data the write
// held.
std::vector<GopRec> Find_Gops(const Log &log, const Zones &zones) {
    // The result is in the order of the data writes, which is the recording order. Check_Model
    // copies that order into stream_gops and file_gops, and the checks that walk a chain rely on
    // it.
    std::vector<GopRec> gops;
    for (size_t i = 0; i < log.writes.size(); i++) {
        const Write &d = log.writes[i];
        const auto &db = *d.data;
        if (d.pos % kSector != 0 || db.size() < GopHeader::kSize + PacketHeader::kSize) continue;
        if (!All_Zero(db.data(), GopHeader::kSize)) continue;
        // The nearest later write to the same position decides. If it is no GOP header the
        // candidate is dropped rather than searched further, because the sector has then been used
        // for something else. A data write that never got its header is no GOP of the model
        // either.
        size_t j = i + 1;
        while (j < log.writes.size() && log.writes[j].pos != d.pos) j++;
        if (j == log.writes.size()) continue;
        const Write &h = log.writes[j];
        if (h.data->size() != GopHeader::kSize) continue;
        const GopHeader g = Decode_Gop_Header(
            std::span<const uint8_t, GopHeader::kSize>(h.data->data(), GopHeader::kSize));
        // The header must name the sector it lies in, and its data must fit in what the data write
        // held. The write may be longer than the GOP, so a larger db.size() is fine.
        if (!Is_Gop_Header_At(g, d.first_sector) || g.data_size + GopHeader::kSize > db.size()) {
            continue;
        }
        const int mode = zones.Mode_Of(g.c_pos);
        if (mode < 0) continue;
        GopRec r;
        r.mode = static_cast<uint8_t>(mode);
        r.header = g;
        r.data_write = i;
        r.head_write = j;
        // The bytes the card holds once both writes have landed: the packets from the data write,
        // with its zeroed front replaced by the header. Checker::Intact compares the card with
        // exactly this, so a GOP whose header is absent does not count as intact.
        r.bytes.assign(db.begin(), db.begin() + GopHeader::kSize + g.data_size);
        std::memcpy(r.bytes.data(), h.data->data(), GopHeader::kSize);
        r.media = Media_In(r.bytes.data() + GopHeader::kSize, g.data_size);
        gops.push_back(std::move(r));
    }
    return gops;
}

// Compares all that playback hands out. aux2 is left out, as packets read back from the card or
// the player carry no value for it.
bool Same_Media(const SentPacket &a, const SentPacket &b) {
    return a.track == b.track && a.f_type == b.f_type && a.p_type == b.p_type && a.aux1 == b.aux1 &&
           a.payload == b.payload;
}

std::string Describe(const SentPacket &p) {
    std::ostringstream s;
    s << "{track " << int(p.track) << " f_type " << int(p.f_type) << " p_type " << int(p.p_type)
      << " aux1 " << p.aux1 << " " << p.payload.size() << " bytes}";
    return s.str();
}

struct Model {
    Log log;
    Zones zones;
    std::vector<GopRec> gops;
    std::vector<FileRec> files;
    // Check_Model appends to these lists without clearing them, so it must be run just once on a
    // Model.
    std::array<std::vector<size_t>, 4> stream_gops;  // indices into gops, log order
    std::vector<std::vector<size_t>> file_gops;      // per file: its GOPs, log order
    std::array<GopHeader, 4> initial{};              // chain end of each zone at log start
    uint8_t last_mode = 0;
};

// Fills in the derived parts of the model and tests whether the workload itself ran as the checks
// assume. The card passed in has to show the state at log start, since the initial chain ends are
// read from it. An empty result means the model can be used; any other text becomes the setup
// error and stops the sweep before a crash state is tried.
std::string Check_Model(Model &m, const MemCard &card) {
    for (size_t i = 0; i < m.gops.size(); i++) m.stream_gops[m.gops[i].mode].push_back(i);
    for (uint32_t mode = 0; mode < 4; mode++) {
        auto b = card.Get(uint64_t{m.zones.start[mode]} * kSector, GopHeader::kSize);
        m.initial[mode] =
            Decode_Gop_Header(std::span<const uint8_t, GopHeader::kSize>(b.data(), b.size()));
        // Each stream has to begin empty, with a chain end in the first sector of its zone.
        // Expect_Resume falls back on this header while no GOP of the stream has reached the card.
        if (!Is_Gop_Header_At(m.initial[mode], m.zones.start[mode]) ||
            !Is_Chain_End(m.initial[mode])) {
            return "zone " + std::to_string(mode) + " does not start as a fresh chain";
        }
    }
    m.file_gops.assign(m.files.size(), {});
    for (size_t f = 0; f < m.files.size(); f++) {
        const FileRec &file = m.files[f];
        std::vector<SentPacket> written;
        for (size_t gi : m.stream_gops[file.mode]) {
            const GopRec &g = m.gops[gi];
            // GOPs are matched to files by list number within one stream; other files of that
            // stream are passed over.
            if (g.header.list != file.list) continue;
            if (m.file_gops[f].empty() && g.header.c_pos != file.start_pos) {
                return file.name + ": its first GOP is not at its start position";
            }
            m.file_gops[f].push_back(gi);
            written.insert(written.end(), g.media.begin(), g.media.end());
        }
        // The card may hold fewer packets than were sent, as the last ones may not have been
        // written in a GOP yet, but what it holds must be a prefix of them. With 10 sent, 8 on the
        // card pass if they equal the first 8; 11 fail here, before the loop below would index
        // past file.media.
        if (written.size() > file.media.size()) return file.name + ": more packets than sent";
        for (size_t i = 0; i < written.size(); i++) {
            if (!Same_Media(written[i], file.media[i])) {
                return file.name + ": packet " + std::to_string(i) + " on the card is " +
                       Describe(written[i]) + ", sent " + Describe(file.media[i]);
            }
        }
    }
    return "";
}

// The writes the recorder is promised are on the card when the call that
// made them returns: file entries and GOP headers. One line per write whose
// call returned before a flush.
std::vector<std::string> Check_Promises(const MemCard &card, const Model &m,
                                        const std::vector<size_t> &returns) {
    // Marks GOP header writes by write index, so the loop below can tell them from other writes to
    // the zones.
    std::vector<bool> head(m.log.writes.size(), false);
    for (const GopRec &g : m.gops) head[g.head_write] = true;
    std::vector<std::string> out;
    for (size_t w = 0; w < m.log.writes.size(); w++) {
        const Write &wr = m.log.writes[w];
        bool entry = false;
        for (uint32_t mode = 0; mode < 4; mode++) {
            // A file entry is recognised by its sector alone: it lies in the list area of one of
            // the four streams.
            const uint64_t base = layout::List_Base(mode);
            entry =
                entry || (wr.first_sector >= base && wr.first_sector < base + layout::kListEntries);
        }
        if (!entry && !head[w]) continue;
        // returns has to be in ascending order for this search. The first value above the write's
        // event ends the range that is searched, itself not included. For a write at event 5 and
        // returns {3, 8}, a flush must be found among events 6 and 7. When no later return exists,
        // the rest of the log is searched.
        const auto ret = std::upper_bound(returns.begin(), returns.end(), wr.event);
        const size_t until = ret == returns.end() ? card.log.size() : *ret;
        bool flushed = false;
        for (size_t i = wr.event + 1; i < until && !flushed; i++) {
            flushed = card.log[i].kind == CardEvent::kFlush;
        }
        if (!flushed) {
            out.push_back("log: write " + std::to_string(w + 1) + " (" +
                          (entry ? "a file entry" : "a GOP header") +
                          ") is not flushed when its call returns");
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// One crash state.

struct State {
    size_t epoch;
    std::vector<uint16_t> landed;  // per write of the epoch
};

// Writes are numbered from 1 in messages, as in Check_Promises. For an epoch with first 10 and
// count 3 whose landed list is whole, absent, 2, the text reads "(writes 11..13), landed {11
// 13/torn after 2 sectors}".
std::string State_Name(const Log &log, const State &s) {
    const Epoch &e = log.epochs[s.epoch];
    std::ostringstream out;
    out << "epoch " << s.epoch << " (writes " << e.first + 1 << ".." << e.first + e.count
        << "), landed {";
    bool any = false;
    for (size_t i = 0; i < s.landed.size(); i++) {
        if (s.landed[i] == kAbsent) continue;
        out << (any ? " " : "") << e.first + i + 1;
        if (s.landed[i] != kWhole) out << "/torn after " << s.landed[i] << " sectors";
        any = true;
    }
    out << "}";
    return out.str();
}

// The state a sweep is checking: the model, the state, and the failures.
class Checker {
  public:
    // The model, state and card are held by reference and must outlive the checker. The card is
    // written to: starting the library may repair it, and Record_One_More records on it, so each
    // checker needs an image of its own.
    Checker(const Model &m, const State &s, MemCard &card) : m_(m), s_(s), card_(card) {}

    std::vector<std::string> Run();

  private:
    // Whether write w reached the card in this state.
    uint16_t Landed(size_t w) const {
        // Epochs before the state's own have landed whole and later ones not at all; within its
        // own epoch the state decides write by write. The result is a landed value, so a torn
        // write is neither kAbsent nor kWhole.
        const size_t e = m_.log.writes[w].epoch;
        if (e < s_.epoch) return kWhole;
        if (e > s_.epoch) return kAbsent;
        return s_.landed[w - m_.log.epochs[e].first];
    }
    // Stricter than Landed: a flush lies between this write and the power loss. A write of the
    // state's own epoch is not durable even if it landed whole. Checks demand durable data and
    // merely tolerate landed data.
    bool Durable(size_t w) const { return m_.log.writes[w].epoch < s_.epoch; }
    // Compares the GOP's place on the card, byte for byte, with header and packets. This catches a
    // lost or torn write as well as a later lap that recorded over the sectors. scratch_ is a
    // member so that its memory is reused from one GOP to the next.
    bool Intact(const MemCard &card, const GopRec &g) {
        scratch_.resize(g.bytes.size());
        card.Get_Into(uint64_t{g.header.c_pos} * kSector, scratch_.data(), scratch_.size());
        return scratch_ == g.bytes;
    }
    void Fail(const std::string &what) { failures_.push_back(what); }
    // A healthy card never fails a transfer; the flag is sticky, so only
    // the first step that set it is named.
    void No_Transfer_Failed(const char *step) {
        if (Get_Io_Error() != 0 && !io_failed_) {
            io_failed_ = true;
            Fail(std::string("a card transfer failed in ") + step);
        }
    }
    bool io_failed_ = false;

    void Expect_Resume();
    void Expect_Recovery(const std::array<std::vector<uint8_t>, 4> &entries_before);
    void Expect_Listing(uint8_t mode);
    void Expect_Playback(const FileRec &f, size_t fi);
    void Record_One_More();

    std::vector<char> intact_;  // per GOP, on the card as the power loss left it

    const Model &m_;
    const State &s_;
    MemCard &card_;
    std::vector<uint8_t> scratch_;
    std::vector<std::string> failures_;
};

// Plays from pos; the media packets delivered, and whether playback ended
// (2 or 3) within the bound.
struct Played {
    std::vector<SentPacket> media;
    bool ended = false;
};

Played Play(uint8_t mode, uint32_t pos) {
    static std::vector<uint8_t> buf(1 << 16);
    Played out;
    // A position that cannot be opened counts as an ended playback with no packets, not as a
    // failure. Callers notice it when they compare the number of packets with what they expect.
    if (T_PB_Init() != 1 || T_PB_Seek(mode, pos) != 1) {
        out.ended = true;
        return out;
    }
    for (int i = 0; i < kPlaybackBound; i++) {
        uint8_t track = 0, f_type = 0, p_type = 0;
        // size goes in as the room in buf and is read back as the payload length, so it has to be
        // set again before each read.
        uint32_t size = static_cast<uint32_t>(buf.size()), aux1 = 0;
        const int r = T_PB_Read(&track, &f_type, &p_type, &size, buf.data(), &aux1);
        if (r == 2 || r == 3) {
            out.ended = true;
            break;
        }
        // A read that brings no payload, or a packet that is not media, uses up one turn of the
        // bound but is not recorded. The model's packets come from Media_In, which applies the
        // same two types.
        if (size > 0 && (f_type == packet::kFTypeBytes || f_type == packet::kFTypeFrame)) {
            out.media.push_back({track, f_type, p_type, aux1, 0,
                                 std::vector<uint8_t>(buf.begin(), buf.begin() + size)});
        }
    }
    T_PB_Stop();
    return out;
}

// mode indexes the prefix table and has to be 0 to 3. The digits stay distinct by carrying
// thousands into the first group: n 1234 gives 1216 + 1 = 1217 there and 000234 at the end.
std::string Name_Of(uint8_t mode, int n) {
    static const char *const kPrefix[] = {"EVENT_", "REC_", "PARK_", "MANUAL_"};
    char digits[32];
    std::snprintf(digits, sizeof digits, "2026%04d_%06d", 1216 + n / 1000, n % 1000);
    return std::string(kPrefix[mode]) + digits;
}

void Expect_Header(std::vector<std::string> &fails, uint8_t mode, const GopHeader &got,
                   const GopHeader &want) {
    // Only the fields that decide where and as what recording goes on are compared; other header
    // fields of the resumed GOP are not looked at.
    if (got.c_pos == want.c_pos && got.p_pos == want.p_pos && got.list == want.list &&
        got.wrap == want.wrap && got.start_code == want.start_code) {
        return;
    }
    std::ostringstream s;
    s << "stream " << int(mode) << " resumes at " << got.c_pos << " (p_pos " << got.p_pos
      << ", list " << got.list << ", wrap " << int(got.wrap) << ", code 0x" << std::hex
      << got.start_code << std::dec << "), expected " << want.c_pos << " (p_pos " << want.p_pos
      << ", list " << want.list << ", wrap " << int(want.wrap) << ", code 0x" << std::hex
      << want.start_code << ")";
    fails.push_back(s.str());
}

void Checker::Expect_Resume() {
    for (uint8_t mode = 0; mode < 4; mode++) {
        // SIZE_MAX stands for a stream of which no GOP header has reached the card.
        size_t newest = SIZE_MAX;
        for (size_t gi : m_.stream_gops[mode]) {
            const GopRec &g = m_.gops[gi];
            if (Durable(g.head_write)) {
                // Headers are taken in recording order, so each durable one replaces the one
                // before it, and the first that is not durable ends the search. Later headers are
                // not considered even if they landed, since the chain has a gap before them.
                newest = gi;
                continue;
            }
            // The first GOP behind the durable ones: resumed behind when its
            // header reached the card.
            if (Landed(g.head_write) != kAbsent) newest = gi;
            break;
        }
        GopHeader want;
        if (newest == SIZE_MAX) {
            want = m_.initial[mode];
        } else {
            // The expected chain end is derived from the newest GOP's header: its next position
            // becomes the current one and its own position the previous one. A GOP with c_pos 100
            // and n_pos 140 gives c_pos 140 and p_pos 100, while list, wrap and start code are
            // carried over unchanged.
            want = m_.gops[newest].header;
            want.p_pos = want.c_pos;
            want.c_pos = want.n_pos;
        }
        Expect_Header(failures_, mode, Streams_State().T_ENC[mode].my_gop, want);
    }
}

// The counts recovery must find: the file's GOPs on the card, in order, as
// long as they are whole, at most 60.
struct Counts {
    uint32_t frame[2] = {0, 0};
    uint32_t size[2] = {0, 0};
};

void Checker::Expect_Recovery(const std::array<std::vector<uint8_t>, 4> &before) {
    for (uint8_t mode = 0; mode < 4; mode++) {
        const uint32_t list = Streams_State().T_ENC[mode].my_gop.list;
        // List number 0 means the stream has no file yet, and list - 1 below would wrap around.
        if (list == 0) continue;
        const uint32_t slot = List_Slot(list - 1);
        const auto after =
            card_.Get(uint64_t{layout::List_Base(mode) + slot} * kSector, ListEntry::kSize);
        const std::vector<uint8_t> &was = before[mode];
        const uint32_t start_pos = Get_U32(was.data() + ListEntry::kStartPos);
        // An entry with a start position whose first frame count and first size are both zero is
        // taken as one that was never completed. An all-zero entry has no start position and
        // therefore falls under the complete ones, which must come through the start unchanged.
        const bool unfinished = start_pos != 0 && Get_U16(was.data() + ListEntry::kFrame) == 0 &&
                                Get_U32(was.data() + ListEntry::kSizes) == 0;
        if (!unfinished) {
            if (after != was)
                Fail("stream " + std::to_string(mode) + ": a complete entry was rewritten");
            continue;
        }
        // The file of that entry.
        size_t fi = SIZE_MAX;
        for (size_t f = 0; f < m_.files.size(); f++) {
            if (m_.files[f].mode == mode && m_.files[f].list == list) fi = f;
        }
        if (fi == SIZE_MAX || m_.files[fi].start_pos != start_pos) {
            Fail("stream " + std::to_string(mode) + ": unfinished entry in slot " +
                 std::to_string(slot) + " is no file of the workload");
            continue;
        }
        // Its GOPs as the chain holds them from its start position: the
        // whole GOP that lies there (of a later lap of the file itself when
        // the file outgrew its zone) and those behind it, in recording
        // order, while they are whole and the file's.
        Counts want;
        size_t counted = 0;
        const auto &order = m_.stream_gops[mode];
        // order.size() means that no whole GOP lies at the start position. The counting loop then
        // does not run, and the repaired counts are expected to be zero.
        size_t from = order.size();
        for (size_t k = 0; k < order.size(); k++) {
            const GopRec &g = m_.gops[order[k]];
            if (g.header.c_pos == start_pos && intact_[order[k]]) from = k;
        }
        for (size_t k = from; k < order.size(); k++) {
            const size_t gi = order[k];
            // The three ends of the count: the limit of 60 GOPs, the first GOP that is not whole,
            // and the first one of another file.
            if (counted == kMaxRecoveredGops || !intact_[gi] || m_.gops[gi].header.list != list) {
                break;
            }
            for (const SentPacket &p : m_.gops[gi].media) {
                if (p.track > 1) continue;
                // The size covers each packet with its header, and every type of packet in media
                // adds to it; the frame count goes up for frame packets alone. A 100-byte payload
                // thus adds 100 + PacketHeader::kSize.
                want.size[p.track] += static_cast<uint32_t>(p.payload.size()) + PacketHeader::kSize;
                if (p.f_type == packet::kFTypeFrame) want.frame[p.track]++;
            }
            counted++;
        }
        const uint32_t got_frame[2] = {Get_U16(after.data() + ListEntry::kFrame),
                                       Get_U16(after.data() + ListEntry::kFrame + 2)};
        const uint32_t got_size[2] = {Get_U32(after.data() + ListEntry::kSizes),
                                      Get_U32(after.data() + ListEntry::kSizes + 4)};
        // The entry stores frame counts in 16 bits, so the expected ones are cut to the same width
        // before they are compared.
        if (got_frame[0] != (want.frame[0] & 0xFFFF) || got_frame[1] != (want.frame[1] & 0xFFFF) ||
            got_size[0] != want.size[0] || got_size[1] != want.size[1]) {
            std::ostringstream s;
            s << m_.files[fi].name << ": repaired counts frame " << got_frame[0] << "/"
              << got_frame[1] << " size " << got_size[0] << "/" << got_size[1] << ", its "
              << counted << " GOPs on the card hold frame " << want.frame[0] << "/" << want.frame[1]
              << " size " << want.size[0] << "/" << want.size[1];
            Fail(s.str());
        }
        // Recovery rewrites the counts only.
        std::vector<uint8_t> expect = was;
        // The counts found on the card are copied in, not the expected ones, so a wrong count is
        // reported once above and this comparison speaks of the other bytes alone.
        Put_U16(expect.data() + ListEntry::kFrame, static_cast<uint16_t>(got_frame[0]));
        Put_U16(expect.data() + ListEntry::kFrame + 2, static_cast<uint16_t>(got_frame[1]));
        Put_U32(expect.data() + ListEntry::kSizes, got_size[0]);
        Put_U32(expect.data() + ListEntry::kSizes + 4, got_size[1]);
        if (after != expect) Fail(m_.files[fi].name + ": recovery changed more than the counts");
    }
}

void Checker::Expect_Listing(uint8_t mode) {
    const uint32_t n = Get_File_List(mode);
    std::vector<char[40]> names(n);
    std::vector<ListItem> items(n);
    std::vector<uint32_t> slots(n);
    const uint32_t got = Read_File_List(mode, n, names.data(), items.data(), slots.data());
    // Checked before the buffers are read: with more items reported than there is room for, the
    // indices below would run past the vectors.
    if (got > n) {
        Fail("stream " + std::to_string(mode) + ": the list read filled more than its room");
        return;
    }
    std::set<size_t> listed;
    uint32_t previous_list = UINT32_MAX;
    for (uint32_t i = 0; i < got; i++) {
        // The field is 40 bytes; strnlen keeps the read inside it even if no terminator is there.
        const std::string name(names[i], strnlen(names[i], 40));
        size_t fi = SIZE_MAX;
        for (size_t f = 0; f < m_.files.size(); f++) {
            const FileRec &file = m_.files[f];
            // Slots are reused, so files with different list numbers can share one. The files
            // stand in the order they were started, so the last match is the one whose entry
            // overwrote the others.
            if (file.mode == mode && List_Slot(file.list - 1) == slots[i] &&
                Landed(file.entry_write) != kAbsent) {
                fi = f;  // the newest file of that slot whose entry landed
            }
        }
        if (fi == SIZE_MAX) {
            Fail("stream " + std::to_string(mode) + ": listed " + name + " in slot " +
                 std::to_string(slots[i]) + ", which no file of the workload wrote");
            continue;
        }
        const FileRec &file = m_.files[fi];
        std::string deleted = file.name;
        // Deleting replaces the first letter of the name with D, so a name starting with REC_ is
        // then listed with DEC_. Once the delete write has landed either name is accepted; before
        // that the file must appear under its own name.
        deleted[0] = 'D';
        const bool delete_landed =
            file.delete_write != SIZE_MAX && Landed(file.delete_write) != kAbsent;
        if (name != file.name && !(delete_landed && name == deleted)) {
            Fail("stream " + std::to_string(mode) + ": slot " + std::to_string(slots[i]) +
                 " listed as " + name + ", written as " + file.name);
        }
        // Files must come newest first with strictly falling list numbers, so a file listed twice
        // fails here too. The start value UINT32_MAX lets the first one pass.
        if (file.list >= previous_list) {
            Fail("stream " + std::to_string(mode) + ": " + file.name + " listed out of order");
        }
        previous_list = file.list;
        listed.insert(fi);
    }

    // Every file whose entry and first GOP are durable and whose GOPs are
    // whole on the card is listed; a deleted entry among the newest files
    // may push the oldest one out, as the list read keeps deleted entries.
    const uint32_t newest = Streams_State().T_ENC[mode].my_gop.list;
    size_t deletions = 0, missing = 0;
    std::string first_missing;
    for (size_t f = 0; f < m_.files.size(); f++) {
        const FileRec &file = m_.files[f];
        if (file.mode != mode) continue;
        if (file.delete_write != SIZE_MAX && Landed(file.delete_write) != kAbsent) {
            deletions++;
            continue;
        }
        // A file is owed to the list only if its entry is durable, its number is not above that of
        // the resumed chain and it has a GOP in the log. The next test asks for a durable header
        // on the first of these.
        if (!Durable(file.entry_write) || file.list > newest || m_.file_gops[f].empty()) continue;
        const GopRec &first = m_.gops[m_.file_gops[f].front()];
        if (!Durable(first.head_write)) continue;
        bool whole = true;
        for (size_t gi : m_.file_gops[f]) {
            // A GOP that is durable but no longer whole was recorded over, which frees the file
            // from having to be listed. GOPs that were not durable at the power loss do not count
            // against it.
            if (Durable(m_.gops[gi].head_write) && !intact_[gi]) whole = false;
        }
        if (!whole || listed.count(f) != 0) continue;
        if (missing++ == 0) first_missing = file.name;
    }
    // Each deletion that landed excuses one missing file. With one deletion, one missing file
    // passes and two fail.
    if (missing > deletions) {
        Fail("stream " + std::to_string(mode) + ": " + std::to_string(missing) +
             " durable files not listed, first " + first_missing);
    }
}

// Playback is held between two bounds. What is played must be a prefix of the packets in may, and
// it must be at least as long as the file's durable GOPs. If may holds 30 packets and 20 of them
// are durable, any in-order result of 20 to 30 packets passes.
void Checker::Expect_Playback(const FileRec &f, size_t fi) {
    // What may be played from the start position: the GOPs of the stream
    // from the whole GOP found there on, in recording order, up to the
    // first one that is not whole on the card.
    const auto &order = m_.stream_gops[f.mode];
    size_t from = SIZE_MAX;
    for (size_t k = 0; k < order.size(); k++) {
        const GopRec &g = m_.gops[order[k]];
        if (g.header.c_pos == f.start_pos && intact_[order[k]]) from = k;
    }
    // These point into the model's packets, which do not change during a check. When no whole GOP
    // lies at the start position the list stays empty, and any packet played is a failure.
    std::vector<const SentPacket *> may;
    if (from != SIZE_MAX) {
        for (size_t k = from; k < order.size() && intact_[order[k]]; k++) {
            for (const SentPacket &p : m_.gops[order[k]].media) may.push_back(&p);
        }
    }
    const Played played = Play(f.mode, f.start_pos);
    No_Transfer_Failed(("playback of " + f.name).c_str());
    if (!played.ended) {
        Fail(f.name + ": playback did not end within " + std::to_string(kPlaybackBound) + " reads");
    }
    for (size_t i = 0; i < played.media.size(); i++) {
        // The index is tested first because playback may hand out more than may holds. The check
        // ends at the first mismatch, as the packets behind it would most likely differ as well.
        if (i >= may.size() || !Same_Media(played.media[i], *may[i])) {
            Fail(f.name + ": played packet " + std::to_string(i) + " " + Describe(played.media[i]) +
                 (i < may.size() ? ", on the card as " + Describe(*may[i])
                                 : ", never written there"));
            return;
        }
    }
    // Every durable GOP of the file is played, when they are all whole.
    if (!Durable(f.entry_write)) return;
    size_t durable = 0;
    for (size_t gi : m_.file_gops[fi]) {
        const GopRec &g = m_.gops[gi];
        // Only the unbroken run of durable GOPs at the front of the file is demanded; the first
        // one that is not durable ends the sum.
        if (!Durable(g.head_write)) break;
        if (!intact_[gi]) return;  // recorded over by a later lap
        durable += g.media.size();
    }
    if (played.media.size() < durable) {
        Fail(f.name + ": played " + std::to_string(played.media.size()) + " packets of " +
             std::to_string(durable) + " durable ones");
    }
}

// Tests that the recovered card can still be used: it records a short file, then checks that older
// GOPs are untouched and that the new file starts at the resume position and plays back complete.
// It must be the last check of a state, since it changes the card and moves the stream on.
void Checker::Record_One_More() {
    const uint8_t mode = m_.last_mode;
    // Read before T_Start, because recording moves c_pos forward.
    const uint32_t resume = Streams_State().T_ENC[mode].my_gop.c_pos;
    const std::string name = Name_Of(mode, 999);
    const auto packets = Camera_Packets(3, 1, 4242);
    F_INFO info{};
    info.frame_rate[0] = 30;
    Set_File_Info(info);
    if (!T_Start(mode, name.c_str())) {
        Fail("the next file could not start");
        return;
    }
    // Free_T_Edata has to succeed before the card is examined; the end position and the GOP bytes
    // below are read after it.
    if (!test::Send(mode, packets) || !T_Stop(mode, " ") || !Free_T_Edata()) {
        Fail("the next file could not be recorded");
        return;
    }
    const uint32_t end = Streams_State().T_ENC[mode].my_gop.c_pos;  // chain end behind its marker

    // Sectors the new file may have written: from the resume position to
    // the chain end behind it, around the ring (a GOP may run into the gap
    // behind the zone).
    const uint32_t z = m_.zones.start[mode];
    const uint32_t stop_gap = m_.zones.stop[mode] + layout::kZoneGap;
    auto in_new = [&](uint32_t first, uint32_t last) {  // inclusive sector range
        auto overlaps = [&](uint32_t a, uint32_t b) { return first <= b && last >= a; };
        // When end lies before resume, the recording went around the ring and covers two ranges.
        // For a zone of 1000 to 2000, resume 1900 and end 1100, these are 1900 to the end of the
        // gap behind 2000, and 1000 to 1100; an older GOP at 1500 must then be unchanged.
        if (resume <= end) return overlaps(resume, end);
        return overlaps(resume, stop_gap) || overlaps(z, end);
    };
    for (size_t gi = 0; gi < m_.gops.size(); gi++) {
        const GopRec &g = m_.gops[gi];
        if (!intact_[gi]) continue;
        // Last sector the GOP touches, counted inclusively. With 512-byte sectors, 1025 bytes give
        // 1024 / 512 = 2, so the GOP reaches from c_pos to c_pos + 2.
        const uint32_t last =
            g.header.c_pos + static_cast<uint32_t>((g.bytes.size() - 1) / kSector);
        // In the recorded stream, a GOP that shares even one sector with the new range may have
        // been overwritten. GOPs of the other streams get no such excuse.
        if (g.mode == mode && in_new(g.header.c_pos, last)) continue;
        if (!Intact(card_, g)) {
            std::ostringstream s;
            s << "the next file (from " << resume << " to " << end << ") overwrote the GOP at "
              << g.header.c_pos << " of stream " << int(g.mode) << " list " << g.header.list;
            Fail(s.str());
            break;
        }
    }
    const uint32_t start = Find_File_Start(mode, name.c_str());
    if (start != resume) {
        Fail("the next file starts at " + std::to_string(start) + ", recording resumed at " +
             std::to_string(resume));
    }
    const Played played = Play(mode, start);
    const auto want = Media_Of(packets);
    bool same = played.media.size() == want.size();
    // same is tested first, so with unequal packet counts the loop does not run and neither vector
    // is indexed out of range.
    for (size_t i = 0; same && i < want.size(); i++) same = Same_Media(played.media[i], want[i]);
    if (!same) {
        Fail("the next file played " + std::to_string(played.media.size()) + " packets of " +
             std::to_string(want.size()));
    }
}

std::vector<std::string> Checker::Run() {
    intact_.assign(m_.gops.size(), 0);
    // Done before the library touches the card. Every later check refers to this snapshot, not to
    // the card as recovery or the last recording leaves it.
    for (size_t gi = 0; gi < m_.gops.size(); gi++) intact_[gi] = Intact(card_, m_.gops[gi]);

    Reset_Library();
    MemCardScope scope(card_);
    Set_Sleep_Hook(No_Sleep);
    Set_Time_Hook(Test_Time);
    // The remaining checks need a started library, so a refused card ends the run with this one
    // failure. A failed T_Init is only noted, and the checks go on.
    if (!T_Check()) {
        Fail("T_Check refused the card");
        Reset_Library();
        return failures_;
    }
    // The entries recovery may touch, as the power loss left them: the
    // slots of the workload's files (the others are as the format left
    // them, zero).
    std::map<std::pair<uint8_t, uint32_t>, std::vector<uint8_t>> slots_before;
    // Which slot a stream will resume in is known only after T_Init, and T_Init may already have
    // rewritten that entry. So all slots the workload used are saved first, and the right one is
    // picked afterwards.
    for (const FileRec &f : m_.files) {
        const uint32_t slot = List_Slot(f.list - 1);
        slots_before[{f.mode, slot}] =
            card_.Get(uint64_t{layout::List_Base(f.mode) + slot} * kSector, ListEntry::kSize);
    }
    if (!T_Init(4, 1, kEdataSize)) Fail("T_Init failed");
    Expect_Resume();
    std::array<std::vector<uint8_t>, 4> entries;
    for (uint8_t mode = 0; mode < 4; mode++) {
        const uint32_t list = Streams_State().T_ENC[mode].my_gop.list;
        // The resumed slot may be one that the workload never used; zeros then stand for its
        // earlier content.
        entries[mode] = std::vector<uint8_t>(ListEntry::kSize, 0);
        if (list == 0) continue;
        auto it = slots_before.find({mode, List_Slot(list - 1)});
        if (it != slots_before.end()) entries[mode] = it->second;
    }
    Expect_Recovery(entries);
    No_Transfer_Failed("engine start");
    for (uint8_t mode = 0; mode < 4; mode++) Expect_Listing(mode);
    No_Transfer_Failed("listing");
    for (size_t f = 0; f < m_.files.size(); f++) {
        if (Landed(m_.files[f].entry_write) != kAbsent) {
            Expect_Playback(m_.files[f], f);
            continue;
        }
        // A durable GOP is played back in its file: that needs the entry.
        for (size_t gi : m_.file_gops[f]) {
            if (Durable(m_.gops[gi].head_write) && intact_[gi]) {
                Fail(m_.files[f].name + ": a GOP is durable, its entry is not on the card");
                break;
            }
        }
    }
    No_Transfer_Failed("playback");
    Record_One_More();
    No_Transfer_Failed("the next file");
    // Runs while the card scope still exists, since scope is a local that is destroyed on return.
    Reset_Library();
    return failures_;
}

// ---------------------------------------------------------------------------
// The states of an epoch.

std::vector<std::vector<uint16_t>> States_Of(const Log &log, size_t e, bool full,
                                             const SweepSize &size) {
    const Epoch &ep = log.epochs[e];
    const size_t k = ep.count;
    std::set<std::vector<uint16_t>> seen;
    std::vector<std::vector<uint16_t>> out;
    auto add = [&](std::vector<uint16_t> v) {
        // The cuts, subsets and torn states below overlap in part. The set lets each state through
        // once, while out keeps the order in which they were found.
        if (seen.insert(v).second) out.push_back(std::move(v));
    };
    // In-order cuts: the first j writes landed.
    for (size_t j = 0; j <= k; j++) {
        std::vector<uint16_t> v(k, kAbsent);
        for (size_t i = 0; i < j; i++) v[i] = kWhole;
        add(std::move(v));
    }
    if (!full) return out;
    if (k <= static_cast<size_t>(size.exhaustive_writes)) {
        // Each bit of mask stands for one write, so k = 3 gives 8 subsets, 4 of which were added
        // above as cuts. The shift needs exhaustive_writes to stay below 64.
        for (uint64_t mask = 0; mask < (uint64_t{1} << k); mask++) {
            std::vector<uint16_t> v(k, kAbsent);
            for (size_t i = 0; i < k; i++) {
                if (mask & (uint64_t{1} << i)) v[i] = kWhole;
            }
            add(std::move(v));
        }
    } else {
        // The seed depends on the epoch number alone, so every run draws the same states and a
        // reported failure can be reproduced.
        std::mt19937 rng(static_cast<uint32_t>(e) * 7919u + 17u);
        for (int s = 0; s < size.samples; s++) {
            std::vector<uint16_t> v(k, kAbsent);
            for (size_t i = 0; i < k; i++) {
                // Each write lands with even odds. One of several sectors that lands is torn in
                // about a quarter of the cases, after 1 to secs - 1 sectors; a single-sector write
                // lands whole or not at all.
                if (rng() & 1u) {
                    const uint32_t secs = log.writes[ep.first + i].sectors;
                    v[i] = (secs > 1 && rng() % 4 == 0)
                               ? static_cast<uint16_t>(1 + rng() % (secs - 1))
                               : kWhole;
                }
            }
            add(std::move(v));
        }
    }
    // Torn writes: a multi-sector write cut at each sector boundary, with
    // the writes before it landed and those after it lost, and with all
    // the others landed.
    for (size_t i = 0; i < k; i++) {
        const uint32_t secs = log.writes[ep.first + i].sectors;
        // Cutting write 1 of writes 0 to 2 after 2 sectors gives {whole, 2, absent} and {whole, 2,
        // whole}. For the last write of an epoch both are the same, and add drops the second. The
        // bound kWhole keeps a sector count from being mistaken for the marker of a complete
        // write.
        for (uint32_t b = 1; b < secs && b < kWhole; b++) {
            std::vector<uint16_t> in_order(k, kAbsent), others(k, kWhole);
            for (size_t j = 0; j < i; j++) in_order[j] = kWhole;
            in_order[i] = others[i] = static_cast<uint16_t>(b);
            add(std::move(in_order));
            add(std::move(others));
        }
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Session.

namespace {
// The scope of the running session's card. There is one for the whole program, so two sessions
// must not be in use at the same time.
std::unique_ptr<MemCardScope> session_scope;
}

Session::Session(MemCard &card, int scale) : card_(card), scale_(scale) {}

Session::~Session() {
    session_scope.reset();
    Reset_Library();
}

void Session::Fail(const std::string &what) {
    // Only the first error is kept, as later ones are often its consequences. Sweep stops with it
    // as the setup error.
    if (error_.empty()) error_ = what;
}

// The pointer leads into files_ and is valid until Start appends the next file. It is null for a
// mode above 3 or a stream without an open file.
FileRec *Session::Open_File(uint8_t mode) {
    if (mode > 3 || open_file_[mode] < 0) return nullptr;
    return &files_[static_cast<size_t>(open_file_[mode])];
}

// Can be called again within a script to restart on the same card: the old scope is dropped and
// the library reset before the card is attached anew. Files that were open count as closed for the
// session, but their records stay in files_.
void Session::Boot(int recover) {
    session_scope.reset();
    Reset_Library();
    session_scope = std::make_unique<MemCardScope>(card_);
    Set_Sleep_Hook(No_Sleep);
    Set_Time_Hook(Test_Time);
    for (int &f : open_file_) f = -1;
    booted_ = true;
    if (!T_Check()) Fail("T_Check refused the card");
    if (!T_Init(4, recover, kEdataSize)) Fail("T_Init failed");
    Returned();
}

void Session::Start(uint8_t mode, const std::string &name) {
    F_INFO info{};
    info.frame_rate[0] = 30;
    Set_File_Info(info);
    const size_t w0 = card_.Write_Count();
    const bool started = T_Start(mode, name.c_str());
    // Noted before the result is looked at, so a failed call still marks its return in the list
    // Check_Promises uses.
    Returned();
    if (!started) {
        Fail("T_Start of " + name + " failed");
        return;
    }
    FileRec f;
    f.mode = mode;
    f.name = name;
    // Read after T_Start, when the stream already carries the new file's list number and start
    // position.
    f.list = Streams_State().T_ENC[mode].my_gop.list;
    f.start_pos = Streams_State().T_ENC[mode].my_gop.c_pos;
    const uint64_t at = uint64_t{layout::List_Base(mode) + List_Slot(f.list - 1)} * kSector;
    size_t w = 0;
    f.entry_write = SIZE_MAX;
    for (const CardEvent &e : card_.log) {
        if (e.kind != CardEvent::kWrite) continue;
        // w counts writes alone, so it matches the index in Log::writes: in the events write,
        // flush, write the last one is event 2 but write 1. The first write to the entry's sector
        // at or after w0 is the one that creates the entry; later ones to the same sector update
        // it.
        if (w >= w0 && e.pos == at && f.entry_write == SIZE_MAX) f.entry_write = w;
        w++;
    }
    if (f.entry_write == SIZE_MAX) Fail("the entry of " + name + " was not written");
    open_file_[mode] = static_cast<int>(files_.size());
    files_.push_back(std::move(f));
}

void Session::Send(uint8_t mode, const std::vector<SentPacket> &packets) {
    FileRec *f = Open_File(mode);
    if (f == nullptr) {
        Fail("packets sent without a file");
        return;
    }
    for (const SentPacket &p : packets) {
        const bool stored =
            T_Enc(mode, p.track, p.f_type, p.p_type, static_cast<uint32_t>(p.payload.size()),
                  p.payload.data(), 0, p.aux1, p.aux2);
        Returned();
        if (!stored) {
            Fail("T_Enc refused a packet of " + f->name);
            return;
        }
        // A packet is noted only after T_Enc has accepted it, and only if it is media. Check_Model
        // compares this list with the packets on the card, which Media_In filters in the same way.
        if (p.f_type == packet::kFTypeBytes || p.f_type == packet::kFTypeFrame) {
            f->media.push_back(p);
        }
    }
}

void Session::Stop(uint8_t mode) {
    if (!T_Stop(mode, " ")) Fail("T_Stop failed");
    Returned();
    // The stream counts as closed even if T_Stop failed; the recorded error already makes the
    // sweep end.
    if (mode <= 3) open_file_[mode] = -1;
}

void Session::Record(uint8_t mode, const std::string &name,
                     const std::vector<SentPacket> &packets) {
    Start(mode, name);
    Send(mode, packets);
    Stop(mode);
}

void Session::Delete(uint8_t mode, const std::string &name) {
    // The write count before the call is the index of the first write the call makes, and that one
    // is taken as the deletion.
    const size_t w0 = card_.Write_Count();
    const bool deleted = Delete_File(mode, name.c_str());
    Returned();
    if (!deleted) {
        Fail("Delete_File of " + name + " failed");
        return;
    }
    for (FileRec &f : files_) {
        if (f.mode == mode && f.name == name) f.delete_write = w0;
    }
}

// The orderly end: Free_T_Edata runs before the card is taken away, whereas Power_Off on its own
// skips it.
void Session::Shutdown() {
    if (!Free_T_Edata()) Fail("Free_T_Edata failed");
    Returned();
    Power_Off();
}

// Calls neither T_Stop nor Free_T_Edata, so a file that is still open stays as far as its writes
// had come.
void Session::Power_Off() {
    session_scope.reset();
    Reset_Library();
    for (int &f : open_file_) f = -1;
    booted_ = false;
}

// ---------------------------------------------------------------------------

SweepSize Size_From_Env() {
    SweepSize s;
    const char *v = std::getenv("VOK_POWERCUT_LONG");
    // Only the exact value "1" selects the long run, which keeps the defaults of SweepSize for
    // samples and stride. Anything else gives the short run, with 200 samples and every fourth
    // epoch tried in full.
    if (v != nullptr && std::strcmp(v, "1") == 0) {
        s.scale = 4;
        return s;
    }
    s.samples = 200;
    s.epoch_stride = 4;
    return s;
}

std::string Summary_Line(const std::string &workload, const SweepResult &r) {
    return "powercut " + workload + ": cut points " + std::to_string(r.cut_points) +
           ", crash states " + std::to_string(r.crash_states) + ", failures " +
           std::to_string(r.failures);
}

SweepResult Sweep(const Workload &workload, const SweepSize &size) {
    SweepResult r;
    Silence quiet;
    Model m;
    std::vector<size_t> returns;
    m.last_mode = workload.last_mode;
    MemCard card = Formatted_Card();
    workload.prepare(card);
    // Logging starts after prepare, so what prepare wrote belongs to the base image and is not
    // subject to power loss.
    card.Start_Log();
    {
        // The inner block ends the session, and with it the library's hold on the card, before the
        // card is evaluated. card itself must stay as it is until the sweep ends, since the Log
        // points into it.
        Session session(card, size.scale);
        workload.script(session);
        if (!session.Ok()) {
            r.setup_error = session.Error();
            return r;
        }
        m.files = session.Files();
        returns = session.Returns();
    }
    m.log = Read_Log(card);
    m.zones = Zones_Of(card);
    m.gops = Find_Gops(m.log, m.zones);
    // The card as it was at log start, which is the state Check_Model needs for the initial chain
    // ends.
    MemCard base(card.size);
    base.sectors = card.base;
    r.setup_error = Check_Model(m, base);
    if (!r.setup_error.empty()) return r;
    r.cut_points = m.log.writes.size();
    // Missing flushes count as failures but do not stop the sweep, unlike a setup error; they add
    // no crash state either.
    for (const std::string &p : Check_Promises(card, m, returns)) {
        r.failures++;
        if (r.messages.size() < kMessagesKept) r.messages.push_back(p);
    }

    Watchdog dog(size.state_timeout_s);
    // Moves forward with the loop, so each state is built from a copy of this image plus the
    // writes of a single epoch, not from the whole log.
    MemCard durable(card.size);  // the card with every epoch before e landed
    durable.sectors = card.base;
    durable.keep_log = false;
    for (size_t e = 0; e < m.log.epochs.size(); e++) {
        const Epoch &ep = m.log.epochs[e];
        // With a stride of 4, epochs 0, 4, 8 and so on get all their states and the others only
        // their in-order cuts. A stride of 1 or less tries every epoch in full.
        const bool full = size.epoch_stride <= 1 || e % static_cast<size_t>(size.epoch_stride) == 0;
        for (const auto &landed : States_Of(m.log, e, full, size)) {
            State s{e, landed};
            MemCard image = durable;
            // Applied in log order, so where two writes of the epoch cover the same sector and
            // both landed, the later one stays.
            for (size_t i = 0; i < ep.count; i++)
                Apply(image, m.log.writes[ep.first + i], landed[i]);
            const std::string name = State_Name(m.log, s);
            dog.Begin(workload.name + " " + name);
            Checker checker(m, s, image);
            const auto fails = checker.Run();
            dog.End();
            r.crash_states++;
            if (fails.empty()) continue;
            r.failures++;
            if (r.messages.size() < kMessagesKept) {
                std::string all = name;
                for (const std::string &f : fails) all += "\n    " + f;
                r.messages.push_back(all);
            }
        }
        // Runs after all states of the epoch have been tried: the next epoch lies behind a flush,
        // so every write of this one is on its card.
        for (size_t i = 0; i < ep.count; i++) Apply(durable, m.log.writes[ep.first + i], kWhole);
    }
    return r;
}

}  // namespace vok::test::powercut
