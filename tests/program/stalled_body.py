#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A client that stops sending mid-body, or that sends it so slowly that the
whole has not arrived within the overall time, must not hold the program: it
gives up with "Failed to handle query" after its idle time (10 s without a
byte) or at its overall deadline (30 s for the whole body). A slow client
whose body is complete within the overall time is answered normally.

The cases run at once, so that the test takes about the overall time."""

import concurrent.futures
import subprocess
import sys
import time

import harness

ANSWERED = harness.case("get_supported_versions: the bare method")
REFUSED = harness.case("body_reader: a body shorter than declared")
BODY = ANSWERED.body
ANSWER = (ANSWERED.status, ANSWERED.stdout)
REFUSAL = (REFUSED.status, REFUSED.stdout)
IDLE_SECONDS = 10
OVERALL_SECONDS = 30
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
    env = harness.post_environment(BODY, args.device_dir)
    process = subprocess.Popen(harness.command(args.binary), stdin=subprocess.PIPE,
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


def problems(args, case):
    name, schedule, (status, output), (earliest, latest) = case
    got_status, out, err, elapsed = run(args, schedule)
    if got_status is None:
        return [f"still running after {elapsed:.1f} s"]
    found = harness.Run(out, err, got_status).problems(output, status)
    if not earliest <= elapsed <= latest:
        found.append(f"ended after {elapsed:.1f} s, expected {earliest:.1f} to {latest:.1f}")
    if not found:
        print(f"ok {name}: ended after {elapsed:.1f} s")
    return found


def main():
    args = harness.arguments(__doc__).parse_args()
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(CASES)) as pool:
        results = list(pool.map(lambda case: problems(args, case), CASES))
    report = harness.Report()
    for case, found in zip(CASES, results):
        report.check(case[0], found)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
