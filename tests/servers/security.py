#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The deployments of deploy/ as a hostile client and a second local user
find them: the program runs as the unprivileged user, nothing but
/cgi-bin/vorlune.cgi of its folder can be read or run, a request for a name
the server was not given is refused (DNS rebinding), a page of another
origin cannot make the device act, bodies far over the program's limit are
refused before they are stored (with JSON from nginx), the page and the API
carry a content policy, nosniff and a frame policy and no server version (and
so does every refusal or error the server makes itself, with HSTS over TLS),
fcgiwrap's socket is closed to other users, a setting that is missing, empty
or not of its form stops each configuration from starting, naming it, the
TLS configuration answers only with a password, and no process of a server
is left."""

import concurrent.futures
import errno
import pwd
import re
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import harness
import http_client
import machine
import servers
import starting
from http_client import CONTENT_TYPE

REFUSED = harness.case("cross_origin: Sec-Fetch-Site cross-site").document
STOPPED = harness.case("cross_origin: no Sec-Fetch-Site and no Origin: a script or a device tool").document
STOP = b'{"apiVersion":"1.1","method":"stop"}'

DECOY_TEXT = "decoy file of the program's folder\n"
DECOY_SCRIPT = "#!/bin/sh\ntouch \"$(dirname \"$0\")/decoy-ran\"\nprintf 'Content-Type: text/plain\\n\\nran\\n'\n"
# Requests for other files of the program's folder, some in disguise.
OTHER_PATHS = [
    "/cgi-bin/decoy.txt", "/cgi-bin/decoy.cgi", "/cgi-bin/", "/cgi-bin/CMakeFiles/decoy.o",
    "/cgi-bin//decoy.cgi", "/cgi-bin/./decoy.cgi", "/cgi-bin/vorlune.cgi/../decoy.cgi",
    "/cgi-bin/%64ecoy.cgi", "/cgi-bin/vorlune.cgi.bak", "/cgi-bin/x/../decoy.txt",
    "/cgi-bin/../cgi-bin/decoy.cgi", "/cgi-bin/%2e%2e/cgi-bin/decoy.txt",
]


def raw(server, request, timeout=5):
    """Sends raw bytes (headers and perhaps part of a body) and gives the
    answer's status line and what came within the time."""
    answer = b""
    with server.connect(timeout) as s:
        s.sendall(request)
        try:
            while chunk := s.recv(65536):
                answer += chunk
                if b"\r\n\r\n" in answer and b"413" in answer.split(b"\r\n", 1)[0]:
                    break
        except (socket.timeout, ConnectionResetError):
            pass
    return answer


def fetch(server, path, method="GET", body=None, headers=(), auth=True, user=None):
    """(status, headers as a dict of lists, body) for one request with curl;
    `user` ("name:password") in place of the server's credentials. A status
    of 000 (no answer) carries curl's own message."""
    options = ["--http1.1", "--path-as-is"]
    options += server.client_options(password=auth)
    if user is not None:
        options += ["-u", user]
    status, message, fields, received = http_client.transfer(
        f"{server.scheme}://127.0.0.1:{server.port}{path}", method, body, headers,
        options=options, max_time=10)
    return (status if status != "000" else f"000 ({message})"), fields, received


def check_user(report, server):
    """The program runs as the server's unprivileged user: the scripted
    device's log, which the program's process writes, belongs to it."""
    status, _, body = fetch(server, "/cgi-bin/vorlune.cgi", "POST", STOP)
    log = server.device_log
    owner = log.stat().st_uid if log.exists() else None
    report.expect(f"{server.kind}: the program answers and writes the device's log",
                  (status, body, owner is not None), ("200", STOPPED, True))
    problems = []
    if owner is not None and owner != server.uid:
        problems.append(f"the program ran as uid {owner}, not {server.uid}")
    if server.as_root and owner == 0:
        problems.append("the program ran as root")
    report.check(f"{server.kind}: the program runs as {server.user}", problems)
    server.device_calls()
    # Nor does any process of that user keep group 0 among its groups (a
    # server that changes only its user and group keeps those it started
    # with, and the tests start it with group 0 among them).
    problems = []
    for process in server.processes:
        for pid, _, _ in machine.group_members(process.pid):
            try:
                status = dict(line.split(":", 1) for line in open(f"/proc/{pid}/status") if ":" in line)
            except OSError:
                continue
            groups = status["Gid"].split() + status["Groups"].split()
            if int(status["Uid"].split()[0]) == server.uid and "0" in groups:
                problems.append(f"process {pid} of uid {server.uid} has groups {' '.join(groups)}")
    report.check(f"{server.kind}: no process of {server.user} has group 0", problems)


