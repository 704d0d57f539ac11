# SPDX-License-Identifier: MIT
"""How each profile (profiles.py) starts its server: the programs it makes
or finds, the processes it spawns and the wait until it is ready, in WAYS
by profile name; which profiles can run here (available), and the
settings checks' runs of the configurations as an integrator would start
them (example_settings, try_start). servers.Server calls these."""

import fcntl
import os
import pwd
import re
import shutil
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional

import harness
import tcpsvd
import third_party
from machine import find_program, free_port, group_members, make_certificate
from places import DEPLOY, PAGE_DIR
from profiles import BY_NAME, NAMES
from uhttpd_config import argv_pairs, uci_command_line


class Unavailable(Exception):
    """A profile's programs are missing or cannot be made: its reason."""


@dataclass(frozen=True)
class Way:
    """How one profile's server starts. Stopping is the same for every
    server: each process it spawned, and its whole process group, is ended
    and reaped."""
    # Starts the server's processes with server.spawn() once the server's
    # folders, port and settings are there; sets server.credentials and
    # server.ca_file where the server asks for them.
    start: Callable
    # Waits, after the port listens, until the server is ready to answer
    # (Apache's workers); raises RuntimeError if it does not get there.
    ready: Optional[Callable] = None
    # Makes or finds programs in the build tree (build_dir -> {program:
    # path}); raises Unavailable with the reason when it cannot. Called once
    # per test process, under a lock per profile in the build tree, so that
    # tests running side by side make them once.
    prepare: Optional[Callable] = None


# -- how each server starts ---------------------------------------------------

def start_lighttpd(server, config="vorlune.conf"):
    server.spawn([server.executable("lighttpd"), "-D", "-f", str(DEPLOY / "lighttpd" / config)],
                 server.settings())


def password_file(server, name, uhttpd=False):
    """Gives the server a user name and a random password, made with the
    password file NAME of its secrets folder by deploy/make-password.sh (in
    lighttpd's form, or uhttpd's): mode 0640, root's (the server user's
    when not started as root) and of the server's group."""
    passwords = server.secrets / name
    openssl = Path(server.executable("openssl"))
    made = subprocess.run(["sh", str(DEPLOY / "make-password.sh"), *(["--uhttpd"] if uhttpd else []),
                           "admin", str(passwords), str(server.gid)],
                          env={**os.environ, "PATH": f"{openssl.parent}:{os.environ.get('PATH', '')}"},
                          capture_output=True, text=True, check=True)
    server.credentials = ("admin", made.stdout.strip())
    os.chown(passwords, 0 if server.as_root else server.uid, server.gid)
    return passwords


def start_lighttpd_tls(server):
    server.ca_file = make_certificate(server.secrets)
    passwords = password_file(server, "passwords")
    server.extra.setdefault("VORLUNE_CERTIFICATE", str(server.secrets / "server.pem"))
    server.extra.setdefault("VORLUNE_PASSWORDS", str(passwords))
    start_lighttpd(server, "vorlune-tls.conf")


def prepare_busybox(build_dir):
    # Debian's busybox has httpd but not tcpsvd, which httpd.sh runs it under.
    try:
        return {"tcpsvd": str(tcpsvd.built(build_dir))}
    except RuntimeError as error:
        raise Unavailable(str(error)) from None


def start_busybox(server):
    env = {**server.settings(), "PATH": f"{Path(server.executable('tcpsvd')).parent}:{os.environ['PATH']}"}
    # Started as root, as from init: with no supplementary groups, which
    # tcpsvd would leave to the server's user.
    server.spawn([server.executable("busybox"), "sh", str(DEPLOY / "busybox" / "httpd.sh")], env,
                 extra_groups=[] if os.geteuid() == 0 else None)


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
        for pid, parent, _ in group_members(apache.pid):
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
    server.ca_file = make_certificate(server.secrets)
    # key and certificate, read by uhttpd's unprivileged user and no one else
    pem = server.secrets / "server.pem"
    os.chown(pem, server.uid, server.gid)
    # the realm file's form: every path asks for the password
    realm = password_file(server, "httpd.conf", uhttpd=True)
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


