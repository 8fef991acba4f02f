#include "card_view.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <vok/vok_layout.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>

#include "vokexport/export.h"
#include "vokexport/nmea.h"
#include "root/root.h"
#include "vokexport/text_out.h"

namespace vokserve {
namespace {

constexpr uint32_t kListSlots = 10000;
constexpr size_t kCacheFiles = 4;
constexpr size_t kGsensorTag = 4;  // "GSEN"
// The steps of one frame's search: a GOP holds at most this many packets.
constexpr uint64_t kMaxSteps = uint64_t{1} << 32;

constexpr const char *kStreamNames[kStreams] = {"event", "normal", "parking", "manual"};

// The library's listing and playback: one reader at a time in the process.
std::mutex g_library;
std::string g_card_path;     // --card, or empty: the card device
bool g_checked = false;      // T_Check_Read passed
bool g_playback = false;     // T_PB_Init done
std::vector<uint8_t> *g_packet = nullptr;  // the playback's packet buffer, a GOP's room
uint64_t g_walks = 0;        // walks begun: the one playback stands in
uint64_t g_playback_walk = 0;

bool Ready_Locked(std::string &why) {
    if (!g_checked) {
        const int read = T_Check_Read(nullptr);
        g_checked = read == 1;
        if (read == 0) why = "the card holds no recordings of this system (its header names another)";
        if (read < 0) why = "the card's header cannot be read";
        if (!g_checked) return false;
    }
    if (!g_playback) {
        if (T_PB_Init() != 1) {
            why = "playback cannot be prepared on the card";
            return false;
        }
        g_playback = true;
    }
    if (g_packet == nullptr) g_packet = new std::vector<uint8_t>(vokexport::kMaxGopBytes);
    return true;
}

std::string Name_Of(const char (&field)[40]) {
    size_t n = 0;
    while (n < sizeof field && field[n] != '\0') n++;
    return std::string(field, n);
}

bool List_Locked(uint8_t mode, std::vector<Listed> &out, std::string &why) {
    out.clear();
    const uint32_t counted = Get_File_List(mode);
    if (counted == 0) return true;
    const uint32_t n = counted < kMaxListed ? counted : kMaxListed;
    std::vector<char[40]> names(n);
    std::vector<ListItem> items(n);
    std::vector<uint32_t> slots(n);
    const uint32_t rows = Read_File_List(mode, n, names.data(), items.data(), slots.data());
    std::vector<bool> seen(kListSlots, false);
    const bool busy = T_Card_Busy();
    for (uint32_t i = 0; i < rows && i < n; i++) {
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
        Listed l;
        l.mode = mode;
        l.slot = slot;
        l.item = items[i];
        l.entry = vokexport::Decode_Entry(raw);
        if (l.entry.name != Name_Of(names[i])) continue;  // the slot changed since the count
        if (vokexport::Is_Complete(l.entry)) {
            l.state = FileState::kComplete;
        } else {
            l.state = out.empty() && busy ? FileState::kRecording : FileState::kCut;
        }
        out.push_back(std::move(l));
    }
    return true;
}

// The file cache: the newest use last.
struct Cached {
    std::string key;
    std::shared_ptr<const FileData> data;
};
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

// What the walk of a file collects.
struct Collect {
    FileData *d = nullptr;
    std::array<vokexport::StreamPlan, kVideoTracks> plans;
    uint64_t track0_frames = 0;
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
            const unsigned fps = d.listed.entry.frame_rate[0] != 0 ? d.listed.entry.frame_rate[0]
                                                                   : vokexport::kDefaultFps;
            d.route.push_back({static_cast<double>(c.track0_frames) / fps, fix.lat, fix.lon, fix.has_speed,
                               fix.speed_knots, fix.has_course, fix.course});
            break;
        }
        case vokexport::RmcStatus::kNoFix: d.no_fix++; break;
        case vokexport::RmcStatus::kNotRmc: break;
        case vokexport::RmcStatus::kMalformed:
        case vokexport::RmcStatus::kBadChecksum: d.refused++; break;
    }
}

