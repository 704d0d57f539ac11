#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Replays the CMake configure, build and install of the Yocto, Buildroot
and OpenWrt snippets (integration/, docs/integrating.md) for arm64, from
a copy of the source tree, with an external toolchain and a sysroot
assembled from Debian's arm64 packages (glibc), CMAKE_INSTALL_PREFIX=/usr
and DESTDIR, and checks what each installed. OpenWrt's (--openwrt, a test
of its own) is against musl, OpenWrt's C library, with Jansson built from
its source archive: the program in /www/cgi-bin, the page in /www/vorlune,
musl's loader and NEEDED entries. Also: a sysroot with only a static
Jansson fails at configure time with a clear message, and the README's plain
`cmake -S . -B build/plain -DCMAKE_BUILD_TYPE=Release && cmake --build
build/plain && cd build/plain && cpack` makes the same packages as this
build's preset."""

import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import harness
import third_party

CROSS = "aarch64-linux-gnu"
CROSS_ROOT = Path("/usr") / CROSS          # Debian's cross libc and headers
ARM64_LIBS = Path("/usr/lib") / CROSS      # Debian's arm64 multiarch libraries
EM_AARCH64 = 183
# Debian's musl for AArch64 (musl-dev:arm64): the C compiler and its specs.
MUSL_CC = "aarch64-linux-musl-gcc"
MUSL_SPECS = Path("/usr/lib/aarch64-linux-musl/musl-gcc.specs")
ANSWERED = harness.case("get_supported_versions: the bare method")
# Four builds at once (OpenWrt's is a test of its own), beside the other tests: a few compilers each.
JOBS = f"-j{max(2, (os.cpu_count() or 4) // 4)}"
# The test dependencies the build looks for when BUILD_TESTING is on.
TEST_ONLY_CACHE_ENTRIES = re.compile(r"^(GTest_DIR|GTEST_\w+|_Python3_EXECUTABLE|VALGRIND|"
                                     r"CLANG_TIDY|CPPCHECK|LINTIAN|LIGHTTPD|CURL|NODE|CHROMIUM):",
                                     re.M)


def run(command, cwd=None, env=None, timeout=600):
    done = subprocess.run([str(c) for c in command], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=timeout)
    return done.returncode, done.stdout + done.stderr


# The snippets ---------------------------------------------------------------

def snippet_files(source):
    """Each system's snippet, as its files hold it: Yocto's recipe,
    Buildroot's package (its .mk and .hash), and OpenWrt's package
    Makefile; (file, text) pairs."""
    buildroot = source / "integration/buildroot/package/vorlune-cgi"
    yocto = source / "integration/yocto/meta-vorlune/recipes-extended/vorlune-cgi"
    return {
        "yocto": [(p, p.read_text()) for p in sorted(yocto.glob("*.bb"))],
        "buildroot": [(p, p.read_text()) for p in [buildroot / "vorlune-cgi.mk",
                                                    buildroot / "vorlune-cgi.hash"]],
        "openwrt": [(p, p.read_text()) for p in [source / "integration/openwrt/vorlune-cgi/Makefile"]],
    }


def snippet_paths(files):
    """The files the snippets' install steps take: from the source tree
    (${S}, $(@D), $(PKG_BUILD_DIR)) and from OpenWrt's install
    ($(PKG_INSTALL_DIR)), as globs."""
    text = "\n".join(text for pairs in files.values() for _, text in pairs)
    source = re.findall(r"(?:\$\{S\}|\$\(@D\)|\$\(PKG_BUILD_DIR\))/(\S+)", text)
    installed = re.findall(r"\$\(PKG_INSTALL_DIR\)/(\S+)", text)
    return source, installed


