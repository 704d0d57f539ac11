#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Slow clients, from one address and from a whole /24, hold connections
to a server of deploy/ for longer than the server's longest time limit,
while another address must be answered at every probe. The test runs in a
network namespace of its own (netns.py): the clients come from a namespace
of their own, joined to the server's as a LAN is, and where the server
cannot count a client's connections itself (its profile's kernel_bound)
the per-address bound of deploy/nftables is loaded for its port exactly as
shipped. Skipped, saying why, without root, namespaces or nftables.

Four kinds of slow client, in four phases, over TLS where the server
speaks it (the handshake done, then the head, with no password: a hostile
host has none): header tricklers (a head so
far, then a header whose value grows by a space a second), body tricklers
(a whole head declaring a 10240-byte body, then that body a byte a
second), clients that send a whole head and then nothing, and clients that
trickle a head or a body in turn and connect again at once whenever the
server drops them. In each phase every address of 192.0.2.0/24 holds its
bound of connections, all of that phase's kind, and meanwhile one address
of another network opens 1,500 (the first two phases) or 6,000 (the last
two) of every kind. Another client of that network asks the program every
2 s and must be answered within 1 s each time. CMake makes one test of
each server and phase (--phases), so that phases run side by side, each
with its server and namespaces of its own.

A probe's time is judged by its cause. While a listening socket's queue
is full the kernel drops every new connection's first packet unanswered,
which its client sends again when its retransmission timeout ends: 1 s
later, and again each second for the first few retries on Linux
(netns.syn_sent_again_at). The server's side counts each probe's SYNs and
the SYN-ACKs sent back (netns.probe_packets). Where the configuration sets
the queue (the profile's listen_queue_fixed is empty), the queue must hold
the phase's burst (its length as the kernel took it, from ss), the
server's namespace must count no refusal at a full queue
(ListenOverflows, ListenDrops), and every probe must be in time. Where the
queue is fixed in the server's source (uhttpd's 64), a probe may be late
by SYNs of its own that the server's kernel left unanswered while the
namespace counted refusals at the full queue, SYN_RETRIES_AT_MOST at
most: connected once its last SYN came, answered within 1 s of it.

Each phase checks what the server's limits promise, as its profile states
them (profiles.py): one address holds at most its bound of connections at
once, where the kernel counts them; a head or a body not whole within its
total time is dropped, so none of that kind is held well past it; the
program processes stay within the server's cap and within what the
addresses may run, the server's memory within its profile's figure (the
one docs/deploying.md states); and once the slow clients stop, no program
is left and the server answers again. A server that does not bound an
address fails.

