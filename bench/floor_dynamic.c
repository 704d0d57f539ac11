/* SPDX-License-Identifier: MIT */
/* Floor for a program with the CGI's dependencies: built with the same
 * compiler and flags and linked against the same libraries (libc,
 * libjansson.so.4, libvorlune.so.0), it writes a fixed answer and exits. It
 * references one symbol of each library so that no linker drops them. */
#include <jansson.h>
#include <stdio.h>

#include "vorlune.h"

/* Never called: keeps both libraries needed. */
void (*volatile keep_libraries[])(void) = {(void (*)(void))json_loads,
                                           (void (*)(void))com_quembra_Vorlune_Stop};

int main(void) {
    fputs("Content-Type: application/json;charset=utf8\n\n"
          "{\"method\": \"getSupportedVersions\", \"data\": {\"apiVersions\": [\"1.1\"]}}\n",
          stdout);
    return 0;
}