def snippet_options(files):
    """The project's own CMake options, the licence checksums and the
    versions, as each system's snippet gives them."""

    def one(system, pattern):
        found = [(path, match) for path, text in files[system]
                 for match in re.findall(pattern, text, re.M)]
        if len(found) != 1:
            raise SystemExit(f"{system}'s snippet: {pattern!r} found {len(found)} times "
                             f"in {[str(path) for path, _ in files[system]]}")
        return found[0][1]
    recipes = [path.name for path, _ in files["yocto"]]
    return {
        "yocto": one("yocto", r'^EXTRA_OECMAKE = "([^"]*)"$').split(),
        "buildroot": one("buildroot", r"^VORLUNE_CGI_CONF_OPTS = (.*)$").split(),
        "openwrt": one("openwrt", r"^CMAKE_OPTIONS \+= (.*)$").split(),
        "md5": one("yocto", r'LIC_FILES_CHKSUM = "file://LICENSE;md5=([0-9a-f]+)"'),
        "sha256": one("buildroot", r"^sha256  ([0-9a-f]{64})  LICENSE$"),
        "versions": [re.fullmatch(r"vorlune-cgi_(\S+)\.bb", recipes[0]).group(1)
                     if len(recipes) == 1 else f"{len(recipes)} recipes",
                     one("buildroot", r"^VORLUNE_CGI_VERSION = (\S+)$"),
                     one("openwrt", r"^PKG_VERSION:=(\S+)$")],
    }


# The sysroot ----------------------------------------------------------------

def assemble_sysroot(root, shared_jansson=True):
    """A Buildroot-like sysroot (everything in /usr/lib and /usr/include,
    /lib a link to usr/lib) from the cross libc and the arm64 Jansson."""
    lib, include = root / "usr/lib", root / "usr/include"
    shutil.copytree(CROSS_ROOT / "include", include, symlinks=True)
    lib.mkdir(parents=True)
    for item in (CROSS_ROOT / "lib").iterdir():
        target = lib / item.name
        head = item.read_bytes()[:64] if item.is_file() and not item.is_symlink() else b""
        if b"GNU ld script" in head:
            # Linker scripts name their libraries by the cross folder.
            target.write_text(item.read_text().replace(f"{CROSS_ROOT}/lib/", "/usr/lib/"))
        else:
            target.symlink_to(item.resolve())
    (root / "lib").symlink_to("usr/lib")
    for name in ["jansson.h", "jansson_config.h"]:
        shutil.copy(Path("/usr/include") / name, include / name)
    names = ["libjansson.a"] + (["libjansson.so", "libjansson.so.4"] if shared_jansson else [])
    for name in names:
        (lib / name).symlink_to((ARM64_LIBS / name).resolve())
    (lib / "pkgconfig").mkdir()
    pc = (ARM64_LIBS / "pkgconfig/jansson.pc").read_text()
    (lib / "pkgconfig/jansson.pc").write_text(pc.replace(f"${{prefix}}/lib/{CROSS}", "${prefix}/lib"))
    return root


def musl_sysroot(root, source):
    """A staging folder as OpenWrt's holds Jansson (/usr/include,
    /usr/lib), with Jansson built from its source for AArch64 musl; musl's
    own headers and libraries are where Debian's musl-dev:arm64 puts them,
    which its compiler finds."""
    status, output = run(["cmake", f"-DJANSSON_CC={MUSL_CC}", f"-DJANSSON_ROOT={root}",
                          "-DJANSSON_SYSTEM_PROCESSOR=aarch64", "-P",
                          source / "cmake/jansson_from_source.cmake"])
    if status != 0:
        raise RuntimeError(f"building Jansson for musl failed:\n{output[-3000:]}")
    return root


def pkg_config_env(sysroot):
    return {"PKG_CONFIG_SYSROOT_DIR": str(sysroot),
            "PKG_CONFIG_LIBDIR": f"{sysroot}/usr/lib/pkgconfig:{sysroot}/usr/share/pkgconfig",
            "PKG_CONFIG_PATH": ""}


# The three systems' CMake invocations -----------------------------------------

