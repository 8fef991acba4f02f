// Benchmarks of VOK against the card's own limit, side by side in one run
// on the same card image: recording, playback, start-up, listing and
// lookup, format, and the memory of a playback. Each pair is timed with
// Google Benchmark (manual time, page cache dropped before every timed
// pass where the machine lets us); at the end one line per figure:
//   bench NAME: ratio R, target T, met|missed|info
// Each side's figure is the median of its passes: the work disk is shared,
// and a single pass may wait on another process's writeback. Recording,
// format and start-up run their sides in turn inside each iteration
// (system, limit, system, limit, ...), so that the disk's noise falls on
// both alike, and the recording and format ratios are the medians of the
// ratios of the passes that ran side by side; the start-up is also priced
// on a modelled SD card and its reads counted on cards of 4 to 32 GiB.
//
// Usage: vok_bench WORKDIR VOKCTL [google benchmark flags]
//        vok_bench --memory ROOT VOKCTL
//        vok_bench --export ROOT VOKEXPORT OUTDIR
// WORKDIR receives the host roots with their sparse card images; ROOT is
// the recording root a full run left there (WORKDIR/record).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "vok/card/card.h"
#include "vok/card/io.h"
#include "vok/chain/position.h"
#include "vok/chain/stream_state.h"
#include "vok/engine/engine.h"
#include "vok/readers/reader.h"
#include "vok/records/coding.h"
#include "vok/records/layout.h"
#include "vok/records/records.h"
#include "vok/vok.h"

namespace {

using vok_bench::Clock;
using vok_bench::Drop_Caches;
using vok_bench::kSdAccessMs;
using vok_bench::kSdBytesPerSecond;
using vok_bench::Median;
using vok_bench::Quiet;
using vok_bench::Sd_Ms;
using vok_bench::Seconds_Since;

std::string g_work;
std::string g_vokctl;
bool g_dropped = false;  // whether caches could be dropped

// ---------------------------------------------------------------------------
// Card reads counted on their way to the Linux backend.

long g_reads = 0;
uint64_t g_read_bytes = 0;
long g_card_writes = 0;
uint64_t g_card_write_bytes = 0;
long Counting_Read(int h, uint64_t pos, void *buf, size_t len) {
    g_reads++;
    g_read_bytes += len;
    return vok::Linux_Card_Ops().read_at(h, pos, buf, len);
}
// The writes and flushes of the system side, in order, when logged: a
// flush is logged as length 0.
std::vector<std::pair<uint64_t, size_t>> g_writes;
bool g_log_writes = false;
void Start_Write_Log() {
    g_writes.clear();
    g_log_writes = true;
}
long Logging_Write(int h, uint64_t pos, const void *buf, size_t len) {
    g_card_writes++;
    g_card_write_bytes += len;
    if (g_log_writes && len > 0) g_writes.emplace_back(pos, len);
    return vok::Linux_Card_Ops().write_at(h, pos, buf, len);
}
int Logging_Flush(int h) {
    if (g_log_writes) g_writes.emplace_back(0, 0);
    return vok::Linux_Card_Ops().flush(h);
}
vok::CardOps Counting_Ops() {
    vok::CardOps ops = vok::Linux_Card_Ops();
    ops.read_at = Counting_Read;
    ops.write_at = Logging_Write;
    ops.flush = Logging_Flush;
    return ops;
}

long Flushes(const std::vector<std::pair<uint64_t, size_t>> &log) {
    return std::count_if(log.begin(), log.end(), [](auto &w) { return w.second == 0; });
}

// Replays a logged sequence on the image with plain pwrite and fdatasync:
// as many bytes at the same positions, flushed at the same points, from
// one buffer that every write reuses, as the engine reuses T_Edata. (What
// the bytes are does not change the time; a source buffer freshly filled
// for the pass does, here by as much as the writes themselves take, and
// the engine's buffer is not fresh either.) False when a write did not go
// through.
bool Replay(const std::string &image, const std::vector<std::pair<uint64_t, size_t>> &log) {
    static std::vector<uint8_t> buf;
    size_t most = 0;
    for (auto &w : log) most = std::max(most, w.second);
    if (buf.size() < most) buf.assign(std::max<size_t>(most, 8u << 20), 0x5a);
    const int fd = open(image.c_str(), O_RDWR);
    bool ok = fd >= 0;
    for (auto &[pos, len] : log) {
        if (len == 0) {
            fdatasync(fd);
        } else if (pwrite(fd, buf.data(), len, static_cast<off_t>(pos)) !=
                   static_cast<ssize_t>(len)) {
            ok = false;
        }
    }
    if (fd >= 0) close(fd);
    return ok;
}

vok::CardOps g_ops;

// ---------------------------------------------------------------------------
// Host roots with a card image.

std::string Image(const std::string &root) { return root + "/dev/mmcblk0"; }

// A host root under the work folder with a sparse card image of gib GiB,
// formatted when format is set; VOK_ROOT names it.
std::string Make_Root(const char *name, uint64_t gib, bool format) {
    const std::string root = g_work + "/" + name;
    for (const char *d : {"", "/dev", "/proc", "/root", "/mnt", "/mnt/mmc"}) {
        mkdir((root + d).c_str(), 0755);
    }
    const uint64_t bytes = gib << 30;
    if (truncate(Image(root).c_str(), 0) != 0) {
        const int fd = open(Image(root).c_str(), O_CREAT | O_RDWR, 0644);
        if (fd >= 0) close(fd);
    }
    if (truncate(Image(root).c_str(), static_cast<off_t>(bytes)) != 0) std::abort();
    FILE *p = std::fopen((root + "/proc/partitions").c_str(), "w");
    std::fprintf(p, "major minor  #blocks  name\n\n 179        0 %10llu mmcblk0\n",
                 static_cast<unsigned long long>(bytes / 1024));
    std::fclose(p);
    setenv("VOK_ROOT", root.c_str(), 1);
    if (format && !Quiet([] { return Fs_Format(40, 20, 30, 10, 0); })) std::abort();
    return root;
}

// ---------------------------------------------------------------------------
// Results and ratios.

struct Pair {
    std::vector<double> system, limit;  // seconds, one per pass
    double System() const { return Median(system); }
    double Limit() const { return Median(limit); }
    // For passes taken in turn: the median of limit / system over the
    // iterations, each ratio of two passes that ran side by side.
    double Paired() const {
        std::vector<double> r;
        for (size_t i = 0; i < system.size() && i < limit.size(); i++) {
            if (system[i] > 0) r.push_back(limit[i] / system[i]);
        }
        return Median(r);
    }
};
std::map<std::string, Pair> g_pairs;

void Record(benchmark::State &st, const std::string &name, bool system, double s) {
    st.SetIterationTime(s);
    Pair &p = g_pairs[name];
    (system ? p.system : p.limit).push_back(s);
}

// A pass of a pair whose passes alternate inside one benchmark iteration
// (system, limit, system, limit, ...): kept for the figures, not timed by
// Google Benchmark, which times the system pass alone.
void Keep(const std::string &name, bool system, double s) {
    Pair &p = g_pairs[name];
    (system ? p.system : p.limit).push_back(s);
}

// ---------------------------------------------------------------------------
// Recording.

constexpr uint64_t kRecordBytes = 64ull << 20;
std::array<uint8_t, 1 << 20> g_payload;

// The engine start a camera does once per boot: the identity check and
// T_Init, whose position search reads the card. T_Init takes T_Edata from
// calloc, whose pages the system maps at their first use: a camera pays
// for that once per boot, in its first GOP, and the benchmarks, which
// start the engine for every file, touch them here, untimed. False when
// refused.
bool Start_Engine() {
    if (!T_Check()) return false;
    if (!T_Init(4, 0, (2u << 20) + (128u << 10))) return false;
    std::memset(vok::Streams_State().T_Edata.buf, 0, vok::Streams_State().T_Edata.room);
    F_INFO info{};
    info.frame_rate[0] = info.frame_rate[1] = 30;
    Set_File_Info(info);
    return true;
}

// Records one file of total bytes on the normal stream of a started
// engine in GOPs of about gop bytes: a key frame of each track, then 16 KiB
// frames of both tracks; the engine's buffer is freed at the end, which
// writes the file's last GOP. False when the engine refused.
bool Record_File(const char *name, uint32_t gop, uint64_t total) {
    if (!T_Start(1, name)) return false;
    constexpr uint32_t kFrame = 16u << 10;
    uint64_t done = 0;
    while (done < total) {
        uint32_t in_gop = 0;
        const uint32_t key0 = gop / 8, key1 = gop / 16;
        if (!T_Enc(1, 0, 2, 1, key0, g_payload.data(), 0, 0, 0)) return false;
        if (!T_Enc(1, 1, 2, 1, key1, g_payload.data(), 0, 0, 0)) return false;
        in_gop = key0 + key1 + 40;
        for (uint8_t track = 0; in_gop + kFrame + 20 <= gop; track ^= 1) {
            if (!T_Enc(1, track, 2, 0, kFrame, g_payload.data(), 0, 0, 0)) return false;
            in_gop += kFrame + 20;
        }
        done += in_gop;
    }
    const bool ok = T_Stop(1, " ");
    Free_T_Edata();
    return ok;
}

// The GOP positions of the file that starts at start, as (position, bytes
// the GOP write moved), read from the image; the walk ends at the chain
// end or at the first GOP of another file (another start code).
std::vector<std::pair<uint32_t, uint32_t>> Gop_Writes(const std::string &image, uint32_t start) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    const int fd = open(image.c_str(), O_RDONLY);
    uint32_t p = start;
    uint32_t code = 0;
    for (int i = 0; i < 1 << 20; i++) {
        uint8_t b[vok::GopHeader::kSize];
        if (pread(fd, b, sizeof b, off_t{p} * 512) != static_cast<ssize_t>(sizeof b)) break;
        const vok::GopHeader h = vok::Decode_Gop_Header(b);
        if (h.c_pos != p || h.n_pos == p) break;
        if (!out.empty() && h.start_code != code) break;  // the next file's GOP
        code = h.start_code;
        // The GOP, zeros up to the next position and the chain end there.
        const uint64_t bytes = h.n_pos > p ? uint64_t{h.n_pos - p} * 512 + 48
                                           : uint64_t{vok::GopHeader::kSize} + h.data_size;
        out.emplace_back(p, static_cast<uint32_t>(bytes));
        if (h.n_pos < p) break;
        p = h.n_pos;
    }
    close(fd);
    return out;
}

