// Benchmarks of VOK against the card's own limit, side by side in one run
// on the same card image: recording, playback, start-up, listing and
// lookup, format, and the memory of a playback. Each pair is timed with
// Google Benchmark (manual time, page cache dropped before every timed
// pass where the machine lets us); at the end one line per figure:
//   bench NAME: ratio R, target T, met|missed|info
// Each side's figure is the median of its passes: the work disk is shared,
// and a single pass may wait on another process's writeback.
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

#include "vok/card.h"
#include "vok/coding.h"
#include "vok/engine.h"
#include "vok/io.h"
#include "vok/layout.h"
#include "vok/reader.h"
#include "vok/records.h"
#include "vok/stream_state.h"
#include "vok/vok.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string g_work;
std::string g_vokctl;
bool g_dropped = false;  // whether caches could be dropped

double Seconds_Since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Writes back dirty pages and drops the page cache: both sides then read
// from the disk under the image. False where that is not allowed.
bool Drop_Caches() {
    sync();
    FILE *f = std::fopen("/proc/sys/vm/drop_caches", "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs("3\n", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

// ---------------------------------------------------------------------------
// Card reads counted on their way to the Linux backend.

long g_reads = 0;
long Counting_Read(int h, uint64_t pos, void *buf, size_t len) {
    g_reads++;
    return vok::Linux_Card_Ops().read_at(h, pos, buf, len);
}
// The writes and flushes of the system side, in order, when logged: a
// flush is logged as length 0.
std::vector<std::pair<uint64_t, size_t>> g_writes;
bool g_log_writes = false;
long Logging_Write(int h, uint64_t pos, const void *buf, size_t len) {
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
// the same bytes at the same positions, flushed at the same points. False
// when a write did not go through.
bool Replay(const std::string &image, const std::vector<std::pair<uint64_t, size_t>> &log) {
    static std::vector<uint8_t> buf;
    size_t most = 0;
    for (auto &w : log) most = std::max(most, w.second);
    if (buf.size() < most) buf.assign(most, 0x5a);
    const int fd = open(image.c_str(), O_RDWR);
    bool ok = fd >= 0;
    for (auto &[pos, len] : log) {
        if (len == 0) {
            fdatasync(fd);
        } else if (pwrite(fd, buf.data(), len, static_cast<off_t>(pos)) != static_cast<ssize_t>(len)) {
            ok = false;
        }
    }
    if (fd >= 0) close(fd);
    return ok;
}
vok::CardOps g_ops;

// Silences the library's lines around fn.
template <typename Fn>
auto Quiet(Fn fn) {
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    auto r = fn();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return r;
}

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

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Pair {
    std::vector<double> system, limit;  // seconds, one per pass
    double System() const { return Median(system); }
    double Limit() const { return Median(limit); }
};
std::map<std::string, Pair> g_pairs;

void Record(benchmark::State &st, const std::string &name, bool system, double s) {
    st.SetIterationTime(s);
    Pair &p = g_pairs[name];
    (system ? p.system : p.limit).push_back(s);
}

// ---------------------------------------------------------------------------
// Recording.

constexpr uint64_t kRecordBytes = 64ull << 20;
std::array<uint8_t, 1 << 20> g_payload;

// The engine start a camera does once per boot: the identity check and
// T_Init, whose position search reads the card. False when refused.
bool Start_Engine() {
    if (!T_Check()) return false;
    if (!T_Init(4, 0, (2u << 20) + (128u << 10))) return false;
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

// Sides: 0 the engine (its writes and flushes logged), 1 the plain writer
// replaying that log (same bytes, same positions, same flushes), 2 a plain
// writer with one flush per GOP: the GOP's write and its chain end, no
// header write and no flush between data and header. Side 2 shows what the
// engine's power-loss order costs (the data must be on the card before the
// header that points at it); the target is taken against side 1.
void BM_Record(benchmark::State &st) {
    const auto gop = static_cast<uint32_t>(st.range(0));
    const int side = static_cast<int>(st.range(1));
    const std::string name = "record_" + std::to_string(gop >> 10) + "k";
    setenv("VOK_ROOT", g_record_root.c_str(), 1);
    static std::vector<std::pair<uint32_t, uint32_t>> writes;
    static std::vector<std::pair<uint64_t, size_t>> log;
    static std::vector<uint8_t> buf;
    for (auto _ : st) {
        Drop_Caches();
        char file[40];
        std::snprintf(file, sizeof file, "R01_20260101_%06d", ++g_file_no);
        if (side == 0) {
            // The engine start, once per boot, is not part of recording a
            // file; its reads would be timed against no reads at all.
            if (!Quiet(Start_Engine)) st.SkipWithError("engine start failed");
            g_writes.clear();
            g_log_writes = true;
            const auto t = Clock::now();
            const bool ok = Quiet([&] { return Record_File(file, gop, kRecordBytes); });
            Record(st, name, true, Seconds_Since(t));
            g_log_writes = false;
            log = g_writes;
            if (!ok) st.SkipWithError("recording failed");
            const uint32_t start = Quiet([&] { return Find_File_Start(1, file); });
            writes = Gop_Writes(Image(g_record_root), start);
        } else if (side == 1) {
            const auto t = Clock::now();
            const bool ok = Replay(Image(g_record_root), log);
            Record(st, name, false, Seconds_Since(t));
            if (!ok) st.SkipWithError("plain write failed");
        } else {
            // Same GOP bytes at the same sectors, one flush per GOP.
            size_t most = 0;
            for (auto &w : writes) most = std::max<size_t>(most, w.second);
            buf.assign(most, 0x5a);
            const int fd = open(Image(g_record_root).c_str(), O_RDWR);
            const auto t = Clock::now();
            for (auto &w : writes) {
                if (pwrite(fd, buf.data(), w.second, off_t{w.first} * 512) !=
                    static_cast<ssize_t>(w.second)) {
                    st.SkipWithError("plain write failed");
                }
                fdatasync(fd);
            }
            Record(st, name + "/one_flush", false, Seconds_Since(t));
            close(fd);
        }
    }
    st.counters["MiB"] = static_cast<double>(kRecordBytes >> 20);
    st.counters["flushes"] = static_cast<double>(side == 2 ? writes.size() : Flushes(log));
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
                    const int rtn = T_PB_Read(&track, &f_type, &p_type, &size, packet.data(), &aux1);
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
// (list) or 12,000 (lookup) files; against one sequential read of the
// 10,000-sector list region.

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
        // Oldest first from the zone start, one file per 100 sectors.
        const uint32_t age = (count - 1 - s) % vok::layout::kListEntries;
        vok::Put_U32(region.data() + size_t{s} * 512 + vok::ListEntry::kStartPos,
                     z + 100 * (vok::layout::kListEntries - age));
    }
    pwrite(fd, region.data(), region.size(), off_t{vok::layout::List_Base(1)} * 512);
    vok::GopHeader h{};
    h.start_code = vok::kStartCodeBase;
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
// Format: against writing the same regions once, sequentially, one flush.

std::string g_format_root;
std::vector<std::pair<uint64_t, size_t>> g_writes_format;  // Fs_Format's log

// Sides: 0 Fs_Format (its writes and flushes logged), 1 its regions
// written once, sequentially, one flush (the target), 2 a plain replay of
// its writes and flushes (shows what its flushes cost: the records are
// blanked and flushed first and written last, for an interrupted format).
void BM_Format(benchmark::State &st) {
    const int side = static_cast<int>(st.range(0));
    const bool system = side == 0;
    setenv("VOK_ROOT", g_format_root.c_str(), 1);
    static std::vector<std::pair<uint64_t, uint64_t>> extents;  // merged writes
    static std::vector<std::pair<uint64_t, size_t>> log;
    for (auto _ : st) {
        Drop_Caches();
        if (side == 2) {
            const auto t = Clock::now();
            const bool ok = Replay(Image(g_format_root), log);
            sync();
            Record(st, "format/replay", false, Seconds_Since(t));
            if (!ok) st.SkipWithError("plain write failed");
        } else if (system) {
            g_writes.clear();
            g_log_writes = true;
            const auto t = Clock::now();
            const bool ok = Quiet([] { return Fs_Format(40, 20, 30, 10, 0); });
            sync();
            Record(st, "format", true, Seconds_Since(t));
            g_log_writes = false;
            if (!ok) st.SkipWithError("format failed");
            log = g_writes;
            g_writes_format = log;
            std::vector<std::pair<uint64_t, size_t>> w;
            for (auto &e : g_writes) {
                if (e.second > 0) w.push_back(e);
            }
            std::sort(w.begin(), w.end());
            extents.clear();
            for (auto &[pos, len] : w) {
                if (!extents.empty() && pos <= extents.back().second) {
                    extents.back().second = std::max(extents.back().second, pos + len);
                } else {
                    extents.emplace_back(pos, pos + len);
                }
            }
        } else {
            static std::vector<uint8_t> zeros(1u << 20, 0);
            const int fd = open(Image(g_format_root).c_str(), O_RDWR);
            const auto t = Clock::now();
            for (auto &[from, to] : extents) {
                for (uint64_t at = from; at < to;) {
                    const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), to - at));
                    pwrite(fd, zeros.data(), n, static_cast<off_t>(at));
                    at += n;
                }
            }
            fdatasync(fd);
            sync();
            Record(st, "format", false, Seconds_Since(t));
            close(fd);
        }
    }
}

// ---------------------------------------------------------------------------
// Start-up: T_Init(4, 1, ...) on a 32 GiB card whose four streams wrapped,
// against the reads the position search needs at least: the zone table,
// each block index (one read of its entries), and every header of the walk
// from the newest index entry to the chain end.

std::string g_start_root;
constexpr uint32_t kStartGop = 2048;  // sectors per fabricated GOP (1 MiB)
long g_min_reads = 0;
std::vector<uint32_t> g_min_headers;  // sectors the minimum reads
// The minimum under the index rule the search keeps: an entry whose
// position is not above the event zone's start ends the scan, and slot 0
// of the event stream's index holds its zone start (the GOP written there,
// at the start and after every wrap), so its walk starts at the zone start.
long g_min_rule_reads = 0;

// Lays down the four wrapped streams: lap 1 (wrap 0) GOPs over the whole
// zone, lap 2 (wrap 1) from the zone start to 60% of the zone, its chain
// end there, block-index entries for lap 2's chunks.
void Fabricate_Wrapped() {
    const int fd = open(Image(g_start_root).c_str(), O_RDWR);
    uint8_t zt[vok::ZoneTable::kSize];
    pread(fd, zt, sizeof zt, off_t{vok::layout::kZoneTableSector} * 512);
    const vok::ZoneTable t = vok::Decode_Zone_Table(zt);
    g_min_reads = 1;
    g_min_rule_reads = 1;
    g_min_headers.clear();
    for (uint8_t m = 0; m < 4; m++) {
        const uint32_t z = vok::Zone_Table_Start(t, m), stop = vok::Zone_Table_Stop(t, m);
        const uint32_t end2 = z + static_cast<uint32_t>((uint64_t{stop - z} * 6 / 10) / kStartGop * kStartGop);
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
        uint32_t last1 = z;
        for (uint32_t p = z; p + kStartGop < stop; p += kStartGop) last1 = p;
        for (uint32_t p = end2; p <= last1; p += kStartGop) put(p, p == last1 ? z : p + kStartGop, 0, 40);
        prev = last1;
        for (uint32_t p = z; p < end2; p += kStartGop) put(p, p + kStartGop, 1, 80);
        std::array<uint8_t, 48> zero{};
        pwrite(fd, zero.data(), zero.size(), off_t{end2} * 512);
        // Block index: one entry per chunk lap 2 opened, then a blank one.
        const uint32_t chunks = (end2 - kStartGop - z) / vok::layout::kIndexChunk + 1;
        uint32_t newest_entry = z;
        for (uint32_t c = 0; c < chunks; c++) {
            const uint32_t first = z + ((c * vok::layout::kIndexChunk + kStartGop - 1) / kStartGop) * kStartGop;
            uint8_t b[vok::BlockIndexEntry::kSize];
            vok::Encode_Block_Index({vok::kBlockIndexMarker, first, 0}, b);
            pwrite(fd, b, sizeof b, off_t{vok::layout::Block_Index_Base(m) + c} * 512);
            newest_entry = first;
        }
        pwrite(fd, zero.data(), vok::BlockIndexEntry::kSize,
               off_t{vok::layout::Block_Index_Base(m) + chunks} * 512);
        // Minimum: one read of the index, each header from the newest
        // entry to the chain end (the blank included).
        g_min_reads += 1;
        for (uint32_t p = newest_entry; p <= end2; p += kStartGop) {
            g_min_headers.push_back(p);
            g_min_reads++;
        }
        const uint32_t rule_start = m == 0 ? z : newest_entry;
        g_min_rule_reads += 1 + (end2 - rule_start) / kStartGop + 1;
        g_min_headers.push_back(vok::layout::Block_Index_Base(m));
    }
    close(fd);
}

long g_init_reads = 0;

void BM_Startup(benchmark::State &st) {
    const bool system = st.range(0) == 0;
    setenv("VOK_ROOT", g_start_root.c_str(), 1);
    for (auto _ : st) {
        Drop_Caches();
        if (system) {
            g_reads = 0;
            const auto t = Clock::now();
            const bool ok = Quiet([] { return T_Check() && T_Init(4, 1, 2u << 20); });
            Record(st, "startup", true, Seconds_Since(t));
            g_init_reads = g_reads;
            Free_T_Edata();
            if (!ok) st.SkipWithError("T_Init failed");
        } else {
            const int fd = open(Image(g_start_root).c_str(), O_RDONLY);
            static std::vector<uint8_t> index(size_t{vok::layout::kBlockIndexSectors} * 512);
            const auto t = Clock::now();
            uint8_t b[512];
            pread(fd, b, sizeof b, off_t{vok::layout::kZoneTableSector} * 512);
            for (uint32_t p : g_min_headers) {
                if (p < vok::layout::kBlockIndexBase + 4 * vok::layout::kBlockIndexStride &&
                    p >= vok::layout::kBlockIndexBase) {
                    pread(fd, index.data(), index.size(), off_t{p} * 512);
                } else {
                    pread(fd, b, 48, off_t{p} * 512);
                }
            }
            Record(st, "startup", false, Seconds_Since(t));
            close(fd);
        }
    }
    st.counters["reads"] = static_cast<double>(system ? g_init_reads : g_min_reads);
}

// ---------------------------------------------------------------------------
// Export: vokexport of the long file against one sequential read of its
// sectors, each the median of three passes from a cold cache; and the peak
// resident size of vokexport. The export goes into out/NAME.
int Export_Bench(const std::string &root, const char *vokexport, const char *out) {
    Find_Long_File(root);
    if (g_long_start == 0 || g_long_end <= g_long_start) {
        std::fprintf(stderr, "vok_bench: %s not on the card under %s\n", kLongFile, root.c_str());
        return 1;
    }
    std::vector<double> tool, plain;
    int status = 0;
    long rss_kib = 0;
    for (int pass = 0; pass < 3; pass++) {
        // The export before is removed untimed: --force would delete it
        // inside the timed run.
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(out) / kLongFile, ec);
        Drop_Caches();
        const auto t = Clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execl(vokexport, vokexport, kLongFile, "--out", out, "--force", static_cast<char *>(nullptr));
            _exit(127);
        }
        rusage ru{};
        wait4(pid, &status, 0, &ru);
        tool.push_back(Seconds_Since(t));
        rss_kib = std::max(rss_kib, ru.ru_maxrss);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) break;
        Drop_Caches();
        plain.push_back(Sequential_Read(root));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("bench export: failed (vokexport exit %d)\n", WEXITSTATUS(status));
        return 1;
    }
    const double mib = static_cast<double>(uint64_t{g_long_end - g_long_start} * 512) / (1 << 20);
    std::printf("export: vokexport %.1f ms (it writes the %.0f MiB into its files as well), "
                "sequential read %.1f ms\n",
                Median(tool) * 1e3, mib, Median(plain) * 1e3);
    const double r = Median(plain) / Median(tool);
    std::printf("bench export: ratio %.2f, target >= 0.8, %s\n", r, r >= 0.8 ? "met" : "missed");
    // vokexport sizes T_Edata for the largest GOP (kMaxGopBytes in
    // vokexport/export.h) and clears all of it, so all of it is resident.
    const long edata_kib = (5119932 + 560) / 1024;
    const double m = static_cast<double>(rss_kib - edata_kib) / 1024.0 / 8.0;
    std::printf("bench memory_export: ratio %.2f, target <= 1.00, %s (peak RSS of vokexport %ld KiB, "
                "less T_Edata %ld KiB, against 8 MiB)\n",
                m, m <= 1.0 ? "met" : "missed", rss_kib, edata_kib);
    return 0;
}