def buildroot(work, sysroot, options):
    """package/pkg-cmake.mk for a target package, with the toolchain file
    Buildroot writes to host/share/buildroot/toolchainfile.cmake. Its
    compiler wrapper adds the fortify level it was configured with; here
    the flags carry it."""
    toolchain = work / "toolchainfile.cmake"
    toolchain.write_text(f"""
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_FLAGS "-D_LARGEFILE_SOURCE -D_LARGEFILE64_SOURCE -D_FILE_OFFSET_BITS=64 -O2 -g0 -D_FORTIFY_SOURCE=3" CACHE STRING "Buildroot CFLAGS")
set(CMAKE_CXX_FLAGS "-D_LARGEFILE_SOURCE -D_LARGEFILE64_SOURCE -D_FILE_OFFSET_BITS=64 -O2 -g0 -D_FORTIFY_SOURCE=3" CACHE STRING "Buildroot CXXFLAGS")
set(CMAKE_EXE_LINKER_FLAGS "" CACHE STRING "Buildroot LDFLAGS for executables")
set(CMAKE_INSTALL_SO_NO_EXE 0)
set(CMAKE_PROGRAM_PATH "/usr/bin")
set(CMAKE_SYSROOT "{sysroot}")
set(CMAKE_FIND_ROOT_PATH "{sysroot}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{{PKG_CONFIG_SYSROOT_DIR}} "{sysroot}")
set(CMAKE_BUILD_TYPE Release CACHE STRING "Buildroot build configuration")
set(CMAKE_C_COMPILER "/usr/bin/{CROSS}-gcc")
set(CMAKE_CXX_COMPILER "/usr/bin/{CROSS}-g++")
""")
    build, target = work / "build", work / "target"
    configure = ["cmake", work / "src", "-G", "Unix Makefiles",
                 f"-DCMAKE_TOOLCHAIN_FILE={toolchain}", "-DCMAKE_INSTALL_PREFIX=/usr",
                 "-DCMAKE_INSTALL_RUNSTATEDIR=/run", "-DCMAKE_COLOR_MAKEFILE=OFF",
                 "-DBUILD_DOC=OFF", "-DBUILD_DOCS=OFF", "-DBUILD_EXAMPLE=OFF",
                 "-DBUILD_EXAMPLES=OFF", "-DBUILD_TEST=OFF", "-DBUILD_TESTS=OFF",
                 "-DBUILD_TESTING=OFF", "-DBUILD_SHARED_LIBS=ON", *options]
    return build, target, [
        (configure, build),
        (["cmake", "--build", build, JOBS], None),
        (["make", "-C", build, f"DESTDIR={target}", "install/fast"], None),
    ]


