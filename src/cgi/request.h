// SPDX-License-Identifier: MIT
// The life of one CGI request, from the environment to the exit status.
#pragma once

// Answers the request and returns the exit status: 0 when a method handler
// produced a success document, 1 after any refusal or failure.
int handle_request(void);
