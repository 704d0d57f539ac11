/* SPDX-License-Identifier: MIT */
/* Device service for the benchmark: answers 0 at once, so that a request's
 * cost is the program's and not a test double's bookkeeping. */
#include "vorlune.h"

#define EXPORT __attribute__((visibility("default")))

EXPORT int32_t com_quembra_Vorlune_Find(int32_t duration) {
    (void)duration;
    return 0;
}

EXPORT int32_t com_quembra_Vorlune_Stop(void) {
    return 0;
}
