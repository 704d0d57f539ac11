#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every command block of docs/deploying.md and docs/integrating.md, run as
written: a fenced sh block, or one whose lines start with "$ ", that is no
quote of a file (doc_quotes.quotes). Its placeholders ("NAME=...", "<...>")
are filled from EXAMPLES, one table of example values, and nothing else
of the block changes. A block that cannot run here is marked in the page's
source, on the line before it, as <!-- not run: REASON -->; those are
counted, and a block that is neither run here nor marked fails.

The blocks run in order, as root, in one scratch root that holds this
machine's Debian system through overlays (installed_root.py), in mount,
process and network namespaces of the test's own, so that the machine is
left as it was and the blocks' ports are their own. The root is the example
device: the packages built from the build tree lie in the working folder
beside a copy of deploy/ (where the blocks run, as the docs say), with the
device's key and certificate; the device's library package (the simulated
one) is installed; an account "vorlune" and uhttpd's home /www-vorlune
(the page's files and cgi-bin/vorlune.cgi) are there. What only the device
has is a stand-in that logs its calls: systemctl (no systemd runs in the
root; the test then runs the unit's command lines as systemd would, as
service_package does) and OpenWrt's /etc/init.d/uhttpd.

Each block has its runner in BLOCKS (by page and section, in order), which
takes each server's section and its runners from the server's profile
(tests/support/profiles.py: docs_section, docs_blocks): a block that starts
a server runs until the server answers the page and the API, then its
processes are ended; any other block must end with status 0 and leave what
its section says:
- the service package's block: the TLS unit, started as systemd would
  after the block's systemctl restart, serves with the password the block
  made (the one make-password.sh printed, or the example typed at a
  prompt) and answers 401 without, and the kernel's per-address bound is
  on the port the block set (the unit's own start loads it);
- the uhttpd fill-ins: the instance appended to /etc/config/uhttpd with
  its fields filled, uhttpd reloaded; and, without each setting the block
  gives, refused naming that setting and its form, with no shell error,
  nothing written and nothing reloaded;
- uhttpd.sh: uhttpd serves, with the command line the block's comment
  shows;
- ./dev release, in a clean clone: what it prints is the block's output;
- the OpenWrt opt-out, with OpenWrt's uci (built from the third-party
  sources): the package's httpauth sections empty and unlisted, the rest
  of the instance kept, uhttpd restarted;
- the second login for the app only, with OpenWrt's uci on rpcd's stock
  /etc/config/rpcd, then read by OpenWrt's rpcd behind uhttpd's /ubus
  (built from the third-party sources, outside the root) with the program
  as its plugin: the password typed logs in, the login calls the app's
  methods and LuCI's reads and is refused the rest, a login without the
  app's group is refused the app's methods.
Each block's shell is sh -e: a failing command fails the block, as it
would stop a reader. A block whose tool is not there here (uhttpd, uci or
rpcd, built from the third-party sources) is skipped, saying why; the test is skipped
where namespaces cannot be made or when not run as root."""

import fcntl
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import termios
import tempfile
import time
from pathlib import Path

import harness
import installed_root
import http_client
import machine
import netns
import openwrt
import tcpsvd
import third_party
from doc_quotes import EXAMPLES, command_blocks, filled
from places import DOCS, TOP
from profiles import PROFILES
from service_units import Service

PAGES = [DOCS / "deploying.md", DOCS / "integrating.md"]
WORK = "/root/deploy"
ANSWERED = harness.case("get_supported_versions: the bare method")

PASSWORD = EXAMPLES["password"]
ADDRESS = EXAMPLES["<the device's address>"]

# What only the device has, in the root: a script that logs its calls.
LOG = "/run/stand-ins.log"
STAND_INS = ["/usr/local/sbin/systemctl", "/etc/init.d/uhttpd"]


class Device:
    """The scratch root as the example device, the blocks' shell in it."""

    def __init__(self, root, tmp, debs, source_dir, program):
        self.root, self.tmp = root, Path(tmp)
        # The built program and the simulated device's folder, for what
        # runs outside the root.
        self.binary, self.device_dir = (Path(p).resolve() for p in program)
        work = root.file(WORK)
        shutil.copytree(source_dir / "deploy", work, symlinks=True)
        for deb in debs.values():
            shutil.copy(deb, work / Path(deb).name)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                        "-keyout", str(work / "device.key"), "-out", str(work / "device.crt")],
                       check=True, capture_output=True)
        for path in STAND_INS:
            script = root.file(path)
            script.parent.mkdir(parents=True, exist_ok=True)
            script.write_text(f'#!/bin/sh\necho "${{0##*/}} $*" >> {LOG}\n')
            script.chmod(0o755)
        self.setup_problems = []
        status, output = root.install([debs["libvorlune0"]])
        if status != 0:
            self.setup_problems.append(f"the device's library package: {output}")
        done = root.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                         "vorlune"])
        if done.returncode != 0:
            self.setup_problems.append(f"useradd vorlune: {done.stderr}")
        self.runs = 0

    def script(self, text):
        return ["sh", "-ec", f"cd {WORK}\n{text}\n"]

    def env(self):
        return {"HOME": "/root", "TERM": "dumb"}

    def run(self, text, timeout=300):
        """Runs the block to its end on a terminal of its own, typing the
        example password at each prompt; (status, output)."""
        master, slave = pty.openpty()

        def controlling_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        process = subprocess.Popen(self.root.command(self.script(text), self.env()), stdin=slave,
                                   stdout=slave, stderr=slave, preexec_fn=controlling_terminal)
        os.close(slave)
        output, deadline = b"", time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                output += chunk
                if re.search(rb"[Pp]assword: ?$", output):
                    os.write(master, PASSWORD.encode() + b"\n")
            elif process.poll() is not None:
                break
        os.close(master)
        try:
            status = process.wait(timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            status = None
        return status, output.decode(errors="replace").replace("\r\n", "\n")

    def start(self, text):
        """Starts the block in the background: (process, log)."""
        self.runs += 1
        log = self.tmp / f"block-{self.runs}.log"
        return self.root.start(self.script(text), log, self.env()), log

    def stand_in_calls(self):
        log = self.root.file(LOG)
        calls = log.read_text().splitlines() if log.exists() else []
        log.unlink(missing_ok=True)
        return calls


def end(process):
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    # What the block's servers left of their group (fcgiwrap's workers).
    machine.end_group(process.pid)


def serves(base, running, options=(), log=None):
    """What is wrong with the page and the API at BASE, answered by the
    server RUNNING started."""
    problem = installed_root.wait_for_answer(base + "/", [("the block", running)], options,
                                             seconds=30)
    shown = f"\n{Path(log).read_text(errors='replace')[-2000:]}" if log else ""
    if problem:
        return [problem + shown]
    problems = []
    status, _, _, page = http_client.transfer(base + "/", "GET", options=options)
    if status != "200" or b"<html" not in page.lower():
        problems.append(f"the page: {status} {page[:200]!r}")
    # nginx may answer before the fcgiwrap started beside it listens: 502
    # for that moment.
    deadline = time.monotonic() + 10
    while True:
        status, _, _, body = http_client.transfer(base + "/cgi-bin/vorlune.cgi", "POST",
                                                  ANSWERED.body, options=options)
        if status != "502" or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    want = ANSWERED.stdout.split(b"\n\n", 1)[1]
    if (status, body) != ("200", want):
        problems.append(f"the API: {status} {body[:300]!r}, expected {want!r}")
    return [p + shown for p in problems]


def server_block(base, options=()):
    """A block that starts a server in the foreground."""
    def run(device, text):
        process, log = device.start(text)
        try:
            return serves(base, process, options, log)
        finally:
            end(process)
    return run


def debian_service(device, text):
    """The service package's install, its key, password and settings, and
    the restart of its TLS unit, which must then serve over TLS with the
    password the block printed (or was typed), and refuse without it."""
    status, output = device.run(text)
    if status != 0:
        return [f"status {status}:\n{output[-3000:]}"]
    calls = device.stand_in_calls()
    problems = [] if calls == ["systemctl restart vorlune-lighttpd-tls"] else [
        f"stand-in calls {calls}"]
    service = Service(device.root, device.tmp, "vorlune-lighttpd-tls.service")
    said = service.condition()
    if said[0] != 0:
        return problems + [f"the unit's condition: {said}"]
    problem = service.start()
    if problem:
        return problems + [problem]
    try:
        base = f"https://{ADDRESS}:443"
        # make-password.sh prints the password it made, once; else it was
        # typed at a prompt.
        printed = re.findall(r"^([A-Za-z0-9_-]{20})$", output, re.M)
        password = printed[-1] if printed else PASSWORD
        problems += serves(base, service.process, ["-k", "-u", f"admin:{password}"])
        refused = http_client.transfer(base + "/cgi-bin/vorlune.cgi", "GET", options=["-k"])[0]
        if refused != "401":
            problems.append(f"without the password: {refused}, expected 401")
        problems += bound_on(443, int(netns.shipped_setting("VORLUNE_PER_ADDRESS")))
        return problems + ([service.output()] if problems else [])
    finally:
        service.stop()


def bound_on(port, per_address):
    """What is wrong with the kernel's per-address bound after the block's
    restart: it must be on the port the block set (not the shipped one),
    one address getting per_address connections there and no more (an
    address of the loopback's own, that nothing else used)."""
    done = subprocess.run([netns.nft(), "list", "table", "inet", "vorlune"], capture_output=True,
                          text=True)
    if done.returncode != 0 or f"tcp dport {port} " not in done.stdout or (
            f"tcp dport {EXAMPLES['VORLUNE_PORT']} " in done.stdout):
        return [f"the bound is not on port {port} alone: {done.stdout or done.stderr}"]
    held, made = [], 0
    try:
        for _ in range(per_address + 1):
            s = socket.socket()
            held.append(s)
            s.settimeout(0.6)
            s.bind(("127.0.0.77", 0))
            try:
                s.connect((ADDRESS, port))
                made += 1
            except OSError:
                pass
    finally:
        for s in held:
            s.close()
    return [] if made == per_address else [
        f"127.0.0.77 made {made} connections to port {port}, expected {per_address}"]


def uci_instance(name, scheme, listen):
    """The uhttpd fill-in: /etc/config/uhttpd ends with the instance NAME
    listening on LISTEN, and uhttpd is reloaded."""
    def run(device, text):
        config = device.root.file("/etc/config/uhttpd")
        config.parent.mkdir(exist_ok=True)
        config.write_text("config uhttpd 'main'\n\tlist listen_http '0.0.0.0:80'\n\n")
        if scheme == "https":
            device_secrets(device)
        status, output = device.run(text)
        if status != 0 or output.strip():
            return [f"status {status}: {output[-2000:]}"]
        problems = []
        written = config.read_text()
        if not written.startswith("config uhttpd 'main'\n") or f"config uhttpd '{name}'" not in written:
            problems.append(f"/etc/config/uhttpd:\n{written}")
        if f"\tlist listen_{scheme} '{listen}'" not in written or "@" in re.sub(
                r"^\s*#.*$", "", written, flags=re.M):
            problems.append(f"not listening on {listen}, or a field left:\n{written}")
        calls = device.stand_in_calls()
        if calls != ["uhttpd reload"]:
            problems.append(f"stand-in calls {calls}")
        return problems + missing_settings(device, text, config)
    return run


def missing_settings(device, text, config):
    """The block without each of its settings in turn: refused, naming the
    setting and its form, with no shell error, nothing written and
    nothing reloaded."""
    problems = []
    before = config.read_text()
    for name in re.findall(r"\b(VORLUNE_\w+)=\S+", text):
        status, output = device.run(re.sub(rf"\b{name}=\S+ ?", "", text))
        said = output.strip()
        if (status in (0, None) or not re.fullmatch(rf"fill-in\.sh: the setting {name} [^\n]*"
                                                    rf"must be [^\n]+", said)
                or config.read_text() != before or device.stand_in_calls()):
            problems.append(f"without {name}: status {status}, said {said!r}")
    return problems


def device_secrets(device):
    """uhttpd's key and realm file where the TLS fill-in names them: root's,
    mode 0600."""
    folder = device.root.file("/etc/vorlune/tls")
    folder.mkdir(parents=True, exist_ok=True)
    if not (folder / "server.pem").exists():
        work = device.root.file(WORK)
        (folder / "server.pem").write_bytes((work / "device.key").read_bytes() +
                                            (work / "device.crt").read_bytes())
        (folder / "server.pem").chmod(0o600)
    realm = device.root.file("/etc/vorlune/httpd.conf")
    hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=PASSWORD,
                            capture_output=True, text=True, check=True).stdout.strip()
    realm.write_text(f"/:admin:{hashed}\n")
    realm.chmod(0o600)