bool Take(void *ctx, const vokexport::FilePacket &p) {
    Collect &c = *static_cast<Collect *>(ctx);
    if (p.f_type == VOK_FTYPE_FRAME && p.track < kVideoTracks) {
        c.d->tracks[p.track].frames++;
        c.d->tracks[p.track].bytes += p.size;
        if (p.track == 0) c.track0_frames++;
        vokexport::Plan_Frame(c.plans[p.track], std::span<const uint8_t>(p.data, p.size));
    } else if (p.f_type == VOK_FTYPE_MEDIA && p.track == VOK_TRACK_GPS) {
        vokexport::For_Each_Gps_Line(std::string_view(reinterpret_cast<const char *>(p.data), p.size),
                                     Gps_Line, &c);
    } else if (p.f_type == VOK_FTYPE_CONTROL && p.p_type == VOK_PTYPE_USER) {
        c.d->user.assign(p.data, p.data + p.size);  // the entry names the last one
        c.d->has_user = true;
    }
    return true;
}

// The G-sensor block, the only packet of the GOP the entry points to.
void Read_Gsensor(FileData &d, std::vector<uint8_t> &buf) {
    const vokexport::FileEntry &e = d.listed.entry;
    if (e.gsen_size <= kGsensorTag || e.gsen_pos == 0) return;
    if (T_PB_Seek(d.listed.mode, e.gsen_pos) != 1) return;
    for (int i = 0; i < 4; i++) {
        uint8_t track = 0xFF, f_type = 0xFF, p_type = 0xFF;
        uint32_t size = static_cast<uint32_t>(buf.size()), aux1 = 0;
        if (T_PB_Read(&track, &f_type, &p_type, &size, buf.data(), &aux1) != 0) break;
        if (size == 0) continue;  // a GOP's end
        if (f_type == VOK_FTYPE_CONTROL && p_type == 0 && size >= kGsensorTag &&
            std::memcmp(buf.data(), "GSEN", kGsensorTag) == 0) {
            const size_t n = e.gsen_size < size ? e.gsen_size : size;
            d.gsensor.assign(buf.data(), buf.data() + n);
        }
        break;
    }
    T_PB_Stop();
}

// Reads the whole file once (the library mutex held).
std::shared_ptr<FileData> Read_File_Data(const Listed &l, std::string &why) {
    auto d = std::make_shared<FileData>();
    d->listed = l;
    if (!Ready_Locked(why)) return nullptr;
    Collect c;
    c.d = d.get();
    char *gpx_text = nullptr;
    size_t gpx_bytes = 0;
    c.gpx = open_memstream(&gpx_text, &gpx_bytes);
    uint32_t too_large = 0;
    g_playback_walk = ++g_walks;  // playback leaves any MP4 client's place
    const vokexport::FileEnd end = vokexport::Walk_File(l.mode, l.entry, static_cast<long>(l.slot), *g_packet,
                                                        Take, &c, too_large);
    switch (end) {
        case vokexport::FileEnd::kEndMarker: d->ended_at = "end marker"; break;
        case vokexport::FileEnd::kNextFile: d->ended_at = "next file"; break;
        case vokexport::FileEnd::kReadError: d->ended_at = "read error"; break;
        case vokexport::FileEnd::kChainEnd:
        case vokexport::FileEnd::kStopped: d->ended_at = "end of chain"; break;
    }
    if (c.gpx != nullptr) {
        if (c.gpx_open) vokexport::Gpx_End(c.gpx);
        std::fclose(c.gpx);
        if (c.gpx_open && gpx_text != nullptr) d->gpx.assign(gpx_text, gpx_bytes);
        std::free(gpx_text);
    }
    Read_Gsensor(*d, *g_packet);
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
    }
    return d;
}

// A client's walk through one track's frames (the library mutex held):
// frame i of the track, walking from the file's start again when playback
// stands elsewhere or behind the frame.
struct FrameWalk {
    const FileData *d = nullptr;
    unsigned track = 0;
    Mp4Reader *r = nullptr;
    bool failed_read = false;
};

