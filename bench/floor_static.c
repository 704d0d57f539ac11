/* SPDX-License-Identifier: MIT */
/* Physical floor of a CGI on this machine: a static program that writes a
 * fixed valid answer and exits. */
#include <unistd.h>

static const char answer[] =
    "Content-Type: application/json;charset=utf8\n\n"
    "{\"method\": \"getSupportedVersions\", \"data\": {\"apiVersions\": [\"1.1\"]}}\n";

int main(void) {
    return write(STDOUT_FILENO, answer, sizeof answer - 1) == sizeof answer - 1 ? 0 : 1;
}
