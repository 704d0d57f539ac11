// SPDX-License-Identifier: MIT
// Parsing the request body.
#pragma once

#include <jansson.h>

// Parses the body as json_loads does with flags 0: a new document, or none
// with the error record filled. A document parsed while memory ran out may
// differ from the body: it is released, none is returned and
// *out_of_memory is set.
json_t *parse_body(const char *text, json_error_t *error, bool *out_of_memory);
