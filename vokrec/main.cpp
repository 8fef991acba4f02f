// vokrec: a recorder simulator. It drives the VOK library through its C
// interface alone, the way the camera's recorder application does: the
// identity check, the engine start with recovery, then for every file the
// file information, file start, every packet of two video tracks, GPS,
// G-sensor and user data, and file stop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vok/vok.h>
#include <vok/vok_layout.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "annexb.h"
#include "gop_model.h"
#include "options.h"
#include "quiet_stdout.h"
#include "root/root.h"
#include "synth.h"

namespace vokrec {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr uint8_t kTrackGps = VOK_TRACK_GPS;
constexpr uint8_t kTrackGsensor = VOK_TRACK_GSENSOR;
constexpr double kProgressSeconds = 2.0;

// Where vokrec's own lines go: standard output, or a copy of it kept aside
// when --quiet sends the library's lines to /dev/null.
FILE *g_out = stdout;

void Vprint(FILE *f, const char *format, va_list args) {
    std::fputs("vokrec: ", f);
    std::vfprintf(f, format, args);
    std::fputc('\n', f);
    std::fflush(f);
}

// One line of vokrec's own, "vokrec: " and the text.
__attribute__((format(printf, 1, 2))) void Say(const char *format, ...) {
    std::fflush(stdout);  // the library's lines so far come first
    va_list args;
    va_start(args, format);
    Vprint(g_out, format, args);
    va_end(args);
}

// One error line on standard error.
__attribute__((format(printf, 1, 2))) void Complain(const char *format, ...) {
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    Vprint(stderr, format, args);
    va_end(args);
}

double Wall_Seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The card the library works on, for messages.
void Card_Path(char *out, size_t cap) {
    std::snprintf(out, cap, "%s", vok::Root_Path(vok::kCardDevicePath).c_str());
}

// The identity file vokctl format reads, for messages.
void Identity_File_Path(char *out, size_t cap) {
    std::snprintf(out, cap, "%s", vok::Root_Path(vok::kIdentityIniPath).c_str());
}

// T_Check with a message that says what is wrong: the field that differs
// between the card and the library, and how to make a card that passes.
// True when it passed.
bool Check_Card() {
    if (T_Check()) return true;
    char card[512];
    Card_Path(card, sizeof card);
    if (access(card, F_OK) != 0) {
        Complain("no card at %s", card);
        return false;
    }
    char detail[256];
    const int field = T_Check_Detail(detail, sizeof detail);
    if (field <= 0) {
        Complain("the card at %s failed the identity check (%s)", card,
                 field < 0 ? detail : "its header changed while it was checked");
        return false;
    }
    char ini[512];
    Identity_File_Path(ini, sizeof ini);
    Complain(
        "the card at %s failed the identity check: %s; to record on it, put the "
        "library's identity in section [vok] of %s%s, the file vokctl format takes the "
        "card's identity from, and format the card with vokctl format",
        card, detail, ini, access(ini, F_OK) == 0 ? "" : " (missing now)");
    return false;
}

bool Start_Engine(const Settings &s, int recover) {
    if (T_Init(4, recover, s.edata)) return true;
    char card[512];
    Card_Path(card, sizeof card);
    if (T_Card_Busy()) {
        Complain(
            "the card at %s is in use by another program (a recorder, or vokctl format, "
            "fdisk or config_write): nothing was recorded; start again once it has finished",
            card);
        return false;
    }
    char zones[320];
    if (Check_Zone_Table(zones, sizeof zones) > 0) {
        Complain("the card at %s: %s; nothing was recorded", card, zones);
        return false;
    }
    Complain("the recording engine did not start on %s (T_Init failed)", card);
    return false;
}

// The card map spans at most 70,000,000 sectors, so no zone holds more
// KiB than this. A stream whose zone bounds could not be read from the
// card reports figures beyond it.
constexpr uint32_t kMaxZoneKib = 35000000;

int Show_Usage(const Settings &s) {
    if (!Check_Card() || !Start_Engine(s, 0)) return kExitFailure;
    int status = kExitOk;
    for (uint8_t m = 0; m < 4; m++) {
        uint32_t total = 0, used = 0;
        Get_Zone_Usage(m, &total, &used);
        if (total > kMaxZoneKib || used > total) {
            Say("zone %-7s not found on the card (%u KiB, used %u KiB)", Mode_Name(m), total, used);
            status = kExitFailure;
            continue;
        }
        const double percent = total == 0 ? 0.0 : 100.0 * used / total;
        Say("zone %-7s %10u KiB, used %10u KiB (%.1f%%)", Mode_Name(m), total, used, percent);
    }
    Free_T_Edata();
    return status;
}

// The packet sources of a file, in the order they go out when due at the
// same moment.
enum Source { kUser, kVideo0, kVideo1, kGps, kGsensor, kSources };

struct Totals {
    uint64_t files = 0;
    uint64_t bytes = 0;          // packets handed to T_Enc, headers included
    uint64_t video_seconds = 0;  // of finished files
};

// A real H.264 stream that supplies a track's frames: the next access unit
// is read ahead, so a track knows when it has run out.
struct VideoSource {
    std::FILE *file = nullptr;
    Splitter split;
    AccessUnit next;
    bool has = false;    // next holds an access unit
    uint64_t sent = 0;   // access units recorded
    uint64_t keys = 0;   // of them IDR access units
    uint64_t total = 0;  // access units in the stream (from the check before recording)
};

// Everything one recording run keeps.
struct Run {
    const Settings *s = nullptr;
    GopModel model;
    Totals totals;
    std::vector<uint8_t> payload;  // frame and user-data bytes
    uint32_t rng = 0;
    Drive drive{};
    double started = 0;
    double last_progress = 0;
    // --realtime: the steady-clock moment the run's first packet is due.
    std::chrono::steady_clock::time_point paced_from;
    char name[64] = {};
    char error[256] = {};  // why the run failed
    uint32_t file_index = 0;
    int64_t video1_offset_us = 0;  // track 1's frames are half a GOP behind
    VideoSource video[2];
};

// When packet number i of a source is due, in microseconds from file
// start; -1 when the source has nothing more to send in a file of
// file_us microseconds.
int64_t Due_Us(const Run &r, Source src, uint64_t i, int64_t file_us) {
    const Settings &s = *r.s;
    int64_t t = -1;
    switch (src) {
        case kUser: t = (s.user_data > 0 && i == 0) ? 0 : -1; break;
        case kVideo0:
            if (s.video[0] != nullptr && !r.video[0].has) break;
            t = static_cast<int64_t>(i * 1000000 / s.track[0].fps);
            break;
        case kVideo1:
            if (s.video[1] != nullptr && !r.video[1].has) break;
            t = r.video1_offset_us + static_cast<int64_t>(i * 1000000 / s.track[1].fps);
            break;
        case kGps: t = static_cast<int64_t>(i * 1000000); break;
        case kGsensor:
            t = s.gsensor_hz > 0 ? static_cast<int64_t>(i * 1000000 / s.gsensor_hz) : -1;
            break;
        case kSources: break;
    }
    return t >= 0 && t < file_us ? t : -1;
}

// Power loss: the process ends here, the file stays open, T_Edata is not
// released.
[[noreturn]] void Cut_Power(const Run &r) {
    Say("power cut after %llu GOPs: %s left open", static_cast<unsigned long long>(r.model.gops),
        r.name);
    std::fflush(stdout);
    if (g_out != stdout) std::fflush(g_out);
    _exit(kExitOk);
}

// Hands one packet to the engine. False, with the reason in r.error, when
// T_Enc refused it.
bool Send(Run &r, uint8_t track, uint8_t f_type, uint8_t p_type, const uint8_t *data,
          uint32_t length, uint32_t aux1, uint32_t aux2) {
    if (!T_Enc(r.s->mode, track, f_type, p_type, length, data, 0, aux1, aux2)) {
        std::snprintf(r.error, sizeof r.error,
                      "T_Enc failed in %s (track %d, %u bytes): a card write failed", r.name, track,
                      length);
        return false;
    }
    Model_Packet(r.model, track, f_type, p_type, length);
    r.totals.bytes += uint64_t{kPacketHeaderBytes} + length;
    if (r.s->cut_after != 0 && r.model.gops >= r.s->cut_after) Cut_Power(r);
    return true;
}

// Reads the next access unit of a track's stream ahead. False, with the
// reason in r.error, when the stream turned out malformed or unreadable.
bool Read_Ahead(Run &r, uint8_t track) {
    VideoSource &v = r.video[track];
    const AuResult got = Next_Access_Unit(v.split, v.next);
    v.has = got == AuResult::kAu;
    if (got == AuResult::kError) {
        std::snprintf(r.error, sizeof r.error, "--video%s %s: %s", track == 0 ? "" : "1",
                      r.s->video[track], v.split.error);
        return false;
    }
    return true;
}

// Sends the track's next access unit as a frame, an IDR one as a key frame.
bool Send_Access_Unit(Run &r, uint8_t track, uint32_t aux1, uint32_t aux2) {
    VideoSource &v = r.video[track];
    const bool key = v.next.key;
    if (!Send(r, track, kFrame, key ? kKey : 0, v.next.bytes.data(),
              static_cast<uint32_t>(v.next.bytes.size()), aux1, aux2)) {
        return false;
    }
    v.sent++;
    if (key) v.keys++;
    return Read_Ahead(r, track);
}

bool Send_Frame(Run &r, uint8_t track, uint64_t index, uint32_t aux1, uint32_t aux2) {
    if (r.s->video[track] != nullptr) return Send_Access_Unit(r, track, aux1, aux2);
    const TrackSettings &t = r.s->track[track];
    const bool key = index % t.gop == 0;
    const uint32_t bytes = Frame_Bytes(t, key, r.rng);
    if (bytes > r.payload.size()) {
        std::snprintf(r.error, sizeof r.error, "a frame of %u bytes outgrew the payload buffer",
                      bytes);
        return false;
    }
    // A start code, the picture kind, the track and the frame number, then
    // filler.
    uint8_t *p = r.payload.data();
    p[0] = 0;
    p[1] = 0;
    p[2] = 0;
    p[3] = 1;
    p[4] = key ? 0x65 : 0x41;
    p[5] = track;
    for (int k = 0; k < 4; k++) p[6 + k] = static_cast<uint8_t>(index >> (8 * k));
    return Send(r, track, kFrame, key ? kKey : 0, p, bytes, aux1, aux2);
}

// --realtime: waits until the packet due at_us into the current file is
// due, counted from the run's start on a steady clock (so the waits do not
// add up the time each packet takes, and a slow card write is caught up).
void Wait_Until_Due(const Run &r, int64_t at_us) {
    using std::chrono::microseconds;
    const int64_t file_start_us = int64_t{r.file_index} * r.s->seconds * 1000000;
    std::this_thread::sleep_until(r.paced_from + microseconds(file_start_us + at_us));
}

void Progress(Run &r, int64_t at_us) {
    const double now = Wall_Seconds();
    if (now - r.last_progress < kProgressSeconds) return;
    r.last_progress = now;
    Say("%s: %lld of %u s, %llu GOPs, %.1f MB so far", r.name,
        static_cast<long long>(at_us / 1000000), r.s->seconds,
        static_cast<unsigned long long>(r.model.gops), static_cast<double>(r.totals.bytes) / 1e6);
}

// Sends every packet of the current file, merged by time. Every pass sends
// one packet and moves its source on; each source runs dry before the end
// of the file, so the loop ends.
bool Send_File_Packets(Run &r, std::time_t clock) {
    const Settings &s = *r.s;
    const int64_t file_us = int64_t{s.seconds} * 1000000;
    const double drive_base = static_cast<double>(r.file_index) * s.seconds;
    uint64_t next[kSources] = {};
    for (;;) {
        int best = -1;
        int64_t best_t = 0;
        for (int k = 0; k < kSources; k++) {
            const int64_t t = Due_Us(r, static_cast<Source>(k), next[k], file_us);
            if (t >= 0 && (best < 0 || t < best_t)) {
                best = k;
                best_t = t;
            }
        }
        if (best < 0) return true;
        const uint64_t i = next[best]++;
        if (s.realtime) Wait_Until_Due(r, best_t);
        const auto aux1 = static_cast<uint32_t>(best_t / 1000);             // ms into the file
        const auto aux2 = static_cast<uint32_t>(clock + best_t / 1000000);  // wall clock
        bool ok = true;
        switch (static_cast<Source>(best)) {
            case kUser: {
                uint8_t *p = r.payload.data();
                std::memset(p, 0, s.user_data);
                std::snprintf(reinterpret_cast<char *>(p), s.user_data, "vokrec user data %s",
                              r.name);
                ok = Send(r, 0, kControl, kUserData, p, s.user_data, aux1, aux2);
                break;
            }
            case kVideo0: ok = Send_Frame(r, 0, i, aux1, aux2); break;
            case kVideo1: ok = Send_Frame(r, 1, i, aux1, aux2); break;
            case kGps: {
                Drive_Advance(r.drive, drive_base + static_cast<double>(i));
                char sentence[128];
                const size_t n = Gps_Payload(sentence, sizeof sentence,
                                             clock + static_cast<std::time_t>(i), r.drive.at);
                if (n == 0) {
                    std::snprintf(r.error, sizeof r.error, "a GPS sentence did not fit");
                    return false;
                }
                ok = Send(r, kTrackGps, kCounted, 0, reinterpret_cast<const uint8_t *>(sentence),
                          static_cast<uint32_t>(n), aux1, aux2);
                break;
            }
            case kGsensor: {
                const double t = drive_base + static_cast<double>(best_t) / 1e6;
                const auto noise = [&r] {
                    return static_cast<int>(Next_Random(r.rng) % 41) - 20;  // +-20 mg
                };
                uint8_t sample[kGsensorSampleBytes];
                Gsensor_Sample(sample, aux1, static_cast<uint16_t>(i),
                               static_cast<int16_t>(Milli_G(Drive_Accel_Long(t)) + noise()),
                               static_cast<int16_t>(Milli_G(Drive_Accel_Lat(t)) + noise()),
                               static_cast<int16_t>(1000 + noise()));
                ok = Send(r, kTrackGsensor, kCounted, 0, sample, kGsensorSampleBytes, aux1, aux2);
                break;
            }
            case kSources: break;
        }
        if (!ok) return false;
        Progress(r, best_t);
    }
}

// Starts a track's stream for the run on the file its check read (see
// Check_Videos), from its first byte.
void Open_Video(Run &r, uint8_t track, std::FILE *file) {
    VideoSource &v = r.video[track];
    v.file = file;
    Splitter_Start(v.split, Read_File, v.file, r.s->edata);
}

// Says how much of each stream went onto the card and closes the streams.
void Close_Videos(Run &r) {
    for (uint8_t k = 0; k < 2; k++) {
        VideoSource &v = r.video[k];
        if (v.file == nullptr) continue;
        Say("track %u: %llu access units (%llu IDR) of %s recorded", k,
            static_cast<unsigned long long>(v.sent), static_cast<unsigned long long>(v.keys),
            r.s->video[k]);
        if (v.has) {
            Say("track %u: the files ended before %s: %llu access units not recorded", k,
                r.s->video[k], static_cast<unsigned long long>(v.total - v.sent));
        }
        std::fclose(v.file);
        v.file = nullptr;
    }
}

// Ends a failed run: releases the engine's buffer, then says why.
int Abandon(Run &r) {
    for (VideoSource &v : r.video) {
        if (v.file != nullptr) std::fclose(v.file);
        v.file = nullptr;
    }
    Free_T_Edata();
    Complain("%s", r.error);
    return kExitFailure;
}

// The media information stored with every file: per-track frame rate,
// GOP length (param1) and bit rate (param2).
F_INFO File_Info(const Settings &s) {
    F_INFO info{};
    info.info1 = s.mode;
    info.info2 = static_cast<uint8_t>(s.gsensor_hz);
    for (int k = 0; k < 2; k++) {
        info.frame_rate[k] = static_cast<uint8_t>(s.track[k].fps);
        info.param1[k] = static_cast<uint16_t>(s.track[k].gop);
        info.param2[k] = static_cast<uint16_t>(s.track[k].kbps);
    }
    const bool real = s.video[0] != nullptr || s.video[1] != nullptr;
    const int n =
        real ? std::snprintf(info.text, sizeof info.text, "vokrec h264 2ch %s/%s",
                             s.video[0] != nullptr ? "real" : "synthetic",
                             s.video[1] != nullptr ? "real" : "synthetic")
             : std::snprintf(info.text, sizeof info.text, "vokrec synthetic 2ch %u/%u kbps",
                             s.track[0].kbps, s.track[1].kbps);
    info.text_len = static_cast<uint8_t>(n > 0 ? n : 0);
    return info;
}

// What a file that is not a regular one is, for messages.
const char *File_Kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Opens a --video stream: a regular file only, since the stream is read
// twice (checked, then recorded). Anything else is refused without
// waiting (opening a FIFO for reading waits for a writer): the path is
// looked at first, opened without blocking, and the opened file looked at
// again. Null after an error line.
std::FILE *Open_Stream_File(const char *option, const char *path) {
    struct stat st {};
    if (stat(path, &st) != 0) {
        Complain("%s %s: cannot open: %s", option, path, std::strerror(errno));
        return nullptr;
    }
    int fd = -1;
    if (S_ISREG(st.st_mode)) {
        fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 || fstat(fd, &st) != 0) {
            Complain("%s %s: cannot open: %s", option, path, std::strerror(errno));
            if (fd >= 0) close(fd);
            return nullptr;
        }
    }
    if (!S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        Complain(
            "%s %s: %s, not a regular file (the stream is read twice: checked, then "
            "recorded)",
            option, path, File_Kind(st.st_mode));
        return nullptr;
    }
    std::FILE *f = fdopen(fd, "rb");
    if (f == nullptr) {
        Complain("%s %s: cannot open: %s", option, path, std::strerror(errno));
        close(fd);
    }
    return f;
}

