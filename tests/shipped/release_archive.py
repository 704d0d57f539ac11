#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""./dev release, as docs/integrating.md tells a releaser to run it: from
two clean clones of this commit (one with umask 077) it makes the same
bytes, whose sha256 it prints and writes into the Buildroot package's
vorlune-cgi.hash with LICENSE's; once that file is committed, the new
commit gives the same archive again and leaves the tree clean. The archive
holds exactly the commit's files (but the hash file and the OpenWrt
Makefile), sorted, owned by root, with fixed times and modes, in a gzip
stream without a name or a time; unpacked, it configures, builds and
installs the program, which answers.

OpenWrt's source archive: ./dev release writes into the OpenWrt package's
Makefile the commit of the sources (PKG_SOURCE_VERSION: the newest commit
that changes more than what ./dev release writes) and the sha256 of the
vorlune-cgi-VERSION.tar.zst that OpenWrt's download step makes of it
(PKG_MIRROR_HASH), here made again by that step's own commands (git clone,
checkout, tar, zstd) in a shell; the same from both clones, and the same
commit and bytes once the two files are committed.

The Yocto recipe's SRCREV: ./dev release writes the same commit there,
whose own release is the same archive; it stays once committed. What is
committed here is one release's: the committed SRCREV's release is the
archive whose sha256 vorlune-cgi.hash holds."""

import argparse
import calendar
import hashlib
import io
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import time
from pathlib import Path

import harness
from places import TOP

HASH_FILE = "integration/buildroot/package/vorlune-cgi/vorlune-cgi.hash"
MAKEFILE = "integration/openwrt/vorlune-cgi/Makefile"
VERSION = re.search(r"^project\(vorlune VERSION (\S+)", (TOP / "CMakeLists.txt").read_text(),
                    re.M).group(1)
RECIPE = f"integration/yocto/meta-vorlune/recipes-extended/vorlune-cgi/vorlune-cgi_{VERSION}.bb"
WRITTEN = (HASH_FILE, MAKEFILE, RECIPE)
# OpenWrt's download step for PKG_SOURCE_PROTO:=git (include/download.mk,
# DownloadMethod/rawgit and dl_tar_pack with dl_pack/zst), its variables
# given: URL, VERSION, SUBDIR, FILE.
OPENWRT_DOWNLOAD = """set -e
umask 022
git clone -q "$URL" "$SUBDIR"
(cd "$SUBDIR" && git checkout -q "$VERSION" && git submodule update -q --init --recursive)
TAR_TIMESTAMP=$(cd "$SUBDIR" && git log -1 --format='@%ct')
rm -rf "$SUBDIR/.git"
tar --numeric-owner --owner=0 --group=0 --mode=a-s --sort=name ${TAR_TIMESTAMP:+--mtime="$TAR_TIMESTAMP"} \\
    -c "$SUBDIR" | zstd -q -T0 --ultra -20 -c > "$FILE"
