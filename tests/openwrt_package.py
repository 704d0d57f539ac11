#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The OpenWrt package (integration/openwrt/vorlune-cgi) as an OpenWrt
user meets it:
- its Makefile names a maintainer, a description and its dependencies:
  the C library, Jansson and the device's library, and no web server;
- its uci-defaults script, run by BusyBox's shell and grep as on the
  device, with a stand-in for uci: it raises a short script timeout of
  uhttpd's instance and leaves a long one; it adds a realm entry asking
  for root's password for /cgi-bin/vorlune.cgi and for /vorlune/, once
  however often it runs; an entry of the image's own for a path, in use
  or commented out, stands; it changes nothing else of uhttpd's and
  nothing of LuCI's; shellcheck finds nothing in it.
(integration_builds builds the package's CMake options and checks what
they install.)"""

import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import harness
import machine

PACKAGE = Path(__file__).resolve().parents[1] / "integration/openwrt/vorlune-cgi"
DEFAULTS = PACKAGE / "files/vorlune-cgi.defaults"
WEB_SERVERS = {"uhttpd", "lighttpd", "nginx", "nginx-ssl", "apache", "busybox", "mini_httpd",
               "px5g", "luci", "luci-light", "uhttpd-mod-ubus"}
OURS = ["/cgi-bin/vorlune.cgi:root:$p$root", "/vorlune/:root:$p$root"]

# uci as far as the script uses it: get, set and commit, on a file of
# key=value lines; every call is logged.
UCI = """#!/bin/sh
echo "uci $*" >> "$UCI_LOG"
[ "$1" = -q ] && shift
case "$1" in
    get) sed -n "s|^$2=||p" "$UCI_STATE" | grep . ;;
    set) key=${2%%=*}; grep -v "^$key=" "$UCI_STATE" > "$UCI_STATE.new";
         echo "$2" >> "$UCI_STATE.new"; mv "$UCI_STATE.new" "$UCI_STATE" ;;
    commit) ;;
    *) exit 1 ;;
esac
"""


def makefile_problems():
    text = (PACKAGE / "Makefile").read_text().replace("\\\n", " ")
    problems = []
    depends = re.findall(r"^\s*DEPENDS:=(.*)$", text, re.M)
    words = depends[0].split() if len(depends) == 1 else []
    if not words:
        problems.append(f"DEPENDS given {len(depends)} times")
    names = {w.lstrip("+@") for w in words}
    if "libc" not in names or "jansson" not in names:
        problems.append(f"DEPENDS {words}: not +libc and +jansson")
    if not names - {"libc", "jansson"}:
        problems.append(f"DEPENDS {words}: no device library")
    servers_named = sorted(n for n in names if n in WEB_SERVERS or n.startswith(("uhttpd",
                                                                               "lighttpd")))
    if servers_named:
        problems.append(f"DEPENDS names web servers: {servers_named}")
    if not re.search(r"^PKG_MAINTAINER:=\S.*<\S+@\S+>$", text, re.M):
        problems.append("no PKG_MAINTAINER with an address")
    description = re.search(r"^define Package/vorlune-cgi/description\n(.*?)^endef$", text,
                            re.M | re.S)
    if not description or not description.group(1).strip():
        problems.append("no description")
    if "./files/vorlune-cgi.defaults $(1)/etc/uci-defaults/" not in text:
        problems.append("the uci-defaults script is not installed into /etc/uci-defaults")
    return problems


class Device:
    """A folder standing for the device: uhttpd's settings, its httpd.conf,
    the stand-in uci and BusyBox's applets first on the PATH."""

    def __init__(self, tmp, busybox, settings, conf_lines=None):
        self.tmp = Path(tmp)
        self.bin = self.tmp / "bin"
        self.bin.mkdir()
        for applet in ("sh", "grep", "sed", "mv", "cat"):
            (self.bin / applet).symlink_to(busybox)
        (self.bin / "uci").write_text(UCI)
        (self.bin / "uci").chmod(0o755)
        # uhttpd is not running (the first boot): nothing to restart.
        (self.bin / "pidof").write_text("#!/bin/sh\nexit 1\n")
        (self.bin / "pidof").chmod(0o755)
        self.conf = self.tmp / "httpd.conf"
        self.state = self.tmp / "uci-state"
        self.log = self.tmp / "uci-log"
        self.state.write_text("".join(f"{k}={v}\n" for k, v in
                                      {**settings, "uhttpd.main.config": self.conf}.items()))
        if conf_lines is not None:
            self.conf.write_text("".join(line + "\n" for line in conf_lines))

    def run(self):
        env = {"PATH": str(self.bin), "UCI_STATE": str(self.state), "UCI_LOG": str(self.log)}
        return subprocess.run([str(self.bin / "sh"), str(DEFAULTS)], env=env, cwd=self.tmp,
                              capture_output=True, text=True, timeout=30)

    def settings(self):
        return dict(line.split("=", 1) for line in self.state.read_text().splitlines())

    def lines(self):
        return self.conf.read_text().splitlines() if self.conf.exists() else None

    def calls(self):
        return self.log.read_text().splitlines() if self.log.exists() else []