// Reads each --video stream through once before the card is touched, so
// that a stream that is not a regular file, a missing or malformed stream,
// or an access unit larger than --edata, ends the run before anything is
// recorded. Sets the streams' access-unit counts and leaves each stream's
// file open at its first byte in files[track] for the recording (null for
// a synthetic track); false after an error line, every file closed.
bool Check_Videos(const Settings &s, uint64_t total[2], std::FILE *files[2]) {
    for (int k = 0; k < 2; k++) {
        total[k] = 0;
        files[k] = nullptr;
    }
    const auto fail = [&files] {
        for (int k = 0; k < 2; k++) {
            if (files[k] != nullptr) std::fclose(files[k]);
            files[k] = nullptr;
        }
        return false;
    };
    for (int k = 0; k < 2; k++) {
        if (s.video[k] == nullptr) continue;
        const char *option = k == 0 ? "--video" : "--video1";
        std::FILE *f = Open_Stream_File(option, s.video[k]);
        if (f == nullptr) return fail();
        files[k] = f;
        Splitter split;
        Splitter_Start(split, Read_File, f, s.edata);
        AccessUnit au;
        AuResult got;
        while ((got = Next_Access_Unit(split, au)) == AuResult::kAu) total[k]++;
        if (got == AuResult::kError) {
            Complain("%s %s: %s", option, s.video[k], split.error);
            return fail();
        }
        if (std::fseek(f, 0, SEEK_SET) != 0) {
            Complain("%s %s: cannot read it again: %s", option, s.video[k], std::strerror(errno));
            return fail();
        }
    }
    return true;
}

