#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""One profile per web server configuration of deploy/: everything the
tests need to know about a server, in one record. servers.Server starts a
server from its profile; every server test loops over PROFILES (or takes
one by name) and asks the profile what to expect, in place of lists of
server names of its own. A new server is its deploy/ folder, one Profile
here and its section in docs/deploying.md.

`python3 profiles.py --list` prints the names, one a line; CMake makes
the per-server tests from them."""

import fcntl
import os
import pwd
import random
import re
import shlex
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

import servers
import third_party
from servers import DEPLOY

# How a chunked request body reaches the program. Without CONTENT_LENGTH the
# program reads an empty body and answers for that.
DECODED_WITH_LENGTH = "decoded, with CONTENT_LENGTH"
DECODED_WITHOUT_LENGTH = "decoded, without CONTENT_LENGTH"
RAW_WITHOUT_LENGTH = "still chunked, without CONTENT_LENGTH"

# What a client meets that declares a body and half-closes before sending
# all of it.
NO_ANSWER = "closed without an answer"        # the program is not started
PROGRAM_REFUSES = "the program refuses it"    # it gets what came
SERVER_400 = "400 from the server"


class Unavailable(Exception):
    """A profile's programs are missing or cannot be made: its reason."""


@dataclass(frozen=True)
class SettingsCheck:
    """A command that must refuse to start when a required setting is
    missing or empty, and name it. The command's first word is a program
    (found as the profile's programs are) or sh; it runs in a scratch
    folder."""
    label: str
    command: tuple
    required: tuple
    # True when the command only checks (and so is also run with every
    # setting given, which must pass); False when it would start for real.
    only_checks: bool = True
    # Settings it takes that have a default; like the required ones, each
    # must be of its form.
    optional: tuple = ()


