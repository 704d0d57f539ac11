# SPDX-License-Identifier: MIT
"""Buildroot's own tree, for the tests that run its make on the br2-external
tree of integration/buildroot: unpacked once per build tree from the
buildroot-VERSION.tar.xz kept with the third-party sources, and used
read-only (every run has an output folder, O=, of its own).

  tree(build_dir)     the unpacked tree; skips the runner, saying why,
                      where the archive is absent
  toolchain(...)      defconfig lines naming an external toolchain, which
                      nothing downloads until a build needs it
  make(tree, out, *targets, external=..., defconfig=...)
                      one run of Buildroot's make, as subprocess.run gives it
  released(clone, folder)
                      ./dev release of a clone into folder: the .tar.gz
                      archive's path and the sha256 it printed
  debian_toolchain(work)
                      Debian's AArch64 cross compiler as an external
                      toolchain, beside a sysroot of Buildroot's layout
  run(command)        a command's output; the runner ends where it fails
"""

import fcntl
import os
import re
import shutil
import subprocess
from pathlib import Path

import harness
import third_party
from places import INTEGRATION

EXTERNAL = INTEGRATION / "buildroot"


def archive():
    found = sorted(third_party.sources().glob("buildroot-2*.tar.xz"))
    return found[-1] if found else None


