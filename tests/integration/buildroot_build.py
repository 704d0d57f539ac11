#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Buildroot's own build of the package: make vorlune-cgi with its
cmake-package, from the archive that ./dev release makes (a clean clone of
this commit) on a file:// primary site, with Debian's AArch64 cross
compiler as the external toolchain and the sources of the host tools and
of Jansson taken from Debian's source packages kept with the third-party
sources (debian-sources/: tar, pkgconf and jansson, each .dsc unpacked
with dpkg-source -x), through <PKG>_OVERRIDE_SRCDIR in a local.mk of its
own: nothing is downloaded; skipped, naming the file, where one of them is
missing. make vorlune-cgi-legal-info then checks LICENSE against the .hash
file.
Checked: the target tree (the program in /usr/libexec/vorlune/, S50vorlune
mode 0755, lighttpd's configurations, the nftables rules and the settings
as deploy/ has them, nothing in /usr/lib/cgi-bin or /var/www, no simulated
device library), and that the installed program answers under qemu with the
target's own libraries.

Debian's cross compiler is configured with --with-sysroot=/, which Buildroot
refuses as a distribution's; the test moves it (hard links) beside a sysroot
of Buildroot's layout made of Debian's cross libraries, where GCC finds its
files relative to itself, and a wrapper gives it that sysroot. About a
minute alone with 2 jobs (--jobs), two or three beside the suite: the
unpacked Debian sources and Buildroot's tree are kept in the build tree."""

import argparse
import fcntl
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import buildroot_tree
import harness
import third_party
from buildroot_tree import TRIPLET, debian_toolchain, run
from places import TOP
# Buildroot's package: the Debian source package its source is taken from.
OVERRIDES = {"HOST_TAR": "tar", "HOST_PKGCONF": "pkgconf", "JANSSON": "jansson"}
ANSWERED = "get_supported_versions: the bare method"
PROGRAMS = [f"{TRIPLET}-gcc", f"{TRIPLET}-g++", "qemu-aarch64", "dpkg-source",
            "autoreconf", "libtoolize", "rsync", "cpio", "bc", "wget", "git"]


def debian_sources(build_dir):
    """{Debian source package: its unpacked folder}, unpacked once per build
    tree (dpkg-source -x, Debian's changes applied) from the .dsc files kept
    with the third-party sources, and again when one there changes; skips,
    naming the file and the folder, where one is missing."""
    try:
        wanted = {name: third_party.debian_source(name) for name in sorted(set(OVERRIDES.values()))}
    except RuntimeError as missing:
        harness.skip(str(missing))
    work = Path(build_dir) / "third_party" / "debian-sources"
    work.mkdir(parents=True, exist_ok=True)
    stamp = work / "unpacked"
    with open(work / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not stamp.exists() or stamp.read_text().split() != [dsc.name for dsc in wanted.values()]:
            for entry in work.iterdir():
                if entry.name != "lock":
                    shutil.rmtree(entry) if entry.is_dir() else entry.unlink()
            (work / "src").mkdir()
            for name, dsc in wanted.items():
                run(["dpkg-source", "-x", dsc, work / "src" / name], cwd=work, timeout=300)
            # Debian's Jansson is a snapshot of its repository, without the
            # configure script that Buildroot's autotools-package runs.
            run(["autoreconf", "-fi"], cwd=work / "src" / "jansson", timeout=300)
            stamp.write_text(" ".join(dsc.name for dsc in wanted.values()))
    return {name: work / "src" / name for name in wanted}


def elf_machine(path):
    data = path.read_bytes()[:20]
    return int.from_bytes(data[18:20], "little") if data[:4] == b"\x7fELF" else None


def check_target(report, target, source):
    """The installed tree against the package's and deploy/'s files."""

    def mode(path):
        return oct(path.stat().st_mode & 0o7777) if path.exists() else "absent"
    program = target / "usr/libexec/vorlune/vorlune.cgi"
    report.expect("the program is in /usr/libexec/vorlune/, AArch64, mode 0755",
                  (elf_machine(program) if program.exists() else None, mode(program)),
                  (183, "0o755"))
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]",
                        run(["readelf", "-d", program]) if program.exists() else "")
    report.expect("the program needs libc, Jansson and the device library only",
                  sorted(n for n in needed if not n.startswith("ld-linux")),
                  ["libc.so.6", "libjansson.so.4", "libvorlune.so.0"])
    script = target / "etc/init.d/S50vorlune"
    package = source / "integration/buildroot/package/vorlune-cgi/S50vorlune"
    report.expect("S50vorlune is installed as it is, mode 0755",
                  (mode(script), script.exists() and script.read_bytes() == package.read_bytes()),
                  ("0o755", True))
    installed = {"etc/vorlune/lighttpd/vorlune.conf": "deploy/lighttpd/vorlune.conf",
                 "etc/vorlune/lighttpd/vorlune-tls.conf": "deploy/lighttpd/vorlune-tls.conf",
                 "etc/vorlune/lighttpd/vorlune.lua": "deploy/lighttpd/vorlune.lua",
                 "etc/vorlune/settings.sh": "deploy/settings.sh",
                 "etc/vorlune/nftables/vorlune.nft": "deploy/nftables/vorlune.nft",
                 "etc/vorlune/nftables/nftables.sh": "deploy/nftables/nftables.sh",
                 "etc/default/vorlune": "deploy/default/vorlune"}

    def differs(path, origin):
        here = target / path
        if mode(here) != "0o644":
            return f"/{path}: mode {mode(here)}"
        return None if here.read_bytes() == (source / origin).read_bytes() else \
            f"/{path}: not the bytes of {origin}"
    report.check("lighttpd's configurations, the nftables rules and the settings, as deploy/ "
                 "has them, mode 0644",
                 [differs(path, origin) for path, origin in installed.items()])
    report.check("the page is in /usr/share/vorlune/www",
                 [] if (target / "usr/share/vorlune/www/index.html").is_file() else ["no index.html"])
    served = [f"/{p}" for p in ["usr/lib/cgi-bin", "var/www", "www"] if (target / p).exists()]
    report.check("nothing in a folder that a stock server serves", served)
    simulated = [f"/{p.relative_to(target)}" for p in target.rglob("libvorlune.so*")]
    report.check("no simulated device library on the target", simulated)
    report.check("Jansson's shared library is on the target",
                 [] if (target / "usr/lib/libjansson.so.4").exists() else ["no libjansson.so.4"])


