#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Tries ./dev as a developer on a fresh machine would: its help and each
command's, wrong commands and arguments, a busy port for `serve`, the served
program and the line `serve` suggests, the one device that `serve` and
`request` share, apt's output, a build that has nothing to do, a failing
test under `coverage`, the fuzzer's progress and failure, the tests
that a selection of `test` runs and leaves out, and the packages `test`
installs: every web server profile's among them.

Nothing is installed, built or run: apt-get, dpkg, dpkg-query, sudo, cmake,
ctest, gcovr and python3 (but for the profiles' list of packages) are
stand-ins on the PATH that record their calls, and VORLUNE_DEV_BUILT points
./dev at a build tree as it is (this one, or a small fake one)."""

import argparse
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import harness
import http_client
import machine
import starting
from places import TOP
from profiles import PACKAGES

DEV = TOP / "dev"
# Every command of ./dev's list, from which its usage, help and dispatch
# come, so that a new command is held to having its help and its line.
COMMANDS = re.findall(r"^    ([a-z]+) +[\"']", DEV.read_text().split("\ncommands=(\n", 1)[1].split("\n)\n", 1)[0], re.M)
ANSWERED = harness.case("get_supported_versions: the bare method")
SUPPORTED = ANSWERED.document.decode()

# Stand-ins for the tools that install and build. dpkg-query says every
# package is installed unless STAND_IN_MISSING is set; apt-get chatters as
# apt does and fails when STAND_IN_APT_FAILS is set.
STAND_INS = {
    "dpkg-query": '[ -n "${STAND_IN_MISSING:-}" ] && exit 1; printf "install ok installed"',
    "dpkg": "exit 0",
    "sudo": 'exec "$@"',
    # With STAND_IN_NO_WORK, a build has nothing to do, as ninja says it.
    "cmake": """if [ -n "${STAND_IN_NO_WORK:-}" ]; then
    [ "$1" = --build ] && printf '[0/2] Re-checking globbed directories...\\nninja: no work to do.\\n' ||
        echo "-- Configuring done"
    exit 0
fi
echo "cmake says why it failed" >&2; exit ${STAND_IN_CMAKE_STATUS:-0}""",
    "gcovr": "exit 0",
    # The profiles list their packages with this python3 itself.
    "python3": f'case "${{1:-}}" in */tests/support/profiles.py) exec {shlex.quote(sys.executable)} "$@" ;; esac\n'
               '[ -z "${STAND_IN_PYTHON:-}" ] || exit 0; exec "$STAND_IN_PYTHON" "$@"',
    # The real ctest only where a case asks for it: no case may run a suite.
    "ctest": '[ -n "${STAND_IN_CTEST:-}" ] || exit 0; exec "$STAND_IN_CTEST" "$@"',

    "apt-get": """echo "Reading database ... 5%"
echo "debconf: delaying package configuration, since apt-utils is not installed" >&2
[ -z "${STAND_IN_APT_FAILS:-}" ] || { echo "E: Unable to locate package $*" >&2; exit 100; }""",
}


class Dev:
    """Runs ./dev with the stand-ins, in a temporary folder of its own."""

    def __init__(self, tmp, built):
        self.tmp = Path(tmp)
        self.bin = self.tmp / "bin"
        self.bin.mkdir()
        self.calls = self.tmp / "calls"
        for name, body in STAND_INS.items():
            path = self.bin / name
            path.write_text(f'#!/bin/sh\necho "{name} $*" >> "{self.calls}"\n{body}\n')
            path.chmod(0o755)
        self.scratch = self.tmp / "scratch"  # ./dev's TMPDIR
        self.scratch.mkdir()
        # Run as root, serve puts its folder here only if www-data can enter.
        for folder in (self.tmp, self.scratch):
            folder.chmod(0o711)
        self.env = {**os.environ, "PATH": f"{self.bin}:{os.environ['PATH']}",
                    "TMPDIR": str(self.scratch), "VORLUNE_DEV_BUILT": str(built)}
        for name in ("VORLUNE_PORT", "VORLUNE_THIRD_PARTY", "VORLUNE_STATE_DIR", "XDG_RUNTIME_DIR", "STAND_IN_MISSING", "STAND_IN_APT_FAILS", "STAND_IN_CTEST",
                     "STAND_IN_CMAKE_STATUS", "STAND_IN_PYTHON", "STAND_IN_NO_WORK"):
            self.env.pop(name, None)

    def kept(self):
        """What ./dev left in its TMPDIR, but the simulated device's state
        folder, which outlives serve as a device does its clients."""
        return [path for path in self.scratch.iterdir() if not re.fullmatch(r"vorlune-sim-\d+", path.name)]

    def recorded(self):
        text = self.calls.read_text() if self.calls.exists() else ""
        self.calls.unlink(missing_ok=True)
        return text

    def start(self, args, **env):
        return subprocess.Popen([str(DEV), *args], env={**self.env, **env}, cwd=self.tmp,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                start_new_session=True)

    def run(self, args, **env):
        process = self.start(args, **env)
        return (*finish(process, 60), process.pid)


def finish(process, seconds):
    """(exit status, stdout, stderr) of a started ./dev; its whole process
    group killed, and the status None, when it has not ended within the
    seconds."""
    try:
        out, err = process.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        return None, out, err + f"\n(killed after {seconds} s)"
    return process.returncode, out, err


def group_left(pgid):
    """Processes still in the process group PGID (./dev and what it started)."""
    return [pid for pid, _, _ in machine.group_members(pgid)]


class Checks(harness.Report):
    def __call__(self, name, ok, detail=""):
        if self.check(name, [] if ok else [detail]):
            print(f"ok: {name}")


def check_help(dev, check):
    text = DEV.read_text()
    undone = [c for c in COMMANDS if not re.search(rf"^cmd_{c}\(\)", text, re.M)
              or not re.search(rf"^help_{c}\(\)", text, re.M)]
    check("./dev's list of commands holds each, and each has its cmd_ and help_ function",
          len(COMMANDS) >= 10 and not undone, f"commands {COMMANDS}, without their functions {undone}")
    for flag in ("--help", "-h", "help"):
        status, out, err, _ = dev.run([flag])
        missing = [c for c in COMMANDS if not re.search(rf"^  {c}\b", out, re.M)]
        check(f"./dev {flag} lists every command and exits 0",
              status == 0 and not missing and err == "",
              f"status {status}, commands missing {missing}, stderr {err!r}")
    # Each command's help, asked for in every way, even after other
    # arguments: its usage, options and an example, with nothing installed
    # or built (a build would run cmake's stand-in).
    for command in COMMANDS:
        asked = [["help", command], [command, "--help"], [command, "-h"]]
        if command != "help":
            asked.append([command, "60", "--help"])
        answers = set()
        for args in asked:
            status, out, err, _ = dev.run(args, VORLUNE_DEV_BUILT="", STAND_IN_MISSING="1")
            calls = dev.recorded()
            answers.add(out)
            check(f"./dev {shlex.join(args)}: {command}'s usage and an example, nothing installed or built",
                  status == 0 and out.startswith(f"usage: ./dev {command}") and
                  re.search(rf"^example: ./dev {command}\b", out, re.M) and err == "" and not calls,
                  f"status {status}, stdout {out!r}, stderr {err!r}, ran {calls!r}")
        check(f"{command}'s help is the same however asked", len(answers) == 1, f"got {answers}")


# Wrong use: exit status 2 and a message saying what is wrong, before any
# package is looked up or anything is built.
REFUSED = [
    ([], "no command given"),
    (["foo"], "unknown command: foo"),
    (["fuzz", "abc"], "fuzz: 'abc' is not a number of seconds"),
    (["fuzz", "0"], "fuzz: '0' is not a number of seconds"),
    (["fuzz", "10", "20"], "usage: ./dev fuzz [SECONDS]"),
    (["serve", "--port", "abc"], "serve: 'abc' is not a port number from 1 to 65535"),
    (["serve", "--port", "80000"], "serve: '80000' is not a port number from 1 to 65535"),
    (["serve", "--port=0"], "serve: '0' is not a port number"),
    (["serve", "--port"], "serve: --port needs a port number"),
    (["serve", "8080"], "serve: unknown argument '8080'"),
    (["test", "now"], "test: unknown argument 'now'"),
    (["test", "-L"], "test: -L needs a regular expression"),
    (["test", "-R", ""], "test: -R needs a regular expression"),
    (["cross", "now"], "cross takes no arguments"),
    (["request"], "usage: ./dev request BODY [VERB]"),
    (["request", "{}", "get"], "request: 'get' is not an HTTP method"),
    (["help", "foo"], "unknown command: foo"),
    (["help", "serve", "test"], "usage: ./dev help [COMMAND]"),
]


def check_refusals(dev, check):
    for args, message in REFUSED:
        status, out, err, _ = dev.run(args)
        calls = dev.recorded()
        check(f"./dev {shlex.join(args)} is refused", status == 2 and message in err and not calls,
              f"status {status}, stderr {err!r}, ran {calls!r}")


def check_apt(dev, check):
    status, out, err, _ = dev.run(["build"], STAND_IN_MISSING="1")
    calls = dev.recorded()
    check("installing: one progress line, apt's chatter kept out",
          status == 0 and "dev: installing cmake" in err and "apt-get install -y" in calls and
          "Reading database" not in out + err and "debconf" not in out + err,
          f"status {status}, stdout {out!r}, stderr {err!r}")
    status, out, err, _ = dev.run(["build"], STAND_IN_MISSING="1", STAND_IN_APT_FAILS="1")
    dev.recorded()
    check("a failed installation shows apt's output and fails",
          status == 1 and "Unable to locate package" in err and "Reading database" in err and
          "failed (apt-get's output above)" in err, f"status {status}, stderr {err!r}")


def check_build_and_bench(dev, check):
    # Without VORLUNE_DEV_BUILT, only cmake's stand-in builds anything.
    status, out, err, _ = dev.run(["build"], VORLUNE_DEV_BUILT="")
    calls = dev.recorded()
    check("build: a progress line, then the preset configured and built, quietly",
          status == 0 and re.match(r"dev: building release( \(first build: [^)]*\))?\n$", err) and
          "cmake --preset release\ncmake --build --preset release\n" in calls and out == "",
          f"status {status}, stdout {out!r}, stderr {err!r}, ran {calls!r}")
    # A build with nothing to do says nothing (but on a tree never built).
    status, out, err, _ = dev.run(["build"], VORLUNE_DEV_BUILT="", STAND_IN_NO_WORK="1")
    calls = dev.recorded()
    first = "" if (TOP / "build/release/build.ninja").exists() else "dev: building release (first build"
    check("build with nothing to build: configured and built, and not a word",
          status == 0 and (err.startswith(first) and err.count("\n") == 1 if first else err == "") and
          out == "" and "cmake --preset release\ncmake --build --preset release\n" in calls,
          f"status {status}, stdout {out!r}, stderr {err!r}, ran {calls!r}")
    status, out, err, _ = dev.run(["build"], VORLUNE_DEV_BUILT="", STAND_IN_CMAKE_STATUS="1")
    dev.recorded()
    check("build: a failure shows cmake's output and fails",
          status == 1 and "cmake says why it failed" in err and "building release failed" in err,
          f"status {status}, stderr {err!r}")
    status, out, err, _ = dev.run(["bench", "--rounds", "3"], STAND_IN_PYTHON="1")
    calls = dev.recorded()
    check("bench: a progress line with the time it takes, its arguments passed on",
          status == 0 and "dev: measuring (about 3 min)" in err and
          re.search(r"^python3 \S*bench/bench.py --build-dir \S+ --rounds 3$", calls, re.M),
          f"status {status}, stderr {err!r}, ran {calls!r}")


def check_busy_port(dev, check):
    # A port where something listens, and one only bound, so that lighttpd
    # itself fails to listen on it.
    for listening in (True, False):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            if listening:
                holder.listen()
            port = holder.getsockname()[1]
            status, out, err, pgid = dev.run(["serve", "--port", str(port)])
        left, kept = group_left(pgid), dev.kept()
        check(f"serve on a busy port ({'listening' if listening else 'bound'}) says so and leaves nothing",
              status == 1 and f"port {port} on 127.0.0.1 is busy" in err and not left and not kept
              and "unbound variable" not in err,
              f"status {status}, stderr {err!r}, processes left {left}, files left {kept}")


def check_serve(dev, check):
    port = machine.free_port()
    process = dev.start(["serve", "--port", str(port)])
    lines = []
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        lines.append(line)
        if line.lstrip().startswith("try:"):
            break
    suggested = lines[-1].split("try:", 1)[1].strip() if lines and "try:" in lines[-1] else ""
    answer = subprocess.run(shlex.split(suggested), capture_output=True, text=True,
                            timeout=30).stdout if suggested.startswith("curl ") else ""
    check("the line serve suggests asks getSupportedVersions and gets its answer",
          f"http://127.0.0.1:{port}/cgi-bin/vorlune.cgi" in suggested and answer == SUPPORTED,
          f"printed {''.join(lines)!r}, answer {answer!r}")
    page = f"http://127.0.0.1:{port}/"
    served = [http_client.curl(page + path, method="GET") for path in ("", "openapi.yaml")]
    description = (TOP / "docs" / "openapi.yaml").read_bytes()
    check("serve serves the page, and the API description beside it",
          served[0][:2] == ("200", "text/html; charset=utf-8") and b"page.js" in served[0][2]
          and served[1] == ("200", "application/yaml", description)
          and f"{page}openapi.yaml" in "".join(lines),
          f"got {[(s[0], s[1], harness.show(s[2][-60:])) for s in served]}")
    state = re.search(r"state in (\S+)\)", "".join(lines))
    check_shared_device(dev, check, f"http://127.0.0.1:{port}/cgi-bin/vorlune.cgi",
                        state.group(1) if state else None)
    os.kill(process.pid, signal.SIGINT)
    status, _, err = finish(process, 20)
    time.sleep(0.2)
    left, kept = group_left(process.pid), dev.kept()
    check("Ctrl-C stops serve, leaving no server and no folder but the device's",
          status == 0 and not left and not kept,
          f"status {status}, stderr {err!r}, processes left {left}, files left {kept}")


FIND = '{"apiVersion":"1.1","method":"find"}'
STOP = '{"apiVersion":"1.1","method":"stop"}'
BUSY = "Service busy, failed execute 'find'"


def check_shared_device(dev, check, url, state):
    """A find started through serve, as its page would, makes request answer
    busy; request's stop stops the served device."""
    served = http_client.curl(url, body=FIND.encode())
    status, out, err, _ = dev.run(["request", FIND])
    check("a find started through serve makes request answer busy, with exit status 1",
          served[0] == "200" and b'"data"' in served[2] and status == 1 and BUSY in out and
          state is not None and f"state in {state}]" in err,
          f"serve answered {served}, request: status {status}, stdout {out!r}, stderr {err!r}, "
          f"serve's state {state}")
    status, out, err, _ = dev.run(["request", STOP])
    again = http_client.curl(url, body=FIND.encode())
    http_client.curl(url, body=STOP.encode())
    check("request's stop stops the device that serve drives",
          status == 0 and '"method": "stop"' in out and again[0] == "200" and b'"data"' in again[2],
          f"request: status {status}, stdout {out!r}; serve's find then: {again}")
    dev.recorded()


def check_request(dev, check):
    """request prints what the program wrote, then its status and device, and
    exits with the program's status."""
    for case in (ANSWERED, harness.case("get_supported_versions: apiVersion 1.1 must not be given")):
        status, out, err, _ = dev.run(["request", case.body.decode()])
        dev.recorded()
        check(f"request ({case.name}): what the program wrote, then its exit status {case.status}, which request exits with",
              status == case.status and out == case.stdout.decode() and
              re.fullmatch(rf"\[exit status {case.status}; device: the simulated one ./dev serve drives too, "
                           rf"as \S+, state in {re.escape(str(dev.scratch))}/vorlune-sim-\d+\]\n", err),
              f"status {status}, stdout {out!r}, stderr {err!r}")


def check_coverage(dev, check, tmp):
    fake = Path(tmp) / "coverage-tree"
    fake.mkdir()
    (fake / "CTestTestfile.cmake").write_text(
        'add_test(passes_fine "true")\nadd_test(breaks_on_purpose "false")\n')
    status, out, err, _ = dev.run(["coverage"], VORLUNE_DEV_BUILT=str(fake),
                                  STAND_IN_CTEST=shutil.which("ctest"))
    calls = dev.recorded()
    check("coverage names the failing test and reports no coverage",
          status == 1 and "failing tests: breaks_on_purpose;" in err and "passes_fine" not in err
          and not re.search(r"^gcovr ", calls, re.M), f"status {status}, stderr {err!r}, ran {calls!r}")


FUZZER = """#!/bin/sh
echo "$@" > "$(dirname "$0")/args"
echo "#4242	DONE   cov: 300 ft: 900 corp: 80/2Kb exec/s: 4242" >&2
echo "stat::number_of_executed_units: 4242" >&2
exit ${FAKE_FUZZER_STATUS:-0}
"""


def fake_tree(path):
    """A build tree holding only the fuzzer's stand-in."""
    (path / "fuzz").mkdir(parents=True)
    (path / "fuzz" / "request_fuzzer").write_text(FUZZER)
    (path / "fuzz" / "request_fuzzer").chmod(0o755)
    return path


def check_fuzz(dev, check, tmp):
    fake = fake_tree(Path(tmp) / "fuzz-tree")
    status, out, err, _ = dev.run(["fuzz", "7"], VORLUNE_DEV_BUILT=str(fake))
    args = (fake / "fuzz" / "args").read_text()
    check("fuzz: a progress line with the time, the fuzzer's figures, no crash",
          status == 0 and "dev: fuzzing for 7 s" in err and "-max_total_time=7" in args and
          "stat::number_of_executed_units: 4242" in out and "fuzzing: no crash in 7 s" in out,
          f"status {status}, stdout {out!r}, stderr {err!r}")
    status, out, err, _ = dev.run(["fuzz"], VORLUNE_DEV_BUILT=str(fake), FAKE_FUZZER_STATUS="1")
    dev.recorded()
    check("fuzz: the default 600 s, and a failure reported as one",
          status == 1 and "-max_total_time=600" in (fake / "fuzz" / "args").read_text() and
          "the fuzzer found a failure" in err, f"status {status}, stderr {err!r}")


def check_test(dev, check, tmp):
    """./dev test counts each test of each preset and the fuzzing run, shows
    what failed, and exits 1 on any failure."""
    fake = fake_tree(Path(tmp) / "test-tree")
    (fake / "CTestTestfile.cmake").write_text(
        'add_test(passes_fine "true")\n'
        'add_test(breaks_on_purpose "sh" "-c" "echo what broke; exit 1")\n'
        'add_test(skips_for_a_reason "sh" "-c" "exit 77")\n'
        'set_tests_properties(skips_for_a_reason PROPERTIES SKIP_RETURN_CODE 77)\n')
    # The musl builds need Jansson's source archive: here a stand-in, and
    # below a folder without it.
    third_party, no_third_party = Path(tmp) / "third-party", Path(tmp) / "no-third-party"
    third_party.mkdir()
    no_third_party.mkdir()
    (third_party / "jansson-2.14.tar.gz").write_bytes(b"")
    status, out, err, _ = dev.run(["test"], VORLUNE_DEV_BUILT=str(fake),
                                  STAND_IN_CTEST=shutil.which("ctest"),
                                  VORLUNE_THIRD_PARTY=str(third_party))
    stages = re.findall(r"^dev: tests, .*: (\d+ passed, \d+ failed, \d+ skipped) \(", err, re.M)
    check("test: one line for each preset's tests (the musl ones included), the failing test's "
          "output, and a closing count of every test and the fuzzing run, with exit status 1",
          status == 1 and stages == ["1 passed, 1 failed, 1 skipped"] * 5 and
          "what broke" in err and "passes_fine" not in err and
          re.search(r"^dev: tests, this machine against musl", err, re.M) and
          re.search(r"^dev: fuzzing, 15 s: no failure in 4242 inputs", err, re.M) and
          re.search(r"^6 passed, 5 failed, 5 skipped \(", out, re.M),
          f"status {status}, stdout {out!r}, stderr {err!r}")
    (fake / "CTestTestfile.cmake").write_text('add_test(passes_fine "true")\n')
    status, out, err, _ = dev.run(["test"], VORLUNE_DEV_BUILT=str(fake),
                                  STAND_IN_CTEST=shutil.which("ctest"), FAKE_FUZZER_STATUS="1",
                                  VORLUNE_THIRD_PARTY=str(no_third_party))
    dev.recorded()
    check("test: a failing fuzzing run fails the whole; without Jansson's source the musl "
          "builds are skipped, saying why",
          status == 1 and "dev: fuzzing, 15 s: FAILED" in err and
          f"skipped: Jansson's source archive is not in {no_third_party}" in err and
          re.search(r"^3 passed, 1 failed, 2 skipped \(", out, re.M),
          f"status {status}, stdout {out!r}, stderr {err!r}")
    check_selection(dev, check, fake, third_party)
    check_test_packages(dev, check, fake, third_party)


def check_test_packages(dev, check, fake, third_party):
    """On a machine without them, ./dev test installs each web server's
    packages as its profile lists them, beside the rest."""
    (fake / "CTestTestfile.cmake").write_text('add_test(passes_fine "true")\n')
    status, out, err, _ = dev.run(["test", "-R", "^passes_fine$"], VORLUNE_DEV_BUILT=str(fake),
                                  STAND_IN_CTEST=shutil.which("ctest"), STAND_IN_MISSING="1",
                                  VORLUNE_THIRD_PARTY=str(third_party))
    calls = dev.recorded()
    installed = re.findall(r"^apt-get install -y -q (.*)$", calls, re.M)
    # The first install is of every listed package; Node.js may follow.
    words = installed[0].split() if installed else []
    missing = [package for package in PACKAGES + ("curl", "cmake") if package not in words]
    asked = re.findall(r"^python3 .*$", calls, re.M)
    check("test: installs every server profile's packages (profiles.py --packages) with the rest",
          status == 0 and PACKAGES and not missing and
          any(re.fullmatch(r"python3 \S*tests/support/profiles.py --packages", line) for line in asked),
          f"status {status}, stderr {err[-1000:]!r}, not installed {missing}, python3 ran {asked}")


# A selection of ./dev test, over the five presets of a tree of three tests
# (one a server's, one slow): each preset's (passed, failed, skipped) and
# left-out count, the closing line, and the exit status. The fuzzer's
# stand-in would fail: a selection leaves the fuzzing run out.
LABELLED = ('add_test(passes_fine "true")\n'
            'set_tests_properties(passes_fine PROPERTIES LABELS servers)\n'
            'add_test(breaks_on_purpose "sh" "-c" "echo what broke; exit 1")\n'
            'set_tests_properties(breaks_on_purpose PROPERTIES LABELS "slow;servers")\n'
            'add_test(skips_for_a_reason "sh" "-c" "exit 77")\n'
            'set_tests_properties(skips_for_a_reason PROPERTIES SKIP_RETURN_CODE 77)\n')
SELECTIONS = [
    (["-LE", "slow"], "1 passed, 0 failed, 1 skipped", 1, "5 passed, 0 failed, 5 skipped", 5, 0),
    (["-L", "servers"], "1 passed, 1 failed", 1, "5 passed, 5 failed", 5, 1),
    (["-L", "servers", "-LE", "slow"], "1 passed, 0 failed", 2, "5 passed, 0 failed", 10, 0),
    (["-R", "^breaks"], "0 passed, 1 failed", 2, "0 passed, 5 failed", 10, 1),
    (["-E", "fine|breaks"], "0 passed, 0 failed, 1 skipped", 2, "0 passed, 0 failed, 5 skipped", 10, 0),
]


def check_selection(dev, check, fake, third_party):
    (fake / "CTestTestfile.cmake").write_text(LABELLED)
    (fake / "fuzz" / "args").unlink(missing_ok=True)
    for selection, stage, left, closing, left_in_all, expected in SELECTIONS:
        status, out, err, _ = dev.run(["test", *selection], VORLUNE_DEV_BUILT=str(fake),
                                      STAND_IN_CTEST=shutil.which("ctest"), FAKE_FUZZER_STATUS="1",
                                      VORLUNE_THIRD_PARTY=str(third_party))
        dev.recorded()
        stages = re.findall(r"^dev: tests, .*: (\d+ passed, \d+ failed(?:, \d+ skipped)?) \([^)]*\); (\d+) left out$",
                            err, re.M)
        named = " ".join(selection)
        check(f"test {named}: each preset runs its part and says how many it left out; "
              "the closing line counts them, and the fuzzing run is left out",
              status == expected and stages == [(stage, str(left))] * 5 and
              re.search(rf"^{closing} \(.* in all\); left out by {re.escape(named)}: "
                        rf"{left_in_all} tests and the fuzzing run$", out, re.M) and
              "fuzzing" not in err and not (fake / "fuzz" / "args").exists(),
              f"status {status}, stdout {out!r}, stderr {err!r}")
    status, out, err, _ = dev.run(["test", "-L", "browser"], VORLUNE_DEV_BUILT=str(fake),
                                  STAND_IN_CTEST=shutil.which("ctest"), VORLUNE_THIRD_PARTY=str(third_party))
    dev.recorded()
    check("test -L browser, which no test has: refused as wrong use",
          status == 2 and "dev: test: no test matches -L browser" in err, f"status {status}, stderr {err!r}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True, help="a built release tree")
    args = parser.parse_args()
    # A ./dev that ran a suite would run this test again inside it.
    if os.environ.get("VORLUNE_DEV_TOOL_TEST"):
        print("FAIL: started from inside itself: ./dev ran a test suite")
        return 1
    os.environ["VORLUNE_DEV_TOOL_TEST"] = "1"
    starting.available(["lighttpd"])  # what ./dev serve runs
    check = Checks()
    with tempfile.TemporaryDirectory(prefix="vorlune-dev-test-") as tmp:
        dev = Dev(tmp, Path(args.build_dir).resolve())
        check_help(dev, check)
        check_refusals(dev, check)
        check_apt(dev, check)
        check_build_and_bench(dev, check)
        check_busy_port(dev, check)
        check_serve(dev, check)
        check_request(dev, check)
        check_coverage(dev, check, tmp)
        check_fuzz(dev, check, tmp)
        check_test(dev, check, tmp)
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