@dataclass(frozen=True)
class Profile:
    name: str
    # The programs it runs, looked up on PATH and in /usr/sbin and /sbin
    # unless prepare() gave them.
    programs: tuple
    # Starts the server's processes with server.spawn() once the server's
    # folders, port and settings are there; sets server.credentials and
    # server.ca_file where the server asks for them. Stopping is the same
    # for every server: each process it spawned, and its whole process
    # group, is ended and reaped.
    start: Callable
    # Waits, after the port listens, until the server is ready to answer
    # (Apache's workers); raises RuntimeError if it does not get there.
    ready: Optional[Callable] = None
    # Makes or finds programs in the build tree (build_dir -> {program:
    # path}); raises Unavailable with the reason when it cannot. Called once
    # per test process, under a lock per profile in the build tree, so that
    # tests running side by side make them once.
    prepare: Optional[Callable] = None
    scheme: str = "http"
    # Started as root: True when the server must run as a user id of its own
    # (its process cap counts every process of its user), else www-data.
    own_user: bool = False
    # Settings the tests give besides the common ones (servers.Server).
    test_settings: dict = field(default_factory=dict)
    # The configurations' refusals of missing settings, and values that
    # make each start (or check): {scratch} is the scratch folder.
    settings_checks: tuple = ()
    example_settings: dict = field(default_factory=dict)

    # Request headers that reach the program as HTTP_ variables (the
    # cross-origin rule needs both).
    request_headers: tuple = ("Origin", "Sec-Fetch-Site")
    chunked_body: str = DECODED_WITH_LENGTH
    short_body: str = NO_ANSWER
    # Host check: only VORLUNE_NAMES are answered; and the port too.
    checks_host: bool = True
    checks_port: bool = False
    # The page's security headers (content policy, nosniff, frame policy)
    # and no server version on its answers.
    sends_headers: bool = True
    # The Content-Type of the API description (openapi.yaml) beside the page.
    description_type: str = "application/yaml"
    # Bodies far over the program's limit: "413" from the server, "413 json"
    # from the server with the program's JSON error, "program" when the
    # program refuses them from the declared length.
    large_body: str = "413"
    # A declared length of 10^10: the server's status.
    huge_length: str = "413"
    # A chunked body over the limit: as large_body, or None where it reaches
    # the program as an empty body.
    large_chunked: Optional[str] = "413"

    # Caps, as the configuration states them.
    connections: Optional[int] = None
    program_cap: int = 0
    # The setting that caps every process of the server's user (BusyBox),
    # if any.
    user_process_setting: Optional[str] = None
    # Limits on one client: the seconds a request head, and a whole body,
    # may take at most whatever the rate; connections (or requests under
    # way) one address may have, counted from the connection when
    # per_address_from_connection, else once a head is in; the longest of
    # the server's other time limits (idle, the program's). None: no such
    # limit.
    header_total_time: Optional[float] = None
    body_total_time: Optional[float] = None
    per_address: Optional[int] = None
    per_address_from_connection: bool = False
    longest_time: float = 30
    # Seconds after its clients go within which the server's last program
    # ends: the body reader gives up on a body that has not all come within
    # 30 s of the program's start, which may be just before they go.
    programs_end_within: float = 30
    # Wrong passwords one address may have checked in any minute (None: no
    # limit), where the server asks for one.
    guesses_per_minute: Optional[int] = None

    # Quirks. The body of an answer the server makes in place of the
    # program's when it loses it (fcgiwrap's 502); a request answered so,
    # without a device call, may be sent again.
    lost_answer: Optional[bytes] = None
    # A helper that listens on a local socket in this setting's folder
    # (fcgiwrap), with its program.
    socket_setting: Optional[str] = None
    socket_program: Optional[str] = None
    # Every request needs the user name and password (server.credentials).
    passwords: bool = False

    def locate(self, build_dir=None):
        """{program: path} for each program the profile runs; raises
        Unavailable with the reason when one is missing. Found once per
        process."""
        if self.name in _located:
            return _located[self.name]
        found = {}
        if self.prepare is not None:
            if build_dir is None:
                raise Unavailable("no build tree to make its programs in (VORLUNE_BUILD_DIR)")
            lock_dir = Path(build_dir) / "server-programs"
            lock_dir.mkdir(parents=True, exist_ok=True)
            with open(lock_dir / f"{self.name}.lock", "w") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)
                found.update(self.prepare(Path(build_dir)))
        missing = []
        for name in self.programs:
            if name not in found:
                path = servers.find_program(name)
                if path is None:
                    missing.append(name)
                else:
                    found[name] = path
        if missing:
            raise Unavailable(f"{', '.join(missing)} not installed")
        _located[self.name] = found
        return found


_located = {}


# -- how each server starts --------------------------------------------------

def start_lighttpd(server, config="vorlune.conf"):
    server.spawn([server.executable("lighttpd"), "-D", "-f", str(DEPLOY / "lighttpd" / config)],
                 server.settings())


def password_file(server, name, line):
    """Gives the server a user name and a random password, and writes the
    password file NAME of its secrets folder: LINE with {user} and {hash}
    (the password's salted SHA-512 crypt) filled in, mode 0640, root's (the
    server user's when not started as root) and of the server's group."""
    server.credentials = ("admin", f"pw-{random.getrandbits(64):x}")
    hashed = subprocess.run([server.executable("openssl"), "passwd", "-6", "-stdin"],
                            input=server.credentials[1], capture_output=True, text=True,
                            check=True).stdout.strip()
    passwords = server.secrets / name
    passwords.write_text(line.format(user=server.credentials[0], hash=hashed) + "\n")
    passwords.chmod(0o640)
    os.chown(passwords, 0 if server.as_root else server.uid, server.gid)
    return passwords


def start_lighttpd_tls(server):
    server.ca_file = servers.make_certificate(server.secrets)
    passwords = password_file(server, "passwords", "{user}:{hash}")
    server.extra.setdefault("VORLUNE_CERTIFICATE", str(server.secrets / "server.pem"))
    server.extra.setdefault("VORLUNE_PASSWORDS", str(passwords))
    start_lighttpd(server, "vorlune-tls.conf")


