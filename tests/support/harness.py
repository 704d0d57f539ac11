# SPDX-License-Identifier: MIT
"""What the test runners share: how the binary is run, the black-box cases,
and one way to report.

  arguments(doc)           argparse parser with --binary, --device-dir,
                           --timeout and --jobs; a runner adds its own
  command(binary)          the command line of one run: the launcher of
                           VORLUNE_LAUNCHER (qemu, valgrind, or nothing),
                           then the binary
  run(binary, body, env)   runs it once: Run(stdout, stderr, status), or None
                           when it did not end within the timeout
  base_environment(lib), post_environment(body, lib)
                           what every run gets: PATH, LD_LIBRARY_PATH (lib,
                           then VORLUNE_LIBRARY_PATH), the sanitizers'
                           settings; plus an ordinary POST's REQUEST_METHOD
                           and CONTENT_LENGTH
  strerror(number)         the C library's text for an error number, as
                           this build's programs get it (VORLUNE_STRERROR)
  HEADER, FALLBACK         the program's header and its fixed fallback body
  error_of(stdout)         (code, message) of an error answer, else None
  load_cases(paths)        the [[case]] tables of TOML files or folders
  case("file: name")       one black-box case by name, for a runner that
                           sends its request or expects its answer
  run_case(case, args)     runs a case against the scripted device: Run
                           with .calls, the device calls it made
  device_variables(results), script_device(state_dir, results)
                           a case's device results, keyed by call name, as
                           the variables the scripted device reads; those
                           written to its script in a server's state folder
  map_runs(function, items, jobs)
                           function(item) for each item, in worker
                           processes, for runners that start the binary
                           thousands of times
  Report                   check(name, problems) counts one check, passed
                           when problems is empty; finish() prints
                           "N passed, M failed" and gives the exit status
  as_user(name, action, *args)
                           action(*args) in a child process that has become
                           the local user NAME (run as root): whether it
                           did all it meant to
  snapshot(base)           every entry under base (type, owner, mode, a
                           file's bytes or a link's target); changes(before,
                           after) the entries of two that differ
  need_other_user(name)    skips the runner unless it runs as root and the
                           local user NAME is there to act as a second user
  skip(reason)             ends the runner as skipped (ctest's
                           SKIP_RETURN_CODE, 77), the reason printed
  npm_packages(source, work, *packages)
                           the npm packages locked in SOURCE, as ./dev
                           test installed them before the tests ran
                           (build/node/NAME), linked into the build-tree
                           folder WORK; skipped, naming what is missing,
                           where they are not there: no test fetches them

The launcher is the one place where emulation and memcheck come in: CMake
sets VORLUNE_LAUNCHER for every test, so a runner never knows which it is
under. Under memcheck the launcher is valgrind -q with an error exit code,
so a memcheck report shows as text on standard error, which every check of
the program's output refuses.
"""

import argparse
import concurrent.futures
import functools
import json
import os
import pwd
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import tomllib
from pathlib import Path

from places import CASES, TOP

HEADER = b"Content-Type: application/json;charset=utf8\n\n"
FALLBACK = (
    b'{  "apiVersion": "1.1",  "error": {    "code": 1100,    "message": '
    b'"Fatal Internal Error: Failed to generate specific error message "  }}'
)
SKIP = 77


def launcher():
    return shlex.split(os.environ.get("VORLUNE_LAUNCHER", ""))


def command(binary):
    return launcher() + [str(binary)]


def sanitizer_options():
    """The sanitizers' settings of a sanitizer build's test run, passed on."""
    return {k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")}


def base_environment(lib_dir):
    """What every run of the binary gets besides its CGI variables: PATH,
    the folder of the device library, and the sanitizers' settings."""
    library_path = ":".join(p for p in [str(lib_dir), os.environ.get("VORLUNE_LIBRARY_PATH")] if p)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LD_LIBRARY_PATH": library_path}
    env.update(sanitizer_options())
    return env


def post_variables(body):
    """The CGI variables a web server sets for an ordinary POST of `body`."""
    return {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(body))}


def post_environment(body, lib_dir):
    """The environment of an ordinary POST of `body`."""
    return {**post_variables(body), **base_environment(lib_dir)}