def command_line(pid):
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().decode().replace("\0", " ").strip()
    except OSError:
        return ""


class Skipped(Exception):
    """A block whose tool is not here: why."""


def third_party_tool(device, name):
    """NAME, built from the third-party sources, on the root's PATH (its
    prefix at its own path, its programs' run path); else a skip."""
    try:
        prefix = third_party.built(name, os.environ["VORLUNE_BUILD_DIR"])
    except (RuntimeError, KeyError) as error:
        raise Skipped(f"{name} cannot be built here: {error}") from None
    inside = device.root.file(prefix)
    if not inside.is_dir() or not any(inside.iterdir()):
        inside.mkdir(parents=True, exist_ok=True)
        subprocess.run(["mount", "--bind", str(prefix), str(inside)], check=True)
    link = device.root.file(f"/usr/local/sbin/{name}")
    link.unlink(missing_ok=True)
    link.symlink_to(prefix / "bin" / name)


def busybox_started(device, text):
    """httpd.sh: BusyBox httpd serves under tcpsvd, which Debian's busybox
    leaves out: built from its source package, on the root's PATH."""
    try:
        program = tcpsvd.built(os.environ["VORLUNE_BUILD_DIR"])
    except (RuntimeError, KeyError) as error:
        raise Skipped(f"tcpsvd cannot be built here: {error}") from None
    inside = device.root.file("/usr/local/sbin/tcpsvd")
    inside.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy(program, inside)
    return server_block("http://127.0.0.1:8080")(device, text)


