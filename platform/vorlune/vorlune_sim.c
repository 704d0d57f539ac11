/* Simulated device service. The find action's state lives in one small
 * file, "running UNTIL" or "idle", where UNTIL is the end in milliseconds
 * since the epoch and 0 means until stopped. The file is locked for each call, so
 * concurrent requests cannot both start an action.
 *
 * The state folder is $VORLUNE_STATE_DIR, or vorlune-sim under $TMPDIR (or
 * /tmp); it is created when missing. A file system failure is answered with
 * its negated errno value. */
#include "vorlune.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static int state_path(char *path, size_t size) {
    const char *dir = getenv("VORLUNE_STATE_DIR");
    int n;
    if (dir != NULL && *dir != '\0') {
        n = snprintf(path, size, "%s", dir);
    } else {
        const char *tmp = getenv("TMPDIR");
        n = snprintf(path, size, "%s/vorlune-sim", tmp != NULL && *tmp != '\0' ? tmp : "/tmp");
    }
    if (n < 0 || (size_t)n >= size) {
        return -ENAMETOOLONG;
    }
    if (mkdir(path, 0700) != 0 && errno != EEXIST) {
        return -errno;
    }
    size_t used = (size_t)n;
    n = snprintf(path + used, size - used, "/state");
    if (n < 0 || (size_t)n >= size - used) {
        return -ENAMETOOLONG;
    }
    return 0;
}

/* Opens and locks the state file; the lock goes with the descriptor. */
static int open_state(void) {
    char path[PATH_MAX];
    int rc = state_path(path, sizeof path);
    if (rc != 0) {
        return rc;
    }
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return -errno;
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            rc = -errno;
            close(fd);
            return rc;
        }
    }
    return fd;
}

static int write_state(int fd, const char *text) {
    size_t length = strlen(text);
    if (ftruncate(fd, 0) != 0) {
        return -errno;
    }
    ssize_t n = pwrite(fd, text, length, 0);
    if (n < 0) {
        return -errno;
    }
    return (size_t)n == length ? 0 : -EIO;
}

static intmax_t now_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (intmax_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* 1 while an action runs, 0 when none does, a negated errno on failure. */
static int is_running(int fd, intmax_t now) {
    char text[64];
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n < 0) {
        return -errno;
    }
    text[n] = '\0';
    static const char running[] = "running ";
    if (strncmp(text, running, sizeof running - 1) != 0) {
        return 0;
    }
    intmax_t until = strtoimax(text + sizeof running - 1, NULL, 10);
    return until == 0 || now < until;
}

EXPORT int32_t com_quembra_Vorlune_Find(int32_t duration) {
    if (duration < 0) {
        return -EINVAL;
    }
    int fd = open_state();
    if (fd < 0) {
        return fd;
    }
    intmax_t now = now_ms();
    int rc = is_running(fd, now);
    if (rc > 0) {
        rc = -EBUSY;
    } else if (rc == 0) {
        char text[64];
        intmax_t until = duration == 0 ? 0 : now + (intmax_t)duration * 1000;
        snprintf(text, sizeof text, "running %jd\n", until);
        rc = write_state(fd, text);
    }
    close(fd);
    return rc;
}

EXPORT int32_t com_quembra_Vorlune_Stop(void) {
    int fd = open_state();
    if (fd < 0) {
        return fd;
    }
    int rc = write_state(fd, "idle\n");
    close(fd);
    return rc;
}
