#include "mp4.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "h264_order.h"

extern char **environ;

namespace vokexport {
namespace {

constexpr size_t kTsPacket = 188;
constexpr uint16_t kPmtPid = 0x1000;
constexpr uint16_t kVideoPid = 0x0100;
constexpr uint64_t kClock = 90000;  // the transport stream's timestamps tick at 90 kHz
// The first decoding time: one second, so that no timestamp is ever negative.
constexpr uint64_t kFirstTick = kClock;
// The largest frame read for the wrap (the largest GOP a card holds).
constexpr uint32_t kMaxFrameBytes = 5119932;

uint32_t Crc32_Mpeg(const uint8_t *p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        crc ^= static_cast<uint32_t>(p[i]) << 24;
        for (int k = 0; k < 8; k++) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// The transport stream on its way into ffmpeg's standard input.
struct TsOut {
    int fd = -1;
    bool failed = false;  // a write failed (ffmpeg stopped reading)
    int error = 0;
    uint8_t cc_pat = 0, cc_pmt = 0, cc_video = 0;
    std::vector<uint8_t> pending;

    void Flush() {
        size_t at = 0;
        while (!failed && at < pending.size()) {
            const ssize_t w = write(fd, pending.data() + at, pending.size() - at);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                failed = true;
                error = errno;
                break;
            }
            at += static_cast<size_t>(w);
        }
        pending.clear();
    }
    void Packet(const uint8_t (&p)[kTsPacket]) {
        pending.insert(pending.end(), p, p + kTsPacket);
        if (pending.size() >= (64u << 10)) Flush();
    }
};

// One TS packet holding a whole PSI section (PAT or PMT).
void Put_Section(TsOut &ts, uint16_t pid, uint8_t &cc, const uint8_t *section, size_t n) {
    uint8_t p[kTsPacket];
    std::memset(p, 0xFF, sizeof p);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>(0x40 | (pid >> 8));
    p[2] = static_cast<uint8_t>(pid & 0xFF);
    p[3] = static_cast<uint8_t>(0x10 | (cc++ & 0x0F));
    p[4] = 0;  // pointer field
    std::memcpy(p + 5, section, n);
    const uint32_t crc = Crc32_Mpeg(section, n);
    for (int k = 0; k < 4; k++) p[5 + n + static_cast<size_t>(k)] = static_cast<uint8_t>(crc >> (24 - 8 * k));
    ts.Packet(p);
}

void Put_Tables(TsOut &ts) {
    const uint8_t pat[] = {0x00, 0xB0, 13, 0x00, 0x01, 0xC1, 0x00, 0x00,
                           0x00, 0x01, static_cast<uint8_t>(0xE0 | (kPmtPid >> 8)), kPmtPid & 0xFF};
    Put_Section(ts, 0, ts.cc_pat, pat, sizeof pat);
    // No clock reference (PCR PID 0x1FFF); one H.264 stream (type 0x1B).
    const uint8_t pmt[] = {0x02, 0xB0, 18, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xFF, 0xFF, 0xF0, 0x00,
                           0x1B, static_cast<uint8_t>(0xE0 | (kVideoPid >> 8)), kVideoPid & 0xFF, 0xF0, 0x00};
    Put_Section(ts, kPmtPid, ts.cc_pmt, pmt, sizeof pmt);
}

void Put_Timestamp(uint8_t *p, uint8_t prefix, uint64_t t) {
    t &= (uint64_t{1} << 33) - 1;
    p[0] = static_cast<uint8_t>((prefix << 4) | ((t >> 29) & 0x0E) | 1);
    p[1] = static_cast<uint8_t>(t >> 22);
    p[2] = static_cast<uint8_t>(((t >> 14) & 0xFE) | 1);
    p[3] = static_cast<uint8_t>(t >> 7);
    p[4] = static_cast<uint8_t>(((t << 1) & 0xFE) | 1);
}

// One frame as one PES packet (length 0: unbounded, as video may be) over
// as many TS packets as it takes, the last one padded by its adaptation field.
void Put_Frame(TsOut &ts, const uint8_t *frame, size_t n, uint64_t pts, uint64_t dts) {
    uint8_t head[19] = {0, 0, 1, 0xE0, 0, 0, 0x84, 0xC0, 10};
    Put_Timestamp(head + 9, 3, pts);
    Put_Timestamp(head + 14, 1, dts);
    size_t head_left = sizeof head, at = 0;
    bool first = true;
    while (head_left > 0 || at < n) {
        uint8_t p[kTsPacket];
        p[0] = 0x47;
        p[1] = static_cast<uint8_t>((first ? 0x40 : 0) | (kVideoPid >> 8));
        p[2] = kVideoPid & 0xFF;
        const size_t left = head_left + (n - at);
        size_t room = kTsPacket - 4;
        size_t o = 4;
        if (left < room) {
            const size_t adaptation = room - left;  // bytes of the adaptation field, its length byte included
            p[3] = static_cast<uint8_t>(0x30 | (ts.cc_video++ & 0x0F));
            p[4] = static_cast<uint8_t>(adaptation - 1);
            if (adaptation > 1) {
                p[5] = 0;
                std::memset(p + 6, 0xFF, adaptation - 2);
            }
            o += adaptation;
            room = left;
        } else {
            p[3] = static_cast<uint8_t>(0x10 | (ts.cc_video++ & 0x0F));
        }
        const size_t from_head = head_left < room ? head_left : room;
        std::memcpy(p + o, head + (sizeof head - head_left), from_head);
        head_left -= from_head;
        o += from_head;
        const size_t from_frame = room - from_head;
        if (from_frame > 0) std::memcpy(p + o, frame + at, from_frame);
        at += from_frame;
        ts.Packet(p);
        first = false;
    }
}

uint64_t Ticks(uint64_t frames, unsigned fps) { return (frames * kClock + fps / 2) / fps; }

bool Read_Exact(std::FILE *f, uint8_t *p, size_t n) { return std::fread(p, 1, n, f) == n; }

}  // namespace

const char *Ffmpeg_Program() {
    const char *p = std::getenv("VOKEXPORT_FFMPEG");
    return p != nullptr && p[0] != '\0' ? p : "ffmpeg";
}

namespace {

// The first pass: every frame's place in presentation order, from its
// slice headers, and how many frames the decoding times must run behind.
// False, with the error said, when the file cannot be read whole.
bool Read_Presentation_Order(std::FILE *f, const std::string &in,
                             const std::vector<uint32_t> &frame_bytes, std::vector<uint8_t> &buf,
                             std::vector<uint32_t> &order, uint64_t &delay, bool &reordered,
                             char *error, size_t error_size) {
    std::vector<AccessUnitOrder> units;
    units.reserve(frame_bytes.size());
    H264State state;
    for (uint32_t bytes : frame_bytes) {
        if (bytes > kMaxFrameBytes) bytes = kMaxFrameBytes;
        buf.resize(bytes);
        if (!Read_Exact(f, buf.data(), bytes)) {
            std::snprintf(error, error_size, "%s is shorter than its frames", in.c_str());
            return false;
        }
        units.push_back(Read_Access_Unit(state, buf.data(), bytes));
    }
    order = Presentation_Order(units);
    // The decoding times run this many frames behind the presentation
    // times, so that no frame is decoded after it is shown.
    delay = 0;
    reordered = false;
    for (size_t i = 0; i < order.size(); i++) {
        if (order[i] != i) reordered = true;
        if (i > order[i] && i - order[i] > delay) delay = i - order[i];
    }
    return true;
}

// Starts program reading a transport stream on its standard input (the
// read end of pipe_fd, closed here) and copying its video into out. The
// write end stays the caller's. kDone with pid set, else the error said.
Mp4Result Start_Ffmpeg(const char *program, const std::string &out, int pipe_fd[2], pid_t &pid,
                       char *error, size_t error_size) {
    const std::string out_file = "file:" + out;
    const char *argv[] = {program, "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "mpegts",
                          "-i", "pipe:0", "-map", "0:v:0", "-c", "copy", "-f", "mp4", "-n",
                          out_file.c_str(), nullptr};
    // ffmpeg reads the stream on its standard input, writes its messages to
    // our standard error only, and takes SIGPIPE as it would by default.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fd[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid = -1;
    const int rc = posix_spawnp(&pid, program, &actions, &attr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(pipe_fd[0]);
    if (rc == 0) return Mp4Result::kDone;
    std::snprintf(error, error_size, "%s cannot be started: %s", program, std::strerror(rc));
    return rc == ENOENT || rc == EACCES || rc == ENOTDIR ? Mp4Result::kNoFfmpeg : Mp4Result::kFailed;
}

// The second pass: the frames with their timestamps into ts. A write to a
// program that stopped reading fails with EPIPE here instead of a signal.
// False when the file could not be read to its end.
bool Feed_Frames(std::FILE *f, const std::vector<uint32_t> &frame_bytes,
                 const std::vector<uint32_t> &order, uint64_t delay, std::vector<uint8_t> &buf,
                 TsOut &ts, Mp4Facts &facts) {
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &saved);
    Put_Tables(ts);
    bool read_failed = std::fseek(f, 0, SEEK_SET) != 0;
    for (size_t i = 0; i < frame_bytes.size() && !read_failed && !ts.failed; i++) {
        const uint32_t bytes = frame_bytes[i] > kMaxFrameBytes ? kMaxFrameBytes : frame_bytes[i];
        buf.resize(bytes);
        if (!Read_Exact(f, buf.data(), bytes)) {
            read_failed = true;
            break;
        }
        Put_Frame(ts, buf.data(), bytes, kFirstTick + Ticks(order[i] + delay, facts.fps),
                  kFirstTick + Ticks(i, facts.fps));
        facts.frames++;
    }
    ts.Flush();
    sigaction(SIGPIPE, &saved, nullptr);
    return !read_failed;
}

// Waits for program and says how it ended: kDone only for exit status 0.
Mp4Result Ffmpeg_Result(const char *program, pid_t pid, char *error, size_t error_size) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::snprintf(error, error_size, "waiting for %s failed: %s", program, std::strerror(errno));
            return Mp4Result::kFailed;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        std::snprintf(error, error_size, "%s could not be run (exit status 127)", program);
        return Mp4Result::kNoFfmpeg;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        std::snprintf(error, error_size, "%s failed with exit status %d", program, WEXITSTATUS(status));
        return Mp4Result::kFailed;
    }
    if (!WIFEXITED(status)) {
        std::snprintf(error, error_size, "%s ended by signal %d", program,
                      WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        return Mp4Result::kFailed;
    }
    return Mp4Result::kDone;
}

}  // namespace