bool Walk_Frame(void *ctx, uint32_t i, std::span<const uint8_t> &au) {
    FrameWalk &w = *static_cast<FrameWalk *>(ctx);
    Mp4Reader &r = *w.r;
    const Listed &l = w.d->listed;
    std::vector<uint8_t> &buf = *g_packet;
    if (r.walk == 0 || r.walk != g_playback_walk || i < r.next) {
        if (T_PB_Seek(l.mode, l.entry.start_pos) != 1) {
            w.failed_read = true;
            return false;
        }
        r.walk = g_playback_walk = ++g_walks;
        r.next = 0;
    }
    for (uint64_t step = 0; step < kMaxSteps; step++) {
        uint8_t track = 0xFF, f_type = 0xFF, p_type = 0xFF;
        uint32_t size = static_cast<uint32_t>(buf.size()), aux1 = 0;
        const int rtn = T_PB_Read(&track, &f_type, &p_type, &size, buf.data(), &aux1);
        if (rtn != 0) {
            w.failed_read = rtn != 2;
            r.walk = 0;
            return false;
        }
        if (size == 0 || f_type != VOK_FTYPE_FRAME || track != w.track) continue;
        if (r.next++ == i) {
            au = std::span<const uint8_t>(buf.data(), size);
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
        struct stat st{};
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

}  // namespace

const char *Stream_Name(uint8_t mode) { return mode < kStreams ? kStreamNames[mode] : "unknown"; }

int Stream_Of_Word(std::string_view word) {
    for (uint8_t m = 0; m < kStreams; m++) {
        if (word == kStreamNames[m]) return m;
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

bool Ready_Playback(std::string &why) {
    std::lock_guard<std::mutex> lock(g_library);
    return Ready_Locked(why);
}

bool List_Stream(uint8_t mode, std::vector<Listed> &out, std::string &why) {
    if (mode >= kStreams) return false;
    std::lock_guard<std::mutex> lock(g_library);
    return List_Locked(mode, out, why);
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
        if (!List_Locked(static_cast<uint8_t>(mode), files, why)) return false;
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
        std::lock_guard<std::mutex> lock(g_library);
        List_Locked(m, files, why);  // also reloads the zone bounds
        StreamFacts &s = f.streams[m];
        Get_Zone_Usage(m, &s.zone_kib, nullptr);
        s.files = static_cast<uint32_t>(files.size());
        for (const Listed &l : files) s.file_bytes += l.item.total_size;
    }
    f.io_error = Get_Io_Error() != 0;
    return f;
}

std::shared_ptr<const FileData> File_Data(const Listed &l, std::string &why) {
    const std::string key = Cache_Key(l);
    std::lock_guard<std::mutex> lock(g_library);
    for (auto it = g_cache.begin(); it != g_cache.end(); ++it) {
        if (it->key != key) continue;
        g_cache.splice(g_cache.end(), g_cache, it);
        return g_cache.back().data;
    }
    std::shared_ptr<const FileData> d = Read_File_Data(l, why);
    if (d == nullptr || l.state == FileState::kRecording) return d;
    g_cache.push_back({key, d});
    if (g_cache.size() > kCacheFiles) g_cache.pop_front();
    return d;
}

bool Read_Mp4(const FileData &d, unsigned track, uint64_t from, uint64_t to, Mp4Reader &r,
              std::vector<uint8_t> &out, std::string &why) {
    if (track >= kVideoTracks || !d.tracks[track].playable) {
        why = "the track has no MP4";
        return false;
    }
    std::lock_guard<std::mutex> lock(g_library);
    if (!Ready_Locked(why)) return false;
    FrameWalk w{&d, track, &r};
    Appender a{&out};
    const mp4::Status st = mp4::Write_Range(d.tracks[track].layout, from, to, {Walk_Frame, &w}, {Append, &a});
    if (st == mp4::Status::kOk) return true;
    why = w.failed_read ? "a card read failed" : mp4::Status_Text(st);
    r.walk = 0;
    return false;
}

}  // namespace vokserve