# (what, uhttpd.main settings, httpd.conf's lines or None for no file,
#  times run, expected script_timeout, expected httpd.conf)
CASES = [
    ("a stock device: timeout 60 stays, both entries added to a new httpd.conf",
     {"uhttpd.main.script_timeout": "60"}, None, 1, "60", OURS),
    ("a timeout of 30 is raised to 40", {"uhttpd.main.script_timeout": "30"}, [], 1, "40", OURS),
    ("no timeout set: uhttpd's default stays", {}, [], 1, None, OURS),
    ("run again: the entries are not added twice", {"uhttpd.main.script_timeout": "60"}, None,
     2, "60", OURS),
    ("another account for the API stands; the page's entry added",
     {"uhttpd.main.script_timeout": "60"},
     ["/cgi-bin/luci:root:$p$root", "/cgi-bin/vorlune.cgi:admin:$p$admin"], 1, "60",
     ["/cgi-bin/luci:root:$p$root", "/cgi-bin/vorlune.cgi:admin:$p$admin",
      "/vorlune/:root:$p$root"]),
    ("entries commented out: opted out, nothing added", {"uhttpd.main.script_timeout": "60"},
     ["#/cgi-bin/vorlune.cgi:root:$p$root", "#/vorlune/:root:$p$root"], 1, "60",
     ["#/cgi-bin/vorlune.cgi:root:$p$root", "#/vorlune/:root:$p$root"]),
]


def defaults_problems(busybox, case):
    what, settings, conf_lines, times, timeout, expected = case
    with tempfile.TemporaryDirectory(prefix="vorlune-openwrt-") as tmp:
        device = Device(tmp, busybox, settings, conf_lines)
        problems = []
        for _ in range(times):
            done = device.run()
            if done.returncode != 0 or done.stdout or done.stderr:
                problems.append(f"status {done.returncode}, stdout {done.stdout!r}, "
                                f"stderr {done.stderr!r}")
        if device.settings().get("uhttpd.main.script_timeout") != timeout:
            problems.append(f"script_timeout {device.settings().get('uhttpd.main.script_timeout')}"
                            f", expected {timeout}")
        if device.lines() != expected:
            problems.append(f"httpd.conf {device.lines()}, expected {expected}")
        touched = [c for c in device.calls()
                   if not re.fullmatch(r"uci (-q get uhttpd\.main\.(script_timeout|config)|"
                                       r"set uhttpd\.main\.script_timeout=\d+|commit uhttpd)", c)]
        if touched:
            problems.append(f"uci calls beside uhttpd's script timeout: {touched}")
        changed = timeout != settings.get("uhttpd.main.script_timeout")
        if changed != ("uci commit uhttpd" in device.calls()):
            problems.append(f"commit {'missing' if changed else 'without a change'}: "
                            f"{device.calls()}")
        return problems


def main():
    busybox = machine.find_program("busybox")
    shellcheck = shutil.which("shellcheck")
    if busybox is None or shellcheck is None:
        harness.skip("busybox and shellcheck are needed (./dev test installs them): the "
                     "uci-defaults script runs under BusyBox's shell, as on the device")
    report = harness.Report()
    report.check("Makefile: maintainer, description, the C library, Jansson and the device's "
                 "library, no web server, the uci-defaults script installed", makefile_problems())
    linted = subprocess.run([shellcheck, "-s", "sh", str(DEFAULTS)], capture_output=True,
                            text=True)
    report.check("uci-defaults: shellcheck finds nothing",
                 [] if linted.returncode == 0 else [linted.stdout])
    for case in CASES:
        report.check(f"uci-defaults: {case[0]}", defaults_problems(busybox, case))
    return report.finish()


if __name__ == "__main__":
    raise SystemExit(main())
