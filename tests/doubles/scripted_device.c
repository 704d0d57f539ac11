/* SPDX-License-Identifier: MIT */
/* Scripted device service for tests, in place of the real library through
 * the library path. Each call returns the value in VORLUNE_DOUBLE_FIND or
 * VORLUNE_DOUBLE_STOP and appends a line naming the call and its argument
 * to the file VORLUNE_DOUBLE_LOG.
 *
 * Behind a web server, which passes the program only the state folder,
 * the results come from the file double-script in $VORLUNE_STATE_DIR
 * ("FIND STOP") and the calls go to double-log beside it. Behind one that
 * passes nothing of its own (uhttpd), the state folder is the one the
 * simulated device takes then, /tmp/vorlune-sim-EUID. Results not given
 * anywhere are 0. */
#include "vorlune.h"

#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

enum call { find_call, stop_call };

/* The path of a file in the state folder, or NULL when it is too long. */
static const char *state_file(const char *name, char *path, size_t size) {
    const char *dir = getenv("VORLUNE_STATE_DIR");
    int n = dir != NULL ? snprintf(path, size, "%s/%s", dir, name)
                        : snprintf(path, size, "/tmp/vorlune-sim-%ju/%s", (uintmax_t)geteuid(), name);
    return n > 0 && (size_t)n < size ? path : NULL;
}

static int32_t scripted_result(enum call call) {
    const char *value = getenv(call == find_call ? "VORLUNE_DOUBLE_FIND" : "VORLUNE_DOUBLE_STOP");
    if (value != NULL) {
        return (int32_t)strtol(value, NULL, 10);
    }
    char path[PATH_MAX];
    const char *script = state_file("double-script", path, sizeof path);
    FILE *file = script != NULL ? fopen(script, "r") : NULL;
    long results[2] = {0, 0};
    if (file != NULL) {
        if (fscanf(file, "%ld %ld", &results[0], &results[1]) != 2) {
            results[0] = results[1] = 0;
        }
        fclose(file);
    }
    return (int32_t)results[call];
}

static void record(const char *line) {
    char path[PATH_MAX];
    const char *log = getenv("VORLUNE_DOUBLE_LOG");
    if (log == NULL) {
        log = state_file("double-log", path, sizeof path);
    }
    if (log == NULL) {
        return;
    }
    int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ssize_t written = write(fd, line, strlen(line));
        (void)written;
        close(fd);
    }
}

EXPORT int32_t com_quembra_Vorlune_Find(int32_t duration) {
    char line[32];
    snprintf(line, sizeof line, "find %" PRId32 "\n", duration);
    record(line);
    return scripted_result(find_call);
}

EXPORT int32_t com_quembra_Vorlune_Stop(void) {
    record("stop\n");
    return scripted_result(stop_call);
}