std::string g_record_root;
int g_file_no = 0;

// Each iteration runs the three sides in turn, so that the shared disk's
// noise falls on all of them alike: the engine (its writes and flushes
// logged), the plain writer replaying that log (as many bytes at the same
// positions, the same flushes: the target), and a plain writer with one flush
// per GOP, the GOP's write and its chain end, no header write and no flush
// between data and header (a figure: what the engine's power-loss order
// costs, the data being on the card before the header that points at it).
// The last writes junk over the engine's GOP headers, so the next
// iteration's engine start resumes where the file before began and the
// engine, too, writes over blocks the image already holds: no side writes
// into holes of the sparse image that the others find filled (the untimed
// warm-up pass in main() fills them before the first).
void BM_Record(benchmark::State &st) {
    const auto gop = static_cast<uint32_t>(st.range(0));
    const std::string name = "record_" + std::to_string(gop >> 10) + "k";
    setenv("VOK_ROOT", g_record_root.c_str(), 1);
    static std::vector<uint8_t> buf;
    long flushes = 0, reads = 0;
    for (auto _ : st) {
        char file[40];
        std::snprintf(file, sizeof file, "R01_20260101_%06d", ++g_file_no);
        // The engine start, once per boot, is not part of recording a file;
        // its reads would be timed against no reads at all.
        if (!Quiet(Start_Engine)) st.SkipWithError("engine start failed");
        Drop_Caches();
        Start_Write_Log();
        g_reads = 0;
        auto t = Clock::now();
        const bool ok = Quiet([&] { return Record_File(file, gop, kRecordBytes); });
        const double engine = Seconds_Since(t);
        g_log_writes = false;
        reads = g_reads;
        st.SetIterationTime(engine);
        Keep(name, true, engine);
        const auto log = g_writes;
        flushes = Flushes(log);
        if (!ok) st.SkipWithError("recording failed");
        const uint32_t start = Quiet([&] { return Find_File_Start(1, file); });
        const auto writes = Gop_Writes(Image(g_record_root), start);

        Drop_Caches();
        t = Clock::now();
        if (!Replay(Image(g_record_root), log)) st.SkipWithError("plain write failed");
        Keep(name, false, Seconds_Since(t));

        // Same GOP bytes at the same sectors, one flush per GOP.
        size_t most = 0;
        for (auto &w : writes) most = std::max<size_t>(most, w.second);
        buf.assign(most, 0x5a);
        Drop_Caches();
        const int fd = open(Image(g_record_root).c_str(), O_RDWR);
        t = Clock::now();
        for (auto &w : writes) {
            if (pwrite(fd, buf.data(), w.second, off_t{w.first} * 512) !=
                static_cast<ssize_t>(w.second)) {
                st.SkipWithError("plain write failed");
            }
            fdatasync(fd);
        }
        Keep(name + "/one_flush", false, Seconds_Since(t));
        close(fd);
    }
    st.counters["MiB"] = static_cast<double>(kRecordBytes >> 20);
    st.counters["flushes"] = static_cast<double>(flushes);
    st.counters["reads"] = static_cast<double>(reads);  // the engine's, while recording
}

