/* Preloaded into two programs under test that must meet: the first
 * waiting flock (LOCK_EX or LOCK_SH without LOCK_NB) each makes first
 * waits, 10 s at most, until two programs have arrived, each leaving a
 * file named by its process number in the folder $VOK_TEST_SYNC. Every flock then goes to
 * the kernel. Without $VOK_TEST_SYNC nothing waits. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static int Arrived(const char *dir) {
    DIR *d = opendir(dir);
    if (d == NULL) return 0;
    int n = 0;
    for (struct dirent *e; (e = readdir(d)) != NULL;) {
        if (e->d_name[0] != '.') n++;
    }
    closedir(d);
    return n;
}

int flock(int fd, int operation) {
    static int met;
    const char *dir = getenv("VOK_TEST_SYNC");
    if (!met && dir != NULL && (operation & (LOCK_EX | LOCK_SH)) != 0 &&
        (operation & LOCK_NB) == 0) {
        met = 1;
        char path[4096];
        snprintf(path, sizeof path, "%s/%ld", dir, (long)getpid());
        const int f = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (f >= 0) close(f);
        const struct timespec pause = {0, 20 * 1000 * 1000};
        for (int i = 0; i < 500 && Arrived(dir) < 2; i++) nanosleep(&pause, NULL);
    }
    return (int)syscall(SYS_flock, fd, operation);
}
