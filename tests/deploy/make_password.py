#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""deploy/make-password.sh, which makes the TLS configurations' password
files: each password printed is 20 characters of 64 (120 bits, at least
the 96 that make guessing moot) and new each time; the file holds its
SHA-512 crypt hash with a salt of its own, which openssl checks, in
lighttpd's form (USER:HASH) or uhttpd's (/:USER:HASH); a second run for
the same user replaces that user's line only; the file is 0640 and of the
group given, or 0600; a user name of another form is refused. The servers'
tests make their password files with it too (profiles.py)."""

import grp
import os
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


def make(*args):
    done = subprocess.run(["sh", str(SCRIPT), *args], capture_output=True, text=True, timeout=30)
    return done.returncode, done.stdout, done.stderr


def verifies(hashed, password):
    """Whether HASH is PASSWORD's SHA-512 crypt, by openssl with its salt."""
    salt = hashed.split("$")[2]
    again = subprocess.run(["openssl", "passwd", "-6", "-salt", salt, "-stdin"], input=password,
                           capture_output=True, text=True, check=True).stdout.strip()
    return again == hashed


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
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
