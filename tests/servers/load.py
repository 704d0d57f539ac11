#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Load and concurrency behind each server, with curl as the client: a few
hundred requests, many at once, each answered by a complete document; a
burst of finds against the simulated device, of which exactly one starts
the action while every other is told the service is busy; and no copy of
the program, nor of the server, left running afterwards. The clients come
from 24 loopback addresses, as many clients would, since each configuration
bounds what one address may have under way: each address sends at most two
requests at a time, one after another, so that even with each one's last
request still counted by its server (mod_qos counts a request until its
logging is done, after the client has its answer) it stays within Apache's
4."""

import collections
import concurrent.futures
import sys
import time

import harness
import http_client
import servers
from http_client import CONTENT_TYPE

MIX = [harness.case(name) for name in (
    "get_supported_versions: with a context, echoed last",
    "envelope: an unknown method",
    "find: duration 0",
    "get_supported_versions: the bare method",
)]
FIND = harness.case("find: the largest duration")
BUSY = harness.case("device_results: find: busy").document
STOP = harness.case("stop: version 1.0 is answered as 1.1")


# Few enough requests of one address at once for the per-address limits:
# the load's 48 clients, two to an address.
ADDRESSES = [f"127.0.1.{n}" for n in range(1, 25)]


def curl(server, body, i=0):
    """A POST from the i-th address."""
    options = server.client_options() + ["--interface", ADDRESSES[i % len(ADDRESSES)]]
    return http_client.sent_again_if_lost(server, lambda: http_client.curl(server.url, body=body, options=options))


def load(report, server, requests, parallel):
    def client(c):
        """The c-th client's requests, one after another, from its address."""
        problems = []
        for i in range(c, requests, parallel):
            case = MIX[i % len(MIX)]
            got = curl(server, case.body, c)
            problems += [] if got == ("200", CONTENT_TYPE, case.document) else [f"request {i}: got {got}"]
        return problems

    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=parallel) as pool:
        problems = sum(pool.map(client, range(parallel)), [])
    elapsed = time.monotonic() - started
    print(f"{server.kind}: {requests} requests, {parallel} at a time: {elapsed:.2f} s, "
          f"{requests / elapsed:.0f} requests/s, {len(problems)} wrong")
    report.check(f"{server.kind}: {requests} requests, {parallel} at a time, each answered whole", problems)


def find_burst(report, server, count):
    with concurrent.futures.ThreadPoolExecutor(max_workers=count) as pool:
        answers = list(pool.map(lambda i: curl(server, FIND.body, i), range(count)))
    tally = collections.Counter(a[2] for a in answers if a[:2] == ("200", CONTENT_TYPE))
    print(f"{server.kind}: {count} finds at once: {tally[FIND.document]} started, {tally[BUSY]} busy")
    report.check(f"{server.kind}: {count} finds at once: one starts, the others are busy",
                 [] if tally[FIND.document] == 1 and tally[BUSY] == count - 1 else
                 [f"answers: {dict(tally)}"])
    report.expect(f"{server.kind}: stop after the burst", curl(server, STOP.body),
                  ("200", CONTENT_TYPE, STOP.document))


def main():
    parser = harness.arguments(__doc__)
    parser.add_argument("--requests", type=int, default=400)
    parser.add_argument("--parallel", type=int, default=48)
    servers.server_option(parser)
    args = parser.parse_args()
    report = harness.Report()
    for server in servers.each_server(report, args):
        load(report, server, args.requests, args.parallel)
        find_burst(report, server, args.parallel)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
