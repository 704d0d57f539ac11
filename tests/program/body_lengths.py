#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Sends a body of every length from 0 to the limit of 10240 bytes, and one
byte more. From 46 bytes on the body is a complete request whose context
fills it, and its answer must echo the context whole; shorter bodies are
cut-off requests and must be refused as JSON syntax errors."""

import functools
import sys

import harness

LIMIT = 10240
PREFIX = b'{"method":"getSupportedVersions","context":"'
SUFFIX = b'"}'
SMALLEST = len(PREFIX) + len(SUFFIX)
TOO_LARGE = harness.case("content_length: 10241 is refused")
ECHOED = harness.case("get_supported_versions: with a context, echoed last")


def body_of(length):
    if length < SMALLEST:
        return (PREFIX + SUFFIX)[:length]
    return PREFIX + b"a" * (length - SMALLEST) + SUFFIX


def check(args, length):
    body = body_of(length)
    run = harness.run(args.binary, body, harness.post_environment(body, args.device_dir),
                      args.timeout)
    if run is None:
        return [f"no answer within {args.timeout} s"]
    if length > LIMIT:
        return run.problems(TOO_LARGE.stdout, TOO_LARGE.status)
    if length >= SMALLEST:
        want = ECHOED.stdout.replace(b'"req-1"', b'"' + b"a" * (length - SMALLEST) + b'"')
        return run.problems(want, 0)
    error = harness.error_of(run.stdout)
    refused = (error is not None and error[0] == 2101 and isinstance(error[1], str) and
               error[1].startswith("JSON syntax error on line 1: "))
    problems = [] if refused else [f"not a JSON syntax error: {harness.show(run.stdout)}"]
    return problems + run.problems(run.stdout, 1)


def main():
    parser = harness.arguments(__doc__)
    parser.add_argument("--stride", type=int, default=1,
                        help="test every STRIDE-th length (and the edges), for slow emulation")
    args = parser.parse_args()
    lengths = sorted(set(range(0, LIMIT + 2, args.stride)) |
                     set(range(SMALLEST - 2, SMALLEST + 2)) | {LIMIT - 1, LIMIT, LIMIT + 1})
    report = harness.Report()
    results = harness.map_runs(functools.partial(check, args), lengths, args.jobs)
    for length, problems in zip(lengths, results):
        report.check(f"length {length}", problems)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
