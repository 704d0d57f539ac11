#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Buildroot's own check-package on the br2-external tree's files
(integration/buildroot/: its Config.in and package/vorlune-cgi/): no
warning, shellcheck on the start script included. check-package comes
from $VORLUNE_THIRD_PARTY or ../shared/third_party/, and runs under
Debian's /usr/bin/python3 with python3-magic and python3-flake8."""

import re
import shutil
import subprocess
import tarfile
import tempfile
from pathlib import Path

import harness
import third_party
from places import INTEGRATION

EXTERNAL = INTEGRATION / "buildroot"
PYTHON = "/usr/bin/python3"


def main():
    source = third_party.archive("buildroot-check-package")
    if source is None:
        harness.skip(f"no buildroot-check-package-*.tar.gz in {third_party.sources()} "
                     "(set VORLUNE_THIRD_PARTY to the folder that holds it)")
    missing = [] if shutil.which("shellcheck") else ["shellcheck"]
    for module, package in [("magic", "python3-magic"), ("flake8", "python3-flake8")]:
        if not Path(PYTHON).exists() or subprocess.run(
                [PYTHON, "-c", f"import {module}"], capture_output=True).returncode != 0:
            missing.append(package)
    if missing:
        harness.skip(f"check-package needs {', '.join(missing)} (./dev test installs them)")

    report = harness.Report()
    with tempfile.TemporaryDirectory(prefix="vorlune-check-package-") as tmp:
        tmp = Path(tmp)
        with tarfile.open(source) as archive:
            archive.extractall(tmp, filter="data")
        tool = next(tmp.glob("*/utils/check-package"))
        external = tmp / "external"
        shutil.copytree(EXTERNAL, external)
        files = sorted(str(p.relative_to(external)) for p in external.rglob("*") if p.is_file())
        done = subprocess.run([PYTHON, str(tool), "-b", *[f"./{name}" for name in files]],
                              cwd=external, capture_output=True, text=True, timeout=300)
        said = (done.stdout + done.stderr).strip()
        print(f"$ check-package -b {' '.join(files)}\n{said}")
        checked = re.search(r"^(\d+) lines processed$", said, re.M)
        report.check("check-package: 0 warnings",
                     [] if done.returncode == 0 and said.endswith("\n0 warnings generated")
                     and checked and int(checked.group(1)) > 0 else [said])
        expected = {"Config.in", *[f"package/vorlune-cgi/{name}" for name in
                                   ["Config.in", "vorlune-cgi.mk", "vorlune-cgi.hash", "S50vorlune"]]}
        report.expect("the tree's files are the ones checked", set(files) & expected, expected)
    return report.finish()


if __name__ == "__main__":
    raise SystemExit(main())
