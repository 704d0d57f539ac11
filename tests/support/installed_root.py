# SPDX-License-Identifier: MIT
"""A root holding this machine's Debian system, with the project's packages
installed into it by dpkg, for the tests that run what an integrator gets
on a stock Debian: stock_servers (no stock server configuration runs the
program) and service_package (the service package's units serve).

The root is this machine's own system seen through overlays: every file of
/usr, /etc and /var reads as here, and whatever the root's dpkg, its
maintainer scripts and its servers write goes to a tmpfs, so the machine is
left as it was. The overlays live in a mount namespace of the test's own,
and the servers in a process namespace whose first process is the test:
when the test ends, however it ends, its mounts and every process it
started in the root go with it.

  arguments(doc)         a test's arguments: the cpack and build tree
                         that make the packages (and the source tree)
  enter(argv)            re-runs the test as that first process (or skips,
                         saying why, where namespaces cannot be made)
  Root(tmp)              the root, made at `path`; a context manager,
                         whose end stops every process started in the
                         root and unmounts it
  root.run(command, env) a command chrooted there, as root (env replaces
                         the environment; PATH is the one systemd gives)
  root.start(...)        the same in the background, its output in a file
  root.install(debs)     dpkg -i inside the root, maintainer scripts and
                         triggers included
  root.stock_conffiles(packages)
                         the packages' configuration files that differ
                         from what their package shipped
  wait_for_answer(url, running)
                         waits for a server started there to answer
"""

import argparse
import hashlib
import os
import signal
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import harness
import http_client
from debian_packages import build_packages

ENTERED = "VORLUNE_IN_ROOT_NAMESPACE"
# What systemd gives a service, and the ordinary tools.
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
OVERLAID = ("usr", "etc", "var", "opt", "bin", "sbin", "lib", "lib32", "lib64", "libx32")


def arguments(doc, source_dir=False, program=False):
    """The arguments of a test that installs the packages: the cpack and
    the build tree that make them, the source tree when it wants one, and
    with PROGRAM the built program and the simulated device's folder, for
    what it runs outside the root."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--build-dir", required=True)
    if source_dir:
        parser.add_argument("--source-dir", required=True, type=Path)
    if program:
        parser.add_argument("--binary", required=True, type=Path)
        parser.add_argument("--device-dir", required=True, type=Path)
    return parser.parse_args()


def enter(argv, network=False):
    """Runs the test again as the first process of its own mount and
    process namespaces (and network namespace, with NETWORK), unless it is
    that already."""
    if os.environ.get(ENTERED):
        return
    if os.geteuid() != 0:
        harness.skip("the root's overlays and chroot need root")
    unshare = shutil.which("unshare")
    if not unshare:
        harness.skip("unshare is not installed (util-linux)")
    spaces = ["--mount", "--pid", "--fork", *(["--net"] if network else [])]
    probe = subprocess.run([unshare, *spaces, "--mount-proc", "true"], capture_output=True,
                           text=True)
    if probe.returncode != 0:
        harness.skip(f"this machine does not let the test make namespaces: {probe.stderr.strip()}")
    os.environ[ENTERED] = "1"
    os.execv(unshare, [unshare, *spaces, "--kill-child",
                       "--propagation", "private", "--mount-proc", sys.executable, *argv])


def missing(tools, files=()):
    """The tools that the root's PATH does not find, and the files that are
    not there."""
    return ([tool for tool in tools if not shutil.which(tool, path=PATH)] +
            [str(path) for path in files if not Path(path).exists()])


def check_installed(argv, args, need, packages, check, *extra):
    """Skips, naming NEED and the Debian PACKAGES that hold it, when NEED
    holds anything; else runs check(root, tmp, debs, report, *extra) in a
    root with the packages built from args' build tree installed, and
    gives the exit status."""
    if need:
        harness.skip(f"{Path(argv[0]).stem} needs {', '.join(need)} (apt-get install {packages})")
    enter(argv)
    report = harness.Report()
    with tempfile.TemporaryDirectory(prefix=f"vorlune-{Path(argv[0]).stem}-") as tmp:
        tmp = Path(tmp)
        debs = build_packages(args.cpack, args.build_dir, tmp / "out")
        with Root(tmp) as root:
            check(root, tmp, debs, report, *extra)
    return report.finish()


def wait_for_answer(url, running, options=(), seconds=20):
    """None once a GET of URL gets any HTTP status; else why not: the
    first of RUNNING, (name, process) pairs, that exited, or no answer
    within SECONDS."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for name, process in running:
            if process.poll() is not None:
                return f"{name} exited with {process.returncode}"
        status, _, _, _ = http_client.transfer(url, "GET", options=options, max_time=2)
        if status and status != "000":
            return None
        time.sleep(0.2)
    return f"no answer at {url}"