def yocto(work, sysroot, options):
    """cmake.bbclass: cmake_do_configure with the toolchain.cmake it
    writes, then cmake_runcmake_build for do_compile and, with DESTDIR,
    for do_install."""
    native = work / "recipe-sysroot-native"
    (native / "usr/bin").mkdir(parents=True)
    for tool in ["pkg-config", f"{CROSS}-gcc", f"{CROSS}-g++", f"{CROSS}-ar", f"{CROSS}-ranlib", f"{CROSS}-nm", f"{CROSS}-strip",
                 f"{CROSS}-objcopy", f"{CROSS}-objdump", f"{CROSS}-readelf", "ninja"]:
        (native / "usr/bin" / tool).symlink_to(shutil.which(tool))
    flags = (f"--sysroot={sysroot} -O2 -pipe -g -feliminate-unused-debug-types "
             "-fstack-protector-strong -O2 -D_FORTIFY_SOURCE=2 -Wformat -Wformat-security "
             "-Werror=format-security")
    toolchain = work / "toolchain.cmake"
    toolchain.write_text(f"""
set( CMAKE_SYSTEM_NAME Linux )
set( CMAKE_SYSTEM_PROCESSOR aarch64 )
set( CMAKE_C_COMPILER {CROSS}-gcc )
set( CMAKE_CXX_COMPILER {CROSS}-g++ )
set( CMAKE_ASM_COMPILER {CROSS}-gcc )
find_program( CMAKE_AR {CROSS}-ar DOC "Archiver" REQUIRED )
set( CMAKE_C_FLAGS "{flags}" CACHE STRING "CFLAGS" )
set( CMAKE_CXX_FLAGS "{flags} -fvisibility-inlines-hidden" CACHE STRING "CXXFLAGS" )
set( CMAKE_ASM_FLAGS "{flags}" CACHE STRING "ASM FLAGS" )
set( CMAKE_C_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "Additional CFLAGS for release" )
set( CMAKE_CXX_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "Additional CXXFLAGS for release" )
set( CMAKE_ASM_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "Additional ASM FLAGS for release" )
set( CMAKE_C_LINK_FLAGS "--sysroot={sysroot} -Wl,-O1 -Wl,--hash-style=gnu -Wl,--as-needed" CACHE STRING "LDFLAGS" )
set( CMAKE_CXX_LINK_FLAGS "--sysroot={sysroot} -Wl,-O1 -Wl,--hash-style=gnu -Wl,--as-needed" CACHE STRING "LDFLAGS" )
set( CMAKE_FIND_ROOT_PATH {sysroot} {native} )
set( CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY )
set( CMAKE_FIND_ROOT_PATH_MODE_PROGRAM ONLY )
set( CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY )
set( CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY )
set( CMAKE_PROGRAM_PATH "/" )
set( CMAKE_INSTALL_RPATH  )
set( CMAKE_BUILD_RPATH_USE_ORIGIN ON )
set( CMAKE_LIBRARY_PATH /usr/lib /lib )
list(APPEND CMAKE_C_IMPLICIT_INCLUDE_DIRECTORIES /usr/include)
list(APPEND CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES /usr/include)
""")
    build, image = work / "build", work / "image"
    configure = ["cmake", "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={native}/usr/bin/ninja",
                 work / "src", "-DCMAKE_INSTALL_PREFIX:PATH=/usr",
                 "-DCMAKE_INSTALL_BINDIR:PATH=bin", "-DCMAKE_INSTALL_SBINDIR:PATH=sbin",
                 "-DCMAKE_INSTALL_LIBEXECDIR:PATH=libexec",
                 "-DCMAKE_INSTALL_SYSCONFDIR:PATH=/etc",
                 "-DCMAKE_INSTALL_SHAREDSTATEDIR:PATH=../com",
                 "-DCMAKE_INSTALL_LOCALSTATEDIR:PATH=/var", "-DCMAKE_INSTALL_LIBDIR:PATH=lib",
                 "-DCMAKE_INSTALL_INCLUDEDIR:PATH=include",
                 "-DCMAKE_INSTALL_DATAROOTDIR:PATH=share",
                 "-DPYTHON_EXECUTABLE:PATH=/usr/bin/python3",
                 "-DPython_EXECUTABLE:PATH=/usr/bin/python3",
                 "-DPython3_EXECUTABLE:PATH=/usr/bin/python3", "-DLIB_SUFFIX=",
                 "-DCMAKE_INSTALL_SO_NO_EXE=0", f"-DCMAKE_TOOLCHAIN_FILE:FILEPATH={toolchain}",
                 "-DCMAKE_NO_SYSTEM_FROM_IMPORTED=1", "-DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON",
                 "-DFETCHCONTENT_FULLY_DISCONNECTED=ON", *options, "-Wno-dev"]
    return build, image, [
        (configure, build),
        (["cmake", "--build", build, "--target", "all", "--", JOBS], None),
        (["cmake", "--build", build, "--target", "install", "--"], None, {"DESTDIR": image}),
    ]


def openwrt_compilers(work):
    """OpenWrt's aarch64 musl compilers, as far as this build needs them:
    Debian's musl-gcc for AArch64, and GCC's g++ with the same specs file
    and libstdc++'s header folders (cmake/toolchains/musl.cmake says why
    that is sound). OpenWrt's g++ links against its own libstdc++ for musl;
    Debian has none, so this one links through the C driver, as the
    program is linked anyway."""
    search = subprocess.run([f"{CROSS}-g++", "-xc++", "-E", "-v", "/dev/null"],
                            capture_output=True, text=True, check=True).stderr
    listed = search.split("#include <...> search starts here:\n")[1].split("End of search list.")[0]
    headers = " ".join(f"-isystem {os.path.realpath(folder.strip())}"
                       for folder in listed.splitlines() if "/c++/" in folder)
    cxx = work / "toolchain" / "aarch64-openwrt-linux-musl-g++"
    cxx.parent.mkdir(parents=True)
    cxx.write_text(f"""#!/bin/sh
for arg in "$@"; do
    case $arg in
        -c | -E | -S) exec {CROSS}-g++ -specs={MUSL_SPECS} {headers} \\
                          '-D__GLIBC_PREREQ(major,minor)=0' "$@" ;;
    esac
done
exec {MUSL_CC} "$@"
""")
    cxx.chmod(0o755)
    return shutil.which(MUSL_CC), cxx