def check_only_the_program(report, server):
    (server.cgi_dir / "decoy.txt").write_text(DECOY_TEXT)
    (server.cgi_dir / "decoy.cgi").write_text(DECOY_SCRIPT)
    (server.cgi_dir / "decoy.cgi").chmod(0o755)
    (server.cgi_dir / "CMakeFiles").mkdir()
    (server.cgi_dir / "CMakeFiles" / "decoy.o").write_text(DECOY_TEXT)
    problems = []
    for path in OTHER_PATHS:
        for method in ("GET", "POST"):
            status, fields, body = fetch(server, path, method, b"{}" if method == "POST" else None)
            # Only the program may answer (a server may run it for a path
            # that merely starts with its name); a decoy's text is a leak,
            # not a server's page that names the path.
            by_program = fields.get("content-type") == [CONTENT_TYPE]
            if DECOY_TEXT.encode() in body or b"ran" in body.split(b"\n") or \
                    (status == "200" and not by_program):
                problems.append(f"{method} {path}: {status} {harness.show(body, 120)}")
    if (server.cgi_dir / "decoy-ran").exists():
        problems.append("a script of the program's folder ran")
    report.check(f"{server.kind}: nothing of the program's folder but the program "
                 f"({len(OTHER_PATHS)} paths, GET and POST)", problems)


def check_names(report, server, names):
    """Only the names given pass (the port as the client sends it); a
    refused request makes no device call."""
    port = server.port
    rows = [(f"127.0.0.1:{port}", True), (f"localhost:{port}", True), ("localhost", True),
            (f"attacker.example:{port}", False), ("attacker.example", False),
            (f"127.0.0.1.attacker.example:{port}", False), (f"localhostx:{port}", False),
            (f"device.example:{port}", False)]
    if server.profile.checks_port:
        rows += [(f"localhost:{port + 1}", False), (f"127.0.0.1:{port}0", False)]
    if names:  # device.example and [::1], an IPv6 name as a client sends it
        rows = [(f"device.example:{port}", True), (f"[::1]:{port}", True), ("[::1]", True),
                (f"localhost:{port}", False), (f"attacker.example:{port}", False),
                (f"[::2]:{port}", False), (f"1:{port}", False), (f"::1:{port}", False)]
    problems = []
    for host, passes in rows:
        status, _, body = fetch(server, "/cgi-bin/vorlune.cgi", "POST", STOP, [f"Host: {host}"])
        calls = server.device_calls()
        if passes and (status, body, calls) != ("200", STOPPED, ["stop"]):
            problems.append(f"Host {host}: {status} {harness.show(body, 120)} calls {calls}, expected the answer")
        if not passes and (status == "200" or calls):
            problems.append(f"Host {host}: {status} calls {calls}, expected a refusal")
        page_status = fetch(server, "/", headers=[f"Host: {host}"])[0]
        if (page_status == "200") != passes:
            problems.append(f"page with Host {host}: {page_status}")
    report.check(f"{server.kind}: only the names {names or 'by default'} are answered", problems)


def check_any_name(report, server):
    """A server that cannot check Host answers any: a request naming
    another host reaches the device, as one that DNS rebinding sends
    would (docs/deploying.md)."""
    problems = []
    for host in (f"attacker.example:{server.port}", "attacker.example"):
        status, _, body = fetch(server, "/cgi-bin/vorlune.cgi", "POST", STOP, [f"Host: {host}"])
        calls = server.device_calls()
        if (status, body, calls) != ("200", STOPPED, ["stop"]):
            problems.append(f"Host {host}: {status} {harness.show(body, 120)} calls {calls}")
    report.check(f"{server.kind}: answers any Host (attacker.example reaches the device"
                 + (" with the password" if server.credentials else "") + ")", problems)


