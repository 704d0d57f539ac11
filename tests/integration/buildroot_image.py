#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A Buildroot image of our own, booted: BusyBox init, the package of
integration/buildroot as a br2-external with its selections, and a cpio
root filesystem, built with Debian's AArch64 cross compiler as the external
toolchain (buildroot_tree.debian_toolchain's wrapper), its sources as
buildroot_image_sources.toml pins them.

  buildroot_image.py --prepare   (./dev's set-up stage, with the network)
        fetches the sources and Debian's arm64 kernel into the cache
        (~/.cache/vorlune) and builds the image there once: the build
        output is kept, keyed by Buildroot's version, the defconfig, the
        source table and the package's selections
  buildroot_image.py --build-dir DIR   (the test, offline)
        rebuilds vorlune-cgi from a release archive of this commit and the
        root filesystem in the cached output, with its own post-build step
        (the simulated device library) and overlay (the settings, a
        certificate, a password file; the kernel's modules and a start
        script loading them), boots it under qemu-system-aarch64 and
        checks it; skipped, saying why, where the cache was not prepared.
        One run at a time: a second waits for the first's build.

The boot: Debian's arm64 kernel with the cpio as its initramfs, 2 virtual
processors under TCG, a user network with restrict=on and one forward
bound to 127.0.0.1. From this host: the page, the API's documents byte
for byte, find, busy, stop. On the serial console: the nftables table,
nothing listening but the program's server, no stock lighttpd. Then a find
of an hour is started, the power cut, and everything checked again. A
third boot takes the package's own settings (TLS, no certificate): the
service stays stopped, and says why on the console and in the system log.
qemu is killed by its process id however the test ends.

Measured with 6 of 15 processors (BR2_JLEVEL=6): the first build, its
sources fetched, 5 min 10 s; a warm run about 40 s: vorlune-cgi, lighttpd's
install and the root filesystem 11 to 17 s, the login prompt 6 to 7 s after
qemu starts, the first answer 1.5 s later, power-off to every check done
again 9 s."""

import argparse
import fcntl
import hashlib
import inspect
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import tomllib
import urllib.request
from pathlib import Path

import booted_guest
import buildroot_tree
import harness
import machine
from buildroot_tree import run
from places import TOP

HERE = Path(__file__).resolve().parent
SOURCES = HERE / "buildroot_image_sources.toml"
PACKAGE_CONFIG = TOP / "integration/buildroot/package/vorlune-cgi/Config.in"
CACHE = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "vorlune"
ARCHIVES = CACHE / "buildroot-image-archives"
KERNELS = CACHE / "buildroot-image-kernel"
JOBS = int(os.environ.get("VORLUNE_BUILDROOT_JOBS", "6"))
# What the image is, beside the toolchain and the cache's own folders:
# BusyBox init (Buildroot's default), the package, a cpio archive, a
# getty on the serial console, DHCP on the one network link.
IMAGE = ["BR2_PACKAGE_VORLUNE_CGI=y",
         "BR2_TARGET_ROOTFS_CPIO=y",
         "# BR2_TARGET_ROOTFS_TAR is not set",
         'BR2_TARGET_GENERIC_GETTY_PORT="ttyAMA0"',
         'BR2_SYSTEM_DHCP="eth0"']
# Python 3.14, which Buildroot's host-python3 is, is in no Debian suite
# that the archive still serves: trixie's 3.13 is built in its place, and
# what Buildroot installs under python3.14 goes to 3.13's folders.
LOCAL_MK = (
    "define HOST_PYTHON3_DEBIAN_VERSION\n"
    "\tfor d in lib include; do \\\n"
    "\t\t[ -e $(HOST_DIR)/$$d/python3.14 ] || ln -s python3.13 $(HOST_DIR)/$$d/python3.14; \\\n"
    "\tdone\n"
    "\tln -sf python3.13 $(HOST_DIR)/bin/python3.14\n"
    "endef\n"
    "HOST_PYTHON3_POST_INSTALL_HOOKS += HOST_PYTHON3_DEBIAN_VERSION\n")


def table():
    return tomllib.loads(SOURCES.read_text())


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def key():
    """What the cached build is made of: Buildroot's version, the image's
    defconfig (as defconfig() writes it, and the cross compiler it names),
    the source table's entries (not its comments), the package's
    selections."""
    compiler = subprocess.run([f"{buildroot_tree.TRIPLET}-gcc", "-dumpfullversion"],
                              capture_output=True, text=True).stdout
    digest = hashlib.sha256()
    for part in (buildroot_tree.archive().name, inspect.getsource(defconfig), "\n".join(IMAGE),
                 LOCAL_MK, DEVICE_TABLE, compiler, str(JOBS), json.dumps(table(), sort_keys=True),
                 PACKAGE_CONFIG.read_text()):
        digest.update(hashlib.sha256(part.encode()).digest())
    return digest.hexdigest()[:16]


def folder():
    return CACHE / f"buildroot-image-{key()}"


# --- set-up: the network, once --------------------------------------------

def fetch(url, sha, target):
    """URL into TARGET unless it is there with that sha256."""
    if target.exists() and sha256(target) == sha:
        return target
    target.parent.mkdir(parents=True, exist_ok=True)
    part = target.with_name(target.name + ".part")
    with urllib.request.urlopen(url, timeout=120) as answer, open(part, "wb") as out:
        shutil.copyfileobj(answer, out)
    got = sha256(part)
    if got != sha:
        part.unlink()
        raise SystemExit(f"{url}: sha256 {got}, the table pins {sha}")
    part.rename(target)
    return target


def fetch_source_package(entry):
    """The .dsc and every file it names, each checked; the .dsc's path."""
    url = entry["dsc"]
    dsc = fetch(url, entry["sha256"], ARCHIVES / url.rsplit("/", 1)[1])
    text = dsc.read_text()
    listed = re.search(r"^Checksums-Sha256:\n((?: .*\n)+)", text, re.M).group(1)
    for line in listed.splitlines():
        sha, _, name = line.split()
        fetch(url.rsplit("/", 1)[0] + "/" + name, sha, ARCHIVES / name)
    return dsc


def kernel():
    """Debian's arm64 kernel (apt-get download of the package that
    linux-image-arm64 names) unpacked into the cache: its folder."""
    done = run(["apt-cache", "depends", "linux-image-arm64:arm64"])
    [name] = re.findall(r"Depends: (linux-image-[\d.]+-\d+-arm64)", done)
    target = KERNELS / name
    if (target / "done").exists():
        return target
    with tempfile.TemporaryDirectory(dir=CACHE) as work:
        run(["apt-get", "download", "-q", f"{name}:arm64"], cwd=work, timeout=600)
        [deb] = Path(work).glob("*.deb")
        staging = Path(work) / "kernel"
        run(["dpkg-deb", "-x", deb, staging])
        shutil.rmtree(target, ignore_errors=True)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.move(staging, target)
        (target / "done").write_text(deb.name + "\n")
    for old in KERNELS.iterdir():
        if old != target:
            shutil.rmtree(old, ignore_errors=True)
    return target


def buildroot_patches(tree, package):
    """The patches Buildroot would apply to PACKAGE, in its order."""
    base = package[len("host-"):] if package.startswith("host-") else package
    where = tree / "package" / base
    found = sorted(where.glob("*.patch"))
    mk = (where / f"{base}.mk").read_text()
    version = re.search(rf"^{base.upper().replace('-', '_')}_VERSION\s*=\s*(\S+)", mk, re.M)
    if version and (where / version.group(1)).is_dir():
        found += sorted((where / version.group(1)).glob("*.patch"))
    return found


def unpack(entry, tree, work):
    """The Debian source package unpacked into work/src/PACKAGE (Debian's
    changes applied), Buildroot's patches that apply applied, a configure
    script made where Buildroot's autotools step needs one and the source
    has none; (its folder, the patches that did not apply)."""
    package = entry["package"]
    target = work / "src" / package
    shutil.rmtree(target, ignore_errors=True)
    target.parent.mkdir(parents=True, exist_ok=True)
    dsc = ARCHIVES / entry["dsc"].rsplit("/", 1)[1]
    skip = ["--skip-patches"] if not entry.get("debian_patches") else []
    run(["dpkg-source", "--no-check", *skip, "-x", dsc, target], cwd=work, timeout=600)
    source = target / entry.get("subdir", "")
    skipped = []
    for patch in buildroot_patches(tree, package):
        trial = subprocess.run(["patch", "-p1", "-N", "-s", "--dry-run", "-i", patch], cwd=source,
                               capture_output=True, text=True)
        if trial.returncode == 0:
            run(["patch", "-p1", "-N", "-s", "-i", patch], cwd=source)
        else:
            skipped.append(patch.name)
    base = package[len("host-"):] if package.startswith("host-") else package
    mk = (tree / "package" / base / f"{base}.mk").read_text()
    if "autotools-package" in mk and not (source / "configure").exists() \
            and (source / "configure.ac").exists():
        run(["autoreconf", "-fi"], cwd=source, timeout=600)
    return source, skipped


def defconfig(work, tc, gcc, headers):
    return [*buildroot_tree.toolchain("glibc", "shared", True, gcc=gcc, path=tc, headers=headers),
            # Debian's toolchain: glibc without Sun RPC, with OpenMP.
            "# BR2_TOOLCHAIN_EXTERNAL_INET_RPC is not set", "BR2_TOOLCHAIN_EXTERNAL_OPENMP=y",
            f'BR2_PRIMARY_SITE="file://{work / "site"}"', "BR2_PRIMARY_SITE_ONLY=y",
            f'BR2_DL_DIR="{work / "dl"}"', f'BR2_PACKAGE_OVERRIDE_FILE="{work / "local.mk"}"',
            f"BR2_JLEVEL={JOBS}",
            # The test's own steps, which the build finds empty until then.
            f'BR2_ROOTFS_OVERLAY="{work / "overlay"}"',
            f'BR2_ROOTFS_POST_BUILD_SCRIPT="{work / "post-build.sh"}"',
            f'BR2_ROOTFS_DEVICE_TABLE="system/device_table.txt {work / "device_table.txt"}"',
            *IMAGE]


def environment():
    env = buildroot_tree.environment()
    if os.geteuid() == 0:
        env["FORCE_UNSAFE_CONFIGURE"] = "1"  # tar's configure refuses root otherwise
    return env


def released(scratch, work):
    """A clone of this commit in SCRATCH, its release archive on the
    site (./dev release writes the archive's sha256 into the clone's
    vorlune-cgi.hash) and Buildroot's copy of an older one gone: the
    clone's br2-external folder."""
    clone = scratch / "clone"
    run(["git", "clone", "-q", TOP, clone])
    archive, _ = buildroot_tree.released(clone, scratch / "dist")
    shutil.copy(archive, work / "site" / archive.name)
    shutil.rmtree(work / "dl" / "vorlune-cgi", ignore_errors=True)
    return clone / "integration/buildroot"


def prepare():
    """Fetches everything and builds the image into the cache, unless the
    build with this key is there."""
    sources = table()
    CACHE.mkdir(parents=True, exist_ok=True)
    archive = buildroot_tree.archive()
    if archive is None:
        print("no buildroot-*.tar.xz in the third-party sources: the Buildroot image is not built")
        return 0
    kernel()
    for entry in sources["orig"]:
        fetch(entry["url"], entry["sha256"], ARCHIVES / entry["url"].rsplit("/", 1)[1])
    for entry in sources["override"]:
        fetch_source_package(entry)
    work = folder()
    if (work / "done").exists():
        return 0
    begun = time.monotonic()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    # Buildroot's temporary files in the cache too, not in /tmp.
    (work / "tmp").mkdir()
    os.environ["TMPDIR"] = str(work / "tmp")
    with open(work / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        run(["tar", "-xJf", archive, "-C", work])
        tree = work / archive.name[:-len(".tar.xz")]
        (work / "site").mkdir()
        for entry in sources["orig"]:
            os.link(ARCHIVES / entry["url"].rsplit("/", 1)[1], work / "site" / entry["file"])
        lines, problems = [LOCAL_MK], []
        for entry in sources["override"]:
            source, skipped = unpack(entry, tree, work)
            name = entry["package"].upper().replace("-", "_")
            lines.append(f"{name}_OVERRIDE_SRCDIR = {source}\n")
            if sorted(skipped) != sorted(entry.get("not_applied", [])):
                problems.append(f"{entry['package']}: patches not applied {skipped}, "
                                f"the table says {entry.get('not_applied', [])}")
        (work / "local.mk").write_text("".join(lines))
        if problems:
            raise SystemExit("\n".join(problems))
        # The test's own steps, empty until it writes them.
        (work / "overlay").mkdir()
        (work / "device_table.txt").write_text("")
        post = work / "post-build.sh"
        post.write_text("#!/bin/sh\n# The test's own step (buildroot_image.py writes it).\n")
        post.chmod(0o755)
        tc, gcc, headers = buildroot_tree.debian_toolchain(work)
        out = work / "out"
        with tempfile.TemporaryDirectory(prefix="vorlune-br-image-") as scratch:
            external = released(Path(scratch), work)
            done = buildroot_tree.configured(out, defconfig(work, tc, gcc, headers), tree,
                                             external=external)
            if done.returncode != 0:
                raise SystemExit(buildroot_tree.said(done)[-3000:])
            done = buildroot_tree.make(tree, out, external=external, env=environment(),
                                       timeout=7200)
        (work / "build.log").write_text(done.stdout + done.stderr)
        if done.returncode != 0:
            raise SystemExit(f"the image's build failed ({work / 'build.log'}):\n" +
                             "\n".join(buildroot_tree.said(done).splitlines()[-60:]))
        (work / "done").write_text(f"{time.monotonic() - begun:.0f} s\n")
    for old in CACHE.glob("buildroot-image-*"):
        if old.name not in (work.name, ARCHIVES.name, KERNELS.name):
            shutil.rmtree(old, ignore_errors=True)
    return 0


# --- the test: offline ----------------------------------------------------

# The guest's address (qemu's user network's DHCP gives it) and the name
# the checks from the host reach it by.
ADDRESS, NAME = booted_guest.ADDRESS, booted_guest.NAME
# The board's drivers and the per-address bound's kernel parts, which
# Debian's kernel has as modules (crc32c_generic: nftables' cache needs it;
# nft_objref: the rules' "ct timeout set" names an object). The kernel's
# own loading of a module by its alias needs modules.alias, which the
# image does not have: each is loaded by name.
MODULES = ["virtio_pci", "virtio_net", "crc32c_generic", "nf_tables", "nf_conntrack", "nft_ct",
           "nft_connlimit", "nft_objref"]
# The image's settings: the package's file with these in place of its
# values (TLS on the guest's address, with a certificate and passwords).
SETTINGS = {"VORLUNE_CERTIFICATE": "/etc/vorlune/server.pem",
            "VORLUNE_PASSWORDS": "/etc/vorlune/passwords",
            "VORLUNE_HOST": ADDRESS, "VORLUNE_PORT": "443",
            "VORLUNE_NAMES": f'"{ADDRESS} {NAME}"'}
# Buildroot's permission table, as docs/integrating.md gives it (33 is the
# skeleton's www-data).
DEVICE_TABLE = ("/etc/vorlune/server.pem\t\tf\t600\t0\t0\t-\t-\t-\t-\t-\n"
                "/etc/vorlune/passwords\t\tf\t640\t0\t33\t-\t-\t-\t-\t-\n")
POST_BUILD = """#!/bin/sh
# The test's own step: the simulated device library, which the package
# builds and never installs, in the place of the platform's.
set -e
cp -P "$BUILD_DIR"/vorlune-cgi-*/platform/libvorlune.so* "$1/usr/lib/"
"""
LOAD_MODULES = """#!/bin/sh
# The board's drivers: Debian's kernel has them as modules.
[ "$1" = start ] || exit 0
for module in {modules}; do
    modprobe "$module" || echo "S01modules: no $module" >&2
done
"""
BOOT_SECONDS = 120


def module_depends(path):
    """The modules a kernel module needs, by name, as its .modinfo says."""
    found = re.search(rb"\0depends=([^\0]*)\0", b"\0" + path.read_bytes())
    return [n.decode().replace("-", "_") for n in found.group(1).split(b",") if n] if found else []


def modules_closure(kernel_dir, names):
    """The modules NAMES need, their dependencies with them, as the lines
    of a modules.dep (each module's path, then those it needs, which load
    first from the last): (the kernel's version, {path: [paths]}), paths
    relative to lib/modules/VERSION."""
    [version] = [p.name for p in (kernel_dir / "lib/modules").iterdir()]
    base = kernel_dir / "lib/modules" / version
    by_name = {p.name[:-len(".ko")].replace("-", "_"): p.relative_to(base)
               for p in (base / "kernel").rglob("*.ko")}

    def needed(name, seen):
        """Those NAME needs, each after every module that needs it (depmod's
        order: loaded from the last)."""
        order = []
        for dep in module_depends(base / by_name[name]):
            if dep not in seen:
                seen.add(dep)
                order += needed(dep, seen) + [dep]
        return order
    lines = {}
    todo = list(names)
    while todo:
        name = todo.pop()
        if by_name[name] not in lines:
            deps = needed(name, {name})[::-1]
            lines[by_name[name]] = [by_name[d] for d in deps]
            todo += deps
    return version, lines


def write_overlay(work, kernel_dir, password):
    """The image's settings (TLS on the guest's address, with a
    certificate and a password file), the kernel's modules and their
    loader, into the overlay folder that the cached defconfig names; the
    post-build step beside it."""
    overlay = work / "overlay"
    shutil.rmtree(overlay, ignore_errors=True)
    (overlay / "etc/default").mkdir(parents=True)
    settings = (TOP / "deploy/default/vorlune").read_text()
    for name, value in SETTINGS.items():
        settings, count = re.subn(rf"^{name}=.*$", f"{name}={value}", settings, flags=re.M)
        assert count == 1, f"deploy/default/vorlune has {count} lines {name}="
    (overlay / "etc/default/vorlune").write_text(settings)
    secrets = overlay / "etc/vorlune"
    secrets.mkdir()
    key, cert = work / "server.key", work / "server.crt"
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-days", "2", "-subj", f"/CN={NAME}",
         "-addext", f"subjectAltName=DNS:{NAME},IP:{ADDRESS}", "-keyout", key, "-out", cert])
    (secrets / "server.pem").write_bytes(key.read_bytes() + cert.read_bytes())
    key.unlink()
    cert.unlink()
    hashed = run(["openssl", "passwd", "-6", "-stdin"], input=password).strip()
    (secrets / "passwords").write_text(f"admin:{hashed}\n")
    # The modules and their modules.dep, which BusyBox's modprobe reads.
    version, lines = modules_closure(kernel_dir, MODULES)
    modules = overlay / "lib/modules" / version
    for module in lines:
        (modules / module).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(kernel_dir / "lib/modules" / version / module, modules / module)
    (modules / "modules.dep").write_text("".join(
        f"{module}:{''.join(' ' + str(d) for d in deps)}\n" for module, deps in sorted(lines.items())))
    script = overlay / "etc/init.d/S01modules"
    script.parent.mkdir(parents=True)
    script.write_text(LOAD_MODULES.format(modules=" ".join(MODULES)))
    script.chmod(0o755)
    (work / "post-build.sh").write_text(POST_BUILD)
    (work / "device_table.txt").write_text(DEVICE_TABLE)


def rebuild(report, work, scratch):
    """vorlune-cgi from this commit's release archive, lighttpd's install
    again, and the root filesystem; the seconds it took, or None."""
    tree = next(work.glob("buildroot-2*/"))
    external = released(scratch, work)
    out = work / "out"
    begun = time.monotonic()
    env = environment()
    done = buildroot_tree.make(tree, out, "vorlune-cgi-dirclean", external=external, env=env)
    # lighttpd's install again, so that its S50lighttpd is in the target
    # and the package's finalize hook must remove it in this build too.
    if done.returncode == 0:
        done = buildroot_tree.make(tree, out, "lighttpd-reinstall", external=external, env=env,
                                   timeout=600)
    if done.returncode == 0:
        done = buildroot_tree.make(tree, out, external=external, env=env, timeout=3600)
    seconds = time.monotonic() - begun
    log = scratch / "build.log"
    log.write_text(done.stdout + done.stderr)
    said = buildroot_tree.said(done)
    built = sorted(set(re.findall(r">>> (\S+) \S+ Building", said)))
    if not report.check("the warm build: make vorlune-cgi-dirclean, make",
                        [] if done.returncode == 0 else
                        [f"status {done.returncode}:\n" + "\n".join(said.splitlines()[-40:])]):
        return None
    report.expect("the warm build builds vorlune-cgi only", built, ["vorlune-cgi"])
    target = out / "target"
    report.check("the image has no stock lighttpd start script",
                 [f"/etc/init.d/{p.name}" for p in (target / "etc/init.d").glob("S*lighttpd*")])
    return seconds


class Guest(booted_guest.QemuGuest):
    """qemu-system-aarch64 booting Debian's kernel with the cpio as its
    initramfs; start() boots it, kill() cuts its power."""

    def __init__(self, qemu, kernel_file, tmp, port):
        self.tmp, self.kernel_file, self.port = tmp, kernel_file, port
        self.process = None
        self.boots = 0
        self.command = [
            "nice", "-n", str(booted_guest.NICE), qemu, "-M", "virt", "-cpu", "cortex-a57",
            "-smp", "2", "-m", "512", "-nodefaults", "-display", "none", "-monitor", "none",
            "-no-reboot", "-kernel", str(kernel_file),
            "-append", "console=ttyAMA0 quiet loglevel=3",
            "-netdev", f"user,id=net,restrict=on,hostfwd=tcp:127.0.0.1:{port}-:443",
            # (no boot ROM: the kernel is given)
            "-device", "virtio-net-pci,netdev=net,romfile="]

    def start(self, initramfs):
        return self.boot(["-initrd", str(initramfs)])


def login(console, seconds):
    """Root's shell on the serial console (the getty's login, no
    password); None, or why not."""
    _, found = console.read_until(rb"login: ", seconds)
    if not found:
        return f"no login prompt on the serial console within {seconds * booted_guest.SLOWER} s"
    console.send("root\n")
    _, found = console.read_until(rb"# ", 30)
    if not found:
        return "no shell after the login"
    console.send("stty -echo; dmesg -n 1; PS1=; PS2=\n")
    status, output = console.run("true", 60)
    return None if status == 0 else f"the console does not answer: {output!r}"


def listening(console):
    """The sockets netstat lists as listening, TCP and UDP: [local
    address], or a text saying why not."""
    status, output = console.run("netstat -ltnu")
    if status != 0:
        return f"netstat: {status} {output!r}"
    return sorted(line.split()[3] for line in output.splitlines()
                  if line.startswith(("tcp", "udp")) and len(line.split()) >= 4)


def inside(report, console, boot):
    status, output = console.run("nft list table inet vorlune >/dev/null")
    report.check(f"{boot}: the nftables table is loaded", [] if status == 0 else [output])
    report.expect(f"{boot}: nothing listens but the program's server (netstat -ltnu)",
                  listening(console), [f"{ADDRESS}:443"])
    status, output = console.run("ls /etc/init.d")
    report.check(f"{boot}: no stock lighttpd start script", [
        f"/etc/init.d/{name}" for name in output.split() if "lighttpd" in name])
    status, output = console.run("ps -o args | grep '^/usr/sbin/lighttp[d]'")
    report.expect(f"{boot}: the one lighttpd is the package's, with the TLS configuration",
                  output.split("\n")[:-1] if status == 0 else output,
                  ["/usr/sbin/lighttpd -D -f /etc/vorlune/lighttpd/vorlune-tls.conf"])


def unset_boot(report, guest, console, scratch, image):
    """A boot with the package's own settings (TLS, neither certificate
    nor password file), appended to the initramfs as a second archive
    whose file takes the overlay's place: S50vorlune says why it does not
    start, on the console and in the system log."""
    extra = scratch / "package-settings"
    (extra / "etc/default").mkdir(parents=True)
    shutil.copy(TOP / "deploy/default/vorlune", extra / "etc/default/vorlune")
    listed = "etc\netc/default\netc/default/vorlune\n"
    archive = subprocess.run(["cpio", "-o", "-H", "newc", "-R", "0:0", "--quiet"], cwd=extra,
                             input=listed.encode(), capture_output=True, check=True).stdout
    variant = scratch / "package-settings.cpio"
    variant.write_bytes(image.read_bytes() + archive)
    console = guest.start(variant)
    problem = login(console, BOOT_SECONDS)
    if not report.check("the package's settings: a shell on the serial console", problem or []):
        return
    said = guest.log.read_bytes().decode(errors="replace").replace("\r\n", "\n")
    wanted = ["Starting vorlune: FAIL",
              "the setting VORLUNE_CERTIFICATE is missing or empty",
              "vorlune: not started; its settings are read from /etc/default/vorlune"]
    report.check("the package's settings: S50vorlune says on the console why it did not start",
                 [f"not on the console: {w!r}" for w in wanted if w not in said])
    status, output = console.run("grep 'daemon.err vorlune' /var/log/messages")
    report.check("the package's settings: and in the system log, as daemon.err, tagged vorlune",
                 [f"not in /var/log/messages: {w!r}" for w in wanted[1:] if w not in output])
    report.expect("the package's settings: nothing listens", listening(console), [])


def boots(report, scratch, qemu, kernel_file, image, password, figures):
    port = machine.free_port()
    guest = Guest(qemu, kernel_file, scratch, port)
    try:
        console = guest.start(image)
        problem = login(console, BOOT_SECONDS)
        if not report.check("first boot: a shell on the serial console", problem or []):
            return
        figures["boot to the login prompt"] = time.monotonic() - guest.started
        ready = booted_guest.wait_for_answer(port, guest, console, BOOT_SECONDS)
        if not report.check("first boot: the server answers",
                            [] if ready else [console.run("cat /var/log/messages | tail -n 40")[1]]):
            return
        figures["boot to the first answer"] = ready
        figures["one request (median of 5)"] = booted_guest.from_host(report, port, password,
                                                                       "first boot")
        inside(report, console, "first boot")
        report.check("a find of an hour is started",
                     booted_guest.answered(booted_guest.api(port, password, booted_guest.case("long find")),
                                            booted_guest.case("long find")))
        cut = time.monotonic()
        guest.kill()

        console = guest.start(image)
        answer = booted_guest.wait_for_answer(port, guest, console, BOOT_SECONDS)
        if not report.check("after the power-off: the server answers",
                            [] if answer else ["no answer"]):
            return
        problem = login(console, 60)
        if not report.check("after the power-off: a shell on the serial console", problem or []):
            return
        booted_guest.from_host(report, port, password, "after the power-off")
        inside(report, console, "after the power-off")
        figures["power-off to every check done"] = time.monotonic() - cut
        guest.kill()
        unset_boot(report, guest, console, scratch, image)
    except booted_guest.Trouble as trouble:
        report.check("the guest starts", str(trouble))
    finally:
        guest.kill()
        if report.failed:
            print(guest.shown())


def test(build_dir):
    for tool, package in (("qemu-system-aarch64", "qemu-system-arm"), ("cpio", "cpio"),
                          ("openssl", "openssl"), ("curl", "curl")):
        if not shutil.which(tool) and not machine.find_program(tool):
            harness.skip(f"{tool} is not installed (apt-get install {package}; ./dev test "
                         "installs it)")
    if buildroot_tree.archive() is None:
        harness.skip("no buildroot-*.tar.xz in the third-party sources "
                     "(set VORLUNE_THIRD_PARTY to the folder that holds it)")
    work = folder()
    kernels = sorted(KERNELS.glob("linux-image-*/done"))
    if not (work / "done").exists() or not kernels:
        harness.skip(f"the Buildroot image is not built in {work} (./dev test's set-up builds it: "
                     "buildroot_image.py --prepare, with the network)")
    kernel_dir = kernels[-1].parent
    [kernel_file] = (kernel_dir / "boot").glob("vmlinuz-*")
    report = harness.Report()
    figures = {}
    begun = time.monotonic()
    # In the build tree: what a killed run leaves is there, not elsewhere.
    scratch = Path(build_dir) / "buildroot-image"
    shutil.rmtree(scratch, ignore_errors=True)
    scratch.mkdir(parents=True)
    # Buildroot's and the release's temporary files too.
    (scratch / "tmp").mkdir()
    os.environ["TMPDIR"] = str(scratch / "tmp")
    password = subprocess.run(["openssl", "rand", "-hex", "10"], capture_output=True, text=True,
                              check=True).stdout.strip()
    try:
        # One build at a time in the cached output; the image is copied out.
        with open(work / "lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            write_overlay(work, kernel_dir, password)
            seconds = rebuild(report, work, scratch)
            if seconds is None:
                return report.finish()
            figures["the warm build"] = seconds
            image = scratch / "rootfs.cpio"
            shutil.copy(work / "out/images/rootfs.cpio", image)
        boots(report, scratch, machine.program("qemu-system-aarch64"), kernel_file, image,
              password, figures)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    booted_guest.show_figures(figures, begun)
    return report.finish()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--prepare", action="store_true",
                        help="fetch the sources and the kernel, and build the image into the cache")
    parser.add_argument("--built", action="store_true",
                        help="exit with 0 if the image is built in the cache, else 1")
    parser.add_argument("--build-dir", help="the build tree (the test's work folder)")
    args = parser.parse_args()
    if args.prepare:
        return prepare()
    if args.built:
        return 0 if buildroot_tree.archive() and (folder() / "done").exists() \
            and any(KERNELS.glob("linux-image-*/done")) else 1
    if not args.build_dir:
        parser.error("--build-dir is needed")
    return test(args.build_dir)


if __name__ == "__main__":
    sys.exit(main())
