# SPDX-License-Identifier: MIT
"""The server tests' HTTP client: one request with curl (transfer, curl),
raw requests' pieces (post_head, half_close, header_fields), another
client's probes beside a load (Probes), and a request sent again when the
server lost the program's answer (sent_again_if_lost). It knows nothing of
profiles; a server is anything with the attributes it reads."""

import os
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

# The Content-Type of the program's answers.
CONTENT_TYPE = "application/json;charset=utf8"


def half_close(s):
    """Ends what the client sends, TLS or not, and keeps reading: an
    SSLSocket's own shutdown() would stop its TLS altogether."""
    with socket.socket(fileno=os.dup(s.fileno())) as same:
        same.shutdown(socket.SHUT_WR)


def post_head(host, *fields):
    """The head of a raw POST to the program, its blank line not yet sent:
    the Host, a JSON Content-Type and the fields given."""
    lines = ["POST /cgi-bin/vorlune.cgi HTTP/1.1", f"Host: {host}", "Content-Type: application/json", *fields]
    return "".join(line + "\r\n" for line in lines).encode()


def header_fields(lines):
    """The header lines of an answer (its status line left out) as a dict
    of lists, by lower-case name."""
    fields = {}
    for line in lines:
        name, _, value = line.partition(":")
        fields.setdefault(name.strip().lower(), []).append(value.strip())
    return fields


# curl's times of a transfer, in seconds from its start: the name looked up,
# the TCP connection made, the TLS handshake done (0 without TLS), the first
# byte of the answer, the end.
TIMES = ("time_namelookup", "time_connect", "time_appconnect", "time_starttransfer", "time_total")


def transfer(url, method="POST", body=None, headers=(), head=False, options=(), max_time=30, times=None):
    """(status, curl's message, header fields as a dict of lists, body) of
    one request with curl; a JSON Content-Type with a body unless the
    headers give one. options go to curl as they are. A dict given as
    times gets curl's TIMES of the transfer."""
    with tempfile.TemporaryDirectory() as tmp:
        out, dump = Path(tmp) / "body", Path(tmp) / "headers"
        write_out = "%{http_code}" + "".join(f" %{{{name}}}" for name in TIMES if times is not None)
        command = ["curl", "-sS", *options, "--max-time", str(max_time), "-o", str(out),
                   "-D", str(dump), "-w", write_out]
        command += ["--head"] if head else ["-X", method]
        if body is not None:
            data = Path(tmp) / "request"
            data.write_bytes(body)
            command += ["--data-binary", f"@{data}"]
            if not any(h.lower().startswith("content-type:") for h in headers):
                command += ["-H", "Content-Type: application/json"]
        for header in headers:
            command += ["-H", header]
        done = subprocess.run(command + [url], capture_output=True, text=True, timeout=max_time + 20)
        fields = header_fields(dump.read_text(errors="replace").splitlines()[1:] if dump.exists() else [])
        # Under --head curl writes the headers where the body would go.
        received = out.read_bytes() if out.exists() and not head else b""
        status, *measured = done.stdout.split() or [""]
        if times is not None:
            times.update(dict.fromkeys(TIMES, 0.0), **dict(zip(TIMES, map(float, measured))))
        return status, done.stderr.strip(), fields, received


class Probes:
    """Another client's requests beside a test's load: send() every EVERY
    seconds, from started on, until stop is set or the time until is past.
    send() gives (right, what to show); times holds how long each took,
    late each answer that was wrong or came after WITHIN seconds."""

    def __init__(self, send, every, within, started):
        self.send, self.every, self.within, self.started = send, every, within, started
        self.times, self.late, self.wrong = [], [], []

    def run(self, until=float("inf"), stop=None):
        stop = stop or threading.Event()
        while not stop.is_set() and time.monotonic() < until:
            asked = time.monotonic()
            right, shown = self.send()
            took = time.monotonic() - asked
            self.times.append(took)
            if not right or took > self.within:
                self.late.append(f"after {asked - self.started:.1f} s: {shown} in {took:.2f} s")
            if not right:
                self.wrong.append(shown)
            stop.wait(max(0.0, asked + self.every - time.monotonic()))

    @property
    def slowest(self):
        return max(self.times, default=0.0)


lost_answers = []


def sent_again_if_lost(server, send, tries=10):
    """send() gives (status, ..., body). Sent again, up to TRIES times in
    all, while the server answers with the 502 of its profile's lost answer
    (fcgiwrap behind nginx) and the device was not called, after a pause
    that doubles from 0.05 s (about 25 s in all), so that a moment of load
    passes; each such loss is noted in lost_answers. (Five in a row were
    lost once, as the whole suite started at once.)"""
    lost = server.profile.lost_answer
    pause = 0.05
    for _ in range(tries - 1):
        answer = send()
        called = server.device_log.exists() and server.device_log.read_text()
        if lost is None or (answer[0], answer[-1]) != ("502", lost) or called:
            return answer
        lost_answers.append(server.kind)
        time.sleep(pause)
        pause *= 2
    return send()


def curl(url, method="POST", body=None, headers=(), head=False, options=()):
    """(status, content type, body) as curl received them."""
    status, _, fields, received = transfer(url, method, body, headers, head, options)
    return status, fields.get("content-type", [None])[-1], received