"""
ANSWERED = harness.case("get_supported_versions: the bare method")
GIT_USER = ["-c", "user.name=release test", "-c", "user.email=release@vorlune.invalid"]


def run(command, cwd=None, umask=None, timeout=600):
    done = subprocess.run([str(c) for c in command], cwd=cwd, capture_output=True, text=True,
                          timeout=timeout, preexec_fn=(lambda: os.umask(umask)) if umask else None)
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(map(str, command))} failed ({done.returncode}):\n"
                         f"{done.stdout}{done.stderr}")
    return done.stdout


def release(clone, out, umask=None):
    """(archive's path, the sha256 line printed) of one ./dev release."""
    printed = run([clone / "dev", "release", out], cwd=clone, umask=umask).splitlines()
    return Path(printed[-2]), printed[-1]


def srcrev(top):
    found = re.findall(r'^SRCREV = "([0-9a-f]{40})"$', (top / RECIPE).read_text(), re.M)
    return found[0] if len(found) == 1 else f"{len(found)} SRCREV lines"


def released_at(top, commit, out):
    """The sha256 line that ./dev release prints for COMMIT of TOP, from a
    clone checked out there. Asked again for a commit (the committed SRCREV
    is the one release computes, once the written files are committed), it
    gives what it printed then."""
    clone = out / f"at-{commit[:12]}"
    if clone.exists():
        return release(clone, out / f"out-{commit[:12]}")[1]
    run(["git", "clone", "-q", "--no-local", top, clone])
    run(["git", "-C", clone, "checkout", "-q", "--detach", commit])
    return release(clone, out / f"out-{commit[:12]}")[1]


def commit_files(top, commit="HEAD"):
    """{path: (git mode, blob id)} of COMMIT."""
    files = {}
    for line in run(["git", "-C", top, "ls-tree", "-r", commit]).splitlines():
        mode, _, blob, path = re.match(r"(\d+) (\w+) (\w+)\t(.*)", line).groups()
        files[path] = (mode, blob)
    return files


def blob_id(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


def content_problems(data, version, files, mtime):
    problems = []
    if data[:3] != b"\x1f\x8b\x08" or data[3] & 0x08 or data[4:8] != b"\0\0\0\0":
        problems.append(f"gzip header {data[:10].hex()}: a name or a time in it")
    prefix = f"vorlune-cgi-{version}/"
    tar = tarfile.open(fileobj=io.BytesIO(data))
    members = tar.getmembers()
    names = [m.name for m in members]
    if names != sorted(names):
        problems.append("names not sorted")
    for m in members:
        if not (m.name + "/").startswith(prefix):
            problems.append(f"{m.name}: outside {prefix}")
        if (m.uid, m.gid, m.uname, m.gname, m.mtime) != (0, 0, "root", "root", mtime):
            problems.append(f"{m.name}: {m.uid}/{m.gid} {m.uname}/{m.gname} time {m.mtime}")
    archived = {m.name[len(prefix):]: m for m in members if m.isfile() or m.issym()}
    wanted = {path: entry for path, entry in files.items() if path not in WRITTEN}
    if sorted(archived) != sorted(wanted):
        problems.append(f"files not the commit's: {sorted(set(archived) ^ set(wanted))[:10]}")
    for path in WRITTEN:
        if path in archived:
            problems.append(f"{path} is in the archive whose hash it holds")
    for path, (mode, blob) in wanted.items():
        m = archived.get(path)
        if m is None:
            continue
        data = m.linkname.encode() if m.issym() else tar.extractfile(m).read()
        modes = {"100644": 0o644, "100755": 0o755, "120000": 0o777}
        if blob_id(data) != blob or m.mode != modes.get(mode):
            problems.append(f"{path}: content or mode {m.mode:o} not the commit's ({mode})")
    return problems


def source_commit(top):
    """The newest commit of the first-parent line that changes a file
    other than those ./dev release writes, from git log's list of each
    commit's files against its first parent."""
    log = run(["git", "-C", top, "log", "--first-parent", "--diff-merges=first-parent",
               "--format=commit %H", "--name-only", "HEAD"])
    for entry in log.split("commit ")[1:]:
        commit, *paths = entry.split()
        if set(paths) - set(WRITTEN):
            return commit
    raise SystemExit("no commit changes the sources")


def openwrt_fields(clone):
    text = (clone / MAKEFILE).read_text()
    return tuple(re.search(rf"^{name}:=(.*)$", text, re.M).group(1)
                 for name in ("PKG_SOURCE_VERSION", "PKG_MIRROR_HASH"))


def openwrt_download(top, commit, version, work):
    """The bytes OpenWrt's download step makes of COMMIT of TOP."""
    work.mkdir()
    name = f"vorlune-cgi-{version}.tar.zst"
    env = {**os.environ, "URL": str(top), "VERSION": commit, "SUBDIR": f"vorlune-cgi-{version}",
           "FILE": name}
    done = subprocess.run(["sh", "-c", OPENWRT_DOWNLOAD], cwd=work, env=env, capture_output=True,
                          text=True, timeout=300)
    if done.returncode != 0:
        raise SystemExit(f"OpenWrt's download step failed: {done.stderr}")
    return (work / name).read_bytes()


def builds(archive, work):
    """The unpacked archive configured as a firmware build would, built and
    installed; problems, else none."""
    with tarfile.open(archive) as tar:
        tar.extractall(work, filter="data")
    source = next(work.iterdir())
    build, destdir = work / "build", work / "destdir"
    for command in [["cmake", "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                     "-DBUILD_TESTING=OFF", "-DCMAKE_COMPILE_WARNING_AS_ERROR=OFF",
                     "-DCMAKE_INSTALL_PREFIX=/usr"],
                    ["cmake", "--build", build], ["cmake", "--install", build]]:
        env = {**os.environ, "DESTDIR": str(destdir)}
        done = subprocess.run([str(c) for c in command], capture_output=True, text=True, env=env,
                              timeout=600)
        if done.returncode != 0:
            return [f"{' '.join(map(str, command))}:\n{(done.stdout + done.stderr)[-3000:]}"]
    program = destdir / "usr/libexec/vorlune/vorlune.cgi"
    if not program.is_file():
        return [f"no {program.relative_to(destdir)} installed"]
    answer = harness.run(program, ANSWERED.body,
                         harness.post_environment(ANSWERED.body, build / "platform"))
    return [] if answer and (answer.status, answer.stdout, answer.stderr) == \
        (ANSWERED.status, ANSWERED.stdout, b"") else [f"the program answers {answer and answer.stdout!r}"]


def main():
    argparse.ArgumentParser(description=__doc__.splitlines()[0]).parse_args()
    missing = [tool for tool in ["git", "cmake", "ninja", "zstd"] if not shutil.which(tool)]
    if missing:
        harness.skip(f"needs {', '.join(missing)}")
    top = subprocess.run(["git", "-C", str(TOP), "rev-parse", "--show-toplevel"],
                         capture_output=True, text=True)
    if top.returncode != 0 or Path(top.stdout.strip()) != TOP:
        harness.skip(f"{TOP} is not a git checkout: the archive is made from a commit")

    report = harness.Report()
    version = re.search(r"^project\(vorlune VERSION (\S+)", (TOP / "CMakeLists.txt").read_text(),
                        re.M).group(1)
    with tempfile.TemporaryDirectory(prefix="vorlune-release-") as tmp:
        tmp = Path(tmp)
        first, second = tmp / "first", tmp / "second"
        run(["git", "clone", "-q", "--no-local", TOP, first])
        run(["git", "clone", "-q", "--no-local", TOP, second], umask=0o077)
        archive, printed = release(first, tmp / "out-first")
        again, printed_again = release(second, tmp / "out-second", umask=0o077)
        data = archive.read_bytes()
        digest = hashlib.sha256(data).hexdigest()
        name = f"vorlune-cgi-{version}.tar.gz"
        report.expect("the archive's name and the sha256 line printed",
                      (archive.name, printed), (name, f"sha256  {digest}  {name}"))
        report.check("two clean clones, umask 022 and 077: the same bytes",
                     [] if again.read_bytes() == data and printed_again == printed
                     else [f"{printed} versus {printed_again}"])

        licence = hashlib.sha256((first / "LICENSE").read_bytes()).hexdigest()
        written = (first / HASH_FILE).read_text()
        lines = [line for line in written.splitlines() if line and not line.startswith("#")]
        report.expect("the written vorlune-cgi.hash: the archive's sha256 and LICENSE's", lines,
                      [f"sha256  {digest}  {name}", f"sha256  {licence}  LICENSE"])
        changed = run(["git", "-C", first, "status", "--porcelain"]).splitlines()
        report.check("./dev release changed nothing else in the tree",
                     [line for line in changed if line[3:] not in WRITTEN])

        commit, mirror_hash = openwrt_fields(first)
        report.expect("PKG_SOURCE_VERSION: the newest commit changing the sources", commit,
                      source_commit(first))
        made = openwrt_download(first, source_commit(first), version, tmp / "openwrt-download")
        zst = tmp / "out-first" / f"vorlune-cgi-{version}.tar.zst"
        report.expect("PKG_MIRROR_HASH: the sha256 of what OpenWrt's download step makes",
                      mirror_hash, hashlib.sha256(made).hexdigest())
        report.check("the .tar.zst written beside the archive is those bytes; the other clone's "
                     "the same", [] if zst.is_file() and zst.read_bytes() == made and
                     openwrt_fields(second) == (commit, mirror_hash) else
                     [f"{zst}: {zst.is_file()}, the other clone: {openwrt_fields(second)}"])
        unpacked = subprocess.run(["zstd", "-q", "-d", "-c"], input=made, capture_output=True,
                                  check=True).stdout
        listed = {m.name for m in tarfile.open(fileobj=io.BytesIO(unpacked)).getmembers()
                  if not m.isdir()}
        report.expect("OpenWrt's archive: the commit's files below vorlune-cgi-VERSION/", listed,
                      {f"vorlune-cgi-{version}/{path}" for path in commit_files(first, commit)})
        report.expect("the Yocto recipe's SRCREV: PKG_SOURCE_VERSION's commit", srcrev(first),
                      commit)
        report.expect("that commit's own release: the same archive",
                      released_at(first, commit, tmp), printed)

        # Both committed, as for a release: the archives stay the same.
        run(["git", "-C", first, *GIT_USER, "commit", "-q", "--allow-empty", "-m", "release",
             *WRITTEN])
        third, printed_third = release(first, tmp / "out-third")
        report.check("after the hash is committed: the same archive, the tree left clean",
                     [] if third.read_bytes() == data and not
                     run(["git", "-C", first, "status", "--porcelain"]).strip()
                     else [f"{printed} then {printed_third}"])
        report.check("after both are committed: the same commit and OpenWrt archive",
                     [] if openwrt_fields(first) == (commit, mirror_hash) and
                     (tmp / "out-third" / zst.name).read_bytes() == made else
                     [f"{(commit, mirror_hash)} then {openwrt_fields(first)}"])
        report.expect("after both are committed: the same SRCREV", srcrev(first), commit)

        # What is committed here is one release's (between releases, the
        # last one's): the committed SRCREV's archive is the committed hash's.
        held = [line for line in (TOP / HASH_FILE).read_text().splitlines()
                if line.endswith(f"  {name}")]
        if run(["git", "-C", TOP, "rev-parse", "--is-shallow-repository"]).strip() == "true":
            print("SKIP the committed SRCREV against vorlune-cgi.hash: this clone is shallow")
        else:
            known = subprocess.run(["git", "-C", str(TOP), "merge-base", "--is-ancestor",
                                    srcrev(TOP), "HEAD"], capture_output=True).returncode == 0
            report.expect("the committed SRCREV's release is the archive vorlune-cgi.hash holds",
                          [released_at(TOP, srcrev(TOP), tmp)] if known else
                          f"{srcrev(TOP)}: not a commit below HEAD (./dev release, commit)", held)

        dated = re.search(rf"^## {re.escape(version)} - (\S+)$", (first / "CHANGELOG.md").read_text(),
                          re.M).group(1)
        mtime = calendar.timegm(time.strptime(dated, "%Y-%m-%d"))
        report.check("the archive holds the commit's files, sorted, root's, fixed times and modes",
                     content_problems(data, version, commit_files(first), mtime))
        (tmp / "unpacked").mkdir()
        report.check("the unpacked archive builds and installs the program, which answers",
                     builds(archive, tmp / "unpacked"))
    return report.finish()


if __name__ == "__main__":
    raise SystemExit(main())
