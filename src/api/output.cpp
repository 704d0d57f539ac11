// SPDX-License-Identifier: MIT
// Message formatting and response output.
#include "api/output.h"

#include "api/messages.h"
#include "owned.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// The header line and the empty line after it are written by one puts,
// which supplies the second newline.
constexpr char cgi_header[] = "Content-Type: application/json;charset=utf8\n";

// Whether the answer goes to a web server, which takes the header, or to a
// caller that reads the document alone.
bool with_cgi_header = true;

// Written when no document can be produced: a valid error document that
// needs no memory, on one line and without a trailing newline.
constexpr char fallback_body[] =
    "{"
    "  \"apiVersion\": \"" VORLUNE_API_VERSION "\","
    "  \"error\": {"
    "    \"code\": 1100,"
    "    \"message\": \"Fatal Internal Error: Failed to generate specific error message \""
    "  }"
    "}";

}  // namespace

char *format_message(const char *format, ...) {
    // Measured first, then formatted from the first argument again.
    va_list args;
    va_start(args, format);
    // The analyzer does not see through va_start in C++ (a false report).
    const int length = std::vsnprintf(nullptr, 0, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
    if (length < 0) {
        return nullptr;
    }

    const size_t size = static_cast<size_t>(length) + 1;
    auto *text = static_cast<char *>(std::malloc(size));
    if (text != nullptr) {
        va_start(args, format);
        std::vsnprintf(text, size, format, args);
        va_end(args);
    }
    return text;
}

void leave_out_cgi_header() {
    with_cgi_header = false;
}

void print_response(const json_t *document) {
    const text_owner text(document != nullptr ? json_dumps(document, 0) : nullptr);
    if (with_cgi_header) {
        std::puts(cgi_header);
    }
    if (text) {
        std::puts(text.get());
    } else {
        std::fputs(fallback_body, stdout);
    }
}

void send_error(int32_t code, const char *message) {
    const json_owner document(json_pack("{s:s, s:{s:i, s:s}}", "apiVersion", api_version, "error",
                                        "code", static_cast<int>(code), "message", message));
    print_response(document.get());
}