// Records file r.file_index of the run, started at clock: its name, its
// start, its packets and its stop, and a line that says what it took.
// False, with r.error set, when any step fails.
bool Record_File(Run &r, const F_INFO &info, std::time_t clock) {
    const Settings &s = *r.s;
    if (!File_Name(r.name, sizeof r.name, s.mode, clock)) {
        std::snprintf(r.error, sizeof r.error, "cannot name a file for the time %lld",
                      static_cast<long long>(clock));
        return false;
    }
    Set_File_Info(info);
    if (!T_Start(s.mode, r.name)) {
        std::snprintf(r.error, sizeof r.error,
                      "T_Start failed for %s: the file could not be started on the card", r.name);
        return false;
    }
    Model_File_Start(r.model);
    const uint64_t gops_before = r.model.gops;
    const uint64_t bytes_before = r.totals.bytes;
    if (!Send_File_Packets(r, clock)) return false;
    if (!T_Stop(s.mode, " ")) {
        std::snprintf(r.error, sizeof r.error,
                      "T_Stop failed for %s: the file could not be closed on the card", r.name);
        return false;
    }
    Model_File_Stop(r.model, s.gsensor_hz > 0);
    r.totals.files++;
    r.totals.video_seconds += s.seconds;
    Say("file %u/%u %s: %u s, %llu GOPs, %.2f MB", r.file_index + 1, s.files, r.name, s.seconds,
        static_cast<unsigned long long>(r.model.gops - gops_before),
        static_cast<double>(r.totals.bytes - bytes_before) / 1e6);
    return true;
}

