// SPDX-License-Identifier: MIT
// Entry point: one process answers one request, a web server's as a CGI
// program, rpcd's as its exec plugin.
#include "cgi/request.h"
#include "inherited_descriptors.h"
#include "rpcd/plugin.h"

int main(int argc, char **argv) {
    close_inherited_descriptors();
    if (is_plugin_command(argc, argv)) {
        return answer_plugin(argc, argv);
    }
    return handle_request();
}
