/* SPDX-License-Identifier: MIT */
/* Scripted device service for tests, in place of the real library through
 * the library path. Each call appends a line naming the call and its
 * argument to the file VORLUNE_DOUBLE_LOG and returns its scripted result:
 * the value of VORLUNE_DOUBLE_<NAME>, NAME being the call's name in
 * device_calls.h in capitals (VORLUNE_DOUBLE_FIND).
 *
 * Behind a web server, which passes the program only the state folder,
 * those variables come from the file double-script in $VORLUNE_STATE_DIR,
 * one NAME=VALUE line each, and the calls go to double-log beside it.
 * Behind one that passes nothing of its own (uhttpd), the state folder is
 * the one the simulated device takes then, /tmp/vorlune-sim-EUID. Results
 * not given anywhere are 0. */
#include "device_calls.h"
#include "vorlune.h"

#include <ctype.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

/* The path of a file in the state folder, or NULL when it is too long. */
static const char *state_file(const char *name, char *path, size_t size) {
    const char *dir = getenv("VORLUNE_STATE_DIR");
    int n = dir != NULL ? snprintf(path, size, "%s/%s", dir, name)
                        : snprintf(path, size, "/tmp/vorlune-sim-%ju/%s", (uintmax_t)geteuid(), name);
    return n > 0 && (size_t)n < size ? path : NULL;
}

/* The result scripted for the call named CALL: its variable's value in the
 * environment, else on its line of the script, else 0. */
static long long scripted_result(const char *call) {
    char variable[64] = "VORLUNE_DOUBLE_";
    size_t length = strlen(variable);
    for (; *call != '\0' && length + 1 < sizeof variable; ++call) {
        variable[length++] = (char)toupper((unsigned char)*call);
    }
    variable[length] = '\0';
    const char *value = getenv(variable);
    if (value != NULL) {
        return strtoll(value, NULL, 10);
    }
    char path[PATH_MAX];
    const char *script = state_file("double-script", path, sizeof path);
    FILE *file = script != NULL ? fopen(script, "r") : NULL;
    long long result = 0;
    char line[256];
    while (file != NULL && fgets(line, sizeof line, file) != NULL) {
        if (strncmp(line, variable, length) == 0 && line[length] == '=') {
            result = strtoll(line + length + 1, NULL, 10);
            break;
        }
    }
    if (file != NULL) {
        fclose(file);
    }
    return result;
}

/* find_result() and the like: each call's scripted result, in its type. */
#define SCRIPTED_RESULT(name, type) \
    static type name##_result(void) { return (type)scripted_result(#name); }
DEVICE_CALLS(SCRIPTED_RESULT)
#undef SCRIPTED_RESULT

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
    return find_result();
}

EXPORT int32_t com_quembra_Vorlune_Stop(void) {
    record("stop\n");
    return stop_result();
}
