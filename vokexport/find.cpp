/*
 * Looks for VOK cards among the block devices and tells why a card cannot be opened. Find_Cards
 * takes the device names from sys_block, drops those with no size, and asks Open_Problem about
 * each before any library call. A device that opens is examined by Look_At in a forked child,
 * which sends a Probe back through a pipe as raw bytes. The parent prints from that copy, so the
 * library's state for one card never meets that of the next.
 */
#include "find.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vok/vok.h>
#include <vok/vok_layout.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vokexport {
namespace {

// What the look at one device found, as the child process hands it over.
struct Probe {
    // Stays -1 until T_Check_Read answers; the parent takes 1 alone as a VOK card.
    int32_t check = -1;       // T_Check_Read's result; -2: the card path was refused
    int32_t zone_damage = 0;  // Check_Zone_Table's result
    VOK_CARD_ID id{};
    uint32_t files[4] = {};
};

// The device's identity escaped for the terminal.
std::string Term(const char *text) {
    const size_t n = strnlen(text, 64);
    std::string out(VOK_TERM_TEXT_SIZE(n), '\0');
    // The string is first sized by the macro for n input bytes, then cut to the length
    // vok_term_text returns.
    out.resize(vok_term_text(out.data(), out.size(), text, n, 0));
    return out;
}

// In the child: the card at path looked at, as vokexport reads a card.
Probe Look_At(const char *path) {
    Probe p;
    if (Set_Card_Path(path) != 0) {
        p.check = -2;
        return p;
    }
    p.check = T_Check_Read(&p.id);
    if (p.check != 1) return p;
    T_Init(0, 0, 524288);
    char line[320];
    p.zone_damage = Check_Zone_Table(line, sizeof line);
    // With a result of 2 the lists are not read and files stays all zero, so the parent must test
    // zone_damage before it prints the counts.
    if (p.zone_damage == 2) return p;
    for (uint8_t m = 0; m < 4; m++) p.files[m] = Get_File_List(m);
    Free_T_Edata();
    return p;
}

// Looks at path in a child process (the library's state is the process's,
// and each card needs its own). False when the child gave no answer.
bool Probe_In_Child(const char *path, Probe &out) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    // Pending output is written out before the fork; otherwise the child would inherit a copy of
    // the buffered text and could print it a second time.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        const Probe p = Look_At(path);
        // The struct can cross as plain bytes because both ends are the same program with the same
        // layout. A child that stops early sends fewer bytes, which the parent sees as no answer.
        const char *at = reinterpret_cast<const char *>(&p);
        size_t left = sizeof p;
        while (left > 0) {
            const ssize_t n = write(fds[1], at, left);
            if (n <= 0) _exit(1);
            at += n;
            left -= static_cast<size_t>(n);
        }
        // _exit leaves without running the parent's exit handlers or flushing the stdio buffers
        // copied by the fork.
        _exit(0);
    }
    // The parent must drop its own write end, or read would never report the end of the pipe when
    // the child dies early.
    close(fds[1]);
    char *at = reinterpret_cast<char *>(&out);
    size_t got = 0;
    while (got < sizeof out) {
        const ssize_t n = read(fds[0], at + got, sizeof out - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    // Reaps the child so that no zombie is left per device. The status is not looked at: the
    // answer counts when every byte of the Probe arrived, and on false out may be partly filled.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return got == sizeof out;
}

// The device's size from sys_block/NAME/size (512-byte sectors), in bytes.
uint64_t Sys_Size(const std::string &sys_block, const char *name) {
    const std::string path = sys_block + "/" + name + "/size";
    std::FILE *f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return 0;
    unsigned long long sectors = 0;
    if (std::fscanf(f, "%llu", &sectors) != 1) sectors = 0;
    std::fclose(f);
    // The kernel counts this file in 512-byte units whatever the device's own sector size. An
    // unreadable file gives 0, which Find_Cards treats like a drive without a medium.
    return sectors * 512ULL;
}

// Decimal units, as on card labels: 31914983424 bytes give "31.9 GB", 536870912 give "536.9 MB".
std::string Size_Text(uint64_t bytes) {
    char buf[32];
    if (bytes >= 1000000000ULL) {
        std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / 1e9);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1e6);
    }
    return buf;
}

// Natural order of device names: loop2 before loop10.
bool Name_Before(const std::string &a, const std::string &b) {
    // Splits each name at its first digit. loop2 and loop10 share the prefix "loop", so 2 and 10
    // are compared as numbers. Names without digits, such as sda and sdb, are all prefix and
    // compare as text. Equal numbers fall back to the whole name, which puts mmcblk0 before
    // mmcblk0boot0.
    const size_t da = a.find_first_of("0123456789"), db = b.find_first_of("0123456789");
    const std::string pa = a.substr(0, da), pb = b.substr(0, db);
    if (pa != pb) return pa < pb;
    if (da == std::string::npos || db == std::string::npos) return a < b;
    const unsigned long na = std::strtoul(a.c_str() + da, nullptr, 10);
    const unsigned long nb = std::strtoul(b.c_str() + db, nullptr, 10);
    return na != nb ? na < nb : a < b;
}

}  // namespace

