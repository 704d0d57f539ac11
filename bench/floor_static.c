/* SPDX-License-Identifier: MIT */
/* Physical floor of a CGI on this machine: a static program that writes a
 * fixed valid answer and exits. Run as rpcd runs its plugins (`list`, or
 * `call METHOD`), it is the same floor behind rpcd: the document alone, or
 * a list with the one method the bench calls. */
#include <string.h>
#include <unistd.h>

#define DOCUMENT "{\"method\": \"getSupportedVersions\", \"data\": {\"apiVersions\": [\"1.1\"]}}\n"

static const char answer[] = "Content-Type: application/json;charset=utf8\n\n" DOCUMENT;
static const char document[] = DOCUMENT;
static const char list[] = "{\"find\":{}}\n";

int main(int argc, char **argv) {
    const char *text = answer;
    size_t length = sizeof answer - 1;
    if (argc == 2 && strcmp(argv[1], "list") == 0) {
        text = list;
        length = sizeof list - 1;
    } else if (argc == 3 && strcmp(argv[1], "call") == 0) {
        text = document;
        length = sizeof document - 1;
    }
    return write(STDOUT_FILENO, text, length) == (ssize_t)length ? 0 : 1;
}