def uhttpd_started(device, text):
    """uhttpd.sh: uhttpd serves, with the command line the block shows in
    its comment."""
    third_party_tool(device, "uhttpd")
    uhttpd_home(device.root)
    shown = " ".join(line.lstrip("# ").rstrip("\\ ") for line in text.splitlines()
                     if line.startswith("# uhttpd") or line.startswith("#        "))
    process, log = device.start(text)
    try:
        problems = serves(f"http://{EXAMPLES['VORLUNE_HOST']}:{EXAMPLES['VORLUNE_PORT']}", process,
                          log=log)
        running = [line for line in (command_line(pid) for pid, _, _ in
                                     machine.group_members(process.pid))
                   if re.match(r"\S*uhttpd -f ", line)]
        if [re.sub(r"^\S*uhttpd", "uhttpd", line) for line in running] != [shown]:
            problems.append(f"running {running}, the block shows {shown!r}")
        return problems
    finally:
        end(process)


def release(device, text):
    """./dev release in a clean clone: what it prints is the block's
    output, its placeholders aside."""
    if subprocess.run(["git", "-C", str(TOP), "rev-parse", "HEAD"], capture_output=True).returncode:
        raise Skipped(f"{TOP} is not a git checkout, which ./dev release makes the archive of")
    with tempfile.TemporaryDirectory(prefix="vorlune-docs-release-") as tmp:
        clone = Path(tmp) / "clone"
        subprocess.run(["git", "-c", "advice.detachedHead=false", "clone", "-q", str(TOP),
                        str(clone)], check=True, capture_output=True)
        commands = [line[2:] for line in text.splitlines() if line.startswith("$ ")]
        shown = [line for line in text.splitlines() if not line.startswith("$ ")]
        done = subprocess.run(["sh", "-ec", "\n".join(commands)], cwd=clone, capture_output=True,
                              text=True, timeout=300)
        want = [re.escape(line).replace(re.escape("<64 hex digits>"), "[0-9a-f]{64}")
                .replace(re.escape("<the commit>"), "[0-9a-f]{40}")
                .replace(re.escape("<the checkout>"), re.escape(str(clone))) for line in shown]
        got = done.stdout.splitlines()
        if done.returncode != 0 or len(got) != len(want) or not all(
                re.fullmatch(w, g) for w, g in zip(want, got)):
            return [f"status {done.returncode}, printed {got}, expected {shown}: {done.stderr}"]
        return []


