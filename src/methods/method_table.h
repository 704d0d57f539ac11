// SPDX-License-Identifier: MIT
// The API's methods as data: each one's name, the rules its request must
// meet, and its handler. The request handling finds the row by name and
// applies its rules in their order (version, then duration); a new method is
// a row here and a handler in handlers.cpp.
#pragma once

#include "methods/handlers.h"

// Whether a method's request names its API version.
enum class version_rule { forbidden, required };

struct method_entry {
    const char *name;
    version_rule api_version;
    // params may hold a duration, from min_duration to max_duration
    // (api/messages.h), which the handler gets in the record
    bool reads_duration;
    method_handler handler;
};

// Searched in this order; the name must match exactly.
constexpr method_entry methods[] = {
    {"getSupportedVersions", version_rule::forbidden, false, get_supported_versions},
    {"find", version_rule::required, true, handle_find},
    {"stop", version_rule::required, false, handle_stop},
};