# -- the way of each profile ------------------------------------------------------

WAYS = {
    "lighttpd": Way(start_lighttpd),
    "busybox": Way(start_busybox, prepare=prepare_busybox),
    "nginx": Way(start_nginx),
    "apache": Way(start_apache, ready=await_apache_workers),
    "lighttpd-tls": Way(start_lighttpd_tls),
    "uhttpd": Way(start_uhttpd, ready=uhttpd_as_configured, prepare=prepare_uhttpd),
    "uhttpd-tls": Way(start_uhttpd_tls, ready=uhttpd_as_configured, prepare=prepare_uhttpd),
}
if set(WAYS) != set(NAMES):
    raise RuntimeError(f"a way of starting for each profile: {sorted(set(WAYS) ^ set(NAMES))}")
if any((BY_NAME[name].built_here or BY_NAME[name].made) and WAYS[name].prepare is None for name in NAMES):
    raise RuntimeError("a profile built_here, or that makes programs, has a way of starting that "
                       "prepares its programs")


def locate(profile, build_dir=None):
    """{program: path} for each program the profile runs; raises
    Unavailable with the reason when one is missing. Found once per
    process."""
    if profile.name in _located:
        return _located[profile.name]
    found = {}
    prepare = WAYS[profile.name].prepare
    if prepare is not None:
        if build_dir is None:
            raise Unavailable("no build tree to make its programs in (VORLUNE_BUILD_DIR)")
        lock_dir = Path(build_dir) / "server-programs"
        lock_dir.mkdir(parents=True, exist_ok=True)
        with open(lock_dir / f"{profile.name}.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            found.update(prepare(Path(build_dir)))
        if set(found) != set(profile.made):
            raise RuntimeError(f"{profile.name}: its way of starting made {sorted(found)}, its profile "
                               f"says it makes {sorted(profile.made)}")
    missing = []
    for name in profile.programs:
        if name not in found:
            path = find_program(name)
            if path is None:
                missing.append(name)
            else:
                found[name] = path
    if missing:
        raise Unavailable(f"{', '.join(missing)} not installed")
    _located[profile.name] = found
    return found


_located = {}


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
        harness.skip("curl, the tests' client, is not installed")
    chosen = []
    for name in names or NAMES:
        profile = BY_NAME[name]
        if plain_only and profile.scheme != "http":
            print(f"SKIP {name}: {plain_only}")
            continue
        try:
            locate(profile, build_dir())
        except Unavailable as reason:
            print(f"SKIP {name}: {reason}")
            continue
        chosen.append(profile)
    if not chosen:
        harness.skip("no server of " + ", ".join(names or NAMES) + " can run here")
    return chosen


def example_settings(chosen, binary, device_dir, scratch):
    """An environment in which each settings check of the profiles chosen
    passes: every setting of its form, the key and the password file made
    in the scratch folder."""
    folder = Path(scratch)
    make_certificate(folder)
    (folder / "passwords").write_text("admin:x\n")
    (folder / "passwords").chmod(0o640)
    env = {
        "PATH": os.environ["PATH"] + ":/usr/sbin:/sbin", "VORLUNE_HOST": "127.0.0.1",
        "VORLUNE_PORT": str(free_port()),
        "VORLUNE_USER": "www-data" if os.geteuid() == 0 else pwd.getpwuid(os.getuid()).pw_name,
        "VORLUNE_DOCROOT": str(PAGE_DIR),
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
    first = command[0] if command[0] == "sh" else locate(profile, build_dir())[command[0]]
    try:
        done = subprocess.run([first, *command[1:]], env=env, capture_output=True, text=True,
                              timeout=seconds, cwd=scratch)
    except subprocess.TimeoutExpired:
        return None, f"still running after {seconds} s"
    return done.returncode, done.stderr