def openwrt(work, sysroot, options):
    """include/cmake.mk: Build/Configure/Default with the target's flags in
    the environment and no toolchain file, then make and make install with
    DESTDIR (PKG_INSTALL:=1); the target's C library is musl, OpenWrt's
    default."""
    flags = f"--sysroot={sysroot} -Os -pipe -fno-caller-saves -fno-plt"
    build, install = work / "build", work / "ipkg-install"
    cc, cxx = openwrt_compilers(work)
    configure = ["cmake", "-DCMAKE_SYSTEM_NAME=Linux", "-DCMAKE_SYSTEM_VERSION=1",
                 "-DCMAKE_SYSTEM_PROCESSOR=aarch64", "-DCMAKE_BUILD_TYPE=Release",
                 "-DCMAKE_C_FLAGS_RELEASE=-DNDEBUG", "-DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG",
                 f"-DCMAKE_C_COMPILER={cc}", f"-DCMAKE_CXX_COMPILER={cxx}",
                 f"-DCMAKE_EXE_LINKER_FLAGS:STRING=--sysroot={sysroot}",
                 f"-DCMAKE_MODULE_LINKER_FLAGS:STRING=--sysroot={sysroot}",
                 f"-DCMAKE_SHARED_LINKER_FLAGS:STRING=--sysroot={sysroot}",
                 f"-DCMAKE_AR={shutil.which(CROSS + '-ar')}",
                 f"-DCMAKE_NM={shutil.which(CROSS + '-nm')}",
                 f"-DCMAKE_RANLIB={shutil.which(CROSS + '-ranlib')}",
                 f"-DCMAKE_FIND_ROOT_PATH={sysroot}/usr;{sysroot}",
                 "-DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=BOTH",
                 "-DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY",
                 "-DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY", "-DCMAKE_STRIP=:",
                 "-DCMAKE_INSTALL_PREFIX=/usr", f"-DCMAKE_PREFIX_PATH={sysroot}",
                 "-DCMAKE_SKIP_RPATH=TRUE", "-DCMAKE_EXPORT_PACKAGE_REGISTRY=FALSE",
                 "-DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=TRUE",
                 "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=FALSE",
                 "-DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=TRUE",
                 "-DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=FALSE",
                 "-DCMAKE_FIND_PACKAGE_NO_SYSTEM_PACKAGE_REGISTRY=TRUE",
                 *options, work / "src"]
    env = {"CFLAGS": flags, "CXXFLAGS": flags, "LDFLAGS": f"--sysroot={sysroot}"}
    return build, install, [
        (configure, build, env),
        (["make", "-C", build, JOBS], None),
        (["make", "-C", build, "install", f"DESTDIR={install}"], None),
    ]


SYSTEMS = {"yocto": yocto, "buildroot": buildroot, "openwrt": openwrt}


def copy_source(source, into):
    """The source tree as a clone has it: no build folders, no git data."""
    shutil.copytree(source, into, ignore=shutil.ignore_patterns(".git", "build", "__pycache__"))
    return into


def replay(system, work, sysroot, options):
    """Runs one system's steps; (build dir, DESTDIR, log, failed step)."""
    build, destdir, steps = SYSTEMS[system](work, sysroot, options)
    build.mkdir()
    log = []
    for step in steps:
        command, cwd = step[0], step[1] or build
        env = {**os.environ, **pkg_config_env(sysroot), **(step[2] if len(step) > 2 else {})}
        status, output = run(command, cwd=cwd, env=env)
        log.append(f"$ {' '.join(map(str, command))}\n{output}")
        if status != 0:
            return build, destdir, "\n".join(log), command
    return build, destdir, "\n".join(log), None


# What the replays must have produced ------------------------------------------

