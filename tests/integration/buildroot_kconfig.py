#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Buildroot's own kconfig (make BR2_EXTERNAL=integration/buildroot
BR2_DEFCONFIG=... defconfig) over a matrix of external toolchains: glibc,
musl and uClibc-ng; shared, static and shared+static libraries; with and
without C++; a GCC too old for C++17; kernel headers too old for
nftables; a processor without an MMU. Each
defconfig asks for BR2_PACKAGE_VORLUNE_CGI=y. Required: no "unmet direct
dependencies" warning; the package enabled, with what it selects, exactly
where it can build, and its comment shown exactly where it cannot (kconfig
writes a visible comment into .config as a '# text' line). Buildroot comes
from $VORLUNE_THIRD_PARTY or ../shared/third_party, unpacked once into the
build tree; the toolchains are only named, never downloaded."""

import argparse
import concurrent.futures
import os
import re
import tempfile
from pathlib import Path

import buildroot_tree
import harness
from places import TOP

CONFIG_IN = "package/vorlune-cgi/Config.in"
CMAKE_VERSION = re.search(r"^cmake_minimum_required\(VERSION (\d+\.\d+)",
                          (TOP / "CMakeLists.txt").read_text(), re.M).group(1)
# What the package selects, and the CMake it asks the host for: the
# project's minimum.
SELECTED = {"BR2_PACKAGE_JANSSON": "y", "BR2_PACKAGE_LIGHTTPD": "y",
            "BR2_PACKAGE_LIGHTTPD_OPENSSL": "y", "BR2_PACKAGE_LIGHTTPD_PCRE": "y",
            "BR2_PACKAGE_LUA": "y", "BR2_PACKAGE_LIGHTTPD_LUA": "y", "BR2_PACKAGE_NFTABLES": "y",
            "BR2_HOST_CMAKE_AT_LEAST": f'"{CMAKE_VERSION}"'}


def cases():
    """(name, defconfig lines, whether the package can build, whether its
    comment applies)."""
    found = []
    for libc in ["glibc", "musl", "uclibc"]:
        for libs in ["shared", "static", "shared+static"]:
            if (libc, libs) == ("glibc", "static"):
                continue  # Buildroot offers no static-only glibc
            for cxx in [True, False]:
                can = libc in ("glibc", "musl") and libs != "static" and cxx
                found.append((f"{libc}, {libs} libraries, {'with' if cxx else 'without'} C++",
                              buildroot_tree.toolchain(libc, libs, cxx), can, not can))
    found.append(("glibc, shared libraries, C++, gcc 6 (no C++17)",
                  buildroot_tree.toolchain("glibc", "shared", True, gcc="6"), False, True))
    found.append(("musl, shared libraries, C++, gcc 7",
                  buildroot_tree.toolchain("musl", "shared", True, gcc="7"), True, False))
    found.append(("glibc, shared libraries, C++, headers 3.10 (nftables needs 3.12)",
                  buildroot_tree.toolchain("glibc", "shared", True, headers="3_10"), False, True))
    # No MMU: lighttpd forks, so neither the package nor its comment shows.
    found.append(("RISC-V without an MMU, uClibc-ng, C++",
                  ["BR2_riscv=y", "BR2_RISCV_64=y", "# BR2_RISCV_USE_MMU is not set",
                   *[line for line in buildroot_tree.toolchain("uclibc", "static", True,
                                                               prefix="riscv64-linux-gnu")
                     if line != "BR2_aarch64=y"]], False, False))
    return found


def comment_text(external):
    found = re.findall(r'^comment "(vorlune-cgi [^"]*)"$', (external / CONFIG_IN).read_text(),
                       re.M)
    return found[0] if len(found) == 1 else None


def run_case(tree, external, work, comment, case):
    name, lines, can, commented = case
    out = work / re.sub(r"\W+", "-", name)
    done = buildroot_tree.configured(out, [*lines, "BR2_PACKAGE_VORLUNE_CGI=y"], tree, external)
    output = buildroot_tree.said(done)
    if done.returncode != 0:
        return name, [f"defconfig failed ({done.returncode}):\n{output[-3000:]}"]
    problems = []
    warnings = [block for block in re.split(r"\n(?=WARNING: )", output)
                if block.startswith("WARNING: unmet direct dependencies")]
    if warnings:
        problems.append("kconfig warned:\n" + "\n".join(dict.fromkeys(warnings)))
    values = buildroot_tree.config_values(out)
    requested = {}
    for line in lines:
        unset = re.match(r"^# (\w+) is not set$", line)
        symbol, value = (unset.group(1), "n") if unset else line.split("=", 1)
        requested[symbol] = value
    ignored = {k: values.get(k) for k, v in requested.items() if values.get(k) != v}
    if ignored:
        problems.append(f"the toolchain is not the one asked for: {ignored}")
    enabled = values.get("BR2_PACKAGE_VORLUNE_CGI") == "y"
    if enabled != can:
        problems.append(f"BR2_PACKAGE_VORLUNE_CGI is {values.get('BR2_PACKAGE_VORLUNE_CGI', 'absent')}"
                        f" where the package {'can' if can else 'cannot'} build")
    if can:
        wrong = {k: values.get(k) for k, v in SELECTED.items() if values.get(k) != v}
        if wrong:
            problems.append(f"not selected as expected: {wrong}")
    shown = f"# {comment}" in (out / ".config").read_text().splitlines()
    if shown != commented:
        problems.append(f"the comment is {'shown' if shown else 'not shown'}")
    return name, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True, help="build tree that caches Buildroot")
    parser.add_argument("--external", type=Path, default=buildroot_tree.EXTERNAL,
                        help="the br2-external tree (default: integration/buildroot)")
    args = parser.parse_args()
    tree = buildroot_tree.tree(args.build_dir)
    external = args.external.resolve()

    report = harness.Report()
    comment = comment_text(external)
    report.check("Config.in has one comment, in Buildroot's form, naming the dynamic library",
                 [] if comment and re.fullmatch(r"vorlune-cgi needs a .*toolchain w/ .*", comment)
                 and "dynamic library" in comment and "C++" in comment
                 else [f"comment: {comment!r}"])
    text = (external / CONFIG_IN).read_text()
    help_text = text[text.index("\thelp\n"):].split("\n\n")
    upstream = help_text[-2].strip() if len(help_text) > 1 else ""
    site = re.search(r"^VORLUNE_CGI_SITE = (\S+)$",
                     (external / "package/vorlune-cgi/vorlune-cgi.mk").read_text(), re.M)
    report.check("the help text ends with the upstream URL, where the release archives are",
                 [] if re.fullmatch(r"https://\S+", upstream) and site
                 and site.group(1).startswith(upstream.rstrip("/") + "/")
                 else [f"last paragraph of the help: {upstream!r}"])
    if comment is None:
        return report.finish()

    table = cases()
    with tempfile.TemporaryDirectory(prefix="vorlune-kconfig-") as work, \
            concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        results = list(pool.map(lambda case: run_case(tree, external, Path(work), comment, case),
                                table))
    for (name, problems), (_, _, can, commented) in zip(results, table):
        shown = "enabled" if can else "comment shown" if commented else "hidden"
        if report.check(f"{name}: {shown}, no warning", problems):
            print(f"ok   {name}: {shown}, no warning")
    return report.finish()


if __name__ == "__main__":
    raise SystemExit(main())
