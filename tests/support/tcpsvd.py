# SPDX-License-Identifier: MIT
"""BusyBox's tcpsvd, which the BusyBox deployment runs httpd under and which
Debian's busybox leaves out: built once per build tree, with that applet
alone, from the upstream archive of Debian's busybox source package kept
with the third-party sources (debian-sources/busybox_VERSION.orig.tar.*;
nothing is fetched). A test tool, never part of the product.

  built(build_dir)
                the path of tcpsvd, built in BUILD_DIR/tcpsvd (every test
                that asks at the same time waits for the one build, and a
                new archive there builds it again); RuntimeError saying
                why when it cannot be, naming the archive and the folder
                when that is missing"""

import fcntl
import os
import subprocess
import tempfile
from pathlib import Path

import third_party

CONFIG = ("CONFIG_TCPSVD", "CONFIG_FEATURE_IPV6")


def run(command, log, where=None):
    if subprocess.run(command, stdout=log, stderr=subprocess.STDOUT, cwd=where).returncode != 0:
        log.seek(0)
        tail = "\n".join(log.read().splitlines()[-20:])
        raise RuntimeError(f"building tcpsvd: {' '.join(map(str, command[:3]))} failed:\n{tail}")


def source():
    """The upstream archive of Debian's busybox source package, kept in the
    third-party sources' debian-sources/ (tcpsvd needs BusyBox's own tree
    only, not Debian's changes); RuntimeError naming it when it is not
    there."""
    return third_party.debian_file("busybox_*.orig.tar.*")


def build(archive, work, log):
    tree = work / "tree"
    subprocess.run(["rm", "-rf", str(tree)], check=True)
    tree.mkdir()
    top = third_party.unpack(archive, tree)
    run(["make", "allnoconfig"], log, top)
    config = top / ".config"
    text = config.read_text()
    for name in CONFIG:
        text = text.replace(f"# {name} is not set", f"{name}=y")
    config.write_text(text)
    run(["make", "oldconfig"], log, top)
    enabled = config.read_text().splitlines()
    if any(f"{name}=y" not in enabled for name in CONFIG):
        raise RuntimeError(f"building tcpsvd: the configuration did not keep {', '.join(CONFIG)}")
    run(["make", f"-j{min(os.cpu_count() or 1, 8)}"], log, top)
    program = work / "bin" / "tcpsvd"
    program.parent.mkdir(exist_ok=True)
    os.replace(top / "busybox", program)


def built(build_dir):
    archive = source()
    work = Path(build_dir).resolve() / "tcpsvd"
    work.mkdir(parents=True, exist_ok=True)
    program = work / "bin" / "tcpsvd"
    stamp = work / "built"
    with open(work / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (stamp.exists() and stamp.read_text() == archive.name and program.exists()):
            stamp.unlink(missing_ok=True)
            with tempfile.TemporaryFile("w+") as log:
                build(archive, work, log)
            stamp.write_text(archive.name)
    return program