# The stock instance as the OpenWrt package leaves it.
PACKAGE_UHTTPD = "".join(line + "\n" for line in [
    "config uhttpd 'main'", "\tlist listen_http '0.0.0.0:80'", "\toption home '/www'",
    "\toption cgi_prefix '/cgi-bin'", "\tlist httpauth 'vorlune_cgi'", "\tlist httpauth 'vorlune_page'",
    "", "config httpauth 'vorlune_cgi'", "\toption prefix '/cgi-bin/vorlune.cgi'",
    "\toption username 'root'", "\toption password '$p$root'",
    "", "config httpauth 'vorlune_page'", "\toption prefix '/vorlune/'", "\toption username 'root'",
    "\toption password '$p$root'"])


def opted_out(device, text):
    """The opt-out on a device already set up, with OpenWrt's own uci: the
    package's httpauth sections left empty and no longer listed by the
    instance, the rest of it as it was, uhttpd restarted."""
    third_party_tool(device, "uci")
    config = device.root.file("/etc/config/uhttpd")
    config.parent.mkdir(exist_ok=True)
    config.write_text(PACKAGE_UHTTPD)
    status, output = device.run(text)
    problems = [] if status == 0 and not output.strip() else [f"status {status}: {output}"]
    # The file as committed, in uci's own layout.
    written = [line for line in config.read_text().splitlines() if line.strip()]
    want = ["config uhttpd 'main'", "\tlist listen_http '0.0.0.0:80'", "\toption home '/www'",
            "\toption cgi_prefix '/cgi-bin'", "config httpauth 'vorlune_cgi'",
            "config httpauth 'vorlune_page'"]
    if written != want:
        problems.append(f"/etc/config/uhttpd: {written}, expected {want}")
    calls = device.stand_in_calls()
    if calls != ["uhttpd restart"]:
        problems.append(f"stand-in calls {calls}")
    return problems


