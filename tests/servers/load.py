#!/usr/bin/env python3
"""Load and concurrency behind lighttpd, with curl as the client: a few
hundred requests, many at once, each answered by a complete document; a
burst of finds against the simulated device, of which exactly one starts
the action while every other is told the service is busy; and no copy of
the program left running afterwards."""

import argparse
import collections
import concurrent.futures
import json
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import servers  # noqa: E402
from serve_cases import CONTENT_TYPE, SUPPORTED, curl, no_program_left  # noqa: E402

MIX = [
    (b'{"method":"getSupportedVersions","context":"load"}',
     b'{"method": "getSupportedVersions", "data": {"apiVersions": ["1.1"]}, "context": "load"}\n'),
    (b'{"apiVersion":"1.1","method":"reboot"}',
     b'{"apiVersion": "1.1", "error": {"code": 2102, "message": "JSON unsupported method: reboot"}}\n'),
    (b'{"apiVersion":"1.1","method":"find","params":{"duration":0}}',
     b'{"apiVersion": "1.1", "error": {"code": 2104, "message": "\'duration\' 0 outside boundaries"}}\n'),
    (b'{"method":"getSupportedVersions"}', SUPPORTED),
]
STARTED = b'{"apiVersion": "1.1", "method": "find", "data": {}}\n'
BUSY = b'{"apiVersion": "1.1", "error": {"code": 2201, "message": "Service busy, failed execute \'find\'"}}\n'
STOPPED = b'{"apiVersion": "1.1", "method": "stop", "data": {}}\n'


def load(server, requests, parallel):
    def one(i):
        body, want = MIX[i % len(MIX)]
        got = curl(server.url, body=body)
        return None if got == ("200", CONTENT_TYPE, want) else f"request {i}: got {got}"

    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=parallel) as pool:
        problems = [p for p in pool.map(one, range(requests)) if p]
    elapsed = time.monotonic() - started
    print(f"{requests} requests, {parallel} at a time: {elapsed:.2f} s, "
          f"{requests / elapsed:.0f} requests/s, {len(problems)} wrong")
    return problems


def find_burst(server, count):
    body = json.dumps({"apiVersion": "1.1", "method": "find", "params": {"duration": 60}}).encode()
    with concurrent.futures.ThreadPoolExecutor(max_workers=count) as pool:
        answers = list(pool.map(lambda _: curl(server.url, body=body), range(count)))
    tally = collections.Counter(a[2] for a in answers if a[:2] == ("200", CONTENT_TYPE))
    print(f"{count} finds at once: {tally[STARTED]} started, {tally[BUSY]} busy")
    problems = []
    if tally[STARTED] != 1 or tally[BUSY] != count - 1:
        problems.append(f"find burst: {dict(tally)}")
    stop = curl(server.url, body=b'{"apiVersion":"1.1","method":"stop"}')
    if stop != ("200", CONTENT_TYPE, STOPPED):
        problems.append(f"stop after the burst: {stop}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--device-dir", required=True, help="folder of the simulated device")
    parser.add_argument("--requests", type=int, default=400)
    parser.add_argument("--parallel", type=int, default=48)
    args = parser.parse_args()
    with servers.Server("lighttpd", args.binary, args.device_dir) as server:
        problems = load(server, args.requests, args.parallel)
        problems += find_burst(server, args.parallel)
    problems += no_program_left(args.binary)
    for problem in problems[:20]:
        print(f"FAIL {problem}")
    print(f"{0 if problems else 1} passed, {1 if problems else 0} failed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
