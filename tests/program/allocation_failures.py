#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Fails every allocation of representative requests in turn.

For each request the program first runs as it stands; then, for k = 1, 2,
..., it runs with its k-th allocation failing, until a run makes fewer than
k allocations. Every run must end without a signal, with nothing on
standard error (so, under the memcheck launcher, without an error or a
leak). Standard output must be the header and then:
  - the request's own answer, with its exit status;
  - its success document without the context member (the context's copy
    could not be made), with exit status 0;
  - an internal-error document (1100) with exit status 1;
  - a JSON library refusal of the request (the parser or unpacker out of
    memory) with exit status 1; or
  - the fallback body, with exit status 1, or 0 when the request succeeds.
The device is called at most once, and only if the request reaches it.
Each failure point is one check.

With --plugin, each request that a client posts as it stands goes to the
program as rpcd's plugin instead (`PROGRAM call METHOD`, its params and
apiVersion as the arguments, beside rpcd's ubus_rpc_session), and `PROGRAM
list` beside them: the same outcomes, without the header and the context
(which a call does not carry); list writes its methods or nothing, with
exit status 1.
"""

import collections
import concurrent.futures
import json
import subprocess
import sys
import tempfile
from pathlib import Path

import harness
from failing_allocations import failing_run

INTERNAL_MESSAGES = {"Failed to handle query"} | {
    f"Internal error creating response for '{m}'" for m in ("getSupportedVersions", "find", "stop")}
LIBRARY_PREFIXES = ("JSON syntax error on line ", "JSON format error on line ")


def without_context(stdout):
    """The answer as it is when its context member could not be added."""
    document = json.loads(stdout[len(harness.HEADER):])
    document.pop("context", None)
    text = json.dumps(document, ensure_ascii=False, separators=(", ", ": "))
    return harness.HEADER + text.encode() + b"\n"


def classify(case, run):
    """The kind of outcome, or a problem."""
    if run.stdout == case.stdout:
        kind = "own answer"
        status = case.status
    elif case.status == 0 and run.stdout == without_context(case.stdout):
        kind = "answer without context"
        status = 0
    elif run.stdout == harness.HEADER + harness.FALLBACK:
        kind = "fallback"
        status = run.status if run.status in (1, case.status) else 1
    else:
        error = harness.error_of(run.stdout)
        if error is None:
            return None, f"stdout is neither an answer nor the fallback: {harness.show(run.stdout)}"
        code, message = error
        if code == 1100 and message in INTERNAL_MESSAGES:
            kind = "internal error"
        elif code in (2101, 2103, 2104) and message.startswith(LIBRARY_PREFIXES):
            kind = "JSON library refusal"
        else:
            return None, f"unexpected error document {error}"
        status = 1
    if run.stderr:
        return None, f"{kind}, stderr not empty:\n{run.stderr.decode(errors='replace')[:6000]}"
    if run.status != status:
        return None, f"{kind} with exit status {run.status}, expected {status}"
    if len(run.calls) > 1 or (run.calls and run.calls != case.calls):
        return None, f"device calls {run.calls}, expected at most {case.calls}"
    return kind, None


LIST = (b'{"getSupportedVersions": {}, "find": {"apiVersion": "string", "duration": 32}, '
        b'"stop": {"apiVersion": "string"}}\n')


class PluginCase:
    """A case as rpcd calls the plugin: METHOD in the command line (or
    list), the arguments on standard input; its answer as the CGI's,
    without the context."""

    def __init__(self, case=None):
        self.listing = case is None
        if self.listing:
            self.name, self.device, self.calls, self.status = "list", {}, [], 0
            self.words, self.body, self.stdout = ["list"], b"", LIST
            return
        envelope = json.loads(case.body)
        arguments = {**envelope.get("params", {}), "ubus_rpc_session": "0" * 31 + "1"}
        if "apiVersion" in envelope:
            arguments["apiVersion"] = envelope["apiVersion"]
        self.name, self.device, self.calls = f"plugin {case.name}", case.device, case.calls
        self.words, self.body = ["call", envelope["method"]], json.dumps(arguments).encode()
        self.stdout, self.status = without_context(case.stdout), case.status

    @staticmethod
    def fits(case):
        """Whether a client posts the case as it stands, with an envelope
        that names its method and whose params are an object."""
        try:
            envelope = json.loads(case.body)
        except ValueError:
            return False
        return case.is_plain_post and isinstance(envelope, dict) and \
            isinstance(envelope.get("method"), str) and \
            isinstance(envelope.get("params", {}), dict)


def failing_plugin_run(case, args, k):
    """failing_run for a PluginCase; its stdout given the CGI's header, so
    that classify takes it as the CGI's."""
    with tempfile.TemporaryDirectory(prefix="vorlune-alloc-") as tmp:
        report, log = Path(tmp) / "allocations", Path(tmp) / "device.log"
        env = {**harness.base_environment(args.device_dir), "VORLUNE_DOUBLE_LOG": str(log),
               **harness.device_variables(case.device), "LD_PRELOAD": args.shim,
               "VORLUNE_FAIL_ALLOCATION": str(k),
               "VORLUNE_FAIL_ALLOCATION_PROGRAM": Path(args.binary).name,
               "VORLUNE_FAIL_ALLOCATION_REPORT": str(report)}
        try:
            done = subprocess.run(harness.command(args.binary) + case.words, input=case.body,
                                  env=env, capture_output=True, timeout=args.timeout)
        except subprocess.TimeoutExpired:
            return None, None
        run = harness.Run(harness.HEADER + done.stdout, done.stderr, done.returncode,
                          log.read_text().splitlines() if log.exists() else [])
        return run, int(report.read_text()) if report.exists() else None


def classify_list(run):
    if run.stderr:
        return None, "stderr not empty"
    got = run.stdout[len(harness.HEADER):]
    if (got, run.status) == (LIST, 0):
        return "own answer", None
    if (got, run.status) == (b"", 1):
        return "nothing", None
    return None, f"status {run.status}, {harness.show(got)}"


def inject(case, args, k):
    """(kind, problem, allocations made) of a run whose k-th allocation fails."""
    if isinstance(case, PluginCase):
        run, made = failing_plugin_run(case, args, k)
        if run is not None and run.status >= 0 and case.listing:
            return (*classify_list(run), made)
    else:
        run, made = failing_run(case, args, k)
    if run is None:
        return None, f"no answer within {args.timeout} s", made
    if run.status < 0:
        return None, f"killed by signal {-run.status}", made
    kind, problem = classify(case, run)
    return kind, problem, made


def main():
    parser = harness.arguments(__doc__)
    parser.add_argument("--shim", required=True, help="the failing-allocation library")
    parser.add_argument("--plugin", action="store_true", help="as rpcd's plugin")
    parser.add_argument("cases", nargs="+")
    args = parser.parse_args()

    cases = harness.load_cases(args.cases)
    if args.plugin:
        cases = [PluginCase(c) for c in cases if PluginCase.fits(c)] + [PluginCase()]
    report = harness.Report()
    outcomes = collections.Counter()
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        # (next failure point, last one) of each request, from its clean run
        pending = {}
        for case, (kind, problem, made) in zip(cases, pool.map(
                lambda c: inject(c, args, 0), cases)):
            if report.check(f"{case.name}: without injection", [] if kind == "own answer" and
                            not problem and made is not None else [f"{kind}, {problem}"]):
                pending[case] = (1, made)
        # A failure early in a run can change how many allocations the rest
        # makes, so go on past the clean count until a run makes fewer
        # allocations than the one that would fail. The points of every
        # request go to the pool together.
        while pending:
            points = [(case, k) for case, (first, last) in pending.items()
                      for k in range(first, last + 1)]
            limits = {case: last for case, (_, last) in pending.items()}
            for (case, k), (kind, problem, made) in zip(points, pool.map(
                    lambda point: inject(point[0], args, point[1]), points)):
                outcomes[kind or "failed"] += 1
                report.check(f"{case.name}: allocation {k} failing", problem or [])
                if made is not None:
                    limits[case] = max(limits[case], made)
            pending = {case: (pending[case][1] + 1, limit) for case, limit in limits.items()
                       if limit > pending[case][1]}
    tried = sum(outcomes.values())
    summary = ", ".join(f"{n} {kind}" for kind, n in sorted(outcomes.items()))
    print(f"{len(cases)} requests, {tried} failure points tried: {summary}")
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
