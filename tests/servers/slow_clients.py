#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""One address holds many slow clients against a server of deploy/ for
longer than the server's longest time limit, while another address must be
answered at every probe. The slow clients come from 127.0.0.2, a third of
each kind: header tricklers (a whole head so far, then a header whose
value grows by a space a second), body tricklers (a whole head declaring
a 10240-byte body, then that body a byte a second), and clients that
trickle a head or a body in turn and connect again at once whenever the
server drops them. Another client, from 127.0.0.3, asks the program every
2 s and must be answered within 1 s each time.

What the server's limits promise is checked as its profile states them
(profiles.py): a head or a body not whole within its total time is
dropped, so no slow client of that kind is still held well after it; one
address holds at most its per-address number of connections past those
times, and at most as many programs; the program processes stay within
the server's cap; and once the slow clients stop, the server answers again
and no program is left. A server whose limits do
not bound one address (no total time for a head and no per-address limit
before it, as lighttpd; or nothing at all, as BusyBox httpd) is shown, not
counted as holding: the probes' figures are printed and only what it does
promise is checked.

Prints the figures: connections held at most and at the end, drops,
connections not made, program processes at most, the server's memory at
most, and the slowest answer to the other address; on a failure, the
server's logs."""

import errno
import resource
import select
import socket
import sys
import threading
import time

import harness
import http_client
import machine
import servers
from http_client import CONTENT_TYPE

SUPPORTED = harness.case("get_supported_versions: the bare method").document
ASK = b'{"method":"getSupportedVersions"}'
SLOW_FROM, PROBE_FROM = "127.0.0.2", "127.0.0.3"
ANSWER_WITHIN = 1.0
PROBE_EVERY = 2.0
# A server notices a limit on its own clock, at most a second or two late;
# a loaded machine runs this test's own loop late too.
SLACK = 6.0

def none_left_within(profile):
    """Seconds after the slow clients stop within which the server's last
    program must have ended: its profile's figure, and the slack."""
    return profile.programs_end_within + SLACK


def held_past(profile, part):
    """How many slow clients of one address sending a head or a body
    (part) the server may still hold well past its total times: none where
    that part has a total time, its per-address number where that counts
    them; None where nothing bounds them."""
    if (profile.header_total_time if part == "head" else profile.body_total_time) is not None:
        return 0
    if profile.per_address is not None and (part == "body" or profile.per_address_from_connection):
        return profile.per_address
    return None


def bounded(profile):
    """Whether one address is bounded: a per-address limit, and each kind
    of slow client either dropped within a total time or counted in it."""
    return profile.per_address is not None and all(held_past(profile, part) is not None
                                                    for part in ("head", "body"))


def total_times(profile):
    return [t for t in (profile.header_total_time, profile.body_total_time) if t is not None]


class Client:
    """One slow client: kind "head" or "body", and whether it connects
    again when dropped."""

    def __init__(self, kind, again, port):
        self.kind, self.again, self.port = kind, again, port
        self.sock, self.since, self.connecting = None, None, False

    def connect(self, head):
        s = socket.socket()
        s.setblocking(False)
        s.bind((SLOW_FROM, 0))
        code = s.connect_ex(("127.0.0.1", self.port))
        if code not in (0, errno.EINPROGRESS):
            s.close()
            return False
        self.sock, self.since, self.connecting = s, time.monotonic(), code != 0
        self.head = head + (b"Content-Length: 10240\r\n\r\n{" if self.kind == "body" else b"X-Slow: ")
        if not self.connecting:
            self.start()
        return True

    def start(self):
        """Sends the head so far, once the connection is made."""
        self.connecting = False
        self.sock.send(self.head)

    def close(self):
        if self.sock is not None:
            self.sock.close()
        self.sock = None


