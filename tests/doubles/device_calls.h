/* SPDX-License-Identifier: MIT */
/* The device library's calls as the tests script them, one row each: the
 * call's name, by which a case keys its scripted result, and the type of
 * that result, the value the call returns.
 *
 * The scripted device (scripted_device.c) takes a call's result from
 * VORLUNE_DOUBLE_<NAME>; the fuzzer (fuzz/request_fuzzer.cpp) from its
 * input, in the order of the rows; fuzz/make_corpus.py reads the rows from
 * this file, one DEVICE_CALL(name, type) a line, to write its seeds. A row
 * whose result the scripted device never returns fails its build (an unused
 * function). A new call goes at the end: a stored fuzz input gives the
 * results of the rows there were when it was found, and the calls after
 * them return 0. */
#ifndef DEVICE_CALLS_H
#define DEVICE_CALLS_H

#include <stdint.h>

#define DEVICE_CALLS(DEVICE_CALL) \
    DEVICE_CALL(find, int32_t)    \
    DEVICE_CALL(stop, int32_t)

#endif
