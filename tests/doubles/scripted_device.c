/* Scripted device service for tests, in place of the real library through
 * the library path. Each call returns the value in VORLUNE_DOUBLE_FIND or
 * VORLUNE_DOUBLE_STOP (0 when unset) and appends a line naming the call
 * and its argument to the file VORLUNE_DOUBLE_LOG. */
#include "vorlune.h"

#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static int32_t scripted_result(const char *name) {
    const char *value = getenv(name);
    return value != NULL ? (int32_t)strtol(value, NULL, 10) : 0;
}

static void record(const char *line) {
    const char *path = getenv("VORLUNE_DOUBLE_LOG");
    if (path == NULL) {
        return;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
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
    return scripted_result("VORLUNE_DOUBLE_FIND");
}

EXPORT int32_t com_quembra_Vorlune_Stop(void) {
    record("stop\n");
    return scripted_result("VORLUNE_DOUBLE_STOP");
}