# rpcd's /etc/config/rpcd as OpenWrt's rpcd package ships it.
STOCK_RPCD = "".join(line + "\n" for line in [
    "config rpcd", "\toption socket /var/run/ubus/ubus.sock", "\toption timeout 30", "",
    "config login", "\toption username 'root'", "\toption password '$p$root'", "\tlist read '*'",
    "\tlist write '*'"])
# What uci shows of it after the block: the stock sections as they were,
# then the new login, its password a SHA-512 crypt hash (patterns).
RPCD_SHOWN = [re.escape(line) for line in [
    "rpcd.@rpcd[0]=rpcd", "rpcd.@rpcd[0].socket='/var/run/ubus/ubus.sock'",
    "rpcd.@rpcd[0].timeout='30'", "rpcd.@login[0]=login", "rpcd.@login[0].username='root'",
    "rpcd.@login[0].password='$p$root'", "rpcd.@login[0].read='*'", "rpcd.@login[0].write='*'",
    "rpcd.vorlune_app=login", "rpcd.vorlune_app.username='finder'"]] + [
    r"rpcd\.vorlune_app\.password='\$6\$[./0-9A-Za-z]{1,16}\$[./0-9A-Za-z]{86}'"]
# Another login: LuCI's pages and another app's group, not this app's.
OTHER_ACL = json.dumps({"other": {"description": "another app",
                                  "read": {"ubus": {"file": ["stat"]}}}})