# Where each install must put the program and the page: folders of their
# own, which no stock web server serves, but for OpenWrt, whose package
# names the stock uhttpd's (VORLUNE_CGI_DIR=/www/cgi-bin,
# VORLUNE_PAGE_DIR=/www/vorlune); and whether the build is against musl.
LAYOUT = {"yocto": (Path("usr/libexec/vorlune/vorlune.cgi"), Path("usr/share/vorlune/www"), False),
          "buildroot": (Path("usr/libexec/vorlune/vorlune.cgi"), Path("usr/share/vorlune/www"),
                        False),
          "openwrt": (Path("www/cgi-bin/vorlune.cgi"), Path("www/vorlune"), True)}
# What a musl build needs at run time, and its loader.
MUSL_NEEDED = ["libc.so", "libjansson.so.4", "libvorlune.so.0"]
MUSL_LOADER = "/lib/ld-musl-aarch64.so.1"


def musl_problems(binary):
    """The program is musl's: its loader and NEEDED entries."""
    dynamic = subprocess.run(["readelf", "-W", "-d", "-l", str(binary)], capture_output=True,
                             text=True, check=True).stdout
    needed = sorted(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
    loader = re.findall(r"Requesting program interpreter: ([^\]]+)\]", dynamic)
    problems = []
    if needed != MUSL_NEEDED:
        problems.append(f"NEEDED {needed}, expected musl's {MUSL_NEEDED}")
    if loader != [MUSL_LOADER]:
        problems.append(f"interpreter {loader}, expected {MUSL_LOADER}")
    return problems


def tree_problems(source, version, build, destdir, log, sysroot, fortify, layout):
    problems = []
    usr = destdir / "usr"
    program, page, musl = layout
    binary = destdir / program
    if not binary.is_file():
        return [f"no {binary.relative_to(destdir)}"]
    data = binary.read_bytes()
    if data[:4] != b"\x7fELF" or int.from_bytes(data[18:20], "little") != EM_AARCH64:
        problems.append("the program is not an AArch64 ELF file")
    elif musl:
        problems += musl_problems(binary)
    if f"vorlune.cgi {version}".encode() not in data:
        problems.append("the program holds no version string")
    # (file of the source, where the install must hold a copy)
    copies = [(file, installed / file.relative_to(source / folder))
              for folder, installed in [("web", destdir / page),
                                        ("deploy", usr / "share/doc/vorlune-cgi/examples")]
              for file in (source / folder).rglob("*") if file.is_file()]
    copies += [(source / "docs/openapi.yaml", folder / "openapi.yaml")
               for folder in [destdir / page, usr / "share/doc/vorlune-cgi"]]
    for file, copy in copies:
        if not copy.is_file() or copy.read_bytes() != file.read_bytes():
            problems.append(f"{file.relative_to(source)} not installed as {copy.relative_to(destdir)}")
    for doc in ["copyright", "changelog.gz"]:
        if not (usr / "share/doc/vorlune-cgi" / doc).is_file():
            problems.append(f"no /usr/share/doc/vorlune-cgi/{doc}")
    stray = [str(p.relative_to(destdir)) for p in destdir.rglob("libvorlune.so*")]
    if stray:
        problems.append(f"the simulated device was installed: {stray}")
    # Nothing but the program and the page in a folder a stock web server
    # serves, and nothing outside /usr but their own folders.
    served = [str(p.relative_to(destdir)) for folder in ["usr/lib/cgi-bin", "var/www", "www", "srv"]
              if (destdir / folder).exists() for p in (destdir / folder).rglob("*")
              if p.is_file() and p != binary and (destdir / page) not in p.parents]
    if served:
        problems.append(f"installed where a stock web server serves it: {served}")
    outside = [str(p) for p in destdir.iterdir() if p.name not in ("usr", program.parts[0])]
    if outside:
        problems.append(f"installed outside /usr: {outside}")

    cache = (build / "CMakeCache.txt").read_text()
    if "BUILD_TESTING:BOOL=OFF" not in cache:
        problems.append("BUILD_TESTING is not OFF in the cache")
    looked_for = TEST_ONLY_CACHE_ENTRIES.findall(cache)
    if looked_for:
        problems.append(f"test dependencies looked for with BUILD_TESTING=OFF: {looked_for}")
    unused = re.search(r"Manually-specified variables were not used by the project:\n\n(.*?)\n\n",
                       log, re.S)
    for name in ("BUILD_TESTING", "CMAKE_COMPILE_WARNING_AS_ERROR"):
        if unused and re.search(rf"^\s+{name}$", unused.group(1), re.M):
            problems.append(f"{name} was not used by the project")

    commands = json.loads((build / "compile_commands.json").read_text())
    main = next((c["command"] for c in commands if c["file"].endswith("src/main.cpp")), "")
    if "-Werror" in main.replace("-Werror=format-security", ""):
        problems.append(f"-Werror although CMAKE_COMPILE_WARNING_AS_ERROR=OFF: {main}")
    levels = re.findall(r"-D_FORTIFY_SOURCE=(\d)", main)
    if levels != fortify:
        problems.append(f"_FORTIFY_SOURCE levels {levels}, expected {fortify}: {main}")
    if "-fstack-protector-strong" not in main:
        problems.append("no -fstack-protector-strong")

    # The installed program answers, with the sysroot's libraries and the
    # simulated device built beside it.
    env = harness.post_environment(ANSWERED.body, f"{sysroot}/usr/lib:{build}/platform")
    done = subprocess.run(["qemu-aarch64", "-L", str(sysroot), str(binary)],
                          input=ANSWERED.body, env=env, capture_output=True, timeout=60)
    if (done.returncode, done.stdout, done.stderr) != (ANSWERED.status, ANSWERED.stdout, b""):
        problems.append(f"the installed program answers {done.returncode} {done.stdout!r} "
                        f"{done.stderr!r}")
    return problems


def package_listing(deb):
    fields = subprocess.run(["dpkg-deb", "-f", str(deb)], capture_output=True, text=True,
                            check=True).stdout
    contents = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True,
                              check=True).stdout
    # Modes, owners, sizes and paths; not the times.
    files = sorted(" ".join(line.split()[:3] + line.split()[5:]) for line in contents.splitlines())
    return fields, files