// The untimed pass before the recording benchmarks: a file as long as
// theirs, which fills the blocks of the sparse image they write, and the
// replay of its writes, which leaves the chain ending where it began (the
// replay's bytes are junk) and the replay's buffer in use.
bool Record_Warm_Up() {
    setenv("VOK_ROOT", g_record_root.c_str(), 1);
    if (!Quiet(Start_Engine)) return false;
    Start_Write_Log();
    const bool ok =
        Quiet([] { return Record_File("R01_20260101_000000", 1u << 20, kRecordBytes); });
    g_log_writes = false;
    return ok && Replay(Image(g_record_root), g_writes);
}

// ---------------------------------------------------------------------------
// Playback: T_PB_Read of a long file against one sequential read of its
// sectors.

constexpr uint64_t kLongFileBytes = 256ull << 20;
const char *kLongFile = "R01_20260102_000001";
uint32_t g_long_start = 0, g_long_end = 0;

// Sets g_long_start and g_long_end, the long file's first GOP and the
// sector behind its last one, on the card under root.
void Find_Long_File(const std::string &root) {
    setenv("VOK_ROOT", root.c_str(), 1);
    g_long_start = Quiet([] { return Find_File_Start(1, kLongFile); });
    const auto gops = Gop_Writes(Image(root), g_long_start);
    g_long_end = gops.empty() ? g_long_start : gops.back().first + (gops.back().second - 48) / 512;
}

// One sequential pass over the long file's sectors in 4 MiB reads, the
// limit side of playback and export; returns its seconds.
double Sequential_Read(const std::string &root) {
    static std::vector<uint8_t> chunk(4u << 20);
    const int fd = open(Image(root).c_str(), O_RDONLY);
    const auto t = Clock::now();
    const uint64_t end = uint64_t{g_long_end} * 512;
    for (uint64_t at = uint64_t{g_long_start} * 512; at < end;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), end - at));
        if (pread(fd, chunk.data(), n, static_cast<off_t>(at)) <= 0) break;
        at += n;
    }
    const double s = Seconds_Since(t);
    close(fd);
    return s;
}

// The long file's sectors read in 1 MiB reads, each written on into the
// file at path (created anew); returns the seconds of both. (Reads of 1 MiB
// let the system read ahead; on this machine's disk a copy in 4 MiB reads
// takes three times as long.)
double Read_And_Write(const std::string &root, const std::string &path) {
    static std::vector<uint8_t> chunk(1u << 20);
    unlink(path.c_str());
    const int fd = open(Image(root).c_str(), O_RDONLY);
    const auto t = Clock::now();
    const int out = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    const uint64_t end = uint64_t{g_long_end} * 512;
    for (uint64_t at = uint64_t{g_long_start} * 512; at < end;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), end - at));
        const ssize_t got = pread(fd, chunk.data(), n, static_cast<off_t>(at));
        if (got <= 0 || write(out, chunk.data(), static_cast<size_t>(got)) != got) break;
        at += static_cast<uint64_t>(got);
    }
    close(out);
    const double s = Seconds_Since(t);
    close(fd);
    unlink(path.c_str());
    return s;
}

// The same copy as a program does it, as vokexport is timed: a process of
// its own (fork to exit; no exec) with a fresh buffer, the card image
// opened inside; seconds, or -1 when the copy failed.
double Read_And_Write_Process(const std::string &root, const std::string &path) {
    unlink(path.c_str());
    const std::string image = Image(root);
    const auto t = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const size_t size = 1u << 20;
        auto *chunk = new uint8_t[size];  // not cleared: the reads fill it
        const int fd = open(image.c_str(), O_RDONLY);
        const int out = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        const uint64_t end = uint64_t{g_long_end} * 512;
        bool ok = fd >= 0 && out >= 0;
        for (uint64_t at = uint64_t{g_long_start} * 512; ok && at < end;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(size, end - at));
            const ssize_t got = pread(fd, chunk, n, static_cast<off_t>(at));
            ok = got > 0 && write(out, chunk, static_cast<size_t>(got)) == got;
            at += ok ? static_cast<uint64_t>(got) : 0;
        }
        ok = close(out) == 0 && ok;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    const bool ok =
        pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const double s = Seconds_Since(t);
    unlink(path.c_str());
    return ok ? s : -1;
}