class SlowClients:
    def __init__(self, port, count):
        self.head = http_client.post_head(f"127.0.0.1:{port}")
        self.clients = []
        for i in range(count):
            again = i % 3 == 2
            kind = "head" if i % 3 == 0 or (again and i % 2) else "body"
            self.clients.append(Client(kind, again, port))
        self.dropped = self.not_made = 0
        self.waiting = list(self.clients)

    def open_some(self, how_many):
        """Connects up to how_many clients that wait for a connection."""
        for client in self.waiting[:how_many]:
            if not client.connect(self.head):
                self.not_made += 1
        self.waiting = [c for c in self.waiting if c.sock is None]

    def tick(self):
        """A byte on each held connection; a connection the server closed
        or answered is dropped (a held client gets no answer), and those of
        its clients that connect again wait for it."""
        open_ones = [c for c in self.clients if c.sock is not None]
        poller = select.poll()
        for c in open_ones:
            poller.register(c.sock, select.POLLOUT if c.connecting else select.POLLIN)
        events = dict(poller.poll(0))
        for c in open_ones:
            event = events.get(c.sock.fileno(), 0)
            try:
                if c.connecting:
                    if event & (select.POLLERR | select.POLLHUP):
                        raise ConnectionRefusedError
                    if event & select.POLLOUT:
                        c.start()
                    continue
                if event:
                    raise ConnectionResetError
                c.sock.send(b" ")
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                c.close()
                self.dropped += 1
                if c.again:
                    c.kind = "body" if c.kind == "head" else "head"
                    self.waiting.append(c)
                else:
                    c.kind = None

    def held(self, older_than=0.0):
        """Connections made and held, by kind, of those older than the
        given seconds."""
        now = time.monotonic()
        counts = {"head": 0, "body": 0}
        for c in self.clients:
            if c.sock is not None and not c.connecting and now - c.since > older_than:
                counts[c.kind] += 1
        return counts

    def close(self):
        for c in self.clients:
            c.close()


def memory(server):
    """Resident memory of the server's processes (its workers, fcgiwrap,
    the programs), in KiB."""
    total = 0
    for process in server.processes:
        for pid, _, _ in machine.group_members(process.pid):
            try:
                for line in open(f"/proc/{pid}/status"):
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
            except OSError:
                pass
    return total


def probe(server):
    """(right, (status, content type, body)) of one request from the other
    address."""
    options = server.client_options() + ["--interface", PROBE_FROM]
    status, _, fields, body = http_client.transfer(server.url, body=ASK, options=options, max_time=10)
    got = (status, fields.get("content-type", [None])[-1], body)
    return got == ("200", CONTENT_TYPE, SUPPORTED), got


def answering(server, seconds=30):
    """Seconds until the server answers the other address, so that the
    slow clients meet a server that has started all it starts."""
    started = time.monotonic()
    while not probe(server)[0]:
        if time.monotonic() - started > seconds:
            raise RuntimeError(f"{server.kind} did not answer within {seconds} s\n{server.logs()}")
        time.sleep(0.1)
    return time.monotonic() - started


def hold(server, count, seconds, profile):
    """Runs the slow clients for `seconds` and gives the figures."""
    figures = dict(ready=answering(server), held=0, programs=0, user=0, memory=0,
                   long_held={"head": 0, "body": 0})
    past = max(total_times(profile) or [profile.longest_time]) + SLACK
    slow = SlowClients(server.port, count)
    started = time.monotonic()
    next_tick = started
    stop = threading.Event()

    def ask():
        right, got = probe(server)
        return right, got[0]
    probes = http_client.Probes(ask, PROBE_EVERY, ANSWER_WITHIN, started)
    prober = threading.Thread(target=probes.run, kwargs={"stop": stop})
    prober.start()
    while time.monotonic() - started < seconds:
        now = time.monotonic()
        # A few hundred new connections at a time, so that they fit into
        # the queue of a server that accepts them one at a time.
        slow.open_some(300)
        if now >= next_tick:
            slow.tick()
            next_tick = now + 1
            held = slow.held()
            figures["held"] = max(figures["held"], held["head"] + held["body"])
            if now - started > past:
                for kind, n in slow.held(past).items():
                    figures["long_held"][kind] = max(figures["long_held"][kind], n)
            figures["memory"] = max(figures["memory"], memory(server))
            figures["programs"] = max(figures["programs"], len(server.programs()))
            if profile.user_process_setting:
                figures["user"] = max(figures["user"], machine.process_uids().count(server.uid))
        time.sleep(0.02)
    stop.set()
    prober.join()
    figures.update(slowest=probes.slowest, probes=len(probes.times), wrong=probes.late)
    slow.tick()
    end = slow.held()
    figures.update(at_end=end["head"] + end["body"], dropped=slow.dropped, not_made=slow.not_made,
                   seconds=time.monotonic() - started, past=past)
    stopped = time.monotonic()
    slow.close()
    while server.programs() and time.monotonic() - stopped < none_left_within(profile) + 5:
        time.sleep(0.05)
    figures["gone_after"] = time.monotonic() - stopped
    figures["left"] = server.programs()
    deadline = time.monotonic() + 10
    while not probe(server)[0] and time.monotonic() < deadline:
        time.sleep(0.2)
    figures["again"] = probe(server)
    return figures


