#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes the release archive vorlune-cgi-VERSION.tar.gz from the committed
tree (HEAD), the same bytes from the same commit on any machine: the files
that git archive exports, sorted by name, owned by root, all with the time
of the version's CHANGELOG.md entry, gzip'd with neither a name nor a time.
Prints the archive's sha256 and writes it into the Buildroot package's
vorlune-cgi.hash, which the archive leaves out (.gitattributes), as it
leaves out anything that names the archive's own hash.

Makes OpenWrt's source archive too, vorlune-cgi-VERSION.tar.zst, as
OpenWrt's download step makes it for PKG_SOURCE_PROTO:=git, and writes
its commit and sha256 into the OpenWrt package's Makefile
(PKG_SOURCE_VERSION, PKG_MIRROR_HASH), and the same commit into the Yocto
recipe's SRCREV."""

import argparse
import calendar
import fnmatch
import gzip
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path

HASH_FILE = Path("integration/buildroot/package/vorlune-cgi/vorlune-cgi.hash")
OPENWRT_MAKEFILE = Path("integration/openwrt/vorlune-cgi/Makefile")
# The Yocto recipe of each version, vorlune-cgi_VERSION.bb.
YOCTO_RECIPES = "integration/yocto/meta-vorlune/recipes-extended/vorlune-cgi/vorlune-cgi_*.bb"
# What this writes: a commit that changes nothing else changes no source.
WRITTEN = (HASH_FILE, OPENWRT_MAKEFILE)


def is_written(path):
    """Whether this writes PATH (one of WRITTEN, or a Yocto recipe)."""
    return str(path) in map(str, WRITTEN) or fnmatch.fnmatchcase(str(path), YOCTO_RECIPES)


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
    for written in [n[len(prefix) + 1:] for n in names if is_written(n[len(prefix) + 1:])]:
        fail(f"{written} would be in the archive whose hash or commit it holds: "
             "it must stay export-ignore in .gitattributes")
    return f"{prefix}.tar.gz", packed.getvalue()


def with_archive_line(text, name, digest):
    """The hash file's text with NAME's line holding DIGEST."""
    line = f"sha256  {digest}  {name}"
    pattern = re.compile(rf"^sha256  [0-9a-f]{{64}}  {re.escape(name)}$", re.M)
    if not pattern.search(text):
        fail(f"{HASH_FILE} has no line 'sha256  <64 hex digits>  {name}'")
    return pattern.sub(line, text)


def source_commit(top):
    """The newest commit of HEAD's first-parent line whose change from its
    first parent touches a file other than those this writes: committing
    them names the same commit, and its tree is the release's but for
    them."""
    for commit in git(top, "rev-list", "--first-parent", "HEAD").split():
        changed = git(top, "diff-tree", "--root", "-r", "--name-only", "--no-commit-id", "-m",
                      "--first-parent", commit).split()
        if [path for path in changed if not is_written(path)]:
            return commit
    fail("no commit changes the sources")


def openwrt_source(top, version):
    """(commit, name, bytes) of the archive that OpenWrt's download step
    makes for PKG_SOURCE_PROTO:=git (include/download.mk, rawgit): a clone
    checked out at the commit, with its submodules, under umask 022, less
    .git, in a folder PKG_NAME-PKG_VERSION, tar'd with numeric owner 0,
    no set-id bits, sorted names and every time the commit's, then zstd -T0
    --ultra -20."""
    commit = source_commit(top)
    folder = f"vorlune-cgi-{version}"
    with tempfile.TemporaryDirectory(prefix="vorlune-release-") as tmp:
        def run(command, cwd, **how):
            done = subprocess.run(command, cwd=cwd, capture_output=True,
                                  preexec_fn=lambda: os.umask(0o022), **how)
            if done.returncode != 0:
                fail(f"{' '.join(command)}: {done.stderr.decode(errors='replace').strip()}")
            return done.stdout
        checkout = Path(tmp) / folder
        run(["git", "clone", "-q", "--no-checkout", str(top), folder], tmp)
        run(["git", "checkout", "-q", commit], checkout)
        run(["git", "submodule", "update", "-q", "--init", "--recursive"], checkout)
        stamp = run(["git", "log", "-1", "--format=@%ct"], checkout).decode().strip()
        shutil.rmtree(checkout / ".git")
        if not shutil.which("zstd"):
            fail("zstd is needed for OpenWrt's source archive (Debian's zstd)")
        packed = run(["tar", "--numeric-owner", "--owner=0", "--group=0", "--mode=a-s",
                      "--sort=name", f"--mtime={stamp}", "-c", folder], tmp)
        data = run(["zstd", "-q", "-T0", "--ultra", "-20", "-c"], tmp, input=packed)
    return commit, f"{folder}.tar.zst", data


def with_openwrt_source(text, version, commit, digest):
    """The OpenWrt Makefile's text naming COMMIT and DIGEST."""
    if not re.search(rf"^PKG_VERSION:={re.escape(version)}$", text, re.M):
        fail(f"{OPENWRT_MAKEFILE} has no PKG_VERSION:={version}")
    for name, value in [("PKG_SOURCE_VERSION", commit), ("PKG_MIRROR_HASH", digest)]:
        text, count = re.subn(rf"^{name}:=.*$", f"{name}:={value}", text, flags=re.M)
        if count != 1:
            fail(f"{OPENWRT_MAKEFILE} has {count} {name} lines, not one")
    return text


def with_srcrev(text, commit):
    """The Yocto recipe's text with SRCREV COMMIT."""
    text, count = re.subn(r'^SRCREV = "[0-9a-f]{40}"$', f'SRCREV = "{commit}"', text, flags=re.M)
    if count != 1:
        fail(f'the Yocto recipe has {count} lines SRCREV = "<40 hex digits>", not one')
    return text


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
    commit, openwrt_name, openwrt_data = openwrt_source(top, version)
    openwrt_digest = hashlib.sha256(openwrt_data).hexdigest()
    (args.output / openwrt_name).write_bytes(openwrt_data)
    makefile = top / OPENWRT_MAKEFILE
    before = makefile.read_text()
    after = with_openwrt_source(before, version, commit, openwrt_digest)
    if after != before:
        makefile.write_text(after)
        print(f"release: wrote OpenWrt's PKG_SOURCE_VERSION and PKG_MIRROR_HASH into "
              f"{OPENWRT_MAKEFILE}: commit it with the hash file", file=sys.stderr)
    recipe = Path(YOCTO_RECIPES.replace("*", version))
    if not (top / recipe).is_file():
        fail(f"no Yocto recipe {recipe} of the version {version}")
    before = (top / recipe).read_text()
    after = with_srcrev(before, commit)
    if after != before:
        (top / recipe).write_text(after)
        print(f"release: wrote the same commit into {recipe}'s SRCREV: commit it with the "
              "hash file", file=sys.stderr)

    changed = [line[3:] for line in git(top, "status", "--porcelain").splitlines()
               if not is_written(line[3:])]
    if changed:
        print(f"release: uncommitted changes are not in the archive: {', '.join(changed)}",
              file=sys.stderr)
    print(f"{args.output / openwrt_name}")
    print(f"sha256  {openwrt_digest}  {openwrt_name}  ({commit})")
    print(f"{args.output / name}")
    print(f"sha256  {digest}  {name}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
