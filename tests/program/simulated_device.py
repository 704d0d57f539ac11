#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Drives the CGI binary against the simulated device library.

The simulated device keeps one find action: a find while it runs is busy,
a stop ends it, a timed find ends by itself, and of many finds at once
exactly one starts. Its state is the caller's own: vorlune-sim under
XDG_RUNTIME_DIR, else a folder named with the user id, made 0700 with the
state 0600 whatever the umask; a state it did not write counts as idle and
is written anew; a folder or state file that fails its checks is a reported
failure, never a hang. (Another local user's attacks: state_folder.py.)
"""

import concurrent.futures
import errno
import os
import sys
import tempfile
import time
from pathlib import Path

import harness
from device_answers import BUSY, OK_FIND, OK_STOP, STOP, answer, failure, find, private_device, request


def sequence(args, state_dir):
    steps = [
        ("find until stopped", find(), answer(OK_FIND)),
        ("find while running is busy", find(30), answer(BUSY)),
        ("stop ends it", STOP, answer(OK_STOP)),
        ("stop when none runs", STOP, answer(OK_STOP)),
    ]
    problems = [f"{name}: got {got}" for name, body, expected in steps
                if (got := request(args, body, state_dir)) != expected]
    # A timed action: busy while it runs, over by itself afterwards. It
    # starts while its request is under way and ends 2 s later at most.
    started = time.monotonic()
    got = request(args, find(2), state_dir)
    answered = time.monotonic()
    if got != answer(OK_FIND):
        problems.append(f"find for two seconds: got {got}")
    got = request(args, find(), state_dir)
    if time.monotonic() - started < 1.5 and got != answer(BUSY):
        problems.append(f"find while the timed action runs: got {got}")
    time.sleep(max(0.0, answered + 2.3 - time.monotonic()))
    got = request(args, find(5), state_dir)
    if got != answer(OK_FIND):
        problems.append(f"find after the timed action ended: got {got}")
    return problems


# A state the device did not write, and what a find then finds: each counts
# as idle, so the find starts, and the state written is one a second find
# sees as running.
FAR_FUTURE_MS = (int(time.time()) + 10 * 365 * 86400) * 1000
FOREIGN_STATES = [
    b"running abc\n",
    b"running \n",
    b"running 12x\n",
    b"running -5\n",
    b"running 99999999999999999999999\n",
    f"running {FAR_FUTURE_MS}\n".encode(),
    b"garbage",
    b"",
    b"\0running 0\n",
    b"running 0" + b" " * 100,
]


def foreign_states(args, state_dir):
    problems = []
    for text in FOREIGN_STATES:
        os.makedirs(state_dir, mode=0o700, exist_ok=True)
        (Path(state_dir) / "state").write_bytes(text)
        got = (request(args, find(60), state_dir), request(args, find(60), state_dir))
        if got != (answer(OK_FIND), answer(BUSY)):
            problems.append(f"state {text!r}: two finds got {got}")
    return problems


# Folders and state files that fail the checks: the find is refused with the
# error and does not hang. Each makes its case in the folder `where`.
def folder_is_a_file(where):
    where.write_text("not a folder\n")


def writable_by_others(where):
    where.mkdir()
    where.chmod(0o777)


def folder_is_a_link(where):
    (where.parent / "real").mkdir(mode=0o700)
    where.symlink_to("real")


def state_is_a_fifo(where):
    where.mkdir(mode=0o700)
    os.mkfifo(where / "state", 0o600)


def state_is_a_folder(where):
    where.mkdir(mode=0o700)
    (where / "state").mkdir()


def state_is_a_link(where):
    where.mkdir(mode=0o700)
    (where / "elsewhere").write_text("running 0\n")
    (where / "state").symlink_to("elsewhere")


UNUSABLE = [
    ("a path through a file", lambda where: None, "/dev/null/state", errno.ENOTDIR),
    ("the folder is a file", folder_is_a_file, None, errno.ENOTDIR),
    ("the folder is writable by others", writable_by_others, None, errno.EPERM),
    ("the folder is a symbolic link", folder_is_a_link, None, errno.ELOOP),
    ("the state is a FIFO", state_is_a_fifo, None, errno.EPERM),
    ("the state is a folder", state_is_a_folder, None, errno.EISDIR),
    ("the state is a symbolic link", state_is_a_link, None, errno.ELOOP),
]


def unusable(args, state_dir):
    problems = []
    for number, (name, make, path, error_number) in enumerate(UNUSABLE):
        where = Path(state_dir) / f"case-{number}" / "device"
        where.parent.mkdir(parents=True)
        make(where)
        got = request(args, find(), path or where)
        if got != failure("find", error_number):
            problems.append(f"{name}: got {got}")
    return problems


def default_folders(args, state_dir):
    """Without VORLUNE_STATE_DIR: vorlune-sim in XDG_RUNTIME_DIR, else
    vorlune-sim-UID in TMPDIR; made 0700 with a 0600 state, even under a
    umask of 0777, and usable again afterwards."""
    base = Path(state_dir)
    runtime, tmp = base / "runtime", base / "tmp"
    runtime.mkdir(parents=True, mode=0o700)
    tmp.mkdir(mode=0o700)
    uid = os.geteuid()
    rows = [
        ("XDG_RUNTIME_DIR", {"XDG_RUNTIME_DIR": str(runtime), "TMPDIR": str(tmp)},
         runtime / "vorlune-sim"),
        ("TMPDIR", {"TMPDIR": str(tmp)}, tmp / f"vorlune-sim-{uid}"),
    ]
    problems = []
    for name, env, folder in rows:
        for umask in (0o777, 0o022):
            problems += [f"{name}, umask {umask:o}: {problem}"
                         for problem in private_device(args, env, folder, umask=umask)]
    made = sorted(p.name for p in tmp.iterdir())
    if made != [f"vorlune-sim-{uid}"]:
        problems.append(f"TMPDIR holds {made}, expected vorlune-sim-{uid} alone")
    return problems


def concurrent_finds(args, state_dir, count=24):
    with concurrent.futures.ThreadPoolExecutor(max_workers=count) as pool:
        results = list(pool.map(lambda _: request(args, find(60), state_dir), range(count)))
    started = results.count(answer(OK_FIND))
    busy = results.count(answer(BUSY))
    if started != 1 or busy != count - 1:
        return [f"{count} finds at once: {started} started, {busy} busy, expected 1 and {count - 1}"]
    return []


def main():
    parser = harness.arguments(__doc__)
    parser.set_defaults(timeout=20)
    args = parser.parse_args()
    checks = {
        "sequence": sequence,
        "a state the device did not write counts as idle": foreign_states,
        "unusable state folders": unusable,
        "default state folders": default_folders,
        "concurrent finds": concurrent_finds,
    }
    report = harness.Report()
    for name, check in checks.items():
        with tempfile.TemporaryDirectory(prefix="vorlune-sim-test-") as state_dir:
            report.check(name, check(args, os.path.join(state_dir, "device")))
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
