/*
 * Duplicates the standard output descriptor before pointing it at /dev/null, so the returned
 * stream still reaches the original destination.
 */
#include "quiet_stdout.h"

#include <fcntl.h>
#include <unistd.h>

namespace vok_tools {

FILE *Silence_Library() {
    // Text still buffered here would otherwise be flushed into /dev/null later.
    std::fflush(stdout);
    const int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved < 0) return stdout;
    FILE *own = fdopen(saved, "w");
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (own == nullptr || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) {
        if (own != nullptr)
            std::fclose(own);
        else
            close(saved);
        if (null_fd >= 0) close(null_fd);
        return stdout;
    }
    close(null_fd);
    return own;
}

}  // namespace vok_tools