// Card reads of the start-up by phase, counted in a pass of its own:
// T_Check, the position search of each stream (its zone table, index and
// header reads), and the recovery of the newest entries.
std::string Startup_Phases() {
    setenv("VOK_ROOT", g_start_root.c_str(), 1);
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
    std::printf("bench %s: ratio %.2f, target %s, %s\n", name, ratio, target, met ? "met" : "missed");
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
        std::printf("bench memory_read: ratio %.2f, target <= 1.00, %s (peak RSS of vokctl read %ld KiB, "
                    "less T_Edata %ld KiB, against 8 MiB; exit %d)\n",
                    r, r <= 1.0 ? "met" : "missed", rss_kib, edata_kib, WEXITSTATUS(status));
        return 0;
    }
    if (std::strcmp(argv[1], "--export") == 0 && argc == 5) {
        g_dropped = Drop_Caches();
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
    g_format_root = Make_Root("format", 4, false);
    g_start_root = Make_Root("start", 32, true);
    Fabricate_Wrapped();

    for (long gop : {64l << 10, 256l << 10, 1l << 20, 2l << 20}) {
        for (int side : {0, 1, 2}) {
            benchmark::RegisterBenchmark("record", BM_Record)
                ->Args({gop, side})->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
        }
    }
    for (int side : {0, 1}) {
        benchmark::RegisterBenchmark("playback", BM_Playback)
            ->Arg(side)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
    }
    for (int what : {0, 1}) {
        for (int side : {0, 1}) {
            benchmark::RegisterBenchmark(what ? "lookup" : "list", BM_List)
                ->Args({what, side})->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
        }
    }
    for (int side : {0, 1, 2}) {
        benchmark::RegisterBenchmark("format", BM_Format)
            ->Arg(side)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    }
    for (int side : {0, 1}) {
        benchmark::RegisterBenchmark("startup", BM_Startup)
            ->Arg(side)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("caches: %s\n", g_dropped ? "dropped before every timed pass (echo 3 > /proc/sys/vm/drop_caches)"
                                         : "NOT dropped (no permission): card-image reads come from the page cache");
    for (auto &[name, p] : g_pairs) {
        if (name.rfind("record_", 0) == 0) {
            if (name.find('/') != std::string::npos) continue;
            const Pair &one = g_pairs[name + "/one_flush"];
            std::printf("%s: T_Enc %.1f ms, plain writer %.1f ms with the same writes and flushes, "
                        "%.1f ms with one flush per GOP (ratio %.2f), per 64 MiB\n",
                        name.c_str(), p.System() * 1e3, p.Limit() * 1e3, one.Limit() * 1e3,
                        one.Limit() / p.System());
            const double r = p.Limit() / p.System();  // throughput ratio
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
        std::printf("format: Fs_Format %.1f ms, its regions written once %.1f ms, its own writes "
                    "and %ld flushes replayed %.1f ms\n",
                    p.System() * 1e3, p.Limit() * 1e3, Flushes(g_writes_format),
                    g_pairs["format/replay"].Limit() * 1e3);
        const double r = p.System() / p.Limit();
        Line("format", r, "<= 1.2", r <= 1.2);
    }
    {
        const Pair &p = g_pairs["startup"];
        std::printf("startup reads: %s\n", Startup_Phases().c_str());
        std::printf("startup: the index rule (an entry not above the event zone's start ends the "
                    "scan) makes stream 0 walk from its zone start: %ld reads at least under it\n",
                    g_min_rule_reads);
        std::printf("bench startup: ratio %.2f, target none, info (card reads %ld vs %ld at least; "
                    "%.1f ms vs %.1f ms)\n",
                    static_cast<double>(g_init_reads) / static_cast<double>(g_min_reads), g_init_reads,
                    g_min_reads, p.System() * 1e3, p.Limit() * 1e3);
    }
    return 0;
}