def check_cross_origin(report, server):
    origin = f"{server.scheme}://127.0.0.1:{server.port}"
    other_scheme = "http" if server.scheme == "https" else "https"
    rows = [  # headers, refused
        ([f"Origin: {other_scheme}://127.0.0.1:{server.port}"], True),
        (["Origin: http://attacker.example"], True),
        (["Origin: null"], True),
        ([f"Origin: {server.scheme}://127.0.0.1:{server.port + 1}"], True),
        (["Sec-Fetch-Site: cross-site", "Origin: http://attacker.example"], True),
        # refused for the header, where it reaches the program; where it
        # does not, the request is one without Origin, as a script's
        (["Sec-Fetch-Site: same-site"], "Sec-Fetch-Site" in server.profile.request_headers),
        (["Content-Type: text/plain", "Origin: http://attacker.example"], True),
        ([f"Origin: {origin}"], False),
        (["Sec-Fetch-Site: same-origin", f"Origin: {origin}"], False),
        ([], False),
    ]
    problems = []
    for headers, refused in rows:
        status, fields, body = http_client.sent_again_if_lost(
            server, lambda: fetch(server, "/cgi-bin/vorlune.cgi", "POST", STOP, headers))
        calls = server.device_calls()
        want = ("200", REFUSED, []) if refused else ("200", STOPPED, ["stop"])
        if (status, body, calls) != want:
            problems.append(f"{headers}: {status} {harness.show(body, 160)} calls {calls}")
        elif fields.get("content-type") != [CONTENT_TYPE]:
            problems.append(f"{headers}: Content-Type {fields.get('content-type')}")
    report.check(f"{server.kind}: cross-origin requests refused, same-origin ones and "
                 f"scripts answered ({len(rows)} kinds)", problems)


def too_large(size):
    return harness.error_document(
        2200, f"Request content unnaturally large. Got {size}, max is 10240.").encode() + b"\n"


def refused_body(server, body, tries=3):
    """fetch() of a POST of BODY. A server that refuses a body as soon as
    its length is known closes the connection with the body still coming,
    and on a loaded machine curl may meet the close (its error 55) before
    it reads the answer; uhttpd, whose program refuses the length and ends
    without reading, may then lose the program's answer (a 200 with an
    empty body, with or without the program's header, seen under load):
    sent again, up to TRIES times in all."""
    for _ in range(tries - 1):
        answer = fetch(server, "/cgi-bin/vorlune.cgi", "POST", body)
        status, fields, got = answer
        lost = status == "200" and not got
        if not answer[0].startswith("000 (curl: (55)") and not lost:
            return answer
    return fetch(server, "/cgi-bin/vorlune.cgi", "POST", body)


def check_bodies(report, server):
    """Bodies far over the limit, declared or sent: refused before they are
    stored, and by nginx with the program's JSON."""
    problems = []
    profile = server.profile
    request = http_client.post_head(f"127.0.0.1:{server.port}", "Content-Length: 10000000000",
                                *server.auth_fields())
    started = time.monotonic()
    answer = raw(server, request + b"\r\n" + b"{" * 1000, timeout=5)
    took = time.monotonic() - started
    status = answer.split(b" ", 2)[1] if answer.startswith(b"HTTP/") else b"none"
    if profile.huge_length != "413":  # BusyBox takes no length above 2^31 - 1
        if status.decode() != profile.huge_length:
            problems.append(f"declared 10000000000: {harness.show(answer, 200)}, expected {profile.huge_length}")
    elif status != b"413" or took > 4:
        problems.append(f"declared 10000000000: {status.decode()} after {took:.1f} s, expected 413 at once")
    for size in (16385, 65537, 300000, 1048577, 3000000):
        status, fields, body = refused_body(server, b" " * size)
        if profile.large_body == "program":
            ok = status == "200" and body == too_large(size)
        else:
            ok = status == "413"
        if profile.large_body == "413 json":
            ok = ok and fields.get("content-type") == [CONTENT_TYPE] and body == too_large(size)
        if not ok:
            problems.append(f"{size} bytes: {status} {fields.get('content-type')} {harness.show(body, 120)}")
    if profile.large_chunked is not None:  # else it reaches the program as an empty body
        status, fields, body = fetch(server, "/cgi-bin/vorlune.cgi", "POST", b" " * 40000,
                                     ["Transfer-Encoding: chunked"])
        ok = status == "413"
        if profile.large_chunked == "413 json":
            ok = ok and body == harness.error_document(2200, "Request content unnaturally large. Got a chunked "
                                                       "body over 16384 bytes, max is 10240.").encode() + b"\n"
        if not ok:
            problems.append(f"chunked 40000 bytes: {status} {harness.show(body, 120)}")
    report.check(f"{server.kind}: bodies far over the limit refused"
                 + (" with JSON" if profile.large_body in ("413 json", "program") else ""), problems)


