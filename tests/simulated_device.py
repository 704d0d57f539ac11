#!/usr/bin/env python3
"""Drives the CGI binary against the simulated device library.

The simulated device keeps one find action: a find while it runs is busy,
a stop ends it, a timed find ends by itself, a state folder that cannot be
used is a reported failure, and of many finds at once exactly one starts.
"""

import argparse
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "blackbox"))
import run_cases  # noqa: E402

HEADER = run_cases.HEADER


def request(args, state_dir, body):
    data = json.dumps(body).encode()
    env = {**run_cases.post_environment(data, args.device_dir), "VORLUNE_STATE_DIR": state_dir}
    emulator = shlex.split(os.environ.get("VORLUNE_EMULATOR", ""))
    done = subprocess.run(emulator + [args.binary], input=data, env=env, capture_output=True,
                          timeout=60)
    assert done.stdout.startswith(HEADER) and not done.stderr, done
    return done.returncode, json.loads(done.stdout[len(HEADER):])


def find(duration=None):
    body = {"apiVersion": "1.1", "method": "find"}
    if duration is not None:
        body["params"] = {"duration": duration}
    return body


STOP = {"apiVersion": "1.1", "method": "stop"}
OK_FIND = (0, {"apiVersion": "1.1", "method": "find", "data": {}})
OK_STOP = (0, {"apiVersion": "1.1", "method": "stop", "data": {}})
BUSY = (1, {"apiVersion": "1.1", "error": {"code": 2201,
                                            "message": "Service busy, failed execute 'find'"}})


def sequence(args, state_dir):
    steps = [
        ("find until stopped", find(), OK_FIND),
        ("find while running is busy", find(30), BUSY),
        ("stop ends it", STOP, OK_STOP),
        ("stop when none runs", STOP, OK_STOP),
    ]
    problems = [f"{name}: got {got}" for name, body, expected in steps
                if (got := request(args, state_dir, body)) != expected]
    # A timed action: busy while it runs, over by itself afterwards. It
    # starts while its request is under way and ends 2 s later at most.
    started = time.monotonic()
    got = request(args, state_dir, find(2))
    answered = time.monotonic()
    if got != OK_FIND:
        problems.append(f"find for two seconds: got {got}")
    got = request(args, state_dir, find())
    if time.monotonic() - started < 1.5 and got != BUSY:
        problems.append(f"find while the timed action runs: got {got}")
    time.sleep(max(0.0, answered + 2.3 - time.monotonic()))
    got = request(args, state_dir, find(5))
    if got != OK_FIND:
        problems.append(f"find after the timed action ended: got {got}")
    return problems


def unusable_state_dir(args):
    got = request(args, "/dev/null/state", find())
    expected = (1, {"apiVersion": "1.1", "error": {
        "code": 1100, "message": "Internal error, failed execute 'find': Not a directory"}})
    return [] if got == expected else [f"unusable state folder: got {got}"]


def concurrent_finds(args, state_dir, count=24):
    with concurrent.futures.ThreadPoolExecutor(max_workers=count) as pool:
        results = list(pool.map(lambda _: request(args, state_dir, find(60)), range(count)))
    started = results.count(OK_FIND)
    busy = results.count(BUSY)
    if started != 1 or busy != count - 1:
        return [f"{count} finds at once: {started} started, {busy} busy, expected 1 and {count - 1}"]
    return []


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--device-dir", required=True,
                        help="folder holding the simulated libvorlune.so.0")
    args = parser.parse_args()
    checks = {
        "sequence": lambda d: sequence(args, d),
        "unusable state folder": lambda d: unusable_state_dir(args),
        "concurrent finds": lambda d: concurrent_finds(args, d),
    }
    failed = 0
    for name, check in checks.items():
        with tempfile.TemporaryDirectory(prefix="vorlune-sim-") as state_dir:
            problems = check(os.path.join(state_dir, "device"))
        for problem in problems:
            print(f"FAIL {name}: {problem}")
        failed += bool(problems)
    print(f"{len(checks) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
