// SPDX-License-Identifier: MIT
// Browsers mark their requests, so a page of another origin can be told
// from the API's own page: a form or a no-cors fetch from elsewhere still
// reaches a CGI, and nothing else stands between it and the device.
#include "cgi/origin.h"

#include <cstddef>
#include <cstring>
#include <strings.h>

namespace {

constexpr unsigned no_port = 0;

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

// The default port of an http or https origin's scheme, and where its
// authority starts; no_port for any other text.
unsigned read_scheme(const char *origin, const char **rest) {
    static constexpr struct {
        const char *prefix;
        unsigned port;
    } schemes[] = {{"http://", 80}, {"https://", 443}};
    for (const auto &scheme : schemes) {
        const size_t length = std::strlen(scheme.prefix);
        if (strncasecmp(origin, scheme.prefix, length) == 0) {
            *rest = origin + length;
            return scheme.port;
        }
    }
    return no_port;
}

bool same_origin(const char *origin, const char *host) {
    const char *origin_authority = nullptr;
    const unsigned default_port = read_scheme(origin, &origin_authority);
    authority from{};
    authority to{};
    return default_port != no_port && host != nullptr &&
           read_authority(origin_authority, default_port, &from) &&
           read_authority(host, default_port, &to) && from.port == to.port &&
           from.host_length == to.host_length &&
           strncasecmp(from.host, to.host, from.host_length) == 0;
}

}  // namespace

bool is_cross_origin(const char *fetch_site, const char *origin, const char *host) {
    if (fetch_site != nullptr) {
        return std::strcmp(fetch_site, "same-origin") != 0 && std::strcmp(fetch_site, "none") != 0;
    }
    return origin != nullptr && !same_origin(origin, host);
}
