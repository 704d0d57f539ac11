#!/usr/bin/env python3
"""Serves the page and the API behind lighttpd with the simulated device and
runs the browser test against it."""

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "servers"))
import servers  # noqa: E402
from serve_cases import no_program_left  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--device-dir", required=True, help="folder of the simulated device")
    parser.add_argument("--screenshot", default="")
    args = parser.parse_args()
    if not (HERE / "node_modules" / "playwright-core").exists():
        with tempfile.TemporaryDirectory(prefix="vorlune-npm-") as cache:
            subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--cache", cache], cwd=HERE,
                           check=True, stdout=subprocess.DEVNULL)
    with servers.Server("lighttpd", args.binary, args.device_dir) as server:
        status = subprocess.run(["node", str(HERE / "page_test.mjs"), server.page,
                                 args.screenshot], timeout=120).returncode
    return status or bool(no_program_left(args.binary))


if __name__ == "__main__":
    sys.exit(main())
