/* Preloaded into a program under test: renameat2 with any flag fails with
 * EINVAL, as on a file system that has neither RENAME_NOREPLACE nor
 * RENAME_EXCHANGE, so that the program's way without them runs. Every
 * refusal appends a line to the file $VOK_NO_RENAME_FLAGS_LOG names. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
              unsigned int flags) {
    if (flags == 0) return renameat(olddirfd, oldpath, newdirfd, newpath);
    const char *log = getenv("VOK_NO_RENAME_FLAGS_LOG");
    if (log != NULL) {
        const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char line[64];
            const int n = snprintf(line, sizeof line, "refused flags %u\n", flags);
            if (n > 0) {
                ssize_t w = write(fd, line, (size_t)n);
                (void)w;
            }
            close(fd);
        }
    }
    errno = EINVAL;
    return -1;
}
