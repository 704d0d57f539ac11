#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What root does at a server's start, against a second local user (nobody)
who got at its folders and files first. Every settings check of the
profiles that takes a folder root writes into (the run folder, fcgiwrap's
socket folder) or a secret root reads (the key, the password file) is run
with that setting where the other user could change what root meets: a link
the other user made to a folder of root's, a folder or a link on the way
that is the other user's, a folder in a folder the other user can write; a
key others can read, a password file others can write, a key or password
file that is the other user's, or the other user's link to root's. Each
start is refused, naming the setting, and nothing under the test's folder
changed: root's folder keeps its owner, mode and files, and nothing was made
or removed."""

import os
import shutil
import sys
import tempfile
from pathlib import Path

import harness
import servers
import starting

OTHER = "nobody"


def as_other(action, *args):
    return harness.as_user(OTHER, action, *args)


# Where each attack points the setting, in a folder of its own holding:
# shared/ (sticky and writable by all, as /tmp), open/ (writable by all, as
# a carelessly shared folder), good/ (root's, 0755) and victim/ (root's, 0700,
# with a file of root's). A preparation returns whether it could be made.
def link_to_victim(base):
    return as_other(os.symlink, base / "victim", base / "shared/folder") and base / "shared/folder"


def others_folder(base):
    return as_other(os.mkdir, base / "shared/folder", 0o755) and base / "shared/folder"


def link_on_the_way(base):
    return as_other(os.symlink, base / "good", base / "shared/way") and base / "shared/way/folder"


def in_open_folder(base):
    (base / "open/folder").mkdir(mode=0o755)
    return base / "open/folder"


FOLDER_ATTACKS = [
    ("a link the other user made to a folder of root's", link_to_victim),
    ("a folder of the other user's", others_folder),
    ("below the other user's link to a folder of root's", link_on_the_way),
    ("a folder of root's in a folder the other user can write", in_open_folder),
]


def roots_file(mode, folder="good"):
    def make(base):
        path = base / folder / "secret"
        shutil.copyfile(base / "server.pem", path)
        path.chmod(mode)
        return path
    return make


def others_file(base):
    def write(path):
        path.write_bytes((base / "server.pem").read_bytes())
        path.chmod(0o600)
    return as_other(write, base / "shared/secret") and base / "shared/secret"


def link_to_roots_file(base):
    target = roots_file(0o600)(base)
    return as_other(os.symlink, target, base / "shared/secret") and base / "shared/secret"


KEY_ATTACKS = [
    ("a key of root's that others can read (0644)", roots_file(0o644)),
    ("a key of root's that its group can read (0640)", roots_file(0o640)),
    ("a key of the other user's", others_file),
    ("the other user's link to root's key", link_to_roots_file),
    ("a key of root's in a folder the other user can write", roots_file(0o600, "open")),
]
PASSWORD_ATTACKS = [
    ("a password file of root's that others can write (0666)", roots_file(0o666)),
    ("a password file of root's that its group can write (0660)", roots_file(0o660)),
    ("a password file of root's that others can read (0644)", roots_file(0o644)),
    ("a password file of the other user's", others_file),
    ("the other user's link to root's password file", link_to_roots_file),
    ("a password file of root's in a folder the other user can write", roots_file(0o640, "open")),
]
ATTACKS = {"VORLUNE_RUN_DIR": FOLDER_ATTACKS, "VORLUNE_SOCKET_DIR": FOLDER_ATTACKS,
           "VORLUNE_CERTIFICATE": KEY_ATTACKS, "VORLUNE_KEY": KEY_ATTACKS,
           "VORLUNE_PASSWORDS": PASSWORD_ATTACKS}


def attack_folder(parent, scratch):
    base = Path(tempfile.mkdtemp(dir=parent))
    base.chmod(0o755)
    for name, mode in (("shared", 0o1777), ("open", 0o777), ("good", 0o755), ("victim", 0o700)):
        (base / name).mkdir()
        (base / name).chmod(mode)
    (base / "victim/root-file").write_text("a file of root's that no start may change\n")
    shutil.copyfile(Path(scratch) / "server.pem", base / "server.pem")
    return base


def attack(profile, check, setting, prepare, full, scratch, parent):
    base = attack_folder(parent, scratch)
    value = prepare(base)
    if not value:
        return ["the other user could not prepare the attack"]
    before = harness.snapshot(base)
    status, error = starting.try_start(profile, check.command, {**full, setting: str(value)},
                                       scratch, seconds=10)
    problems = []
    if status in (0, None) or setting not in error:
        problems.append(f"status {status}, message {error.strip()[:200]!r}")
    after = harness.snapshot(base)
    changed = harness.changes(before, after)
    if changed:
        problems.append(f"changed {changed}")
    return problems


def main():
    parser = harness.arguments(__doc__)
    servers.server_option(parser)
    args = parser.parse_args()
    harness.need_other_user(OTHER)
    chosen = servers.chosen(args)
    report = harness.Report()
    with tempfile.TemporaryDirectory(prefix="vorlune-root-folders-") as scratch:
        parent = Path(scratch) / "attacks"
        parent.mkdir(mode=0o755)
        Path(scratch).chmod(0o755)
        full = starting.example_settings(chosen, args.binary, args.device_dir, scratch)
        for profile in chosen:
            for check in profile.settings_checks:
                for setting in (s for s in check.required if s in ATTACKS):
                    for name, prepare in ATTACKS[setting]:
                        report.check(f"{check.label}: {setting} {name}: refused, nothing changed",
                                     attack(profile, check, setting, prepare, full, scratch, parent))
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
