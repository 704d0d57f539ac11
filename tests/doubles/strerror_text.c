/* SPDX-License-Identifier: MIT */
/* Prints the C library's text for each error number given, one a line, so
 * that the tests expect what this build's C library says ("Input/output
 * error" from glibc, "I/O error" from musl) and not one library's wording. */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        char *end = NULL;
        errno = 0;
        long number = strtol(argv[i], &end, 10);
        if (errno != 0 || end == argv[i] || *end != '\0' || number < INT_MIN || number > INT_MAX) {
            fprintf(stderr, "strerror_text: '%s' is not an error number\n", argv[i]);
            return 2;
        }
        if (puts(strerror((int)number)) == EOF) {
            return 1;
        }
    }
    return fflush(stdout) == 0 ? 0 : 1;
}
