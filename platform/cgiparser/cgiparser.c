/* SPDX-License-Identifier: MIT */
/* CGI body reader: reads the declared number of bytes from standard input,
 * never more, so that bytes past the declared length stay unread. A body
 * whose bytes stop coming for longer than a fixed idle time, or that has not
 * all arrived within a fixed overall time, is given up on, so that neither a
 * stalled client nor one that trickles a byte now and then can hold a
 * process for long. */
#include "cgiparser.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static char *query;

/* The overall time bounds what one client can hold: the largest body the
 * program takes, 10240 bytes, arrives within 30 s down to about 3 kbit/s,
 * far slower than any client of the API, while a byte every few seconds,
 * which the idle limit alone lets through, is cut off after three idle
 * periods at most. */
enum { idle_timeout_ms = 10000, overall_timeout_ms = 30000 };

static long long monotonic_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* Waits until fd can be read; 0 when it can, -1 after the idle time or at
 * the deadline, whichever comes first. */
static int await_input(int fd, long long deadline) {
    struct pollfd input = {.fd = fd, .events = POLLIN};
    long long idle_end = monotonic_ms() + idle_timeout_ms;
    if (idle_end > deadline) {
        idle_end = deadline;
    }
    for (;;) {
        long long left = idle_end - monotonic_ms();
        if (left <= 0) {
            return -1;
        }
        int ready = poll(&input, 1, (int)left);
        if (ready > 0) {
            return 0;
        }
        if (ready == 0 || errno != EINTR) {
            return -1;
        }
    }
}

/* Reads exactly size bytes, looping over short reads; 0 on success. */
static int read_exactly(int fd, char *buffer, size_t size) {
    long long deadline = monotonic_ms() + overall_timeout_ms;
    size_t got = 0;
    while (got < size) {
        if (await_input(fd, deadline) != 0) {
            return -1;
        }
        ssize_t n = read(fd, buffer + got, size - got);
        if (n > 0) {
            got += (size_t)n;
        } else if (n == 0 || errno != EINTR) {
            return -1; /* end of input before the declared length, or an error */
        }
    }
    return 0;
}

int CGI_save_env(long content_length) {
    if (content_length < 0) {
        return -1;
    }
    size_t size = (size_t)content_length;
    char *body = malloc(size + 1);
    if (body == NULL) {
        return -1;
    }
    /* A NUL among the bytes would cut the text short and let a prefix of
     * the body pass for the request. */
    if (read_exactly(STDIN_FILENO, body, size) != 0 || memchr(body, '\0', size) != NULL) {
        free(body);
        return -1;
    }
    body[size] = '\0';
    free(query);
    query = body;
    return 0;
}

const char *CGI_get_query(void) {
    return query;
}

void CGI_cleanup(void) {
    free(query);
    query = NULL;
}