def start_busybox(server):
    server.spawn([server.executable("busybox"), "sh", str(DEPLOY / "busybox" / "httpd.sh")],
                 server.settings())


def start_nginx(server):
    server.extra.setdefault("VORLUNE_SOCKET_DIR", str(server.tmp / "fcgiwrap"))
    config = server.fill_in(DEPLOY / "nginx" / "vorlune.conf")
    socket_path = Path(server.settings()["VORLUNE_SOCKET_DIR"]) / "fcgiwrap.sock"
    server.spawn(["sh", str(DEPLOY / "nginx" / "fcgiwrap.sh")], server.settings())
    deadline = time.monotonic() + 10
    while not socket_path.exists():
        if time.monotonic() > deadline or server.processes[-1].poll() is not None:
            raise RuntimeError("fcgiwrap did not make its socket")
        time.sleep(0.05)
    server.spawn([server.executable("nginx"), "-p", str(server.run_dir), "-c", str(config)])


def start_apache(server):
    config = server.fill_in(DEPLOY / "apache2" / "vorlune.conf")
    server.spawn([server.executable("apache2"), "-f", str(config), "-DFOREGROUND"])


def await_apache_workers(server, seconds=30):
    """Apache listens before its children have started their worker
    threads; until they have, clients wait in the queue. The configuration
    starts every worker at once, so the server is ready when each child it
    starts has its workers, a listener and its main thread."""
    config = (server.run_dir / "vorlune.conf").read_text()
    children, workers = (int(re.search(rf"^{name} (\d+)$", config, re.M)[1])
                         for name in ("StartServers", "ThreadsPerChild"))
    apache = server.processes[-1]
    deadline = time.monotonic() + seconds
    while True:
        ready = 0
        for pid, parent, _ in servers.group_members(apache.pid):
            try:
                ready += parent == apache.pid and len(os.listdir(f"/proc/{pid}/task")) >= workers + 2
            except OSError:
                pass  # a child that ended meanwhile
        if ready >= children:
            return
        if apache.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(f"{ready} of its {children} children started their {workers} workers")
        time.sleep(0.05)


# -- uhttpd (OpenWrt's) --------------------------------------------------------

# The flags that OpenWrt's init script makes of an instance's options in
# /etc/config/uhttpd: a list option once per value, a flag option when '1'.
UHTTPD_OPTIONS = {"listen_http": "-p", "listen_https": "-s", "home": "-h", "cert": "-C", "key": "-K",
                  "cgi_prefix": "-x", "config": "-c", "realm": "-r", "script_timeout": "-t",
                  "network_timeout": "-T", "http_keepalive": "-k", "max_requests": "-n",
                  "max_connections": "-N"}
UHTTPD_FLAGS = {"rfc1918_filter": "-R", "no_symlinks": "-S", "no_dirlists": "-D"}


def uci_command_line(text):
    """The sorted (flag, value) pairs of uhttpd's command line for the UCI
    instance in TEXT, as OpenWrt's init script starts it (in the
    foreground, -f); ValueError for an option it does not know."""
    pairs = [("-f", None)]
    for line in text.splitlines():
        words = shlex.split(line, comments=True)
        if not words or words[0] == "config":
            continue
        if len(words) != 3 or words[0] not in ("option", "list"):
            raise ValueError(f"not a UCI option: {line!r}")
        _, name, value = words
        if name in UHTTPD_FLAGS:
            if value == "1":
                pairs.append((UHTTPD_FLAGS[name], None))
        elif name in UHTTPD_OPTIONS:
            pairs.append((UHTTPD_OPTIONS[name], value))
        else:
            raise ValueError(f"an option the tests do not know: {name}")
    return sorted(pairs, key=str)


