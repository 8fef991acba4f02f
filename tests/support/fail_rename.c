/* Preloaded into a program under test: the first $VOK_FAIL_RENAME_TIMES
 * (1 when unset) renames through renameat whose new name is
 * $VOK_FAIL_RENAME_ONTO fail with EIO, as on a failing disk; every other
 * rename goes to the kernel. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

int renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath) {
    static int failed;
    const char *onto = getenv("VOK_FAIL_RENAME_ONTO");
    const char *times = getenv("VOK_FAIL_RENAME_TIMES");
    const int most = times != NULL ? atoi(times) : 1;
    if (onto != NULL && newpath != NULL && strcmp(newpath, onto) == 0 && failed < most) {
        failed++;
        errno = EIO;
        return -1;
    }
    return (int)syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, 0u);
}
