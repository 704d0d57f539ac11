#!/usr/bin/env python3
"""A client that stops sending mid-body, or that sends it so slowly that the
whole has not arrived within the overall time, must not hold the program: it
gives up with "Failed to handle query" after its idle time (10 s without a
byte) or at its overall deadline (30 s for the whole body). A slow client
whose body is complete within the overall time is answered normally.

The cases run at once, so that the test takes about the overall time, and
from a copy of the program of their own, so that the server tests running
beside them, which wait for every process of the program to end, do not
count these."""

import argparse
import concurrent.futures
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "blackbox"))
import run_cases  # noqa: E402

BODY = b'{"method":"getSupportedVersions"}'
IDLE_SECONDS = 10
OVERALL_SECONDS = 30
ANSWER = (0, run_cases.HEADER + b'{"method": "getSupportedVersions", "data": {"apiVersions": ["1.1"]}}\n')
REFUSAL = (1, run_cases.HEADER + b'{"apiVersion": "1.1", "error": {"code": 1100, '
                                 b'"message": "Failed to handle query"}}\n')
# How late past its limit a refusal may come on a loaded machine.
LATE_SECONDS = 4


def pieces(every, size):
    """The body in pieces of size bytes, one every `every` seconds."""
    return [(i // size * every, BODY[i:i + size]) for i in range(0, len(BODY), size)]


# name, what the client sends (seconds from the start, bytes), what it gets,
# and the window in seconds within which the program must have finished.
CASES = [
    ("body stops after 10 bytes", [(0, BODY[:10])], REFUSAL,
     (IDLE_SECONDS - 0.5, IDLE_SECONDS + LATE_SECONDS)),
    ("a byte every 9 s, never idle for 10 s", pieces(9, 1), REFUSAL,
     (OVERALL_SECONDS - 0.5, OVERALL_SECONDS + LATE_SECONDS)),
    ("4 bytes every 0.2 s", pieces(0.2, 4), ANSWER, (1.4, 1.4 + LATE_SECONDS)),
    ("complete after 24 s, pieces 4 s apart", pieces(4, 5), ANSWER, (24, 24 + LATE_SECONDS)),
]


def run(args, schedule):
    """Sends the pieces on time, keeping standard input open until the
    program ends; its status, its output and seconds until it ended."""
    env = run_cases.post_environment(BODY, args.device_dir)
    process = subprocess.Popen(shlex.split(args.emulator) + [args.binary], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    started = time.monotonic()
    give_up = started + OVERALL_SECONDS + 20
    for at, data in schedule:
        try:  # waiting for the program, so that its end is seen when it comes
            process.wait(timeout=max(0.0, min(started + at, give_up) - time.monotonic()))
            break
        except subprocess.TimeoutExpired:
            pass
        if time.monotonic() >= give_up:
            break
        try:
            process.stdin.write(data)
            process.stdin.flush()
        except BrokenPipeError:
            break
    try:
        process.wait(timeout=max(0.0, give_up - time.monotonic()))
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return None, b"", b"", time.monotonic() - started
    elapsed = time.monotonic() - started
    out, err = process.stdout.read(), process.stderr.read()
    try:
        process.stdin.close()
    except BrokenPipeError:
        pass
    return process.returncode, out, err, elapsed


def check(args, case):
    name, schedule, (status, output), (earliest, latest) = case
    got_status, out, err, elapsed = run(args, schedule)
    problems = []
    if got_status is None:
        return [f"{name}: still running after {elapsed:.1f} s"]
    if (got_status, out, err) != (status, output, b""):
        problems.append(f"{name}: status {got_status}, {out!r}, {err!r}")
    if not earliest <= elapsed <= latest:
        problems.append(f"{name}: ended after {elapsed:.1f} s, expected {earliest:.1f} to {latest:.1f}")
    if not problems:
        print(f"ok {name}: ended after {elapsed:.1f} s")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--device-dir", required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="stalled-body-") as folder:
        args.binary = shutil.copy2(args.binary, folder)
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(CASES)) as pool:
            results = list(pool.map(lambda case: check(args, case), CASES))
    for problems in results:
        for problem in problems:
            print(f"FAIL {problem}")
    failed = sum(1 for problems in results if problems)
    print(f"{len(CASES) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
