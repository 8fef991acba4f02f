// Benchmarks of vokserve, side by side in one run on one card image, each
// against the plainest way to do the same work:
//   serve_download    one client downloading the track MP4 of a 256 MiB
//                     file over loopback from vokserve once its planner
//                     has planned the file, against one sequential read of
//                     the file's sectors in 1 MiB reads, from a cold cache
//                     each, the sides in turn (the median of the passes'
//                     ratios); as figures, the first download of a freshly
//                     started vokserve (the walk that plans the MP4
//                     first), and both downloads priced on the modelled SD
//                     card (in serve_first_byte's run, which counts them)
//   serve_first_byte  the first byte of a 3-minute file's MP4 on the
//                     modelled SD card, once the server's planner has
//                     planned the newest files (a figure line gives the
//                     same for the file asked before it is planned): the card transfers and bytes
//                     the server made until then, priced at 0.7 ms per transfer plus the bytes at
//                     20 MB/s, plus the CPU time its threads spent. The transfers are counted by
//                     the card backend of the server's own code (vokserve_core, the same start as
//                     vokserve's) run in a child process with a counting table of card operations,
//                     as the start-up bench counts the engine's: every card access passes that
//                     table, one call a transfer, and nothing like strace slows the CPU time
//                     measured beside
//   serve_recorder    vokrec recording as fast as it can with three clients
//                     streaming, against the same recording with none
//   memory_serve      vokserve's peak resident size (VmHWM) with four
//                     clients downloading, against 16 MiB beside the four
//                     readers' GOP buffers
// Each ends in a line "bench NAME: ratio R, target T, met|missed".
//
// Usage: serve_bench WORKDIR VOKREC VOKSERVE BIG CAM0 CAM1 [BENCH]
// (BENCH: that one alone)
// WORKDIR receives the host root serve/ with its sparse card image. BIG,
// CAM0 and CAM1 are H.264 Annex B clips of one second (30 frames, one
// GOP) that vokrec records again and again: BIG on both tracks of the
// 256 MiB file, CAM0 and CAM1 (about a camera's rates) on the tracks of
// the 3-minute file.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <civetweb.h>

#include "bench/bench_util.h"
#include "card_view.h"
#include "planner.h"
#include "server.h"
#include "vok/card/card.h"
#include "vok/chain/stream_state.h"
#include "vok/records/records.h"
#include "vok/vok.h"
#include "vok/vok_layout.h"

namespace {

using vok_bench::Clock;
using vok_bench::kSdAccessMs;
using vok_bench::kSdBytesPerSecond;
using vok_bench::Median;
using vok_bench::Sd_Ms;
using vok_bench::Seconds_Since;

// The median of a[i] / b[i] over passes that ran side by side: the disk
// under the image is shared, and its speed changes from pass to pass.
double Paired(const std::vector<double> &a, const std::vector<double> &b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) {
        if (b[i] > 0) r.push_back(a[i] / b[i]);
    }
    return Median(r);
}

// The files on the card (vokrec names them by their start, in UTC here).
const char *kLongFile = "REC_20260101_110000";
const char *kShortFile = "REC_20260101_100000";

// The reader's own GOP buffer (vok/readers/gop_reader.cpp): room for the
// largest GOP and 64 KiB read ahead.
constexpr uint64_t kReaderBuffer = vok::Edata_Room(VOK_MAX_GOP_BYTES) + (64u << 10);

std::string g_root, g_vokrec, g_vokserve;
std::string Image() { return g_root + "/dev/mmcblk0"; }

// ---------------------------------------------------------------------------
// Programs.

