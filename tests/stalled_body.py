#!/usr/bin/env python3
"""A client that stops sending mid-body must not hold the program: it gives
up after its idle time with "Failed to handle query". A slow client whose
bytes keep coming is answered normally."""

import argparse
import os
import shlex
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "blackbox"))
import run_cases  # noqa: E402

BODY = b'{"method":"getSupportedVersions"}'
IDLE_SECONDS = 10


def start(args):
    env = run_cases.post_environment(BODY, args.device_dir)
    return subprocess.Popen(shlex.split(args.emulator) + [args.binary], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)


def stalled(args):
    process = start(args)
    started = time.monotonic()
    process.stdin.write(BODY[:10])
    process.stdin.flush()
    try:
        process.wait(timeout=IDLE_SECONDS + 20)  # standard input stays open meanwhile
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return ["a stalled body holds the program"]
    elapsed = time.monotonic() - started
    out, err = process.stdout.read(), process.stderr.read()
    process.stdin.close()
    want = run_cases.HEADER + (b'{"apiVersion": "1.1", "error": {"code": 1100, '
                               b'"message": "Failed to handle query"}}\n')
    problems = []
    if out != want or process.returncode != 1 or err:
        problems.append(f"stalled body: status {process.returncode}, {out!r}, {err!r}")
    if elapsed < IDLE_SECONDS - 1:
        problems.append(f"gave up after {elapsed:.1f} s, before the idle time")
    return problems


def slow(args):
    process = start(args)
    for i in range(0, len(BODY), 4):
        process.stdin.write(BODY[i:i + 4])
        process.stdin.flush()
        time.sleep(0.2)
    out, err = process.communicate(timeout=60)
    want = run_cases.HEADER + b'{"method": "getSupportedVersions", "data": {"apiVersions": ["1.1"]}}\n'
    if out != want or process.returncode != 0 or err:
        return [f"slow body: status {process.returncode}, {out!r}, {err!r}"]
    return []


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--device-dir", required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    problems = stalled(args) + slow(args)
    for problem in problems:
        print(f"FAIL {problem}")
    print(f"{2 - min(len(problems), 2)} passed, {min(len(problems), 2)} failed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
