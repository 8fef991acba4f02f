#include "export.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <vok/vok.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "mp4.h"
#include "nmea.h"
#include "progress.h"
#include "text_out.h"
#include "viewer.h"

namespace vokexport {
namespace {

constexpr uint8_t kReaderTracks = 5;  // the reader hands out tracks 0 to 4
constexpr uint8_t kMp4Tracks = 2;     // the MP4s are of the video of tracks 0 and 1
constexpr uint8_t kGpsTrack = VOK_TRACK_GPS;
constexpr uint8_t kFrame = VOK_FTYPE_FRAME;      // f_type of a video frame
constexpr uint8_t kMedia = VOK_FTYPE_MEDIA;      // f_type of other counted media
constexpr uint8_t kControl = VOK_FTYPE_CONTROL;  // f_type of markers, the G-sensor block, user data
constexpr uint8_t kUserData = VOK_PTYPE_USER;    // p_type of user data
constexpr uint32_t kPacketHeader = VOK_PACKET_HEADER_BYTES;
// Bytes a small output file (the GPS text, the route, info.json) collects
// in its stdio buffer before it writes.
constexpr size_t kOutBuffer = 64u << 10;
// Bytes a direct file written piece by piece (the G-sensor block)
// collects before it writes. The tracks are not copied at all: their
// packets stay in the reader's GOP buffer and go out in one gathering
// write per file and GOP (Hold, Flush_Held).
constexpr size_t kTrackBuffer = 512u << 10;
// The pieces one gathering write takes at most (the system's IOV_MAX).
constexpr int kMaxPieces = 1024;
constexpr size_t kGsensorTag = 4;     // "GSEN"
// A reader step hands out at most one packet, and a GOP of kMaxGopBytes
// holds at most kMaxGopBytes / 20 of them; the reader's own chain guard
// ends every walk long before this.
constexpr uint64_t kMaxSteps = uint64_t{1} << 32;
constexpr double kProgressSeconds = 1.0;

// The names of an export's files besides its tracks.
constexpr const char *kFixedOutputs[] = {"gps.nmea", "route.gpx", "gsensor.bin", "user.bin",
                                         "info.json", "index.html"};

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

uint64_t Fnv1a(const uint8_t *p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// One packet as the reader handed it out.
using Packet = FilePacket;

// A reader handle that closes at the end of its scope.
struct Reader {
    T_Reader r{};
    Reader() = default;
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    ~Reader() { T_Reader_Close(&r); }
};

bool Is_End_Marker(const Packet &p) {
    return p.f_type == kControl && p.p_type == 0 && p.size == 1 && p.data[0] == 'w';
}

// What identifies a packet: its header fields and a hash of its payload.
struct Signature {
    bool valid = false;
    uint8_t track = 0, f_type = 0, p_type = 0;
    uint32_t size = 0, aux1 = 0;
    uint64_t hash = 0;
};

Signature Sign(const Packet &p) {
    return {true, p.track, p.f_type, p.p_type, p.size, p.aux1, Fnv1a(p.data, p.size)};
}

bool Same(const Signature &s, const Packet &p) {
    return s.valid && s.track == p.track && s.f_type == p.f_type && s.p_type == p.p_type &&
           s.size == p.size && s.aux1 == p.aux1 && s.hash == Fnv1a(p.data, p.size);
}

enum class Step { kPacket, kNothing, kEnd, kReadError, kStopped };

// One reader step: the next packet of the loaded GOP, or the next GOP
// loaded. kPacket with p set (pointing into the reader's GOP) when a
// packet came. Before a GOP is loaded, leave(ctx) (when given) is told
// that the packets handed out so far are about to go; kStopped when it
// returns false.
Step Read_Step(T_Reader &r, Packet &p, bool (*leave)(void *ctx) = nullptr, void *ctx = nullptr) {
    T_Packet got{};
    const int rtn = T_Reader_Next_Packet(&r, &got);
    if (rtn == VOK_READER_OK) {
        p = {got.track, got.f_type, got.p_type, got.length, got.aux1, got.data};
        return Step::kPacket;
    }
    if (rtn != VOK_READER_GOP_DONE) return Step::kReadError;
    if (leave != nullptr && !leave(ctx)) return Step::kStopped;
    const int g = T_Reader_Next_Gop(&r);
    if (g == VOK_READER_END) return Step::kEnd;
    if (g != VOK_READER_OK) return Step::kReadError;
    return Step::kNothing;
}

// Opens r on the GOP at pos, in buf when it holds anything (else in the
// reader's own buffer).
bool Open_Reader(T_Reader &r, uint8_t mode, uint32_t pos, std::vector<uint8_t> &buf) {
    if (!buf.empty() &&
        T_Reader_Use_Buffer(&r, buf.data(), static_cast<uint32_t>(std::min<size_t>(buf.size(), UINT32_MAX))) != 1) {
        return false;
    }
    return T_Reader_Open_At(&r, mode, pos) == 1;
}

// The first packet of the file that follows in the list, when that file
// is newer: a cut file's export stops there.
Signature Next_File_Signature(uint8_t mode, const FileEntry &e, long slot,
                              std::vector<uint8_t> &buf) {
    Signature none;
    if (slot < 0) return none;
    std::array<uint8_t, kEntryBytes> raw{};
    if (Read_File_Entry(mode, static_cast<uint32_t>((slot + 1) % 10000), raw.data()) != 1) return none;
    const FileEntry next = Decode_Entry(raw);
    if (next.start_pos == 0 || next.start_pos == e.start_pos || next.start_time < e.start_time) {
        return none;
    }
    Reader reader;
    if (!Open_Reader(reader.r, mode, next.start_pos, buf)) return none;
    for (int i = 0; i < 64; i++) {  // a leading end marker and a GOP end or two
        Packet p;
        const Step s = Read_Step(reader.r, p);
        if (s == Step::kEnd || s == Step::kReadError) return none;
        if (s == Step::kPacket && !Is_End_Marker(p)) return Sign(p);
    }
    return none;
}

// An output file inside the export folder, created at its first write.
// A track file (direct) is written through its own buffer with plain
// writes; the others through stdio.
struct Out {
    std::string name;
    std::FILE *f = nullptr;
    std::vector<char> buffer;  // f's buffer while it is open
    bool direct = false;
    int fd = -1;                     // a direct file's descriptor while it is open
    std::vector<uint8_t> collected;  // its buffer, used bytes of it
    size_t used = 0;
    std::vector<iovec> held;  // packets in the reader's GOP buffer, written behind collected
    uint64_t bytes = 0;
    uint64_t packets = 0;
};

// The export of one file.
struct Job {
    const Console *con = nullptr;
    const FileEntry *e = nullptr;
    std::string dir;  // out_dir/NAME
    int dir_fd = -1;
    bool failed = false;  // an output could not be written
    char error[512] = {};

    std::array<Out, kReaderTracks> video, media;
    Out nmea, gpx, gsensor, user, info;
    std::array<uint64_t, kReaderTracks> frames{}, counted{};
    std::array<std::vector<uint32_t>, kMp4Tracks> frame_bytes;  // each frame's size, for the MP4 wrap
    bool scan = false;  // the MP4s are made: their frames are scanned as they pass
    std::array<Mp4Scan, kMp4Tracks> scans;
    std::vector<RoutePoint> route;  // the valid fixes, for the viewer page
    std::vector<uint8_t> gsensor_block;
    std::vector<uint8_t> user_data;
    bool has_user = false;
    uint64_t gps_lines = 0, fixes = 0, no_fix = 0, bad = 0, other_sentences = 0;
    uint64_t control_packets = 0;  // control packets other than user data and the end marker
    uint32_t too_large = 0;
    uint64_t read_bytes = 0;
    bool end_marker = false, next_file = false, read_error = false;
};

// A line of what was written, on con.out.
__attribute__((format(printf, 2, 3))) void Say(const Console &con, const char *format, ...) {
    Progress_Clear(con.progress);
    va_list args;
    va_start(args, format);
    std::vfprintf(con.out, format, args);
    va_end(args);
    std::fflush(con.out);
}

// "vokexport: " and a progress line, warning or error, on con.err.
__attribute__((format(printf, 2, 3))) void Warn(const Console &con, const char *format, ...) {
    Progress_Clear(con.progress);
    std::fflush(con.out);
    std::fputs("vokexport: ", con.err);
    va_list args;
    va_start(args, format);
    std::vfprintf(con.err, format, args);
    va_end(args);
    std::fputc('\n', con.err);
    std::fflush(con.err);
    if (con.warnings != nullptr) {
        char line[1024];
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        con.warnings->emplace_back(line);
    }
}

bool Open_Out(Job &j, Out &o) {
    if (o.f != nullptr || o.fd >= 0) return true;
    if (j.failed) return false;
    const int fd = openat(j.dir_fd, o.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0644);
    if (fd >= 0 && o.direct) {
        o.fd = fd;
        o.used = 0;
        return true;
    }
    if (fd >= 0) o.f = fdopen(fd, "wb");
    if (o.f != nullptr) {
        o.buffer.resize(kOutBuffer);
        std::setvbuf(o.f, o.buffer.data(), _IOFBF, o.buffer.size());
    }
    if (o.f == nullptr) {
        std::snprintf(j.error, sizeof j.error, "cannot create %s/%s: %s", j.dir.c_str(),
                      o.name.c_str(), std::strerror(errno));
        if (fd >= 0) close(fd);
        j.failed = true;
        return false;
    }
    return true;
}

// Writes all iov's bytes to fd, whatever the writes take at a time.
bool Write_All(int fd, iovec *iov, size_t count) {
    while (count > 0) {
        const ssize_t n = writev(fd, iov, static_cast<int>(std::min<size_t>(count, kMaxPieces)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto left = static_cast<size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            iov++;
            count--;
        }
        if (count > 0) {
            iov->iov_base = static_cast<uint8_t *>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

// A direct file's collected bytes and the pieces held behind them, in one
// gathering write.
bool Flush_Direct(Out &o) {
    if (o.used == 0 && o.held.empty()) return true;
    o.held.insert(o.held.begin(), iovec{o.collected.data(), o.used});
    const bool ok = Write_All(o.fd, o.held.data(), o.held.size());
    o.held.clear();
    o.used = 0;
    return ok;
}

// A direct file's collected bytes and then data: collected when they fit
// (the buffer goes out once full), else written together with it.
bool Write_Direct(Out &o, const void *data, size_t n) {
    if (o.held.empty() && o.used + n < kTrackBuffer) {
        if (o.collected.empty()) o.collected.resize(kTrackBuffer);
        std::memcpy(o.collected.data() + o.used, data, n);
        o.used += n;
        return true;
    }
    o.held.push_back({const_cast<void *>(data), n});
    return Flush_Direct(o);
}

// The error line of a write to o that failed.
void Write_Failed(Job &j, const Out &o, int error) {
    std::snprintf(j.error, sizeof j.error, "cannot write %s/%s: %s", j.dir.c_str(), o.name.c_str(),
                  std::strerror(error));
    j.failed = true;
}

// Takes n bytes at data, which stay where they are until the next
// Flush_Held, into the direct file o: they are written then, copied not
// at all.
bool Hold(Job &j, Out &o, const void *data, size_t n) {
    if (!Open_Out(j, o)) return false;
    if (n > 0) o.held.push_back({const_cast<void *>(data), n});
    o.bytes += n;
    return true;
}

bool Write(Job &j, Out &o, const void *data, size_t n) {
    if (!Open_Out(j, o)) return false;
    const bool written = o.direct ? Write_Direct(o, data, n) : std::fwrite(data, 1, n, o.f) == n;
    if (n > 0 && !written) {
        Write_Failed(j, o, errno);
        return false;
    }
    o.bytes += n;
    return true;
}

bool Close_Out(Job &j, Out &o) {
    if (o.fd >= 0) {
        bool ok = Flush_Direct(o);
        const int saved = errno;
        ok = close(o.fd) == 0 && ok;
        o.fd = -1;
        std::vector<uint8_t>().swap(o.collected);
        if (!ok && !j.failed) {
            std::snprintf(j.error, sizeof j.error, "cannot write %s/%s: %s", j.dir.c_str(),
                          o.name.c_str(), std::strerror(saved));
            j.failed = true;
        }
        return ok;
    }
    if (o.f == nullptr) return true;
    const bool ok = std::fflush(o.f) == 0 && !std::ferror(o.f);
    const int saved = errno;
    std::fclose(o.f);
    o.f = nullptr;
    std::vector<char>().swap(o.buffer);
    if (!ok && !j.failed) {
        std::snprintf(j.error, sizeof j.error, "cannot write %s/%s: %s", j.dir.c_str(),
                      o.name.c_str(), std::strerror(saved));
        j.failed = true;
    }
    return ok;
}

// One line of a GPS payload: into gps.nmea, and a valid RMC fix into the route.
void Gps_Line(void *ctx, std::string_view line) {
    Job &j = *static_cast<Job *>(ctx);
    j.gps_lines++;
    if (!Write(j, j.nmea, line.data(), line.size()) || !Write(j, j.nmea, "\n", 1)) return;
    RmcFix fix;
    switch (Parse_Rmc(line, fix)) {
        case RmcStatus::kFix:
            if (!Open_Out(j, j.gpx)) return;
            if (j.fixes == 0) Gpx_Begin(j.gpx.f, j.e->name);
            Gpx_Point(j.gpx.f, fix);
            {
                // When in the file: track 0's frames so far at its frame rate.
                const unsigned fps = j.e->frame_rate[0] != 0 ? j.e->frame_rate[0] : kDefaultFps;
                j.route.push_back({static_cast<double>(j.frames[0]) / fps, fix.lat, fix.lon, fix.has_speed,
                                   fix.speed_knots, fix.has_course, fix.course});
            }
            j.fixes++;
            break;
        case RmcStatus::kNoFix: j.no_fix++; break;
        case RmcStatus::kNotRmc: j.other_sentences++; break;
        case RmcStatus::kMalformed:
        case RmcStatus::kBadChecksum: j.bad++; break;
    }
}

void Take_Packet(Job &j, const Packet &p) {
    j.read_bytes += kPacketHeader + p.size;
    if (p.track < kReaderTracks && (p.f_type == kFrame || p.f_type == kMedia)) {
        j.counted[p.track] += kPacketHeader + p.size;
    }
    if (p.f_type == kFrame && p.track < kReaderTracks) {
        j.frames[p.track]++;
        j.video[p.track].packets++;
        if (p.track < kMp4Tracks) {
            j.frame_bytes[p.track].push_back(p.size);
            if (j.scan) Scan_Frame(j.scans[p.track], p.data, p.size);
        }
        Hold(j, j.video[p.track], p.data, p.size);
    } else if (p.f_type == kMedia && p.track == kGpsTrack) {
        j.nmea.packets++;
        For_Each_Gps_Line(std::string_view(reinterpret_cast<const char *>(p.data), p.size), Gps_Line, &j);
    } else if (p.f_type == kMedia && p.track < kReaderTracks) {
        j.media[p.track].packets++;
        Hold(j, j.media[p.track], p.data, p.size);
    } else if (p.f_type == kControl && p.p_type == kUserData) {
        // The entry names the last user-data packet of the file.
        j.user_data.assign(p.data, p.data + p.size);
        j.has_user = true;
    } else {
        j.control_packets++;
    }
}

// The export's progress through a file.
struct Reading {
    Job *j;
    uint64_t expected;  // bytes the entry counts; 0 when it counts none
    double last;        // when the last progress line was printed
};

// Takes one packet of the file into the job, with a progress line every
// kProgressSeconds; false once an output could not be written.
bool Take_And_Report(void *ctx, const Packet &p) {
    Reading &r = *static_cast<Reading *>(ctx);
    Job &j = *r.j;
    const FileEntry &e = *j.e;
    const uint64_t read_before = j.read_bytes;
    Take_Packet(j, p);
    Progress_Bytes(j.con->progress, j.read_bytes - read_before);
    const double now = Now();
    if (j.con->progress == nullptr && now - r.last >= kProgressSeconds) {
        r.last = now;
        Console progress = *j.con;  // progress lines are not warnings
        progress.warnings = nullptr;
        if (r.expected > 0) {
            Warn(progress, "%s: %.1f of %.1f MB read (%.0f%%)", e.name.c_str(), j.read_bytes / 1e6,
                 r.expected / 1e6, 100.0 * static_cast<double>(j.read_bytes) / static_cast<double>(r.expected));
        } else {
            Warn(progress, "%s: %.1f MB read", e.name.c_str(), j.read_bytes / 1e6);
        }
    }
    return !j.failed;
}

// Writes the track packets held in the reader's GOP buffer, before it
// loads the next GOP; false once an output could not be written.
bool Flush_Held(void *ctx) {
    Job &j = *static_cast<Reading *>(ctx)->j;
    for (uint8_t t = 0; t < kReaderTracks; t++) {
        for (Out *o : {&j.video[t], &j.media[t]}) {
            if (o->held.empty()) continue;
            if (!Flush_Direct(*o) && !j.failed) Write_Failed(j, *o, errno);
            o->held.clear();
        }
    }
    return !j.failed;
}

// Plays the file from its start until it ends (see export.h).
void Read_File(Job &j, uint8_t mode, long slot, std::vector<uint8_t> &buf) {
    const FileEntry &e = *j.e;
    Reading r{&j, 0, Now()};
    if (Is_Complete(e)) {
        for (uint32_t s : e.size) r.expected += s;
    }
    switch (Walk_File(mode, e, slot, buf, Take_And_Report, &r, j.too_large, Flush_Held)) {
        case FileEnd::kEndMarker: j.end_marker = true; break;
        case FileEnd::kNextFile: j.next_file = true; break;
        case FileEnd::kReadError: j.read_error = true; break;
        case FileEnd::kChainEnd:
        case FileEnd::kStopped: break;
    }
}

// The G-sensor block, the only packet of the GOP the entry points to.
void Read_Gsensor(Job &j, uint8_t mode, std::vector<uint8_t> &buf) {
    const FileEntry &e = *j.e;
    if (e.gsen_size <= kGsensorTag || e.gsen_pos == 0) return;
    Reader reader;
    if (Open_Reader(reader.r, mode, e.gsen_pos, buf)) {
        for (int i = 0; i < 4; i++) {
            Packet p;
            const Step s = Read_Step(reader.r, p);
            if (s == Step::kNothing) continue;
            if (s == Step::kPacket && p.f_type == kControl && p.p_type == 0 && p.size >= kGsensorTag &&
                std::memcmp(p.data, "GSEN", kGsensorTag) == 0) {
                const size_t n = e.gsen_size < p.size ? e.gsen_size : p.size;
                Write(j, j.gsensor, p.data, n);
                j.gsensor_block.assign(p.data, p.data + n);
                if (n < e.gsen_size) {
                    Warn(*j.con, "%s: the G-sensor block holds %zu of the %lu bytes the entry names",
                         e.name.c_str(), n, static_cast<unsigned long>(e.gsen_size));
                }
                return;
            }
            break;
        }
    }
    Warn(*j.con, "%s: no G-sensor block at sector %lu, where the entry puts it", e.name.c_str(),
         static_cast<unsigned long>(e.gsen_pos));
    j.read_error = true;
}

// For a stopped file: do the packets read match the entry's counts?
// Names the first track that does not.
bool Counts_Match(const Job &j, char *why, size_t cap) {
    const FileEntry &e = *j.e;
    for (size_t t = 0; t < kTracks; t++) {
        const uint64_t frames = t < kReaderTracks ? j.frames[t] : 0;
        const uint64_t bytes = t < kReaderTracks ? j.counted[t] : 0;
        if (static_cast<uint16_t>(frames) != e.frame[t] || static_cast<uint32_t>(bytes) != e.size[t]) {
            std::snprintf(why, cap, "track %zu: %llu frames and %llu bytes read, the entry counts %u and %lu",
                          t, static_cast<unsigned long long>(frames),
                          static_cast<unsigned long long>(bytes), e.frame[t],
                          static_cast<unsigned long>(e.size[t]));
            return false;
        }
    }
    return true;
}

void Write_Info(Job &j, uint8_t mode, long slot, bool counts_checked, bool counts_match) {
    if (!Open_Out(j, j.info)) return;
    std::FILE *f = j.info.f;
    std::fputs("{\n", f);
    std::fprintf(f, "  \"mode\": %u,\n", mode);
    if (slot >= 0) std::fprintf(f, "  \"slot\": %ld,\n", slot);
    else std::fputs("  \"slot\": null,\n", f);
    Put_Entry_Json(f, *j.e, "  ");
    std::fputs("  \"export\": {\n", f);
    std::fputs("    \"tracks\": [", f);
    bool first = true;
    for (uint8_t t = 0; t < kReaderTracks; t++) {
        for (const Out *o : {&j.video[t], &j.media[t]}) {
            if (o->packets == 0) continue;
            std::fprintf(f, "%s\n      {\"track\": %u, \"file\": ", first ? "" : ",", t);
            Put_Json_String(f, o->name);
            std::fprintf(f, ", \"packets\": %llu, \"bytes\": %llu}",
                         static_cast<unsigned long long>(o->packets),
                         static_cast<unsigned long long>(o->bytes));
            first = false;
        }
    }
    std::fputs(first ? "],\n" : "\n    ],\n", f);
    std::fprintf(f, "    \"gps_packets\": %llu,\n    \"gps_sentences\": %llu,\n",
                 static_cast<unsigned long long>(j.nmea.packets),
                 static_cast<unsigned long long>(j.gps_lines));
    std::fprintf(f, "    \"route_points\": %llu,\n    \"rmc_without_fix\": %llu,\n",
                 static_cast<unsigned long long>(j.fixes), static_cast<unsigned long long>(j.no_fix));
    std::fprintf(f, "    \"sentences_refused\": %llu,\n    \"other_sentences\": %llu,\n",
                 static_cast<unsigned long long>(j.bad),
                 static_cast<unsigned long long>(j.other_sentences));
    std::fprintf(f, "    \"gsensor_bytes\": %llu,\n    \"user_bytes\": %llu,\n",
                 static_cast<unsigned long long>(j.gsensor.bytes),
                 static_cast<unsigned long long>(j.has_user ? j.user_data.size() : 0));
    std::fprintf(f, "    \"other_control_packets\": %llu,\n    \"packets_too_large\": %u,\n",
                 static_cast<unsigned long long>(j.control_packets), j.too_large);
    const char *end = j.end_marker ? "end marker" : j.next_file ? "next file" : j.read_error ? "read error" : "end of chain";
    std::fprintf(f, "    \"ended_at\": \"%s\",\n", end);
    std::fprintf(f, "    \"counts_match_entry\": %s\n  }\n}\n",
                 counts_checked ? (counts_match ? "true" : "false") : "null");
}

// Every name an export may write into its folder; nothing else there is
// ever removed.
std::vector<std::string> Output_Names() {
    std::vector<std::string> names(std::begin(kFixedOutputs), std::end(kFixedOutputs));
    for (unsigned t = 0; t < kReaderTracks; t++) {
        names.push_back("track" + std::to_string(t) + ".h264");
        names.push_back("track" + std::to_string(t) + ".media");
    }
    for (unsigned t = 0; t < kMp4Tracks; t++) names.push_back("track" + std::to_string(t) + ".mp4");
    return names;
}

bool Is_Output_Name(std::string_view n) {
    for (const std::string &o : Output_Names()) {
        if (n == o) return true;
    }
    return false;
}

// Removes from the folder dir_fd every name an export writes.
void Remove_Outputs(int dir_fd) {
    for (const std::string &n : Output_Names()) unlinkat(dir_fd, n.c_str(), 0);
}

// Where an export is written: a hidden folder of its own beside the
// target, renamed into the target's place once the export is complete.
struct Folder {
    int base = -1;          // the output folder
    std::string target;     // the export's name in it
    std::string out_dir;    // the output folder's name, for messages
    std::string dir;        // out_dir/target, for messages
    std::string tmp;        // the hidden folder beside the target
    int fd = -1;            // the hidden folder
    bool replace = false;   // --force over an earlier export
    dev_t old_dev = 0;      // the earlier export's folder, as it was found
    ino_t old_ino = 0;
};

void Close_Folder(Folder &f) {
    if (f.fd >= 0) close(f.fd);
    if (f.base >= 0) close(f.base);
    f.fd = f.base = -1;
}

// Removes the hidden folder and everything the export put in it (it holds
// nothing else).
void Discard(Folder &f) {
    if (f.fd >= 0) Remove_Outputs(f.fd);
    if (f.base >= 0 && !f.tmp.empty()) unlinkat(f.base, f.tmp.c_str(), AT_REMOVEDIR);
    Close_Folder(f);
}

// A name beside the target that no export takes (export names never begin
// with "."), made as a folder. False with errno set.
bool Make_Hidden_Folder(int base, const std::string &target, const char *what, std::string &name) {
    for (unsigned n = 0; n < 1000; n++) {
        name = "." + target + "." + what + "-" + std::to_string(getpid()) + "-" + std::to_string(n);
        if (mkdirat(base, name.c_str(), 0755) == 0) return true;
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

// Looks at out_dir/name (an earlier export is refused unless force, and is
// then replaced only when it is a folder) and creates the hidden folder to
// write into. False after an error line (refused set when the target's
// place is taken).
bool Begin_Folder(const Console &con, const ExportOptions &opt, const std::string &name, Folder &f,
                  bool &refused) {
    refused = false;
    f.target = name;
    f.out_dir = opt.out_dir;
    f.dir = opt.out_dir + "/" + name;
    f.base = open(opt.out_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (f.base < 0) {
        Warn(con, "output folder %s cannot be opened: %s", opt.out_dir.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st{};
    if (fstatat(f.base, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!opt.force) {
            Warn(con, "%s exists: not overwritten (--force overwrites it)", f.dir.c_str());
        } else if (!S_ISDIR(st.st_mode)) {
            Warn(con, "%s exists and is not a folder: not overwritten", f.dir.c_str());
        } else {
            f.replace = true;
            f.old_dev = st.st_dev;
            f.old_ino = st.st_ino;
        }
        if (!f.replace) {
            refused = true;
            Close_Folder(f);
            return false;
        }
    } else if (errno != ENOENT) {
        Warn(con, "cannot look at %s: %s", f.dir.c_str(), std::strerror(errno));
        Close_Folder(f);
        return false;
    }
    if (!Make_Hidden_Folder(f.base, name, "vokexport", f.tmp)) {
        Warn(con, "cannot create %s: %s (is the output folder writable?)", f.dir.c_str(),
             std::strerror(errno));
        f.tmp.clear();
        Close_Folder(f);
        return false;
    }
    f.fd = openat(f.base, f.tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (f.fd < 0) {
        Warn(con, "cannot open %s/%s: %s", opt.out_dir.c_str(), f.tmp.c_str(), std::strerror(errno));
        Discard(f);
        return false;
    }
    return true;
}

// Moves every entry of from that an export does not write into to (the
// earlier export's folder's other files go with the new export). On a
// failure what was moved goes back; false then, with errno set.
bool Move_Other_Files(int from, int to) {
    // The names first, the moves after: the folder is not changed while it
    // is being read.
    const int scan_fd = fcntl(from, F_DUPFD_CLOEXEC, 0);
    if (scan_fd < 0) return false;
    DIR *d = fdopendir(scan_fd);
    if (d == nullptr) {
        close(scan_fd);
        return false;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != ".." && !Is_Output_Name(n)) names.emplace_back(n);
    }
    closedir(d);
    for (size_t i = 0; i < names.size(); i++) {
        if (renameat(from, names[i].c_str(), to, names[i].c_str()) == 0) continue;
        const int saved = errno;
        while (i-- > 0) renameat(to, names[i].c_str(), from, names[i].c_str());
        errno = saved;
        return false;
    }
    return true;
}

// renameat2 where the file system has it; EINVAL or ENOSYS where it has not.
bool Rename2(int base, const std::string &from, const std::string &to, unsigned flags) {
    return renameat2(base, from.c_str(), base, to.c_str(), flags) == 0;
}

// The line of an export that another one (or another program) overtook:
// what took the target's place while this export was written stays.
void Say_Overtaken(const Console &con, const Folder &f) {
    Warn(con, "%s was put in place by another export while this one was written: that one is kept, "
              "this one is removed",
         f.dir.c_str());
}

// Whether errno says a rename found its target taken.
bool Target_Taken() { return errno == EEXIST || errno == ENOTEMPTY || errno == ENOTDIR; }

// Puts the complete export where nothing was: one rename, refused when
// something has taken the place since. False after an error line, the
// hidden folder removed.
bool Put_New(const Console &con, Folder &f) {
    bool ok = Rename2(f.base, f.tmp, f.target, RENAME_NOREPLACE);
    if (!ok && (errno == EINVAL || errno == ENOSYS)) {
        // Without the flag: exports take turns on the output folder's lock
        // (Commit_Folder), so the look and the rename are one step to them.
        struct stat st{};
        if (fstatat(f.base, f.target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
        } else if (errno == ENOENT) {
            ok = renameat(f.base, f.tmp.c_str(), f.base, f.target.c_str()) == 0;
        }
    }
    if (!ok) {
        if (Target_Taken()) {
            Say_Overtaken(con, f);
        } else {
            Warn(con, "cannot put the export in place as %s: %s", f.dir.c_str(), std::strerror(errno));
        }
        f.fd = openat(f.base, f.tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        Discard(f);
        return false;
    }
    Close_Folder(f);
    return true;
}

// Puts the complete export in the earlier export's place (--force): the
// earlier folder's other files move into the new one, the two folders
// trade places in one rename (or, where the file system cannot, the
// earlier one steps aside first), and the earlier export's own files are
// removed with its folder. The earlier folder must be the one Begin_Folder
// found: one that another export put there meanwhile is kept. unlock ends
// the turn on the output folder once the places are settled. False after
// an error line, the hidden folder removed and the earlier export as it
// was, under its name.
bool Put_Over(const Console &con, Folder &f, void (*unlock)(int)) {
    const int old_fd = openat(f.base, f.target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int old_errno = errno;
    const int new_fd = openat(f.base, f.tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const auto drop = [&] {
        if (old_fd >= 0) close(old_fd);
        f.fd = new_fd;
        Discard(f);
        return false;
    };
    // A step that failed: what was moved goes back, errno of the step kept.
    const auto fail = [&](const char *what, bool moved) {
        const int saved = errno;
        if (moved) Move_Other_Files(new_fd, old_fd);
        Warn(con, "cannot replace the earlier %s (%s): %s; it is left as it was", f.dir.c_str(), what,
             std::strerror(saved));
        return drop();
    };
    if (old_fd < 0 && (old_errno == ENOENT || old_errno == ENOTDIR || old_errno == ELOOP)) {
        Say_Overtaken(con, f);
        return drop();
    }
    if (old_fd < 0) errno = old_errno;
    if (old_fd < 0 || new_fd < 0) return fail("opening it", false);
    struct stat st{};
    if (fstat(old_fd, &st) != 0) return fail("opening it", false);
    if (st.st_dev != f.old_dev || st.st_ino != f.old_ino) {
        Say_Overtaken(con, f);
        return drop();
    }
    if (!Move_Other_Files(old_fd, new_fd)) return fail("moving its other files", false);
    std::string old_name = f.tmp;  // where the earlier folder ends up
    if (!Rename2(f.base, f.tmp, f.target, RENAME_EXCHANGE)) {
        if (errno != EINVAL && errno != ENOSYS) return fail("trading places", true);
        // The earlier folder steps aside onto an empty hidden folder (a
        // rename replaces an empty folder), then the new one takes its place.
        if (!Make_Hidden_Folder(f.base, f.target, "vokexport-old", old_name)) {
            return fail("moving it aside", true);
        }
        if (renameat(f.base, f.target.c_str(), f.base, old_name.c_str()) != 0) {
            const int saved = errno;
            unlinkat(f.base, old_name.c_str(), AT_REMOVEDIR);
            errno = saved;
            return fail("moving it aside", true);
        }
        if (renameat(f.base, f.tmp.c_str(), f.base, f.target.c_str()) != 0) {
            const int saved = errno;
            if (renameat(f.base, old_name.c_str(), f.base, f.target.c_str()) != 0) {
                // The earlier export stays whole, under the hidden name.
                Move_Other_Files(new_fd, old_fd);
                Warn(con, "cannot replace the earlier %s (putting the new one in its place): %s; it could not "
                          "be put back (%s) and is kept whole as %s/%s",
                     f.dir.c_str(), std::strerror(saved), std::strerror(errno), f.out_dir.c_str(),
                     old_name.c_str());
                return drop();
            }
            errno = saved;
            return fail("putting the new one in its place", true);
        }
    }
    unlock(f.base);
    close(new_fd);
    Remove_Outputs(old_fd);
    close(old_fd);
    if (unlinkat(f.base, old_name.c_str(), AT_REMOVEDIR) != 0) {
        Warn(con, "the earlier export is kept as %s/%s: %s", f.out_dir.c_str(), old_name.c_str(),
             std::strerror(errno));
    }
    f.tmp.clear();
    Close_Folder(f);
    return true;
}

void Unlock(int fd) { flock(fd, LOCK_UN); }

// Publishes the complete export in the hidden folder under its name (see
// Put_New and Put_Over). Exports into one output folder take turns here
// on the folder's lock, so that of two exports of one name written at
// once one is put in place whole and the other is removed, said in a
// line. Where the file system has no such lock the renames alone decide.
bool Commit_Folder(const Console &con, Folder &f) {
    close(f.fd);
    f.fd = -1;
    while (flock(f.base, LOCK_EX) != 0 && errno == EINTR) {
    }
    return f.replace ? Put_Over(con, f, Unlock) : Put_New(con, f);
}

void Report_Out(const Console &con, const Out &o, const char *what) {
    if (o.bytes == 0 && o.packets == 0) return;
    Say(con, "  %-13s %llu %s, %llu bytes\n", o.name.c_str(), static_cast<unsigned long long>(o.packets),
        what, static_cast<unsigned long long>(o.bytes));
}

// What the MP4 wraps gave, for the viewer page.
struct Mp4s {
    std::array<bool, kMp4Tracks> written{};
    std::string missing;  // why there are none, and how to make them
};

// Wraps each exported video track into trackN.mp4 inside the hidden
// folder (work names it), before the export is put in place: every frame
// with its timestamps (mp4.h). An MP4 the writer said it made must be in
// the folder the export holds open. A track that is not H.264 with its
// parameter sets gets no MP4, and says so. False when a wrap failed (what
// it left is removed).
bool Make_Mp4s(Job &j, const std::string &work, Mp4s &made) {
    bool ok = true;
    for (uint8_t t = 0; t < kMp4Tracks; t++) {
        const Out &v = j.video[t];
        if (v.packets == 0) continue;
        const std::string mp4 = "track" + std::to_string(t) + ".mp4";
        char error[256] = {};
        Mp4Facts facts;
        Mp4Result r = Wrap_Mp4(work + "/" + v.name, j.frame_bytes[t], j.scans[t], work + "/" + mp4,
                               j.e->frame_rate[t], facts, error, sizeof error);
        if (r == Mp4Result::kNotH264) {
            Say(*j.con, "  %-13s not written: %s holds no H.264 sequence and picture parameter sets\n",
                mp4.c_str(), v.name.c_str());
            if (made.missing.empty()) made.missing = "No MP4 was made: the video is not H.264 with its parameter sets.";
            continue;
        }
        struct stat st{};
        if (r == Mp4Result::kDone &&
            (fstatat(j.dir_fd, mp4.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))) {
            std::snprintf(error, sizeof error, "the MP4 writer reported success but left no %s", mp4.c_str());
            r = Mp4Result::kFailed;
        }
        if (r == Mp4Result::kFailed) {
            Warn(*j.con, "%s: %s", mp4.c_str(), error);
            unlinkat(j.dir_fd, mp4.c_str(), 0);  // what a failed wrap left of it
            made.missing = "An MP4 could not be made (see the export warnings).";
            ok = false;
            continue;
        }
        made.written[t] = true;
        Say(*j.con, "  %-13s %llu frames at %u fps%s, stream copy of %s\n", mp4.c_str(),
            static_cast<unsigned long long>(facts.frames), facts.fps,
            facts.reordered ? " (B-frames reordered)" : "", v.name.c_str());
    }
    return ok;
}

const char *const kStreamNames[4] = {"event", "normal", "parking", "manual"};

// The viewer page, index.html, in the hidden folder.
bool Make_Page(Job &j, uint8_t mode, const Mp4s &made, const ExportOptions &opt) {
    const FileEntry &e = *j.e;
    FilePage p;
    p.name = e.name;
    p.stream = kStreamNames[mode & 3];
    p.text = e.text;
    p.start_time = e.start_time;
    p.complete = Is_Complete(e);
    p.ended_at = j.end_marker ? "end marker" : j.next_file ? "next file" : j.read_error ? "read error" : "end of chain";
    for (uint8_t t = 0; t < kMp4Tracks; t++) {
        p.tracks[t] = {j.frames[t], j.video[t].bytes, e.frame_rate[t], made.written[t]};
    }
    p.route = j.route;
    p.gps_sentences = j.gps_lines;
    p.no_fix = j.no_fix;
    p.refused = j.bad;
    p.gsensor = j.gsensor_block;
    p.warnings = *j.con->warnings;
    const bool any_video = j.frames[0] + j.frames[1] > 0;
    if (any_video && !made.written[0] && !made.written[1]) {
        p.no_mp4 = !made.missing.empty() ? made.missing
                   : opt.mp4 ? "No MP4 was made."
                             : "No MP4 was made (--no-mp4): export again without it (and with --force over this "
                               "export), e.g. vokexport " + e.name + " --force";
    }
    const std::string html = File_Page_Html(p);
    Out page;
    page.name = "index.html";
    Write(j, page, html.data(), html.size());
    Close_Out(j, page);
    if (j.failed) {
        Warn(*j.con, "%s", j.error);
        return false;
    }
    Say(*j.con, "  %-13s the viewer page: open it in a browser\n", "index.html");
    return true;
}

}  // namespace

FileEnd Walk_File(uint8_t mode, const FileEntry &e, long slot, std::vector<uint8_t> &buf,
                  bool (*take)(void *ctx, const FilePacket &p), void *ctx, uint32_t &too_large,
                  bool (*leave)(void *ctx)) {
    (void)too_large;  // every packet comes whole: nothing is too large
    const Signature next = Is_Complete(e) ? Signature{} : Next_File_Signature(mode, e, slot, buf);
    Reader reader;
    if (!Open_Reader(reader.r, mode, e.start_pos, buf)) return FileEnd::kReadError;
    FileEnd end = FileEnd::kChainEnd;
    bool seen = false;
    for (uint64_t step = 0; step < kMaxSteps; step++) {
        Packet p;
        const Step s = Read_Step(reader.r, p, leave, ctx);
        if (s == Step::kEnd) break;
        if (s == Step::kReadError) {
            end = FileEnd::kReadError;
            break;
        }
        if (s == Step::kStopped) {
            end = FileEnd::kStopped;
            break;
        }
        if (s == Step::kNothing) continue;
        if (Same(next, p)) {
            end = FileEnd::kNextFile;
            break;
        }
        if (Is_End_Marker(p)) {
            if (!seen) continue;  // the previous file's, in this file's first GOP
            end = FileEnd::kEndMarker;
            break;
        }
        seen = true;
        if (!take(ctx, p)) {
            end = FileEnd::kStopped;
            break;
        }
    }
    // The packets handed out last go with the reader.
    if (leave != nullptr && !leave(ctx) && end != FileEnd::kReadError) end = FileEnd::kStopped;
    return end;
}

bool Make_Output_Folder(const Console &con, const std::string &dir) {
    if (dir.empty()) {
        Warn(con, "the output folder name is empty");
        return false;
    }
    // Every folder on the way, from the top down.
    for (size_t at = 1; at <= dir.size(); at++) {
        if (at != dir.size() && dir[at] != '/') continue;
        const std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            Warn(con, "output folder %s cannot be created: %s", dir.c_str(), std::strerror(errno));
            return false;
        }
    }
    struct stat st{};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        Warn(con, "output folder %s is not a folder", dir.c_str());
        return false;
    }
    return true;
}

namespace {

// The names of the files an export writes into its folder.
void Name_Outputs(Job &j) {
    for (uint8_t t = 0; t < kReaderTracks; t++) {
        j.video[t].name = "track" + std::to_string(t) + ".h264";
        j.media[t].name = "track" + std::to_string(t) + ".media";
        j.video[t].direct = true;
        j.media[t].direct = true;
    }
    j.nmea.name = "gps.nmea";
    j.gpx.name = "route.gpx";
    j.gsensor.name = "gsensor.bin";
    j.gsensor.direct = true;
    j.user.name = "user.bin";
    j.info.name = "info.json";
}

// One line per file the export put in place.
void Report_Written(const Console &con, const Job &j) {
    for (uint8_t t = 0; t < kReaderTracks; t++) {
        Report_Out(con, j.video[t], "frames");
        Report_Out(con, j.media[t], "packets");
    }
    if (j.gps_lines > 0) {
        Say(con, "  %-13s %llu sentences, %llu bytes\n", "gps.nmea",
            static_cast<unsigned long long>(j.gps_lines), static_cast<unsigned long long>(j.nmea.bytes));
        if (j.fixes > 0) {
            Say(con, "  %-13s %llu points (%llu RMC without fix, %llu sentences refused)\n", "route.gpx",
                static_cast<unsigned long long>(j.fixes), static_cast<unsigned long long>(j.no_fix),
                static_cast<unsigned long long>(j.bad));
        }
    }
    if (j.gsensor.bytes > 0) {
        Say(con, "  %-13s %llu bytes\n", "gsensor.bin", static_cast<unsigned long long>(j.gsensor.bytes));
    }
    if (j.has_user) Say(con, "  %-13s %llu bytes\n", "user.bin", static_cast<unsigned long long>(j.user.bytes));
    Say(con, "  %-13s the entry and what was exported\n", "info.json");
}

// What the card's reading left of the file: exported whole, or incomplete
// (a read that failed, counts the entry does not match, packets left out),
// each said in a warning; a file cut by a power loss is said too.
ExportStatus Read_Status(const Console &con, const Job &j, bool checked, bool match, const char *mismatch) {
    const FileEntry &e = *j.e;
    ExportStatus status = ExportStatus::kExported;
    if (!Is_Complete(e)) {
        Warn(con, "%s was not stopped (cut by a power loss?): exported the GOPs that reached the card",
             e.name.c_str());
    }
    if (j.read_error) {
        Warn(con, "%s: the card could not be read to the file's end: the export is incomplete", e.name.c_str());
        status = ExportStatus::kIncomplete;
    } else if (checked && !match) {
        Warn(con, "%s: %s: part of the file is no longer on the card", e.name.c_str(), mismatch);
        status = ExportStatus::kIncomplete;
    }
    if (j.too_large > 0) {
        Warn(con, "%s: %u packets too large for the reader were left out", e.name.c_str(), j.too_large);
        status = ExportStatus::kIncomplete;
    }
    return status;
}

}  // namespace

ExportStatus Export_File(const Console &con_in, uint8_t mode, const FileEntry &e, long slot,
                         const ExportOptions &opt, std::vector<uint8_t> &packet, ExportSummary *summary) {
    // The warnings about this file are kept for its viewer page.
    std::vector<std::string> warnings;
    Console con = con_in;
    con.warnings = &warnings;
    const char *why = nullptr;
    if (!Safe_Name(e.name, &why)) {
        Warn(con, "the card's file name \"%s\" cannot name a folder (%s): not exported",
             Printable(e.name).c_str(), why);
        return ExportStatus::kRefused;
    }
    if (e.start_pos == 0) {
        Warn(con, "%s: the entry has no start position: nothing to export", e.name.c_str());
        return ExportStatus::kFailed;
    }
    bool refused = false;
    Folder folder;
    if (!Begin_Folder(con, opt, e.name, folder, refused)) {
        return refused ? ExportStatus::kRefused : ExportStatus::kFailed;
    }

    // The reader loads each GOP into a buffer of its own and hands out its
    // packets in place: no packet buffer is needed.
    packet.clear();
    Job j;
    j.con = &con;
    j.e = &e;
    j.dir = opt.out_dir + "/" + e.name;
    j.dir_fd = folder.fd;
    j.scan = opt.mp4;
    Name_Outputs(j);

    Say(con, "vokexport: %s -> %s\n", e.name.c_str(), j.dir.c_str());
    Read_File(j, mode, slot, packet);
    if (!j.failed) Read_Gsensor(j, mode, packet);
    if (j.has_user) Write(j, j.user, j.user_data.data(), j.user_data.size());
    if (j.gpx.f != nullptr) Gpx_End(j.gpx.f);

    char mismatch[200] = {};
    const bool checked = Is_Complete(e);
    const bool match = checked && Counts_Match(j, mismatch, sizeof mismatch);
    Write_Info(j, mode, slot, checked, match);
    for (Out *o : {&j.nmea, &j.gpx, &j.gsensor, &j.user, &j.info}) Close_Out(j, *o);
    for (uint8_t t = 0; t < kReaderTracks; t++) {
        Close_Out(j, j.video[t]);
        Close_Out(j, j.media[t]);
    }
    if (j.failed) {
        Warn(con, "%s", j.error);
        Discard(folder);
        Warn(con, "%s: not exported: what was written is removed%s", e.name.c_str(),
             folder.replace ? ", the earlier export is left as it was" : "");
        return ExportStatus::kFailed;
    }
    Report_Written(con, j);
    const ExportStatus status = Read_Status(con, j, checked, match, mismatch);
    // Every file of the export, MP4s and page included, is made in the
    // hidden folder; then one rename publishes it, and nothing is written
    // afterwards.
    Mp4s made;
    const bool made_all = (!opt.mp4 || Make_Mp4s(j, opt.out_dir + "/" + folder.tmp, made)) &&
                          (!opt.html || Make_Page(j, mode, made, opt));
    if (!made_all) {
        Discard(folder);
        Warn(con, "%s: not exported: what was written is removed%s", e.name.c_str(),
             folder.replace ? ", the earlier export is left as it was" : "");
        return ExportStatus::kFailed;
    }
    if (!Commit_Folder(con, folder)) return ExportStatus::kFailed;
    if (summary != nullptr) {
        // The file's length: track 0's frames at its rate, else track 1's.
        const uint8_t t = j.frames[0] > 0 ? 0 : 1;
        const unsigned fps = e.frame_rate[t] != 0 ? e.frame_rate[t] : kDefaultFps;
        *summary = {static_cast<double>(j.frames[t]) / fps, made.written[0] || made.written[1]};
    }
    return status;
}

}  // namespace vokexport