def argv_pairs(argv):
    """The sorted (flag, value) pairs of uhttpd's arguments."""
    takes_value = set(UHTTPD_OPTIONS.values())
    pairs, words = [], iter(argv)
    for word in words:
        pairs.append((word, next(words) if word in takes_value else None))
    return sorted(pairs, key=str)


def prepare_uhttpd(build_dir):
    reason = third_party.missing()
    if reason:
        raise Unavailable(reason)
    if os.geteuid() != 0:
        # uhttpd hands the program an environment of its own, so the device's
        # state folder is the one the simulated device takes without one, by
        # user id: only root can give the server a user of its own for it.
        raise Unavailable("needs root: uhttpd passes the program no state folder, and the one it "
                          "takes by its user id must be the server's own")
    try:
        prefix = third_party.built("uhttpd", build_dir)
    except RuntimeError as error:
        raise Unavailable(str(error)) from None
    return {"uhttpd": str(prefix / "bin" / "uhttpd")}


def uhttpd_home(server):
    """uhttpd's home as on a device: the page's files and
    cgi-bin/vorlune.cgi, copies (uhttpd -S follows no link out of it). The
    server's cgi_dir stays the program's folder as built, which uhttpd
    does not serve."""
    home = server.tmp / "home"
    shutil.copytree(server.docroot, home)
    (home / "cgi-bin").mkdir()
    program = home / "cgi-bin" / "vorlune.cgi"
    shutil.copy(server.binary, program)
    # uhttpd runs the program with an environment of its own, without a
    # library path: this copy finds the device library by its run path, as
    # a device's finds it in /usr/lib.
    subprocess.run([server.executable("patchelf"), "--set-rpath", str(server.lib_dir), str(program)],
                   check=True, capture_output=True)
    program.chmod(0o755)
    server.program_path = program
    # Nor does it pass the state folder: the device takes the one of its
    # user id, which is the server's own.
    state = Path(f"/tmp/vorlune-sim-{server.uid}")
    shutil.rmtree(state, ignore_errors=True)
    state.mkdir(mode=0o700)
    os.chown(state, server.uid, server.gid)
    server.state_dir = state
    server.outside.append(state)
    server.extra.setdefault("VORLUNE_HOME", str(home))


def start_uhttpd(server, tls=False):
    uhttpd_home(server)
    env = {**server.settings(), "PATH": f"{Path(server.executable('uhttpd')).parent}:{os.environ['PATH']}"}
    server.spawn(["sh", str(DEPLOY / "uhttpd" / "uhttpd.sh")] + (["--tls"] if tls else []), env)


def start_uhttpd_tls(server):
    server.ca_file = servers.make_certificate(server.secrets)
    # key and certificate, read by uhttpd's unprivileged user and no one else
    pem = server.secrets / "server.pem"
    os.chown(pem, server.uid, server.gid)
    # the realm file's form: every path asks for the password
    realm = password_file(server, "httpd.conf", "/:{user}:{hash}")
    server.extra.setdefault("VORLUNE_CERTIFICATE", str(pem))
    server.extra.setdefault("VORLUNE_PASSWORDS", str(realm))
    start_uhttpd(server, tls=True)


def uhttpd_as_configured(server):
    """The uhttpd running is the one of the UCI instance: its command line
    is the one OpenWrt's init script makes of the configuration's options,
    with the same settings filled in."""
    name = "uhttpd-tls.config" if server.scheme == "https" else "uhttpd.config"
    wanted = uci_command_line(server.fill_in(DEPLOY / "uhttpd" / name).read_text())
    argv = Path(f"/proc/{server.processes[-1].pid}/cmdline").read_bytes().split(b"\0")[:-1]
    got = argv_pairs([word.decode() for word in argv[1:]])
    if got != wanted:
        raise RuntimeError(f"uhttpd.sh started {got}, but the UCI instance {name} makes {wanted}")


