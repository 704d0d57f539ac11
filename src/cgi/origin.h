// SPDX-License-Identifier: MIT
// Whether a browser sent the request from a page of another origin.
#pragma once

// Whether the server says the request came over TLS: HTTPS "on" or
// REQUEST_SCHEME "https" (either without regard to case), each text none
// when the variable is unset. Anything else is a plain http request.
bool is_https_request(const char *https_flag, const char *request_scheme);

// Takes the texts of HTTP_SEC_FETCH_SITE, HTTP_ORIGIN and HTTP_HOST, each
// none when the variable is unset, and the request's scheme. With a
// Sec-Fetch-Site, anything but "same-origin" and "none" is cross-origin.
// Without it, an Origin whose scheme, host or port differs from the
// request's is (a Host without a port takes the request scheme's default),
// an Origin that is no http or https origin (such as "null") too. Without
// either header a request is not a browser's cross-origin one.
bool is_cross_origin(const char *fetch_site, const char *origin, const char *host,
                     bool https_request);