void BM_Playback(benchmark::State &st) {
    const bool system = st.range(0) == 0;
    setenv("VOK_ROOT", g_record_root.c_str(), 1);
    static std::vector<uint8_t> packet(4u << 20);
    for (auto _ : st) {
        // The lookup of the file is the lookup benchmark's business: it
        // runs before the caches are dropped, outside the timed part.
        const uint32_t start = system ? Quiet([] { return Find_File_Start(1, kLongFile); }) : 0;
        Drop_Caches();
        if (system) {
            const auto t = Clock::now();
            Quiet([&] {
                T_PB_Init();
                T_PB_Seek(1, start);
                for (;;) {
                    uint8_t track, f_type, p_type;
                    uint32_t size = static_cast<uint32_t>(packet.size()), aux1;
                    const int rtn =
                        T_PB_Read(&track, &f_type, &p_type, &size, packet.data(), &aux1);
                    if (rtn == 2 || rtn == 3 || Get_Io_Error() != 0) break;
                }
                T_PB_Stop();
                vok::Drop_T_Edata();
                return 0;
            });
            Record(st, "playback", true, Seconds_Since(t));
        } else {
            Record(st, "playback", false, Sequential_Read(g_record_root));
        }
    }
}

// ---------------------------------------------------------------------------
// Listing and lookup: the list ring of the normal stream holds 10,000
// (list) or 12,000 (lookup) files, each with its first GOP header; against
// one sequential read of the 10,000-sector list region (and, for the
// listing, one read of each shown file's first GOP header).

std::string g_list_root;

void Put_List(uint32_t count) {
    const int fd = open(Image(g_list_root).c_str(), O_RDWR);
    std::vector<uint8_t> region(size_t{vok::layout::kListEntries} * 512, 0);
    for (uint32_t s = 0; s < vok::layout::kListEntries; s++) {
        vok::ListEntry e{};
        std::snprintf(e.name, sizeof e.name, "R01_2026010%d_%06u", 1 + s % 9, s);
        e.name[3] = '_';
        e.name[12] = '_';
        e.start_pos = 0;  // set below
        e.frame[0] = 900;
        e.frame_rate[0] = 30;
        std::array<uint8_t, vok::ListEntry::kSize> b{};
        vok::Encode_List_Entry(e, b);
        std::memcpy(region.data() + size_t{s} * 512, b.data(), b.size());
    }
    // The newest GOP of the stream carries the file count.
    uint8_t zt[vok::ZoneTable::kSize];
    pread(fd, zt, sizeof zt, off_t{vok::layout::kZoneTableSector} * 512);
    const vok::ZoneTable t = vok::Decode_Zone_Table(zt);
    const uint32_t z = t.normal_start;
    for (uint32_t s = 0; s < vok::layout::kListEntries; s++) {
        // Oldest first from the zone start, one file per 100 sectors, each
        // with its first GOP there: its start code and the file count
        // whose slot is the entry's (the listing shows a file only then).
        const uint32_t age = (count - 1 - s) % vok::layout::kListEntries;
        const uint32_t start = z + 100 * (vok::layout::kListEntries - age);
        const uint32_t n = count - age;
        const uint32_t code = vok::kStartCodeBase + (n & 0xFFu);
        vok::Put_U32(region.data() + size_t{s} * 512 + vok::ListEntry::kStartPos, start);
        vok::Put_U32(region.data() + size_t{s} * 512 + vok::ListEntry::kStartCode, code);
        vok::GopHeader first{};
        first.start_code = code;
        first.c_pos = start;
        first.n_pos = start + 100;
        first.list = n;
        uint8_t fb[vok::GopHeader::kSize];
        vok::Encode_Gop_Header(first, fb);
        pwrite(fd, fb, sizeof fb, off_t{start} * 512);
    }
    pwrite(fd, region.data(), region.size(), off_t{vok::layout::List_Base(1)} * 512);
    vok::GopHeader h{};
    h.start_code = vok::kStartCodeBase + (count & 0xFFu);
    h.c_pos = z;
    h.n_pos = z + 100 * (vok::layout::kListEntries + 1);
    h.list = count;
    uint8_t b[vok::GopHeader::kSize];
    vok::Encode_Gop_Header(h, b);
    pwrite(fd, b, sizeof b, off_t{z} * 512);
    std::array<uint8_t, 48> zero{};
    pwrite(fd, zero.data(), zero.size(), off_t{h.n_pos} * 512);
    close(fd);
}