UHTTPD_FACTS = dict(
    programs=("uhttpd", "patchelf", "openssl"), prepare=prepare_uhttpd, ready=uhttpd_as_configured,
    own_user=True,
    # a fixed list of headers, Origin among them and Sec-Fetch-Site not
    request_headers=("Origin",),
    chunked_body=DECODED_WITHOUT_LENGTH,
    checks_host=False, sends_headers=False,
    # its types are built in, and YAML is not among them
    description_type="application/octet-stream",
    # no body limit of its own; no length above 2^31 - 1
    large_body="program", huge_length="400", large_chunked=None,
    # -N, and -n as many. -T bounds a head from when uhttpd accepts the
    # connection, but at the cap further connections wait in the kernel's
    # queue as long as they like: no total time, and no limit per address.
    connections=100, program_cap=100,
    # -t: a program's time from its start
    longest_time=40,
    # It does not end a program's input when its client goes, and its
    # listening queue (64) still holds the heads of clients that went: their
    # programs start as the first ones end, up to 30 s later, and wait out
    # the body reader's 10 s idle limit. With 160 or so processes on two
    # processors that took 50 s.
    programs_end_within=60)


# -- the profiles --------------------------------------------------------------

COMMON_SETTINGS = ("VORLUNE_PORT", "VORLUNE_USER", "VORLUNE_DOCROOT", "VORLUNE_CGI_DIR",
                   "VORLUNE_LIB_DIR", "VORLUNE_STATE_DIR")

# fcgiwrap writes the request's body to the program only after starting it.
# When the program has already ended, having refused the request without
# reading its body (a cross-origin request, a length over its limit), the
# write fails and fcgiwrap answers 502 with this body in place of the
# program's answer. It takes a loaded machine and is rare.
FCGIWRAP_LOST_ANSWER = b"An error occurred while reading the request\n"

# BusyBox httpd's cap on the processes of its user (one per connection and
# one per running program), in the tests.
BUSYBOX_PROCESSES = 1200