std::string Open_Problem(const char *path, bool *missing) {
    if (missing != nullptr) *missing = false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        close(fd);
        return "";
    }
    // Saved at once, since building the string below may change errno.
    const int err = errno;
    std::string line = "cannot read ";
    line += path;
    if (err == ENOENT) {
        if (missing != nullptr) *missing = true;
        line += ": no such file or device";
        return line;
    }
    if (err != EACCES && err != EPERM) {
        line += ": ";
        line += std::strerror(err);
        return line;
    }
    // Find_Cards searches the line for the words "permission denied" to decide whether to list the
    // device, so a change of wording here must be made there too.
    line += ": permission denied; run with sudo";
    struct stat st {};
    // Joining the group helps only when the group has the read bit. stat needs no read permission
    // on the device itself, so it can still answer here.
    if (stat(path, &st) == 0 && (st.st_mode & S_IRGRP) != 0) {
        std::array<char, 4096> buf{};
        group g{};
        group *found = nullptr;
        std::string name;
        // getgrgid_r returns 0 with found null when the group has no entry, hence both tests; the
        // number is then shown instead, e.g. "group 995".
        if (getgrgid_r(st.st_gid, &g, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
            name = Term(found->gr_name);
        } else {
            name = "group ";
            name += std::to_string(st.st_gid);
        }
        line += ", or join the group that owns it (";
        line += name;
        line += ")";
    }
    return line;
}

uint64_t Card_Bytes(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return 0;
    struct stat st {};
    uint64_t bytes = 0;
    if (fstat(fd, &st) == 0) {
        if (S_ISREG(st.st_mode)) {
            // st_size does not give a block device's capacity, so the device is asked. A failed
            // ioctl gives 0, as does any other kind of file.
            bytes = static_cast<uint64_t>(st.st_size);
        } else if (S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
            bytes = 0;
        }
    }
    close(fd);
    return bytes;
}

bool Find_Looks_At(const char *name) {
    for (const char *prefix : {"loop", "sd", "mmcblk"}) {
        if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) return true;
    }
    return false;
}

int Find_Cards(std::FILE *out, std::FILE *err, const std::string &sys_block,
               const std::string &dev) {
    std::vector<std::string> names;
    if (DIR *d = opendir(sys_block.c_str())) {
        while (const dirent *e = readdir(d)) {
            if (e->d_name[0] != '.' && Find_Looks_At(e->d_name)) names.emplace_back(e->d_name);
        }
        closedir(d);
    } else {
        std::fprintf(err, "vokexport: cannot list the block devices in %s: %s\n", sys_block.c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::sort(names.begin(), names.end(), Name_Before);
    unsigned cards = 0, refused = 0, looked = 0;
    for (const std::string &name : names) {
        const uint64_t bytes = Sys_Size(sys_block, name.c_str());
        if (bytes == 0) continue;  // no medium, or a loop device with no file
        looked++;
        const std::string path = dev + "/" + name;
        const std::string shown = Term(path.c_str());
        bool missing = false;
        const std::string problem = Open_Problem(path.c_str(), &missing);
        if (!problem.empty()) {
            // Only a card that may be VOK's is worth a line: one the user may not read.
            if (problem.find("permission denied") == std::string::npos) continue;
            std::fprintf(out, "%-14s %10s  %s\n", shown.c_str(), Size_Text(bytes).c_str(),
                         Term(problem.c_str()).c_str());
            refused++;
            continue;
        }
        Probe p;
        // A child without an answer and a device that is not a VOK card are both passed over
        // without a line; they still count in looked.
        if (!Probe_In_Child(path.c_str(), p) || p.check != 1) continue;
        cards++;
        std::fprintf(out, "%-14s %10s  VOK card\n", shown.c_str(), Size_Text(bytes).c_str());
        // The temporary strings from Term live until the fprintf call ends, so their c_str()
        // pointers stay valid for it.
        std::fprintf(out,
                     "    unit:    company \"%s\", model \"%s\", serial \"%s\", version \"%s\", "
                     "date \"%s\"\n",
                     Term(p.id.company).c_str(), Term(p.id.model).c_str(),
                     Term(p.id.serial).c_str(), Term(p.id.version).c_str(),
                     Term(p.id.date).c_str());
        if (p.zone_damage == 2) {
            std::fprintf(out, "    files:   unknown: its zone table is damaged\n");
        } else {
            std::fprintf(out, "    files:   %s %u, %s %u, %s %u, %s %u%s\n", vok_stream_name(0),
                         p.files[0], vok_stream_name(1), p.files[1], vok_stream_name(2), p.files[2],
                         vok_stream_name(3), p.files[3],
                         p.zone_damage == 1 ? " (zone table damaged: read by the card's layout)"
                                            : "");
        }
        std::fprintf(out, "    export:  vokexport --card %s --all-streams --out DIR\n",
                     shown.c_str());
    }
    // Flushed before err is written, so the lines keep their order when both go to one terminal.
    // The summary on err appears only when no device was refused, since a refused one already has
    // its line on out.
    std::fflush(out);
    if (cards > 0) return 0;
    if (refused == 0) {
        std::fprintf(err, "vokexport: no VOK card found (%u block device%s looked at)\n", looked,
                     looked == 1 ? "" : "s");
    }
    return 1;
}

}  // namespace vokexport
