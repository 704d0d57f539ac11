#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The program lets go of every descriptor it was started with beyond
standard input, output and error at once, not when it ends: a web server
that starts programs from several threads at once (Apache's mod_cgi under
its worker MPM) hands each one the pipes of the requests started beside it,
and a program holding the write end of another request's output keeps that
request's answer from ending.

The program is started as such a server starts it: with extra write ends
of two pipes (one of them 300 times, so that their listing takes more than
one read), and a request whose body stalls, so that it waits on its
standard input. Each pipe's reader must see its end while the program
still waits; once the body is given up the program answers as usual. The
same on a kernel without close_range (a seccomp filter answers it ENOSYS),
where the program finds its descriptors in /proc."""

import argparse
import os
import select
import subprocess
import sys
import time

import harness

REFUSED = harness.case("body_reader: a body shorter than declared")
# How long the readers wait for their end; the program waits 10 s for a
# stalled body, so an end seen only when it gives up comes far later.
WITHIN_SECONDS = 3


def ended(readers, seconds):
    """The readers whose pipe ended within `seconds`."""
    seen, deadline = set(), time.monotonic() + seconds
    while len(seen) < len(readers) and time.monotonic() < deadline:
        ready, _, _ = select.select([r for r in readers if r not in seen], [], [],
                                    max(0.0, deadline - time.monotonic()))
        for reader in ready:
            if os.read(reader, 4096) == b"":
                seen.add(reader)
    return seen


def problems(args, launcher):
    pipes = [os.pipe() for _ in range(2)]
    readers = [r for r, _ in pipes]
    writers = [pipes[0][1]] + [os.dup(pipes[1][1]) for _ in range(300)] + [pipes[1][1]]
    env = {**REFUSED.env, **harness.base_environment(args.device_dir)}
    process = subprocess.Popen(launcher + harness.command(args.binary), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                               pass_fds=writers)
    for writer in writers:
        os.close(writer)
    found = []
    try:
        process.stdin.write(REFUSED.body)
        process.stdin.flush()
        seen = ended(readers, WITHIN_SECONDS)
        if process.poll() is not None:
            found.append(f"ended (status {process.returncode}) before its body was given up")
        if len(seen) < len(readers):
            found.append(f"{len(readers) - len(seen)} of {len(readers)} pipes still held after "
                         f"{WITHIN_SECONDS} s, while the program waited for its body")
        out, err = process.communicate(timeout=args.timeout)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        for reader in readers:
            os.close(reader)
    return found + harness.Run(out, err, process.returncode).problems(REFUSED.stdout, REFUSED.status)


def main():
    parser = harness.arguments(__doc__)
    parser.add_argument("--no-close-range", help="the launcher that hides close_range from the program")
    args = parser.parse_args()
    report = harness.Report()
    report.check("started with others' pipes: let go of at once", problems(args, []))
    if args.no_close_range:
        report.check("started with others' pipes, without close_range: let go of at once",
                     problems(args, [args.no_close_range]))
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
