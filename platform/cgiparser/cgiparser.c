/* CGI body reader: reads the declared number of bytes from standard input,
 * never more, so that bytes past the declared length stay unread. A body
 * whose bytes stop coming for longer than a fixed idle time is given up on,
 * so that a stalled client cannot hold a process forever. */
#include "cgiparser.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char *query;

enum { idle_timeout_ms = 10000 };

/* Waits until fd can be read; 0 when it can, -1 after the idle time. */
static int await_input(int fd) {
    struct pollfd input = {.fd = fd, .events = POLLIN};
    int ready;
    do {
        ready = poll(&input, 1, idle_timeout_ms);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 ? 0 : -1;
}

/* Reads exactly size bytes, looping over short reads; 0 on success. */
static int read_exactly(int fd, char *buffer, size_t size) {
    size_t got = 0;
    while (got < size) {
        if (await_input(fd) != 0) {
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
