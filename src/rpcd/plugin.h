// SPDX-License-Identifier: MIT
// The program as an rpcd exec plugin: the API as a ubus object, its
// methods those of the method table.
#pragma once

// Whether this run is rpcd's: `PROGRAM list` or `PROGRAM call METHOD`, and
// no web server's. A request of a web server carries the CGI environment
// and always goes through the HTTP gates, whatever its command line: some
// servers pass a query string without '=' as command-line words.
bool is_plugin_command(int argc, char **argv);

// Answers `list` with the methods and their arguments, or `call METHOD`
// with the one document for the arguments on standard input (a JSON object:
// the request's params and its apiVersion). Returns the exit status as the
// CGI's: 0 for a success document, 1 for any error.
int answer_plugin(int argc, char **argv);