Prints each phase's figures: connections held at most, per address at
most, drops, program processes at most, the server's memory at most, the
slowest answer to the probes, the refusals at the full listen queue, and
the machine's load, with each late probe's connect, TLS and first-byte
times (also into slow_clients_SERVER_PHASE.figures in the working folder,
since ctest shows only a failing run's output); on a failure, the
server's logs."""

import errno
import os
import resource
import select
import socket
import ssl
import sys
import threading
import time
from pathlib import Path

import harness
import http_client
import machine
import netns
import servers
from http_client import CONTENT_TYPE

SUPPORTED = harness.case("get_supported_versions: the bare method").document
ASK = b'{"method":"getSupportedVersions"}'
ANSWER_WITHIN = 1.0
# How often a probe's first packet may have been dropped at a listen queue
# fixed in the server's source. Beside the whole suite, a /24 reconnecting
# at once kept uhttpd's queue full across a probe's first two SYNs (at 0 and
# 1 s) twice in about 1,500 probes, and across three never; one more is
# left for a slower machine.
SYN_RETRIES_AT_MOST = 3
# A server of one event loop (its profile's event_loop) may answer a probe
# late while that loop works through a burst: within twice the time, and
# only while the loop was on a processor for at least this share of it.
# Measured at a phase's start, lighttpd's handshakes and Lua bounds of 2,500
# connections arriving at once: a probe answered in 1.22 s.
LOOP_BUSY_AT_LEAST = 0.5
# A server whose one process accepts each connection in turn and forks for
# it (its profile's accepts_in_turn) may answer a probe late behind the
# connections of a burst it had not accepted yet as the probe began: within
# twice the time, and only behind at least this many. Measured at a phase's
# start beside the suite: behind 335 of them, a probe answered in 1.03 s.
QUEUED_AT_LEAST = 100
# A server that starts a program for each request may answer a probe late
# while a burst's programs start at the same priority as the probe's: within
# twice the time, and only with at least this many of its programs running
# as the probe began. Measured on 2 processors beside the suite: Apache's
# 1,018 programs of a /24's whole heads, a probe answered in 1.30 s.
PROGRAMS_AT_LEAST = 100
# tcp_info's state of an established connection (include/net/tcp_states.h).
TCP_ESTABLISHED = 1
PROBE_EVERY = 2.0
# A server notices a limit on its own clock, at most a second or two late;
# a loaded machine runs this test's own loop late too.
SLACK = 6.0
KINDS = ("head", "body", "idle", "again")
SHOWN = {"head": "trickled heads", "body": "trickled bodies", "idle": "whole heads, then idle",
         "again": "reconnecting at once"}
# One address's many clients in each phase.
ONE_ADDRESS_CLIENTS = (1500, 1500, 6000, 6000)


def none_left_within(profile):
    """Seconds after the slow clients stop within which the server's last
    program must have ended: its profile's figure, and the slack."""
    return profile.programs_end_within + SLACK


def bound(profile):
    """Connections one address may hold at once, counted from the
    connection: the kernel's bound, or the server's own count where it
    counts from the connection; None where neither."""
    bounds = []
    if profile.kernel_bound:
        bounds.append(int(netns.shipped_setting("VORLUNE_PER_ADDRESS")))
    if profile.per_address is not None and profile.per_address_from_connection:
        bounds.append(profile.per_address)
    return min(bounds, default=None)


def at_bound(profile):
    """The clients each address of the /24 holds: its bound, or the
    server's own count of requests under way."""
    return bound(profile) or profile.per_address


def held_past(profile, part):
    """How many slow clients of one address sending a head or a body
    (part; a whole head and then nothing is a body) the server may still
    hold well past its total times: none where that part has a total time,
    the address's bound (or the server's count where a head is in);
    None where nothing bounds them."""
    if (profile.header_total_time if part == "head" else profile.body_total_time) is not None:
        return 0
    if bound(profile) is not None:
        return bound(profile)
    if profile.per_address is not None and part == "body":
        return profile.per_address
    return None


def total_times(profile):
    return [t for t in (profile.header_total_time, profile.body_total_time) if t is not None]


def established(sock):
    """Whether the client's kernel has the connection established."""
    try:
        return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] == TCP_ESTABLISHED
    except OSError:
        return False


class Client:
    """One slow client from an address: kind "head", "body" or "idle",
    and whether it connects again when dropped."""

    def __init__(self, source, kind, port, tls):
        self.source, self.port, self.tls = source, port, tls
        self.again = kind == "again"
        self.kind = "head" if self.again else kind
        self.sock, self.state, self.since = None, None, None


