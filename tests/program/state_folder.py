#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Another local user against the simulated device's state folder.

Run as root, the test plays a second user (nobody) who gets at the state
folder first: makes it, swaps the state for a FIFO or for a read-only file,
or makes the folder a link so that root's stop would overwrite a file
elsewhere. Each is refused with the error, and everything the other user
made, and root's file elsewhere, stays as it was. Two users each get a
device of their own, and a user whose umask is 0777 still gets a usable one.
"""

import errno
import os
import pwd
import shutil
import sys
import tempfile
from pathlib import Path

import harness
from device_answers import BUSY, OK_FIND, OK_STOP, STOP, answer, failure, find, private_device, request

OTHER = "nobody"


def as_other(action, *paths):
    return harness.as_user(OTHER, action, *paths)


def other_user(**how):
    user = pwd.getpwnam(OTHER)
    return {"user": user.pw_uid, "group": user.pw_gid, "extra_groups": [], **how}


# What the other user does first, where the state folder is: "default" is
# vorlune-sim-0 in TMPDIR, a folder like /tmp (sticky, writable by all);
# "given" is VORLUNE_STATE_DIR naming shared/device, in a folder writable by
# all without the sticky bit, as a carelessly shared one would be.
def made_first(folder, _):
    os.mkdir(folder)
    os.chmod(folder, 0o777)


def made_first_private(folder, _):
    os.mkdir(folder, 0o700)


def state_a_fifo(folder, _):
    made_first(folder, _)
    os.mkfifo(folder / "state")
    os.chmod(folder / "state", 0o666)


def state_read_only(folder, _):
    os.mkdir(folder, 0o755)
    (folder / "state").write_text("running 0\n")
    os.chmod(folder / "state", 0o444)


def folder_a_link(folder, elsewhere):
    os.symlink(elsewhere, folder)


ATTACKS = [
    ("the default folder made first by the other user", "default", find(), made_first, errno.EPERM),
    ("the given folder made first by the other user", "given", find(), made_first_private,
     errno.EPERM),
    ("the state swapped for a FIFO", "given", find(), state_a_fifo, errno.EPERM),
    ("the state swapped for a read-only file saying running until stopped", "given", find(),
     state_read_only, errno.EPERM),
    ("the folder a link to root's folder holding a file named state", "given", STOP,
     folder_a_link, errno.ELOOP),
]


def attack(args, base, name, where, body, prepare, error_number):
    """The other user prepares, then root makes its request: refused with
    the error, and nothing under base changed."""
    (base / "shared").mkdir()
    (base / "shared").chmod(0o777)
    elsewhere = base / "root-files"
    elsewhere.mkdir(mode=0o755)
    (elsewhere / "state").write_text("a file of root's that no stop may overwrite\n")
    if where == "default":
        folder, env = base / f"vorlune-sim-{os.geteuid()}", {"TMPDIR": str(base)}
    else:
        folder = base / "shared" / "device"
        env = {"VORLUNE_STATE_DIR": str(folder)}
    if not as_other(prepare, folder, elsewhere):
        return ["the other user could not prepare the attack"]
    before = harness.snapshot(base)
    got = request(args, body, env=env)
    problems = [] if got == failure(body["method"], error_number) else [f"got {got}"]
    after = harness.snapshot(base)
    changed = harness.changes(before, after)
    if changed:
        problems.append(f"changed {changed}")
    return problems


def a_device_each(args, base):
    """Root and the other user in the same TMPDIR: each finds and stops on a
    device of their own."""
    env = {"TMPDIR": str(base)}
    steps = [
        ("root finds", {}, find(), answer(OK_FIND)),
        ("the other user finds", other_user(), find(), answer(OK_FIND)),
        ("root finds again", {}, find(), answer(BUSY)),
        ("the other user stops", other_user(), STOP, answer(OK_STOP)),
        ("root's find still runs", {}, find(), answer(BUSY)),
    ]
    return [f"{name}: got {got}" for name, how, body, expected in steps
            if (got := request(args, body, env=env, **how)) != expected]


def umask_0777(args, base):
    """The other user under a umask of 0777: a usable folder 0700, state 0600."""
    folder = base / f"vorlune-sim-{pwd.getpwnam(OTHER).pw_uid}"
    return private_device(args, {"TMPDIR": str(base)}, folder, **other_user(umask=0o777))


def main():
    parser = harness.arguments(__doc__)
    parser.set_defaults(timeout=20)
    args = parser.parse_args()
    harness.need_other_user(OTHER)
    report = harness.Report()
    with tempfile.TemporaryDirectory(prefix="vorlune-state-folder-") as tmp:
        base = Path(tmp)
        base.chmod(0o755)
        # A copy the other user can run, whatever the build folder's modes.
        program = base / "program"
        program.mkdir(mode=0o755)
        args.binary = shutil.copy2(args.binary, program)
        shutil.copy2(Path(args.device_dir) / "libvorlune.so.0", program)
        args.device_dir = str(program)
        checks = [(row[0], lambda a, b, row=row: attack(a, b, *row)) for row in ATTACKS]
        checks += [("a device for each user", a_device_each),
                   ("the other user under a umask of 0777", umask_0777)]
        for number, (name, check) in enumerate(checks):
            folder = base / f"check-{number}"
            folder.mkdir()
            folder.chmod(0o1777)
            report.check(name, check(args, folder))
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
