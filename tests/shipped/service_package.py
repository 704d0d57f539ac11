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
device."""

import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import harness
import http_client
import installed_root
import machine


ANSWERED = harness.case("get_supported_versions: the bare method")
FOUND = harness.case("device_results: find: a small positive result is success")
UNITS = "/usr/lib/systemd/system"
SETTINGS = "/etc/default/vorlune"
WANTS = "/etc/systemd/system/multi-user.target.wants"
ENABLED = {"vorlune-lighttpd-tls.service"}
# nginx's units, their files and where the units look for them.
NGINX_FILES = {"deploy/systemd/vorlune-nginx.service": f"{UNITS}/vorlune-nginx.service",
               "deploy/systemd/vorlune-fcgiwrap.service": f"{UNITS}/vorlune-fcgiwrap.service",
               "deploy/nginx/vorlune.conf": "/etc/vorlune/nginx/vorlune.conf",
               "deploy/nginx/fcgiwrap.sh": "/etc/vorlune/nginx/fcgiwrap.sh",
               "deploy/fill-in.sh": "/etc/vorlune/fill-in.sh",
               "deploy/settings.sh": "/etc/vorlune/settings.sh"}
# The settings the TLS unit waits for.
TLS_SETTINGS = ["VORLUNE_CERTIFICATE", "VORLUNE_PASSWORDS"]


def unit_file(text):
    """{(section, key): [values]} of a unit file, a key given again
    adding a value."""
    entries, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        entries.setdefault((section, key.strip()), []).append(value.strip())
    return entries


def environment_file(text):
    """The NAME=value lines of an EnvironmentFile, as systemd reads them:
    comments and blank lines left out, one pair of quotes taken off."""
    settings = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        name, _, value = line.partition("=")
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
            value = value[1:-1]
        settings[name.strip()] = value
    return settings


def command_line(value, env):
    """(prefixes, words) of an Exec line as systemd runs it: split on blanks
    outside quotes, a word that is only $NAME split into the words of its
    value, ${NAME} within a word replaced by it, $$ a dollar sign."""
    prefixes = re.match(r"[-+@:!]*", value).group(0)
    words = []
    for word in shlex.split(value[len(prefixes):]):
        alone = re.fullmatch(r"\$(\w+)", word)
        if alone:
            words += env.get(alone.group(1), "").split()
        else:
            words.append(re.sub(r"\$\$|\$\{(\w+)\}",
                                lambda m: "$" if m.group(0) == "$$" else env.get(m.group(1), ""),
                                word))
    return prefixes, words


# ProtectSystem=strict and PrivateTmp= as a shell in a mount namespace of
# its own makes them: the system read-only but for the runtime folders given
# as arguments, fresh temporary folders; then the command.
PROTECT = """set -e
for folder in / /usr /etc /var /opt /run; do
    if mountpoint -q "$folder"; then mount -o remount,bind,ro "$folder"; fi
done
while [ "$1" != -- ]; do
    mount --bind "$1" "$1"; mount -o remount,bind,rw "$1"; shift