def check_headers(report, server):
    problems = []
    for path, method, body in (("/", "GET", None), ("/page.js", "GET", None),
                               ("/openapi.yaml", "GET", None), ("/cgi-bin/vorlune.cgi", "POST", STOP)):
        status, fields, _ = fetch(server, path, method, body)
        server.device_calls()
        policy = " ".join(fields.get("content-security-policy", []))
        if status != "200":
            problems.append(f"{path}: status {status}")
        if "default-src 'self'" not in policy or "frame-ancestors 'none'" not in policy:
            problems.append(f"{path}: Content-Security-Policy {policy!r}")
        if fields.get("x-content-type-options") != ["nosniff"]:
            problems.append(f"{path}: X-Content-Type-Options {fields.get('x-content-type-options')}")
        if fields.get("x-frame-options") != ["DENY"]:
            problems.append(f"{path}: X-Frame-Options {fields.get('x-frame-options')}")
        for value in fields.get("server", []):
            if re.search(r"[0-9/(]", value):
                problems.append(f"{path}: Server {value!r} tells the version")
    report.check(f"{server.kind}: content policy, nosniff, frame policy, no version", problems)


# Answers the server makes itself: (what, request); {host} is the server's
# own address and port. A 5xx comes from at least one of the last two on
# every server (an unknown method, an unknown version).
OWN_ANSWERS = [
    ("a missing file", b"GET /missing.html HTTP/1.1\r\nHost: {host}\r\n"),
    ("another Host", b"GET / HTTP/1.1\r\nHost: other.example\r\n"),
    ("a body over the limit", b"POST /cgi-bin/vorlune.cgi HTTP/1.1\r\nHost: {host}\r\n"
                              b"Content-Type: application/json\r\nContent-Length: 100000\r\n"),
    ("a broken header", b"GET / HTTP/1.1\r\nHost: {host}\r\nNo colon here\r\n"),
    ("an unknown method", b"BREW / HTTP/1.1\r\nHost: {host}\r\n"),
    ("an unknown version", b"GET / HTTP/3.0\r\nHost: {host}\r\n"),
]


def check_own_answers(report, server):
    """Every refusal or error the server makes itself (401, 403, 404, 413,
    400, 5xx) carries the page's security headers, and HSTS over TLS."""
    problems, statuses = [], []
    host = f"127.0.0.1:{server.port}".encode()
    for what, request in OWN_ANSWERS:
        head = raw(server, request.replace(b"{host}", host) + b"Connection: close\r\n\r\n")
        head = head.split(b"\r\n\r\n", 1)[0].decode(errors="replace").split("\r\n")
        status = head[0].split(" ")[1] if len(head[0].split(" ")) > 1 else head[0]
        statuses.append(status)
        if not status.isdigit() or int(status) < 400:
            continue
        fields = http_client.header_fields(head[1:])
        wanted = {"x-content-type-options": "nosniff", "x-frame-options": "DENY"}
        if server.scheme == "https":
            wanted["strict-transport-security"] = "max-age=31536000"
        missing = [name for name, value in wanted.items() if fields.get(name) != [value]]
        if "frame-ancestors 'none'" not in " ".join(fields.get("content-security-policy", [])):
            missing.append("content-security-policy")
        if missing:
            problems.append(f"{what}: {status} without {', '.join(missing)}")
    if not any(s.startswith("5") for s in statuses):
        problems.append(f"no 5xx among the answers {statuses}")
    report.check(f"{server.kind}: the server's own answers ({', '.join(sorted(set(statuses)))}) "
                 "carry the security headers", problems)


