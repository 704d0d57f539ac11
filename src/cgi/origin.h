// SPDX-License-Identifier: MIT
// Whether a browser sent the request from a page of another origin.
#pragma once

// Takes the texts of HTTP_SEC_FETCH_SITE, HTTP_ORIGIN and HTTP_HOST, each
// none when the variable is unset. With a Sec-Fetch-Site, anything but
// "same-origin" and "none" is cross-origin. Without it, an Origin whose
// host or port differs from Host's is, an Origin that is no http or https
// origin (such as "null") too. Without either header a request is not a
// browser's cross-origin one.
bool is_cross_origin(const char *fetch_site, const char *origin, const char *host);
