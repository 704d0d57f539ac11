// SPDX-License-Identifier: MIT
// The one way out to standard output: the CGI header followed by a single
// JSON document, or by the fixed fallback body when no document can be made.
// Without a web server in front (the rpcd plugin), the document alone.
#pragma once

#include <jansson.h>

#include <cstdint>

// A newly allocated text of exactly the formatted length, owned by the
// caller; none when memory runs out.
char *format_message(const char *format, ...) __attribute__((format(printf, 1, 2)));

// From now on, every answer is written without the CGI header.
void leave_out_cgi_header();

// Writes the header and the document, or the fallback body when there is no
// document or it cannot be serialised. Does not release the document.
void print_response(const json_t *document);

// Writes the error document for the code and message; without a message
// (or one that is not valid UTF-8) the fallback body goes out instead.
// Does not free the message.
void send_error(int32_t code, const char *message);
