// SPDX-License-Identifier: MIT
// The API's vocabulary: its version, its bounds, and every error code it can
// answer with beside every message template. Values from a request are only
// ever arguments of these.
#pragma once

#include <cstdint>

// The version every document is written in. A macro only so that the fixed
// fallback body can be one literal; api_version everywhere else.
#define VORLUNE_API_VERSION "1.1"
constexpr const char *api_version = VORLUNE_API_VERSION;
// The earlier version, which a request may still name.
constexpr const char *earlier_api_version = "1.0";

// The largest request body, in bytes.
constexpr long max_content_length = 10240;
// The bounds of find's duration, in seconds.
constexpr int32_t min_duration = 1;
constexpr int32_t max_duration = 3600;

constexpr int32_t code_internal_error = 1100;
constexpr int32_t code_unsupported_api_version = 2100;
constexpr int32_t code_json_syntax_error = 2101;
constexpr int32_t code_unsupported_method = 2102;
constexpr int32_t code_malformed_envelope = 2103;
constexpr int32_t code_invalid_parameter = 2104;
constexpr int32_t code_request_refused = 2200;
constexpr int32_t code_service_busy = 2201;

// 1100
constexpr char msg_failed_to_handle_query[] = "Failed to handle query";
constexpr char msg_creating_response[] = "Internal error creating response for '%s'";
constexpr char msg_service_failed[] = "Internal error, failed execute '%s': %s";
// 2100
constexpr char msg_unsupported_version[] = "Unsupported '%s' '%s'. Supported '%s'";
// 2101
constexpr char msg_json_syntax[] = "JSON syntax error on line %d: %s";
// 2102
constexpr char msg_unsupported_method[] = "JSON unsupported method: %s";
// 2103 for the envelope, 2104 for the parameters of find
constexpr char msg_json_format[] = "JSON format error on line %d: %s";
// 2103
constexpr char msg_missing_member[] = "Missing '%s' for method '%s'";
// 2104
constexpr char msg_member_not_allowed[] = "'%s' must not be provided for method '%s'";
constexpr char msg_outside_boundaries[] = "'%s' %lld outside boundaries";
// 2200
constexpr char msg_only_post[] = "Unsupported HTTP request type, only POST supported";
constexpr char msg_content_too_large[] = "Request content unnaturally large. Got %s, max is %u.";
constexpr char msg_cross_origin[] = "Cross-origin request refused";
// 2201
constexpr char msg_service_busy[] = "Service busy, failed execute '%s'";