class Run:
    """What one run of the binary produced."""

    def __init__(self, stdout, stderr, status, calls=()):
        self.stdout = stdout
        self.stderr = stderr
        self.status = status
        self.calls = list(calls)

    def problems(self, stdout, status, calls=None):
        """How this run differs from the expected one; an empty standard
        error is always expected."""
        found = []
        if self.stdout != stdout:
            found.append(f"stdout\n    expected {show(stdout)}\n    got      {show(self.stdout)}")
        if self.status != status:
            found.append(f"exit status {self.status}, expected {status}")
        if self.stderr:
            found.append("stderr not empty:\n" + self.stderr.decode(errors="replace")[:6000])
        if calls is not None and self.calls != calls:
            found.append(f"device calls {self.calls}, expected {calls}")
        return found


def run(binary, body=b"", env=None, timeout=60, **how):
    """how goes to subprocess.run (user, umask, ...)."""
    try:
        done = subprocess.run(command(binary), input=body, env=env, capture_output=True,
                              timeout=timeout, **how)
    except subprocess.TimeoutExpired:
        return None
    return Run(done.stdout, done.stderr, done.returncode)


def show(data, limit=400):
    text = repr(data)
    return text if len(text) <= limit else text[:limit] + "..."


# The cases ---------------------------------------------------------------

KNOWN_KEYS = {"name", "body", "body_hex", "env", "env_hex", "device", "status", "doc", "error",
              "fallback", "calls"}
REPEAT = re.compile(r"\$\((\d+)\*([^)]*)\)")
STRERROR = re.compile(r"\$\(strerror (-?\d+)\)")


@functools.cache
def strerror(number):
    """The text this build's C library gives for the error number: the
    strerror_text helper of the build, run as VORLUNE_STRERROR says (under
    the build's emulator). The host's Python would give glibc's wording
    to a musl build."""
    command = shlex.split(os.environ.get("VORLUNE_STRERROR", ""))
    if not command:
        raise RuntimeError("VORLUNE_STRERROR is not set: it names the build's strerror_text "
                           "helper (CMake sets it for every test)")
    done = subprocess.run(command + [str(number)], capture_output=True, text=True, timeout=60,
                          check=True)
    return done.stdout.removesuffix("\n")


def expand(text):
    """$(N*TEXT) stands for TEXT repeated N times, $(strerror N) for the
    C library's text for error number N."""
    text = STRERROR.sub(lambda m: strerror(int(m.group(1))), text)
    return REPEAT.sub(lambda m: m.group(2) * int(m.group(1)), text)


