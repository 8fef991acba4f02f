#include "mp4.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace vokexport {

const char *Ffmpeg_Program() {
    const char *p = std::getenv("VOKEXPORT_FFMPEG");
    return p != nullptr && p[0] != '\0' ? p : "ffmpeg";
}

Mp4Result Wrap_Mp4(const std::string &in, const std::string &out, unsigned fps, char *error,
                   size_t error_size) {
    const char *program = Ffmpeg_Program();
    char rate[16];
    std::snprintf(rate, sizeof rate, "%u", fps);
    std::vector<const char *> argv = {program, "-nostdin", "-hide_banner", "-loglevel", "error",
                                      "-f", "h264"};
    if (fps != 0) {
        argv.push_back("-framerate");
        argv.push_back(rate);
    }
    // The paths go through the file protocol, so that no part of them (a
    // folder named like an option or a URL scheme) is read as anything but
    // a file name.
    const std::string in_file = "file:" + in, out_file = "file:" + out;
    for (const char *a : {"-i", in_file.c_str(), "-c", "copy", "-f", "mp4", "-n", out_file.c_str()}) {
        argv.push_back(a);
    }
    argv.push_back(nullptr);

    // ffmpeg reads nothing from our standard input and writes its
    // messages to our standard error only.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, program, &actions, nullptr,
                                const_cast<char *const *>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::snprintf(error, error_size, "%s cannot be started: %s", program, std::strerror(rc));
        return rc == ENOENT || rc == EACCES || rc == ENOTDIR ? Mp4Result::kNoFfmpeg : Mp4Result::kFailed;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::snprintf(error, error_size, "waiting for %s failed: %s", program, std::strerror(errno));
            return Mp4Result::kFailed;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Mp4Result::kDone;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        std::snprintf(error, error_size, "%s could not be run (exit status 127)", program);
        return Mp4Result::kNoFfmpeg;
    }
    if (WIFEXITED(status)) {
        std::snprintf(error, error_size, "%s failed with exit status %d", program, WEXITSTATUS(status));
    } else {
        std::snprintf(error, error_size, "%s ended by signal %d", program,
                      WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    return Mp4Result::kFailed;
}

}  // namespace vokexport
