#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Buildroot's own download and hash check of the package: the archive
that ./dev release makes (in a clean clone of this commit, which also
writes its vorlune-cgi.hash) is put on a local primary site
(BR2_PRIMARY_SITE=file://..., BR2_PRIMARY_SITE_ONLY=y), and
make vorlune-cgi-source takes it and prints 'vorlune-cgi-VERSION.tar.gz: OK
(sha256: ...)'; the same archive with one byte changed is refused.
make vorlune-cgi-show-info names the version of CMakeLists.txt and the
licence, licence file and build dependencies that docs/integrating.md
gives. The package's steps that need no build, run by Buildroot's make
through a br2-external of the test's own beside the package's: the finalize
hooks it registers, on a target folder holding lighttpd's S50lighttpd (gone
after them, the other start scripts kept); and its systemd step, after which
systemctl preset-all (the machine's, on that folder, with Buildroot's own
preset) enables the package's unit and not lighttpd's. Buildroot comes from
$VORLUNE_THIRD_PARTY or ../shared/third_party; it needs rsync, cpio, bc and
wget on the machine, and a clone needs git."""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import buildroot_tree
import harness
from places import DOCS, TOP

DOC = DOCS / "integrating.md"
# What docs/integrating.md's "To build" names, as Buildroot's packages.
BUILD_NEEDS = {"pkg-config": "host-pkgconf", "Jansson": "jansson"}
# What every target package of Buildroot depends on, whatever it asks for.
INFRASTRUCTURE = {"skeleton", "host-skeleton", "toolchain", "host-tar", "host-cmake"}
PROGRAMS = ["rsync", "cpio", "bc", "wget", "git"]


def run(command, **how):
    done = subprocess.run([str(c) for c in command], capture_output=True, text=True, **how)
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(map(str, command))} failed ({done.returncode}):\n"
                         f"{done.stdout}{done.stderr}")
    return done.stdout


def made(tree, out, external, site, target):
    """make TARGET with SITE as the only site, in a new output folder:
    (exit status, its standard output, all it said)."""
    lines = [*buildroot_tree.toolchain("glibc", "shared", True),
             f'BR2_PRIMARY_SITE="file://{site}"', "BR2_PRIMARY_SITE_ONLY=y",
             f'BR2_DL_DIR="{out / "dl"}"', "BR2_PACKAGE_VORLUNE_CGI=y"]
    done = buildroot_tree.configured(out, lines, tree, external)
    if done.returncode == 0:
        done = buildroot_tree.make(tree, out, target, external=external)
    return done.returncode, done.stdout, buildroot_tree.said(done)


# Rules that run the package's own steps as Buildroot's rules run them: the
# finalize hooks that the package registered with Buildroot, and its systemd
# step in a rule of its build folder, as $(@D) is there.
STEPS_MK = """\
vorlune-finalize-hooks:
\t$(foreach hook,$(filter $(VORLUNE_CGI_TARGET_FINALIZE_HOOKS),$(TARGET_FINALIZE_HOOKS)),$($(hook))$(sep))

