# SPDX-License-Identifier: MIT
"""The service package's systemd units run as systemd would run them, in a
root that holds the installed packages (installed_root.py), without a
systemd: their files read as systemd reads them (unit_file,
environment_file, command_line), each unit's sandbox (sandbox), and
Service, one unit's ExecCondition, ExecStartPre and ExecStart run so;
what the units take (nginx's files, the settings of /etc/default/vorlune,
a certificate and a password file); and serves, what a running unit must
answer. For service_package, units_under_systemd and docs_blocks."""

import os
import re
import shlex
import shutil
import subprocess

import harness
import http_client
import installed_root
import machine

ANSWERED = harness.case("get_supported_versions: the bare method")
FOUND = harness.case("device_results: find: a small positive result is success")
UNITS = "/usr/lib/systemd/system"
SETTINGS = "/etc/default/vorlune"
# nginx's units, their files and where the units look for them.
NGINX_FILES = {"deploy/systemd/vorlune-nginx.service": f"{UNITS}/vorlune-nginx.service",
               "deploy/systemd/vorlune-fcgiwrap.service": f"{UNITS}/vorlune-fcgiwrap.service",
               "deploy/nginx/vorlune.conf": "/etc/vorlune/nginx/vorlune.conf",
               "deploy/nginx/fcgiwrap.sh": "/etc/vorlune/nginx/fcgiwrap.sh",
               "deploy/fill-in.sh": "/etc/vorlune/fill-in.sh",
               "deploy/settings.sh": "/etc/vorlune/settings.sh"}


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