Mp4Result Wrap_Mp4(const std::string &in, const std::vector<uint32_t> &frame_bytes, const std::string &out,
                   unsigned fps, Mp4Facts &facts, char *error, size_t error_size) {
    facts = {};
    facts.fps = fps != 0 ? fps : kDefaultFps;
    std::FILE *f = std::fopen(in.c_str(), "rbe");
    if (f == nullptr) {
        std::snprintf(error, error_size, "cannot read %s: %s", in.c_str(), std::strerror(errno));
        return Mp4Result::kFailed;
    }
    std::vector<uint8_t> buf;
    std::vector<uint32_t> order;
    uint64_t delay = 0;
    if (!Read_Presentation_Order(f, in, frame_bytes, buf, order, delay, facts.reordered, error,
                                 error_size)) {
        std::fclose(f);
        return Mp4Result::kFailed;
    }

    const char *program = Ffmpeg_Program();
    int pipe_fd[2];
    if (pipe2(pipe_fd, O_CLOEXEC) != 0) {
        std::snprintf(error, error_size, "cannot make a pipe: %s", std::strerror(errno));
        std::fclose(f);
        return Mp4Result::kFailed;
    }
    pid_t pid = -1;
    const Mp4Result started = Start_Ffmpeg(program, out, pipe_fd, pid, error, error_size);
    if (started != Mp4Result::kDone) {
        close(pipe_fd[1]);
        std::fclose(f);
        return started;
    }

    TsOut ts;
    ts.fd = pipe_fd[1];
    const bool read_whole = Feed_Frames(f, frame_bytes, order, delay, buf, ts, facts);
    close(pipe_fd[1]);
    std::fclose(f);

    const Mp4Result ended = Ffmpeg_Result(program, pid, error, error_size);
    if (ended != Mp4Result::kDone) return ended;
    if (!read_whole) {
        std::snprintf(error, error_size, "%s could not be read to its end", in.c_str());
        return Mp4Result::kFailed;
    }
    if (ts.failed) {
        std::snprintf(error, error_size, "%s stopped reading the stream after %llu of %zu frames (%s)",
                      program, static_cast<unsigned long long>(facts.frames), frame_bytes.size(),
                      std::strerror(ts.error));
        return Mp4Result::kFailed;
    }
    return Mp4Result::kDone;
}

}  // namespace vokexport