V = "1.1"
# The app's three methods, as the app calls them.
APP_CALLS = [("getSupportedVersions", {}), ("find", {"apiVersion": V, "duration": 30}),
             ("stop", {"apiVersion": V})]
# What LuCI's pages ask of every login (luci-base's read half).
LUCI_READS = [("uci", "changes", {}), ("file", "list", {"path": "/"})]
# What the app's login must not do: (object, method, arguments), each
# answered Access denied before rpcd runs it.
REFUSED = [
    ("file", "write", {"path": "/tmp/vorlune-docs-x", "data": "x"}),
    ("file", "read", {"path": "/etc/shadow"}),
    ("file", "exec", {"command": "/bin/true"}),
    ("file", "remove", {"path": "/tmp/vorlune-docs-x"}),
    ("file", "stat", {"path": "/"}),
    ("uci", "set", {"config": "rpcd", "section": "vorlune_app", "values": {"write": "*"}}),
    ("uci", "apply", {}),
    ("uci", "delete", {"config": "rpcd", "section": "vorlune_app"}),
    ("rc", "init", {"name": "uhttpd", "action": "stop"}),
]
ACCESS_DENIED = ("object", [("code", -32002), ("message", "Access denied")])


def rpc_result(stack, session, obj, method, arguments):
    """The result of a call over /ubus ([status] or [status, document]),
    or its error."""
    answer = dict(stack.rpc(session, obj, method, arguments)[1])
    return answer.get("result", answer.get("error"))


def app_login(device, text):
    """The second login, with OpenWrt's uci on rpcd's stock configuration:
    the block ends with status 0 and nothing said but openssl's prompts,
    the login section holds a SHA-512 hash and never the password. Then
    rpcd reads that configuration, with the program as its plugin and the
    package's, the app's, luci-base's and rpcd's own ACL files: the login
    gets a session with the password typed (and none with another), which
    calls the app's methods and LuCI's reads over /ubus and is refused
    every other call and every configuration; a login without the group
    is refused the app's methods."""
    third_party_tool(device, "uci")
    reason = third_party.missing(list(openwrt.UBUS_PARTS))
    if reason:
        raise Skipped(reason)
    try:
        for name in openwrt.UBUS_PARTS:
            prefix = third_party.built(name, os.environ["VORLUNE_BUILD_DIR"])
    except (RuntimeError, KeyError) as error:
        raise Skipped(f"rpcd cannot be built here: {error}") from None
    config = device.root.file("/etc/config/rpcd")
    config.parent.mkdir(exist_ok=True)
    config.write_text(STOCK_RPCD)
    status, output = device.run(text)
    said = [line for line in output.splitlines() if line.strip() and "Password:" not in line]
    if status != 0 or said:
        return [f"status {status}: {output[-2000:]}"]
    written = config.read_text()
    problems = [] if PASSWORD not in written else [f"the password in clear:\n{written}"]
    shown = subprocess.run([str(prefix / "bin/uci"), "-c", str(config.parent), "show", "rpcd"],
                           capture_output=True, text=True).stdout.splitlines()
    if len(shown) < len(RPCD_SHOWN) or not all(re.fullmatch(want, line)
                                               for want, line in zip(RPCD_SHOWN, shown)):
        problems.append(f"uci show rpcd: {shown}, expected {RPCD_SHOWN}")

    acls = {"vorlune.json": openwrt.ACL.read_text(), f"{openwrt.APP_GROUP}.json": openwrt.APP_ACL.read_text(),
            "luci-base.json": openwrt.archived("luci-base", "/usr/share/rpcd/acl.d/luci-base.json"),
            "unauthenticated.json": openwrt.rpcd_acl(), "other.json": OTHER_ACL}
    other_password = os.urandom(9).hex()
    logins = written + "\n" + openwrt.login_section(
        "other", openwrt.shadow_line("other", other_password).split(":")[1], ["luci-base", "other"], ["other"])
    shadow = openwrt.shadow_line("root", os.urandom(9).hex())
    with tempfile.TemporaryDirectory(prefix="vorlune-docs-rpcd-") as tmp:
        try:
            stack = openwrt.UbusStack(tmp, prefix, device.device_dir, {openwrt.OBJECT: device.binary},
                                      acls, logins, shadow)
            stack.__enter__()
        except RuntimeError as error:
            return problems + [f"ubusd, rpcd and uhttpd: {error}"]
        try:
            return problems + login_checks(stack, other_password)
        finally:
            stack.__exit__(None, None, None)