def show(kind, count, f, profile):
    user = f", processes of its user at most {f['user']}" if profile.user_process_setting else ""
    print(f"{kind}: {count} slow clients from {SLOW_FROM} for {f['seconds']:.0f} s "
          f"(first answer {f['ready']:.2f} s after start): held at most {f['held']}, "
          f"{f['at_end']} at the end, {f['long_held']['head']} heads and {f['long_held']['body']} "
          f"bodies held past {f['past']:.0f} s; {f['dropped']} dropped, {f['not_made']} not connected; "
          f"program processes at most {f['programs']} (cap {profile.program_cap}){user}; "
          f"memory at most {f['memory'] / 1024:.0f} MiB; {PROBE_FROM} answered in at most "
          f"{f['slowest']:.2f} s ({f['probes']} probes, {len(f['wrong'])} late or wrong); "
          f"no program left {f['gone_after']:.1f} s after they stopped")


def main():
    parser = harness.arguments(__doc__)
    servers.server_option(parser, one=True)
    parser.add_argument("--clients", type=int, default=1500)
    parser.add_argument("--seconds", type=float, default=None,
                        help="how long the slow clients run (default: past the server's longest limit)")
    args = parser.parse_args()
    profile = servers.chosen(args, plain_only="the slow clients speak plain HTTP only")[0]
    seconds = args.seconds or max(total_times(profile) + [profile.longest_time]) + SLACK + 6
    # Each slow client and its other end; the servers start from this limit
    # too, as from a service manager's.
    want = 2 * args.clients + 512
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(want, 8192), hard), hard))
        except ValueError:
            pass
    if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < want:
        harness.skip(f"{args.clients} slow clients need {want} open files; the limit is {soft}")
    report = harness.Report()
    kind = args.server
    with servers.checked(report, profile, args.binary, args.device_dir, programs=False) as server:
        failed_before = report.failed
        f = hold(server, args.clients, seconds, profile)
        show(kind, args.clients, f, profile)
        if bounded(profile):
            report.check(f"{kind}: {PROBE_FROM} answered within {ANSWER_WITHIN:.0f} s at every probe "
                         f"while {args.clients} slow clients of {SLOW_FROM} run", f["wrong"])
        else:
            print(f"NOT BOUNDED {kind}: one address can hold what others need (docs/deploying.md); "
                  f"{len(f['wrong'])} of {f['probes']} probes late or wrong"
                  + (f": {', '.join(f['wrong'][:5])}" if f["wrong"] else ""))
        for part in ("head", "body"):
            most = held_past(profile, part)
            if most is not None:
                report.check(f"{kind}: at most {most} slow clients of one address sending a {part} held past "
                             f"{f['past']:.0f} s",
                             [] if f["long_held"][part] <= most else [f"{f['long_held'][part]} held"])
        cap = profile.program_cap
        report.check(f"{kind}: program processes within the cap of {cap}",
                     [] if f["programs"] <= cap else [f"{f['programs']} program processes"])
        if profile.per_address is not None:
            # One address's programs, and the other address's one.
            most = profile.per_address + 1
            report.check(f"{kind}: at most {most} program processes, as one address may have",
                         [] if f["programs"] <= most else [f"{f['programs']} program processes"])
        if profile.user_process_setting:
            if server.as_root:
                report.check(f"{kind}: processes of its user within the cap of {cap}",
                             [] if f["user"] <= cap else [f"{f['user']} processes"])
            else:
                print(f"SKIP {kind}: the cap on its user's processes: only set when started as root")
        report.check(f"{kind}: no program left within {none_left_within(profile):.0f} s after the slow clients stop",
                     [f"{len(f['left'])} left after {f['gone_after']:.1f} s"]
                     if f["left"] or f["gone_after"] > none_left_within(profile) else [])
        report.check(f"{kind}: answered again once the slow clients stop",
                     [] if f["again"][0] else [f"got {f['again'][1][:2]}"])
        if report.failed > failed_before:
            print(server.logs())
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
