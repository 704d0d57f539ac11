// SPDX-License-Identifier: MIT
// Request handling: the gates a request passes, in order, before exactly one
// method handler answers it: the HTTP method, the origin, the length, the
// body, the envelope, then the rules of the method's row in
// methods/method_table.h. The first gate it fails decides the error.
#include "cgi/request.h"

#include "api/messages.h"
#include "api/output.h"
#include "cgi/origin.h"
#include "cgi/parse.h"
#include "cgiparser.h"
#include "methods/method_table.h"
#include "owned.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The members of the request envelope, borrowed from the request document.
struct envelope {
    const char *api_version;
    const char *method;
    json_t *params;
};

// 0 for exactly the earlier version or this one, -1 for any other text and
// for none.
int is_supported_api_version(const char *version) {
    if (version != nullptr && (std::strcmp(version, earlier_api_version) == 0 ||
                               std::strcmp(version, api_version) == 0)) {
        return 0;
    }
    return -1;
}

bool refuse(int32_t refusal_code, char *refusal_message, char **message, int32_t *code) {
    *message = refusal_message;
    *code = refusal_code;
    return false;
}

// The method's rules in their order: a version where none may be given, a
// missing one, an unsupported one, then the duration's type and its bounds.
// True when the request may go to the handler; otherwise both slots are
// filled. The duration is read only when params is an object holding one;
// without it the record's duration stays 0.
bool check_rules(const method_entry &method, const envelope &request_envelope,
                 method_request *request, json_error_t *error, char **message, int32_t *code) {
    const char *version = request_envelope.api_version;
    if (method.api_version == version_rule::forbidden && version != nullptr) {
        return refuse(code_invalid_parameter,
                      format_message(msg_member_not_allowed, "apiVersion", method.name), message,
                      code);
    }
    if (method.api_version == version_rule::required) {
        if (version == nullptr) {
            return refuse(code_malformed_envelope,
                          format_message(msg_missing_member, "apiVersion", method.name),
                          message, code);
        }
        if (is_supported_api_version(version) != 0) {
            return refuse(
                code_unsupported_api_version,
                format_message(msg_unsupported_version, "apiVersion", version, api_version),
                message, code);
        }
    }

    request->duration = 0;
    json_t *params = request_envelope.params;
    if (!method.reads_duration || params == nullptr ||
        json_object_get(params, "duration") == nullptr) {
        return true;
    }
    if (json_unpack_ex(params, error, 0, "{s:I}", "duration", &request->duration) != 0) {
        return refuse(code_invalid_parameter,
                      format_message(msg_json_format, error->line, error->text), message, code);
    }
    // One unsigned comparison refuses everything below min_duration and
    // above max_duration.
    const auto offset =
        static_cast<uint64_t>(request->duration) - static_cast<uint64_t>(min_duration);
    if (offset > static_cast<uint64_t>(max_duration - min_duration)) {
        return refuse(code_invalid_parameter,
                      format_message(msg_outside_boundaries, "duration",
                                     static_cast<long long>(request->duration)),
                      message, code);
    }
    return true;
}

// Unpacks the envelope and applies the named method's rules. Returns the
// method's handler, or none with both slots filled.
method_handler choose_handler(method_request *request, json_error_t *error, char **message,
                              int32_t *code) {
    envelope request_envelope = {nullptr, nullptr, nullptr};
    if (json_unpack_ex(request->document, error, 0, "{s?s, s?s, s:s, s?o}", "apiVersion",
                       &request_envelope.api_version, "context", &request->context, "method",
                       &request_envelope.method, "params", &request_envelope.params) != 0) {
        refuse(code_malformed_envelope, format_message(msg_json_format, error->line, error->text),
               message, code);
        return nullptr;
    }
    for (const method_entry &entry : methods) {
        if (std::strcmp(request_envelope.method, entry.name) == 0) {
            return check_rules(entry, request_envelope, request, error, message, code)
                       ? entry.handler
                       : nullptr;
        }
    }
    refuse(code_unsupported_method,
           format_message(msg_unsupported_method, request_envelope.method), message, code);
    return nullptr;
}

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

    int32_t code = 0;
    method_request request = {nullptr, nullptr, nullptr, 0};
    json_error_t error;

    bool out_of_memory = false;
    document.reset(parse_body(CGI_get_query(), &error, &out_of_memory));
    if (out_of_memory) {
        // What was parsed may differ from the body: not acted on.
        send_error(code_internal_error, msg_failed_to_handle_query);
        return 1;
    }
    if (!document) {
        message.text = format_message(msg_json_syntax, error.line, error.text);
        send_error(code_json_syntax_error, message.text);
        return 1;
    }
    request.document = document.get();

    request.handler = choose_handler(&request, &error, &message.text, &code);
    if (request.handler != nullptr) {
        response.reset(request.handler(&request, &message.text, &code));
    }
    if (!response) {
        send_error(code, message.text);
        return 1;
    }
    print_response(response.get());
    return 0;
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
