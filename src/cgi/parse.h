// Parsing the request body.
#pragma once

#include <jansson.h>

// Parses the body as json_loads does with flags 0: a new document, or none.
// When the parser ran short of memory on the way, a document it produced
// may differ from the body: it is dropped and *out_of_memory is set.
// Otherwise none means a syntax error, described by the error record.
json_t *parse_body(const char *text, json_error_t *error, bool *out_of_memory);
