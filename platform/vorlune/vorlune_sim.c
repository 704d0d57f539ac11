/* SPDX-License-Identifier: MIT */
/* Simulated device service. The find action's state lives in one small
 * file, "running UNTIL" or "idle", where UNTIL is the end in milliseconds
 * since the epoch and 0 means until stopped. The file is locked for each call, so
 * concurrent requests cannot both start an action. Any other content, and an
 * end further away than the longest find, counts as idle and is written anew:
 * no state can keep the device busy for good.
 *
 * The state is the caller's own: its folder is $VORLUNE_STATE_DIR, else
 * vorlune-sim in $XDG_RUNTIME_DIR, else vorlune-sim-UID in $TMPDIR (or /tmp),
 * UID being the effective user id; it is made 0700 when missing. A folder in
 * a shared place may have been made, or replaced, by another user, so it is
 * opened without following a symbolic link and must belong to the caller and
 * be writable by no one else; the state file in it must be a regular file of
 * the caller's, opened relative to the folder without following a link or
 * waiting on a FIFO, and is kept at 0600 whatever the umask. A folder or file
 * that fails these checks is refused with EPERM. A file system failure is
 * answered with its negated errno value. */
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

enum { longest_find_ms = 3600 * 1000 };

static int folder_path(char *path, size_t size) {
    const char *dir = getenv("VORLUNE_STATE_DIR");
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    const char *tmp = getenv("TMPDIR");
    int n;
    if (dir != NULL && *dir != '\0') {
        n = snprintf(path, size, "%s", dir);
    } else if (runtime != NULL && *runtime != '\0') {
        n = snprintf(path, size, "%s/vorlune-sim", runtime);
    } else {
        n = snprintf(path, size, "%s/vorlune-sim-%ju", tmp != NULL && *tmp != '\0' ? tmp : "/tmp",
                     (uintmax_t)geteuid());
    }
    return n < 0 || (size_t)n >= size ? -ENAMETOOLONG : 0;
}

/* Opens the state folder, made when missing, once it has passed the checks. */
static int open_folder(void) {
    char path[PATH_MAX];
    int rc = folder_path(path, sizeof path);
    if (rc != 0) {
        return rc;
    }
    /* Made under a umask of its own, so that it is 0700 whatever the
     * caller's: a chmod by name afterwards could follow a link that another
     * user had put in its place meanwhile. */
    mode_t umask_before = umask(077);
    rc = mkdir(path, 0700) == 0 || errno == EEXIST ? 0 : -errno;
    umask(umask_before);
    if (rc != 0) {
        return rc;
    }
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        rc = -errno;
        /* For a link O_DIRECTORY's error comes first; name the link instead. */
        struct stat link;
        if (rc == -ENOTDIR && lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
            rc = -ELOOP;
        }
        return rc;
    }
    struct stat folder;
    if (fstat(fd, &folder) != 0) {
        rc = -errno;
    } else if (folder.st_uid != geteuid() || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        rc = -EPERM;
    }
    if (rc != 0) {
        close(fd);
        return rc;
    }
    return fd;
}

/* Opens and locks the state file; the lock goes with the descriptor. */
static int open_state(void) {
    int folder = open_folder();
    if (folder < 0) {
        return folder;
    }
    int fd = openat(folder, "state", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    int rc = fd < 0 ? -errno : 0;
    close(folder);
    if (rc != 0) {
        return rc;
    }
    struct stat file;
    if (fstat(fd, &file) != 0) {
        rc = -errno;
    } else if (!S_ISREG(file.st_mode) || file.st_uid != geteuid()) {
        rc = -EPERM;
    } else if ((file.st_mode & 07777) != 0600) {
        rc = fchmod(fd, 0600) == 0 ? 0 : -errno;
    }
    while (rc == 0 && flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            rc = -errno;
        }
    }
    if (rc != 0) {
        close(fd);
        return rc;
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

/* Whether an action runs. A state that cannot be read or
 * is not one this device writes counts as none. */
static int is_running(int fd, intmax_t now) {
    char text[64];
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n < 0) {
        return 0;
    }
    text[n] = '\0';
    static const char running[] = "running ";
    const char *digits = text + sizeof running - 1;
    if (strncmp(text, running, sizeof running - 1) != 0 || *digits < '0' || *digits > '9') {
        return 0;
    }
    char *end;
    errno = 0;
    intmax_t until = strtoimax(digits, &end, 10);
    if (errno != 0 || strcmp(end, "\n") != 0) {
        return 0;
    }
    return until == 0 || (now < until && until <= now + longest_find_ms);
}

EXPORT int32_t com_quembra_Vorlune_Find(int32_t duration) {
    if (duration < 0 || duration > longest_find_ms / 1000) {
        return -EINVAL;
    }
    int fd = open_state();
    if (fd < 0) {
        return fd;
    }
    intmax_t now = now_ms();
    int rc = -EBUSY;
    if (!is_running(fd, now)) {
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
