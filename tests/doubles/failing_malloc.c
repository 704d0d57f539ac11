/* SPDX-License-Identifier: MIT */
/* Allocation-failure injection, preloaded into the program under test:
 * the allocation numbered VORLUNE_FAIL_ALLOCATION (1 for the first malloc,
 * calloc or realloc of the process) fails with ENOMEM; all others go to
 * the C library. Only a program named VORLUNE_FAIL_ALLOCATION_PROGRAM is
 * affected, so that a launcher in between (valgrind) is left alone. At exit the number of allocations asked for is written to
 * the file VORLUNE_FAIL_ALLOCATION_REPORT, so that a driver knows when no
 * failure point is left. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);

static int targeted = -1;
static long fail_at;
static long allocations;

static int fails_now(void) {
    if (targeted < 0) {
        const char *program = getenv("VORLUNE_FAIL_ALLOCATION_PROGRAM");
        const char *value = getenv("VORLUNE_FAIL_ALLOCATION");
        targeted = program == NULL || strcmp(program, program_invocation_short_name) == 0;
        fail_at = targeted && value != NULL ? strtol(value, NULL, 10) : 0;
    }
    if (++allocations == fail_at) {
        errno = ENOMEM;
        return 1;
    }
    return 0;
}

EXPORT void *malloc(size_t size) {
    return fails_now() ? NULL : __libc_malloc(size);
}

EXPORT void *calloc(size_t count, size_t size) {
    return fails_now() ? NULL : __libc_calloc(count, size);
}

EXPORT void *realloc(void *block, size_t size) {
    return fails_now() ? NULL : __libc_realloc(block, size);
}

__attribute__((destructor)) static void report(void) {
    const char *path = getenv("VORLUNE_FAIL_ALLOCATION_REPORT");
    if (path == NULL || targeted != 1) {
        return;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        char text[32];
        int n = snprintf(text, sizeof text, "%ld\n", allocations);
        if (n > 0 && write(fd, text, (size_t)n) < 0) {
            /* nothing to do: the driver sees no report */
        }
        close(fd);
    }
}
