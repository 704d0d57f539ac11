# SPDX-License-Identifier: MIT
"""Starts the web servers of deploy/ on a free loopback port, each as its
profile (profiles.py) and its way of starting (starting.py) say, with the
configuration from the repository as an integrator would copy it, and stops
them again: each process it starts leads a process group of its own, and
stopping ends the whole group (fcgiwrap's workers, a server's CGI children)
and reaps it. each_server and checked run a runner's checks over the
servers it is given, and check that none left a process behind.

Each server gets a folder of its own holding a copy of the program, so that
its program processes are told apart from those of other servers on this
machine by the path of their executable. Started as root, the servers run
the program as an unprivileged user, as on a device: Debian's www-data, or
for BusyBox httpd, whose process cap counts every process of its user, a
user id of its own that nothing else on the machine runs as."""

import base64
import contextlib
import os
import pwd
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import starting
from machine import become_subreaper, describe, end_group, ended_with_us, free_port, group_members, naming, \
    processes_running, unused_uid, wait_for_port, watchdog
from places import DEPLOY, PAGE_DIR
from profiles import NAMES


class Server:
    """One server around one build of the program and one device library.

    Use as a context manager: it starts on entry and, on exit, stops every
    process it started and removes its temporary folder; `left` then holds
    the processes of the server still there, which should be none.
    `profile` is its record (profiles.py). `settings` adds to or overrides
    the deployment's settings (VORLUNE_NAMES, ...)."""

    def __init__(self, profile, binary, lib_dir, docroot=PAGE_DIR, settings=None):
        self.profile = profile
        self.kind = profile.name
        self.way = starting.WAYS[profile.name]
        self.binary = Path(binary).resolve()
        self.lib_dir = Path(lib_dir).resolve()
        self.docroot = Path(docroot).resolve()
        self.extra = dict(settings or {})
        self.processes = []
        self.watchdogs = []
        self.left = []
        self.scheme = self.profile.scheme
        self.credentials = None
        self.ca_file = None

    @property
    def url(self):
        return f"{self.scheme}://127.0.0.1:{self.port}/cgi-bin/vorlune.cgi"

    @property
    def page(self):
        return f"{self.scheme}://127.0.0.1:{self.port}/"

    def __enter__(self):
        become_subreaper()
        self.tmp = Path(tempfile.mkdtemp(prefix=f"vorlune-{self.kind}-"))
        # The server's user passes through, but cannot list, the folder.
        self.tmp.chmod(0o711)
        self.run_dir = self.tmp / "run"
        self.state_dir = self.tmp / "state"
        self.cgi_dir = self.tmp / "cgi-bin"
        for folder in (self.run_dir, self.state_dir, self.cgi_dir):
            folder.mkdir()
        self.run_dir.chmod(0o755)
        self.cgi_dir.chmod(0o755)
        shutil.copy(self.binary, self.cgi_dir / "vorlune.cgi")
        (self.cgi_dir / "vorlune.cgi").chmod(0o755)
        # The copy the server runs, which a profile's start may put elsewhere;
        # and what that start made outside the temporary folder, removed
        # with it.
        self.program_path = self.cgi_dir / "vorlune.cgi"
        self.outside = []
        self.as_root = os.geteuid() == 0
        if not self.as_root:
            self.uid, self.gid = os.getuid(), os.getgid()
            self.user = pwd.getpwuid(self.uid).pw_name
        elif self.profile.own_user:
            self.uid = self.gid = unused_uid()
            self.user = f"{self.uid}:{self.gid}"
        else:
            entry = pwd.getpwnam("www-data")
            self.uid, self.gid, self.user = entry.pw_uid, entry.pw_gid, "www-data"
        # The run folder (configurations, logs) stays root's: a server's user
        # that could change the configuration would be root at its next start.
        os.chown(self.state_dir, self.uid, self.gid)
        self.state_dir.chmod(0o700)
        self.secrets = self.tmp / "secrets"
        self.secrets.mkdir(mode=0o755)
        self.port = free_port()
        try:
            try:
                self.found = starting.locate(self.profile, starting.build_dir())
            except starting.Unavailable as reason:
                raise RuntimeError(str(reason)) from None
            started = time.monotonic()
            self.reaping = threading.Event()
            threading.Thread(target=self.reap_orphans, daemon=True).start()
            self.way.start(self)
            # Where it listens: 127.0.0.1 but where a test sets VORLUNE_HOST.
            wait_for_port(self.port, self.processes, host=self.settings()["VORLUNE_HOST"].strip("[]"))
            if self.way.ready:
                self.way.ready(self)
            self.started_in = time.monotonic() - started
        except RuntimeError as error:
            logs = self.logs()
            self.__exit__(None, None, None)
            raise RuntimeError(f"{self.kind}: {error}\n{logs}".rstrip()) from None
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def settings(self):
        return {
            "VORLUNE_HOST": "127.0.0.1",
            "VORLUNE_PORT": str(self.port),
            "VORLUNE_USER": self.user,
            "VORLUNE_DOCROOT": str(self.docroot),
            "VORLUNE_CGI_DIR": str(self.cgi_dir),
            "VORLUNE_LIB_DIR": str(self.lib_dir),
            "VORLUNE_STATE_DIR": str(self.state_dir),
            "VORLUNE_RUN_DIR": str(self.run_dir),
            **self.profile.test_settings,
            **self.extra,
        }

    def client_options(self, password=True):
        """curl's options for a client of this server: the CA file of its
        certificate and (unless password is False) its password, where it
        has them."""
        options = ["--cacert", str(self.ca_file)] if self.ca_file else []
        return options + (["-u", ":".join(self.credentials)] if password and self.credentials else [])

    def auth_fields(self):
        """The header fields a raw request needs: the password's, if any."""
        if not self.credentials:
            return []
        token = base64.b64encode(":".join(self.credentials).encode()).decode()
        return [f"Authorization: Basic {token}"]

    def connect(self, timeout):
        """A socket connected to the server, in TLS where it speaks it."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        if self.scheme == "https":
            context = ssl.create_default_context(cafile=str(self.ca_file))
            s = context.wrap_socket(s, server_hostname="localhost")
        return s

    def logs(self, lines=40):
        """The last lines of what the server and the processes it started
        wrote (their output, the server's error log), for a failure's
        report."""
        texts = []
        for path in sorted(self.run_dir.glob("*.out")) + sorted(self.run_dir.glob("*.log")):
            tail = path.read_text(errors="replace").splitlines()[-lines:]
            if tail:
                texts.append(f"{path.name}:\n" + "\n".join("  " + line for line in tail))
        return "\n".join(texts)

    def programs(self):
        """Process ids of this server's running programs."""
        return processes_running(self.program_path)

    def processes_of_groups(self):
        """Process ids of every process in the server's process groups: its
        own (workers, helpers such as fcgiwrap) and the programs they run."""
        return [pid for process in self.processes for pid, _, _ in group_members(process.pid)]

    @property
    def device_log(self):
        """Where the scripted device writes its calls."""
        return self.state_dir / "double-log"

    def device_calls(self):
        """The scripted device's calls since the last look; the log is
        emptied."""
        calls = self.device_log.read_text().splitlines() if self.device_log.exists() else []
        self.device_log.unlink(missing_ok=True)
        return calls

    def reap_orphans(self):
        """Reaps, as a device's init does, the processes of the server's
        groups that ended after their parent (BusyBox httpd's programs:
        httpd -i does not wait for them), which this test, their
        subreaper, would otherwise keep as zombies of the server's user."""
        while not self.reaping.wait(0.5):
            ours = {process.pid for process in self.processes}
            for process in list(self.processes):
                for pid, parent, state in group_members(process.pid):
                    if parent == os.getpid() and state == "Z" and pid not in ours:
                        try:
                            os.waitpid(pid, os.WNOHANG)
                        except ChildProcessError:
                            pass

    def __exit__(self, *exc):
        if getattr(self, "reaping", None):
            self.reaping.set()
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            self.left += end_group(process.pid)
        for dog in self.watchdogs:
            dog.kill()
            dog.wait()
        self.left = sorted(set(self.left) | set(naming(str(self.tmp))))
        for path in [self.tmp] + self.outside:
            shutil.rmtree(path, ignore_errors=True)

    def left_problems(self):
        """The check that nothing the server started is left."""
        return [f"{self.kind} left processes behind: {describe(self.left)}"] if self.left else []

    def executable(self, name):
        """The path of one of the profile's programs."""
        return self.found[name]

    def spawn(self, command, env=None, extra_groups=None):
        """Starts one of the server's processes, leading a process group of
        its own (in the test's session: see below), its output into the run
        folder; stopping ends the group.
        Its supplementary groups are EXTRA_GROUPS when given, else, started
        as root, group 0 (as from a root login shell), which the server must
        not leave to its user."""
        if extra_groups is None and os.geteuid() == 0:
            extra_groups = [0]
        name = Path(command[1] if command[1].endswith(".sh") else command[0]).name
        log = open(self.run_dir / f"{name}.out", "ab")
        # Not a session of its own: where the kernel groups processes by
        # session (sched_autogroup_enabled), a session is scheduled as one
        # task of nice 0 against the rest, whatever its processes' nice. So
        # BusyBox's, niced to -10 with its probes, answered a probe in 1.59 s
        # beside 20 busy loops of nice 0 (0.07 s alone); in the test's
        # session, 0.30 s.
        self.processes.append(subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            env={**os.environ, **(env or {})}, process_group=0, extra_groups=extra_groups,
            preexec_fn=ended_with_us))
        self.watchdogs.append(watchdog(self.processes[-1].pid))
        log.close()

    def fill_in(self, template):
        """The deployment's template with its fields filled in, as a file."""
        done = subprocess.run(["sh", str(DEPLOY / "fill-in.sh"), str(template)],
                              env={**os.environ, **self.settings()}, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(done.stderr.strip())
        path = self.run_dir / template.name
        path.write_text(done.stdout)
        return path


def no_program_left(server, seconds=20):
    """Waits until no program of the running server is left running."""
    deadline = time.monotonic() + seconds
    while server.programs():
        if time.monotonic() > deadline:
            return [f"program still running: {server.programs()}"]
        time.sleep(0.1)
    return []


def server_option(parser, one=False, help="a server's profile (every one by default)"):
    """Adds --server NAME: given once and required when one, else as often
    as wanted, every profile by default."""
    if one:
        parser.add_argument("--server", required=True, choices=NAMES)
    else:
        parser.add_argument("--server", action="append", choices=NAMES, help=help)


def chosen(args, plain_only=None):
    """The profiles of --server (every one by default) that can run here;
    SKIP lines, or the runner's end as skipped, for the others (see
    starting.available)."""
    named = [args.server] if isinstance(args.server, str) else args.server
    return starting.available(named, plain_only)


@contextlib.contextmanager
def checked(report, profile, binary, lib_dir, settings=None, name=None, programs=True):
    """The profile's Server, started; once the block is done, the checks
    that no program of it is left running (unless programs is False) and,
    once it stopped, that no process of it is left. NAME (the profile's by
    default) begins their names."""
    name = name or profile.name
    with Server(profile, binary, lib_dir, settings=settings) as server:
        yield server
        if programs:
            report.check(f"{name}: no program left", no_program_left(server))
    report.check(f"{name}: no process of the server left", server.left_problems())


def each_server(report, args, profiles=None, programs=True):
    """Each server of the profiles given (by default those of --server
    that can run here) in turn, started with args.binary and
    args.device_dir for the loop's body and checked as checked() does."""
    for profile in chosen(args) if profiles is None else profiles:
        with checked(report, profile, args.binary, args.device_dir, programs=programs) as server:
            yield server