def answers(report, target, device_dir):
    case = harness.case(ANSWERED)
    env = {**case.env, **harness.post_variables(case.body), "PATH": "/usr/bin:/bin"}
    done = subprocess.run(["qemu-aarch64", "-L", target, "-E", f"LD_LIBRARY_PATH={device_dir}",
                           target / "usr/libexec/vorlune/vorlune.cgi"], input=case.body, env=env,
                          capture_output=True, timeout=60)
    report.expect(f"the installed program answers under qemu ({ANSWERED})",
                  (done.returncode, done.stdout, done.stderr), (case.status, case.stdout, b""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True,
                        help="build tree that keeps Buildroot and the Debian sources")
    parser.add_argument("--jobs", type=int, default=2)
    args = parser.parse_args()
    # A build that takes every processor it is given yields them to the
    # tests beside it that time a server's answers.
    os.nice(19)
    tree = buildroot_tree.tree(args.build_dir)
    missing = [p for p in PROGRAMS if shutil.which(p) is None]
    if missing:
        harness.skip(f"the build needs {', '.join(missing)} (./dev test installs them)")
    sources = debian_sources(args.build_dir)

    report = harness.Report()
    with tempfile.TemporaryDirectory(prefix="vorlune-br-build-") as work:
        work = Path(work)
        clone = work / "clone"
        run(["git", "clone", "-q", TOP, clone])
        archive, digest = buildroot_tree.released(clone, work / "site")
        tc, gcc, headers = debian_toolchain(work)
        local = work / "local.mk"
        local.write_text("".join(f"{name}_OVERRIDE_SRCDIR = {sources[debian]}\n"
                                 for name, debian in OVERRIDES.items()))
        out = work / "out"
        lines = [*buildroot_tree.toolchain("glibc", "shared", True, gcc=gcc, path=tc,
                                           headers=headers),
                 # Debian's toolchain: glibc without Sun RPC, with OpenMP.
                 "# BR2_TOOLCHAIN_EXTERNAL_INET_RPC is not set", "BR2_TOOLCHAIN_EXTERNAL_OPENMP=y",
                 f'BR2_PRIMARY_SITE="file://{archive.parent}"', "BR2_PRIMARY_SITE_ONLY=y",
                 f'BR2_DL_DIR="{work / "dl"}"', f'BR2_PACKAGE_OVERRIDE_FILE="{local}"',
                 f"BR2_JLEVEL={args.jobs}", "BR2_PACKAGE_VORLUNE_CGI=y"]
        external = clone / "integration/buildroot"
        done = buildroot_tree.configured(out, lines, tree, external)
        if not report.check("defconfig", [] if done.returncode == 0
                            else [buildroot_tree.said(done)[-3000:]]):
            return report.finish()
        env = buildroot_tree.environment()
        if os.geteuid() == 0:
            env["FORCE_UNSAFE_CONFIGURE"] = "1"  # tar's configure refuses root otherwise
        done = buildroot_tree.make(tree, out, "vorlune-cgi", external=external, env=env,
                                   timeout=2400)
        log = Path(args.build_dir) / "buildroot_build.log"
        log.write_text(done.stdout + done.stderr)
        said = buildroot_tree.said(done)
        print(f"$ make vorlune-cgi  (full output in {log})")
        print("\n".join(re.sub(r"\x1b\[\d+m", "", line) for line in said.splitlines()
                        if line.startswith("\x1b[7m>>>") or ": OK (sha256: " in line))
        if not report.check("make vorlune-cgi", [] if done.returncode == 0
                            else [f"status {done.returncode}:\n" + "\n".join(said.splitlines()[-40:])]):
            return report.finish()
        report.check("the release archive passes the hash check",
                     [] if f"{archive.name}: OK (sha256: {digest})" in said.splitlines()
                     else ["no OK line"])
        synced = {m for m in re.findall(r">>> (\S+) custom Syncing from source dir", said)}
        report.check("Jansson and the host tools come from the Debian sources",
                     [] if {"jansson", "host-pkgconf"} <= synced else [f"synced: {sorted(synced)}"])
        # The licence file against the .hash file's LICENSE line.
        done = buildroot_tree.make(tree, out, "vorlune-cgi-legal-info", external=external, env=env)
        licence = hashlib.sha256((clone / "LICENSE").read_bytes()).hexdigest()
        report.check("make vorlune-cgi-legal-info checks LICENSE against the hash file",
                     [] if done.returncode == 0 and f"LICENSE: OK (sha256: {licence})"
                     in done.stdout.splitlines() else [buildroot_tree.said(done)[-2000:]])
        check_target(report, out / "target", clone)
        # The simulated device library, which the build makes and never installs.
        answers(report, out / "target", out / "build" / archive.name[:-len(".tar.gz")] / "platform")
    return report.finish()


if __name__ == "__main__":
    raise SystemExit(main())