class SlowClients:
    """Clients driven by one epoll: connecting, then (over TLS) shaking
    hands, then held until the server drops them."""

    def __init__(self, server, groups):
        self.port = server.port
        self.tls = None
        if server.scheme == "https":
            self.tls = ssl.create_default_context(cafile=str(server.ca_file))
        # No password: a hostile host has none.
        self.head = http_client.post_head(f"127.0.0.1:{server.port}")
        self.clients = [Client(source, kind, server.port, self.tls) for source, kind in groups]
        self.by_fd = {}
        self.poller = select.epoll()
        self.dropped = self.not_made = 0
        self.waiting = list(self.clients)

    def open_some(self, how_many):
        """Connects up to how_many clients that wait for a connection."""
        for client in self.waiting[:how_many]:
            with netns.clients():
                s = socket.socket()
            s.setblocking(False)
            s.bind((client.source, 0))
            code = s.connect_ex((netns.SERVER_ADDRESS, self.port))
            if code not in (0, errno.EINPROGRESS):
                s.close()
                self.not_made += 1
                continue
            client.sock, client.state, client.since = s, "connecting", time.monotonic()
            self.by_fd[s.fileno()] = client
            self.poller.register(s.fileno(), select.EPOLLOUT)
        self.waiting = self.waiting[how_many:]

    def started(self, c):
        """Sends the head so far, once connected (and, over TLS, once the
        handshake is done)."""
        c.state = "held"
        self.poller.modify(c.sock.fileno(), select.EPOLLIN)
        c.sock.send(self.head + (b"X-Slow: " if c.kind == "head" else
                                 b"Content-Length: 10240\r\n\r\n" + (b"{" if c.kind == "body" else b"")))

    def shake(self, c):
        try:
            c.sock.do_handshake()
        except ssl.SSLWantReadError:
            self.poller.modify(c.sock.fileno(), select.EPOLLIN)
            return
        except ssl.SSLWantWriteError:
            self.poller.modify(c.sock.fileno(), select.EPOLLOUT)
            return
        self.started(c)

    def drop(self, c, counted=True):
        self.poller.unregister(c.sock.fileno())
        del self.by_fd[c.sock.fileno()]
        c.sock.close()
        c.sock = c.state = None
        if counted:
            self.dropped += 1
        if c.again:
            c.kind = "body" if c.kind == "head" else "head"
            self.waiting.append(c)

    def events(self, timeout):
        """Handles what the kernel says of the connections for up to
        timeout seconds: a connection made, a handshake's progress, a
        connection the server closed or answered (a held client gets no
        answer), which is dropped."""
        for fd, event in self.poller.poll(timeout):
            c = self.by_fd.get(fd)
            if c is None:
                continue
            try:
                if c.state == "connecting":
                    if c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                        raise ConnectionRefusedError
                    # Held from now: a connection the kernel's bound kept
                    # waiting is made only when its client tries again.
                    c.since = time.monotonic()
                    if self.tls:
                        c.sock = self.tls.wrap_socket(c.sock, server_hostname="localhost",
                                                      do_handshake_on_connect=False)
                        c.state = "shaking"
                        self.shake(c)
                    else:
                        self.started(c)
                elif c.state == "shaking":
                    self.shake(c)
                else:
                    c.sock.recv(1024)
                    raise ConnectionResetError
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError, InterruptedError):
                pass
            except (OSError, ValueError):
                self.drop(c)

    def tick(self):
        """A byte on each held connection that trickles."""
        for c in list(self.by_fd.values()):
            if c.state == "held" and c.kind != "idle":
                try:
                    c.sock.send(b" ")
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    self.drop(c)

    def held(self, older_than=0.0):
        """Connections made and held, of those older than the given seconds:
        (by kind, head or body; by address). Held means established in the
        client's kernel too: a connection the server reset or closed, whose
        end this loop has not read yet, no longer counts against the
        kernel's bound, and a client of the address may already hold the
        connection let in in its place (one address's 6,000 reconnecting
        clients were counted 5 at once so)."""
        now = time.monotonic()
        kinds, addresses = {"head": 0, "body": 0}, {}
        for c in self.by_fd.values():
            if c.state in ("shaking", "held") and now - c.since > older_than and established(c.sock):
                kinds["head" if c.kind == "head" else "body"] += 1
                addresses[c.source] = addresses.get(c.source, 0) + 1
        return kinds, addresses

    def close(self):
        for c in list(self.by_fd.values()):
            self.poller.unregister(c.sock.fileno())
            c.sock.close()
        self.by_fd.clear()
        self.poller.close()


def memory(server):
    """Memory of the server's processes (its workers, fcgiwrap, the
    programs), in KiB: each one's proportional set size, its own pages and
    its share of those it shares (the libraries, a parent's), so that the
    sum is what they take together."""
    total = 0
    for pid in server.processes_of_groups():
        try:
            for line in open(f"/proc/{pid}/smaps_rollup"):
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


TICKS = os.sysconf("SC_CLK_TCK")


def loop_seconds(server):
    """Processor seconds the server's event loop (the process its profile's
    event_loop names) has taken so far; 0 for a server of several
    processes."""
    if not server.profile.event_loop:
        return 0.0
    ticks = 0
    for pid in server.processes_of_groups():
        try:
            stat = Path(f"/proc/{pid}/stat").read_text()
        except OSError:
            continue
        command, _, fields = stat.partition("(")[2].rpartition(")")
        if command == server.profile.event_loop:
            utime, stime = fields.split()[11:13]
            ticks += int(utime) + int(stime)
    return ticks / TICKS


