# SPDX-License-Identifier: MIT
"""Test tools that no reachable package registry carries, built from the
upstream source archives kept beside the project (`$VORLUNE_THIRD_PARTY`,
else ../shared/third_party from the project's root) into the build tree.
They are never part of the product.

  built(name, build_dir)
                the install prefix holding NAME and what it needs, built
                once per tree and archive in BUILD_DIR/third_party; every
                test that asks at the same time waits for the one build
  missing(names)
                why these tools (all by default) cannot be built here,
                or None
  debian_file(pattern)
                the file of debian-sources/ (Debian's source packages,
                kept there as apt-get source --download-only fetches them)
                that PATTERN matches, the highest version of several;
                RuntimeError naming the file and the folder when none is
  debian_source(package)
                PACKAGE's .dsc in debian-sources/, with every file it
                names there (for dpkg-source -x); RuntimeError naming the
                first one missing
  unpack(archive, folder)
                an upstream archive unpacked into an empty folder

Each is built with CMake into one prefix, with that prefix as its run path,
so that the programs find their libraries (and uhttpd its TLS library,
which it opens at run time) without a library path."""

import fcntl
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
from pathlib import Path

from places import TOP

# name: (what it needs built first, its CMake options)
BUILDS = {
    "libubox": ((), ["-DBUILD_LUA=OFF", "-DBUILD_EXAMPLES=OFF"]),
    "ustream-ssl": (("libubox",), []),
    # OpenWrt's configuration program; uci -c DIR works on a folder of its own.
    "uci": (("libubox",), ["-DBUILD_LUA=OFF", "-DBUILD_TESTS=OFF"]),
    # OpenWrt's message bus: ubusd, libubus and the ubus command.
    "ubus": (("libubox",), ["-DBUILD_LUA=OFF", "-DBUILD_EXAMPLES=OFF"]),
    # Its RPC daemon: sessions, ACLs, exec plugins (its sys.c needs
    # strlcpy, which glibc 2.36 lacks).
    "rpcd": (("libubox", "uci", "ubus"),
             ["-DIWINFO_SUPPORT=OFF", "-DRPCSYS_SUPPORT=OFF", "-DUCODE_SUPPORT=OFF"]),
    # uhttpd adds -Werror itself, and GCC 12 warns about a read in client.c.
    # Its ubus plugin (/ubus) is loaded only with -u.
    "uhttpd": (("libubox", "ustream-ssl", "ubus"),
               ["-DLUA_SUPPORT=OFF", "-DUBUS_SUPPORT=ON", "-DUCODE_SUPPORT=OFF", "-DTLS_SUPPORT=ON",
                "-DCMAKE_C_FLAGS=-Wno-stringop-overread"]),
}


def sources():
    given = os.environ.get("VORLUNE_THIRD_PARTY")
    return Path(given) if given else TOP.parent / "shared" / "third_party"


def archive(name):
    found = sorted(sources().glob(f"{name}-*.tar.gz"))
    return found[-1] if found else None


def missing(names=None):
    """Why the third-party tools NAMES (all of them by default) cannot be
    built, or None."""
    if not sources().is_dir():
        return (f"the third-party sources are not here ({sources()}; set VORLUNE_THIRD_PARTY "
                "to their folder)")
    absent = [step for name in (names or BUILDS) for step in order(name) if archive(step) is None]
    absent = list(dict.fromkeys(absent))
    if absent:
        return f"{sources()} holds no archive of {', '.join(absent)}"
    return None


def debian_sources():
    return sources() / "debian-sources"


def by_version(path):
    """Sorts file names by the numbers in them, as numbers: 1.10 after 1.9."""
    parts = re.split(r"(\d+)", path.name)
    return [int(part) if i % 2 else part for i, part in enumerate(parts)], path.name


def debian_file(pattern):
    """The file of debian-sources/ that PATTERN (a glob) matches, the
    highest version where several do; RuntimeError saying which file is
    missing and where it was looked for."""
    folder = debian_sources()
    # An upstream archive's signature (.asc) is never the file asked for.
    found = sorted((path for path in folder.glob(pattern) if path.suffix != ".asc"), key=by_version)
    if not found:
        raise RuntimeError(f"no {pattern} in {folder} (set VORLUNE_THIRD_PARTY to the folder "
                           "that holds debian-sources/)")
    return found[-1]


def debian_source(package):
    """PACKAGE's .dsc in debian-sources/, the highest version there, once
    each file that it names (the upstream archive, Debian's changes) is
    beside it; RuntimeError naming the first file missing otherwise."""
    dsc = debian_file(f"{package}_*.dsc")
    named, listing = [], False
    for line in dsc.read_text(errors="replace").splitlines():
        if re.match(r"^\S", line):
            listing = line.rstrip() == "Files:"
        elif listing and line.strip():
            named.append(line.split()[-1])
    if not named:
        raise RuntimeError(f"{dsc} names no files (no Files: field)")
    for name in named:
        if not (dsc.parent / name).is_file():
            raise RuntimeError(f"no {name} in {dsc.parent}, which {dsc.name} needs")
    return dsc


def order(name):
    needs, _ = BUILDS[name]
    return [n for need in needs for n in order(need) if n] + [name]


def built(name, build_dir):
    """The prefix holding NAME built with what it needs (bin/, lib/);
    RuntimeError when it cannot be built."""
    reason = missing([name])
    if reason:
        raise RuntimeError(reason)
    work = Path(build_dir) / "third_party"
    work.mkdir(parents=True, exist_ok=True)
    prefix = work / "prefix"
    with open(work / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for step in dict.fromkeys(order(name)):
            stamp = work / f"{step}.built"
            source = archive(step)
            # Built again when its archive or its options change.
            built_as = " ".join([source.name, *BUILDS[step][1]])
            if stamp.exists() and stamp.read_text() == built_as:
                continue
            build_one(step, source, work, prefix)
            stamp.write_text(built_as)
    return prefix


def unpack(archive, folder):
    """Unpacks ARCHIVE, an upstream tree, into the empty FOLDER; gives the
    tree's top folder."""
    with tarfile.open(archive) as archived:
        # Debian 12's Python predates extraction filters; the archives are
        # the upstream trees, as kept beside the project.
        if hasattr(tarfile, "data_filter"):
            archived.extractall(folder, filter="data")
        else:
            archived.extractall(folder)
    [top] = [entry for entry in folder.iterdir() if entry.is_dir()]
    return top


def build_one(name, source, work, prefix):
    tree = work / name
    shutil.rmtree(tree, ignore_errors=True)
    tree.mkdir()
    top = unpack(source, tree)
    _, options = BUILDS[name]
    configure = ["cmake", "-S", str(top), "-B", str(tree / "build"), "-DCMAKE_BUILD_TYPE=Release",
                 f"-DCMAKE_PREFIX_PATH={prefix}", f"-DCMAKE_INSTALL_PREFIX={prefix}",
                 f"-DCMAKE_INSTALL_RPATH={prefix / 'lib'}", *options]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    with tempfile.TemporaryFile("w+") as log:
        for command in (configure, ["cmake", "--build", str(tree / "build")],
                        ["cmake", "--install", str(tree / "build")]):
            if subprocess.run(command, stdout=log, stderr=subprocess.STDOUT).returncode != 0:
                log.seek(0)
                tail = "\n".join(log.read().splitlines()[-30:])
                raise RuntimeError(f"building {name} from {source.name} failed:\n{tail}")
