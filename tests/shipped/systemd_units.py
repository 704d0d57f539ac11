#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The systemd units of deploy/systemd as systemd sees them:
`systemd-analyze verify` reports nothing on any of them, and
`systemd-analyze security` rates each at most its figure of
EXPOSURE_AT_MOST (each figure is printed), and every unit has one."""

import argparse
import re
import shutil
import subprocess
import sys
from pathlib import Path

import harness

# systemd-analyze's overall exposure of each unit, 0 (locked down) to 10,
# as measured with systemd 252: one more thing let through (a capability,
# an address family, a writable part of the system) takes a unit over.
EXPOSURE_AT_MOST = {"vorlune-lighttpd.service": 2.2, "vorlune-lighttpd-tls.service": 2.2,
                    "vorlune-nginx.service": 2.4, "vorlune-fcgiwrap.service": 2.3,
                    "vorlune-nftables.service": 1.6}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source-dir", required=True, type=Path)
    args = parser.parse_args()
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        harness.skip("systemd-analyze is not installed (apt-get install systemd)")
    units = sorted((args.source_dir / "deploy/systemd").glob("*.service"))
    report = harness.Report()
    report.check("deploy/systemd holds units", [] if units else ["no *.service file"])
    for unit in units:
        done = subprocess.run([analyze, "verify", unit], capture_output=True, text=True)
        report.check(f"{unit.name}: systemd-analyze verify reports nothing",
                     [] if done.returncode == 0 and not (done.stdout + done.stderr).strip()
                     else [f"exit status {done.returncode}:\n{done.stdout}{done.stderr}"])
        done = subprocess.run([analyze, "security", "--offline=yes", unit],
                              capture_output=True, text=True)
        figure = re.search(r"Overall exposure level for \S+: ([0-9.]+)", done.stdout)
        print(f"{unit.name}: systemd-analyze security: "
              f"{figure.group(1) if figure else 'no figure'}")
        bound = EXPOSURE_AT_MOST.get(unit.name)
        report.check(f"{unit.name}: exposure at most {bound}",
                     [] if figure and bound is not None and float(figure.group(1)) <= bound
                     else [f"systemd-analyze security said:\n{done.stdout[-3000:]}{done.stderr}"])
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
