#!/usr/bin/env python3
"""Builds the Debian packages, installs them into an empty root with dpkg
and answers requests through the installed program."""

import argparse
import json
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "blackbox"))
import run_cases  # noqa: E402

HEADER = run_cases.HEADER
EXPECTED = {
    "vorlune-cgi": "usr/lib/cgi-bin/vorlune.cgi",
    "vorlune-simulated-device": "usr/lib/libvorlune.so.0",
}


def dpkg_field(deb, field):
    return subprocess.run(["dpkg-deb", "-f", deb, field], check=True, capture_output=True,
                          text=True).stdout.strip()


def install(root, debs):
    admin = root / "var/lib/dpkg"
    (admin / "updates").mkdir(parents=True)
    (admin / "info").mkdir()
    (admin / "status").touch()
    (admin / "available").touch()
    # libc6 and libjansson4 are the machine's own, not in the empty root.
    subprocess.run(["dpkg", f"--instdir={root}", f"--admindir={admin}", "--force-not-root",
                    "--force-depends", "--force-architecture", "--force-script-chrootless",
                    "-i", *map(str, debs)], check=True, capture_output=True)


def request(root, emulator, state_dir, body):
    data = json.dumps(body).encode()
    env = {**run_cases.post_environment(data, root / "usr/lib"),
           "VORLUNE_STATE_DIR": str(state_dir)}
    done = subprocess.run(shlex.split(emulator) + [str(root / EXPECTED["vorlune-cgi"])],
                          input=data, env=env, capture_output=True, timeout=60)
    return done.returncode, done.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--architecture", required=True, help="Debian architecture")
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()

    problems = []
    with tempfile.TemporaryDirectory(prefix="vorlune-packages-") as tmp:
        out = Path(tmp) / "out"
        subprocess.run([args.cpack, "--config", f"{args.build_dir}/CPackConfig.cmake", "-B",
                        str(out)], check=True, capture_output=True)
        debs = sorted(out.glob("*.deb"))
        names = {dpkg_field(deb, "Package"): deb for deb in debs}
        if set(names) != set(EXPECTED):
            problems.append(f"packages {sorted(names)}, expected {sorted(EXPECTED)}")
        for name, deb in names.items():
            arch = dpkg_field(deb, "Architecture")
            if arch != args.architecture:
                problems.append(f"{name}: architecture {arch}, expected {args.architecture}")
            print(f"{deb.name}: {deb.stat().st_size} bytes")
        if not problems:
            root = Path(tmp) / "root"
            install(root, debs)
            for name, path in EXPECTED.items():
                if not (root / path).exists():
                    problems.append(f"{name} did not install {path}")
            state = Path(tmp) / "state"
            got = request(root, args.emulator, state, {"method": "getSupportedVersions"})
            want = (0, HEADER + b'{"method": "getSupportedVersions", "data": {"apiVersions": ["1.1"]}}\n')
            if got != want:
                problems.append(f"getSupportedVersions through the installed program: {got}")
            got = request(root, args.emulator, state, {"apiVersion": "1.1", "method": "find"})
            want = (0, HEADER + b'{"apiVersion": "1.1", "method": "find", "data": {}}\n')
            if got != want:
                problems.append(f"find through the installed program: {got}")
    for problem in problems:
        print(f"FAIL {problem}")
    print(f"{0 if problems else 1} passed, {1 if problems else 0} failed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