def softirq_figures():
    """(processor seconds of the kernel's softirq threads, packets dropped
    at a full receive backlog, times receive processing ran out of its
    budget with packets left), machine-wide so far. Under load the kernel
    hands its packet processing to those threads, which run as any nice-0
    thread does: figures for a probe whose packets were all answered and
    still came late."""
    global _ksoftirqd
    if _ksoftirqd is None:
        _ksoftirqd = []
        for stat in Path("/proc").glob("[0-9]*/stat"):
            try:
                if stat.read_text().partition("(")[2].startswith("ksoftirqd/"):
                    _ksoftirqd.append(stat)
            except OSError:
                pass  # a process that ended meanwhile
    ticks = 0
    for stat in _ksoftirqd:
        fields = stat.read_text().rpartition(")")[2].split()
        ticks += int(fields[11]) + int(fields[12])
    dropped = squeezed = 0
    for line in Path("/proc/net/softnet_stat").read_text().splitlines():
        columns = [int(column, 16) for column in line.split()]
        dropped, squeezed = dropped + columns[1], squeezed + columns[2]
    return ticks / TICKS, dropped, squeezed


_ksoftirqd = None


def probe(server, times=None):
    """(right, (status, content type, body)) of one request from the other
    address, from the clients' side. A dict given as times gets curl's
    times of it; "overflowed", how many connections the server's namespace
    refused at a full listen queue meanwhile; and "syns" and "syn_acks",
    the first packets of its connection that came to the server's side and
    those the server's kernel answered; "loop_busy", the processor seconds
    of the server's event loop meanwhile; "softirq", the differences of
    softirq_figures() across it; "queued", the connections the server had
    not accepted yet as it began; "programs", how many of its programs ran
    then."""
    options = server.client_options() + netns.connect_to(server.port) + ["--interface", netns.PROBE_ADDRESS]
    if times is not None:
        before, packets = netns.listen_counters(), netns.probe_packets()
        loop_before, softirq_before = loop_seconds(server), softirq_figures()
        times["queued"] = netns.waiting_to_be_accepted(server.port)
        times["programs"] = len(server.programs())
    with netns.clients():
        status, _, fields, body = http_client.transfer(server.url, body=ASK, options=options, max_time=10,
                                                       times=times)
    if times is not None:
        times["loop_busy"] = loop_seconds(server) - loop_before
        times["softirq"] = [a - b for a, b in zip(softirq_figures(), softirq_before)]
        times["overflowed"] = netns.listen_counters()["ListenDrops"] - before["ListenDrops"]
        times["syns"], times["syn_acks"] = (a - b for a, b in zip(netns.probe_packets(), packets))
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


def groups(each, kind, one_address):
    """(address, kind) of each slow client of a phase: each clients of every
    address of the /24, of the phase's kind; one_address clients of one
    other address, of every kind in turn."""
    lan = [(address, kind) for _ in range(each) for address in netns.LAN]
    return lan + [(netns.ONE_ADDRESS, KINDS[i % len(KINDS)]) for i in range(one_address)]


