#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Yocto layer integration/yocto/meta-vorlune, run through bitbake 2.8
with openembedded-core scarthgap and meta-openembedded's meta-oe,
meta-python and meta-networking (the layers it needs) as an integrator
runs it:
offline (BB_NO_NETWORK), as a user other than root, with lighttpd's "lua"
PACKAGECONFIG that the docs ask for. The trees come from the third-party
archives ($VORLUNE_THIRD_PARTY, else ../shared/third_party), unpacked once
into the build tree, and each configuration's parse cache is kept there.

  - the whole parse, with no error and no warning about this layer;
  - bitbake -g vorlune-cgi resolves every DEPENDS and RDEPENDS, with
    sysvinit and with systemd as the init manager, each bringing in what
    starts the service at boot;
  - do_unpack from a local git mirror (PREMIRRORS in this test's own
    local.conf) of this checkout, at the recipe's SRCREV, then
    do_populate_lic, which checks LIC_FILES_CHKSUM.

With --check-layer: oe-core's yocto-check-layer on meta-vorlune, a
software layer (no conf/machine, no conf/distro), which passes every check
the tool makes of one: the README, the parse, bitbake -e, "bitbake -S
lockedsigs world" with the layer, and again with the tool's class
yocto-check-layer inherited, no patch without its Upstream-Status, the world
signatures of the other layers unchanged by adding it, LAYERSERIES_COMPAT.
The BSP and distro checks (machines' signatures, MACHINE and DISTRO left
alone) skip themselves, as the tool's own run of a software layer does. The
tool's steps and checks run through yocto_check_main.py, in build folders
of their own (the layer under test must not be in their BBLAYERS before):
the INHERIT check in a second folder at the same time as the rest, and one
world signature run with the layer, not two, for test_world and
test_signatures. Each run leaves bitbake's parse cache whole (see
stale_signature_caches)."""

import argparse
import concurrent.futures
import fcntl
import os
import pwd
import re
import shutil
import subprocess
import time
from pathlib import Path

import harness
import third_party
from places import INTEGRATION, TESTS, TOP

LAYER = INTEGRATION / "yocto/meta-vorlune"
RECIPE_DIR = LAYER / "recipes-extended/vorlune-cgi"
TREES = {"bitbake": "bitbake-2.8-*.tar.xz",
         "oe-core": "openembedded-core-scarthgap-*.tar.xz",
         "meta-openembedded": "meta-openembedded-scarthgap-*.tar.xz"}
# The host tools bitbake's HOSTTOOLS asks for that a build machine may lack
# (./dev test installs their packages).
HOST_TOOLS = ["chrpath", "gawk", "diffstat", "cpio", "lz4c", "pzstd", "rpcgen", "wget", "file",
              "git", "patch", "bzip2"]
# Run as root, bitbake (which refuses root) runs as this user.
USER = "nobody"
MACHINE = "qemuarm64"
# What each init manager brings in to start the service at boot (the
# update-rc.d class's tools and initscripts, the systemd class's
# systemctl), and what it must not.
INIT_MANAGERS = {"sysvinit": (["update-rc.d", "update-rc.d-native", "initscripts"],
                              ["systemd-systemctl-native"]),
                 "systemd": (["systemd-systemctl-native"], ["initscripts", "update-rc.d"])}
# Jansson (DEPENDS) and Lua (for lighttpd's "lua" PACKAGECONFIG), both from
# meta-oe, lighttpd (RDEPENDS) and nftables (RDEPENDS, from meta-networking).
ALWAYS = ["jansson", "lighttpd", "lua", "nftables"]
# meta-openembedded's layers it needs: meta-networking, for nftables, needs
# meta-python.
META_OE = ["meta-oe", "meta-python", "meta-networking"]
# yocto-check-layer's checks of a software layer (its checklayer/cases/
# common.py), each of which must run, not skip. Those
# of bsp.py and distro.py are for layers with conf/machine or conf/distro:
# they skip themselves here.
SOFTWARE_CHECKS = ["test_readme", "test_parse", "test_show_environment", "test_world",
                   "test_world_inherit_class", "test_patches_upstream_status",
                   "test_signatures", "test_layerseries_compat"]
INHERIT_CHECK = "common.CommonCheckLayer.test_world_inherit_class"
# yocto-check-layer's bitbake runs parse with one process per processor
# this test is given (bitbake counts the machine's, whatever the affinity),
# at most CHECK_PROCESSES, and write the world's signature files with as
# many. A world signature run's server holds some 2 GiB, and each writer
# grows to a few hundred MiB more: 5.9 GiB in all at the end with 15 of
# them (4.4 with 6). So the two check folders run side by side only on a
# machine with SIDE_BY_SIDE_MEMORY or more, and 4 processors or more.
CHECK_PROCESSES = 16
SIDE_BY_SIDE_MEMORY = 20 * 2**30


def archives():
    """{tree: archive}, or a skip saying what is missing."""
    sources = third_party.sources()
    if not sources.is_dir():
        harness.skip(f"the third-party sources are not here ({sources}; set VORLUNE_THIRD_PARTY "
                     "to their folder)")
    found = {name: sorted(sources.glob(pattern)) for name, pattern in TREES.items()}
    absent = [TREES[name] for name, paths in found.items() if not paths]
    if absent:
        harness.skip(f"{sources} holds no {', '.join(absent)}")
    return {name: paths[-1] for name, paths in found.items()}


def needs():
    """Skips unless bitbake can run here: its host tools, the en_US.UTF-8
    locale it switches to, and a user other than root."""
    missing = [tool for tool in HOST_TOOLS if not shutil.which(tool)]
    if missing:
        harness.skip(f"bitbake's host tools are missing: {', '.join(missing)} (./dev test "
                     "installs their packages)")
    locales = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    if not {"en_US.utf8", "en_US.UTF-8"} & set(locales):
        harness.skip("bitbake needs the en_US.UTF-8 locale (./dev test makes it with locale-gen)")
    if os.geteuid() == 0:
        if not harness.other_user_exists(USER):
            harness.skip(f"run as root, bitbake runs as {USER}, and there is no such user")
        if not Path("/usr/sbin/runuser").exists() and not shutil.which("runuser"):
            harness.skip("run as root, bitbake runs through runuser, which is not here")


def unpacked(work, found):
    """The trees, unpacked once per archive into WORK/layers (every test
    that asks at the same time waits for the one unpack)."""
    layers = work / "layers"
    layers.mkdir(parents=True, exist_ok=True)
    with open(work / "unpack.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for name, archive in found.items():
            tree, stamp = layers / name, layers / f"{name}.unpacked"
            if stamp.exists() and stamp.read_text() == archive.name and tree.is_dir():
                continue
            shutil.rmtree(tree, ignore_errors=True)
            scratch = layers / f"{name}.partial"
            shutil.rmtree(scratch, ignore_errors=True)
            scratch.mkdir()
            top = third_party.unpack(archive, scratch)
            top.rename(tree)
            scratch.rmdir()
            stamp.write_text(archive.name)
    return layers


class Bitbake:
    """bitbake in the build folder BUILD, as the unprivileged user."""

    def __init__(self, layers, build):
        self.layers, self.build = layers, build
        self.user = pwd.getpwnam(USER) if os.geteuid() == 0 else None

    def unreachable(self):
        """Why the user cannot read the layer or write the build folder,
        or None."""
        if not self.user:
            return None
        for flag, path in [("-r", LAYER / "conf/layer.conf"),
                           ("-r", self.layers / "bitbake/bin/bitbake"), ("-x", self.build.parent)]:
            if subprocess.run(["runuser", "-u", USER, "--", "test", flag, str(path)]).returncode:
                return (f"{USER}, as whom bitbake runs, cannot "
                        f"{'read' if flag == '-r' else 'enter'} {path} (a folder above it is "
                        "closed to other users)")
        return None

    def own(self, *paths):
        """Gives the user the build folder and its configuration (written
        here), and PATHS whole."""
        if not self.user:
            return
        ids = f"{self.user.pw_uid}:{self.user.pw_gid}"
        subprocess.run(["chown", ids, str(self.build)], check=True)
        subprocess.run(["chown", "-R", ids, str(self.build / "conf"), *map(str, paths)], check=True)

    def run(self, *arguments, timeout=900):
        """(exit status, output, seconds) of one bitbake command line."""
        env = {"HOME": str(self.build), "LANG": "en_US.UTF-8", "LC_ALL": "en_US.UTF-8",
               "BUILDDIR": str(self.build),
               "PATH": f"{self.layers / 'bitbake/bin'}:{self.layers / 'oe-core/scripts'}:"
                       "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"}
        command = [str(a) for a in arguments]
        if self.user:
            # Debian's own python3 (bitbake's #! line finds it on this PATH).
            command = ["runuser", "-u", USER, "--", "env", "-i",
                       *[f"{k}={v}" for k, v in env.items()], *command]
            env = None
        else:
            env = {**os.environ, **env}
        start = time.monotonic()
        done = subprocess.run(command, cwd=self.build, env=env, capture_output=True, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)
        return done.returncode, done.stdout + done.stderr, time.monotonic() - start


def configure(build, layers, init_manager, mirror=None, processes=None):
    """The build folder's configuration: oe-core, meta-oe, meta-python,
    meta-networking and meta-vorlune, offline, with INIT_MANAGER, the git
    mirror, and for yocto-check-layer's world runs PROCESSES parsers (and
    signature writers) and no event log."""
    conf = build / "conf"
    conf.mkdir(parents=True, exist_ok=True)
    needed = [layers / "oe-core/meta", *[layers / "meta-openembedded" / name for name in META_OE]]
    (conf / "bblayers.conf").write_text(
        'BBPATH = "${TOPDIR}"\nBBFILES ?= ""\n'
        f'BBLAYERS = "{" ".join(map(str, needed))} {LAYER}"\n')
    lines = [f'MACHINE = "{MACHINE}"', 'CONF_VERSION = "2"', 'BB_NO_NETWORK = "1"',
             f'INIT_MANAGER = "{init_manager}"',
             # The docs' one addition for the configurations' mod_magnet.
             'PACKAGECONFIG:append:pn-lighttpd = " lua"',
             # The host's git and patch tools, so that fetching, unpacking
             # and patching need no native build (and no download).
             'ASSUME_PROVIDED += "git-native quilt-native patch-replacement-native"']
    if mirror:
        lines.append(f'PREMIRRORS:prepend = "git://git.example.com/.* '
                     f'git://{mirror.parent}/BASENAME;protocol=file \\n"')
    if processes:
        lines.append(f'BB_NUMBER_PARSE_THREADS = "{processes}"')
        # No event log of each bitbake run (45 MB for a world signature
        # run), which would pile up in the build tree run after run.
        lines.append('BB_DEFAULT_EVENTLOG = ""')
    text = "\n".join(lines) + "\n"
    # Written only when it changes, so that the parse cache stays valid.
    if not (conf / "local.conf").exists() or (conf / "local.conf").read_text() != text:
        (conf / "local.conf").write_text(text)


def problems_of(name, status, output, ours_only=False):
    """A bitbake run's failure, its ERROR lines, and its WARNING lines
    (only those about this layer when OURS_ONLY)."""
    errors = [line for line in output.splitlines() if line.startswith("ERROR:")]
    warnings = [line for line in output.splitlines() if line.startswith("WARNING:")
                and (not ours_only or re.search(r"vorlune", line))]
    found = errors + warnings
    if status != 0 and not found:
        found = [f"{name} exited {status}:\n{output[-3000:]}"]
    return found


def recipe_srcrev():
    [recipe] = sorted(RECIPE_DIR.glob("vorlune-cgi_*.bb"))
    found = re.findall(r'^SRCREV = "([0-9a-f]{40})"$', recipe.read_text(), re.M)
    return found[0] if len(found) == 1 else None


def git(*arguments, cwd=TOP):
    return subprocess.run(["git", "-c", "safe.directory=*", *arguments], cwd=cwd,
                          capture_output=True, text=True)


def make_mirror(mirror, srcrev):
    """A bare clone of this checkout whose main is the SRCREV commit;
    problems, else none."""
    shutil.rmtree(mirror, ignore_errors=True)
    mirror.mkdir(parents=True)
    for command in [["init", "-q", "--bare", "-b", "main", str(mirror)],
                    ["-C", str(mirror), "fetch", "-q", "--no-tags", str(TOP), "HEAD:refs/heads/main"],
                    ["-C", str(mirror), "update-ref", "refs/heads/main", srcrev]]:
        done = git(*command)
        if done.returncode != 0:
            return [f"git {' '.join(command)}: {done.stderr.strip()}"]
    return []


def stale_signature_caches(build):
    """Removes the signature half of each of bitbake's parse caches in BUILD
    that is older than the other half, and gives those removed.

    bitbake 2.8 keeps a configuration's parse in tmp*/cache/bb_cache.dat.HASH
    and, for runs that dump signatures (-S), in
    bb_cache_SiggenRecipeInfo.dat.HASH beside it, each recipe's variable
    values for its task hashes: the same HASH, whatever the run. A run
    without -S (yocto-check-layer's test_parse, `bitbake -p`) that parses a
    changed recipe again (a new SRCREV from ./dev release) rewrites the
    first file only, and the next -S run reads the recipe's new base hashes
    beside its old values: "Basehash mismatch" for its do_fetch, whose
    variables hold SRCREV. Without its stale half, the cache is parsed anew."""
    removed = []
    for siggen in sorted(build.glob("tmp*/cache/**/bb_cache_SiggenRecipeInfo.dat.*")):
        core = siggen.with_name("bb_cache.dat." + siggen.name.rsplit(".", 1)[1])
        if core.exists() and core.stat().st_mtime_ns > siggen.stat().st_mtime_ns:
            siggen.unlink()
            removed.append(siggen)
    return removed


def memory_total():
    """The machine's memory in bytes (MemTotal)."""
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemTotal:"):
            return int(line.split()[1]) * 1024
    return 0


def check_results(output):
    """[(check, result)] of yocto-check-layer's output: "ok", "skipped
    '...'", "FAIL", "ERROR", "expected failure"..."""
    return re.findall(r"^INFO: (test_\w+) \(.*\)\n^INFO:  \.\.\. (\w+.*)$", output, re.M)


def check_layer(report, bitbake, layers):
    """yocto-check-layer's checks of a software layer (its checklayer
    cases), through yocto_check_main.py: in BITBAKE's build folder all but
    test_world_inherit_class, which runs in a second one (a parse and a
    world signature run of its own, with the class yocto-check-layer
    inherited): at the same time where there are processors and memory for
    two bitbake servers, else after the others."""
    processors = len(os.sched_getaffinity(0))
    side_by_side = processors >= 4 and memory_total() >= SIDE_BY_SIDE_MEMORY
    runs = {"checks": bitbake,
            "inherit": Bitbake(layers, bitbake.build.parent / "check-layer-inherit")}
    for name, run in runs.items():
        run.build.mkdir(parents=True, exist_ok=True)
        # Beside the others, the INHERIT check has time to spare: half the
        # processes, so that the others' parses get the processors first.
        processes = min(processors, CHECK_PROCESSES)
        if side_by_side and name == "inherit":
            processes //= 2
        configure(run.build, layers, "sysvinit", processes=processes)
        # The layer under test is added by the tool itself, after it has
        # taken the signatures of the others.
        (run.build / "conf/bblayers.conf").write_text(
            f'BBPATH = "${{TOPDIR}}"\nBBFILES ?= ""\nBBLAYERS = "{layers / "oe-core/meta"}"\n')
        for stale in stale_signature_caches(run.build):
            print(f"removed {stale.relative_to(run.build)}: older than its parse cache")
        run.own()
    command = [TESTS / "integration" / "yocto_check_main.py", LAYER,
               "--dependency", *[layers / "meta-openembedded" / name for name in META_OE]]
    print(f"yocto-check-layer: {processors} processors, {memory_total() / 2**30:.0f} GiB: the "
          f"INHERIT check {'beside the others' if side_by_side else 'after the others'}")
    with concurrent.futures.ThreadPoolExecutor(len(runs) if side_by_side else 1) as pool:
        futures = {"checks": pool.submit(runs["checks"].run, *command, "--skip", INHERIT_CHECK,
                                         timeout=1800),
                   "inherit": pool.submit(runs["inherit"].run, *command, "--only", INHERIT_CHECK,
                                          timeout=1800)}
        done = {name: future.result() for name, future in futures.items()}
    results = {}
    for name, (status, output, took) in done.items():
        print(f"yocto-check-layer ({name}, {runs[name].build.name}): {took:.0f} s")
        for line in re.findall(r"^INFO: Timing: (.*)$", output, re.M):
            print(f"  {line}")
        results[name] = dict(check_results(output))
        for test, result in results[name].items():
            print(f"  {test}: {result}")
        summary = re.findall(r"^INFO: (\S+) \.\.\. (PASS|FAIL.*|SKIPPED.*)$", output, re.M)
        report.check(f"yocto-check-layer ({name}): every check of meta-vorlune passes",
                     [f"{test}: {result}" for test, result in results[name].items()
                      # An unexpected success: no patch lacks its Upstream-Status,
                      # a check scarthgap's tool expects layers to fail yet.
                      if not result.startswith(("ok", "skipped", "expected failure",
                                                "unexpected success"))]
                     + ([] if summary == [("meta-vorlune", "PASS")] and status == 0 else
                        [f"summary {summary}, exit status {status}:\n{output[-4000:]}"]))
    inherit = INHERIT_CHECK.rsplit(".", 1)[1]
    ran = {**{test: result for test, result in results["checks"].items() if test != inherit},
           inherit: results["inherit"].get(inherit, "not run")}
    report.check("yocto-check-layer ran every check for a software layer",
                 [f"{test}: {ran.get(test, 'not run')}" for test in SOFTWARE_CHECKS
                  if ran.get(test, "not run").startswith(("not run", "skipped"))]
                 + ([] if results["checks"].get(inherit, "").startswith("skipped") else
                    [f"{inherit} ran in the first folder too: {results['checks'].get(inherit)}"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check-layer", action="store_true",
                        help="run oe-core's yocto-check-layer on the layer instead")
    args = parser.parse_args()
    # A build that takes every processor it is given yields them to the
    # tests beside it that time a server's answers.
    os.nice(19)
    found = archives()
    needs()
    work = Path(os.environ.get("VORLUNE_BUILD_DIR", TOP / "build")).resolve() / "yocto"
    layers = unpacked(work, found)
    report = harness.Report()

    bitbake = Bitbake(layers, work / ("check-layer" if args.check_layer else "build"))
    reason = bitbake.unreachable()
    if reason:
        harness.skip(reason)
    bitbake.build.mkdir(parents=True, exist_ok=True)
    if args.check_layer:
        check_layer(report, bitbake, layers)
        return report.finish()
    mirror = work / "mirror/vorlune.cgi.git"
    srcrev = recipe_srcrev()
    report.check("the recipe has one fixed SRCREV", [] if srcrev else ["no SRCREV = \"<commit>\""])

    # sysvinit first (poky's default), then systemd: one parse each, kept in
    # the build folder's cache for the steps of the same configuration.
    for init_manager in INIT_MANAGERS:
        configure(bitbake.build, layers, init_manager, mirror)
        bitbake.own()
        if init_manager == "sysvinit":
            status, output, took = bitbake.run("bitbake", "-p")
            print(f"bitbake -p ({init_manager}): {took:.0f} s")
            report.check("the whole parse: no error, no warning about meta-vorlune",
                         problems_of("bitbake -p", status, output, ours_only=True))
            parsed = re.search(r"Parsing of \d+ .bb files complete.*", output)
            print(parsed.group(0) if parsed else output[-1000:])
        status, output, took = bitbake.run("bitbake", "-g", "vorlune-cgi")
        print(f"bitbake -g vorlune-cgi ({init_manager}): {took:.0f} s")
        listed = (bitbake.build / "pn-buildlist").read_text().split() if status == 0 else []
        report.check(f"bitbake -g vorlune-cgi, {init_manager}: every dependency resolved",
                     problems_of("bitbake -g", status, output, ours_only=True))
        wanted, unwanted = INIT_MANAGERS[init_manager]
        report.check(f"bitbake -g vorlune-cgi, {init_manager}: Jansson, lighttpd, Lua, nftables and what "
                     "starts the service, and not the other init manager's",
                     [f"{name} not in the recipes the build takes" for name in ALWAYS + wanted
                      if name not in listed]
                     + [f"{name} in the recipes the build takes" for name in unwanted
                        if name in listed])

    # Fetched from the mirror at SRCREV, unpacked, licence checked
    # (sysvinit's configuration, whose parse is cached).
    if not srcrev:
        return report.finish()
    if git("rev-parse", "--git-dir").returncode != 0:
        print(f"SKIP the fetch at SRCREV: {TOP} is not a git checkout")
        return report.finish()
    if git("cat-file", "-e", f"{srcrev}^{{commit}}").returncode != 0 or \
            git("merge-base", "--is-ancestor", srcrev, "HEAD").returncode != 0:
        shallow = git("rev-parse", "--is-shallow-repository").stdout.strip() == "true"
        report.check("the recipe's SRCREV is a commit of this checkout, below HEAD",
                     [f"{srcrev} is not" + (" (this clone is shallow)" if shallow else
                                            ": make the release again (./dev release) and "
                                            "commit it")])
        return report.finish()
    configure(bitbake.build, layers, "sysvinit", mirror)
    report.check("the mirror: a bare clone of this checkout, main at SRCREV",
                 make_mirror(mirror, srcrev))
    bitbake.own(mirror.parent)
    status, output, _ = bitbake.run("bitbake", "vorlune-cgi", "-c", "cleanall")
    report.check("bitbake vorlune-cgi -c cleanall", problems_of("cleanall", status, output))
    status, output, took = bitbake.run("bitbake", "vorlune-cgi", "-c", "populate_lic")
    print(f"bitbake vorlune-cgi -c populate_lic: {took:.0f} s")
    report.check("do_fetch, do_unpack and do_populate_lic from the mirror, offline",
                 problems_of("populate_lic", status, output)
                 + [f"{task} did not run" for task in ["do_fetch", "do_unpack", "do_populate_lic"]
                    if status == 0 and not re.search(rf"vorlune-cgi_[^/]*\.bb:{task}\)", output)])
    unpacked_tree = next(bitbake.build.glob("tmp*/work/*/vorlune-cgi/*/git"), None)
    head = git("rev-parse", "HEAD", cwd=unpacked_tree).stdout.strip() if unpacked_tree else None
    report.expect("the unpacked source is the SRCREV commit", head, srcrev)
    licence = next(bitbake.build.glob("tmp*/deploy/licenses/**/vorlune-cgi/LICENSE"), None)
    report.expect("the licence deployed is LICENSE of the SRCREV commit",
                  licence.read_text() if licence else None,
                  git("show", f"{srcrev}:LICENSE").stdout)
    return report.finish()


if __name__ == "__main__":
    raise SystemExit(main())