def plain_build(source, work, reference_build):
    """The README's build from a clean copy, then cpack there and in the
    preset's build; the packages must be the same."""
    src = copy_source(source, work / "clone")
    problems = []
    # build/plain: build/ holds the presets' trees.
    for command, cwd in [
        (["cmake", "-S", ".", "-B", "build/plain", "-DCMAKE_BUILD_TYPE=Release"], src),
        (["cmake", "--build", "build/plain", JOBS], src),
        (["cpack"], src / "build/plain"),
    ]:
        status, output = run(command, cwd=cwd)
        if status != 0:
            return [f"{' '.join(command)} failed:\n{output[-3000:]}"]
    status, output = run(["cpack", "--config", Path(reference_build) / "CPackConfig.cmake",
                          "-B", work / "preset"], cwd=work)
    if status != 0:
        return [f"cpack in the preset's build failed:\n{output[-3000:]}"]
    plain = {p.name: p for p in (src / "build/plain").glob("*.deb")}
    preset = {p.name: p for p in (work / "preset").glob("*.deb")}
    if sorted(plain) != sorted(preset) or not plain:
        return [f"the plain build made {sorted(plain)}, the preset {sorted(preset)}"]
    for name in plain:
        a, b = package_listing(plain[name]), package_listing(preset[name])
        if a[0] != b[0]:
            problems.append(f"{name}: control differs:\n{a[0]}\nversus the preset's\n{b[0]}")
        if a[1] != b[1]:
            problems.append(f"{name}: contents differ: {sorted(set(a[1]) ^ set(b[1]))}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source-dir", required=True, type=Path)
    parser.add_argument("--reference-build", required=True,
                        help="this build's folder, whose packages the plain build must match")
    parser.add_argument("--openwrt", action="store_true",
                        help="only the OpenWrt package's build, against musl with Jansson built "
                             "from its source archive; otherwise all but that one")
    args = parser.parse_args()
    needs = [f"{CROSS}-gcc", f"{CROSS}-g++", "qemu-aarch64", "ninja", "make", "pkg-config"]
    missing = [tool for tool in needs if not shutil.which(tool)]
    missing += [str(p) for p in [CROSS_ROOT / "lib/libc.so", ARM64_LIBS / "libjansson.so.4",
                                 ARM64_LIBS / "pkgconfig/jansson.pc"] if not p.exists()]
    if args.openwrt:
        missing += [tool for tool in [MUSL_CC] if not shutil.which(tool)]
        missing += [str(p) for p in [MUSL_SPECS] if not p.exists()]
    if missing:
        harness.skip(f"the arm64 cross builds need {', '.join(missing)} "
                     "(./dev test installs them)")
    jansson = third_party.sources() / "jansson-2.14.tar.gz"
    if args.openwrt and not jansson.exists():
        harness.skip(f"OpenWrt's build is against musl, with Jansson built from {jansson}, "
                     "which is not there (set VORLUNE_THIRD_PARTY to its folder)")

    report = harness.Report()
    snippets = snippet_files(args.source_dir)
    options = snippet_options(snippets)
    version = re.search(r"project\(vorlune VERSION (\S+)",
                        (args.source_dir / "CMakeLists.txt").read_text()).group(1)
    sources, installed = snippet_paths(snippets)
    if not args.openwrt:
        licence = (args.source_dir / "LICENSE").read_bytes()
        report.expect("Yocto's LIC_FILES_CHKSUM is LICENSE's md5", options["md5"],
                      hashlib.md5(licence).hexdigest())
        report.expect("Buildroot's hash file has LICENSE's sha256", options["sha256"],
                      hashlib.sha256(licence).hexdigest())
        report.expect("the snippets' versions are the project's", options["versions"],
                      [version] * 3)
        report.check("the source files the snippets install are there",
                     [f"no {p} in the source tree" for p in sources
                      if not list(args.source_dir.glob(p))] if sources else ["no paths found"])

    with tempfile.TemporaryDirectory(prefix="vorlune-integration-") as tmp:
        tmp = Path(tmp)
        if args.openwrt:
            systems = ["openwrt"]
            sysroot = musl_sysroot(tmp / "sysroot-musl", args.source_dir)
        else:
            systems = ["yocto", "buildroot"]
            sysroot = assemble_sysroot(tmp / "sysroot")
            static_sysroot = assemble_sysroot(tmp / "sysroot-static", shared_jansson=False)
        # Buildroot's level 3 stays; Yocto's flags give 2; OpenWrt's give
        # none, so the build adds 2 (which musl's headers ignore).
        fortify = {"buildroot": ["3"], "yocto": ["2"], "openwrt": ["2"]}
        with concurrent.futures.ThreadPoolExecutor() as pool:
            replays = {}
            for system in systems:
                work = tmp / system
                copy_source(args.source_dir, work / "src")
                replays[system] = pool.submit(replay, system, work, sysroot, options[system])
            if not args.openwrt:
                static_work = tmp / "static"
                copy_source(args.source_dir, static_work / "src")
                static = pool.submit(replay, "buildroot", static_work, static_sysroot,
                                     options["buildroot"])
                plain = pool.submit(plain_build, args.source_dir, tmp / "plain",
                                    args.reference_build)

            for system, future in replays.items():
                build, destdir, log, failed = future.result()
                if failed:
                    report.check(f"{system}: configure, build and install",
                                 [f"{' '.join(map(str, failed))} failed:\n{log[-4000:]}"])
                    continue
                report.check(f"{system}: the installed tree",
                             tree_problems(args.source_dir, version, build, destdir, log, sysroot,
                                           fortify[system], LAYOUT[system]))
                if system == "openwrt":
                    report.check("the files OpenWrt's install step takes are installed",
                                 [f"no {p} in the install" for p in installed
                                  if not list(destdir.glob(p))])
            if args.openwrt:
                return report.finish()
            _, _, log, failed = static.result()
            configure_failed = failed is not None and "-DBUILD_TESTING=OFF" in failed
            said = " ".join(log.split())
            report.check("static-only Jansson: refused at configure time, saying why",
                         [] if configure_failed and "libjansson.a, not a shared library" in said
                         and "a static-only Jansson cannot serve it" in said
                         else [f"failed step {failed}:\n{log[-3000:]}"])
            report.check("the README's plain build and cpack: the preset's packages",
                         plain.result())
    return report.finish()


if __name__ == "__main__":
    raise SystemExit(main())
