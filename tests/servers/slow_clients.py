#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Holds many slow clients against one server of deploy/ and shows its
limits hold: half of them send their headers a byte a second, the other
half send whole headers declaring a 10240-byte body and then send that body
a byte a second. Meanwhile the server's program processes never exceed the
cap its configuration states, another client is answered within 2 s, and
once the slow clients stop no program process is left within the body
reader's overall deadline. The slow clients start once the server answers,
and count as held while the server has neither closed nor answered them.
Prints the figures: how soon the server was ready, how long the slow
clients took to connect, how many were held, program processes at most,
time to answer another client, time until none is left; on a failure, the
server's logs.

For a server whose cap counts every process of its user (BusyBox httpd),
a second round holds more slow clients than a small cap allows: its user's
processes stay within the cap, and the server answers again once they
stop. The caps are the profile's (profiles.py), as its configuration
states them."""

import resource
import select
import socket
import sys
import time

import harness
import profiles
import servers
from servers import CONTENT_TYPE, curl

SUPPORTED = harness.case("get_supported_versions: the bare method").document
ANSWER_WITHIN = 2.0
# The body reader gives up on a body that has not all come within 30 s.
NONE_LEFT_WITHIN = 30.0


class SlowClients:
    def __init__(self, server, count):
        self.server = server
        self.sockets = []
        head = servers.post_head(f"127.0.0.1:{server.port}")
        self.refused = 0
        next_trickle = time.monotonic()
        for i in range(count):
            s = socket.socket()
            s.settimeout(2)
            try:
                s.connect(("127.0.0.1", server.port))
                if i % 2:
                    s.sendall(head + b"Content-Length: 10240\r\n\r\n{")
                else:
                    # A header whose value grows by a space a second: the
                    # head stays whole so far, and never ends.
                    s.sendall(head + b"X-Slow: ")
            except OSError:
                self.refused += 1
                s.close()
                continue
            s.setblocking(False)
            self.sockets.append(s)
            # The first ones keep their byte a second while the rest connect,
            # however long that takes: left without, their programs would
            # give up on the body and the server would close them.
            if time.monotonic() >= next_trickle + 1:
                self.trickle()
                next_trickle = time.monotonic()
            # Paced a little, so that the connections fit into the queue of
            # a server that accepts them one at a time.
            time.sleep(0.002)

    def trickle(self):
        """One more byte on each open connection; drops those the server
        closed or answered (a held client gets no answer: anything to read
        is a refusal, a time-out's answer or the end)."""
        still = []
        readable = set()
        poller = select.poll()
        for s in self.sockets:
            poller.register(s, select.POLLIN)
        for fd, _ in poller.poll(0):
            readable.add(fd)
        for s in self.sockets:
            try:
                if s.fileno() in readable:
                    raise ConnectionResetError
                s.send(b" ")
                still.append(s)
            except (BlockingIOError, InterruptedError):
                still.append(s)
            except OSError:
                s.close()
        self.sockets = still

    def close(self):
        for s in self.sockets:
            s.close()
        self.sockets = []


def counted(server):
    """(program processes, processes of the server's user) now."""
    capped_user = server.profile.user_process_setting is not None
    return len(server.programs()), servers.process_uids().count(server.uid) if capped_user else 0


def answering(server, seconds=30):
    """Seconds until the server answers a request, so that the slow clients
    meet a server that has started all it starts to answer."""
    started = time.monotonic()
    while True:
        if curl(server.url, body=b'{"method":"getSupportedVersions"}')[0] == "200":
            return time.monotonic() - started
        if time.monotonic() - started > seconds:
            raise RuntimeError(f"{server.kind} did not answer within {seconds} s\n{server.logs()}")
        time.sleep(0.1)


def hold(report, server, clients, seconds, cap, label):
    ready = answering(server)
    # The time held counts from the first connection: the servers' own
    # time-outs for slow clients run from there.
    started = time.monotonic()
    slow = SlowClients(server, clients)
    opening = time.monotonic() - started
    most_programs, most_user = 0, 0
    slowest, asked, wrong = 0.0, 0, []
    next_trickle = next_ask = time.monotonic()
    while not asked or time.monotonic() - started < seconds:
        now = time.monotonic()
        if now >= next_trickle:
            slow.trickle()
            next_trickle = now + 1
        if now >= next_ask:
            before = time.monotonic()
            got = curl(server.url, body=b'{"method":"getSupportedVersions"}')
            took = time.monotonic() - before
            slowest, asked = max(slowest, took), asked + 1
            if got != ("200", CONTENT_TYPE, SUPPORTED) or took > ANSWER_WITHIN:
                wrong.append(f"another client after {now - started:.1f} s: {got[:2]} in {took:.2f} s")
            next_ask = time.monotonic() + 0.7
        programs, users = counted(server)
        most_programs, most_user = max(most_programs, programs), max(most_user, users)
        time.sleep(0.05)
    slow.trickle()
    held, held_for = len(slow.sockets), time.monotonic() - started
    stopped = time.monotonic()
    slow.close()
    while server.programs() and time.monotonic() - stopped < NONE_LEFT_WITHIN + 5:
        time.sleep(0.05)
    gone_after = time.monotonic() - stopped
    left = server.programs()
    user_note = f", processes of its user at most {most_user}" if server.profile.user_process_setting else ""
    print(f"{label}: ready {server.started_in:.2f} s after it started, first answer {ready:.2f} s later; "
          f"{clients} slow clients "
          f"connected in {opening:.2f} s, {held} still held {held_for:.1f} s after the first "
          f"({slow.refused} not connected); program processes at most {most_programs} (cap {cap}){user_note}; "
          f"another client answered in at most {slowest:.2f} s ({asked} tries); "
          f"no program left {gone_after:.2f} s after they stopped")
    return most_programs, most_user, held, wrong, left, gone_after


def main():
    parser = harness.arguments(__doc__)
    parser.add_argument("--server", required=True, choices=profiles.NAMES)
    parser.add_argument("--clients", type=int, default=500)
    parser.add_argument("--seconds", type=float, default=8)
    args = parser.parse_args()
    profile = profiles.available([args.server], plain_only="the slow clients speak plain HTTP only")[0]
    # The servers start from this limit too, as from a service manager's.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.clients + 256
    if soft < 8192:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(8192, hard), hard))
        except ValueError:
            pass
    if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < want:
        harness.skip(f"{args.clients} slow clients need {want} open files; the limit is {soft}")
    report = harness.Report()
    cap = profile.program_cap
    user_cap = profile.user_process_setting
    with servers.Server(args.server, args.binary, args.device_dir) as server:
        failed_before = report.failed
        programs, users, held, wrong, left, gone = hold(report, server, args.clients, args.seconds,
                                                         cap, args.server)
        report.check(f"{args.server}: all {args.clients} slow clients still held at least "
                     f"{args.seconds:.0f} s after the first connected",
                     [] if held == args.clients else [f"only {held} held"])
        report.check(f"{args.server}: program processes within the cap of {cap}",
                     [] if programs <= cap else [f"{programs} program processes"])
        capped = user_cap is not None and server.as_root
        if capped:
            report.check(f"{args.server}: processes of its user within the cap of {cap}",
                         [] if users <= cap else [f"{users} processes"])
        elif user_cap is not None:
            print(f"SKIP {args.server}: the cap on its user's processes: only set when started as root")
        report.check(f"{args.server}: another client answered within {ANSWER_WITHIN:.0f} s", wrong)
        report.check(f"{args.server}: no program left within {NONE_LEFT_WITHIN:.0f} s after the slow clients stop",
                     [f"{len(left)} left after {gone:.1f} s"] if left or gone > NONE_LEFT_WITHIN else [])
        if report.failed > failed_before:
            print(server.logs())
    report.check(f"{args.server}: no process of the server left", server.left_problems())
    if capped:
        small = 40
        with servers.Server(args.server, args.binary, args.device_dir,
                            settings={user_cap: str(small)}) as server:
            failed_before = report.failed
            _, users, _, _, left, _ = hold(report, server, 3 * small, min(args.seconds, 4), small,
                                           f"{args.server} with a cap of {small}")
            report.check(f"{args.server}: with a cap of {small}, {3 * small} slow clients leave its user "
                         f"within {small} processes", [] if users <= small else [f"{users} processes"])
            report.expect(f"{args.server}: answered again once the slow clients stop",
                          curl(server.url, body=b'{"method":"getSupportedVersions"}'),
                          ("200", CONTENT_TYPE, SUPPORTED))
            if report.failed > failed_before:
                print(server.logs())
        report.check(f"{args.server} with a small cap: no process of the server left", server.left_problems())
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