// Runs vokrec with args on the card (standard output and error to
// /dev/null); its exit status, -1 when it did not end normally; its CPU
// seconds (user and system) into *cpu when given.
int Run_Vokrec(const std::vector<std::string> &args, double *cpu = nullptr) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("VOK_ROOT", g_root.c_str(), 1);
        setenv("TZ", "UTC", 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        std::vector<char *> argv{const_cast<char *>(g_vokrec.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    rusage ru{};
    if (pid < 0 || wait4(pid, &st, 0, &ru) != pid) return -1;
    if (cpu != nullptr) {
        *cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A running vokserve on 127.0.0.1 and a free port.
struct Server {
    pid_t pid = -1;
    int port = 0;
};

// Starts vokserve on the card image; port 0 when it did not come up
// within 10 s (it is then ended).
Server Start_Vokserve() {
    Server s;
    int out[2];
    if (pipe(out) != 0) return s;
    s.pid = fork();
    if (s.pid == 0) {
        setenv("VOK_ROOT", g_root.c_str(), 1);
        close(out[0]);
        dup2(out[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        const std::string card = Image();
        execl(g_vokserve.c_str(), g_vokserve.c_str(), "--listen", "127.0.0.1:0", "--card",
              card.c_str(), "--allow-open", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    // "vokserve: serving http://127.0.0.1:PORT/ (card ...)"
    std::string line;
    const auto t = Clock::now();
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    while (s.pid > 0 && Seconds_Since(t) < 10 && line.find('\n') == std::string::npos) {
        char c[256];
        const ssize_t n = read(out[0], c, sizeof c);
        if (n > 0) {
            line.append(c, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else {
            usleep(10000);
        }
    }
    close(out[0]);
    const size_t at = line.find("127.0.0.1:");
    if (at != std::string::npos) s.port = std::atoi(line.c_str() + at + 10);
    if (s.port == 0 && s.pid > 0) {
        kill(s.pid, SIGKILL);
        waitpid(s.pid, nullptr, 0);
        s.pid = -1;
    }
    return s;
}

void Stop(Server &s) {
    if (s.pid <= 0) return;
    kill(s.pid, SIGTERM);
    waitpid(s.pid, nullptr, 0);
    s.pid = -1;
}

// The peak resident size of a running process (VmHWM), KiB; 0 unknown.
long Peak_Kib(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atol(line + 6);
    }
    std::fclose(f);
    return kib;
}

// The CPU time all threads of a process spent so far, seconds (the first
// field of each thread's schedstat, nanoseconds on a CPU).
double Cpu_Seconds(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    double s = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = dir + "/" + e->d_name + "/schedstat";
        FILE *f = std::fopen(path.c_str(), "r");
        if (f == nullptr) continue;
        unsigned long long ns = 0;
        if (std::fscanf(f, "%llu", &ns) == 1) s += static_cast<double>(ns) / 1e9;
        std::fclose(f);
    }
    closedir(d);
    return s;
}

// ---------------------------------------------------------------------------
// A plain HTTP client: one GET over a new connection, the body read and
// counted (optionally paced, or given up after its first bytes).

struct Fetch {
    int status = 0;
    uint64_t length = 0;    // Content-Length
    uint64_t body = 0;      // body bytes received
    double first_byte = 0;  // seconds to the body's first byte
    double total = 0;
};

struct FetchOptions {
    double pace = 0;            // body bytes per second at most; 0: as fast as it comes
    uint64_t stop_after = 0;    // give up after this many body bytes; 0: all of it
    bool small_window = false;  // a 4 KiB receive buffer: the server cannot send far ahead
    const std::atomic<bool> *cancel = nullptr;  // give up when set
    std::function<void()> at_first_byte;        // called when the body's first byte is in
    std::string *keep = nullptr;                // the body kept here when given
};

Fetch Get(int port, const std::string &path, const FetchOptions &o = {}) {
    Fetch f;
    const auto t = Clock::now();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return f;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (o.small_window) {
        const int window = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    }
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return f;
    }
    std::string req = "GET ";
    req += path;
    req += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        close(fd);
        return f;
    }
    static thread_local std::vector<char> buf(256u << 10);
    std::string head;
    bool in_body = false;
    for (;;) {
        if (o.cancel != nullptr && o.cancel->load()) break;
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        size_t body_at = 0;
        if (!in_body) {
            head.append(buf.data(), static_cast<size_t>(n));
            const size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (head.size() > 65536) break;
                continue;
            }
            in_body = true;
            f.status = head.compare(0, 5, "HTTP/") == 0 && head.size() > 12
                           ? std::atoi(head.c_str() + 9)
                           : 0;
            const size_t cl = head.find("Content-Length: ");
            if (cl != std::string::npos && cl < end)
                f.length = std::strtoull(head.c_str() + cl + 16, nullptr, 10);
            body_at = static_cast<size_t>(n) - (head.size() - end - 4);
        }
        const uint64_t got = static_cast<uint64_t>(n) - body_at;
        if (got > 0 && f.body == 0) {
            f.first_byte = Seconds_Since(t);
            if (o.at_first_byte) o.at_first_byte();
        }
        f.body += got;
        if (o.keep != nullptr && got > 0)
            o.keep->append(buf.data() + body_at, static_cast<size_t>(got));
        if (o.stop_after != 0 && f.body >= o.stop_after) break;
        if (o.pace > 0) {
            const double due = static_cast<double>(f.body) / o.pace - Seconds_Since(t);
            if (due > 0) std::this_thread::sleep_for(std::chrono::duration<double>(due));
        }
    }
    f.total = Seconds_Since(t);
    close(fd);
    return f;
}

// Writes the clip at from times over into to; false when it cannot.
bool Repeat(const std::string &from, int times, const std::string &to) {
    FILE *in = std::fopen(from.c_str(), "rb");
    if (in == nullptr) return false;
    std::vector<char> clip;
    char b[65536];
    for (size_t n; (n = std::fread(b, 1, sizeof b, in)) > 0;) clip.insert(clip.end(), b, b + n);
    std::fclose(in);
    FILE *out = std::fopen(to.c_str(), "wb");
    bool ok = out != nullptr && !clip.empty();
    for (int i = 0; ok && i < times; i++)
        ok = std::fwrite(clip.data(), 1, clip.size(), out) == clip.size();
    if (out != nullptr) ok = std::fclose(out) == 0 && ok;
    return ok;
}

long File_Bytes(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// Records the two files: the 3-minute one, then the long one, as many
// seconds of BIG on both tracks as make 256 MiB (GOPs of two clips).
bool Record_Files(const std::string &work, const char *big, const char *cam0, const char *cam1) {
    const long big_bytes = File_Bytes(big);
    if (big_bytes <= 0 || 2 * big_bytes + 4096 > static_cast<long>(VOK_MAX_GOP_BYTES)) return false;
    const int long_seconds = static_cast<int>(((256l << 20) + 2 * big_bytes - 1) / (2 * big_bytes));
    const std::string v0 = work + "/serve-3min-track0.h264", v1 = work + "/serve-3min-track1.h264",
                      vb = work + "/serve-256mib.h264";
    if (!Repeat(cam0, 180, v0) || !Repeat(cam1, 180, v1) || !Repeat(big, long_seconds, vb))
        return false;
    const std::vector<std::string> common = {"--mode", "normal",  "--fps",   "30",      "--gop",
                                             "30",     "--edata", "5119932", "--quiet", "--start"};
    std::vector<std::string> a = common, b = common;
    for (const std::string &x :
         {std::string("2026-01-01 10:00:00"), std::string("--seconds"), std::string("180"),
          std::string("--video"), v0, std::string("--video1"), v1}) {
        a.push_back(x);
    }
    for (const std::string &x :
         {std::string("2026-01-01 11:00:00"), std::string("--seconds"),
          std::to_string(long_seconds), std::string("--video"), vb, std::string("--video1"), vb}) {
        b.push_back(x);
    }
    const bool ok = Run_Vokrec(a) == 0 && Run_Vokrec(b) == 0;
    unlink(v0.c_str());
    unlink(v1.c_str());
    unlink(vb.c_str());
    return ok;
}

bool Whole(const Fetch &f) { return f.status == 200 && f.length > 0 && f.body == f.length; }

std::string Mp4_Path(const char *file, int track) {
    std::string p = "/files/";
    p += file;
    p += track == 0 ? "/track0.mp4" : "/track1.mp4";
    return p;
}

// ---------------------------------------------------------------------------
// The card.

// The long file's sectors [start, end): from its first GOP to the sector
// behind its last one, walked along the GOP headers; false when it is not
// on the card.
bool Long_File_Sectors(uint64_t &start, uint64_t &end) {
    setenv("VOK_ROOT", g_root.c_str(), 1);
    const uint32_t first = vok_bench::Quiet([] { return Find_File_Start(1, kLongFile); });
    if (first == 0) return false;
    const int fd = open(Image().c_str(), O_RDONLY);
    uint32_t p = first, code = 0, last_end = first;
    for (int i = 0; i < 1 << 20; i++) {
        uint8_t b[vok::GopHeader::kSize];
        if (pread(fd, b, sizeof b, off_t{p} * 512) != static_cast<ssize_t>(sizeof b)) break;
        const vok::GopHeader h = vok::Decode_Gop_Header(b);
        if (h.c_pos != p || h.n_pos == p) break;
        if (i > 0 && h.start_code != code) break;  // the next file's GOP
        code = h.start_code;
        last_end =
            p + static_cast<uint32_t>((uint64_t{vok::GopHeader::kSize} + h.data_size + 511) / 512);
        if (h.n_pos < p) break;
        p = h.n_pos;
    }
    close(fd);
    start = first;
    end = last_end;
    return end > start;
}

// One sequential read of sectors [start, end) in 1 MiB reads; seconds.
double Plain_Read(uint64_t start, uint64_t end) {
    static std::vector<uint8_t> chunk(1u << 20);
    const int fd = open(Image().c_str(), O_RDONLY);
    const auto t = Clock::now();
    for (uint64_t at = start * 512; at < end * 512;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), end * 512 - at));
        const ssize_t got = pread(fd, chunk.data(), n, static_cast<off_t>(at));
        if (got <= 0) break;
        at += static_cast<uint64_t>(got);
    }
    const double s = Seconds_Since(t);
    close(fd);
    return s;
}

// ---------------------------------------------------------------------------
// serve_download

// The files the server's planner has planned (/api/card's "planned"); -1
// when it cannot be asked.
int Planned(int port) {
    std::string body;
    FetchOptions o;
    o.keep = &body;
    const Fetch f = Get(port, "/api/card", o);
    const size_t at = body.find("\"planned\":");
    return f.status == 200 && at != std::string::npos ? std::atoi(body.c_str() + at + 10) : -1;
}

void Bench_Download() {
    uint64_t start = 0, end = 0;
    if (!Long_File_Sectors(start, end)) {
        std::printf("bench serve_download: failed (%s not on the card)\n", kLongFile);
        return;
    }
    std::vector<double> served, plain, fresh, fresh_head, planned_head;
    uint64_t bytes = 0;
    for (int pass = 0; pass < 5; pass++) {
        // A fresh server each pass. Its first download, at once: the walk
        // that plans the MP4 before its first byte (a figure).
        Server s = Start_Vokserve();
        vok_bench::Drop_Caches();
        const Fetch f = Get(s.port, Mp4_Path(kLongFile, 0));
        // The headline's download: once the server's planner has planned
        // the stream's newest files (the long file among them).
        const auto t = Clock::now();
        while (Planned(s.port) < 2 && Seconds_Since(t) < 120) usleep(20000);
        vok_bench::Drop_Caches();
        const Fetch g = Get(s.port, Mp4_Path(kLongFile, 0));
        Stop(s);
        for (const Fetch *x : {&f, &g}) {
            if (!Whole(*x)) {
                std::printf("bench serve_download: failed (status %d, %llu of %llu bytes)\n",
                            x->status, static_cast<unsigned long long>(x->body),
                            static_cast<unsigned long long>(x->length));
                return;
            }
        }
        fresh.push_back(f.total);
        fresh_head.push_back(f.first_byte);
        served.push_back(g.total);
        planned_head.push_back(g.first_byte);
        bytes = g.body;
        vok_bench::Drop_Caches();
        plain.push_back(Plain_Read(start, end));
    }
    const double file_mib = static_cast<double>((end - start) * 512) / (1 << 20);
    const double mp4_mib = static_cast<double>(bytes) / (1 << 20);
    std::printf(
        "serve_download: track0.mp4 of %s (%.1f MiB), a file the server's planner has planned, "
        "over "
        "loopback %.1f ms (%.1f MiB/s; its first byte after %.1f ms); the file's %.1f MiB read "
        "from the "
        "card %.1f ms (%.1f MiB/s)\n",
        kLongFile, mp4_mib, Median(served) * 1e3, mp4_mib / Median(served),
        Median(planned_head) * 1e3, file_mib, Median(plain) * 1e3, file_mib / Median(plain));
    std::printf(
        "serve_download first download of a fresh server (the walk of the whole file that plans "
        "the MP4 "
        "first): %.1f ms, its first byte after %.1f ms: ratio %.2f (a figure)\n",
        Median(fresh) * 1e3, Median(fresh_head) * 1e3, Paired(plain, fresh));
    std::string passes;
    for (size_t i = 0; i < served.size() && i < plain.size() && i < fresh.size(); i++) {
        char b[64];
        std::snprintf(b, sizeof b, " %.0f/%.0f/%.0f", served[i] * 1e3, fresh[i] * 1e3,
                      plain[i] * 1e3);
        passes += b;
    }
    std::printf("serve_download passes, planned/fresh/plain ms:%s\n", passes.c_str());
    const double r = Paired(plain, served);
    if (r >= 0.8) {
        std::printf("bench serve_download: ratio %.2f, target >= 0.8, met (a planned file)\n", r);
    } else {
        std::printf(
            "bench serve_download: ratio %.2f, target >= 0.8, missed (a planned file; the server "
            "reads "
            "the same %.1f MiB as the plain side, both tracks in each GOP, and sends %.1f MiB over "
            "loopback "
            "on the same 2 cores as its client)\n",
            r, file_mib, mp4_mib);
    }
}

// ---------------------------------------------------------------------------
// serve_first_byte: the server's own code in a child process whose card
// backend counts its transfers in memory the parent shares.

struct Shared {
    std::atomic<int> port;
    std::atomic<int> planned;  // the child's planner has planned its files
    std::atomic<long> reads;
    std::atomic<unsigned long long> bytes;
};
Shared *g_shared = nullptr;

long Counting_Read(int h, uint64_t pos, void *buf, size_t len) {
    g_shared->reads.fetch_add(1);
    g_shared->bytes.fetch_add(len);
    return vok::Linux_Card_Ops().read_at(h, pos, buf, len);
}

// With plan, the server's planner runs (as vokserve starts it) and the
// child says when its first pass is done.
[[noreturn]] void Serve_Counted(bool plan = false) {
    static vok::CardOps ops = vok::Linux_Card_Ops();
    ops.read_at = Counting_Read;
    vok::Set_Card_Ops(&ops);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);  // the library's lines
    dup2(null, STDERR_FILENO);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    std::string why;
    static vokserve::ServerOptions options;
    options.listen = "127.0.0.1:0";
    if (vokserve::Use_Card(Image()) != 0 || !vokserve::Ready_Playback(why)) _exit(1);
    mg_context *ctx = vokserve::Start_Server(options);
    if (ctx == nullptr) _exit(1);
    g_shared->port.store(vokserve::Server_Port(ctx));
    if (plan) {
        vokserve::Start_Planner();
        const auto t = Clock::now();
        while (vokserve::Planned_Files() == 0 && Seconds_Since(t) < 600) usleep(20000);
        g_shared->planned.store(1);
    }
    int sig = 0;
    sigwait(&stop, &sig);
    mg_stop(ctx);
    vokserve::Stop_Planner();
    _exit(0);
}

// The short file's first byte from a fresh server, passes times: the card
// transfers and bytes until then (the last pass's), the median CPU and
// wall seconds. With plan, asked once the server's planner has planned
// the stream's newest files. False when a request failed.
struct FirstByte {
    long reads = 0;
    unsigned long long bytes = 0;
    double cpu = 0, wall = 0;
};

// Starts the counting server in a child process and waits for its port
// (and, with plan, for its planner's first plans); the child's process ID.
pid_t Start_Counted(bool plan) {
    g_shared->port.store(0);
    g_shared->planned.store(0);
    const pid_t pid = fork();
    if (pid == 0) Serve_Counted(plan);
    const auto t = Clock::now();
    while (g_shared->port.load() == 0 && Seconds_Since(t) < 10) usleep(5000);
    while (plan && g_shared->planned.load() == 0 && Seconds_Since(t) < 600) usleep(20000);
    return pid;
}

bool First_Byte(bool plan, int passes, FirstByte &out) {
    std::vector<double> cpu, wall;
    long reads = 0;
    unsigned long long bytes = 0;
    for (int pass = 0; pass < passes; pass++) {
        const pid_t pid = Start_Counted(plan);
        const int port = g_shared->port.load();
        vok_bench::Drop_Caches();
        g_shared->reads.store(0);
        g_shared->bytes.store(0);
        const double cpu0 = Cpu_Seconds(pid);
        double cpu1 = 0;
        FetchOptions o;
        o.stop_after = 1;
        o.small_window = true;
        o.at_first_byte = [&] {
            reads = g_shared->reads.load();
            bytes = g_shared->bytes.load();
            cpu1 = Cpu_Seconds(pid);
        };
        const Fetch f = port == 0 ? Fetch{} : Get(port, Mp4_Path(kShortFile, 0), o);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        if (f.status != 200 || f.body == 0) {
            std::printf("bench serve_first_byte: failed (status %d)\n", f.status);
            return false;
        }
        cpu.push_back(cpu1 - cpu0);
        wall.push_back(f.first_byte);
    }
    out = {reads, bytes, Median(cpu), Median(wall)};
    return true;
}

void Bench_First_Byte() {
    void *m =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    g_shared = new (m) Shared{};
    FirstByte cold, planned;
    if (!First_Byte(false, 3, cold) || !First_Byte(true, 1, planned)) return;
    const double cold_io_ms = Sd_Ms(cold.reads, cold.bytes);
    const double io_ms = Sd_Ms(planned.reads, planned.bytes);
    const double ms = io_ms + planned.cpu * 1e3;
    // The long file's whole download on the modelled SD card, from a
    // server whose planner has planned it and from a fresh one (the walk
    // first), against its sectors read in 1 MiB transfers (figures beside
    // serve_download).
    uint64_t start = 0, end = 0;
    struct Whole_Run {
        bool ok = false;
        long reads = 0;
        unsigned long long bytes = 0;
        double cpu = 0;
    };
    const auto whole_download = [](bool plan) {
        Whole_Run w;
        const pid_t pid = Start_Counted(plan);
        g_shared->reads.store(0);
        g_shared->bytes.store(0);
        const double cpu0 = Cpu_Seconds(pid);
        const Fetch f = g_shared->port.load() == 0
                            ? Fetch{}
                            : Get(g_shared->port.load(), Mp4_Path(kLongFile, 0));
        w.cpu = Cpu_Seconds(pid) - cpu0;
        w.reads = g_shared->reads.load();
        w.bytes = g_shared->bytes.load();
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        w.ok = Whole(f);
        return w;
    };
    const Whole_Run planned_whole = whole_download(true), fresh_whole = whole_download(false);
    if (planned_whole.ok && fresh_whole.ok && Long_File_Sectors(start, end)) {
        const uint64_t plain_bytes = (end - start) * 512;
        const long plain_reads = static_cast<long>((plain_bytes + (1u << 20) - 1) >> 20);
        const double plain_ms = Sd_Ms(plain_reads, plain_bytes);
        const double planned_ms = Sd_Ms(planned_whole.reads, planned_whole.bytes);
        const double fresh_ms = Sd_Ms(fresh_whole.reads, fresh_whole.bytes);
        std::printf(
            "serve_download on the modelled SD card: the file's sectors in 1 MiB reads %ld "
            "transfers, %llu "
            "bytes, %.0f ms; vokserve, the file planned by its planner, %ld transfers, %llu bytes, "
            "%.0f ms "
            "(CPU %.0f ms beside): ratio %.2f; a fresh vokserve (its walk first, the file read "
            "twice) %ld "
            "transfers, %llu bytes, %.0f ms (CPU %.0f ms beside): ratio %.2f\n",
            plain_reads, static_cast<unsigned long long>(plain_bytes), plain_ms,
            planned_whole.reads, planned_whole.bytes, planned_ms, planned_whole.cpu * 1e3,
            plain_ms / planned_ms, fresh_whole.reads, fresh_whole.bytes, fresh_ms,
            fresh_whole.cpu * 1e3, plain_ms / fresh_ms);
    }
    std::printf(
        "serve_first_byte not planned: track0.mp4 of %s (3 minutes) asked before the planner has "
        "planned it (the file walked first): %ld card transfers, %llu bytes before the first byte "
        "(%.1f ms "
        "on the modelled SD card), CPU %.1f ms, %.1f ms in all; on this machine's disk %.1f ms\n",
        kShortFile, cold.reads, cold.bytes, cold_io_ms, cold.cpu * 1e3, cold_io_ms + cold.cpu * 1e3,
        cold.wall * 1e3);
    std::printf(
        "serve_first_byte: track0.mp4 of %s (3 minutes) once the server's planner has planned it "
        "(the "
        "newest files of its stream): %ld card transfers, %llu bytes before the first byte (%.1f "
        "ms on "
        "the modelled SD card: %.1f ms per transfer plus its bytes at %.0f MB/s), CPU %.1f ms; on "
        "this "
        "machine's disk %.1f ms\n",
        kShortFile, planned.reads, planned.bytes, io_ms, kSdAccessMs, kSdBytesPerSecond / 1e6,
        planned.cpu * 1e3, planned.wall * 1e3);
    std::printf("bench serve_first_byte: ratio %.2f, target <= 1.00, %s (%.1f ms against 300 ms)\n",
                ms / 300.0, ms <= 300.0 ? "met" : "missed", ms);
}

// ---------------------------------------------------------------------------
// Clients streaming beside something else: each fetches its file again
// and again until told to stop.

struct Streamers {
    std::atomic<bool> stop{false};
    std::atomic<unsigned long long> bytes{0};
    std::atomic<bool> failed{false};  // a request was refused
    std::vector<std::thread> threads;
    void Start(int port, const std::vector<std::string> &paths, double pace) {
        for (const std::string &p : paths) {
            threads.emplace_back([this, port, p, pace] {
                FetchOptions o;
                o.pace = pace;
                o.cancel = &stop;
                while (!stop.load()) {
                    const Fetch f = Get(port, p, o);
                    bytes.fetch_add(f.body);
                    if (f.status != 200) {
                        failed.store(true);
                        break;
                    }
                }
            });
        }
    }
    void Join() {
        stop.store(true);
        for (std::thread &t : threads) t.join();
        threads.clear();
        stop.store(false);
    }
};

// serve_recorder: vokrec recording 120 s at its own rates (120 GOPs) as
// fast as it can into the event stream, alone and with three clients
// streaming the normal stream's files, the sides in turn (their order
// turning from pass to pass), from a cold cache each. The target's
// clients take at most 2 MiB/s each, 6 MiB/s (50 Mbit/s) together: as
// much as the camera's access point (802.11n at 2.4 GHz) carries at best.
// As a figure, the same with three clients as fast as loopback
// goes, whose own CPU time this 2-core machine shares with the recorder.
void Bench_Recorder() {
    Server s = Start_Vokserve();
    if (s.port == 0) {
        std::printf("bench serve_recorder: failed (vokserve did not start)\n");
        return;
    }
    const std::vector<std::string> paths = {Mp4_Path(kShortFile, 0), Mp4_Path(kShortFile, 1),
                                            Mp4_Path(kLongFile, 0)};
    // The plans of the files, made once before (the walks are the
    // first-byte figure's business).
    for (const std::string &p : paths) {
        FetchOptions o;
        o.stop_after = 1;
        Get(s.port, p, o);
    }
    constexpr double kWifi = 2u << 20;  // bytes per second per client
    const std::vector<std::string> rec = {"--mode", "event",   "--seconds",
                                          "120",    "--quiet", "--start"};
    std::vector<double> secs[3];  // alone, at Wi-Fi rate, as fast as loopback
    double streamed[3] = {}, cpu[3] = {}, wall[3] = {}, rec_cpu[3] = {};
    int file = 0;
    for (int pass = 0; pass < 7; pass++) {
        for (int k = 0; k < 3; k++) {
            const int side = (pass + k) % 3;
            std::vector<std::string> args = rec;
            char start[32];
            std::snprintf(start, sizeof start, "2026-01-02 %02d:%02d:00", file / 60, file % 60);
            file++;
            args.push_back(start);
            vok_bench::Drop_Caches();
            Streamers st;
            if (side > 0) st.Start(s.port, paths, side == 1 ? kWifi : 0);
            const double cpu0 = Cpu_Seconds(s.pid);
            const auto t = Clock::now();
            double used = 0;
            const int rc = Run_Vokrec(args, &used);
            const double took = Seconds_Since(t);
            rec_cpu[side] += used;
            cpu[side] += Cpu_Seconds(s.pid) - cpu0;
            st.Join();
            if (rc != 0 || st.failed.load()) {
                std::printf("bench serve_recorder: failed (vokrec exit %d%s)\n", rc,
                            st.failed.load() ? ", a client refused" : "");
                Stop(s);
                return;
            }
            secs[side].push_back(took);
            streamed[side] += static_cast<double>(st.bytes.load());
            wall[side] += took;
        }
    }
    Stop(s);
    std::printf(
        "serve_recorder: vokrec 120 s (120 GOPs, 90 MB) alone %.1f ms; beside three clients at up "
        "to "
        "2 MiB/s each %.1f ms (they took %.1f MiB/s, vokserve %.0f%% of a core); beside three "
        "clients as "
        "fast as loopback goes %.1f ms (%.1f MiB/s, vokserve %.0f%% of a core)\n",
        Median(secs[0]) * 1e3, Median(secs[1]) * 1e3, streamed[1] / (1 << 20) / wall[1],
        100 * cpu[1] / wall[1], Median(secs[2]) * 1e3, streamed[2] / (1 << 20) / wall[2],
        100 * cpu[2] / wall[2]);
    std::string passes;
    for (size_t i = 0; i < secs[0].size() && i < secs[1].size() && i < secs[2].size(); i++) {
        char b[64];
        std::snprintf(b, sizeof b, " %.0f/%.0f/%.0f", secs[0][i] * 1e3, secs[1][i] * 1e3,
                      secs[2][i] * 1e3);
        passes += b;
    }
    std::printf("serve_recorder passes, alone/2 MiB/s/loopback ms:%s\n", passes.c_str());
    std::printf(
        "serve_recorder: vokrec's own CPU time per run alone %.1f ms, beside the 2 MiB/s clients "
        "%.1f ms, "
        "beside the loopback clients %.1f ms (the rest of its time it waits on the disk or a "
        "core)\n",
        rec_cpu[0] / static_cast<double>(secs[0].size()) * 1e3,
        rec_cpu[1] / static_cast<double>(secs[1].size()) * 1e3,
        rec_cpu[2] / static_cast<double>(secs[2].size()) * 1e3);
    std::printf(
        "serve_recorder with three unlimited loopback clients: ratio %.2f (a figure; the ratios "
        "are medians of the passes' ratios)\n",
        Paired(secs[0], secs[2]));
    const double r = Paired(secs[0], secs[1]);
    std::printf(
        "bench serve_recorder: ratio %.2f, target >= 0.9, %s (three clients at up to 2 MiB/s "
        "each)\n",
        r, r >= 0.9 ? "met" : "missed");
}

// memory_serve: four clients download the two files' tracks at once.
void Bench_Memory() {
    Server s = Start_Vokserve();
    if (s.port == 0) {
        std::printf("bench memory_serve: failed (vokserve did not start)\n");
        return;
    }
    const std::vector<std::string> paths = {Mp4_Path(kShortFile, 0), Mp4_Path(kShortFile, 1),
                                            Mp4_Path(kLongFile, 0), Mp4_Path(kLongFile, 1)};
    std::vector<std::thread> clients;
    std::vector<Fetch> got(paths.size());
    for (size_t i = 0; i < paths.size(); i++) {
        clients.emplace_back([&, i] { got[i] = Get(s.port, paths[i]); });
    }
    for (std::thread &t : clients) t.join();
    const long kib = Peak_Kib(s.pid);
    Stop(s);
    for (const Fetch &f : got) {
        if (!Whole(f)) {
            std::printf("bench memory_serve: failed (a download ended short: status %d)\n",
                        f.status);
            return;
        }
    }
    // The readers' buffers are counted whole, though only the bytes their
    // GOPs use become resident: the ratio is the peak against 16 MiB plus
    // the four buffers (the same test as the peak less the buffers
    // against 16 MiB, and never below 0).
    const long buffers_kib = static_cast<long>(4 * kReaderBuffer / 1024);
    const double r = static_cast<double>(kib) / static_cast<double>((16l << 10) + buffers_kib);
    std::printf(
        "bench memory_serve: ratio %.2f, target <= 1.00, %s (peak RSS of vokserve %ld KiB with "
        "four "
        "clients, against 16384 KiB beside the readers' GOP buffers, 4 x %llu bytes = %ld KiB)\n",
        r, r <= 1.0 ? "met" : "missed", kib, static_cast<unsigned long long>(kReaderBuffer),
        buffers_kib);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 7 && argc != 8) {
        std::fprintf(stderr, "usage: serve_bench WORKDIR VOKREC VOKSERVE BIG CAM0 CAM1 [BENCH]\n");
        return 2;
    }
    // BENCH: only the one of that name (serve_download, serve_first_byte,
    // serve_recorder, memory_serve).
    const std::string only = argc == 8 ? argv[7] : "";
    const auto run = [&only](const char *name) { return only.empty() || only == name; };
    g_vokrec = argv[2];
    g_vokserve = argv[3];
    signal(SIGPIPE, SIG_IGN);
    g_root = vok_bench::Make_Root(argv[1], "serve", 8);
    if (g_root.empty()) {
        std::fprintf(stderr, "serve_bench: the card image could not be made and formatted\n");
        return 1;
    }
    const auto t = Clock::now();
    if (!Record_Files(argv[1], argv[4], argv[5], argv[6])) {
        std::fprintf(stderr, "serve_bench: vokrec could not record the files\n");
        return 1;
    }
    std::printf("serve: %s (3 minutes) and %s (256 MiB) recorded by vokrec in %.1f s\n", kShortFile,
                kLongFile, Seconds_Since(t));
    std::fflush(stdout);
    if (run("serve_download")) Bench_Download();
    std::fflush(stdout);
    if (run("serve_first_byte")) Bench_First_Byte();
    std::fflush(stdout);
    if (run("serve_recorder")) Bench_Recorder();
    std::fflush(stdout);
    if (run("memory_serve")) Bench_Memory();
    return 0;
}
