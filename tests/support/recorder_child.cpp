/*
 * Forks a child that records files one after another, and follows it from the parent over two
 * pipes. The child writes a line when it starts and when it finishes a file, and the parent sorts
 * these into two lists. Nothing is sent on the second pipe: closing the parent's end is the stop
 * signal. Both ways of ending the child reap it and read its remaining reports up to end of file.
 */
#include "tests/support/recorder_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tests/support/capture.h"
#include "vok/vok.h"

namespace vok::test {
namespace {

constexpr int kMaxFiles = 2000;
constexpr int kPauseMs = 200;  // between two files

void Report(int fd, const char *what, const std::string &name) {
    const std::string line = std::string(what) + " " + name + "\n";
    // A line this short goes into a pipe whole or not at all, so a kill cannot leave half a
    // report.
    if (write(fd, line.data(), line.size()) < 0) _exit(3);
}

// The child: quiet, then the recorder's order of calls.
int Record(uint8_t mode, int report_fd, int stop_fd) {
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
    Reset_Library();
    if (!T_Check() || !T_Init(4, 1, 1 << 20)) return 2;
    for (int i = 0; i < kMaxFiles; i++) {
        const std::string name = RecorderChild::File_Name(mode, i);
        Report(report_fd, "started", name);
        if (!Record_File(mode, name, RecorderChild::File_Packets(i))) return 1;
        Report(report_fd, "finished", name);
        // A recorder records in real time: a file now and then, not
        // thousands a second. The test closing its end means stop.
        pollfd p{stop_fd, POLLIN, 0};
        // poll reports a hangup without being asked for it, so the parent's close ends the wait at
        // once.
        if (poll(&p, 1, kPauseMs) > 0) break;
    }
    Free_T_Edata();
    return 0;
}

}  // namespace

std::vector<SentPacket> RecorderChild::File_Packets(int i) {
    return Camera_Packets(4, 5, 500 + static_cast<uint32_t>(i), 2000);
}

std::string RecorderChild::File_Name(uint8_t mode, int i) {
    static const char *const kPrefix[] = {"EVENT_", "REC_", "PARK_", "MANUAL_"};
    char name[40];
    // Mode 1 and file 0 give REC_20261216_100000.
    std::snprintf(name, sizeof name, "%s20261216_%06d", kPrefix[mode & 3], 100000 + i);
    return name;
}

RecorderChild::RecorderChild(const std::string &root_dir, uint8_t mode) {
    int report[2], stop[2];
    if (pipe2(report, O_CLOEXEC) != 0) return;
    if (pipe2(stop, O_CLOEXEC) != 0) return;
    std::fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) {
        close(report[0]);
        close(stop[1]);
        setenv("VOK_ROOT", root_dir.c_str(), 1);
        _exit(Record(mode, report[1], stop[0]));
    }
    // While the parent held this write end, its reads would never see end of file after the
    // child's death.
    close(report[1]);
    close(stop[0]);
    report_fd_ = report[0];
    stop_fd_ = stop[1];
    if (pid_ < 0) return;
    Read_Reports(true);
    ok_ = !finished_.empty();
}

RecorderChild::~RecorderChild() {
    if (pid_ > 0) Kill();
    if (report_fd_ >= 0) close(report_fd_);
    if (stop_fd_ >= 0) close(stop_fd_);
}

void RecorderChild::Read_Reports(bool until_first_finished) {
    char buf[4096];
    while (!(until_first_finished && !finished_.empty())) {
        const ssize_t n = read(report_fd_, buf, sizeof buf);
        if (n <= 0) return;
        pending_.append(buf, static_cast<size_t>(n));
        // One read may bring several lines or part of one; an unfinished line stays in pending_
        // for the next read.
        for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
            const std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            if (line.rfind("started ", 0) == 0) started_.push_back(line.substr(8));
            if (line.rfind("finished ", 0) == 0) finished_.push_back(line.substr(9));
        }
    }
}

int RecorderChild::Stop() {
    if (pid_ <= 0) return -1;
    close(stop_fd_);
    stop_fd_ = -1;
    // Reading to end of file before waiting keeps the child from blocking on a full pipe.
    Read_Reports(false);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // A child ended by signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void RecorderChild::Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    Read_Reports(false);
}

}  // namespace vok::test
