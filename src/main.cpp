// SPDX-License-Identifier: MIT
// CGI entry point: one process answers one request.
#include "cgi/request.h"

int main() {
    return handle_request();
}
