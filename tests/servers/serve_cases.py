#!/usr/bin/env python3
"""Sends the black-box cases through real web servers, with curl as the
client, and checks what the client receives: status 200 for every answer,
the Content-Type header as the program writes it, the document byte for
byte, and the device calls. Then the HTTP methods, a chunked body, and a
client that disconnects, stops mid-body or sends slowly; after each server
no copy of the program may be left running.

Only cases that a client can express over HTTP are sent: the server sets
REQUEST_METHOD and CONTENT_LENGTH from the request itself."""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "blackbox"))
import run_cases  # noqa: E402
import servers  # noqa: E402

CONTENT_TYPE = "application/json;charset=utf8"
SUPPORTED = b'{"method": "getSupportedVersions", "data": {"apiVersions": ["1.1"]}}\n'
ONLY_POST = (b'{"apiVersion": "1.1", "error": {"code": 2200, "message": '
             b'"Unsupported HTTP request type, only POST supported"}}\n')
FAILED_QUERY = b'{"apiVersion": "1.1", "error": {"code": 1100, "message": "Failed to handle query"}}\n'
EMPTY_BODY = (b'{"apiVersion": "1.1", "error": {"code": 2101, "message": "JSON syntax error on '
              b'line 1: \'[\' or \'{\' expected near end of file"}}\n')

# What each server makes of a chunked request body. lighttpd and nginx take
# the whole body in and pass its length; BusyBox httpd does not decode
# chunked bodies and passes no length, so the program reads an empty body.
CHUNKED = {"lighttpd": SUPPORTED, "nginx": SUPPORTED, "busybox": EMPTY_BODY}

# A body shorter than its declared length, the client then half-closing:
# lighttpd and nginx do not start the program for a body they have not
# received whole, and close the connection without an answer; BusyBox httpd
# starts it and passes what came, and the program refuses the short body.
SHORT_BODY = {"lighttpd": "none", "nginx": "none", "busybox": "200 " + FAILED_QUERY.decode()}


def http_cases(paths):
    """The cases whose environment comes from an ordinary POST."""
    return [case for case in run_cases.load_cases(paths)
            if case.env == {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(case.body))}]


def curl(url, method="POST", body=None, headers=(), head=False):
    """(status, content type, body) as curl received them."""
    with tempfile.TemporaryDirectory() as tmp:
        out, dump = Path(tmp) / "body", Path(tmp) / "headers"
        command = ["curl", "-sS", "--max-time", "30", "-o", str(out), "-D", str(dump),
                   "-w", "%{http_code}"]
        if head:
            command.append("--head")
        else:
            command += ["-X", method]
        if body is not None:
            data = Path(tmp) / "request"
            data.write_bytes(body)
            command += ["--data-binary", f"@{data}", "-H", "Content-Type: application/json"]
        for header in headers:
            command += ["-H", header]
        done = subprocess.run(command + [url], capture_output=True, text=True, timeout=60)
        content_type = None
        for line in dump.read_text(errors="replace").splitlines():
            name, _, value = line.partition(":")
            if name.lower() == "content-type":
                content_type = value.strip()
        if head:  # curl writes the headers where the body would go
            return done.stdout, content_type, b""
        return done.stdout, content_type, out.read_bytes() if out.exists() else b""


def check_cases(server, cases):
    script = server.state_dir / "double-script"
    log = server.state_dir / "double-log"
    problems = []
    for case in cases:
        script.write_text(f"{case.device.get('find', 0)} {case.device.get('stop', 0)}\n")
        log.unlink(missing_ok=True)
        status, content_type, body = curl(server.url, body=case.body)
        calls = log.read_text().splitlines() if log.exists() else []
        want = case.stdout[len(run_cases.HEADER):]
        if (status, content_type, body, calls) != ("200", CONTENT_TYPE, want, case.calls):
            problems.append(f"{case.name}: got {status} {content_type} {run_cases.show(body)} "
                            f"calls {calls}; expected {run_cases.show(want)} calls {case.calls}")
    return problems


def check_methods(server):
    problems = []
    for method in ("GET", "PUT", "DELETE"):
        got = curl(server.url, method=method)
        if got != ("200", CONTENT_TYPE, ONLY_POST):
            problems.append(f"{method}: got {got}")
    got = curl(server.url, head=True)
    if got[:2] != ("200", CONTENT_TYPE):
        problems.append(f"HEAD: got {got}")
    got = curl(server.url, body=b'{"method":"getSupportedVersions"}',
               headers=["Transfer-Encoding: chunked"])
    if got != ("200", CONTENT_TYPE, CHUNKED[server.kind]):
        problems.append(f"chunked POST: got {got}, expected {CHUNKED[server.kind]!r}")
    return problems


def raw_request(server, declared, sent, then):
    """Sends a POST declaring `declared` bytes and sending `sent`, then
    closes (then="close") or half-closes and reads the answer."""
    head = (f"POST /cgi-bin/vorlune.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Content-Type: application/json\r\nContent-Length: {declared}\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
        s.sendall(head + sent)
        if then == "close":
            return ""
        s.shutdown(socket.SHUT_WR)
        answer = b""
        try:
            while chunk := s.recv(65536):
                answer += chunk
        except socket.timeout:
            return "no answer"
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
    head = (f"POST /cgi-bin/vorlune.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
        s.sendall(head)
        for i in range(0, len(body), 3):
            s.sendall(body[i:i + 3])
            time.sleep(pause)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    return answer


def no_program_left(binary, seconds=20):
    deadline = time.monotonic() + seconds
    while servers.cgi_processes(binary):
        if time.monotonic() > deadline:
            return [f"program still running: {servers.cgi_processes(binary)}"]
        time.sleep(0.1)
    return []


def check_faults(server, binary):
    problems = []
    raw_request(server, 100, b'{"method":', "close")
    problems += [f"client gone mid-body: {p}" for p in no_program_left(binary)]
    got = raw_request(server, 100, b'{"method":', "half-close")
    if got != SHORT_BODY[server.kind]:
        problems.append(f"short body: got {got!r}, expected {SHORT_BODY[server.kind]!r}")
    problems += [f"short body: {p}" for p in no_program_left(binary)]
    answer = slow_request(server, b'{"method":"getSupportedVersions"}')
    if not answer.startswith(b"HTTP/1.1 200") or response_body(answer) != SUPPORTED:
        problems.append(f"slow client: got {run_cases.show(answer)}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--device-dir", required=True, help="folder of the scripted device")
    parser.add_argument("--server", action="append", required=True,
                        choices=["lighttpd", "busybox", "nginx"])
    parser.add_argument("cases", nargs="+")
    args = parser.parse_args()
    cases = http_cases(args.cases)
    checks = 0
    problems = []
    for kind in args.server:
        with servers.Server(kind, args.binary, args.device_dir) as server:
            found = check_cases(server, cases) + check_methods(server) + check_faults(server, args.binary)
        found += no_program_left(args.binary)
        checks += len(cases) + 7
        problems += [f"{kind}: {p}" for p in found]
        print(f"{kind}: {len(cases)} cases and 7 further checks, {len(found)} failed")
    for problem in problems:
        print(f"FAIL {problem}")
    print(f"{checks - len(problems)} passed, {len(problems)} failed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
