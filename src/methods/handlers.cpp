// SPDX-License-Identifier: MIT
// Method handlers. find and stop make exactly one device call each, before
// anything is built, and never repeat or undo it.
#include "methods/handlers.h"

#include "api/messages.h"
#include "api/output.h"
#include "vorlune.h"

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// The copy made by json_string keeps the document independent of the
// request. Without a context json_string gives nothing and the set is a
// no-op, so the document then has no context member at all.
void add_context(json_t *document, const char *context) {
    json_object_set_new(document, "context", json_string(context));
}

// Fills both slots for a negative device service result.
void map_service_result(int32_t result, const char *method, char **message, int32_t *code) {
    if (result == -EBUSY) {
        *message = format_message(msg_service_busy, method);
        *code = code_service_busy;
        return;
    }
    // The result is a negated error number. INT32_MIN has no positive
    // counterpart, and negating it would overflow: no error number is that
    // large, so the system is asked for the text of the value itself.
    const int error_number = result == INT32_MIN ? INT32_MIN : -result;
    *message = format_message(msg_service_failed, method, std::strerror(error_number));
    *code = code_internal_error;
}

json_t *answer_service_result(int32_t result, const char *method, const char *context,
                              char **message, int32_t *code) {
    if (result >= 0) {
        return build_method_response(method, context, message, code);
    }
    map_service_result(result, method, message, code);
    return nullptr;
}

}  // namespace

json_t *get_supported_versions(const method_request *request, char **message, int32_t *code) {
    json_t *document = json_pack("{ s:s, s:{ s:[ s ] } }", "method", "getSupportedVersions",
                                 "data", "apiVersions", api_version);
    if (document == nullptr) {
        *message = format_message(msg_creating_response, "getSupportedVersions");
        *code = code_internal_error;
        return nullptr;
    }
    add_context(document, request->context);
    return document;
}

json_t *handle_find(const method_request *request, char **message, int32_t *code) {
    // Only 0 and min_duration..max_duration get here, all of them int32_t
    // values: keeping the low 32 bits changes nothing.
    const auto duration = static_cast<int32_t>(request->duration);
    const int32_t result = com_quembra_Vorlune_Find(duration);
    return answer_service_result(result, "find", request->context, message, code);
}

json_t *handle_stop(const method_request *request, char **message, int32_t *code) {
    const int32_t result = com_quembra_Vorlune_Stop();
    return answer_service_result(result, "stop", request->context, message, code);
}

json_t *build_method_response(const char *method, const char *context, char **message,
                              int32_t *code) {
    json_t *document =
        json_pack("{ s:s, s:s, s:{} }", "apiVersion", api_version, "method", method, "data");
    if (document == nullptr) {
        *message = format_message(msg_creating_response, method);
        *code = code_internal_error;
        return nullptr;
    }
    add_context(document, context);
    return document;
}
