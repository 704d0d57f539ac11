#!/usr/bin/env python3
"""Fails every allocation of representative requests in turn.

For each request the program first runs as it stands; then, for k = 1, 2,
..., it runs with its k-th allocation failing, until a run makes fewer than
k allocations. Every run must end without a signal, with nothing on
standard error, and, under memcheck, without an error or a leak. Standard
output must be the header and then:
  - the request's own answer, with its exit status;
  - its success document without the context member (the context's copy
    could not be made), with exit status 0;
  - an internal-error document (1100) with exit status 1;
  - a JSON library refusal of the request (the parser or unpacker out of
    memory) with exit status 1; or
  - the fallback body, with exit status 1, or 0 when the request succeeds.
The device is called at most once, and only if the request reaches it.
"""

import argparse
import collections
import concurrent.futures
import json
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "blackbox"))
import run_cases  # noqa: E402

INTERNAL_MESSAGES = {"Failed to handle query"} | {
    f"Internal error creating response for '{m}'" for m in ("getSupportedVersions", "find", "stop")}
LIBRARY_PREFIXES = ("JSON syntax error on line ", "JSON format error on line ")


def error_document(stdout):
    """(code, message) of a one-line error document, else None."""
    body = stdout[len(run_cases.HEADER):]
    if not stdout.startswith(run_cases.HEADER) or not body.endswith(b"\n"):
        return None
    try:
        document = json.loads(body)
    except ValueError:
        return None
    if list(document) != ["apiVersion", "error"] or document["apiVersion"] != "1.1":
        return None
    error = document["error"]
    if not isinstance(error, dict) or list(error) != ["code", "message"]:
        return None
    return error["code"], error["message"]


def without_context(stdout):
    """The answer as it is when its context member could not be added."""
    document = json.loads(stdout[len(run_cases.HEADER):])
    document.pop("context", None)
    text = json.dumps(document, ensure_ascii=False, separators=(", ", ": "))
    return run_cases.HEADER + text.encode() + b"\n"


def classify(case, run):
    """The kind of outcome, or a problem."""
    if run.stdout == case.stdout:
        kind = "own answer"
        status = case.status
    elif case.status == 0 and run.stdout == without_context(case.stdout):
        kind = "answer without context"
        status = 0
    elif run.stdout == run_cases.HEADER + run_cases.FALLBACK:
        kind = "fallback"
        status = run.status if run.status in (1, case.status) else 1
    else:
        error = error_document(run.stdout)
        if error is None:
            return None, f"stdout is neither an answer nor the fallback: {run_cases.show(run.stdout)}"
        code, message = error
        if code == 1100 and message in INTERNAL_MESSAGES:
            kind = "internal error"
        elif code in (2101, 2103, 2104) and message.startswith(LIBRARY_PREFIXES):
            kind = "JSON library refusal"
        else:
            return None, f"unexpected error document {error}"
        status = 1
    if run.status != status:
        return None, f"{kind} with exit status {run.status}, expected {status}"
    if run.stderr:
        return None, f"stderr not empty: {run_cases.show(run.stderr)}"
    if len(run.calls) > 1 or (run.calls and run.calls != case.calls):
        return None, f"device calls {run.calls}, expected at most {case.calls}"
    problems = run.valgrind_problems()
    return kind, problems[0] if problems else None


def inject(case, args, k):
    with tempfile.TemporaryDirectory(prefix="vorlune-alloc-") as tmp:
        report = Path(tmp) / "allocations"
        run = run_cases.execute(case, args, {
            "LD_PRELOAD": args.shim,
            "VORLUNE_FAIL_ALLOCATION": str(k),
            "VORLUNE_FAIL_ALLOCATION_PROGRAM": Path(args.binary).name,
            "VORLUNE_FAIL_ALLOCATION_REPORT": str(report),
        })
        made = int(report.read_text()) if report.exists() else None
    if run is None:
        return None, f"no answer within {args.timeout} s", made
    if run.status < 0:
        return None, f"killed by signal {-run.status}", made
    kind, problem = classify(case, run)
    return kind, problem, made


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    run_cases.add_run_arguments(parser)
    parser.add_argument("--shim", required=True, help="the failing-allocation library")
    parser.add_argument("cases", nargs="+")
    args = parser.parse_args()

    cases = run_cases.load_cases(args.cases)
    failures = []
    outcomes = collections.Counter()
    tried = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for case in cases:
            kind, problem, made = inject(case, args, 0)
            if kind != "own answer" or problem or made is None:
                failures.append(f"{case.name}: without injection: {kind}, {problem}")
                continue
            # A failure early in a run can change how many allocations the
            # rest makes, so go on past the clean count until a run makes
            # fewer allocations than the one that would fail.
            k, limit = 1, made
            while k <= limit:
                batch = list(range(k, limit + 1))
                for point, (kind, problem, made) in zip(batch, pool.map(
                        lambda p: inject(case, args, p), batch)):
                    tried += 1
                    outcomes[kind or "failed"] += 1
                    if problem:
                        failures.append(f"{case.name}: allocation {point} failing: {problem}")
                    if made is not None:
                        limit = max(limit, made)
                k = batch[-1] + 1
    for failure in failures:
        print(f"FAIL {failure}")
    summary = ", ".join(f"{n} {kind}" for kind, n in sorted(outcomes.items()))
    print(f"{len(cases)} requests, {tried} failure points tried: {summary}")
    print(f"{tried - len(failures)} passed, {len(failures)} failed")
    return 1 if failures or not tried else 0


if __name__ == "__main__":
    sys.exit(main())