int Record(const Settings &s) {
    uint64_t video_total[2] = {};
    std::FILE *video_file[2] = {};
    if (!Check_Videos(s, video_total, video_file)) return kExitUsage;
    char card[512];
    Card_Path(card, sizeof card);
    Say("recording %u %s file(s) of %u s on %s", s.files, Mode_Name(s.mode), s.seconds, card);
    if (!Check_Card() || !Start_Engine(s, 1)) {
        for (std::FILE *f : video_file) {
            if (f != nullptr) std::fclose(f);
        }
        return kExitFailure;
    }

    Run r;
    r.s = &s;
    r.model.edata = s.edata;
    const std::time_t first = s.start_given ? s.start : std::time(nullptr);
    r.rng = static_cast<uint32_t>(first) ^ (uint32_t{s.mode} << 24) ^ 0x5EED5EEDu;
    const uint32_t biggest = std::max(
        {Max_Frame_Bytes(s.track[0]), Max_Frame_Bytes(s.track[1]), s.user_data, uint32_t{64}});
    r.payload.resize(biggest);
    for (uint8_t &b : r.payload) b = static_cast<uint8_t>(Next_Random(r.rng));
    r.drive = Drive_Start();
    r.video1_offset_us = static_cast<int64_t>(s.track[1].gop / 2) * 1000000 / s.track[1].fps;
    if (s.video[1] != nullptr) r.video1_offset_us = 0;
    for (uint8_t k = 0; k < 2; k++) {
        if (s.video[k] == nullptr) continue;
        r.video[k].total = video_total[k];
        Open_Video(r, k, video_file[k]);
    }
    for (uint8_t k = 0; k < 2; k++) {
        if (s.video[k] != nullptr && !Read_Ahead(r, k)) return Abandon(r);
    }
    r.started = Wall_Seconds();
    r.last_progress = r.started;
    r.paced_from = std::chrono::steady_clock::now();

    const F_INFO info = File_Info(s);
    for (r.file_index = 0; r.file_index < s.files; r.file_index++) {
        const std::time_t clock = first + static_cast<std::time_t>(r.file_index) * s.seconds;
        if (!Record_File(r, info, clock)) return Abandon(r);
    }
    Free_T_Edata();
    Model_Release(r.model);
    Close_Videos(r);
    if (s.cut_after != 0) {
        Say("--cut-after %u not reached: the run wrote %llu GOPs", s.cut_after,
            static_cast<unsigned long long>(r.model.gops));
    }
    const double wall = Wall_Seconds() - r.started;
    const double rate = wall > 0 ? static_cast<double>(r.totals.bytes) / 1e6 / wall : 0.0;
    Say("done: %llu files, %llu GOPs, %llu bytes, %llu s of video in %.2f s (%.1f MB/s)",
        static_cast<unsigned long long>(r.totals.files),
        static_cast<unsigned long long>(r.model.gops),
        static_cast<unsigned long long>(r.totals.bytes),
        static_cast<unsigned long long>(r.totals.video_seconds), wall, rate);
    return kExitOk;
}

}  // namespace
}  // namespace vokrec

int main(int argc, char **argv) {
    using namespace vokrec;
    Settings settings;
    char error[256] = {};
    if (!Parse_Options(argc, argv, settings, error, sizeof error)) {
        std::fprintf(stderr, "vokrec: %s\n", error);
        return kExitUsage;
    }
    if (settings.help) {
        std::fputs(Help_Text(), stdout);
        return kExitOk;
    }
    if (settings.quiet) g_out = vok_tools::Silence_Library();
    const int status = settings.usage ? Show_Usage(settings) : Record(settings);
    std::fflush(stdout);
    if (g_out != stdout) std::fclose(g_out);
    return status;
}