def check_socket(report, server):
    """The helper behind the server (fcgiwrap) runs as the unprivileged
    user, its socket is 0660 in a folder only that user and its group enter,
    and a second local user cannot connect to it."""
    helper = server.profile.socket_program
    socket_dir = Path(server.settings()[server.profile.socket_setting])
    socket_path = socket_dir / f"{helper}.sock"
    problems = []
    folder, sock = socket_dir.stat(), socket_path.stat()
    if folder.st_mode & 0o7777 != 0o750 or sock.st_mode & 0o777 != 0o660:
        problems.append(f"modes {oct(folder.st_mode & 0o7777)} {oct(sock.st_mode & 0o777)}")
    if server.as_root and (folder.st_uid, sock.st_uid) != (server.uid, server.uid):
        problems.append(f"owners {folder.st_uid} {sock.st_uid}, expected {server.uid}")
    started = {pid for process in server.processes for pid, _, _ in machine.group_members(process.pid)}
    running = [pid for pid in machine.processes_running(server.executable(helper)) if pid in started]
    owners = {Path(f"/proc/{pid}").stat().st_uid for pid in running}
    if not running or owners != {server.uid}:
        problems.append(f"{helper}'s processes {running} run as {owners}, not {server.uid}")
    report.check(f"{server.kind}: {helper} runs as {server.user}, its socket 0660 in a folder of mode 0750 "
                 "of that user", problems)
    if not server.as_root:
        print(f"SKIP {server.kind}: a second user and {helper}'s socket: needs root to be a second user")
        return
    other = pwd.getpwnam("nobody")
    probe = (f"import socket; s = socket.socket(socket.AF_UNIX)\n"
             f"try:\n    s.connect({str(socket_path)!r}); print('connected')\n"
             f"except OSError as e:\n    print(e.errno)\n")
    done = subprocess.run(["setpriv", f"--reuid={other.pw_uid}", f"--regid={other.pw_gid}", "--clear-groups",
                           sys.executable, "-c", probe], capture_output=True, text=True)
    report.expect(f"{server.kind}: a second local user (nobody) cannot reach {helper}'s socket",
                  done.stdout.strip(), str(errno.EACCES))


def check_tls(report, server):
    problems = []
    for path, method, body in (("/", "GET", None), ("/page.js", "GET", None),
                               ("/cgi-bin/vorlune.cgi", "POST", STOP)):
        status, fields, _ = fetch(server, path, method, body, auth=False)
        if status != "401" or not any("Basic" in v for v in fields.get("www-authenticate", [])):
            problems.append(f"{path} without a password: {status}")
        status, _, _ = fetch(server, path, method, body, auth=False,
                             user=f"{server.credentials[0]}:wrong")
        if status != "401":
            problems.append(f"{path} with a wrong password: {status}")
    if server.device_calls():
        problems.append("a request without the password reached the device")
    report.check(f"{server.kind}: 401 without the password or with a wrong one", problems)
    status, fields, page = fetch(server, "/")
    script = fetch(server, "/page.js")
    answer = fetch(server, "/cgi-bin/vorlune.cgi", "POST", STOP)
    report.expect(f"{server.kind}: with the password the page, its script and the API answer",
                  (status, b"page.js" in page, script[0], answer[0], answer[2], server.device_calls()),
                  ("200", True, "200", "200", STOPPED, ["stop"]))
    plain = http_client.transfer(f"http://127.0.0.1:{server.port}/cgi-bin/vorlune.cgi", body=STOP, max_time=5)[0]
    report.check(f"{server.kind}: plain HTTP gets no answer of the program",
                 [] if plain != "200" else ["plain HTTP was answered"])


# Values of another form than each setting's, among them those that widened
# the name check or added directives when settings were pasted as they
# stood. Each must be refused before anything starts, naming the setting and
# the form expected.
BAD_PATHS = ("relative/folder", "/a b", "/a'b", '/a"b', "/a;b", "/a{b", "/a}b", "/a#b", "/a$b",
             "/a`id`", "/a\nb", "/a*")
WRONG_FORMS = {
    "VORLUNE_NAMES": ("~.*", "*", "localhost; location /x { return 200; } #",
                      "localhost\nScriptAlias /x /bin/", "localhost\n", "[::1", "::1",
                      "device.example:8080", "under_score.example", "01.2.3.4",
                      "[x-z]", "localhost [x-z]"),
    "VORLUNE_HOST": ("127.0.0.1; x", "*", "::1", "127.0.0.1:80", "127.0.0.256"),
    "VORLUNE_PORT": ("80 81", "0", "65536", "8080;", "08080", "http"),
    "VORLUNE_PROCESSES": ("0", "-1", "64k", "1e3"),
    "VORLUNE_CONNECTIONS": ("0", "-1", "2k", "08"),
    "VORLUNE_USER": ("www-data; x", "www-data\nuser root", "-x", "a b", "$(id)", "root", "0", "www-data:0",
                     "www-data:00", "www-data:root", "00", "4294967295", "www-data:4294967295"),
    "VORLUNE_LIB_DIR": (*BAD_PATHS, "/usr/lib:", ":/usr/lib", "/usr/lib::/lib", "/usr/lib:lib", ":"),
    **{name: BAD_PATHS for name in (
        "VORLUNE_DOCROOT", "VORLUNE_CGI_DIR", "VORLUNE_STATE_DIR",
        "VORLUNE_RUN_DIR", "VORLUNE_SOCKET_DIR", "VORLUNE_CERTIFICATE", "VORLUNE_PASSWORDS",
        "VORLUNE_HOME", "VORLUNE_KEY")},
}


