#!/usr/bin/env python3
"""The program loads with a libjansson.so.4 whose symbols are versioned
JANSSON_4, as on the device: with immediate binding every Jansson symbol is
resolved before main, so reaching the double's first function, which exits
with 42, shows that the loader accepted them all."""

import argparse
import os
import shlex
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "blackbox"))
import run_cases  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--device-dir", required=True)
    parser.add_argument("--jansson-dir", required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    body = b'{"method":"getSupportedVersions"}'
    env = run_cases.post_environment(body, f"{args.jansson_dir}:{args.device_dir}")
    done = subprocess.run(shlex.split(args.emulator) + [args.binary], input=body, env=env,
                          capture_output=True, timeout=60)
    ok = done.returncode == 42
    if not ok:
        print(f"FAIL exit status {done.returncode}: {done.stderr.decode(errors='replace')}")
    print(f"{int(ok)} passed, {int(not ok)} failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
