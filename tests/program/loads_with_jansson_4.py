#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The program loads with a libjansson.so.4 whose symbols are versioned
JANSSON_4, as on the device: with immediate binding every Jansson symbol is
resolved before main, so reaching the double's first function, which exits
with 42, shows that the loader accepted them all."""

import sys

import harness


def main():
    parser = harness.arguments(__doc__)
    parser.add_argument("--jansson-dir", required=True)
    args = parser.parse_args()
    body = b'{"method":"getSupportedVersions"}'
    env = harness.post_environment(body, f"{args.jansson_dir}:{args.device_dir}")
    run = harness.run(args.binary, body, env, args.timeout)
    report = harness.Report()
    report.check("loads and reaches the versioned library",
                 f"no answer within {args.timeout} s" if run is None else
                 [] if run.status == 42 else
                 f"exit status {run.status}: {run.stderr.decode(errors='replace')}")
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
