// SPDX-License-Identifier: MIT
// From the request's text on, whichever front end took it in: the JSON
// syntax, the envelope, the method's rules, its handler and the one answer.
#pragma once

#include <jansson.h>

#include "owned.h"

// The request's text parsed: a new document owned by the caller; or none,
// after its error document (out of memory, JSON syntax) has been written,
// with its message (if one was made) left in MESSAGE for the caller to free.
json_t *parse_request(const char *text, message_slot *message);

// Answers the envelope DOCUMENT (borrowed): the named method's rules, then
// its handler, then its success or error document. The success document
// goes into RESPONSE, the error's message into MESSAGE: the caller releases
// both after the answer, in the order its front end keeps. Returns the exit
// status: 0 for a success document, 1 for any error.
int answer_envelope(json_t *document, json_owner *response, message_slot *message);
