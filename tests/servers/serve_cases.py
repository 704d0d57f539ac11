#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Sends the black-box cases through real web servers, with curl as the
client, and checks what the client receives: status 200 for every answer,
the Content-Type header as the program writes it, the document byte for
byte, and the device calls. Then the HTTP methods, a chunked body, and a
client that disconnects, stops mid-body or sends slowly; the page and the
API description beside it; after each server no copy of the program may be
left running.

Only cases that a client can express over HTTP are sent: the server sets
REQUEST_METHOD and CONTENT_LENGTH from the request itself. What each server
does differently (a chunked body, a short one) its profile says."""

import contextlib
import os
import shutil
import socket
import ssl
import sys
import time

import harness
import http_client
import places
import profiles
import servers
from http_client import CONTENT_TYPE
from servers import no_program_left

BARE = harness.case("get_supported_versions: the bare method")
SUPPORTED = BARE.document
ONLY_POST = harness.case("http_method: GET is refused before the length is looked at").document
FAILED_QUERY = harness.case("body_reader: a body shorter than declared").document
EMPTY_BODY = harness.case(
    "content_length: empty length passes as 0, and the empty body does not parse").document

# What a client is answered for a body shorter than its declared length,
# the client then half-closing.
SHORT_BODY = {profiles.NO_ANSWER: "none", profiles.SERVER_400: "400",
              profiles.PROGRAM_REFUSES: "200 " + FAILED_QUERY.decode()}


def curl(server, method="POST", body=None, headers=(), head=False):
    """http_client.curl with the server's CA file and password."""
    return http_client.curl(server.url, method, body, headers, head, server.client_options())


def check_cases(report, server, cases):
    for case in cases:
        harness.script_device(server.state_dir, case.device)
        server.device_calls()
        status, content_type, body = http_client.sent_again_if_lost(
            server, lambda: curl(server, body=case.body))
        calls = server.device_calls()
        report.expect(f"{server.kind}: {case.name}", (status, content_type, body, calls),
                      ("200", CONTENT_TYPE, case.document, case.calls))


def check_methods(report, server):
    for method in ("GET", "PUT", "DELETE"):
        report.expect(f"{server.kind}: {method}", curl(server, method=method),
                      ("200", CONTENT_TYPE, ONLY_POST))
    report.expect(f"{server.kind}: HEAD", curl(server, head=True)[:2], ("200", CONTENT_TYPE))
    # Without CONTENT_LENGTH the program reads an empty body.
    chunked = SUPPORTED if server.profile.chunked_body == profiles.DECODED_WITH_LENGTH else EMPTY_BODY
    got = http_client.curl(server.url, body=BARE.body, headers=["Transfer-Encoding: chunked"],
                       options=["--http1.1"] + server.client_options())
    report.expect(f"{server.kind}: chunked POST ({server.profile.chunked_body})", got,
                  ("200", CONTENT_TYPE, chunked))


# In the program's place: records its environment, and the body as the
# program would read it, to the end or for a second at most (a server that
# passes the connection on may not end it), in the state folder the server
# passes, else in the device's own default.
RECORDER = ("#!/bin/sh\n"
            "state=${VORLUNE_STATE_DIR:-/tmp/vorlune-sim-$(id -u)}\n"
            "env > \"$state/environment\"\n"
            "timeout 1 cat > \"$state/body\"\n"
            "printf 'Content-Type: text/plain\\n\\nrecorded\\n'\n")


@contextlib.contextmanager
def program_replaced(server, script):
    """The server runs SCRIPT in the program's place meanwhile."""
    program = server.program_path
    kept = program.with_name("vorlune.cgi.kept")
    shutil.copy2(program, kept)

    def put(write):
        new = program.with_name("vorlune.cgi.new")
        write(new)
        new.chmod(0o755)
        os.replace(new, program)
    put(lambda new: new.write_text(script))
    try:
        yield
    finally:
        put(lambda new: os.replace(kept, new))