vorlune-init-systemd: $(VORLUNE_CGI_DIR)/.vorlune-init-systemd
$(VORLUNE_CGI_DIR)/.vorlune-init-systemd:
\t$(VORLUNE_CGI_INSTALL_INIT_SYSTEMD)
"""
# lighttpd's unit, as Buildroot's lighttpd package installs it, in short.
LIGHTTPD_UNIT = "[Unit]\nDescription=lighttpd\n[Service]\nExecStart=/usr/sbin/lighttpd -D\n" \
                "[Install]\nWantedBy=multi-user.target\n"


def steps(tree, external, work, clone):
    """What is wrong after the package's steps that need no build: (with
    BusyBox init) the finalize hooks, and the systemd step with preset-all."""
    mine = work / "steps-external"
    mine.mkdir()
    (mine / "external.desc").write_text("name: VORLUNE_STEPS\n")
    (mine / "Config.in").write_text("")
    (mine / "external.mk").write_text(STEPS_MK)
    externals = f"{external}:{mine}"
    out = work / "out-steps"
    lines = [*buildroot_tree.toolchain("glibc", "shared", True), "BR2_PACKAGE_VORLUNE_CGI=y"]
    done = buildroot_tree.configured(out, lines, tree, externals)
    if done.returncode != 0:
        return [f"defconfig failed:\n{buildroot_tree.said(done)[-3000:]}"], []
    target = out / "target"
    init_d = target / "etc/init.d"
    init_d.mkdir(parents=True)
    scripts = ["S01syslogd", "S50lighttpd", "S50vorlune"]
    for name in scripts:
        (init_d / name).write_text("#!/bin/sh\n")
    done = buildroot_tree.make(tree, out, "vorlune-finalize-hooks", external=externals)
    finalized = [] if done.returncode == 0 else [f"status {done.returncode}:\n"
                                                 f"{buildroot_tree.said(done)[-3000:]}"]
    left = sorted(os.listdir(init_d))
    if left != ["S01syslogd", "S50vorlune"]:
        finalized.append(f"/etc/init.d holds {left}")

    # The systemd step, from the clone's unit (the archive's, as the build
    # folder has it).
    build = out / "build" / f"vorlune-cgi-{version_of(external)}"
    (build / "deploy/systemd").mkdir(parents=True)
    (build / "deploy/systemd/vorlune-lighttpd-tls.service").write_bytes(
        (clone / "deploy/systemd/vorlune-lighttpd-tls.service").read_bytes())
    units = target / "usr/lib/systemd/system"
    units.mkdir(parents=True)
    (units / "lighttpd.service").write_text(LIGHTTPD_UNIT)
    presets = target / "usr/lib/systemd/system-preset"
    presets.mkdir(parents=True)
    (presets / "80-buildroot.preset").write_bytes(
        (tree / "package/systemd/80-buildroot.preset").read_bytes())
    done = buildroot_tree.make(tree, out, "vorlune-init-systemd", external=externals)
    preset = [] if done.returncode == 0 else [f"status {done.returncode}:\n"
                                              f"{buildroot_tree.said(done)[-3000:]}"]
    if shutil.which("systemctl") is None:
        return finalized, None
    done = subprocess.run(["systemctl", f"--root={target}", "preset-all"],
                          capture_output=True, text=True, timeout=60)
    wants = target / "etc/systemd/system/multi-user.target.wants"
    enabled = sorted(os.listdir(wants)) if wants.is_dir() else []
    if done.returncode != 0 or enabled != ["vorlune-lighttpd-tls.service"]:
        preset.append(f"preset-all ({done.returncode}) enabled {enabled}: {done.stderr.strip()}")
    return finalized, preset


def version_of(external):
    return re.search(r"^VORLUNE_CGI_VERSION = (\S+)$",
                     (external / "package/vorlune-cgi/vorlune-cgi.mk").read_text(), re.M).group(1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True, help="build tree that caches Buildroot")
    args = parser.parse_args()
    tree = buildroot_tree.tree(args.build_dir)
    missing = [p for p in PROGRAMS if shutil.which(p) is None]
    if missing:
        harness.skip(f"Buildroot needs {', '.join(missing)} (./dev test installs them)")

    report = harness.Report()
    with tempfile.TemporaryDirectory(prefix="vorlune-br-download-") as work:
        work = Path(work)
        clone = work / "clone"
        run(["git", "clone", "-q", TOP, clone])
        archive, digest = buildroot_tree.released(clone, work / "site")
        external = clone / "integration/buildroot"
        broken = work / "broken-site"
        broken.mkdir()
        data = bytearray(archive.read_bytes())
        data[len(data) // 2] ^= 0x01
        (broken / archive.name).write_bytes(bytes(data))

        # Each in an output folder of its own, side by side.
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            good = pool.submit(made, tree, work / "out", external, archive.parent,
                               "vorlune-cgi-source")
            bad = pool.submit(made, tree, work / "out-broken", external, broken,
                              "vorlune-cgi-source")
            shown = pool.submit(made, tree, work / "out-info", external, archive.parent,
                                "vorlune-cgi-show-info")
            stepped = pool.submit(steps, tree, external, work, clone)
            (status, _, said), (bad_status, _, bad_said) = good.result(), bad.result()
            info_status, info_stdout, info_said = shown.result()
        print(f"$ make vorlune-cgi-source  # the archive of ./dev release\n{said}")
        ok_line = f"{archive.name}: OK (sha256: {digest})"
        report.check("make vorlune-cgi-source takes the archive and its hash checks out",
                     [] if status == 0 and ok_line in said.splitlines()
                     else [f"status {status}, no line {ok_line!r}:\n{said[-3000:]}"])
        print(f"$ make vorlune-cgi-source  # one byte changed\n{bad_said}")
        report.check("the archive with one byte changed is refused by the hash check",
                     [] if bad_status != 0 and f"ERROR: {archive.name} has wrong sha256 hash:"
                     in bad_said.splitlines() else [f"status {bad_status}:\n{bad_said[-3000:]}"])

        finalized, preset = stepped.result()
        report.check("with BusyBox init, the package's finalize hooks remove lighttpd's "
                     "S50lighttpd, and no other start script", finalized)
        if preset is None:
            print("SKIP the package's systemd step: needs systemctl")
        else:
            report.check("with systemd, preset-all after the package's step enables its unit, "
                         "not lighttpd's", preset)

        info_text = info_stdout[info_stdout.find("{"):info_stdout.rfind("}") + 1]
        try:
            info = json.loads(info_text)["vorlune-cgi"]
        except (ValueError, KeyError):
            report.check("make vorlune-cgi-show-info",
                         [f"status {info_status}:\n{info_said[-3000:]}"])
            return report.finish()
        print(f"$ make vorlune-cgi-show-info\n{json.dumps(info, indent=1)}")
        doc = DOC.read_text()
        version = re.search(r"^project\(vorlune VERSION (\S+)", (TOP / "CMakeLists.txt").read_text(),
                            re.M).group(1)
        licence = re.search(r"^- Licence: (\S+), in `(\S+)`", doc, re.M)
        needs = re.search(r"^- To build: (.*?)(?=^- )", doc, re.M | re.S)
        report.expect("show-info: the version of CMakeLists.txt, as the docs' archive name gives it",
                      (info.get("version"), f"vorlune-cgi-{version}.tar.gz" in doc),
                      (version, True))
        report.expect("show-info: the docs' licence and licence file",
                      (info.get("licenses"), info.get("license_files")),
                      (licence.group(1), [licence.group(2)]) if licence else "a Licence line")
        named = {pkg for word, pkg in BUILD_NEEDS.items() if needs and word in needs.group(1)}
        report.expect("show-info: the build dependencies that the docs name",
                      set(info.get("dependencies", [])) - INFRASTRUCTURE, named)
        report.expect("show-info: the docs name pkg-config and Jansson", named,
                      set(BUILD_NEEDS.values()))
    return report.finish()


if __name__ == "__main__":
    raise SystemExit(main())