def json_text(text):
    """A JSON string as the program writes it."""
    out = ['"']
    for ch in text:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ch in "\b\f\n\r\t":
            out.append({"\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}[ch])
        elif ord(ch) < 0x20:
            out.append(f"\\u{ord(ch):04X}")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def error_document(code, message):
    return ('{"apiVersion": "1.1", "error": {"code": %d, "message": %s}}'
            % (code, json_text(message)))


def error_of(stdout):
    """(code, message) when stdout is the header and a one-line error
    document, else None."""
    body = stdout[len(HEADER):]
    if not stdout.startswith(HEADER) or not body.endswith(b"\n"):
        return None
    try:
        document = json.loads(body)
    except ValueError:
        return None
    if not isinstance(document, dict) or list(document) != ["apiVersion", "error"] \
            or document["apiVersion"] != "1.1":
        return None
    error = document["error"]
    if not isinstance(error, dict) or list(error) != ["code", "message"]:
        return None
    return error["code"], error["message"]


class Case:
    def __init__(self, source, table):
        where = f"{source}: {table.get('name')}"
        unknown = set(table) - KNOWN_KEYS
        if unknown:
            raise ValueError(f"{where}: unknown keys {sorted(unknown)}")
        if ("doc" in table) + ("error" in table) + bool(table.get("fallback")) != 1:
            raise ValueError(f"{where}: give exactly one of doc, error and fallback")
        self.name = f"{source}: {table['name']}"
        if "body_hex" in table:
            self.body = bytes.fromhex(table["body_hex"])
        else:
            self.body = expand(table.get("body", "")).encode()
        self.env = post_variables(self.body)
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
            self.document = expand(table["doc"]).encode() + b"\n"
        elif "error" in table:
            code, message = table["error"]
            self.document = error_document(code, expand(message)).encode() + b"\n"
        else:
            self.document = FALLBACK
        self.stdout = HEADER + self.document
        self.calls = table.get("calls", [])

    @property
    def is_plain_post(self):
        """Whether its environment is that of an ordinary POST of its body,
        as a web server sets it for a client."""
        return self.env == post_variables(self.body)


def load_cases(paths):
    cases = []
    for path in paths:
        files = sorted(Path(path).glob("*.toml")) if Path(path).is_dir() else [Path(path)]
        for file in files:
            with open(file, "rb") as f:
                tables = tomllib.load(f).get("case", [])
            names = [t.get("name") for t in tables]
            twice = sorted({n for n in names if names.count(n) > 1})
            if twice:
                raise ValueError(f"{file}: case names given twice: {twice}")
            cases += [Case(file.stem, table) for table in tables]
    return cases


_by_name = {}


def case(name):
    """The black-box case named "file: name", as run_cases names it."""
    if not _by_name:
        _by_name.update((c.name, c) for c in load_cases([CASES]))
    return _by_name[name]


def run_case(case, args, extra_env=None):
    """Runs the binary once for the case against the scripted device; None
    when it did not end within args.timeout."""
    with tempfile.TemporaryDirectory(prefix="vorlune-case-") as tmp:
        log = Path(tmp) / "device.log"
        env = {**case.env, **base_environment(args.device_dir),
               "VORLUNE_DOUBLE_LOG": str(log)}
        env.update(device_variables(case.device))
        env.update(extra_env or {})
        done = run(args.binary, case.body, env, args.timeout)
        if done is not None and log.exists():
            done.calls = log.read_text().splitlines()
        return done


def device_variables(results):
    """The scripted device's variables for results keyed by call name:
    VORLUNE_DOUBLE_FIND for find, and so on."""
    return {f"VORLUNE_DOUBLE_{call.upper()}": str(result) for call, result in results.items()}


def script_device(state_dir, results):
    """Scripts the device behind a web server, which passes the program none
    of the test's variables: the same variables, a NAME=VALUE line each, in
    the script in its state folder. Calls without a result return 0."""
    lines = "".join(f"{name}={value}\n" for name, value in device_variables(results).items())
    (Path(state_dir) / "double-script").write_text(lines)


def map_runs(function, items, jobs):
    """[function(item) for item in items], spread over worker processes:
    threads of one interpreter start programs no faster than one thread
    does. The function must be a module's (a functools.partial of one)."""
    items = list(items)
    with concurrent.futures.ProcessPoolExecutor(max_workers=jobs) as pool:
        return list(pool.map(function, items, chunksize=max(1, len(items) // (jobs * 8))))


# Arguments and reporting ---------------------------------------------------

def arguments(doc, device=True):
    """A parser with the arguments every runner of the binary takes."""
    parser = argparse.ArgumentParser(description=doc.strip().splitlines()[0])
    parser.add_argument("--binary", required=True, help="the built vorlune.cgi")
    if device:
        parser.add_argument("--device-dir", required=True,
                            help="folder holding the device library libvorlune.so.0")
    parser.add_argument("--timeout", type=float, default=60, help="seconds for one run")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    return parser


class Report:
    """Counts checks, one each, and prints what failed."""

    def __init__(self, shown=20):
        self.passed = 0
        self.failed = 0
        self.shown = shown

    def check(self, name, problems=()):
        """One check, failed when problems (a text or a list of them) holds
        anything; returns whether it passed."""
        if isinstance(problems, str):
            problems = [problems]
        problems = [p for p in problems if p]
        if not problems:
            self.passed += 1
            return True
        self.failed += 1
        print(f"FAIL {name}")
        for problem in problems[:self.shown]:
            print("  " + problem.replace("\n", "\n  "))
        if len(problems) > self.shown:
            print(f"  ... and {len(problems) - self.shown} more")
        return False

    def expect(self, name, got, want):
        return self.check(name, [] if got == want else
                          [f"expected {show(want)}\n  got      {show(got)}"])

    def finish(self):
        """Prints the summary; the exit status fails a run without checks."""
        print(f"{self.passed} passed, {self.failed} failed")
        return 1 if self.failed or not self.passed else 0


def as_user(name, action, *args):
    """Calls action(*args) in a child process that has become the local user
    NAME; whether it did all it meant to."""
    user = pwd.getpwnam(name)
    child = os.fork()
    if child == 0:
        try:
            os.setgroups([])
            os.setgid(user.pw_gid)
            os.setuid(user.pw_uid)
            os.umask(0o022)
            action(*args)
        except BaseException:  # the parent reports it; nothing may outlive the child
            os._exit(1)
        os._exit(0)
    _, status = os.waitpid(child, 0)
    return os.waitstatus_to_exitcode(status) == 0


def snapshot(base):
    """Every entry under base: type, owner, mode, and a file's bytes or a
    link's target."""
    seen = {}
    for folder, folders, files in os.walk(base):
        for name in folders + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                content = os.readlink(path)
            elif stat.S_ISREG(info.st_mode):
                content = Path(path).read_bytes()
            else:
                content = None
            seen[os.path.relpath(path, base)] = (stat.S_IFMT(info.st_mode), info.st_uid,
                                                 stat.S_IMODE(info.st_mode), content)
    return seen


def changes(before, after):
    """The entries of two snapshots that differ, or are in one only."""
    return sorted(k for k in before.keys() | after.keys() if before.get(k) != after.get(k))


def other_user_exists(name):
    try:
        pwd.getpwnam(name)
    except KeyError:
        return False
    return True


def need_other_user(name):
    """Skips the runner unless it can act as the second local user NAME."""
    if os.geteuid() != 0:
        skip("acting as a second local user needs root")
    if not other_user_exists(name):
        skip(f"no user {name} to act as the second local user")


def skip(reason):
    print(f"SKIP {reason}")
    sys.exit(SKIP)


# Where ./dev test installs each npm package folder's packages (the browser
# tests', the OpenAPI validator's), before any test runs.
NODE_DIR = TOP / "build" / "node"


def course_checks(report, done):
    """Counts a browser course's checks: the last line node printed (its
    {"checks": [[name, problem or null], ...]}), after showing the rest of
    what it printed; a course that did not run to its end fails."""
    lines = done.stdout.splitlines()
    try:
        checks = json.loads(lines.pop())["checks"]
    except (IndexError, ValueError, KeyError, TypeError):
        checks = None
    print("\n".join(lines) + done.stderr)
    if checks is None or done.returncode != 0:
        report.check("the browser test ran to its end", f"node exited with status {done.returncode}")
    for name, problem in checks or []:
        if report.check(name, problem or []):
            print(f"ok: {name}")


def npm_packages(source, work, *packages):
    """Links WORK/node_modules to the packages of SOURCE's package-lock.json
    that ./dev test installed into NODE_DIR/NAME (NAME: SOURCE's folder
    name) before the tests ran. Skips the runner, naming the package and
    the folder, unless each of PACKAGES is there at its locked version."""
    source, work = Path(source), Path(work)
    installed = NODE_DIR / source.name / "node_modules"
    lock = json.loads((source / "package-lock.json").read_text())
    absent = []
    for package in packages:
        locked = lock["packages"][f"node_modules/{package}"]["version"]
        found = installed / package / "package.json"
        there = json.loads(found.read_text())["version"] if found.exists() else None
        if there != locked:
            absent.append(f"{package} {locked}" + (f" (there: {there})" if there else ""))
    if absent:
        skip(f"no {', '.join(absent)} in {installed}: ./dev test installs "
             f"{source.relative_to(NODE_DIR.parents[1])}'s npm packages there before its tests "
             "run, and no test fetches them")
    work.mkdir(parents=True, exist_ok=True)
    link = work / "node_modules"
    if link.is_symlink() and Path(os.readlink(link)) == installed:
        return
    if link.is_dir() and not link.is_symlink():
        shutil.rmtree(link)  # what a test once installed here itself
    made = work / "node_modules.new"
    made.unlink(missing_ok=True)
    made.symlink_to(installed, target_is_directory=True)
    os.replace(made, link)