def check_recorded(report, server):
    """What reaches the program of a browser's request with a chunked body,
    in three chunks: the request headers the profile names, as HTTP_
    variables; and as the profile says, the decoded body with its length,
    the decoded body without a length, or the chunks as sent without a
    length."""
    body = BARE.body
    chunks = [body[:7], body[7:20], body[20:]]
    sent = b"".join(b"%x\r\n%s\r\n" % (len(chunk), chunk) for chunk in chunks) + b"0\r\n\r\n"
    browser = {"Origin": f"{server.scheme}://127.0.0.1:{server.port}", "Sec-Fetch-Site": "same-origin"}
    head = http_client.post_head("127.0.0.1", "Connection: close", "Transfer-Encoding: chunked",
                             *[f"{name}: {value}" for name, value in browser.items()],
                             *server.auth_fields()) + b"\r\n"
    with program_replaced(server, RECORDER):
        with server.connect(timeout=30) as s:
            s.sendall(head + sent)
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
    recorded = {}
    for name in ("environment", "body"):
        path = server.state_dir / name
        recorded[name] = path.read_bytes() if path.exists() else None
        path.unlink(missing_ok=True)
    environment = dict(line.partition("=")[::2] for line in
                       (recorded["environment"] or b"").decode(errors="replace").splitlines())
    passed = {name: environment.get("HTTP_" + name.upper().replace("-", "_")) for name in browser}
    # and those it does not name do not (uhttpd's fixed list)
    report.expect(f"{server.kind}: of {', '.join(browser)}, {', '.join(server.profile.request_headers)} "
                  "reach the program", (answer.startswith(b"HTTP/1.1 200"), passed),
                  (True, {name: value if name in server.profile.request_headers else None
                          for name, value in browser.items()}))
    want = {profiles.DECODED_WITH_LENGTH: (str(len(body)), body),
            profiles.DECODED_WITHOUT_LENGTH: (None, body),
            profiles.RAW_WITHOUT_LENGTH: (None, sent)}[server.profile.chunked_body]
    report.expect(f"{server.kind}: a chunked body reaches the program {server.profile.chunked_body}",
                  (environment.get("CONTENT_LENGTH"), recorded["body"]), want)


def raw_request(server, declared, sent, then):
    """Sends a POST declaring `declared` bytes and sending `sent`, then
    closes (then="close") or half-closes and reads the answer."""
    head = http_client.post_head("127.0.0.1", f"Content-Length: {declared}", *server.auth_fields()) + b"\r\n"
    with server.connect(timeout=30) as s:
        s.sendall(head + sent)
        if then == "close":
            return ""
        http_client.half_close(s)
        answer = b""
        try:
            while chunk := s.recv(65536):
                answer += chunk
        except socket.timeout:
            return "no answer"
        except (ssl.SSLError, ConnectionResetError):
            pass  # a TLS alert, an end without TLS's own, a reset: what came is the answer
    status = answer.split(b" ", 2)[1].decode() if answer.startswith(b"HTTP/") else "none"
    if status == "200":
        return "200 " + response_body(answer).decode()
    return status


def response_body(answer):
    """The body of a raw HTTP response, chunked transfer coding undone."""
    separator = b"\r\n\r\n" if b"\r\n\r\n" in answer else b"\n\n"
    head, _, body = answer.partition(separator)
    if b"transfer-encoding: chunked" not in head.lower():
        return body
    decoded = b""
    while body:
        size_line, _, body = body.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            break
        decoded, body = decoded + body[:size], body[size + 2:]
    return decoded


def slow_request(server, body, pause=0.1):
    head = http_client.post_head("127.0.0.1", "Connection: close", f"Content-Length: {len(body)}",
                             *server.auth_fields()) + b"\r\n"
    with server.connect(timeout=30) as s:
        s.sendall(head)
        for i in range(0, len(body), 3):
            s.sendall(body[i:i + 3])
            time.sleep(pause)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    return answer


def check_faults(report, server):
    raw_request(server, 100, b'{"method":', "close")
    report.check(f"{server.kind}: client gone mid-body", no_program_left(server))
    got = raw_request(server, 100, b'{"method":', "half-close")
    report.expect(f"{server.kind}: short body ({server.profile.short_body})", got,
                  SHORT_BODY[server.profile.short_body])
    report.check(f"{server.kind}: short body leaves no program", no_program_left(server))
    answer = slow_request(server, BARE.body)
    report.check(f"{server.kind}: slow client",
                 [] if answer.startswith(b"HTTP/1.1 200") and response_body(answer) == SUPPORTED
                 else [f"got {harness.show(answer)}"])


def check_page(report, server):
    """The page, and the API description beside it, byte for byte, typed as
    the profile says (YAML where the server can)."""
    description = (places.TOP / "docs" / "openapi.yaml").read_bytes()
    page = http_client.transfer(server.page, "GET", options=server.client_options())
    served = http_client.transfer(server.page + "openapi.yaml", "GET", options=server.client_options())
    report.expect(f"{server.kind}: the page, and /openapi.yaml beside it",
                  (page[0], b"page.js" in page[3], served[0], served[2].get("content-type"),
                   served[3] == description),
                  ("200", True, "200", [server.profile.description_type], True))


def main():
    parser = harness.arguments(__doc__)
    servers.server_option(parser)
    parser.add_argument("cases", nargs="+")
    args = parser.parse_args()
    cases = [case for case in harness.load_cases(args.cases) if case.is_plain_post]
    report = harness.Report()
    for server in servers.each_server(report, args):
        check_cases(report, server, cases)
        check_methods(report, server)
        check_recorded(report, server)
        check_faults(report, server)
        check_page(report, server)
        print(f"{server.kind}: {len(cases)} cases and 13 further checks")
    if http_client.lost_answers:
        print(f"fcgiwrap lost the program's answer {len(http_client.lost_answers)} times; sent again")
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