def login_checks(stack, other_password):
    problems = []
    session = stack.login("finder", PASSWORD)
    if stack.login("finder", PASSWORD + "x") is not None:
        problems.append("a wrong password got a session")
    if session is None:
        return problems + ["the password typed got no session"]
    for method, arguments in APP_CALLS:
        got = rpc_result(stack, session, openwrt.OBJECT, method, arguments)
        document = dict(got[1][1]) if isinstance(got, list) and len(got) == 2 else {}
        if got[0] != 0 or document.get("method") != method or "data" not in document:
            problems.append(f"{openwrt.OBJECT} {method}: {got}, expected its success document")
    for obj, method, arguments in LUCI_READS:
        got = rpc_result(stack, session, obj, method, arguments)
        if not isinstance(got, list) or got[0] != 0:
            problems.append(f"LuCI's {obj} {method}: {got}, expected status 0")
    for obj, method, arguments in REFUSED:
        got = rpc_result(stack, session, obj, method, arguments)
        if got != ACCESS_DENIED:
            problems.append(f"{obj} {method}: {got}, expected Access denied")
    # uci itself refuses a configuration no group of the login names.
    got = rpc_result(stack, session, "uci", "get", {"config": "rpcd"})
    if not isinstance(got, list) or got[0] == 0 or len(got) != 1:
        problems.append(f"uci get rpcd: {got}, expected a refusal without values")
    other = stack.login("other", other_password)
    if other is None:
        return problems + ["the login without the group got no session"]
    # Its own group's call passes: the refusals are the app's group's.
    got = rpc_result(stack, other, "file", "stat", {"path": "/"})
    if not isinstance(got, list) or got[0] != 0:
        problems.append(f"the other login's own call: {got}, expected status 0")
    for method, arguments in APP_CALLS:
        got = rpc_result(stack, other, openwrt.OBJECT, method, arguments)
        if got != ACCESS_DENIED:
            problems.append(f"the login without the group, {method}: {got}, expected Access denied")
    return problems


# The runners of a server's blocks, by the names its profile gives them
# (docs_blocks).
SERVER_RUNNERS = {
    "serves": server_block(f"http://{EXAMPLES['VORLUNE_HOST']}:{EXAMPLES['VORLUNE_PORT']}"),
    "serves under the tcpsvd built here": busybox_started,
    "adds the UCI instance": uci_instance("vorlune", "http", "127.0.0.1:8080"),
    "adds the UCI instance over TLS": uci_instance("vorlune", "https", "127.0.0.1:443"),
    "serves with the command line it shows": uhttpd_started,
}


def server_sections():
    """{(page, section): runners} of each server's section of
    deploying.md, from the profiles."""
    sections = {}
    for profile in PROFILES:
        if profile.docs_section is None:
            continue
        unknown = [name for name in profile.docs_blocks if name not in SERVER_RUNNERS]
        if unknown or ("deploying.md", profile.docs_section) in sections:
            raise RuntimeError(f"profile {profile.name}: docs_blocks {unknown} not in SERVER_RUNNERS, "
                               f"or its section {profile.docs_section!r} another profile's too")
        sections[("deploying.md", profile.docs_section)] = [SERVER_RUNNERS[name]
                                                            for name in profile.docs_blocks]
    return sections


