#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""deploy/make-password.sh, which makes the TLS configurations' password
files: each password printed is 20 characters of 64 (120 bits, at least
the 96 that make guessing moot) and new each time; the file holds its
SHA-512 crypt hash with a salt of its own, which openssl checks, in
lighttpd's form (USER:HASH) or uhttpd's (/:USER:HASH); a second run for
the same user replaces that user's line only; the file is 0640 and of the
group given, or 0600; a user name of another form is refused; a relative
FILE is where the working folder is. The servers' tests make their password
files with it too (profiles.py).
Run as root, against the server's user (www-data) who got at FILE first:
its link to a secret of root's, in its own folder or in a sticky one; FILE
a folder; FILE in a folder others can write, in a folder of the server
user's, below the server user's link to a folder of root's; root's own link
to the secret. Each is refused with status 1 and one line naming what is
wrong, no password printed and nothing under the test's folder made or
changed: the secret keeps its bytes, owner and mode, and no file the server
user can read holds it."""

import grp
import os
import pwd
import re
import shutil
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

import harness
from places import DEPLOY

SCRIPT = DEPLOY / "make-password.sh"
PASSWORD = re.compile(r"[A-Za-z0-9_-]{20}")
SERVER_USER = "www-data"
SECRET = b"root:a secret line of root's that no one else may read\n"


def make(*args, cwd=None):
    done = subprocess.run(["sh", str(SCRIPT), *args], capture_output=True, text=True, timeout=30,
                          cwd=cwd)
    return done.returncode, done.stdout, done.stderr


def verifies(hashed, password):
    """Whether HASH is PASSWORD's SHA-512 crypt, by openssl with its salt."""
    salt = hashed.split("$")[2]
    again = subprocess.run(["openssl", "passwd", "-6", "-salt", salt, "-stdin"], input=password,
                           capture_output=True, text=True, check=True).stdout.strip()
    return again == hashed


def as_server_user(action, *args):
    return harness.as_user(SERVER_USER, action, *args)


# What the server's user (or a careless root) left at FILE, in a folder of
# the case's own holding: root/ (0700, with root's secret, 0600), good/
# (root's, 0755), shared/ (sticky and writable by all, as /tmp), open/
# (writable by all) and www/ (the server user's). Each makes FILE and says
# which entry the refusal must name; None where the server's user could not
# make its part.
def link_to_secret(folder):
    def make(base):
        return as_server_user(os.symlink, base / "root/secret", base / folder / "passwords") and (
            base / folder / "passwords", base / folder)
    return make


def a_folder(base):
    (base / "good/passwords").mkdir()
    return base / "good/passwords", base / "good/passwords"


def in_folder(folder):
    return lambda base: (base / folder / "passwords", base / folder)


def link_on_the_way(base):
    return as_server_user(os.symlink, base / "good", base / "shared/way") and (
        base / "shared/way/passwords", base / "shared/way")


def roots_link_to_secret(base):
    os.symlink(base / "root/secret", base / "good/passwords")
    return base / "good/passwords", base / "good/passwords"


HOSTILE = [
    ("the server user's link to root's secret, in its own folder", link_to_secret("www")),
    ("the server user's link to root's secret, in a sticky folder", link_to_secret("shared")),
    ("a folder", a_folder),
    ("in a folder others can write", in_folder("open")),
    ("in a folder of the server user's", in_folder("www")),
    ("below the server user's link to a folder of root's", link_on_the_way),
    ("root's own link to the secret, in a folder of root's", roots_link_to_secret),
]


def hostile_folder(scratch):
    base = Path(tempfile.mkdtemp(dir=scratch))
    base.chmod(0o755)
    server = pwd.getpwnam(SERVER_USER)
    for name, mode in (("root", 0o700), ("good", 0o755), ("shared", 0o1777), ("open", 0o777),
                       ("www", 0o755)):
        (base / name).mkdir()
        (base / name).chmod(mode)
    os.chown(base / "www", server.pw_uid, server.pw_gid)
    secret = base / "root/secret"
    secret.write_bytes(SECRET)
    secret.chmod(0o600)
    return base


def reads_no_secret(base):
    """Raises where a file under base that this user can read holds the
    secret."""
    for folder, _, files in os.walk(base):
        for name in files:
            try:
                content = (Path(folder) / name).read_bytes()
            except OSError:
                continue
            if SECRET.strip() in content:
                raise RuntimeError(f"{folder}/{name} holds the secret")