done
shift
mount -t tmpfs tmpfs /tmp; mount -t tmpfs tmpfs /var/tmp
exec "$@"
"""


def sandbox(unit):
    """The arguments that run a command as the unit's sandbox would: its
    system read-only but for its runtime folders (ProtectSystem=strict, the
    only form the units use, and PrivateTmp=), then setpriv for its
    CapabilityBoundingSet and NoNewPrivileges."""
    service = {key: values[-1] for (section, key), values in unit.items() if section == "Service"}
    arguments = []
    if service.get("ProtectSystem") == "strict":
        folders = [f"/run/{f}" for f in " ".join(unit.get(("Service", "RuntimeDirectory"), [])).split()]
        arguments = ["unshare", "--mount", "--propagation", "private", "sh", "-c", PROTECT,
                     "protect", *folders, "--"]
    capabilities = " ".join(unit.get(("Service", "CapabilityBoundingSet"), [])).split()
    arguments += ["setpriv", "--bounding-set=-all" + "".join(
        f",+{c.lower().removeprefix('cap_')}" for c in capabilities)]
    if service.get("NoNewPrivileges") == "yes":
        arguments.append("--no-new-privs")
    return arguments


def shell_reading(root):
    """The VORLUNE_ settings as a shell that sources the file sees them."""
    done = root.run(["sh", "-c", f"set -a; . {SETTINGS}; env"])
    return {k: v for k, _, v in (line.partition("=") for line in done.stdout.splitlines())
            if k.startswith("VORLUNE_")}


class Service:
    """One unit run as systemd would run it, in the root."""

    def __init__(self, root, tmp, name):
        self.root, self.tmp, self.name = root, tmp, name
        self.unit = unit_file(root.file(f"{UNITS}/{name}").read_text())
        self.process = None
        self.log = tmp / f"{name}.out"

    def environment(self):
        files = self.unit.get(("Service", "EnvironmentFile"), [])
        env = {}
        for path in files:
            env.update(environment_file(self.root.file(path.lstrip("-")).read_text()))
        return env

    def lines(self, key):
        env = self.environment()
        return env, [command_line(v, env) for v in self.unit.get(("Service", key), [])]

    def condition(self):
        """(status, output) of the ExecCondition lines, the first that
        fails; (0, "") when they all pass or there are none."""
        env, lines = self.lines("ExecCondition")
        for _, words in lines:
            done = self.root.run(words, env)
            if done.returncode != 0:
                return done.returncode, done.stdout + done.stderr
        return 0, ""

    def start(self):
        """Runtime folders, ExecStartPre, then ExecStart in the background;
        a problem, or None."""
        for folder in " ".join(self.unit.get(("Service", "RuntimeDirectory"), [])).split():
            self.root.file(f"/run/{folder}").mkdir(mode=0o755, exist_ok=True)
        env, before = self.lines("ExecStartPre")
        for prefixes, words in before:
            done = self.root.run(words if "+" in prefixes else sandbox(self.unit) + words, env)
            if done.returncode != 0 and "-" not in prefixes:
                return f"ExecStartPre {words}: {done.returncode} {done.stdout}{done.stderr}"
        env, (start,) = self.lines("ExecStart")
        self.process = self.root.start(sandbox(self.unit) + start[1], self.log, env)
        return None

    def stop(self):
        if self.process and self.process.poll() is None:
            os.killpg(self.process.pid, 15)
            self.process.wait(timeout=20)
        for folder in " ".join(self.unit.get(("Service", "RuntimeDirectory"), [])).split():
            shutil.rmtree(self.root.file(f"/run/{folder}"), ignore_errors=True)

    def output(self):
        return self.log.read_text(errors="replace")[-3000:] if self.log.exists() else ""


def install_nginx_files(root, source_dir):
    """The package holds lighttpd's units; nginx's pair goes in as a
    firmware recipe would put it, with the files its units name."""
    for source, path in NGINX_FILES.items():
        root.file(path).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source_dir / source, root.file(path))


def set_settings(root, changes):
    """Sets settings in the root's /etc/default/vorlune, as an admin
    would: each NAME= line's value replaced."""
    file = root.file(SETTINGS)
    text = file.read_text()
    for name, value in changes.items():
        text, count = re.subn(rf"^{name}=.*$", f"{name}={value}", text, flags=re.M)
        if count != 1:
            raise SystemExit(f"{SETTINGS} has {count} lines {name}=")
    file.write_text(text)


def tls_secrets(root, tmp, user):
    """A certificate for localhost in the root (root's, 0600) and a password
    file (root's, the user's group, 0640); (settings, credentials)."""
    folder = root.file("/etc/vorlune/tls")
    folder.mkdir(mode=0o755)
    machine.make_certificate(folder)
    credentials = ("admin", f"pw-{os.urandom(8).hex()}")
    hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=credentials[1],
                            capture_output=True, text=True, check=True).stdout.strip()
    passwords = folder / "passwords"
    passwords.write_text(f"{credentials[0]}:{hashed}\n")
    passwords.chmod(0o640)
    gid = int(root.run(["id", "-g", user]).stdout.strip())
    os.chown(passwords, 0, gid)
    return {"VORLUNE_CERTIFICATE": "/etc/vorlune/tls/server.pem",
            "VORLUNE_PASSWORDS": "/etc/vorlune/tls/passwords"}, credentials


def outputs(services):
    return "\n".join(f"{s.name}:\n{s.output()}" for s in services)


def serves(report, services, scheme, port, options):
    """The page, the API and a find, through the running units."""
    base = f"{scheme}://127.0.0.1:{port}"
    name = services[-1].name
    problem = installed_root.wait_for_answer(base + "/", [(s.name, s.process) for s in services],
                                             options)
    problem = problem and f"{problem}:\n{outputs(services)}"
    if not report.check(f"{name}: answers at {base}/", [problem] if problem else []):
        return
    status, _, _, page = http_client.transfer(base + "/", "GET", options=options)
    report.check(f"{name}: the page", [] if status == "200" and b"<html" in page.lower()
                 else [f"{status} {page[:200]!r}"])
    for case in (ANSWERED, FOUND):
        status, _, _, body = http_client.transfer(base + "/cgi-bin/vorlune.cgi", "POST", case.body,
                                              options=options)
        want = case.stdout.split(b"\n\n", 1)[1]
        report.check(f"{name}: {case.name}",
                     [] if (status, body) == ("200", want)
                     else [f"{status} {body[:300]!r}, expected {want!r}\n{outputs(services)}"])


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


def main():
    args = installed_root.arguments(__doc__, source_dir=True)
    need = installed_root.missing(("dpkg", "chroot", "lighttpd", "nginx", "fcgiwrap", "setpriv",
                                   "openssl", "curl", "systemd-analyze", "deb-systemd-helper"))
    need += [package for module, package in (("mod_openssl", "lighttpd-mod-openssl"),
                                             ("mod_magnet", "lighttpd-modules-lua"))
             if not Path(f"/usr/lib/lighttpd/{module}.so").exists()]
    return installed_root.check_installed(
        sys.argv, args, need, "lighttpd lighttpd-mod-openssl lighttpd-modules-lua nginx-light fcgiwrap "
        "openssl curl systemd", check, args.source_dir)


if __name__ == "__main__":
    sys.exit(main())
