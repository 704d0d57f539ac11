#!/usr/bin/env python3
"""Sends a body of every length from 0 to the limit of 10240 bytes, and one
byte more. From 46 bytes on the body is a complete request whose context
fills it, and its answer must echo the context whole; shorter bodies are
cut-off requests and must be refused as JSON syntax errors."""

import argparse
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "blackbox"))
import run_cases  # noqa: E402

LIMIT = 10240
PREFIX = b'{"method":"getSupportedVersions","context":"'
SUFFIX = b'"}'
SMALLEST = len(PREFIX) + len(SUFFIX)


def body_of(length):
    if length < SMALLEST:
        return (PREFIX + SUFFIX)[:length]
    return PREFIX + b"a" * (length - SMALLEST) + SUFFIX


def check(args, length):
    body = body_of(length)
    env = run_cases.post_environment(body, args.device_dir)
    done = subprocess.run(shlex.split(args.emulator) + [args.binary], input=body, env=env,
                          capture_output=True, timeout=60)
    if done.stderr:
        return f"length {length}: stderr {run_cases.show(done.stderr)}"
    out = done.stdout
    if length > LIMIT:
        want = (b'{"apiVersion": "1.1", "error": {"code": 2200, "message": "Request content '
                b'unnaturally large. Got 10241, max is 10240."}}\n')
        ok = done.returncode == 1 and out == run_cases.HEADER + want
    elif length >= SMALLEST:
        context = "a" * (length - SMALLEST)
        want = ('{"method": "getSupportedVersions", "data": {"apiVersions": ["1.1"]}, '
                f'"context": "{context}"}}\n').encode()
        ok = done.returncode == 0 and out == run_cases.HEADER + want
    else:
        try:
            document = json.loads(out[len(run_cases.HEADER):])
            ok = (done.returncode == 1 and out.startswith(run_cases.HEADER) and
                  out.endswith(b"\n") and document["error"]["code"] == 2101 and
                  document["error"]["message"].startswith("JSON syntax error on line 1: "))
        except (ValueError, KeyError, TypeError):
            ok = False
    return None if ok else f"length {length}: status {done.returncode}, {run_cases.show(out)}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--device-dir", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--stride", type=int, default=1,
                        help="test every STRIDE-th length (and the edges), for slow emulation")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    args = parser.parse_args()
    lengths = sorted(set(range(0, LIMIT + 2, args.stride)) |
                     set(range(SMALLEST - 2, SMALLEST + 2)) | {LIMIT - 1, LIMIT, LIMIT + 1})
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        problems = [p for p in pool.map(lambda n: check(args, n), lengths) if p]
    for problem in problems[:20]:
        print(f"FAIL {problem}")
    print(f"{len(lengths) - len(problems)} passed, {len(problems)} failed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
