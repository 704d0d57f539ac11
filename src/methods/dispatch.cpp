// SPDX-License-Identifier: MIT
// The envelope and the method's rules, in order: its members' types, the
// method's name, its version rule, then its duration. The first rule the
// request breaks decides the error; otherwise exactly one handler answers.
#include "methods/dispatch.h"

#include "api/messages.h"
#include "api/output.h"
#include "cgi/parse.h"
#include "methods/method_table.h"
#include "owned.h"

#include <cstdint>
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

}  // namespace

json_t *parse_request(const char *text, message_slot *message) {
    json_error_t error;
    bool out_of_memory = false;
    json_t *document = parse_body(text, &error, &out_of_memory);
    if (out_of_memory) {
        // What was parsed may differ from the body: not acted on.
        send_error(code_internal_error, msg_failed_to_handle_query);
        return nullptr;
    }
    if (document == nullptr) {
        message->text = format_message(msg_json_syntax, error.line, error.text);
        send_error(code_json_syntax_error, message->text);
    }
    return document;
}

int answer_envelope(json_t *document, json_owner *response, message_slot *message) {
    int32_t code = 0;
    method_request request = {document, nullptr, nullptr, 0};
    json_error_t error;

    request.handler = choose_handler(&request, &error, &message->text, &code);
    if (request.handler != nullptr) {
        response->reset(request.handler(&request, &message->text, &code));
    }
    if (!*response) {
        send_error(code, message->text);
        return 1;
    }
    print_response(response->get());
    return 0;
}
