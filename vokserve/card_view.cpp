#include "card_view.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <vok/vok_layout.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <new>
#include <sstream>

#include "mp4/avc.h"
#include "root/root.h"
#include "vok/card/io.h"
#include "vok/chain/stream_state.h"
#include "vokexport/export.h"
#include "vokexport/nmea.h"
#include "vokexport/text_out.h"

namespace vokserve {
namespace {

constexpr uint32_t kListSlots = VOK_LIST_SLOTS;
// The list slots looked at behind the oldest file listed, and the entries
// recorded over shown of them.
constexpr uint32_t kRecordedOverSlots = 32;
constexpr uint32_t kRecordedOverShown = 16;
constexpr uint32_t kGopHeaderBytes = 48;
constexpr uint32_t kSectorBytes = 512;
constexpr size_t kGsensorTag = 4;  // "GSEN"
// Bounds that only back the reader's own chain guard: the GOPs of one
// walk, the packets passed on the way to one frame.
constexpr uint64_t kMaxGops = uint64_t{1} << 24;
constexpr uint64_t kMaxSteps = uint64_t{1} << 32;

// The library's listing (Get_File_List and Read_File_List are a pair of
// one thread) and the card's facts: one at a time in the process. The
// files' walks use readers of their own and need no lock.
std::mutex g_library;
std::string g_card_path;             // --card, or empty: the card device
std::atomic<bool> g_checked{false};  // T_Check_Read passed: the readers may read the card

bool Ready(std::string &why) {
    if (g_checked.load()) return true;
    const int read = T_Check_Read(nullptr);
    if (read == 1) {
        g_checked.store(true);
        return true;
    }
    why = read == 0 ? "the card holds no recordings of this system (its header names another)"
                    : "the card's header cannot be read";
    return false;
}

std::string Name_Of(const char (&field)[40]) {
    size_t n = 0;
    while (n < sizeof field && field[n] != '\0') n++;
    return std::string(field, n);
}

Listed Listed_Of(uint8_t mode, uint32_t slot, const ListItem &item,
                 const std::array<uint8_t, vokexport::kEntryBytes> &raw) {
    Listed l;
    l.mode = mode;
    l.slot = slot;
    l.item = item;
    l.entry = vokexport::Decode_Entry(raw);
    return l;
}

// The entries of the list ring older than the oldest file listed, whose
// recordings the ring has recorded over. The library's count ends where
// its entries' first GOPs are another file's (out of the zone's live
// window or out of recording order), and so were all older ones: an
// entry of the stream in the slots behind the oldest file listed, older
// than it, names a recording that is no longer on the card. A deleted
// entry is passed by; a blank slot, another stream's name, a newer start
// time or a slot listed already (the ring come round) ends the walk. Only
// when the listing is not cut at its bound (else the files behind it are
// merely not listed).
void Add_Recorded_Over(uint8_t mode, std::vector<Listed> &out, const std::vector<bool> &seen) {
    if (out.empty() || out.size() >= kMaxListed) return;
    uint32_t slot = out.back().slot;
    uint32_t newer_time = out.back().entry.start_time;
    uint32_t shown = 0;
    for (uint32_t k = 0; k < kRecordedOverSlots && shown < kRecordedOverShown; k++) {
        slot = (slot + kListSlots - 1) % kListSlots;
        if (seen[slot]) return;
        std::array<uint8_t, vokexport::kEntryBytes> raw{};
        const uint8_t io_before = Get_Io_Error();
        if (Read_File_Entry(mode, slot, raw.data()) != 1 || Get_Io_Error() != io_before) return;
        Listed l = Listed_Of(mode, slot, ListItem{}, raw);
        if (!l.entry.name.empty() && l.entry.name[0] == 'D') continue;  // deleted
        if (!vok_name_in_stream(mode, l.entry.name.c_str()) || l.entry.start_pos == 0 ||
            l.entry.start_time > newer_time) {
            return;
        }
        newer_time = l.entry.start_time;
        l.item.total_size = l.entry.size[0] + l.entry.size[1];
        l.item.duration = l.entry.frame_rate[0] == 0 ? 0 : l.entry.frame[0] / l.entry.frame_rate[0];
        l.state = FileState::kRecordedOver;
        out.push_back(std::move(l));
        shown++;
    }
}

bool List_Locked(uint8_t mode, std::vector<Listed> &out, std::string &why) {
    out.clear();
    const uint32_t counted = Get_File_List(mode);
    if (counted == 0) return true;
    // As many rows as the bound: deleted entries among the files take rows too.
    const uint32_t n = kMaxListed;
    std::vector<char[40]> names(n);
    std::vector<ListItem> items(n);
    std::vector<uint32_t> slots(n);
    const uint32_t rows = Read_File_List(mode, n, names.data(), items.data(), slots.data());
    std::vector<bool> seen(kListSlots, false);
    const bool busy = T_Card_Busy();
    for (uint32_t i = 0; i < rows && i < n && out.size() < counted; i++) {
        char name[41] = {};
        std::memcpy(name, names[i], 40);
        if (!vok_name_in_stream(mode, name)) continue;  // deleted entries, other names
        const uint32_t slot = slots[i] % kListSlots;
        if (seen[slot]) continue;  // a damaged list may name a slot twice
        seen[slot] = true;
        std::array<uint8_t, vokexport::kEntryBytes> raw{};
        const uint8_t io_before = Get_Io_Error();
        if (Read_File_Entry(mode, slot, raw.data()) != 1 || Get_Io_Error() != io_before) {
            why = "a list entry could not be read from the card";
            continue;
        }
        Listed l = Listed_Of(mode, slot, items[i], raw);
        if (l.entry.name != Name_Of(names[i])) continue;  // the slot changed since the count
        if (vokexport::Is_Complete(l.entry)) {
            l.state = FileState::kComplete;
        } else {
            l.state = out.empty() && busy ? FileState::kRecording : FileState::kCut;
        }
        out.push_back(std::move(l));
    }
    Add_Recorded_Over(mode, out, seen);
    return true;
}

// The last listing of each stream, used again while the card shows
// nothing new: no recorder holds the card (a file being recorded grows
// and the ring moves on), the newest file's entry and the slot behind it
// (where the next file's entry goes) read as they did, and it is younger
// than kListMaxAge (a file deleted by another program shows by then).
// Two list entries read instead of the listing's walk of the ring and the
// files' first GOPs.
struct ListCache {
    bool valid = false;
    std::chrono::steady_clock::time_point at;
    uint32_t newest_slot = 0;
    std::array<uint8_t, vokexport::kEntryBytes> newest{}, next{};
    std::vector<Listed> files;
    std::string why;
};
std::array<ListCache, kStreams> g_lists;  // under g_library
// What each stream's last listing held of its stopped files (their cache
// keys, the newest of them), and the count of listings that found them
// changed.
constexpr size_t kStoppedKept = 8;
struct Stopped {
    std::string keys;
    std::vector<Listed> newest;
};
std::array<Stopped, kStreams> g_stopped;  // under g_library
std::atomic<uint64_t> g_listing_changes{0};
constexpr auto kListMaxAge = std::chrono::seconds(10);

bool Read_Entry(uint8_t mode, uint32_t slot, std::array<uint8_t, vokexport::kEntryBytes> &raw) {
    const uint8_t io_before = Get_Io_Error();
    return Read_File_Entry(mode, slot % kListSlots, raw.data()) == 1 && Get_Io_Error() == io_before;
}

std::string Cache_Key(const Listed &l);

void Note_Stopped(uint8_t mode, const std::vector<Listed> &files) {
    Stopped s;
    for (const Listed &l : files) {
        if (l.state != FileState::kComplete && l.state != FileState::kCut) continue;
        s.keys += Cache_Key(l);
        s.keys += '|';
        if (s.newest.size() < kStoppedKept) s.newest.push_back(l);
    }
    if (s.keys == g_stopped[mode].keys) return;
    g_stopped[mode] = std::move(s);
    g_listing_changes.fetch_add(1);
}

bool List_Cached(uint8_t mode, std::vector<Listed> &out, std::string &why) {
    ListCache &c = g_lists[mode];
    const auto now = std::chrono::steady_clock::now();
    const bool busy = T_Card_Busy();
    std::array<uint8_t, vokexport::kEntryBytes> newest{}, next{};
    if (c.valid && !busy && now - c.at < kListMaxAge && Read_Entry(mode, c.newest_slot, newest) &&
        Read_Entry(mode, c.newest_slot + 1, next) && newest == c.newest && next == c.next) {
        out = c.files;
        why = c.why;
        return true;
    }
    c.valid = false;
    const bool ok = List_Locked(mode, out, why);
    if (ok) Note_Stopped(mode, out);
    if (!ok || busy) return ok;
    c.newest_slot = out.empty() ? kListSlots - 1 : out.front().slot;
    if (!Read_Entry(mode, c.newest_slot, c.newest) || !Read_Entry(mode, c.newest_slot + 1, c.next))
        return ok;
    c.files = out;
    c.why = why;
    c.at = now;
    c.valid = true;
    return ok;
}

// The file cache: the newest use last.
struct Cached {
    std::string key;
    std::shared_ptr<const FileData> data;
};
std::mutex g_cache_lock;
std::list<Cached> g_cache;

std::string Cache_Key(const Listed &l) {
    const vokexport::FileEntry &e = l.entry;
    char b[256];
    std::snprintf(b, sizeof b, "%u/%u/%lu/%lu/%lu/%lu/%u/%u/%lu/%lu/%lu/", l.mode, l.slot,
                  static_cast<unsigned long>(e.start_pos), static_cast<unsigned long>(e.start_code),
                  static_cast<unsigned long>(e.start_time), static_cast<unsigned long>(e.open_time),
                  e.frame[0], e.frame[1], static_cast<unsigned long>(e.size[0]),
                  static_cast<unsigned long>(e.size[1]), static_cast<unsigned long>(e.gsen_pos));
    return b + e.name;
}

using vokexport::Reader;

// What the walk of a file collects.
struct Collect {
    FileData *d = nullptr;
    std::array<vokexport::StreamPlan, kVideoTracks> plans;
    bool gpx_open = false;
    FILE *gpx = nullptr;
};

void Gps_Line(void *ctx, std::string_view line) {
    Collect &c = *static_cast<Collect *>(ctx);
    FileData &d = *c.d;
    d.gps_sentences++;
    d.nmea.append(line);
    d.nmea += '\n';
    vokexport::RmcFix fix;
    switch (vokexport::Parse_Rmc(line, fix)) {
        case vokexport::RmcStatus::kFix: {
            if (c.gpx != nullptr) {
                if (!c.gpx_open) vokexport::Gpx_Begin(c.gpx, d.listed.entry.name);
                c.gpx_open = true;
                vokexport::Gpx_Point(c.gpx, fix);
            }
            // When in the file: track 0's frames so far at its frame rate.
            const unsigned fps = d.listed.entry.frame_rate[0] != 0 ? d.listed.entry.frame_rate[0]
                                                                   : vokexport::kDefaultFps;
            d.route.push_back({static_cast<double>(d.tracks[0].frames) / fps, fix.lat, fix.lon,
                               fix.has_speed, fix.speed_knots, fix.has_course, fix.course});
            break;
        }
        case vokexport::RmcStatus::kNoFix: d.no_fix++; break;
        case vokexport::RmcStatus::kNotRmc: break;
        case vokexport::RmcStatus::kMalformed:
        case vokexport::RmcStatus::kBadChecksum: d.refused++; break;
    }
}

void Take(Collect &c, const T_Packet &p) {
    FileData &d = *c.d;
    if (p.f_type == VOK_FTYPE_FRAME && p.track < kVideoTracks) {
        TrackData &t = d.tracks[p.track];
        t.frames++;
        t.bytes += p.length;
        const std::span<const uint8_t> au(p.data, p.length);
        vokexport::Plan_Frame(c.plans[p.track], au);
        // The NAL units as the MP4 writer finds them (the frame's packet
        // lies in one GOP, within 32 bits).
        t.packet_bytes.push_back(p.length);
        mp4::NalCursor cursor{au};
        std::span<const uint8_t> nal;
        while (mp4::Next_Nal(cursor, nal)) {
            t.nals.push_back(
                {static_cast<uint32_t>(nal.data() - p.data), static_cast<uint32_t>(nal.size())});
        }
        t.nal_first.push_back(static_cast<uint32_t>(t.nals.size()));
    } else if (p.f_type == VOK_FTYPE_MEDIA && p.track == VOK_TRACK_GPS) {
        vokexport::For_Each_Gps_Line(
            std::string_view(reinterpret_cast<const char *>(p.data), p.length), Gps_Line, &c);
    } else if (p.f_type == VOK_FTYPE_CONTROL && p.p_type == VOK_PTYPE_USER) {
        d.user.assign(p.data, p.data + p.length);  // the entry names the last one
        d.has_user = true;
    }
}

// The sector behind a GOP: its header and packets, the rest of their last
// sector and the one behind (where the recorder writes the next GOP).
uint32_t Gop_End(uint32_t pos, uint32_t bytes) {
    return pos + (kGopHeaderBytes + bytes) / kSectorBytes + 1;
}

thread_local Walk_Gate t_gate = nullptr;

// Walks the file from its start to its end as the export does (its end
// marker; a cut file's end at the next file's first packet or the chain's
// end), with a reader of its own, noting where each GOP lies.
void Walk(Collect &c) {
    FileData &d = *c.d;
    const Listed &l = d.listed;
    std::vector<uint8_t> own_buffer;  // empty: the reader's own
    const vokexport::PacketSignature next =
        vokexport::Is_Complete(l.entry)
            ? vokexport::PacketSignature{}
            : vokexport::Next_File_Signature(l.mode, l.entry, l.slot, own_buffer);
    Reader r;
    d.ended_at = "read error";
    if (T_Reader_Open_At(&r.r, l.mode, l.entry.start_pos) != 1) return;
    d.ended_at = "end of chain";
    bool seen = false;
    // The reader's chain guard ends every walk; this bound only backs it.
    for (uint64_t gop = 0; gop < kMaxGops; gop++) {
        if (t_gate != nullptr && !t_gate()) {
            d.ended_at = "stopped";
            return;
        }
        const int rc = T_Reader_Next_Gop(&r.r);
        if (rc == VOK_READER_END) return;
        if (rc != VOK_READER_OK) {
            d.ended_at = "read error";
            return;
        }
        d.gops.push_back({T_Reader_Gop_Pos(&r.r),
                          T_Reader_Gop_Bytes(&r.r),
                          {static_cast<uint32_t>(d.tracks[0].frames),
                           static_cast<uint32_t>(d.tracks[1].frames)}});
        T_Packet p{};
        while (T_Reader_Next_Packet(&r.r, &p) == VOK_READER_OK) {
            const vokexport::FilePacket fp = vokexport::From_Reader(p);
            if (next.Same(fp)) {
                d.ended_at = "next file";
                return;
            }
            if (vokexport::Is_End_Marker(fp)) {
                if (!seen) continue;  // the previous file's, in this file's first GOP
                d.ended_at = "end marker";
                return;
            }
            seen = true;
            Take(c, p);
        }
    }
}

// The G-sensor block, the only packet of the GOP the entry points to.
void Read_Gsensor(FileData &d) {
    const vokexport::FileEntry &e = d.listed.entry;
    if (e.gsen_size <= kGsensorTag || e.gsen_pos == 0) return;
    Reader r;
    if (T_Reader_Open_At(&r.r, d.listed.mode, e.gsen_pos) != 1 ||
        T_Reader_Next_Gop(&r.r) != VOK_READER_OK)
        return;
    d.end_pos = std::max(d.end_pos, Gop_End(T_Reader_Gop_Pos(&r.r), T_Reader_Gop_Bytes(&r.r)));
    T_Packet p{};
    if (T_Reader_Next_Packet(&r.r, &p) == VOK_READER_OK && p.f_type == VOK_FTYPE_CONTROL &&
        p.p_type == 0 && p.length >= kGsensorTag && std::memcmp(p.data, "GSEN", kGsensorTag) == 0) {
        const size_t n = e.gsen_size < p.length ? e.gsen_size : p.length;
        d.gsensor.assign(p.data, p.data + n);
    }
}

// Reads the whole file once.
std::shared_ptr<FileData> Read_File_Data(const Listed &l, std::string &why) {
    if (!Ready(why)) return nullptr;
    auto d = std::make_shared<FileData>();
    d->listed = l;
    Collect c;
    c.d = d.get();
    char *gpx_text = nullptr;
    size_t gpx_bytes = 0;
    c.gpx = open_memstream(&gpx_text, &gpx_bytes);
    Walk(c);
    if (d->ended_at == std::string_view("stopped")) {
        if (c.gpx != nullptr) std::fclose(c.gpx);
        std::free(gpx_text);
        why = "the walk was stopped";
        return nullptr;
    }
    if (c.gpx != nullptr) {
        if (c.gpx_open) vokexport::Gpx_End(c.gpx);
        std::fclose(c.gpx);
        if (c.gpx_open && gpx_text != nullptr) d->gpx.assign(gpx_text, gpx_bytes);
        std::free(gpx_text);
    }
    if (!d->gops.empty()) d->end_pos = Gop_End(d->gops.back().pos, d->gops.back().bytes);
    Read_Gsensor(*d);
    for (unsigned t = 0; t < kVideoTracks; t++) {
        TrackData &td = d->tracks[t];
        vokexport::StreamPlan &s = c.plans[t];
        vokexport::Plan_Order(s);
        td.fps = l.entry.frame_rate[t];
        td.reordered = s.reordered;
        if (td.frames == 0) {
            td.why = "the track holds no video frames";
            continue;
        }
        const mp4::Track track{td.fps != 0 ? td.fps : vokexport::kDefaultFps, s.sps, s.pps};
        const mp4::Status st = mp4::Plan(track, s.frames, s.gop_frames, td.layout);
        if (st != mp4::Status::kOk) {
            td.why = std::string("no MP4 of this track: ") + mp4::Status_Text(st);
            td.layout = mp4::Layout{};
            continue;
        }
        td.playable = true;
        // The first GOP alone; the frames it shows lie inside it (a GOP
        // that shows one of a later GOP's frames gives no thumbnail).
        const uint32_t first = s.gop_frames.empty() ? 0 : s.gop_frames[0];
        if (first != 0 && first <= s.frames.size() &&
            mp4::Plan(track, std::span<const mp4::Frame>(s.frames).first(first),
                      std::span<const uint32_t>(s.gop_frames).first(1),
                      td.thumb) == mp4::Status::kOk) {
            td.thumb_playable = true;
        } else {
            td.thumb = mp4::Layout{};
        }
    }
    return d;
}

}  // namespace

// A kept set (see card_view.h).
struct KeptBuffers {
    uint8_t *gop = nullptr;
    std::vector<uint8_t> gather;
};

namespace {

// A GOP buffer: room for the largest GOP a card holds, as a reader's own
// (so that a download passes over as too large just the GOPs its file's
// plan passed over); the read-ahead takes what a GOP leaves of it.
constexpr uint32_t kGopBuffer = static_cast<uint32_t>(vok::Edata_Room(VOK_MAX_GOP_BYTES));

// The sets, made when first needed and kept for the process's life.
std::mutex g_kept_lock;
std::array<KeptBuffers *, kKeptBufferSets> g_kept{};
std::array<bool, kKeptBufferSets> g_kept_taken{};

// A free kept set, made now when fewer than kKeptBufferSets are; null
// when all are taken or the memory cannot be had.
KeptBuffers *Take_Kept() {
    std::lock_guard<std::mutex> lock(g_kept_lock);
    for (size_t i = 0; i < g_kept.size(); i++) {
        if (g_kept_taken[i]) continue;
        if (g_kept[i] == nullptr) {
            auto *k = new (std::nothrow) KeptBuffers;
            if (k == nullptr) return nullptr;
            // Page-aligned, as the card's sectors lie in the system's cache:
            // a copy between addresses of different alignment is slower.
            constexpr size_t kPage = 4096;
            k->gop = static_cast<uint8_t *>(
                std::aligned_alloc(kPage, (size_t{kGopBuffer} + kPage - 1) / kPage * kPage));
            if (k->gop == nullptr) {
                delete k;
                return nullptr;
            }
            g_kept[i] = k;
        }
        g_kept_taken[i] = true;
        return g_kept[i];
    }
    return nullptr;
}

void Give_Back(KeptBuffers *k) {
    std::lock_guard<std::mutex> lock(g_kept_lock);
    for (size_t i = 0; i < g_kept.size(); i++) {
        if (g_kept[i] == k) g_kept_taken[i] = false;
    }
}

// A client's walk through one track's frames: frame i of the track, from
// where its reader stands when the frame lies ahead in the same walk,
// else from the GOP that holds it.
struct FrameWalk {
    const FileData *d = nullptr;
    unsigned track = 0;
    Mp4Reader *r = nullptr;
    bool failed_read = false;
};

// Tells the card to read the GOP behind the loaded one while the loaded
// one's frames go out (the walk follows the GOPs the plan noted).
void Hint_Next_Gop(const FileData &d, Mp4Reader &r) {
    if (r.gop + 1 >= d.gops.size() || r.hint_handle < 0) return;
    if (r.hint_handle == 0) {
        const int h = vok::Fs_Open_Card();
        r.hint_handle = h > 0 ? h : -1;
        if (h <= 0) return;
    }
    const FileData::Gop &next = d.gops[r.gop + 1];
    vok::Fs_Will_Need(r.hint_handle, next.pos,
                      uint64_t{Gop_End(next.pos, next.bytes) - next.pos} * kSectorBytes);
}

bool Walk_Frame(void *ctx, uint32_t i, std::span<const uint8_t> &au) {
    FrameWalk &w = *static_cast<FrameWalk *>(ctx);
    Mp4Reader &r = *w.r;
    const FileData &d = *w.d;
    const unsigned t = w.track;
    if (r.open && r.loaded && r.have_last && i == r.last) {
        au = r.last_au;
        return true;
    }
    if (!r.open || i < r.next) {
        // The last GOP whose first frames of the track are at or before i.
        size_t lo = 0, hi = d.gops.size();
        while (hi - lo > 1) {
            const size_t mid = (lo + hi) / 2;
            (d.gops[mid].first[t] <= i ? lo : hi) = mid;
        }
        // The kept buffer, again where a failed open closed the handle.
        if (r.kept != nullptr) T_Reader_Use_Buffer(&r.reader, r.kept->gop, kGopBuffer);
        if (d.gops.empty() || T_Reader_Open_At(&r.reader, d.listed.mode, d.gops[lo].pos) != 1) {
            r.open = false;
            w.failed_read = true;
            return false;
        }
        r.open = true;
        r.next = d.gops[lo].first[t];
        r.loaded = false;
        r.have_last = false;
        r.gop = lo;
    }
    for (uint64_t step = 0; step < kMaxSteps; step++) {
        T_Packet p{};
        const int rc = r.loaded ? T_Reader_Next_Packet(&r.reader, &p) : VOK_READER_GOP_DONE;
        if (rc == VOK_READER_GOP_DONE) {
            r.have_last = false;  // the GOP buffer is read over
            const int g = T_Reader_Next_Gop(&r.reader);
            if (g != VOK_READER_OK) {
                w.failed_read = g != VOK_READER_END;
                r.open = false;
                r.loaded = false;
                return false;
            }
            if (r.loaded) r.gop++;
            r.loaded = true;
            Hint_Next_Gop(d, r);
            continue;
        }
        if (rc != VOK_READER_OK) {
            w.failed_read = true;
            r.open = false;
            return false;
        }
        if (p.f_type != VOK_FTYPE_FRAME || p.track != t) continue;
        if (r.next++ == i) {
            au = std::span<const uint8_t>(p.data, p.length);
            r.have_last = true;
            r.last = i;
            r.last_au = au;
            return true;
        }
    }
    return false;
}

struct Appender {
    std::vector<uint8_t> *out;
};

bool Append(void *ctx, const uint8_t *p, size_t n) {
    std::vector<uint8_t> &out = *static_cast<Appender *>(ctx)->out;
    out.insert(out.end(), p, p + n);
    return true;
}

// The card's size: a named card's own (an image's length, a block device's
// sectors from sysfs), else the card device's partitions line (KiB blocks)
// as the library takes it.
uint64_t Card_Size_Bytes() {
    if (!g_card_path.empty()) {
        struct stat st {};
        if (stat(g_card_path.c_str(), &st) != 0) return 0;
        if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
        if (!S_ISBLK(st.st_mode)) return 0;
        std::ifstream f("/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                        std::to_string(minor(st.st_rdev)) + "/size");
        unsigned long long sectors = 0;
        return (f >> sectors) ? sectors * 512ull : 0;
    }
    std::ifstream f(vok::Root_Path(vok::kPartitionsPath));
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        unsigned long major_no = 0, minor_no = 0;
        unsigned long long kib = 0;
        std::string name;
        if ((in >> major_no >> minor_no >> kib >> name) && name == "mmcblk0") return kib * 1024ull;
    }
    return 0;
}

// The zone's used part (see StreamFacts): the stream has wrapped when
// an entry was recorded over or a file starts below an older one; else
// the recordings run from the oldest file's start to the newest file's
// end (where the recorder writes next).
void Zone_Used(const std::vector<Listed> &files, StreamFacts &s) {
    s.wrapped = s.recorded_over != 0;
    const Listed *newest = nullptr, *oldest = nullptr;
    for (const Listed &l : files) {
        if (l.state == FileState::kRecordedOver) continue;
        if (oldest != nullptr && l.entry.start_pos >= oldest->entry.start_pos) s.wrapped = true;
        if (newest == nullptr) newest = &l;
        oldest = &l;
    }
    if (s.wrapped) {
        s.used_kib = s.zone_kib;
        return;
    }
    if (newest == nullptr) return;
    uint64_t end = newest->entry.start_pos;
    std::string why;
    const std::shared_ptr<const FileData> d = File_Data(*newest, why);
    if (d != nullptr) {
        uint32_t before = 0;
        for (const FileData::Gop &g : d->gops) {
            if (g.pos < before) {  // the newest file went round the zone
                s.wrapped = true;
                s.used_kib = s.zone_kib;
                return;
            }
            before = g.pos;
        }
        end = std::max<uint64_t>(end, d->end_pos);
    }
    const uint64_t kib = (end - oldest->entry.start_pos) / 2;
    s.used_kib = kib < s.zone_kib ? static_cast<uint32_t>(kib) : s.zone_kib;
}

}  // namespace

const char *Stream_Name(uint8_t mode) {
    return mode < kStreams ? vok_stream_name(mode) : "unknown";
}

int Stream_Of_Word(std::string_view word) {
    for (uint8_t m = 0; m < kStreams; m++) {
        if (word == vok_stream_name(m)) return m;
    }
    return -1;
}

const char *State_Text(FileState s) {
    switch (s) {
        case FileState::kComplete: return "complete";
        case FileState::kCut: return "cut";
        case FileState::kRecording: return "recording";
        case FileState::kRecordedOver: return "recorded-over";
    }
    return "unknown";
}

int Use_Card(const std::string &path) {
    std::lock_guard<std::mutex> lock(g_library);
    if (Set_Card_Path(path.c_str()) != 0) return -1;
    g_card_path = path;
    return 0;
}

bool Ready_Playback(std::string &why) { return Ready(why); }

bool List_Stream(uint8_t mode, std::vector<Listed> &out, std::string &why) {
    if (mode >= kStreams) return false;
    std::lock_guard<std::mutex> lock(g_library);
    return List_Cached(mode, out, why);
}

bool Find_Listed(std::string_view name, Listed &out) {
    if (name.empty() || name.size() >= VOK_ENTRY_NAME_BYTES) return false;
    const std::string n(name);
    const int mode = vok_mode_of_name(n.c_str());
    if (mode < 0 || n.find('\0') != std::string::npos) return false;
    std::vector<Listed> files;
    std::string why;
    {
        std::lock_guard<std::mutex> lock(g_library);
        if (!List_Cached(static_cast<uint8_t>(mode), files, why)) return false;
    }
    for (Listed &l : files) {
        if (l.entry.name == n) {
            out = std::move(l);
            return true;
        }
    }
    return false;
}

CardFacts Card_Facts() {
    CardFacts f;
    f.card = g_card_path.empty() ? vok::Root_Path(vok::kCardDevicePath) : g_card_path;
    f.size_bytes = Card_Size_Bytes();
    f.readable = T_Check_Read(&f.id);
    char line[512];
    f.identity = T_Check_Detail(line, sizeof line);
    f.identity_detail = line;
    f.zone_table = Check_Zone_Table(line, sizeof line);
    f.zone_table_detail = line;
    f.recorder = T_Card_Busy();
    for (uint8_t m = 0; m < kStreams; m++) {
        std::vector<Listed> files;
        std::string why;
        StreamFacts &s = f.streams[m];
        {
            std::lock_guard<std::mutex> lock(g_library);
            List_Cached(m, files, why);  // a listing also reloads the zone bounds
            Get_Zone_Usage(m, &s.zone_kib, nullptr);
        }
        for (const Listed &l : files) {
            if (l.state == FileState::kRecordedOver) {
                s.recorded_over++;
                continue;
            }
            s.files++;
            s.file_bytes += l.item.total_size;
        }
        Zone_Used(files, s);
    }
    f.io_error = Get_Io_Error() != 0;
    return f;
}

std::shared_ptr<const FileData> File_Data(const Listed &l, std::string &why) {
    const std::string key = Cache_Key(l);
    {
        std::lock_guard<std::mutex> lock(g_cache_lock);
        for (auto it = g_cache.begin(); it != g_cache.end(); ++it) {
            if (it->key != key) continue;
            g_cache.splice(g_cache.end(), g_cache, it);
            return g_cache.back().data;
        }
    }
    std::shared_ptr<const FileData> d = Read_File_Data(l, why);
    if (d == nullptr || l.state == FileState::kRecording) return d;  // a file being recorded grows
    std::lock_guard<std::mutex> lock(g_cache_lock);
    g_cache.push_back({key, d});
    if (g_cache.size() > kCacheFiles) g_cache.pop_front();
    return d;
}

bool Is_Cached(const Listed &l) {
    const std::string key = Cache_Key(l);
    std::lock_guard<std::mutex> lock(g_cache_lock);
    for (const Cached &c : g_cache) {
        if (c.key == key) return true;
    }
    return false;
}

void Set_Walk_Gate(Walk_Gate gate) { t_gate = gate; }

uint64_t Listing_Changes() { return g_listing_changes.load(); }

std::vector<Listed> Newest_Stopped(uint8_t mode) {
    if (mode >= kStreams) return {};
    std::lock_guard<std::mutex> lock(g_library);
    return g_stopped[mode].newest;
}

Mp4Reader::~Mp4Reader() {
    T_Reader_Close(&reader);
    if (hint_handle > 0) vok::Fs_Close(hint_handle);
    if (kept != nullptr) {
        gather.swap(kept->gather);
        Give_Back(kept);
    }
}

KeptCount Kept_Buffers() {
    KeptCount c;
    std::lock_guard<std::mutex> lock(g_kept_lock);
    for (size_t i = 0; i < g_kept.size(); i++) {
        c.made += g_kept[i] != nullptr;
        c.taken += g_kept_taken[i];
    }
    return c;
}

namespace {

// The bytes of an MP4 in file order, clipped to [from, to): small pieces
// gathered, large ones written as they are.
struct Out {
    Mp4Writer w;
    std::vector<uint8_t> &gather;
    uint64_t from = 0, to = 0;
    uint64_t pos = 0;  // the file's byte the next piece begins at
    bool Flush() {
        if (gather.empty()) return true;
        const bool ok = w.write(w.ctx, gather.data(), gather.size());
        gather.clear();
        return ok;
    }
    bool Put(const uint8_t *p, size_t n) {
        uint64_t a = pos;
        const uint64_t b = pos + n;
        pos = b;
        if (b <= from || a >= to) return true;
        if (a < from) {
            p += from - a;
            a = from;
        }
        n = static_cast<size_t>((b < to ? b : to) - a);
        if (n >= kDirectBytes) return Flush() && w.write(w.ctx, p, n);
        if (gather.size() + n > kGatherBytes && !Flush()) return false;
        gather.insert(gather.end(), p, p + n);
        return true;
    }
};

bool No_Frame(void *, uint32_t, std::span<const uint8_t> &) { return false; }

// Whether au is frame i of the track as the walk found it: its packet's
// bytes, a start code before each NAL unit noted, and the sample size the
// layout gives it.
bool Same_Frame(const TrackData &td, uint32_t i, std::span<const uint8_t> au,
                uint32_t sample_bytes) {
    if (i >= td.packet_bytes.size() || size_t{i} + 1 >= td.nal_first.size() ||
        au.size() != td.packet_bytes[i]) {
        return false;
    }
    const uint32_t first = td.nal_first[i], last = td.nal_first[i + 1];
    if (first > last || last > td.nals.size()) return false;
    uint64_t sample = 0;
    for (uint32_t k = first; k < last; k++) {
        const TrackData::Nal &n = td.nals[k];
        if (n.at < 3 || n.bytes == 0 || n.bytes > au.size() - n.at || au[n.at - 1] != 1 ||
            au[n.at - 2] != 0 || au[n.at - 3] != 0) {
            return false;
        }
        sample += 4 + uint64_t{n.bytes};
    }
    return sample == sample_bytes;
}

}  // namespace

SendResult Send_Mp4(const FileData &d, unsigned track, bool thumb, uint64_t from, uint64_t to,
                    Mp4Reader &r, Mp4Writer w, std::string &why) {
    if (track >= kVideoTracks ||
        !(thumb ? d.tracks[track].thumb_playable : d.tracks[track].playable)) {
        why = "the track has no MP4";
        return SendResult::kReadFailed;
    }
    if (!Ready(why)) return SendResult::kReadFailed;
    const TrackData &td = d.tracks[track];
    const mp4::Layout &lay = thumb ? td.thumb : td.layout;
    if (!r.kept_asked) {
        r.kept_asked = true;
        r.kept = Take_Kept();
        if (r.kept != nullptr) r.gather.swap(r.kept->gather);
    }
    r.gather.clear();
    r.gather.reserve(kGatherBytes);
    Out o{w, r.gather, from, std::min(to, lay.total_bytes)};
    if (o.from >= o.to) return SendResult::kDone;
    const auto fail = [&r](SendResult s) {
        r.gather.clear();
        return s;
    };
    if (o.from < lay.init.size() && !o.Put(lay.init.data(), lay.init.size()))
        return fail(SendResult::kWriteFailed);
    FrameWalk fw{&d, track, &r};
    std::vector<uint8_t> head;
    for (size_t k = o.from < lay.init.size() ? 0 : mp4::Fragment_At(lay, o.from);
         k < lay.fragments.size() && lay.fragments[k].offset < o.to; k++) {
        const mp4::FragmentPlace &f = lay.fragments[k];
        const uint64_t head_end = f.offset + f.moof_bytes + f.mdat_header;
        if (o.from < head_end) {
            // The moof and the mdat's header: no frame of the card needed.
            head.clear();
            Appender a{&head};
            if (mp4::Write_Range(lay, f.offset, head_end, {No_Frame, nullptr}, {Append, &a}) !=
                    mp4::Status::kOk ||
                head.size() != head_end - f.offset) {
                why = "the fragment's boxes could not be built";
                return fail(SendResult::kReadFailed);
            }
            o.pos = f.offset;
            if (!o.Put(head.data(), head.size())) return fail(SendResult::kWriteFailed);
        }
        o.pos = head_end;
        for (uint32_t i = f.first; i < f.first + f.count && o.pos < o.to; i++) {
            const uint32_t bytes = lay.frames[i].bytes;
            if (o.pos + bytes <= o.from) {
                o.pos += bytes;
                continue;
            }
            std::span<const uint8_t> au;
            if (!Walk_Frame(&fw, i, au)) {
                why = fw.failed_read ? "a card read failed"
                                     : mp4::Status_Text(mp4::Status::kReadFailed);
                r.open = false;
                return fail(SendResult::kReadFailed);
            }
            if (!Same_Frame(td, i, au, bytes)) {
                why = mp4::Status_Text(mp4::Status::kFrameChanged);
                r.open = false;
                return fail(SendResult::kReadFailed);
            }
            for (uint32_t n = td.nal_first[i]; n < td.nal_first[i + 1]; n++) {
                const TrackData::Nal &nal = td.nals[n];
                const uint8_t length[4] = {static_cast<uint8_t>(nal.bytes >> 24),
                                           static_cast<uint8_t>(nal.bytes >> 16),
                                           static_cast<uint8_t>(nal.bytes >> 8),
                                           static_cast<uint8_t>(nal.bytes)};
                if (!o.Put(length, 4) || !o.Put(au.data() + nal.at, nal.bytes))
                    return fail(SendResult::kWriteFailed);
            }
        }
    }
    return o.Flush() ? SendResult::kDone : fail(SendResult::kWriteFailed);
}

bool Read_Mp4(const FileData &d, unsigned track, bool thumb, uint64_t from, uint64_t to,
              Mp4Reader &r, std::vector<uint8_t> &out, std::string &why) {
    Appender a{&out};
    return Send_Mp4(d, track, thumb, from, to, r, {Append, &a}, why) == SendResult::kDone;
}

}  // namespace vokserve
