// SPDX-License-Identifier: MIT
// From the request's text on, whichever front end took it in: the JSON
// syntax, the envelope, the method's rules, its handler and the one answer.
#pragma once

#include <jansson.h>

// The request's text parsed: a new document owned by the caller; or none,
// after its error document (out of memory, JSON syntax) has been written.
json_t *parse_request(const char *text);

// Answers the envelope DOCUMENT (borrowed): the named method's rules, then
// its handler, then its success or error document. Returns the exit
// status: 0 for a success document, 1 for any error.
int answer_envelope(json_t *document);
