#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The units under systemd itself, with all of their sandbox: in a root
holding this machine's Debian system and the packages (installed_root.py),
a systemd of its own (the first process of a process namespace inside the
root) starts each unit as the device's would, and the server must answer
the page, the API and a find; as shipped, the TLS unit is skipped by its
condition, not failed. Only the units' dependencies are cut (a drop-in with
DefaultDependencies=no), so that this systemd starts nothing else of the
machine. It runs in a network namespace of its own (netns.py), where the
lighttpd units' vorlune-nftables.service loads the per-address bound; after
a change of port, restarting the server's unit alone moves the bound to
the new port.
Skipped on a machine that runs systemd itself, whose cgroups a
second one would share, and where this systemd cannot start."""

import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import harness
import installed_root
import machine
import netns
import service_units as units


SYSTEMD = "/usr/lib/systemd/systemd"
TARGET = "vorlune-test.target"
# systemd's cgroups are named after its units.
CGROUP_SUFFIXES = (".slice", ".scope", ".mount", ".service", ".socket", ".swap")


def cgroups():
    """Every folder of the cgroup file systems."""
    found = set()
    for top, folders, _ in os.walk("/sys/fs/cgroup"):
        found.update(os.path.join(top, f) for f in folders)
    return found


class Booted:
    """A systemd started in the root with TARGET, which wants UNITS."""

    def __init__(self, root, tmp, names):
        self.root, self.names, self.name = root, names, names[-1]
        root.file(f"/etc/systemd/system/{TARGET}").write_text(
            "[Unit]\nDefaultDependencies=no\n" + "".join(f"Wants={n}\nAfter={n}\n" for n in names))
        self.log = tmp / f"systemd-{self.name}.out"
        self.before = cgroups()
        self.process = root.start(["unshare", "--pid", "--fork", "--kill-child", "--mount-proc",
                                   "--propagation", "unchanged", SYSTEMD, "--system",
                                   f"--unit={TARGET}", "--log-target=console"],
                                  self.log, {"container": "vorlune-test"})

    def systemctl(self, *arguments):
        """systemctl's output, run in this systemd's own namespaces."""
        children = Path(f"/proc/{self.process.pid}/task/{self.process.pid}/children")
        pids = children.read_text().split() if children.exists() else []
        if not pids:
            return ""
        done = subprocess.run(["nsenter", "-t", pids[0], "-m", "-p", "-r", "-w",
                               "systemctl", "--no-pager", *arguments],
                              capture_output=True, text=True, timeout=30)
        return done.stdout.strip()

    def up(self, seconds=20):
        """Whether this systemd answers and has started its target's jobs."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and self.process.poll() is None:
            if self.root.file("/run/systemd/private").exists() and \
                    self.systemctl("show", "-P", "ActiveState", TARGET) == "active" and \
                    not self.systemctl("list-jobs", "--no-legend"):
                return True
            time.sleep(0.2)
        return False

    def output(self):
        return "\n".join(self.systemctl("status", name) for name in self.names)

    def stop(self):
        os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait(timeout=20)
        # What stopping the units would have removed: their runtime folders,
        # the simulated device's state among them.
        for folder in self.root.file("/run").glob("vorlune*"):
            shutil.rmtree(folder)
        # The cgroups it made, empty once its processes are gone.
        deadline = time.monotonic() + 10
        left = sorted((c for c in cgroups() - self.before if c.endswith(CGROUP_SUFFIXES)),
                      key=len, reverse=True)
        while left and time.monotonic() < deadline:
            for folder in list(left):
                try:
                    os.rmdir(folder)
                    left.remove(folder)
                except FileNotFoundError:
                    left.remove(folder)
                except OSError:
                    pass
            time.sleep(0.1)


def check(root, tmp, debs, report, source_dir):
    status, output = root.install(debs.values())
    if not report.check("the packages install into the root", [] if status == 0 else [output]):
        return
    units.install_nginx_files(root, source_dir)
    for name in ["vorlune-lighttpd.service", "vorlune-lighttpd-tls.service",
                 "vorlune-nginx.service", "vorlune-fcgiwrap.service", "vorlune-nftables.service"]:
        drop_in = root.file(f"/etc/systemd/system/{name}.d")
        drop_in.mkdir(parents=True)
        (drop_in / "no-dependencies.conf").write_text("[Unit]\nDefaultDependencies=no\n")

    # As shipped: the TLS unit waits for its settings.
    booted = Booted(root, tmp, ["vorlune-lighttpd-tls.service"])
    try:
        if not booted.up():
            harness.skip("this machine's systemd cannot start in a namespace here:\n"
                         + booted.log.read_text(errors="replace")[-2000:])
        shown = booted.systemctl("show", "-p", "ActiveState,Result,UnitFileState",
                                 "vorlune-lighttpd-tls.service")
        report.expect("as shipped, the TLS unit is enabled and skipped by its condition, not failed",
                      dict(line.split("=", 1) for line in shown.splitlines()),
                      {"ActiveState": "inactive", "Result": "exec-condition",
                       "UnitFileState": "enabled"})
    finally:
        booted.stop()

    secrets, credentials = units.tls_secrets(root, tmp, "www-data")
    for names, scheme in [(["vorlune-lighttpd.service"], "http"),
                          (["vorlune-lighttpd-tls.service"], "https"),
                          (["vorlune-nginx.service"], "http")]:
        port = machine.free_port()
        units.set_settings(root, {"VORLUNE_PORT": str(port),
                                  **(secrets if scheme == "https" else {})})
        booted = Booted(root, tmp, names)
        try:
            up = booted.up()
            states = [booted.systemctl("show", "-P", "ActiveState", n) for n in names]
            if report.check(f"{names[-1]}: started by systemd",
                            [] if up and states == ["active"] * len(names)
                            else [f"{states}\n{booted.output()}"]):
                options = ["-k", "-u", ":".join(credentials)] if scheme == "https" else []
                units.serves(report, [booted], scheme, port, options)
                rules = netns.table() or ""
                report.check(f"{names[-1]}: vorlune-nftables.service loaded the bound for its port",
                             [] if f"tcp dport {port} ct state new" in rules
                             else [f"table inet vorlune: {rules!r}\n"
                                   + booted.systemctl("status", "vorlune-nftables.service")])
                # A new port, and a restart of the server's unit alone, as
                # docs/deploying.md says: the bound moves with it.
                moved = machine.free_port()
                units.set_settings(root, {"VORLUNE_PORT": str(moved)})
                booted.systemctl("restart", names[-1])
                rules = netns.table() or ""
                report.check(f"{names[-1]}: restarted alone after a port change, the bound is on the "
                             "new port alone",
                             [] if f"tcp dport {moved} " in rules and f"dport {port} " not in rules
                             else [f"table inet vorlune: {rules!r}\n" + booted.output()])
        finally:
            booted.stop()


def main():
    args = installed_root.arguments(__doc__, source_dir=True)
    if Path("/run/systemd/system").is_dir():
        harness.skip("this machine runs systemd: a second one would share its cgroups")
    netns.own()
    need = installed_root.missing(("dpkg", "chroot", "unshare", "nsenter", "systemctl", "lighttpd",
                                   "nginx", "fcgiwrap", "openssl", "curl"),
                                  (SYSTEMD, "/usr/lib/lighttpd/mod_openssl.so"))
    return installed_root.check_installed(
        sys.argv, args, need, "systemd lighttpd lighttpd-mod-openssl nginx-light fcgiwrap openssl curl",
        check, args.source_dir)


if __name__ == "__main__":
    sys.exit(main())
