// SPDX-License-Identifier: MIT
// Browsers mark their requests, so a page of another origin can be told
// from the API's own page: a form or a no-cors fetch from elsewhere still
// reaches a CGI, and nothing else stands between it and the device.
#include "cgi/origin.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <strings.h>

namespace {

// A host and a port, the host pointing into the text it came from.
struct authority {
    const char *host;
    size_t host_length;
    unsigned port;
};

// Reads "host[:port]", where host is a bracketed IPv6 literal or has no
// colon, and the port 1 to 5 decimal digits up to 65535; a missing port is
// the default one. False for anything else.
bool read_authority(const char *text, unsigned default_port, authority *out) {
    const char *host_end = nullptr;
    if (*text == '[') {
        const char *bracket = std::strchr(text, ']');
        if (bracket == nullptr) {
            return false;
        }
        host_end = bracket + 1;
    } else {
        host_end = text + std::strcspn(text, ":");
    }
    if (host_end == text) {
        return false;
    }
    out->host = text;
    out->host_length = static_cast<size_t>(host_end - text);
    out->port = default_port;
    if (*host_end == '\0') {
        return true;
    }
    if (*host_end != ':') {
        return false;
    }
    const char *digits = host_end + 1;
    const size_t count = std::strspn(digits, "0123456789");
    if (count == 0 || count > 5 || digits[count] != '\0') {
        return false;
    }
    unsigned port = 0;
    for (size_t i = 0; i < count; ++i) {
        port = port * 10 + static_cast<unsigned>(digits[i] - '0');
    }
    if (port > 65535) {
        return false;
    }
    out->port = port;
    return true;
}

// A scheme an origin can have, with its default port.
struct scheme {
    const char *prefix;
    unsigned default_port;
};

constexpr scheme http{"http://", 80};
constexpr scheme https{"https://", 443};

// The scheme of an http or https origin, and where its authority starts;
// none for any other text.
const scheme *read_scheme(const char *origin, const char **rest) {
    for (const scheme *candidate : {&http, &https}) {
        const size_t length = std::strlen(candidate->prefix);
        if (strncasecmp(origin, candidate->prefix, length) == 0) {
            *rest = origin + length;
            return candidate;
        }
    }
    return nullptr;
}

// An Origin is the request's own when it has the request's scheme, host and
// port; a Host without a port takes the request scheme's default.
bool same_origin(const char *origin, const char *host, const scheme &own) {
    const char *origin_authority = nullptr;
    authority from{};
    authority to{};
    return read_scheme(origin, &origin_authority) == &own && host != nullptr &&
           read_authority(origin_authority, own.default_port, &from) &&
           read_authority(host, own.default_port, &to) && from.port == to.port &&
           from.host_length == to.host_length &&
           strncasecmp(from.host, to.host, from.host_length) == 0;
}

}  // namespace

bool is_https_request(const char *https_flag, const char *request_scheme) {
    return (https_flag != nullptr && strcasecmp(https_flag, "on") == 0) ||
           (request_scheme != nullptr && strcasecmp(request_scheme, "https") == 0);
}

bool is_cross_origin(const char *fetch_site, const char *origin, const char *host,
                     bool https_request) {
    if (fetch_site != nullptr) {
        return std::strcmp(fetch_site, "same-origin") != 0 && std::strcmp(fetch_site, "none") != 0;
    }
    return origin != nullptr && !same_origin(origin, host, https_request ? https : http);
}