// Runs vokctl with args under the root; returns its peak resident KiB.
long Run_Vokctl(const std::string &root, std::vector<std::string> args, int *status,
                const char *vokctl = nullptr) {
    if (vokctl) g_vokctl = vokctl;
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("VOK_ROOT", root.c_str(), 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        std::vector<char *> argv{const_cast<char *>(g_vokctl.c_str())};
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    rusage ru{};
    wait4(pid, &st, 0, &ru);
    if (status) *status = st;
    return ru.ru_maxrss;
}

void Read_List_Region(const std::string &root) {
    static std::vector<uint8_t> region(size_t{vok::layout::kListEntries} * 512);
    const int fd = open(Image(root).c_str(), O_RDONLY);
    pread(fd, region.data(), region.size(), off_t{vok::layout::List_Base(1)} * 512);
    close(fd);
}

// The sector of each of the newest files' first GOP, as Put_List placed
// them, read one at a time.
void Read_First_Gops(const std::string &root, uint32_t count, uint32_t files) {
    const int fd = open(Image(root).c_str(), O_RDONLY);
    uint8_t zt[vok::ZoneTable::kSize];
    pread(fd, zt, sizeof zt, off_t{vok::layout::kZoneTableSector} * 512);
    const uint32_t z = vok::Decode_Zone_Table(zt).normal_start;
    uint8_t sector[512];
    for (uint32_t age = 0; age < files && age < count; age++) {
        pread(fd, sector, sizeof sector, off_t{z + 100 * (vok::layout::kListEntries - age)} * 512);
    }
    close(fd);
}

void BM_List(benchmark::State &st) {
    const bool lookup = st.range(0) == 1;
    const bool system = st.range(1) == 0;
    const char *name = lookup ? "lookup" : "list";
    static uint32_t put = 0;
    const uint32_t count = lookup ? 12000 : 10000;
    if (put != count) {
        Put_List(count);
        put = count;
    }
    for (auto _ : st) {
        Drop_Caches();
        const auto t = Clock::now();
        if (!system) {
            Read_List_Region(g_list_root);
            // A listing also reads the first GOP header of each file it
            // shows (at most 500, the newest): the plain way, one read each.
            if (!lookup) Read_First_Gops(g_list_root, count, 500);
            Record(st, name, false, Seconds_Since(t));
            continue;
        }
        // In process, so that the process start is not counted.
        setenv("VOK_ROOT", g_list_root.c_str(), 1);
        if (lookup) {
            if (Quiet([] { return Find_File_Start(1, "R99_absent"); }) != 0) {
                st.SkipWithError("absent name found");
            }
        } else {
            // What vokctl list does: count, then read the list.
            const uint32_t n = Quiet([] { return Get_File_List(1); });
            static char names[500][40];
            static ListItem items[500];
            static uint32_t slots[500];
            if (Quiet([&] { return Read_File_List(1, n, names, items, slots); }) != n || n == 0) {
                st.SkipWithError("list read short");
            }
        }
        Record(st, name, true, Seconds_Since(t));
    }
}

// ---------------------------------------------------------------------------
// Format: against a plain replay of its own writes and flushes (the same
// bytes at the same positions, flushed at the same points: its crash-safe
// order stays, the records blanked and flushed first and written last, so
// that an interrupted format is refused); and, as a figure, against its
// regions written once, sequentially, with one flush. Each iteration runs
// the three in turn.

std::string g_format_root;
std::vector<std::pair<uint64_t, size_t>> g_writes_format;  // Fs_Format's log

void BM_Format(benchmark::State &st) {
    setenv("VOK_ROOT", g_format_root.c_str(), 1);
    static std::vector<uint8_t> zeros(1u << 20, 0);
    for (auto _ : st) {
        Drop_Caches();
        Start_Write_Log();
        auto t = Clock::now();
        const bool ok = Quiet([] { return Fs_Format(40, 20, 30, 10, 0); });
        sync();
        const double format = Seconds_Since(t);
        g_log_writes = false;
        st.SetIterationTime(format);
        Keep("format", true, format);
        if (!ok) st.SkipWithError("format failed");
        g_writes_format = g_writes;

        Drop_Caches();
        t = Clock::now();
        const bool replayed = Replay(Image(g_format_root), g_writes_format);
        sync();
        Keep("format", false, Seconds_Since(t));
        if (!replayed) st.SkipWithError("plain write failed");

        // Its regions, merged, written once with one flush.
        std::vector<std::pair<uint64_t, size_t>> w;
        for (auto &e : g_writes_format) {
            if (e.second > 0) w.push_back(e);
        }
        std::sort(w.begin(), w.end());
        std::vector<std::pair<uint64_t, uint64_t>> extents;
        for (auto &[pos, len] : w) {
            if (!extents.empty() && pos <= extents.back().second) {
                extents.back().second = std::max(extents.back().second, pos + len);
            } else {
                extents.emplace_back(pos, pos + len);
            }
        }
        Drop_Caches();
        const int fd = open(Image(g_format_root).c_str(), O_RDWR);
        t = Clock::now();
        for (auto &[from, to] : extents) {
            for (uint64_t at = from; at < to;) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), to - at));
                pwrite(fd, zeros.data(), n, static_cast<off_t>(at));
                at += n;
            }
        }
        fdatasync(fd);
        sync();
        Keep("format/once", false, Seconds_Since(t));
        close(fd);
    }
}

// ---------------------------------------------------------------------------
// Start-up: T_Check and T_Init(4, 1, ...) on a card whose four streams
// wrapped, against the reads the position search needs at least: the zone
// table, each block index up to the end mark behind its newest entry (one
// read), and every header of the walk from the newest index entry to the
// chain end. Timed on a 32 GiB card image; its transfers also priced on a
// modelled SD card; its reads counted on cards of 4 to 32 GiB.

constexpr uint32_t kStartGop = 2048;  // sectors per fabricated GOP (1 MiB)

// A card with four wrapped streams, and the least its start reads.
struct StartCard {
    std::string root;
    uint64_t gib = 0;
    long min_reads = 0;
    uint64_t min_bytes = 0;
    std::vector<std::pair<uint32_t, uint32_t>>
        min_extents;  // sector, sectors: what the least reads
};
StartCard g_start;