def mount(*arguments):
    subprocess.run(["mount", *map(str, arguments)], check=True, capture_output=True, text=True)


class Root:
    def __init__(self, tmp):
        base = Path(tmp) / "root"
        base.mkdir()
        mount("-t", "tmpfs", "-o", "mode=0755", "vorlune-root", base)
        self.path = base / "merged"
        self.path.mkdir()
        # The root's own / a mount, which a namespace made inside can make
        # read-only.
        mount("--bind", self.path, self.path)
        for entry in sorted(Path("/").iterdir()):
            target = self.path / entry.name
            if entry.is_symlink():
                target.symlink_to(os.readlink(entry))
            elif entry.name in OVERLAID and entry.is_dir():
                upper, work = base / "upper" / entry.name, base / "work" / entry.name
                upper.mkdir(parents=True)
                work.mkdir(parents=True)
                target.mkdir()
                mount("-t", "overlay", "overlay", "-o",
                      f"lowerdir={entry},upperdir={upper},workdir={work}", target)
        for name, how in [("dev", ["--rbind", "/dev"]), ("sys", ["--rbind", "/sys"]),
                          ("proc", ["-t", "proc", "proc"]), ("run", ["-t", "tmpfs", "run"]),
                          ("tmp", ["-t", "tmpfs", "tmp"])]:
            (self.path / name).mkdir(exist_ok=True)
            mount(*how, self.path / name)
        (self.path / "tmp").chmod(0o1777)
        (self.path / "run/lock").mkdir()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        # The test is the first process of its namespace: every other one
        # was started in the root.
        for entry in Path("/proc").iterdir():
            if entry.name.isdigit() and int(entry.name) != os.getpid():
                try:
                    os.kill(int(entry.name), signal.SIGKILL)
                except ProcessLookupError:
                    pass
        subprocess.run(["umount", "--recursive", "--lazy", str(self.path.parent)],
                       capture_output=True)

    def command(self, command, env=None):
        environment = {"PATH": PATH, "LANG": "C.UTF-8", **(env or {})}
        return ["chroot", str(self.path), "env", "-i",
                *[f"{k}={v}" for k, v in environment.items()], *map(str, command)]

    def run(self, command, env=None, timeout=120):
        return subprocess.run(self.command(command, env), capture_output=True, text=True,
                              timeout=timeout)

    def start(self, command, log, env=None):
        """Starts a command in the root, its output in LOG (a path of the
        machine's); the process namespace ends it with the test."""
        with open(log, "wb") as out:
            return subprocess.Popen(self.command(command, env), stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True)

    def file(self, path):
        """A path of the root, as the machine sees it."""
        return self.path / str(path).lstrip("/")

    def install(self, debs):
        """dpkg -i of the packages inside the root; (status, output)."""
        names = []
        for deb in debs:
            shutil.copy(deb, self.file("/tmp") / Path(deb).name)
            names.append(f"/tmp/{Path(deb).name}")
        done = self.run(["dpkg", "-i", *names], env={"DEBIAN_FRONTEND": "noninteractive"})
        return done.returncode, done.stdout + done.stderr

    def disable_foreign(self, folders, owners):
        """Removes each link of FOLDERS (enabled modules, configurations,
        sites) to a file that no package of OWNERS ships: what other
        packages enabled on this machine is not the stock server's. The
        names removed."""
        removed = []
        for folder in folders:
            for link in sorted(self.file(folder).glob("*")):
                if not link.is_symlink():
                    continue
                target = os.path.normpath(Path(folder) / os.readlink(link))
                owner = self.run(["dpkg-query", "-S", target]).stdout.split(":")[0]
                if owner not in owners:
                    link.unlink()
                    removed.append(f"{folder}/{link.name}")
        return removed

    def stock_conffiles(self, packages):
        """(package, path) of each configuration file of the packages that
        is not as the package shipped it, or is gone."""
        changed = []
        for package in packages:
            listing = self.run(["dpkg-query", "-W", "-f=${Conffiles}\n", package])
            for line in listing.stdout.splitlines():
                fields = line.split()
                if len(fields) < 2 or "obsolete" in fields[2:]:
                    continue
                path, md5 = fields[0], fields[1]
                file = self.file(path)
                if md5 == "newconffile":
                    continue
                if not file.is_file() or hashlib.md5(file.read_bytes()).hexdigest() != md5:
                    changed.append((package, path))
        return changed
