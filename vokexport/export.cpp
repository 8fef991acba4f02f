#include "export.h"

#include <time.h>

#include <vok/vok.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "export_page.h"
#include "info_json.h"
#include "job.h"
#include "nmea.h"
#include "progress.h"
#include "publish.h"
#include "text_out.h"
#include "walk.h"

namespace vokexport {
namespace {

constexpr uint8_t kGpsTrack = VOK_TRACK_GPS;
constexpr uint8_t kFrame = VOK_FTYPE_FRAME;      // f_type of a video frame
constexpr uint8_t kMedia = VOK_FTYPE_MEDIA;      // f_type of other counted media
constexpr uint8_t kControl = VOK_FTYPE_CONTROL;  // f_type of markers, the G-sensor block, user data
constexpr uint8_t kUserData = VOK_PTYPE_USER;    // p_type of user data
constexpr uint32_t kPacketHeader = VOK_PACKET_HEADER_BYTES;
constexpr size_t kGsensorTag = 4;  // "GSEN"
constexpr double kProgressSeconds = 1.0;

// One packet as the reader handed it out.
using Packet = FilePacket;

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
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
                j.route.push_back({static_cast<double>(j.frames[0]) / fps, fix.lat, fix.lon,
                                   fix.has_speed, fix.speed_knots, fix.has_course, fix.course});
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
        For_Each_Gps_Line(std::string_view(reinterpret_cast<const char *>(p.data), p.size),
                          Gps_Line, &j);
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
                 r.expected / 1e6,
                 100.0 * static_cast<double>(j.read_bytes) / static_cast<double>(r.expected));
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
        Write_Held(j, j.video[t]);
        Write_Held(j, j.media[t]);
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
    std::vector<uint8_t> block;
    if (Read_Gsensor_Block(mode, e.gsen_pos, e.gsen_size, buf, block)) {
        const size_t n = block.size();
        Write(j, j.gsensor, block.data(), n);
        j.gsensor_block = std::move(block);
        if (n < e.gsen_size) {
            Warn(*j.con, "%s: the G-sensor block holds %zu of the %lu bytes the entry names",
                 e.name.c_str(), n, static_cast<unsigned long>(e.gsen_size));
        }
        return;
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
        if (static_cast<uint16_t>(frames) != e.frame[t] ||
            static_cast<uint32_t>(bytes) != e.size[t]) {
            std::snprintf(why, cap,
                          "track %zu: %llu frames and %llu bytes read, the entry counts %u and %lu",
                          t, static_cast<unsigned long long>(frames),
                          static_cast<unsigned long long>(bytes), e.frame[t],
                          static_cast<unsigned long>(e.size[t]));
            return false;
        }
    }
    return true;
}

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

void Report_Out(const Console &con, const Out &o, const char *what) {
    if (o.bytes == 0 && o.packets == 0) return;
    Say(con, "  %-13s %llu %s, %llu bytes\n", o.name.c_str(),
        static_cast<unsigned long long>(o.packets), what, static_cast<unsigned long long>(o.bytes));
}

// One line per file the export put in place.
void Report_Written(const Console &con, const Job &j) {
    for (uint8_t t = 0; t < kReaderTracks; t++) {
        Report_Out(con, j.video[t], "frames");
        Report_Out(con, j.media[t], "packets");
    }
    if (j.gps_lines > 0) {
        Say(con, "  %-13s %llu sentences, %llu bytes\n", "gps.nmea",
            static_cast<unsigned long long>(j.gps_lines),
            static_cast<unsigned long long>(j.nmea.bytes));
        if (j.fixes > 0) {
            Say(con, "  %-13s %llu points (%llu RMC without fix, %llu sentences refused)\n",
                "route.gpx", static_cast<unsigned long long>(j.fixes),
                static_cast<unsigned long long>(j.no_fix), static_cast<unsigned long long>(j.bad));
        }
    }
    if (j.gsensor.bytes > 0) {
        Say(con, "  %-13s %llu bytes\n", "gsensor.bin",
            static_cast<unsigned long long>(j.gsensor.bytes));
    }
    if (j.has_user)
        Say(con, "  %-13s %llu bytes\n", "user.bin", static_cast<unsigned long long>(j.user.bytes));
    Say(con, "  %-13s the entry and what was exported\n", "info.json");
}

// What the card's reading left of the file: exported whole, or incomplete
// (a read that failed, counts the entry does not match, packets left out),
// each said in a warning; a file cut by a power loss is said too.
ExportStatus Read_Status(const Console &con, const Job &j, bool checked, bool match,
                         const char *mismatch) {
    const FileEntry &e = *j.e;
    ExportStatus status = ExportStatus::kExported;
    if (!Is_Complete(e)) {
        Warn(con,
             "%s was not stopped (cut by a power loss?): exported the GOPs that reached the card",
             e.name.c_str());
    }
    if (j.read_error) {
        Warn(con, "%s: the card could not be read to the file's end: the export is incomplete",
             e.name.c_str());
        status = ExportStatus::kIncomplete;
    } else if (checked && !match) {
        Warn(con, "%s: %s: part of the file is no longer on the card", e.name.c_str(), mismatch);
        status = ExportStatus::kIncomplete;
    }
    if (j.too_large > 0) {
        Warn(con, "%s: %u packets too large for the reader were left out", e.name.c_str(),
             j.too_large);
        status = ExportStatus::kIncomplete;
    }
    return status;
}

}  // namespace

ExportStatus Export_File(const Console &con_in, uint8_t mode, const FileEntry &e, long slot,
                         const ExportOptions &opt, std::vector<uint8_t> &packet,
                         ExportSummary *summary) {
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
    if (!Begin_Folder(con, opt.out_dir, opt.force, e.name, folder, refused)) {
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
    // The frame counts of the entry (at most 65,535 a track) size the
    // frame lists at once.
    for (uint8_t t = 0; t < kMp4Tracks; t++) {
        j.frame_bytes[t].reserve(e.frame[t]);
        if (j.scan) Reserve_Frames(j.scans[t], e.frame[t]);
    }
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