def tree(build_dir):
    source = archive()
    if source is None:
        harness.skip(f"no buildroot-*.tar.xz in {third_party.sources()} "
                     "(set VORLUNE_THIRD_PARTY to the folder that holds it)")
    work = Path(build_dir) / "third_party"
    work.mkdir(parents=True, exist_ok=True)
    name = source.name[:-len(".tar.xz")]
    unpacked = work / name
    stamp = work / f"{name}.unpacked"
    with open(work / "buildroot.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not stamp.exists():
            shutil.rmtree(unpacked, ignore_errors=True)
            done = subprocess.run(["tar", "-xJf", source, "-C", work], capture_output=True,
                                  text=True)
            if done.returncode != 0 or not (unpacked / "Makefile").exists():
                raise SystemExit(f"unpacking {source} failed: {done.stderr.strip()}")
            stamp.write_text(source.name)
    return unpacked


LIBC = {"glibc": "GLIBC", "musl": "MUSL", "uclibc": "UCLIBC"}
LIBS = {"shared": "BR2_SHARED_LIBS", "static": "BR2_STATIC_LIBS",
        "shared+static": "BR2_SHARED_STATIC_LIBS"}


def toolchain(libc="glibc", libs="shared", cxx=True, gcc="12", prefix="aarch64-linux-gnu",
              path="/usr", headers="6_1"):
    """Defconfig lines of an AArch64 custom external toolchain."""
    lines = ["BR2_aarch64=y",
             "BR2_TOOLCHAIN_EXTERNAL=y",
             "BR2_TOOLCHAIN_EXTERNAL_CUSTOM=y",
             f'BR2_TOOLCHAIN_EXTERNAL_PATH="{path}"',
             f'BR2_TOOLCHAIN_EXTERNAL_CUSTOM_PREFIX="{prefix}"',
             f"BR2_TOOLCHAIN_EXTERNAL_GCC_{gcc}=y",
             f"BR2_TOOLCHAIN_EXTERNAL_HEADERS_{headers}=y",
             f"BR2_TOOLCHAIN_EXTERNAL_CUSTOM_{LIBC[libc]}=y",
             f"{LIBS[libs]}=y"]
    if cxx:
        lines.append("BR2_TOOLCHAIN_EXTERNAL_CXX=y")
    return lines


def environment():
    """Buildroot refuses a library path, and a locale's sort order would
    reorder its lists."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_LIBRARY_PATH", "PERL_MM_OPT", "CROSS_COMPILE", "ARCH", "CDPATH")}
    env["LC_ALL"] = "C"
    return env


def make(tree, out, *targets, external=EXTERNAL, defconfig=None, timeout=600, env=None,
         arguments=()):
    command = ["make", "-C", str(tree), f"O={out}", f"BR2_EXTERNAL={external}", *arguments]
    if defconfig is not None:
        command.append(f"BR2_DEFCONFIG={defconfig}")
    return subprocess.run([*command, *targets], capture_output=True, text=True, timeout=timeout,
                          env=env or environment())


def configured(out, lines, tree, external=EXTERNAL):
    """Writes LINES as out/vorlune_defconfig and runs defconfig on it."""
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    defconfig = out / "vorlune_defconfig"
    defconfig.write_text("\n".join(lines) + "\n")
    return make(tree, out, "defconfig", external=external, defconfig=defconfig)


def said(done):
    return (done.stdout + done.stderr).strip()


def config_values(out):
    """{symbol: value} of out/.config, "n" for '# SYM is not set'."""
    values = {}
    for line in (Path(out) / ".config").read_text().splitlines():
        found = re.match(r"^(BR2_\w+)=(.*)$", line) or re.match(r"^# (BR2_\w+) is not set$", line)
        if found:
            values[found.group(1)] = found.group(2) if found.lastindex == 2 else "n"
    return values


def released(clone, folder):
    done = subprocess.run([str(Path(clone) / "dev"), "release", str(folder)], cwd=clone,
                          capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise SystemExit(f"./dev release failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    lines = done.stdout.splitlines()
    [path] = [line for line in lines if line.endswith(".tar.gz") and not line.startswith("sha256")]
    [digest] = [line.split()[1] for line in lines
                if re.fullmatch(rf"sha256  [0-9a-f]{{64}}  {re.escape(Path(path).name)}", line)]
    return Path(path), digest


TRIPLET = "aarch64-linux-gnu"


def run(command, **how):
    """Standard output of COMMAND; ends the runner, with its output, when it
    fails."""
    done = subprocess.run([str(c) for c in command], capture_output=True, text=True, **how)
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(map(str, command))} failed ({done.returncode}):\n"
                         f"{done.stdout[-3000:]}{done.stderr[-3000:]}")
    return done.stdout


def mirror(source, target):
    """A copy of the folder source, as hard links where they can be made."""
    target.parent.mkdir(parents=True, exist_ok=True)
    try:
        shutil.copytree(source, target, symlinks=True, copy_function=os.link)
    except (OSError, shutil.Error):
        shutil.rmtree(target, ignore_errors=True)
        shutil.copytree(source, target, symlinks=True)


WRAPPER = """#!/bin/sh
# Debian's cross compiler, moved beside a sysroot of Buildroot's layout: its
# -v names --with-sysroot=/, by which Buildroot knows a distribution's.
if [ "$#" -eq 1 ] && [ "$1" = -v ]; then
    '{real}' -v 2>&1 | sed 's| --with-sysroot=/ | --with-sysroot={sysroot} |' >&2
    exit 0
fi
exec '{real}' --sysroot='{sysroot}' "$@"
"""


def debian_toolchain(work):
    """Debian's AArch64 cross compiler as Buildroot's external toolchain,
    made in WORK: (toolchain folder, GCC's major version, the headers'
    version as Buildroot spells it)."""
    gcc = Path(os.path.realpath(shutil.which(f"{TRIPLET}-gcc")))
    usr = gcc.parent.parent
    major = run([gcc, "-dumpversion"]).strip().split(".")[0]
    tc = work / "toolchain"
    sysroot = tc / "sysroot"
    mirror(usr / "lib/gcc-cross" / TRIPLET / major, tc / "lib/gcc-cross" / TRIPLET / major)
    mirror(usr / TRIPLET / "bin", tc / TRIPLET / "bin")
    mirror(usr / TRIPLET / "include/c++", tc / TRIPLET / "include/c++")
    mirror(usr / TRIPLET / "lib", sysroot / "lib")
    mirror(usr / TRIPLET / "include", sysroot / "usr/include")
    # The C library's linker scripts name Debian's folder; in a sysroot, the
    # linker puts the sysroot before /lib.
    for script in (sysroot / "lib").glob("*.so"):
        if script.is_file() and not script.is_symlink() and script.stat().st_size < 4096:
            text = script.read_bytes()
            if b"GNU ld script" in text:
                script.unlink()
                script.write_bytes(text.replace(f"{usr}/{TRIPLET}/lib/".encode(), b"/lib/"))
    (tc / "bin").mkdir(parents=True, exist_ok=True)
    for tool in usr.glob(f"bin/{TRIPLET}-*"):
        name = tool.name[len(TRIPLET) + 1:]
        if name in ("gcc", "g++", "cpp"):
            real = tc / "bin" / f"{tool.name}.real"
            try:
                os.link(os.path.realpath(tool), real)
            except OSError:
                shutil.copy2(os.path.realpath(tool), real)
            (tc / "bin" / tool.name).write_text(WRAPPER.format(real=real, sysroot=sysroot))
            (tc / "bin" / tool.name).chmod(0o755)
        else:
            (tc / "bin" / tool.name).symlink_to(tool)
    version = (sysroot / "usr/include/linux/version.h").read_text()
    code = int(re.search(r"LINUX_VERSION_CODE (\d+)", version).group(1))
    return tc, major, f"{code >> 16}_{(code >> 8) & 0xff}"
