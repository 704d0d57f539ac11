#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The service package as a Debian user gets it: dpkg installs the packages
into a root holding this machine's Debian lighttpd (installed_root.py);
the package must enable the TLS unit and only it, and its settings file
must mean the same to systemd and to a shell. Then each unit runs as
systemd would run it, without a systemd: its settings from
/etc/default/vorlune, its runtime folder made, its ExecCondition,
ExecStartPre and ExecStart command lines as systemd expands them, those
without "+" with the unit's bounding set of capabilities, no new
privileges, and the system read-only but for its runtime folders. As
shipped, the TLS unit's condition refuses, naming the settings it waits
for; with them given (and, for every unit, a free port), each unit's server
must answer the page and the API, and start a find on the simulated
device. It runs in a network namespace of its own, where the server units
load the kernel's per-address bound."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import http_client
import installed_root
import machine
from service_units import (SETTINGS, UNITS, Service, environment_file, install_nginx_files, serves,
                           set_settings, tls_secrets)


WANTS = "/etc/systemd/system/multi-user.target.wants"
# Debian's own lighttpd.service serves /var/www/html on port 80: masked
# while the package is installed, given back when it is removed.
STOCK_MASK = "/etc/systemd/system/lighttpd.service"
ENABLED = {"vorlune-lighttpd-tls.service"}
# The settings the TLS unit waits for.
TLS_SETTINGS = ["VORLUNE_CERTIFICATE", "VORLUNE_PASSWORDS"]


def shell_reading(root):
    """The VORLUNE_ settings as a shell that sources the file sees them."""
    done = root.run(["sh", "-c", f"set -a; . {SETTINGS}; env"])
    return {k: v for k, _, v in (line.partition("=") for line in done.stdout.splitlines())
            if k.startswith("VORLUNE_")}


def check(root, tmp, debs, report, source_dir):
    status, output = root.install(debs.values())
    if not report.check("the packages install into the root", [] if status == 0 else [output]):
        return
    wants = root.file(WANTS)
    enabled = {p.name for p in wants.iterdir()} if wants.is_dir() else set()
    ours = {name for name in enabled if name.startswith("vorlune")}
    report.expect("the package enables the TLS unit only", ours, ENABLED)
    for name in ours:
        # deb-systemd-helper may link to /lib/systemd/system, the same folder
        # on a merged /usr.
        report.expect(f"{name} is enabled as the package's unit",
                      root.file((wants / name).readlink()).resolve(),
                      root.file(f"{UNITS}/{name}").resolve())
    stock = root.file(STOCK_MASK)
    report.expect("Debian's lighttpd.service is masked while the package is installed",
                  os.readlink(stock) if stock.is_symlink() else None, "/dev/null")
    install_nginx_files(root, source_dir)
    units = sorted(p.name for p in root.file(UNITS).glob("vorlune*.service"))
    verified = root.run(["systemd-analyze", "verify", *[f"{UNITS}/{u}" for u in units]])
    report.check("systemd-analyze verify: the installed units", [] if verified.returncode == 0
                 and not (verified.stdout + verified.stderr).strip()
                 else [verified.stdout + verified.stderr])

    shipped = environment_file(root.file(SETTINGS).read_text())
    report.expect("systemd and a shell read the same settings", shell_reading(root),
                  {k: v for k, v in shipped.items() if k.startswith("VORLUNE_")})
    tls = Service(root, tmp, "vorlune-lighttpd-tls.service")
    status, said = tls.condition()
    report.check("as shipped, the TLS unit waits for its settings, naming them",
                 [] if status == 1 and TLS_SETTINGS[0] in said and SETTINGS in said
                 else [f"condition: {status} {said!r}"])

    secrets, credentials = tls_secrets(root, tmp, shipped["VORLUNE_USER"])
    for names, scheme in [(["vorlune-lighttpd.service"], "http"),
                          (["vorlune-lighttpd-tls.service"], "https"),
                          (["vorlune-fcgiwrap.service", "vorlune-nginx.service"], "http")]:
        port = machine.free_port()
        set_settings(root, {"VORLUNE_PORT": str(port), **(secrets if scheme == "https" else {})})
        started = []
        try:
            for name in names:
                service = Service(root, tmp, name)
                status, said = service.condition()
                if not report.check(f"{name}: its condition passes with the settings given",
                                    [] if status == 0 else [f"{status} {said}"]):
                    break
                problem = service.start()
                started.append(service)
                if not report.check(f"{name}: starts", [problem] if problem else []):
                    break
            else:
                options = ["-k", "-u", ":".join(credentials)] if scheme == "https" else []
                serves(report, started, scheme, port, options)
                if scheme == "https":
                    # GETs: a POST refused before its body is read ends
                    # in a reset HTTP/2 stream, which curl reports instead.
                    refused = [http_client.transfer(f"https://127.0.0.1:{port}{path}", "GET",
                                                options=["-k"])[:2]
                               for path in ("/", "/cgi-bin/vorlune.cgi")]
                    report.expect(f"{name}: no password, no answer", refused, [("401", "")] * 2)
        finally:
            for service in reversed(started):
                service.stop()

    removed = root.run(["dpkg", "-r", "vorlune-lighttpd"])
    report.check("removed, the package gives Debian's lighttpd.service back, unmasked",
                 [removed.stdout + removed.stderr] if removed.returncode != 0 else
                 [f"{STOCK_MASK} is still there"] if stock.is_symlink() or stock.exists() else [])


def main():
    args = installed_root.arguments(__doc__, source_dir=True)
    need = installed_root.missing(("dpkg", "chroot", "lighttpd", "nginx", "fcgiwrap", "setpriv",
                                   "openssl", "curl", "systemd-analyze", "deb-systemd-helper", "nft",
                                   "ip"))
    need += [package for module, package in (("mod_openssl", "lighttpd-mod-openssl"),
                                             ("mod_magnet", "lighttpd-modules-lua"))
             if not Path(f"/usr/lib/lighttpd/{module}.so").exists()]
    if not need:
        # In a network namespace of its own, its loopback up: each server
        # unit loads the kernel's per-address bound (as root, "+"), which
        # must not reach the machine's own ruleset.
        installed_root.enter(sys.argv, network=True)
        subprocess.run([shutil.which("ip", path=installed_root.PATH), "link", "set", "lo", "up"],
                       check=True)
    return installed_root.check_installed(
        sys.argv, args, need, "lighttpd lighttpd-mod-openssl lighttpd-modules-lua nginx-light fcgiwrap "
        "openssl curl systemd nftables iproute2", check, args.source_dir)


if __name__ == "__main__":
    sys.exit(main())
