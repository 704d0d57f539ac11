# SPDX-License-Identifier: MIT
"""The project's Debian packages as CPack makes them from a build tree, and
the fields of a control stanza: for the packages test and the tests that
install the packages into a root (installed_root.py)."""

import subprocess
from pathlib import Path


def run(*command, **kwargs):
    """The command's completed process, its output as text; any word may be a
    path."""
    return subprocess.run([str(c) for c in command], capture_output=True, text=True, **kwargs)


def fields_of(text):
    """The fields of a control stanza, continuation lines joined."""
    fields, key = {}, None
    for line in text.splitlines():
        if line[:1] in (" ", "\t") and key:
            fields[key] += "\n" + line[1:]
        elif ":" in line:
            key, value = line.split(":", 1)
            fields[key] = value.strip()
    return fields


def build_packages(cpack, build_dir, out):
    done = run(cpack, "--config", Path(build_dir) / "CPackConfig.cmake", "-B", out)
    if done.returncode != 0:
        raise SystemExit(f"cpack failed:\n{done.stdout}{done.stderr}")
    debs = {}
    for deb in sorted(Path(out).glob("*.deb")):
        debs[fields_of(run("dpkg-deb", "-f", deb, check=True).stdout)["Package"]] = deb
    return debs
