/* SPDX-License-Identifier: MIT */
/* Runs programs again and again, one at a time, each with a body file as
 * standard input and the CGI environment set, and prints the wall time of
 * every run in nanoseconds. The programs alternate, so that a change of the
 * machine's load touches them all alike.
 *
 *   exec_loop RUNS BODY_FILE PROGRAM [PROGRAM...]
 *
 * Output: one line per run, "INDEX NANOSECONDS", INDEX naming the program. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: exec_loop RUNS BODY_FILE PROGRAM [PROGRAM...]\n");
        return 2;
    }
    long runs = strtol(argv[1], NULL, 10);
    const char *body = argv[2];
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (long run = 0; run < runs; ++run) {
        for (int p = 3; p < argc; ++p) {
            int input = open(body, O_RDONLY | O_CLOEXEC);
            if (input < 0 || devnull < 0) {
                perror("open");
                return 1;
            }
            long long start = now_ns();
            pid_t child = fork();
            if (child == 0) {
                dup2(input, STDIN_FILENO);
                dup2(devnull, STDOUT_FILENO);
                char *child_argv[] = {argv[p], NULL};
                execv(argv[p], child_argv);
                _exit(127);
            }
            int status;
            waitpid(child, &status, 0);
            long long elapsed = now_ns() - start;
            close(input);
            if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
                fprintf(stderr, "%s: failed\n", argv[p]);
                return 1;
            }
            printf("%d %lld\n", p - 3, elapsed);
        }
    }
    return 0;
}
