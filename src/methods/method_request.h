// SPDX-License-Identifier: MIT
// The handlers' contract: the record that carries one request from the
// request handling to the method handler it chose, and their common
// signature.
#pragma once

#include <jansson.h>

#include <cstdint>

struct method_request;

// Returns a new success document owned by the caller, leaving both slots
// alone; or none, after storing a code and a heap message (or none, when
// no message could be made) that the caller then owns.
using method_handler = json_t *(*)(const method_request *request, char **message, int32_t *code);

struct method_request {
    json_t *document;        // the parsed request; owned by the request handling
    const char *context;     // borrowed from document; none without a context member
    method_handler handler;  // the chosen handler, stored before it is called
    json_int_t duration;     // for find: 0, or from min_duration to max_duration
};