// Lays down the four wrapped streams: lap 1 (wrap 0) GOPs over the whole
// zone, lap 2 (wrap 1) from the zone start into the chunk of 200,000
// sectors at 60% of the zone, 50 GOPs into it (a chunk holds 97 or 98),
// its chain end there, block-index entries for lap 2's chunks and the end
// mark behind them; lap 1's entries of the chunks lap 2 has not reached
// stay behind the end mark, as the recorder leaves them. The newest GOP
// lies as far into its chunk on every card, so that what the start-up
// reads on cards of different sizes differs only by what grows with the
// card.
StartCard Fabricate_Wrapped(const std::string &root, uint64_t gib) {
    StartCard card;
    card.root = root;
    card.gib = gib;
    const int fd = open(Image(root).c_str(), O_RDWR);
    uint8_t zt[vok::ZoneTable::kSize];
    pread(fd, zt, sizeof zt, off_t{vok::layout::kZoneTableSector} * 512);
    const vok::ZoneTable t = vok::Decode_Zone_Table(zt);
    card.min_extents.emplace_back(vok::layout::kZoneTableSector, 1);
    for (uint8_t m = 0; m < 4; m++) {
        const uint32_t z = vok::Zone_Table_Start(t, m), stop = vok::Zone_Table_Stop(t, m);
        uint32_t prev = 0;
        auto put = [&](uint32_t p, uint32_t n, uint8_t wrap, uint32_t list) {
            vok::GopHeader h{};
            h.start_code = vok::kStartCodeBase + 3;
            h.p_pos = prev;
            h.c_pos = p;
            h.n_pos = n;
            h.wrap = wrap;
            h.list = list;
            h.data_size = kStartGop * 512 - 100;
            uint8_t b[vok::GopHeader::kSize];
            vok::Encode_Gop_Header(h, b);
            pwrite(fd, b, sizeof b, off_t{p} * 512);
            prev = p;
        };
        auto put_index = [&](uint32_t slot, uint32_t pos) {
            uint8_t b[vok::BlockIndexEntry::kSize];
            vok::Encode_Block_Index({vok::kBlockIndexMarker, pos, 0}, b);
            pwrite(fd, b, sizeof b, off_t{vok::layout::Block_Index_Base(m) + slot} * 512);
        };
        // The first GOP of each chunk of 200,000 sectors from p0 on.
        auto chunk_first = [&](uint32_t c) {
            return z + ((c * vok::layout::kIndexChunk + kStartGop - 1) / kStartGop) * kStartGop;
        };
        uint32_t last1 = z;
        for (uint32_t p = z; p + kStartGop < stop; p += kStartGop) last1 = p;
        const uint32_t all_chunks = (last1 - z) / vok::layout::kIndexChunk + 1;
        const uint32_t chunks = all_chunks * 6 / 10 + 1;  // lap 2's
        const uint32_t end2 = chunk_first(chunks - 1) + 50 * kStartGop;
        for (uint32_t p = end2; p <= last1; p += kStartGop)
            put(p, p == last1 ? z : p + kStartGop, 0, 40);
        for (uint32_t c = 0; c < all_chunks; c++) put_index(c, chunk_first(c));  // lap 1's
        prev = last1;
        for (uint32_t p = z; p < end2; p += kStartGop) put(p, p + kStartGop, 1, 80);
        std::array<uint8_t, 48> zero{};
        pwrite(fd, zero.data(), zero.size(), off_t{end2} * 512);
        // Lap 2's entries, then the end mark.
        for (uint32_t c = 0; c < chunks; c++) put_index(c, chunk_first(c));
        pwrite(fd, zero.data(), vok::BlockIndexEntry::kSize,
               off_t{vok::layout::Block_Index_Base(m) + chunks} * 512);
        // The least: the index up to its end mark in one read, each header
        // from the newest entry to the chain end (the blank included).
        card.min_extents.emplace_back(vok::layout::Block_Index_Base(m), chunks + 1);
        for (uint32_t p = chunk_first(chunks - 1); p <= end2; p += kStartGop) {
            card.min_extents.emplace_back(p, 1);
        }
    }
    close(fd);
    for (auto &[sector, n] : card.min_extents) {
        card.min_reads++;
        card.min_bytes += n == 1 ? 48 : uint64_t{n} * 512;
    }
    return card;
}

// The transfers of one start-up (T_Check, T_Init(4, 1, ...), Free_T_Edata)
// on the card under root, counted; false when it failed.
struct StartCost {
    long reads = 0, writes = 0;
    uint64_t bytes = 0;
};
bool Start_Once(const std::string &root, StartCost *cost) {
    setenv("VOK_ROOT", root.c_str(), 1);
    g_reads = 0;
    g_read_bytes = 0;
    g_card_writes = 0;
    g_card_write_bytes = 0;
    const bool ok = Quiet([] { return T_Check() && T_Init(4, 1, 2u << 20); });
    *cost = {g_reads, g_card_writes, g_read_bytes + g_card_write_bytes};
    Quiet(Free_T_Edata);
    return ok;
}

StartCost g_start_cost;

// Each iteration: the start-up, then the least reads, plain.
void BM_Startup(benchmark::State &st) {
    static std::vector<uint8_t> buf(size_t{vok::layout::kBlockIndexSectors} * 512);
    for (auto _ : st) {
        Drop_Caches();
        auto t = Clock::now();
        const bool ok = Start_Once(g_start.root, &g_start_cost);
        const double start = Seconds_Since(t);
        st.SetIterationTime(start);
        Keep("startup", true, start);
        if (!ok) st.SkipWithError("T_Init failed");

        Drop_Caches();
        const int fd = open(Image(g_start.root).c_str(), O_RDONLY);
        t = Clock::now();
        for (auto &[sector, n] : g_start.min_extents) {
            pread(fd, buf.data(), n == 1 ? 48 : size_t{n} * 512, off_t{sector} * 512);
        }
        Keep("startup", false, Seconds_Since(t));
        close(fd);
    }
    st.counters["reads"] = static_cast<double>(g_start_cost.reads);
}