def refusals(profile, check, full, scratch):
    """What is wrong with the check's refusals: of each required setting
    missing or empty, and of each setting of another form."""
    runs = []
    for setting in check.required:
        runs += [(f"{setting} missing", setting, {k: v for k, v in full.items() if k != setting}),
                 (f"{setting} empty", setting, {**full, setting: ""}),
                 (f"{setting} of blanks only", setting, {**full, setting: " \t "})]
    for setting in check.required + check.optional:
        if setting not in WRONG_FORMS:
            runs.append((f"{setting}: no wrong values to try", setting, None))
            continue
        runs += [(f"{setting}={value!r}", setting, {**full, setting: value})
                 for value in WRONG_FORMS[setting]]

    def run(row):
        how, setting, env = row
        if env is None:
            return [how]
        status, error = starting.try_start(profile, check.command, env, scratch)
        wrong_form = "=" in how
        # blanks are no value: refused as one that is missing
        blank = how.endswith("of blanks only")
        if status in (0, None) or setting not in error or (wrong_form and "must be" not in error) or \
                (blank and "missing or empty" not in error):
            return [f"{how}: status {status}, message {error.strip()[:200]!r}"]
        return []
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        return [problem for problems in pool.map(run, runs) for problem in problems]


def check_settings(report, chosen, binary, device_dir):
    """Each required setting, missing and empty, and each setting of
    another form than its own: the configuration does not start and names
    it. With all of them it would."""
    with tempfile.TemporaryDirectory(prefix="vorlune-settings-") as scratch:
        # A name "[x-z]" would match this file of the working folder, were
        # it expanded.
        (Path(scratch) / "x").touch()
        full = starting.example_settings(chosen, binary, device_dir, scratch)
        for profile in chosen:
            for check in profile.settings_checks:
                problems = []
                if check.only_checks:  # else it would start for real
                    status, error = starting.try_start(profile, check.command, full, scratch)
                    if status != 0:
                        problems.append(f"with every setting: status {status}: {error.strip()[:300]}")
                problems += refusals(profile, check, full, scratch)
                settings = len(check.required) + len(check.optional)
                report.check(f"{check.label}: refuses to start without each of {len(check.required)} "
                             f"settings, and with any of {settings} not of its form, naming it", problems)


def main():
    parser = harness.arguments(__doc__)
    servers.server_option(parser)
    args = parser.parse_args()
    chosen = servers.chosen(args)
    report = harness.Report()
    check_settings(report, chosen, args.binary, args.device_dir)
    for profile in chosen:
        kind = profile.name
        with servers.checked(report, profile, args.binary, args.device_dir) as server:
            check_user(report, server)
            check_only_the_program(report, server)
            if profile.checks_host:
                check_names(report, server, None)
            else:
                check_any_name(report, server)
            check_cross_origin(report, server)
            check_bodies(report, server)
            if profile.sends_headers:
                check_headers(report, server)
                check_own_answers(report, server)
            else:
                print(f"{kind}: no security headers: the server cannot add them (docs/deploying.md)")
            if profile.socket_setting:
                check_socket(report, server)
            if profile.passwords:
                check_tls(report, server)
        if profile.checks_host:
            with servers.checked(report, profile, args.binary, args.device_dir, programs=False,
                                 settings={"VORLUNE_NAMES": "device.example [::1]"},
                                 name=f"{kind} with VORLUNE_NAMES") as server:
                check_names(report, server, "device.example [::1]")
    if http_client.lost_answers:
        print(f"fcgiwrap lost the program's answer {len(http_client.lost_answers)} times; sent again")
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