# The runners of each section's blocks, in order.
BLOCKS = {
    ("deploying.md", "Started at boot: systemd, one file of settings"): [debian_service],
    **server_sections(),
    ("integrating.md", "The release archive"): [release],
    ("integrating.md", "OpenWrt"): [opted_out],
    ("integrating.md", "A second login for the app only"): [app_login],
}
# What the blocks run besides the servers: the scratch root's tools, the
# key's, the client's, the example account's and the release's.
TOOLS = ("dpkg", "apt", "chroot", "setpriv", "openssl", "curl", "useradd", "git")


def needed():
    """The tools, and the programs of each server whose section's blocks
    run here that its packages install (a server built from the
    third-party sources has runners that find what they start, or skip)."""
    servers = [program for profile in PROFILES if profile.docs_section and not profile.built_here
               for program in profile.programs if program not in profile.made]
    return tuple(dict.fromkeys(TOOLS + tuple(servers)))


def uhttpd_home(root):
    """uhttpd's home as the uhttpd section names it: the page's files and
    cgi-bin/vorlune.cgi, copies, root's."""
    home = root.file(EXAMPLES["VORLUNE_HOME"])
    if home.exists():
        return
    shutil.copytree(root.file(EXAMPLES["VORLUNE_DOCROOT"]), home)
    (home / "cgi-bin").mkdir()
    shutil.copy2(root.file(EXAMPLES["VORLUNE_CGI_DIR"]) / "vorlune.cgi", home / "cgi-bin")


def check(root, tmp, debs, report, args):
    blocks = [(page.name, section, lines, mark) for page in PAGES
              for section, lines, mark in command_blocks(page)]
    device = Device(root, tmp, debs, args.source_dir, (args.binary, args.device_dir))
    if not report.check("the example device is set up", device.setup_problems):
        return
    counts = {"run": 0, "marked": 0, "skipped": 0}
    taken = {}
    for page, section, lines, mark in blocks:
        where = f"{page}, {section}, block {taken.get((page, section), 0) + 1}"
        if mark:
            print(f"NOT RUN {where}: {mark}")
            counts["marked"] += 1
            continue
        runners = BLOCKS.get((page, section), [])
        index = taken.get((page, section), 0)
        taken[(page, section)] = index + 1
        if index >= len(runners):
            report.check(f"{where}: run here or marked <!-- not run: REASON -->",
                         ["neither: give it a runner in BLOCKS (a server's section: in its profile's "
                          "docs_blocks) or the mark"])
            continue
        text, problems = filled(lines)
        if not problems:
            try:
                problems = runners[index](device, text)
            except Skipped as why:
                print(f"SKIP {where}: {why}")
                counts["skipped"] += 1
                continue
        counts["run"] += 1
        report.check(f"{where}: {lines[0][:60]}", problems)
    for (page, section), runners in BLOCKS.items():
        if taken.get((page, section), 0) < len(runners):
            report.check(f"{page}, {section}: {len(runners)} blocks to run",
                         [f"the page has {taken.get((page, section), 0)} there"])
    print(f"blocks: {counts['run']} run, {counts['marked']} marked not run, "
          f"{counts['skipped']} skipped")
    report.check("some block ran", [] if counts["run"] else ["none"])


def enter_with_network(argv):
    """installed_root.enter, in a network namespace of the test's own too,
    its loopback up: the blocks' ports are theirs alone."""
    if not os.environ.get(installed_root.ENTERED):
        installed_root.enter(argv, network=True)
    siocsifflags, up_loopback_running = 0x8914, 0x1 | 0x8 | 0x40
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        fcntl.ioctl(s, siocsifflags, struct.pack("16sH22x", b"lo", up_loopback_running))


def main():
    args = installed_root.arguments(__doc__, source_dir=True, program=True)
    need = installed_root.missing(needed())
    if need:
        harness.skip(f"needs {', '.join(need)} (./dev test installs them)")
    enter_with_network(sys.argv)
    return installed_root.check_installed(sys.argv, args, [], "", check, args)


if __name__ == "__main__":
    sys.exit(main())
