// Parsing the request body.
#pragma once

#include <jansson.h>

// Parses the body as json_loads does with flags 0: a new document, or none
// with the error record filled. *complete is false when the parser could
// not get memory on the way, and a document it returned then is not to be
// trusted. The document's memory comes from the JSON heap (json_heap.h).
json_t *parse_body(const char *text, json_error_t *error, bool *complete);
