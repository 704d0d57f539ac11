#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the built CGI binary against the request cases kept as data.

Each case file (TOML) holds [[case]] tables, one file for each gate of the
request in the order the program applies them:

  name      what the case shows (required, unique in its file)
  body      request body as text; body_hex for raw bytes; default empty
  env       CGI variables over the defaults REQUEST_METHOD=POST and
            CONTENT_LENGTH=<byte length of the body>; false unsets one
  env_hex   CGI variables given as raw bytes in hex
  device    scripted device results by call name: { find = N, stop = N },
            0 when absent; the calls are those of tests/doubles/device_calls.h
  status    expected exit status (required)
  error     [code, "message"]: the expected error document
  doc       any other expected JSON document, as text
  fallback  true: the fixed fallback body is expected
  calls     expected device calls in order, such as ["find 30"]; default
            none, so a refused request must not reach the device

Exactly one of error, doc and fallback is given; standard output must be
the header, then the document and a newline (the fallback body has none).
In body, doc and error's message, $(N*TEXT) stands for TEXT repeated N
times, and $(strerror N) for this build's C library's text for error number
N (glibc and musl word them differently). Every case also requires that nothing is written to standard error.
Under a memcheck launcher any error or any heap block left at exit is such
a write, and fails the case.

Other runners name a case as "file: name" (harness.case) to send its
request or to expect its answer.
"""

import functools
import sys

import harness


def problems_of(args, case):
    run = harness.run_case(case, args)
    if run is None:
        return [f"no answer within {args.timeout} s"]
    return run.problems(case.stdout, case.status, case.calls)


def main():
    parser = harness.arguments(__doc__)
    parser.add_argument("cases", nargs="+", help="case files, or folders of them")
    args = parser.parse_args()
    cases = harness.load_cases(args.cases)
    report = harness.Report()
    for case, problems in zip(cases, harness.map_runs(functools.partial(problems_of, args),
                                                       cases, args.jobs)):
        report.check(case.name, problems)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
