#!/usr/bin/env python3
"""Runs the built CGI binary against the request cases kept as data.

Each case file (TOML) holds [[case]] tables:

  name      what the case shows (required)
  body      request body as text; body_hex for raw bytes; default empty
  env       CGI variables over the defaults REQUEST_METHOD=POST and
            CONTENT_LENGTH=<byte length of the body>; false unsets one
  env_hex   CGI variables given as raw bytes in hex
  device    scripted device results: { find = N, stop = N }, 0 when absent
  status    expected exit status (required)
  doc       expected JSON document: stdout is the header, the document and
            a newline
  fallback  true: stdout is the header and the fixed fallback body
  calls     expected device calls in order, such as ["find 30"]; default
            none, so a refused request must not reach the device

In body and doc, $(N*TEXT) stands for TEXT repeated N times.
Every case also requires that nothing is written to standard error.
With --valgrind every run goes through memcheck, and any error or any heap
block left at exit fails the case.
"""

import argparse
import concurrent.futures
import os
import re
import shlex
import subprocess
import sys
import tempfile
import tomllib
from pathlib import Path

HEADER = b"Content-Type: application/json;charset=utf8\n\n"
FALLBACK = (
    b'{  "apiVersion": "1.1",  "error": {    "code": 1100,    "message": '
    b'"Fatal Internal Error: Failed to generate specific error message "  }}'
)
KNOWN_KEYS = {"name", "body", "body_hex", "env", "env_hex", "device", "status", "doc",
              "fallback", "calls"}
REPEAT = re.compile(r"\$\((\d+)\*([^)]*)\)")


def expand(text):
    return REPEAT.sub(lambda m: m.group(2) * int(m.group(1)), text)


class Case:
    def __init__(self, source, table):
        unknown = set(table) - KNOWN_KEYS
        if unknown:
            raise ValueError(f"{source}: {table.get('name')}: unknown keys {sorted(unknown)}")
        if ("doc" in table) == bool(table.get("fallback")):
            raise ValueError(f"{source}: {table['name']}: give exactly one of doc and fallback")
        self.name = f"{source}: {table['name']}"
        if "body_hex" in table:
            self.body = bytes.fromhex(table["body_hex"])
        else:
            self.body = expand(table.get("body", "")).encode()
        self.env = {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(self.body))}
        for key, value in table.get("env", {}).items():
            if value is False:
                self.env.pop(key, None)
            else:
                self.env[key] = value
        for key, value in table.get("env_hex", {}).items():
            self.env[key] = bytes.fromhex(value)
        self.device = table.get("device", {})
        self.status = table["status"]
        if "doc" in table:
            self.stdout = HEADER + expand(table["doc"]).encode() + b"\n"
        else:
            self.stdout = HEADER + FALLBACK
        self.calls = table.get("calls", [])


def load_cases(paths):
    cases = []
    for path in paths:
        files = sorted(Path(path).glob("*.toml")) if Path(path).is_dir() else [Path(path)]
        for file in files:
            with open(file, "rb") as f:
                for table in tomllib.load(f).get("case", []):
                    cases.append(Case(file.stem, table))
    return cases


def sanitizer_options():
    """The sanitizers' settings of a sanitizer build's test run, passed on."""
    return {k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")}


def base_environment(lib_dir):
    """What every run of the binary gets besides its CGI variables: PATH,
    the folder of the device library, and the sanitizers' settings."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LD_LIBRARY_PATH": str(lib_dir)}
    env.update(sanitizer_options())
    return env


def post_environment(body, lib_dir):
    """The environment of an ordinary POST of `body`."""
    return {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(body)),
            **base_environment(lib_dir)}


def show(data, limit=400):
    text = repr(data)
    return text if len(text) <= limit else text[:limit] + "..."


class Run:
    """What one run of the binary produced."""

    def __init__(self, done, calls, valgrind_report):
        self.stdout = done.stdout
        self.stderr = done.stderr
        self.status = done.returncode
        self.calls = calls
        self.valgrind_report = valgrind_report

    def valgrind_problems(self):
        if self.valgrind_report is None:
            return []
        if self.status == VALGRIND_ERROR or "ERROR SUMMARY: 0 errors" not in self.valgrind_report:
            return ["valgrind reported errors or leaks:\n" + self.valgrind_report]
        return []


VALGRIND_ERROR = 99


def execute(case, args, extra_env=None):
    """Runs the binary once for the case; None when it did not answer in time."""
    with tempfile.TemporaryDirectory(prefix="vorlune-case-") as tmp:
        log = Path(tmp) / "device.log"
        env = {**case.env, **base_environment(args.device_dir)}
        env["VORLUNE_DOUBLE_LOG"] = str(log)
        for call, result in case.device.items():
            env[f"VORLUNE_DOUBLE_{call.upper()}"] = str(result)
        env.update(extra_env or {})
        command = [args.binary]
        vg_log = Path(tmp) / "valgrind.log"
        if args.valgrind:
            command = [args.valgrind, f"--error-exitcode={VALGRIND_ERROR}", "--leak-check=full",
                       # a preloaded allocator of the tests keeps its own malloc
                       "--soname-synonyms=somalloc=nouserintercepts",
                       "--show-leak-kinds=all", "--errors-for-leak-kinds=all",
                       f"--log-file={vg_log}"]
            command += [f"--suppressions={s}" for s in args.suppressions]
            command.append(args.binary)
        command = shlex.split(args.emulator) + command
        try:
            done = subprocess.run(command, input=case.body, env=env, capture_output=True,
                                  timeout=args.timeout)
        except subprocess.TimeoutExpired:
            return None
        calls = log.read_text().splitlines() if log.exists() else []
        report = None
        if args.valgrind:
            report = vg_log.read_text() if vg_log.exists() else ""
        return Run(done, calls, report)


def run_case(case, args):
    run = execute(case, args)
    if run is None:
        return [f"no answer within {args.timeout} s"]
    problems = []
    if run.stdout != case.stdout:
        problems.append(f"stdout\n    expected {show(case.stdout)}\n    got      {show(run.stdout)}")
    if run.status != case.status:
        problems.append(f"exit status {run.status}, expected {case.status}")
    if run.stderr:
        problems.append(f"stderr not empty: {show(run.stderr)}")
    if run.calls != case.calls:
        problems.append(f"device calls {run.calls}, expected {case.calls}")
    return problems + run.valgrind_problems()


def add_run_arguments(parser):
    parser.add_argument("--binary", required=True)
    parser.add_argument("--device-dir", required=True,
                        help="folder holding the scripted device library libvorlune.so.0")
    parser.add_argument("--valgrind", help="path of valgrind; runs every case under memcheck")
    parser.add_argument("--suppressions", action="append", default=[])
    parser.add_argument("--emulator", default="",
                        help="command line that runs the binary, such as 'qemu-aarch64 -L ROOT'")
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_run_arguments(parser)
    parser.add_argument("cases", nargs="+", help="case files, or folders of them")
    args = parser.parse_args()

    cases = load_cases(args.cases)
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        results = list(pool.map(lambda c: run_case(c, args), cases))
    failed = 0
    for case, problems in zip(cases, results):
        if problems:
            failed += 1
            print(f"FAIL {case.name}")
            for problem in problems:
                print("  " + problem)
    print(f"{len(cases) - failed} passed, {failed} failed")
    return 1 if failed or not cases else 0


if __name__ == "__main__":
    sys.exit(main())