PROFILES = (
    Profile(
        name="lighttpd", programs=("lighttpd",), start=start_lighttpd,
        settings_checks=(SettingsCheck(
            "lighttpd", ("lighttpd", "-tt", "-f", str(DEPLOY / "lighttpd" / "vorlune.conf")),
            ("VORLUNE_HOST",) + COMMON_SETTINGS, optional=("VORLUNE_NAMES",)),),
        checks_port=True,
        # server.max-connections; one program at most per connection
        connections=1024, program_cap=1024,
        # vorlune.lua counts requests whose head is in; a head has only an
        # idle time (server.max-read-idle), the program 30 s (cgi.limits)
        per_address=16),
    Profile(
        name="busybox", programs=("busybox",), start=start_busybox, own_user=True,
        test_settings={"VORLUNE_PROCESSES": str(BUSYBOX_PROCESSES)},
        settings_checks=(SettingsCheck(
            "busybox", ("busybox", "sh", str(DEPLOY / "busybox" / "httpd.sh")),
            ("VORLUNE_HOST", "VORLUNE_PORT", "VORLUNE_USER", "VORLUNE_PROCESSES", "VORLUNE_DOCROOT",
             "VORLUNE_CGI_DIR", "VORLUNE_LIB_DIR", "VORLUNE_STATE_DIR", "VORLUNE_RUN_DIR"),
            only_checks=False),),
        example_settings={"VORLUNE_PROCESSES": "64"},
        # httpd does not decode a chunked body: it passes the bytes as they
        # came, and no length
        chunked_body=RAW_WITHOUT_LENGTH, short_body=PROGRAM_REFUSES,
        checks_host=False, sends_headers=False,
        # no body limit of its own; it takes no length above 2^31 - 1
        large_body="program", huge_length="400", large_chunked=None,
        # RLIMIT_NPROC of its user, httpd's processes included
        program_cap=BUSYBOX_PROCESSES, user_process_setting="VORLUNE_PROCESSES"),
    Profile(
        name="nginx", programs=("nginx", "fcgiwrap"), start=start_nginx,
        settings_checks=(
            SettingsCheck("nginx", ("sh", str(DEPLOY / "fill-in.sh"), str(DEPLOY / "nginx" / "vorlune.conf")),
                          COMMON_SETTINGS + ("VORLUNE_SOCKET_DIR", "VORLUNE_RUN_DIR"),
                          optional=("VORLUNE_NAMES",)),
            SettingsCheck("fcgiwrap", ("sh", str(DEPLOY / "nginx" / "fcgiwrap.sh")),
                          ("VORLUNE_USER", "VORLUNE_SOCKET_DIR"), only_checks=False)),
        example_settings={"VORLUNE_SOCKET_DIR": "{scratch}/socket"},
        large_body="413 json", large_chunked="413 json",
        # worker_connections; fcgiwrap's workers
        connections=2048, program_cap=4,
        # client_header_timeout; limit_conn, once a head is in; a body has
        # only an idle time; fastcgi_read_timeout
        header_total_time=10, per_address=16,
        lost_answer=FCGIWRAP_LOST_ANSWER,
        socket_setting="VORLUNE_SOCKET_DIR", socket_program="fcgiwrap"),
    Profile(
        name="apache", programs=("apache2",), start=start_apache, ready=await_apache_workers,
        settings_checks=(SettingsCheck(
            "apache", ("sh", str(DEPLOY / "fill-in.sh"), str(DEPLOY / "apache2" / "vorlune.conf")),
            COMMON_SETTINGS + ("VORLUNE_RUN_DIR",), optional=("VORLUNE_NAMES",)),),
        chunked_body=DECODED_WITHOUT_LENGTH, short_body=SERVER_400,
        # MaxRequestWorkers; one program at most per worker
        connections=1024, program_cap=1024,
        # RequestReadTimeout's largest times; mod_qos's QS_SrvMaxConnPerIP,
        # from the connection; Timeout
        header_total_time=20, body_total_time=20, per_address=16, per_address_from_connection=True,
        longest_time=20),
    Profile(
        name="lighttpd-tls", programs=("lighttpd", "openssl"), start=start_lighttpd_tls,
        scheme="https", passwords=True,
        settings_checks=(SettingsCheck(
            "lighttpd-tls", ("lighttpd", "-tt", "-f", str(DEPLOY / "lighttpd" / "vorlune-tls.conf")),
            ("VORLUNE_CERTIFICATE", "VORLUNE_PASSWORDS", "VORLUNE_PORT"),
            optional=("VORLUNE_NAMES",)),),
        example_settings={"VORLUNE_CERTIFICATE": "{scratch}/server.pem",
                          "VORLUNE_PASSWORDS": "{scratch}/passwords"},
        checks_port=True, connections=1024, program_cap=1024,
        # as lighttpd's; vorlune.lua: 30 at once, then one every 2 s
        per_address=16, guesses_per_minute=60),
    Profile(
        name="uhttpd", start=start_uhttpd,
        settings_checks=(SettingsCheck(
            "uhttpd", ("sh", str(DEPLOY / "uhttpd" / "uhttpd.sh")),
            ("VORLUNE_HOST", "VORLUNE_PORT", "VORLUNE_USER", "VORLUNE_HOME"), only_checks=False),),
        example_settings={"VORLUNE_HOME": "{scratch}"},
        short_body=PROGRAM_REFUSES, **UHTTPD_FACTS),
    Profile(
        name="uhttpd-tls", start=start_uhttpd_tls, scheme="https", passwords=True,
        settings_checks=(SettingsCheck(
            "uhttpd-tls", ("sh", str(DEPLOY / "uhttpd" / "uhttpd.sh"), "--tls"),
            ("VORLUNE_CERTIFICATE", "VORLUNE_PASSWORDS"), only_checks=False),),
        example_settings={"VORLUNE_HOME": "{scratch}", "VORLUNE_CERTIFICATE": "{scratch}/server.pem",
                          "VORLUNE_PASSWORDS": "{scratch}/passwords"},
        # the end of a TLS client's sending ends the connection
        short_body=NO_ANSWER, **UHTTPD_FACTS),
)

