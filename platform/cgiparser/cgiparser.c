/* CGI body reader: reads the declared number of bytes from standard input,
 * never more, so that bytes past the declared length stay unread. */
#include "cgiparser.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char *query;

/* Reads exactly size bytes, looping over short reads; 0 on success. */
static int read_exactly(int fd, char *buffer, size_t size) {
    size_t got = 0;
    while (got < size) {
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
