# SPDX-License-Identifier: MIT
"""BusyBox's tcpsvd, which the BusyBox deployment runs httpd under and which
Debian's busybox leaves out: built once per build tree, from Debian's
busybox source package, with that applet alone. A test tool, never part of
the product.

  built(build_dir)
                the path of tcpsvd, built in BUILD_DIR/tcpsvd (every test
                that asks at the same time waits for the one build);
                RuntimeError saying why when it cannot be"""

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


def fetch(work, log):
    """The upstream archive of Debian's busybox source package, through
    apt with a source list and package lists of its own (the system's stay
    as they are)."""
    release = dict(line.split("=", 1) for line in Path("/etc/os-release").read_text().split()
                   if "=" in line).get("VERSION_CODENAME", "bookworm").strip('"')
    (work / "lists" / "partial").mkdir(parents=True, exist_ok=True)
    (work / "cache" / "archives" / "partial").mkdir(parents=True, exist_ok=True)
    sources = work / "busybox.sources"
    sources.write_text(f"Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: {release}\n"
                       "Components: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n")
    apt = ["apt-get", "-q", "-o", "Dir::Etc::SourceList=/dev/null", "-o", "Dir::Etc::SourceParts=/dev/null",
           "-o", f"Dir::Etc::sourcelist={sources}", "-o", f"Dir::State::Lists={work / 'lists'}",
           "-o", f"Dir::Cache={work / 'cache'}", "-o", "Debug::NoLocking=1", "-o", "APT::Sandbox::User=root"]
    run([*apt, "update"], log)
    download = work / "download"
    download.mkdir(exist_ok=True)
    run([*apt, "source", "--download-only", "busybox"], log, download)
    found = sorted(download.glob("busybox_*.orig.tar.*"))
    if not found:
        raise RuntimeError("building tcpsvd: apt fetched no busybox_*.orig.tar.* archive")
    return found[-1]


def build(work, log):
    archive = fetch(work, log)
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
    return archive.name


def built(build_dir):
    work = Path(build_dir).resolve() / "tcpsvd"
    work.mkdir(parents=True, exist_ok=True)
    program = work / "bin" / "tcpsvd"
    stamp = work / "built"
    with open(work / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (stamp.exists() and program.exists()):
            with tempfile.TemporaryFile("w+") as log:
                stamp.write_text(build(work, log))
    return program
