#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The program's other face, rpcd's plugin (`PROGRAM list`, `PROGRAM call
METHOD`), is never reachable through a web server: a query string without
'=' reaches some servers' CGI programs as command-line words (Apache's
?call+find gives "call" "find"), and a CGI request always takes the HTTP
gates whatever its command line. Through every server profile, ?list,
?call+find and ?call+stop with a stop, a find and a GET, with and without
an Origin of another site: each is answered as the CGI answers the same
request without a query (its header, its document, the device calls), and
a refused one reaches no device."""

import sys

import harness
import http_client
import servers
from http_client import CONTENT_TYPE

STOP = harness.case("cross_origin: no Sec-Fetch-Site and no Origin: a script or a device tool")
FIND = harness.case("find: with a duration and a context")
REFUSED = harness.case("cross_origin: Sec-Fetch-Site cross-site").document
ONLY_POST = harness.case("http_method: GET is refused before the length is looked at").document
FOREIGN = ["Origin: http://attacker.example"]
QUERIES = ("list", "call+find", "call+stop", "call+getSupportedVersions")
# (what, method, body, headers, answer, device calls)
REQUESTS = [
    ("stop", "POST", STOP.body, [], STOP.document, STOP.calls),
    ("a cross-origin stop", "POST", STOP.body, FOREIGN, REFUSED, []),
    ("find", "POST", FIND.body, [], FIND.document, FIND.calls),
    ("a cross-origin find", "POST", FIND.body, FOREIGN, REFUSED, []),
    ("GET", "GET", None, [], ONLY_POST, []),
]


def main():
    parser = harness.arguments(__doc__)
    servers.server_option(parser)
    args = parser.parse_args()
    report = harness.Report()
    for server in servers.each_server(report, args):
        harness.script_device(server.state_dir, {})
        server.device_calls()
        problems = []
        for query in QUERIES:
            for what, method, body, headers, document, calls in REQUESTS:
                status, _, fields, received = http_client.sent_again_if_lost(
                    server, lambda: http_client.transfer(
                        f"{server.url}?{query}", method, body, headers,
                        options=["--http1.1"] + server.client_options(), max_time=10))
                got = (status, fields.get("content-type"), received, server.device_calls())
                want = ("200", [CONTENT_TYPE], document, calls)
                if got != want:
                    problems.append(f"?{query}, {what}: {got[:2]} {harness.show(received, 160)} "
                                    f"calls {got[3]}\n  expected {want}")
        report.check(f"{server.kind}: ?list, ?call+find, ?call+stop answered as the CGI",
                     problems)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
