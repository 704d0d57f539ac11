# SPDX-License-Identifier: MIT
"""A black-box case run with one of its allocations failing, through the
failing-allocation shim (doubles/failing_malloc.c), which counts the
allocations the run made: for allocation_failures and openapi."""

import tempfile
from pathlib import Path

import harness


def failing_run(case, args, k):
    """(run, allocations made) of the case with its k-th allocation failing
    (none for k = 0), through the shim args.shim."""
    with tempfile.TemporaryDirectory(prefix="vorlune-alloc-") as tmp:
        report = Path(tmp) / "allocations"
        run = harness.run_case(case, args, {
            "LD_PRELOAD": args.shim,
            "VORLUNE_FAIL_ALLOCATION": str(k),
            "VORLUNE_FAIL_ALLOCATION_PROGRAM": Path(args.binary).name,
            "VORLUNE_FAIL_ALLOCATION_REPORT": str(report),
        })
        return run, int(report.read_text()) if report.exists() else None