def hostile(report, scratch):
    if os.geteuid() != 0 or not harness.other_user_exists(SERVER_USER):
        print(f"SKIP FILE prepared by the server's user: needs root and a user {SERVER_USER}")
        return
    Path(scratch).chmod(0o755)
    group = grp.getgrgid(pwd.getpwnam(SERVER_USER).pw_gid).gr_name
    for name, prepare in HOSTILE:
        base = hostile_folder(scratch)
        prepared = prepare(base)
        if not prepared:
            report.check(f"FILE {name}", "the server's user could not prepare it")
            continue
        file, named = prepared
        before = harness.snapshot(base)
        status, out, err = make("admin", str(file), group)
        problems = []
        if status != 1 or out or len(err.splitlines()) != 1 or not err.startswith(
                "make-password.sh: the password file must be ") or f"{named} " not in err:
            problems.append(f"status {status}, printed {out!r}, said {err!r}; "
                            f"expected status 1, nothing printed, one line naming {named}")
        changed = harness.changes(before, harness.snapshot(base))
        if changed:
            problems.append(f"made or changed: {changed}")
        if not as_server_user(reads_no_secret, base):
            problems.append(f"{SERVER_USER} can read the secret")
        report.check(f"FILE {name}: refused, nothing written, the secret kept", problems)


def main():
    if shutil.which("openssl") is None:
        harness.skip("no openssl, which make-password.sh needs")
    report = harness.Report()
    group = grp.getgrgid(os.getgid()).gr_name
    with tempfile.TemporaryDirectory(prefix="vorlune-make-password-") as scratch:
        for prefix, option in (("", []), ("/:", ["--uhttpd"])):
            form = f"{prefix}USER:HASH"
            file = Path(scratch) / f"passwords{len(prefix)}"
            runs = [make(*option, "admin", str(file), group), make(*option, "other", str(file), group),
                    make(*option, "admin", str(file), group)]
            passwords = [out.strip() for _, out, _ in runs]
            report.expect(f"{form}: three runs succeed, silent on standard error, each printing a "
                          "password of 20 of 64 characters, each new",
                          ([status for status, _, _ in runs], [err for _, _, err in runs],
                           [bool(PASSWORD.fullmatch(p)) for p in passwords], len(set(passwords))),
                          ([0, 0, 0], ["", "", ""], [True, True, True], 3))
            lines = file.read_text().splitlines()
            users = [line[len(prefix):].split(":")[0] for line in lines]
            hashes = {user: line[len(prefix):].split(":", 1)[1] for user, line in zip(users, lines)}
            report.expect(f"{form}: the second run for admin replaced its line only",
                          (sorted(users), all(line.startswith(prefix) for line in lines)),
                          (["admin", "other"], True))
            report.expect(f"{form}: salted SHA-512 crypt hashes of the passwords printed last",
                          [hashes[user].startswith("$6$") and verifies(hashes[user], password)
                           for user, password in (("admin", passwords[2]), ("other", passwords[1]))]
                          + [len({h.split("$")[2] for h in hashes.values()})],
                          [True, True, 2])
            info = file.stat()
            report.expect(f"{form}: mode 0640, of the group given",
                          (stat.S_IMODE(info.st_mode), info.st_gid), (0o640, os.getgid()))
            report.expect(f"{form}: nothing left beside the file", sorted(p.name for p in Path(scratch).iterdir()
                                                                           if p.name.startswith(file.name)),
                          [file.name])
        alone = Path(scratch) / "alone"
        status, _, _ = make("admin", str(alone))
        report.expect("without a group: mode 0600", (status, stat.S_IMODE(alone.stat().st_mode)), (0, 0o600))
        refused = [name for name in ("", "-x", "a:b", "a b", "a\nb", "ä")
                   if make(name, str(Path(scratch) / "refused"))[0] == 0 or (Path(scratch) / "refused").exists()]
        report.check("user names of another form refused, no file made", refused)
        status, out, _ = make("admin", "relative", cwd=scratch)
        report.expect("a relative FILE: made in the working folder",
                      (status, (Path(scratch) / "relative").read_text().startswith("admin:$6$")),
                      (0, True))
        hostile(report, Path(scratch))
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