def hold(server, profile, each, kind, one_address, seconds):
    """Runs one phase's slow clients for `seconds` and gives the figures."""
    figures = dict(ready=answering(server), held=0, per_address=0, programs=0, user=0, memory=0,
                   long_held={"head": 0, "body": 0}, load=os.getloadavg()[0])
    past = max(total_times(profile) or [profile.longest_time]) + SLACK
    slow = SlowClients(server, groups(each, kind, one_address))
    started = time.monotonic()
    next_tick = started
    stop = threading.Event()

    asked = []

    def ask():
        times = {"at": time.monotonic() - started}
        right, got = probe(server, times)
        times.update(right=right, status=got[0])
        asked.append(times)
        return right, got[0]
    probes = http_client.Probes(ask, PROBE_EVERY, ANSWER_WITHIN, started)
    counted = netns.listen_counters()
    prober = threading.Thread(target=probes.run, kwargs={"stop": stop})
    prober.start()
    try:
        while time.monotonic() - started < seconds:
            # A few hundred new connections at a time, so that they fit
            # into the queue of a server that accepts them one at a time.
            slow.open_some(300)
            slow.events(0.02)
            now = time.monotonic()
            if now >= next_tick:
                slow.tick()
                next_tick = now + 1
                kinds, addresses = slow.held()
                figures["held"] = max(figures["held"], kinds["head"] + kinds["body"])
                figures["per_address"] = max([figures["per_address"], *addresses.values()])
                if now - started > past:
                    for part, n in slow.held(past)[0].items():
                        figures["long_held"][part] = max(figures["long_held"][part], n)
                figures["memory"] = max(figures["memory"], memory(server))
                figures["programs"] = max(figures["programs"], len(server.programs()))
                if profile.user_process_setting:
                    figures["user"] = max(figures["user"], machine.process_uids().count(server.uid))
                figures["load"] = max(figures["load"], os.getloadavg()[0])
    finally:
        stop.set()
        prober.join()
    # The slowest by curl's clock, as the checks judge them: the time
    # around each also holds this test's own looks at the counters.
    figures.update(slowest=max((times["time_total"] for times in asked), default=0.0),
                   probes=len(probes.times), asked=asked,
                   answered_wrong=len(probes.wrong),
                   refused={name: n - counted[name] for name, n in netns.listen_counters().items()})
    kinds, _ = slow.held()
    figures.update(at_end=kinds["head"] + kinds["body"], dropped=slow.dropped, not_made=slow.not_made,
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


def show(label, f, profile, out=sys.stdout):
    user = f", processes of its user at most {f['user']}" if profile.user_process_setting else ""
    print(f"{label} for {f['seconds']:.0f} s (first answer {f['ready']:.2f} s after start): "
          f"held at most {f['held']} ({f['per_address']} of one address), {f['at_end']} at the end, "
          f"{f['long_held']['head']} heads and {f['long_held']['body']} bodies held past {f['past']:.0f} s; "
          f"{f['dropped']} dropped, {f['not_made']} not connected; program processes at most "
          f"{f['programs']} (cap {profile.program_cap}){user}; memory at most {f['memory'] / 1024:.0f} MiB "
          f"(bound {profile.memory_at_most}); {netns.PROBE_ADDRESS} answered in at most {f['slowest']:.2f} s "
          f"({f['probes']} probes, {len(late(f['asked']))} late or wrong); refused at the full listen queue: "
          + ", ".join(f"{name} {n}" for name, n in f["refused"].items())
          + (f"; the event loop busy at most {max(t['loop_busy'] for t in f['asked']):.2f} s of a probe"
             if profile.event_loop and f["asked"] else "")
          + f"; no program left {f['gone_after']:.1f} s after they stopped; load average at most {f['load']:.1f} "
          f"on {os.cpu_count()} processors ({len(os.sched_getaffinity(0))} for this test)", file=out)
    for times in late(f["asked"]):
        print(f"  late: {shown(times)}", file=out)
    for times in f["asked"]:
        if times not in late(f["asked"]) and times["syns"] != 1:
            print(f"  in time, its first packet sent again: {shown(times)}", file=out)


def shown(times):
    return (f"after {times['at']:.1f} s: {times['status']} in {times['time_total']:.2f} s ({times['queued']} "
            f"connections not yet accepted and {times['programs']} programs running as it began; name looked up at "
            f"{times['time_namelookup']:.2f} s, connected at "
            f"{times['time_connect']:.2f} s, TLS done at {times['time_appconnect']:.2f} s, first byte at "
            f"{times['time_starttransfer']:.2f} s; {times['syns']} SYNs came, {times['syn_acks']} answered; "
            f"{times['overflowed']} refused at the full listen queue "
            f"meanwhile; the event loop busy {times['loop_busy']:.2f} s; the kernel's softirq threads "
            f"busy {times['softirq'][0]:.2f} s, {times['softirq'][1]} packets dropped at a full backlog, "
            f"receive processing out of budget {times['softirq'][2]} times)")


def late(asked):
    return [times for times in asked if not times["right"] or times["time_total"] > ANSWER_WITHIN]


def late_by_full_queue(times):
    """Whether a probe answered right but late was late by the SYNs of its
    own that the server's kernel dropped unanswered at the full listen
    queue, and by nothing else: it sent its first packet again at most
    SYN_RETRIES_AT_MOST times, the server's kernel answered only the last
    (none lost on the way), the namespace counted the queue's refusals
    meanwhile, and the connection was made once the last came and answered
    within 1 s of it."""
    retries = times["syns"] - 1
    last = netns.syn_sent_again_at(retries)
    return (times["right"] and 1 <= retries <= SYN_RETRIES_AT_MOST and times["syn_acks"] == 1
            and times["overflowed"] > 0 and last <= times["time_connect"] < last + ANSWER_WITHIN
            and times["time_total"] - last <= ANSWER_WITHIN)


def late_within_twice(times):
    """Whether a probe answered right but late came within twice
    ANSWER_WITHIN, with no refusal at the listen queue meanwhile: what each
    allowance below asks before its own cause."""
    return times["right"] and times["time_total"] <= 2 * ANSWER_WITHIN and times["overflowed"] == 0


def late_behind_accept_queue(times):
    """Whether a late probe was late behind at least QUEUED_AT_LEAST
    connections the server had not accepted yet as it began."""
    return late_within_twice(times) and times["queued"] >= QUEUED_AT_LEAST


def late_beside_programs(times):
    """Whether a late probe was late beside a burst of the server's
    programs: at least PROGRAMS_AT_LEAST of them running as it began."""
    return late_within_twice(times) and times["programs"] >= PROGRAMS_AT_LEAST


def late_while_loop_busy(times):
    """Whether a late probe was late while the server's event loop worked:
    on a processor for at least LOOP_BUSY_AT_LEAST of the probe's time."""
    return late_within_twice(times) and times["loop_busy"] >= LOOP_BUSY_AT_LEAST * times["time_total"]


def check_phase(report, label, f, profile, addresses):
    if profile.listen_queue_fixed:
        report.check(f"{label}: {netns.PROBE_ADDRESS} answered within {ANSWER_WITHIN:.0f} s at every probe, "
                     f"or late by at most {SYN_RETRIES_AT_MOST} of its SYNs dropped at the full listen queue "
                     f"({profile.listen_queue_fixed})",
                     [shown(times) for times in late(f["asked"]) if not late_by_full_queue(times)])
    else:
        allowed = (f", or within {2 * ANSWER_WITHIN:.0f} s while the server's event loop was busy "
                   f"({profile.event_loop}: one process, one event loop)") if profile.event_loop else ""
        if profile.accepts_in_turn:
            allowed += (f", or within {2 * ANSWER_WITHIN:.0f} s behind at least {QUEUED_AT_LEAST} connections "
                        f"it had not accepted yet ({profile.accepts_in_turn}: one process accepts each in "
                        f"turn and forks for it)")
        allowed += (f", or within {2 * ANSWER_WITHIN:.0f} s beside at least {PROGRAMS_AT_LEAST} of its "
                    f"programs running as it began")
        report.check(f"{label}: {netns.PROBE_ADDRESS} answered within {ANSWER_WITHIN:.0f} s at every probe{allowed}",
                     [shown(times) for times in late(f["asked"])
                      if not (profile.event_loop and late_while_loop_busy(times))
                      and not (profile.accepts_in_turn and late_behind_accept_queue(times))
                      and not late_beside_programs(times)])
        report.check(f"{label}: the listen queue held every connection the kernel's bound let in",
                     [f"{name} {n}" for name, n in f["refused"].items() if n])
    most = bound(profile)
    if most is not None:
        report.check(f"{label}: at most {most} connections of one address held at once",
                     [] if f["per_address"] <= most else [f"{f['per_address']} held"])
    for part in ("head", "body"):
        each = held_past(profile, part)
        report.check(f"{label}: at most {each} slow clients of each address sending a {part} held past "
                     f"{f['past']:.0f} s",
                     [f"{part}: nothing bounds them"] if each is None else
                     [] if f["long_held"][part] <= each * addresses else [f"{f['long_held'][part]} held"])
    cap = profile.program_cap
    report.check(f"{label}: program processes within the cap of {cap}",
                 [] if f["programs"] <= cap else [f"{f['programs']} program processes"])
    each = bound(profile) or profile.per_address
    if each is not None:
        # The addresses' programs, and the other address's one.
        most = each * addresses + 1
        report.check(f"{label}: at most {most} program processes, as {addresses} addresses may have",
                     [] if f["programs"] <= most else [f"{f['programs']} program processes"])
    report.check(f"{label}: the server's memory within {profile.memory_at_most} MiB",
                 [] if f["memory"] <= profile.memory_at_most * 1024 else [f"{f['memory'] / 1024:.0f} MiB"])
    if profile.user_process_setting:
        report.check(f"{label}: processes of its user within the cap of {cap}",
                     [] if f["user"] <= cap else [f"{f['user']} processes"])
    report.check(f"{label}: no program left within {none_left_within(profile):.0f} s after the slow clients stop",
                 [f"{len(f['left'])} left after {f['gone_after']:.1f} s"]
                 if f["left"] or f["gone_after"] > none_left_within(profile) else [])
    report.check(f"{label}: answered again once the slow clients stop",
                 [] if f["again"][0] else [f"got {f['again'][1][:2]}"])


def main():
    parser = harness.arguments(__doc__)
    servers.server_option(parser, one=True)
    parser.add_argument("--seconds", type=float, default=None,
                        help="how long each phase runs (default: past the server's longest limit)")
    parser.add_argument("--phases", default=",".join(KINDS),
                        help="the phases to run, by kind (default: all four)")
    parser.add_argument("--each", type=int, default=None,
                        help="clients of each address of the /24 (default: its bound)")
    args = parser.parse_args()
    netns.own()
    # On a device the server has the processors to itself; here the rest of
    # the suite shares them. The server, its clients and the probes run
    # ahead of it (as root, which this test is), so that a probe's time is
    # the server's doing: a /24 of programs starting at once beside a build
    # made a probe wait 1.03 s for its first byte, with no refusal at the
    # listen queue. On 2 processors, beside the other builds' tests, nice
    # -5 still left Apache's 1,019 programs of a reconnecting /24 a probe
    # answered in 1.05 s (its first byte at 1.04 s, no refusal); at -10 the
    # phase takes nine tenths of what one other test would share with it.
    os.setpriority(os.PRIO_PROCESS, 0, -10)
    profile = servers.chosen(args)[0]
    seconds = args.seconds or max(total_times(profile) + [profile.longest_time]) + SLACK + 2
    # Each slow client; the servers start from this limit too, as from a
    # service manager's, and hold fewer.
    each = args.each or at_bound(profile)
    most = max(ONE_ADDRESS_CLIENTS) + len(netns.LAN) * each
    want = most + 2048
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(want, 8192), hard), hard))
        except ValueError:
            pass
    if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < want:
        harness.skip(f"{most} slow clients need {want} open files; the limit is {soft}")
    report = harness.Report()
    kind = args.server
    with servers.checked(report, profile, args.binary, args.device_dir, programs=False) as server:
        if profile.kernel_bound:
            netns.load(server.port)
        queue = netns.listen_queue(server.port)
        print(f"{kind}: listen queue {queue} (net.core.somaxconn "
              f"{Path('/proc/sys/net/core/somaxconn').read_text().strip()} in its namespace)")
        if not profile.listen_queue_fixed:
            # What a phase sends at once: the /24 at its bound and one
            # address's first clients, before the server takes any.
            burst = len(netns.LAN) * each + ONE_ADDRESS_CLIENTS[0]
            report.check(f"{kind}: the listen queue holds a burst of {burst} connections, as configured",
                         [] if queue is not None and queue >= burst
                         else [f"listen queue {queue}"])
        for phase, one_address in zip(KINDS, ONE_ADDRESS_CLIENTS):
            if phase not in args.phases.split(","):
                continue
            label = (f"{kind}: {len(netns.LAN)} addresses x {each} {SHOWN[phase]}, "
                     f"and {one_address} of every kind from {netns.ONE_ADDRESS}")
            failed_before = report.failed
            f = hold(server, profile, each, phase, one_address, seconds)
            show(label, f, profile)
            # The figures of a passing run too, which ctest does not show,
            # beside the test in the build tree.
            with open(f"slow_clients_{kind}_{phase}.figures", "w") as figures:
                show(label, f, profile, figures)
            check_phase(report, label, f, profile, len(netns.LAN) + 1)
            if report.failed > failed_before:
                print(server.logs())
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