// The card image's pages out of the page cache (written back first): the
// card is read cold, while the programs' own files stay cached. (Dropping
// every cache made vokexport load its own code and libraries from the
// disk again in each timed pass, which the plain copy, a fork of the
// bench, never does: 80 ms became 105 ms, give or take 18%.)
void Evict_Card(const std::string &root) {
    sync();
    const int fd = open(Image(root).c_str(), O_RDONLY);
    if (fd < 0) return;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

// ---------------------------------------------------------------------------
// Export: vokexport of the long file against what an export must do at
// least, read the file's bytes from the card and write them to files: one
// sequential read of its sectors in 1 MiB reads, each written on into a
// file (neither side flushes its files; each side's output is removed
// untimed right after its pass). vokexport is timed from its fork to its
// exit, its exec and start-up included; the plain copy both within the
// bench's own process (its buffer warm) and in a process of its own (fork
// to exit, a fresh buffer), and the faster of the two is the limit. The
// passes alternate, the median of three with the card cold each
// (Evict_Card); and the peak resident size of vokexport. The export goes
// into out/NAME, the plain copy into out/plain.
int Export_Bench(const std::string &root, const char *vokexport, const char *out) {
    Find_Long_File(root);
    if (g_long_start == 0 || g_long_end <= g_long_start) {
        std::fprintf(stderr, "vok_bench: %s not on the card under %s\n", kLongFile, root.c_str());
        return 1;
    }
    std::vector<double> tool, plain, in_process;
    int status = 0;
    long rss_kib = 0;
    for (int pass = 0; pass < 3; pass++) {
        // The export before is removed untimed: --force would delete it
        // inside the timed run.
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(out) / kLongFile, ec);
        Evict_Card(root);
        const auto t = Clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execl(vokexport, vokexport, kLongFile, "--out", out, "--force",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        rusage ru{};
        wait4(pid, &status, 0, &ru);
        tool.push_back(Seconds_Since(t));
        // Removed untimed at once, as the plain copy's file is: neither
        // side's output is flushed to the disk by the next pass's drop of
        // the caches, nor freed during the other side's timed pass.
        std::filesystem::remove_all(std::filesystem::path(out) / kLongFile, ec);
        rss_kib = std::max(rss_kib, ru.ru_maxrss);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) break;
        Evict_Card(root);
        plain.push_back(Read_And_Write_Process(root, std::string(out) + "/plain"));
        Evict_Card(root);
        in_process.push_back(Read_And_Write(root, std::string(out) + "/plain"));
    }
    if (std::find(plain.begin(), plain.end(), -1.0) != plain.end()) {
        std::printf("bench export: failed (the plain copy failed)\n");
        return 1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("bench export: failed (vokexport exit %d)\n", WEXITSTATUS(status));
        return 1;
    }
    const double mib = static_cast<double>(uint64_t{g_long_end - g_long_start} * 512) / (1 << 20);
    // The line's limit is the faster of the two plain copies.
    const double limit = std::min(Median(plain), Median(in_process));
    std::printf(
        "export: vokexport %.1f ms; the file's %.0f MiB read from the card and written to a "
        "file: %.1f ms within the bench's process (its buffer in use already), %.1f ms by a "
        "process of its own (fork to exit, a fresh buffer); the faster is the limit\n",
        Median(tool) * 1e3, mib, Median(in_process) * 1e3, Median(plain) * 1e3);
    std::string passes;
    for (size_t i = 0; i < tool.size() && i < in_process.size() && i < plain.size(); i++) {
        char b[48];
        std::snprintf(b, sizeof b, " %.0f/%.0f/%.0f", tool[i] * 1e3, in_process[i] * 1e3,
                      plain[i] * 1e3);
        passes += b;
    }
    std::printf("export passes, vokexport/within/own process ms:%s\n", passes.c_str());
    const double r = limit / Median(tool);
    std::printf("bench export: ratio %.2f, target >= 0.8, %s\n", r, r >= 0.8 ? "met" : "missed");
    // vokexport sizes T_Edata at the least GOP limit T_Init takes and
    // never touches it (it reads through reader handles), so none of it is
    // resident: the whole peak counts against the 8 MiB.
    const double m = static_cast<double>(rss_kib) / 1024.0 / 8.0;
    std::printf(
        "bench memory_export: ratio %.2f, target <= 1.00, %s (peak RSS of vokexport %ld KiB, "
        "T_Edata included, against 8 MiB)\n",
        m, m <= 1.0 ? "met" : "missed", rss_kib);
    return 0;
}

// Card reads of the start-up by phase, counted in a pass of its own:
// T_Check, the position search of each stream (its zone table, index and
// header reads), and the recovery of the newest entries.
std::string Startup_Phases() {
    setenv("VOK_ROOT", g_start.root.c_str(), 1);
    std::string out;
    char part[96];
    g_reads = 0;
    Quiet([] { return T_Check(); });
    std::snprintf(part, sizeof part, "T_Check %ld", g_reads);
    out += part;
    long searches = 0;
    for (uint8_t m = 0; m < 4; m++) {
        vok::GopHeader h{};
        g_reads = 0;
        Quiet([&] { return vok::Get_Last_Pos(m, &h); });
        searches += g_reads;
        std::snprintf(part, sizeof part, ", position search of stream %d %ld", m, g_reads);
        out += part;
    }
    g_reads = 0;
    Quiet([] { return T_Init(4, 1, 2u << 20); });
    const long init = g_reads;
    Quiet(Free_T_Edata);
    std::snprintf(part, sizeof part, ", recovery %ld (T_Init %ld)", init - searches, init);
    return out + part;
}

