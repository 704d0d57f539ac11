#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes the release archive vorlune-cgi-VERSION.tar.gz from the committed
tree (HEAD), the same bytes from the same commit on any machine: the files
that git archive exports, sorted by name, owned by root, all with the time
of the version's CHANGELOG.md entry, gzip'd with neither a name nor a time.
Prints the archive's sha256 and writes it into the Buildroot package's
vorlune-cgi.hash, which the archive leaves out (.gitattributes), as it
leaves out anything that names the archive's own hash."""

import argparse
import calendar
import gzip
import hashlib
import io
import re
import subprocess
import sys
import tarfile
import time
from pathlib import Path

HASH_FILE = Path("integration/buildroot/package/vorlune-cgi/vorlune-cgi.hash")


def fail(message):
    print(f"release: {message}", file=sys.stderr)
    raise SystemExit(1)


def git(top, *arguments, binary=False):
    done = subprocess.run(["git", "-C", str(top), *arguments], capture_output=True)
    if done.returncode != 0:
        fail(f"git {' '.join(arguments)}: {done.stderr.decode(errors='replace').strip()}")
    return done.stdout if binary else done.stdout.decode()


def version_and_time(top):
    """The project's version and its CHANGELOG.md date, as seconds."""
    found = re.search(r"^project\(vorlune VERSION (\S+)", git(top, "show", "HEAD:CMakeLists.txt"),
                      re.M)
    if not found:
        fail("no project version in CMakeLists.txt")
    version = found.group(1)
    dated = re.search(rf"^## {re.escape(version)} - (\d{{4}}-\d\d-\d\d)$",
                      git(top, "show", "HEAD:CHANGELOG.md"), re.M)
    if not dated:
        fail(f"CHANGELOG.md has no entry '## {version} - YYYY-MM-DD'")
    return version, calendar.timegm(time.strptime(dated.group(1), "%Y-%m-%d"))


def archive(top, version, mtime):
    """The archive's bytes, from git archive's tar stream of HEAD."""
    prefix = f"vorlune-cgi-{version}"
    exported = tarfile.open(fileobj=io.BytesIO(git(top, "archive", "--format=tar",
                                                   f"--prefix={prefix}/", "HEAD", binary=True)))
    members = []
    for member in exported.getmembers():
        if not (member.isfile() or member.isdir() or member.issym()):
            continue
        entry = tarfile.TarInfo(member.name.rstrip("/"))
        entry.type = member.type
        entry.mtime = mtime
        entry.uid = entry.gid = 0
        entry.uname = entry.gname = "root"
        if member.issym():
            entry.linkname, entry.mode = member.linkname, 0o777
        elif member.isdir() or member.mode & 0o100:
            entry.mode = 0o755
        else:
            entry.mode = 0o644
        data = exported.extractfile(member).read() if member.isfile() else b""
        entry.size = len(data)
        members.append((entry, data))
    members.sort(key=lambda m: m[0].name)
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for entry, data in members:
            tar.addfile(entry, io.BytesIO(data) if entry.isfile() else None)
    packed = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=packed, compresslevel=9, mtime=0) as out:
        out.write(raw.getvalue())
    names = [entry.name for entry, _ in members]
    if f"{prefix}/{HASH_FILE}" in names:
        fail(f"{HASH_FILE} would be in the archive whose hash it holds: "
             "it must stay export-ignore in .gitattributes")
    return f"{prefix}.tar.gz", packed.getvalue()


def with_archive_line(text, name, digest):
    """The hash file's text with NAME's line holding DIGEST."""
    line = f"sha256  {digest}  {name}"
    pattern = re.compile(rf"^sha256  [0-9a-f]{{64}}  {re.escape(name)}$", re.M)
    if not pattern.search(text):
        fail(f"{HASH_FILE} has no line 'sha256  <64 hex digits>  {name}'")
    return pattern.sub(line, text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", type=Path, help="folder for the archive")
    args = parser.parse_args()
    top = Path(__file__).resolve().parents[1]
    version, mtime = version_and_time(top)
    name, data = archive(top, version, mtime)
    digest = hashlib.sha256(data).hexdigest()
    args.output.mkdir(parents=True, exist_ok=True)
    (args.output / name).write_bytes(data)

    hash_file = top / HASH_FILE
    before = hash_file.read_text()
    after = with_archive_line(before, name, digest)
    if after != before:
        hash_file.write_text(after)
        print(f"release: wrote the archive's sha256 into {HASH_FILE}: commit it, then tag the "
              "commit (the archive leaves that file out, so it stays the same)", file=sys.stderr)
    changed = [line[3:] for line in git(top, "status", "--porcelain").splitlines()
               if line[3:] != str(HASH_FILE)]
    if changed:
        print(f"release: uncommitted changes are not in the archive: {', '.join(changed)}",
              file=sys.stderr)
    print(f"{args.output / name}")
    print(f"sha256  {digest}  {name}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
