/* SPDX-License-Identifier: MIT */
/* Device service library: starts and stops the device's find action. */
#ifndef VORLUNE_H
#define VORLUNE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the find action for duration seconds, 1 to 3600 (0: until
 * stopped). Returns 0 or more when started, -EBUSY while one runs, -EINVAL
 * for another duration, another negated errno value on failure. */
int32_t com_quembra_Vorlune_Find(int32_t duration);

/* Stops the find action. Returns 0 or more when done (also when none runs),
 * a negated errno value on failure. */
int32_t com_quembra_Vorlune_Stop(void);

#ifdef __cplusplus
}
#endif

#endif