BY_NAME = {profile.name: profile for profile in PROFILES}
NAMES = tuple(BY_NAME)


def example_settings(chosen, binary, device_dir, scratch):
    """An environment in which each settings check of the profiles chosen
    passes: every setting of its form, the key and the password file made
    in the scratch folder."""
    folder = Path(scratch)
    servers.make_certificate(folder)
    (folder / "passwords").write_text("admin:x\n")
    (folder / "passwords").chmod(0o640)
    env = {
        "PATH": os.environ["PATH"] + ":/usr/sbin:/sbin", "VORLUNE_HOST": "127.0.0.1",
        "VORLUNE_PORT": str(servers.free_port()),
        "VORLUNE_USER": "www-data" if os.geteuid() == 0 else pwd.getpwuid(os.getuid()).pw_name,
        "VORLUNE_DOCROOT": str(servers.PAGE_DIR),
        "VORLUNE_CGI_DIR": str(Path(binary).resolve().parent), "VORLUNE_LIB_DIR": str(device_dir),
        "VORLUNE_STATE_DIR": str(folder), "VORLUNE_RUN_DIR": str(folder),
    }
    for profile in chosen:
        env.update({name: value.format(scratch=scratch) for name, value in profile.example_settings.items()})
    return env


def try_start(profile, command, env, scratch, seconds=20):
    """Starts (or checks) one configuration as an integrator would; gives
    (exit status, standard error), the status None when it still ran after
    the time (and was ended)."""
    first = command[0] if command[0] == "sh" else profile.locate(build_dir())[command[0]]
    try:
        done = subprocess.run([first, *command[1:]], env=env, capture_output=True, text=True,
                              timeout=seconds, cwd=scratch)
    except subprocess.TimeoutExpired:
        return None, f"still running after {seconds} s"
    return done.returncode, done.stderr


def build_dir():
    """The build tree the tests run from, where a profile makes its
    programs; CMake names it."""
    named = os.environ.get("VORLUNE_BUILD_DIR")
    return Path(named) if named else None


def available(names=None, plain_only=None):
    """The profiles named (every one by default) whose programs are there,
    with the programs found; prints a SKIP line with the reason for each of
    the others, and for each one speaking TLS when plain_only gives the
    reason why a test cannot. Ends the runner as skipped when none is left,
    or when curl, the tests' client, is missing."""
    if shutil.which("curl") is None:
        import harness
        harness.skip("curl, the tests' client, is not installed")
    chosen = []
    for name in names or NAMES:
        profile = BY_NAME[name]
        if plain_only and profile.scheme != "http":
            print(f"SKIP {name}: {plain_only}")
            continue
        try:
            profile.locate(build_dir())
        except Unavailable as reason:
            print(f"SKIP {name}: {reason}")
            continue
        chosen.append(profile)
    if not chosen:
        import harness
        harness.skip("no server of " + ", ".join(names or NAMES) + " can run here")
    return chosen


def main():
    """--list: every name; --list FIELD: the names of the profiles whose
    FIELD is true (passwords, say)."""
    if sys.argv[1:2] != ["--list"] or len(sys.argv) > 3 or (
            len(sys.argv) == 3 and sys.argv[2] not in Profile.__dataclass_fields__):
        sys.exit("usage: profiles.py --list [FIELD]")
    field_name = sys.argv[2] if len(sys.argv) == 3 else None
    print("\n".join(p.name for p in PROFILES if field_name is None or getattr(p, field_name)))


if __name__ == "__main__":
    main()