void Line(const char *name, double ratio, const char *target, bool met) {
    std::printf("bench %s: ratio %.2f, target %s, %s\n", name, ratio, target,
                met ? "met" : "missed");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: vok_bench WORKDIR VOKCTL [benchmark flags]\n");
        return 2;
    }
    if (std::strcmp(argv[1], "--memory") == 0 && argc == 4) {
        // Apart from the timed run, while this process is still small: a
        // forked child counts its parent's pages until it execs.
        int status = 0;
        const long rss_kib = Run_Vokctl(argv[2], {"read", kLongFile}, &status, argv[3]);
        const long edata_kib = (vok::kMaxEdataSize + 68) / 1024;  // read's T_Edata
        const double r = static_cast<double>(rss_kib - edata_kib) / 1024.0 / 8.0;
        std::printf(
            "bench memory_read: ratio %.2f, target <= 1.00, %s (peak RSS of vokctl read %ld KiB, "
            "less T_Edata %ld KiB, against 8 MiB; exit %d)\n",
            r, r <= 1.0 ? "met" : "missed", rss_kib, edata_kib, WEXITSTATUS(status));
        return 0;
    }
    if (std::strcmp(argv[1], "--export") == 0 && argc == 5) {
        return Export_Bench(argv[2], argv[3], argv[4]);
    }
    g_work = argv[1];
    g_vokctl = argv[2];
    argv[2] = argv[0];
    argc -= 2;
    argv += 2;
    g_ops = Counting_Ops();
    vok::Set_Card_Ops(&g_ops);
    g_payload.fill(0x3c);
    g_dropped = Drop_Caches();

    // The cards.
    g_record_root = Make_Root("record", 4, true);
    if (!Quiet([] { return Start_Engine() && Record_File(kLongFile, 1u << 20, kLongFileBytes); })) {
        std::fprintf(stderr, "recording the long file failed\n");
        return 1;
    }
    Find_Long_File(g_record_root);
    g_list_root = Make_Root("list", 4, true);
    // Formatted once untimed, so that no timed pass writes into holes of
    // the sparse image that the next finds filled.
    g_format_root = Make_Root("format", 4, true);
    g_start = Fabricate_Wrapped(Make_Root("start", 32, true), 32);
    // Reads of the start-up by card size, the 32 GiB card's included.
    std::vector<std::pair<StartCard, StartCost>> sizes;
    for (uint64_t gib : {4, 8, 16}) {
        const std::string name = "start" + std::to_string(gib);
        sizes.push_back({Fabricate_Wrapped(Make_Root(name.c_str(), gib, true), gib), {}});
    }
    sizes.push_back({g_start, {}});
    for (auto &[card, cost] : sizes) {
        if (!Start_Once(card.root, &cost)) {
            std::fprintf(stderr, "start-up on the %llu GiB card failed\n",
                         static_cast<unsigned long long>(card.gib));
            return 1;
        }
    }
    if (!Record_Warm_Up()) {
        std::fprintf(stderr, "the recording warm-up failed\n");
        return 1;
    }

    for (long gop : {64l << 10, 256l << 10, 1l << 20, 2l << 20}) {
        benchmark::RegisterBenchmark("record", BM_Record)
            ->Arg(gop)
            ->UseManualTime()
            ->Iterations(7)
            ->Unit(benchmark::kMillisecond);
    }
    for (int side : {0, 1}) {
        benchmark::RegisterBenchmark("playback", BM_Playback)
            ->Arg(side)
            ->UseManualTime()
            ->Iterations(5)
            ->Unit(benchmark::kMillisecond);
    }
    for (int what : {0, 1}) {
        for (int side : {0, 1}) {
            benchmark::RegisterBenchmark(what ? "lookup" : "list", BM_List)
                ->Args({what, side})
                ->UseManualTime()
                ->Iterations(10)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RegisterBenchmark("format", BM_Format)
        ->UseManualTime()
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("startup", BM_Startup)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("caches: %s\n",
                g_dropped
                    ? "dropped before every timed pass (echo 3 > /proc/sys/vm/drop_caches)"
                    : "NOT dropped (no permission): card-image reads come from the page cache");
    for (auto &[name, p] : g_pairs) {
        if (name.rfind("record_", 0) == 0) {
            if (name.find('/') != std::string::npos) continue;
            const Pair &one = g_pairs[name + "/one_flush"];
            std::printf(
                "%s: T_Enc %.1f ms, plain writer %.1f ms with the same writes and flushes, "
                "%.1f ms with one flush per GOP (ratio %.2f), per 64 MiB\n",
                name.c_str(), p.System() * 1e3, p.Limit() * 1e3, one.Limit() * 1e3,
                one.Limit() / p.System());
            std::string pairs;
            for (size_t i = 0; i < p.system.size() && i < p.limit.size(); i++) {
                char b[48];
                std::snprintf(b, sizeof b, " %.0f/%.0f", p.system[i] * 1e3, p.limit[i] * 1e3);
                pairs += b;
            }
            std::printf("%s passes, T_Enc/replay ms:%s\n", name.c_str(), pairs.c_str());
            const double r = p.Paired();  // throughput ratio, pass by pass
            Line(name.c_str(), r, ">= 0.95", r >= 0.95);
        }
    }
    {
        const Pair &p = g_pairs["playback"];
        std::printf("playback: T_PB_Read %.1f ms, sequential read %.1f ms for 256 MiB\n",
                    p.System() * 1e3, p.Limit() * 1e3);
        const double r = p.Limit() / p.System();
        Line("playback", r, ">= 0.9", r >= 0.9);
    }
    // vokexport: scripts/bench.sh runs vok_bench --export for its line.
    for (const char *n : {"list", "lookup"}) {
        const Pair &p = g_pairs[n];
        std::printf("%s: %.2f ms, list region read once %.2f ms\n", n, p.System() * 1e3,
                    p.Limit() * 1e3);
        const double r = p.System() / p.Limit();
        Line(n, r, "<= 1.5", r <= 1.5);
    }
    {
        const Pair &p = g_pairs["format"];
        std::printf(
            "format: Fs_Format %.1f ms, its own %zu writes and %ld flushes replayed %.1f ms, "
            "its regions written once with one flush %.1f ms\n",
            p.System() * 1e3,
            g_writes_format.size() - static_cast<size_t>(Flushes(g_writes_format)),
            Flushes(g_writes_format), p.Limit() * 1e3, g_pairs["format/once"].Limit() * 1e3);
        const double r = 1.0 / p.Paired();  // time ratio, pass by pass
        Line("format", r, "<= 1.2", r <= 1.2);
    }
    {
        const Pair &p = g_pairs["startup"];
        const StartCost &c = g_start_cost;
        std::printf("startup reads: %s\n", Startup_Phases().c_str());
        std::printf(
            "startup: T_Check and T_Init(4, 1, ...) on the 32 GiB card, four wrapped streams: "
            "%ld reads, %ld writes, %.1f ms; the least reads, %ld, plain: %.1f ms\n",
            c.reads, c.writes, p.System() * 1e3, g_start.min_reads, p.Limit() * 1e3);
        const double r = static_cast<double>(c.reads) / static_cast<double>(g_start.min_reads);
        Line("startup", r, "<= 2.0", r <= 2.0);
        // The modelled SD card.
        const double sd = Sd_Ms(c.reads + c.writes, c.bytes);
        std::printf(
            "startup on a modelled SD card (%.1f ms per transfer plus its bytes at %.0f MB/s): "
            "%ld transfers, %llu bytes, %.1f ms (the least reads %.1f ms)\n",
            kSdAccessMs, kSdBytesPerSecond / 1e6, c.reads + c.writes,
            static_cast<unsigned long long>(c.bytes), sd,
            Sd_Ms(g_start.min_reads, g_start.min_bytes));
        std::printf("bench startup_sd: ratio %.2f, target <= 1.00, %s (%.1f ms against 300 ms)\n",
                    sd / 300.0, sd <= 300.0 ? "met" : "missed", sd);
        // Flat from 4 to 32 GiB.
        std::string line;
        long fewest = 0, most = 0;
        for (auto &[card, cost] : sizes) {
            char part[96];
            std::snprintf(part, sizeof part, "%s%llu GiB %ld (least %ld)", line.empty() ? "" : ", ",
                          static_cast<unsigned long long>(card.gib), cost.reads, card.min_reads);
            line += part;
            fewest = fewest == 0 ? cost.reads : std::min(fewest, cost.reads);
            most = std::max(most, cost.reads);
        }
        std::printf("startup reads by card size: %s\n", line.c_str());
        const double f = static_cast<double>(most) / static_cast<double>(fewest);
        std::printf(
            "bench startup_flat: ratio %.2f, target <= 1.10, %s (most against fewest reads, "
            "4 to 32 GiB)\n",
            f, f <= 1.1 ? "met" : "missed");
    }
    return 0;
}
