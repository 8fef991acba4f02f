/*
 * Keeps a running count of files and bytes and rewrites one terminal line from it. Progress_Start
 * resets the shared Progress and must come first, since the rate is measured from its start time.
 * Progress_Bytes and Progress_File_Done then add to the counts and reach the screen through Draw,
 * which formats with Progress_Text. Progress_Clear blanks the line and marks it as gone, so a
 * later update draws it afresh.
 */
#include "progress.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace vokexport {
namespace {

constexpr double kRedrawSeconds = 0.25;
constexpr unsigned kMaxLine = 160;

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Bytes in the unit that suits the larger figure: "1.2 of 35.0 GB".
void Bytes_Text(char *buf, unsigned cap, uint64_t done, uint64_t total) {
    // The larger figure picks one unit for both, so 500000000 of 2000000000 bytes reads "0.5 of
    // 2.0 GB", not a mix of MB and GB.
    const uint64_t larger = done > total ? done : total;
    const double unit = larger >= 1000000000ULL ? 1e9 : 1e6;
    const char *name = unit == 1e9 ? "GB" : "MB";
    if (total > 0) {
        std::snprintf(buf, cap, "%.1f of %.1f %s", static_cast<double>(done) / unit,
                      static_cast<double>(total) / unit, name);
    } else {
        std::snprintf(buf, cap, "%.1f %s", static_cast<double>(done) / unit, name);
    }
}

void Draw(Progress &p) {
    if (p.to == nullptr) return;
    std::array<char, kMaxLine + 1> line{};
    Progress_Text(line.data(), static_cast<unsigned>(line.size()), p.files_done, p.files_total,
                  p.bytes_done, p.bytes_total, Now() - p.started);
    // Never as wide as the terminal: a line that wraps cannot be rewritten.
    unsigned n = static_cast<unsigned>(std::strlen(line.data()));
    const unsigned room = p.columns > 1 ? p.columns - 1 : 1;
    if (n > room) n = room;
    std::fputc('\r', p.to);
    std::fwrite(line.data(), 1, n, p.to);
    // A shorter line would leave the tail of the previous one on screen, so spaces cover it: after
    // 60 characters, a line of 55 gets 5. The second pass puts the cursor back at the end of the
    // text.
    for (unsigned i = n; i < p.drawn_chars; i++) std::fputc(' ', p.to);
    if (p.drawn_chars > n) {
        std::fputc('\r', p.to);
        std::fwrite(line.data(), 1, n, p.to);
    }
    std::fflush(p.to);
    p.drawn_chars = n;
    p.drawn_at = Now();
}

}  // namespace

bool Progress_Wanted() { return isatty(STDERR_FILENO) == 1; }

void Progress_Text(char *buf, unsigned cap, uint32_t files_done, uint32_t files_total,
                   uint64_t bytes_done, uint64_t bytes_total, double elapsed) {
    if (buf == nullptr || cap == 0) return;
    char bytes[64];
    Bytes_Text(bytes, sizeof bytes, bytes_done, bytes_total);
    int at = std::snprintf(buf, cap, "vokexport: %u/%u files, %s", files_done, files_total, bytes);
    // snprintf returns the length it wanted, not what it stored; going on after a cut would point
    // buf + at past the buffer and wrap the unsigned cap - at.
    if (at < 0 || static_cast<unsigned>(at) >= cap) return;
    if (elapsed < 1.0 || bytes_done == 0) return;
    const double rate = static_cast<double>(bytes_done) / elapsed;
    int more = std::snprintf(buf + at, cap - static_cast<unsigned>(at), ", %.1f MB/s", rate / 1e6);
    if (more < 0 || static_cast<unsigned>(at + more) >= cap) return;
    at += more;
    if (bytes_total == 0) return;
    // When more was read than announced, the unsigned difference would wrap, so it counts as
    // nothing left.
    const uint64_t left_bytes = bytes_total > bytes_done ? bytes_total - bytes_done : 0;
    const double left = static_cast<double>(left_bytes) / rate;
    // Rounded to the nearest second: 33.8 GB left at 23.4 MB/s is 1444.4 s, shown as 24:04.
    // Estimates of 100 hours or more show 99:59:59, which also keeps a huge double out of the
    // integer conversion.
    const unsigned long secs = left < 360000.0 ? static_cast<unsigned long>(left + 0.5) : 359999UL;
    if (secs >= 3600) {
        std::snprintf(buf + at, cap - static_cast<unsigned>(at), ", %lu:%02lu:%02lu left",
                      secs / 3600, secs / 60 % 60, secs % 60);
    } else {
        std::snprintf(buf + at, cap - static_cast<unsigned>(at), ", %lu:%02lu left", secs / 60,
                      secs % 60);
    }
}

void Progress_Start(Progress &p, std::FILE *to, uint32_t files, uint64_t bytes) {
    p = Progress{};
    p.to = to;
    p.files_total = files;
    p.bytes_total = bytes;
    p.started = Now();
    if (to == nullptr) return;
    winsize ws{};
    if (ioctl(fileno(to), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) p.columns = ws.ws_col;
    Draw(p);
}

void Progress_Bytes(Progress *p, uint64_t bytes) {
    if (p == nullptr) return;
    p->bytes_done += bytes;
    // A negative drawn_at means no line is on screen, so it is drawn without waiting out the
    // quarter second.
    if (p->to != nullptr && (p->drawn_at < 0 || Now() - p->drawn_at >= kRedrawSeconds)) Draw(*p);
}

void Progress_File_Done(Progress *p) {
    if (p == nullptr) return;
    p->files_done++;
    Draw(*p);
}

void Progress_Clear(Progress *p) {
    if (p == nullptr || p->to == nullptr || p->drawn_at < 0) return;
    std::fputc('\r', p->to);
    for (unsigned i = 0; i < p->drawn_chars; i++) std::fputc(' ', p->to);
    std::fputc('\r', p->to);
    std::fflush(p->to);
    p->drawn_chars = 0;
    p->drawn_at = -1;
}

}  // namespace vokexport
