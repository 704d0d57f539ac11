// SPDX-License-Identifier: MIT
// The three API methods and the calls into the device service library.
#pragma once

#include "methods/method_request.h"

#include <cstdint>

json_t *get_supported_versions(const method_request *request, char **message, int32_t *code);
json_t *handle_find(const method_request *request, char **message, int32_t *code);
json_t *handle_stop(const method_request *request, char **message, int32_t *code);

// The success document of find and stop; none, with both slots filled, when
// it cannot be built.
json_t *build_method_response(const char *method, const char *context, char **message,
                              int32_t *code);
