// SPDX-License-Identifier: MIT
// Request handling: the gates a request passes, in order, before exactly one
// method handler answers it: the HTTP method, the origin, the length, the
// body; then the envelope and the rules of the method's row in
// methods/method_table.h (methods/dispatch.cpp). The first gate it fails
// decides the error.
#include "cgi/request.h"

#include "api/messages.h"
#include "api/output.h"
#include "cgi/origin.h"
#include "cgiparser.h"
#include "methods/dispatch.h"
#include "owned.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Calls CGI_cleanup once the body has been taken in, when the run ends.
struct cgi_session {
    cgi_session() = default;
    cgi_session(const cgi_session &) = delete;
    cgi_session &operator=(const cgi_session &) = delete;
    ~cgi_session() { CGI_cleanup(); }
};

// Everything after the body reader has taken the body in.
int answer_body() {
    // Destroyed in reverse order, after the response has been written:
    // CGI_cleanup, then the message, the request document and the success
    // document last.
    json_owner response;
    json_owner document;
    message_slot message;
    const cgi_session session;

    document.reset(parse_request(CGI_get_query(), &message));
    if (!document) {
        return 1;
    }
    return answer_envelope(document.get(), &response, &message);
}

// A clean decimal number of at most the limit; an empty text counts as 0.
bool read_content_length(const char *text, long *length) {
    char *end = nullptr;
    errno = 0;
    *length = std::strtol(text, &end, 10);
    return errno != ERANGE && *end == '\0' && *length <= max_content_length;
}

}  // namespace

int handle_request(void) {
    const char *request_method = std::getenv("REQUEST_METHOD");
    if (request_method == nullptr || std::strcmp(request_method, "POST") != 0) {
        send_error(code_request_refused, msg_only_post);
        return 1;
    }

    // Before anything of the body is read: a page of another origin must
    // not start or stop the device's action.
    const bool https_request = is_https_request(std::getenv("HTTPS"), std::getenv("REQUEST_SCHEME"));
    if (is_cross_origin(std::getenv("HTTP_SEC_FETCH_SITE"), std::getenv("HTTP_ORIGIN"),
                        std::getenv("HTTP_HOST"), https_request)) {
        send_error(code_request_refused, msg_cross_origin);
        return 1;
    }

    // A request without a body may come without a length: taken as empty.
    const char *length_text = std::getenv("CONTENT_LENGTH");
    if (length_text == nullptr) {
        length_text = "";
    }
    long content_length = 0;
    if (!read_content_length(length_text, &content_length)) {
        const text_owner message(format_message(msg_content_too_large, length_text,
                                                static_cast<unsigned>(max_content_length)));
        send_error(code_request_refused, message.get());
        return 1;
    }

    if (CGI_save_env(content_length) != 0) {
        send_error(code_internal_error, msg_failed_to_handle_query);
        return 1;
    }
    return answer_body();
}
