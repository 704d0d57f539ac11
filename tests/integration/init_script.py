#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Buildroot package's start script, S50vorlune, as BusyBox init runs
it (BusyBox's sh and start-stop-daemon): start, restart and stop lighttpd
with each of lighttpd's configurations, the settings from a file in place
of /etc/default/vorlune (VORLUNE_SETTINGS: the packages' example with this
machine's settings added), the server answering the program's request
while it runs and gone once stopped, the state folder made, the per-address
bound in the kernel (table inet vorlune, for the port) loaded while it runs
and removed once stopped, in a network namespace of the test's own (netns.py;
skipped without root or nftables); a start that cannot be made (a
setting missing or not of its form, the TLS configuration without its
certificate, no settings file) fails, saying which on standard error (the
console) and, line for line, to logger (the system log: a stand-in on PATH
records its calls), and leaves nothing running and no bound loaded; without
a logger the console still says it. shellcheck finds nothing in the
script."""

import argparse
import os
import pwd
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import harness
import http_client
import machine
import netns
import places

SCRIPT = places.INTEGRATION / "buildroot/package/vorlune-cgi/S50vorlune"
DEFAULTS = places.DEPLOY / "default/vorlune"     # installed as /etc/default/vorlune
ANSWERED = harness.case("get_supported_versions: the bare method")
# The applets a BusyBox image runs the script with.
APPLETS = ["start-stop-daemon", "cat", "rm", "sleep", "mkdir", "chown", "chmod"]


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def read_pid(path):
    try:
        return int(path.read_text().strip())
    except (OSError, ValueError):
        return None


def alive(pid):
    if pid is None:
        return False
    try:
        os.kill(pid, 0)
        return Path(f"/proc/{pid}/stat").read_text().split(") ")[-1][0] != "Z"
    except OSError:
        return False


class Device:
    """A folder laid out as a device's: the program, a state folder, the
    settings file the script reads and its pid file."""

    def __init__(self, tmp, binary, lib_dir, busybox):
        self.tmp = tmp
        tmp.chmod(0o711)
        self.bin = tmp / "bin"
        self.bin.mkdir()
        for applet in APPLETS:
            (self.bin / applet).symlink_to(busybox)
        self.busybox = busybox
        # A stand-in for BusyBox's logger: one line of its arguments a call.
        self.logged = tmp / "logged"
        (self.bin / "logger").write_text(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{self.logged}"\n')
        (self.bin / "logger").chmod(0o755)
        # BusyBox's applets alone, without its logger (nor the machine's).
        self.bare_bin = tmp / "bare-bin"
        self.bare_bin.mkdir()
        listed = subprocess.run([busybox, "--list"], capture_output=True, text=True).stdout.split()
        for applet in set(listed) - {"logger"}:
            (self.bare_bin / applet).symlink_to(busybox)
        cgi = tmp / "libexec"
        cgi.mkdir(mode=0o755)
        shutil.copy(binary, cgi / "vorlune.cgi")
        (cgi / "vorlune.cgi").chmod(0o755)
        # Left for the script to make, as in /run after a boot.
        self.state = tmp / "run/state"
        self.secrets = tmp / "secrets"
        self.secrets.mkdir(mode=0o755)
        if os.geteuid() == 0:
            entry = pwd.getpwnam("www-data")
            self.uid, self.gid, user = entry.pw_uid, entry.pw_gid, "www-data"
        else:
            self.uid, self.gid = os.getuid(), os.getgid()
            user = pwd.getpwuid(self.uid).pw_name
        self.pid_file = tmp / "vorlune.pid"
        self.settings_file = tmp / "vorlune.settings"
        self.port = machine.free_port()
        self.settings = {
            "LIGHTTPD": machine.program("lighttpd"),
            "PIDFILE": str(self.pid_file),
            "VORLUNE_HOST": "127.0.0.1",
            "VORLUNE_PORT": str(self.port),
            "VORLUNE_USER": user,
            "VORLUNE_DOCROOT": str(places.PAGE_DIR),
            "VORLUNE_CGI_DIR": str(cgi),
            "VORLUNE_LIB_DIR": str(Path(lib_dir).resolve()),
            "VORLUNE_STATE_DIR": str(self.state),
            "VORLUNE_NAMES": "127.0.0.1 localhost",
        }

    def configure(self, config, leave_out=(), values=None):
        """Writes the settings file for lighttpd's configuration CONFIG:
        the packages' example with this device's settings after it, those
        named in LEAVE_OUT empty, those of VALUES so; gives curl's options."""
        settings = {**self.settings, "VORLUNE_CONFIG": str(places.DEPLOY / "lighttpd" / config)}
        options = []
        if config == "vorlune-tls.conf":
            ca = machine.make_certificate(self.secrets)
            user, password = "admin", f"pw-{random.getrandbits(64):x}"
            hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password,
                                    capture_output=True, text=True, check=True).stdout.strip()
            passwords = self.secrets / "passwords"
            passwords.write_text(f"{user}:{hashed}\n")
            passwords.chmod(0o640)
            os.chown(passwords, 0 if os.geteuid() == 0 else self.uid, self.gid)
            settings["VORLUNE_CERTIFICATE"] = str(self.secrets / "server.pem")
            settings["VORLUNE_PASSWORDS"] = str(passwords)
            options = ["--cacert", str(ca), "-u", f"{user}:{password}"]
        self.scheme = "https" if options else "http"
        settings.update({name: "" for name in leave_out})
        settings.update(values or {})
        # The file's form: NAME=value lines, a value with blanks in double
        # quotes, as the systemd units' EnvironmentFile reads it too.
        self.settings_file.write_text(DEFAULTS.read_text() + "\n# this device's\n" + "".join(
            f'{name}="{value}"\n' if " " in value else f"{name}={value}\n"
            for name, value in settings.items()))
        return options

    def script(self, action, settings=None, path=None):
        """(exit status, standard output, standard error) of `S50vorlune
        ACTION`, run by BusyBox's sh with init's bare environment."""
        env = {"PATH": path or f"{self.bin}:/usr/sbin:/usr/bin:/sbin:/bin",
               "VORLUNE_SETTINGS": str(settings or self.settings_file)}
        done = subprocess.run([self.busybox, "sh", str(SCRIPT), action], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout.strip(), done.stderr.strip()

    def answer(self, options):
        url = f"{self.scheme}://127.0.0.1:{self.port}/cgi-bin/vorlune.cgi"
        status, message, fields, body = http_client.transfer(url, body=ANSWERED.body,
                                                         options=options, max_time=10)
        return status, body

    def clean_up(self):
        pid = read_pid(self.pid_file)
        if pid and alive(pid):
            os.kill(pid, signal.SIGKILL)


def reap(pid):
    """Reaps lighttpd once it ends: start-stop-daemon leaves it to us (a
    subreaper), as the init of a container may not; the script's stop
    waits for it to be gone."""
    def wait():
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass
    if pid:
        threading.Thread(target=wait, daemon=True).start()


def wait_until(condition, seconds=10):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def lifecycle(device, config, report):
    options = device.configure(config)
    expected = ANSWERED.stdout.split(b"\n\n", 1)[1]
    name = f"{config}:"

    report.expect(f"{name} start says OK", device.script("start"), (0, "Starting vorlune: OK", ""))
    first = read_pid(device.pid_file)
    reap(first)
    up = wait_until(lambda: listening(device.port))
    report.check(f"{name} the pid file names the running lighttpd",
                 [] if first and alive(first) and up and
                 os.readlink(f"/proc/{first}/exe") == device.settings["LIGHTTPD"]
                 else [f"pid file {first}, listening {up}"])
    report.expect(f"{name} the server answers the program's request", device.answer(options),
                  ("200", expected))
    rules = netns.table() or ""
    report.check(f"{name} the per-address bound is loaded for the port",
                 [] if f"tcp dport {device.port} ct state new" in rules else [f"table inet vorlune: {rules!r}"])
    made = device.state.stat() if device.state.is_dir() else None
    report.check(f"{name} the state folder is made for the server's user, 0700",
                 [] if made and (made.st_uid, made.st_gid, made.st_mode & 0o777)
                 == (device.uid, device.gid, 0o700) else [f"{made}"])

    report.expect(f"{name} restart stops and starts", device.script("restart"),
                  (0, "Stopping vorlune: OK\nStarting vorlune: OK", ""))
    second = read_pid(device.pid_file)
    reap(second)
    wait_until(lambda: listening(device.port))
    report.check(f"{name} after restart another lighttpd answers",
                 [] if second and second != first and not alive(first) and
                 device.answer(options) == ("200", expected)
                 else [f"pids {first} then {second}, first alive {alive(first)}"])

    report.expect(f"{name} stop says OK", device.script("stop"), (0, "Stopping vorlune: OK", ""))
    report.check(f"{name} stopped: no process, no pid file, nothing listens",
                 [] if not alive(second) and not device.pid_file.exists()
                 and not listening(device.port)
                 else [f"alive {alive(second)}, pid file {device.pid_file.exists()}"])
    report.check(f"{name} stopped: the per-address bound is removed",
                 [] if netns.table() is None else ["table inet vorlune is still there"])
    report.expect(f"{name} stopping a stopped server fails", device.script("stop"),
                  (1, "Stopping vorlune: FAIL", ""))


OTHER = "nobody"


def link_refused(device):
    """The other user makes the state folder, in a folder all may write (not
    sticky, so that the system's own guard of links in /tmp does not come
    in), a link to a folder of root's: the start fails, naming the setting,
    and root's folder keeps its owner and mode."""
    shared = device.tmp / "shared"
    shared.mkdir()
    shared.chmod(0o777)
    roots = device.tmp / "roots"
    roots.mkdir(mode=0o700)
    if not harness.as_user(OTHER, os.symlink, roots, shared / "state"):
        return ["the other user could not make the link"]
    device.settings["VORLUNE_STATE_DIR"] = str(shared / "state")
    device.configure("vorlune.conf")
    before = harness.snapshot(device.tmp / "roots"), os.stat(roots)
    status, said, why = device.script("start")
    after = harness.snapshot(device.tmp / "roots"), os.stat(roots)
    problems = [] if (status, said) == (1, "Starting vorlune: FAIL") and "VORLUNE_STATE_DIR" in why \
        and not device.pid_file.exists() else [f"{status}: {said}\n{why}"]
    if (before[0], before[1].st_uid, before[1].st_mode) != (after[0], after[1].st_uid, after[1].st_mode):
        problems.append("root's folder changed")
    return problems


def failures(device):
    """(name, how the settings are written, what the message must name,
    the run's settings file): starts that must fail, saying why."""
    tls, plain = "vorlune-tls.conf", "vorlune.conf"
    return [
        ("the TLS configuration without its certificate",
         lambda: device.configure(tls, leave_out=["VORLUNE_CERTIFICATE"]),
         "lighttpd: the setting VORLUNE_CERTIFICATE is missing or empty", None),
        ("the TLS configuration with a certificate that is not there",
         lambda: device.configure(tls, values={"VORLUNE_CERTIFICATE": str(device.tmp / "none.pem")}),
         "lighttpd: the setting VORLUNE_CERTIFICATE must be", None),
        ("a setting left empty",
         lambda: device.configure(plain, leave_out=["VORLUNE_HOST"]),
         "the setting VORLUNE_HOST is missing or empty", None),
        ("a port that is no number",
         lambda: device.configure(plain, values={"VORLUNE_PORT": "http"}),
         "nftables.sh: the setting VORLUNE_PORT must be a port number from 1 to 65535", None),
        ("no settings file",
         lambda: device.configure(plain),
         f"vorlune: there is no settings file {device.tmp / 'absent'}", device.tmp / "absent"),
    ]


def failed_start(device, named, settings=None, path=None, logged=True):
    """What is wrong with a start that must fail, saying NAMED on standard
    error and (LOGGED) to the logger, line for line, tagged; nothing running
    after it, no bound loaded."""
    device.logged.unlink(missing_ok=True)
    status, said, why = device.script("start", settings, path)
    problems = [] if (status, said) == (1, "Starting vorlune: FAIL") and named in why \
        else [f"{status}: {said}\n{why}"]
    if not why.endswith(f"vorlune: not started; its settings are read from "
                        f"{settings or device.settings_file}"):
        problems.append(f"standard error does not end with where the settings come from:\n{why}")
    calls = device.logged.read_text().splitlines() if device.logged.exists() else []
    wanted = [f"-t vorlune -p daemon.err -- {line}" for line in why.splitlines()] if logged else []
    if calls != wanted:
        problems.append(f"logger was called {calls!r}, not {wanted!r}")
    if device.pid_file.exists() or listening(device.port):
        problems.append("the server runs")
    if netns.table() is not None:
        problems.append("table inet vorlune is loaded")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--device-dir", required=True)
    args = parser.parse_args()
    busybox = shutil.which("busybox")
    missing = [tool for tool in ["busybox", "shellcheck", "openssl", "curl"] if not shutil.which(tool)]
    try:
        machine.program("lighttpd")
    except RuntimeError:
        missing.append("lighttpd")
    if busybox and subprocess.run([busybox, "start-stop-daemon", "--help"],
                                  capture_output=True).returncode not in (0, 1):
        missing.append("BusyBox's start-stop-daemon")
    if missing:
        harness.skip(f"needs {', '.join(missing)} (./dev test installs them)")

    netns.own()
    machine.become_subreaper()
    report = harness.Report()
    linted = subprocess.run(["shellcheck", str(SCRIPT)], capture_output=True, text=True)
    report.check("shellcheck finds nothing", [] if linted.returncode == 0 else [linted.stdout])
    with tempfile.TemporaryDirectory(prefix="vorlune-init-") as tmp:
        device = Device(Path(tmp), args.binary, args.device_dir, busybox)
        try:
            for config in ["vorlune.conf", "vorlune-tls.conf"]:
                lifecycle(device, config, report)
            # A setting left out: lighttpd's check names it, nothing starts.
            device.configure("vorlune.conf", leave_out=["VORLUNE_STATE_DIR"])
            status, said, why = device.script("start")
            report.check("a missing setting fails the start, named, and starts nothing",
                         [] if (status, said) == (1, "Starting vorlune: FAIL")
                         and "the setting VORLUNE_STATE_DIR is missing" in why
                         and not device.pid_file.exists() and not listening(device.port)
                         else [f"{status}: {said}\n{why}"])
            for name, configure, named, settings in failures(device):
                configure()
                report.check(f"{name}: the start fails, saying so on the console and to "
                             "the system log", failed_start(device, named, settings))
            # No logger at all (BusyBox built without it): the console alone.
            device.configure("vorlune.conf", leave_out=["VORLUNE_HOST"])
            report.check("without a logger the console still says which setting",
                         failed_start(device, "the setting VORLUNE_HOST is missing or empty",
                                      path=str(device.bare_bin) + ":/usr/sbin:/sbin",
                                      logged=False))
            if os.geteuid() == 0 and harness.other_user_exists(OTHER):
                report.check("a state folder that is another user's link is refused, "
                             "and the folder it points at stays as it was", link_refused(device))
            else:
                print(f"SKIP the state folder as another user's link: needs root and the user {OTHER}")
        finally:
            device.clean_up()
    return report.finish()


if __name__ == "__main__":
    raise SystemExit(main())
