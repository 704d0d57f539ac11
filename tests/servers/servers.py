# SPDX-License-Identifier: MIT
"""Starts the web servers of deploy/ on a free loopback port, each as its
profile (profiles.py) says, with the configuration from the repository as an
integrator would copy it, and stops them again: each process it starts leads a process group of its own, and
stopping ends the whole group (fcgiwrap's workers, a server's CGI children)
and reaps it.

Each server gets a folder of its own holding a copy of the program, so that
its program processes are told apart from those of other servers on this
machine by the path of their executable. Started as root, the servers run
the program as an unprivileged user, as on a device: Debian's www-data, or
for BusyBox httpd, whose process cap counts every process of its user, a
user id of its own that nothing else on the machine runs as."""

import base64
import ctypes
import os
import pwd
import random
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
DEPLOY = TOP / "deploy"
# The page's folder as installed (the page and the API description), which
# the build tree holds; CMake names it for every test.
PAGE_DIR = Path(os.environ.get("VORLUNE_WWW", TOP / "web"))
CONTENT_TYPE = "application/json;charset=utf8"


def find_program(name):
    """A program's path, also where only root's PATH would find it; None
    when it is not installed."""
    return shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


def program(name):
    """A program's path, which must be installed."""
    found = find_program(name)
    if found is None:
        raise RuntimeError(f"{name} is not installed")
    return found


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, processes, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for process in processes:
            if process.poll() is not None:
                raise RuntimeError(f"{process.args[0]} exited with {process.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def become_subreaper():
    """Makes the processes our servers leave behind our children when their
    parent ends, so that we reap them: the init of a container may not."""
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def each_process(read):
    """(pid, read(/proc/PID)) for each running process; one that ends, or
    hides, before it is read is left out."""
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                yield int(entry.name), read(entry)
            except OSError:
                pass


def group_members(pgid):
    """(pid, parent pid, state) of every process in the process group."""
    stats = each_process(lambda entry: (entry / "stat").read_text().rpartition(")")[2].split())
    return [(pid, int(fields[1]), fields[0]) for pid, fields in stats if int(fields[2]) == pgid]


def naming(text):
    """Process ids of the processes whose command line or environment holds
    the text: what a server started, wherever it went."""
    needle = text.encode()

    def holds(entry):
        return any(needle in (entry / part).read_bytes() for part in ("cmdline", "environ"))
    return [pid for pid, held in each_process(holds) if held and pid != os.getpid()]


def end_group(pgid, seconds=10):
    """Ends every process of the group and reaps those that became ours;
    gives the ones still there afterwards."""
    deadline = time.monotonic() + seconds
    sent = signal.SIGTERM
    while True:
        members = group_members(pgid)
        for pid, parent, _ in members:
            if parent == os.getpid():
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass
        members = group_members(pgid)
        if not members or time.monotonic() > deadline:
            return [pid for pid, _, _ in members]
        try:
            os.killpg(pgid, sent)
        except ProcessLookupError:
            pass
        if time.monotonic() > deadline - seconds / 2:
            sent = signal.SIGKILL
        time.sleep(0.05)


def process_uids():
    """The user id of each running process."""
    return [uid for _, uid in each_process(lambda entry: entry.stat().st_uid)]


def unused_uid():
    """A user id without an account that no process runs as."""
    busy = set(process_uids())
    while True:
        uid = random.randrange(61000, 65000)
        try:
            pwd.getpwuid(uid)
        except KeyError:
            if uid not in busy:
                return uid


def processes_running(executable):
    """Process ids whose executable is the file `executable`."""
    target = os.path.realpath(executable)
    return [pid for pid, exe in each_process(lambda entry: os.readlink(entry / "exe")) if exe == target]


def make_certificate(folder):
    """A self-signed certificate for localhost and 127.0.0.1: server.pem
    (key and certificate, 0600) and server.crt in the folder; gives the
    latter."""
    key, cert = folder / "server.key", folder / "server.crt"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    pem = folder / "server.pem"
    pem.write_bytes(key.read_bytes() + cert.read_bytes())
    pem.chmod(0o600)
    key.unlink()
    return cert


class Server:
    """One server around one build of the program and one device library.

    Use as a context manager: it starts on entry and, on exit, stops every
    process it started and removes its temporary folder; `left` then holds
    the processes of the server still there, which should be none.
    `kind` names its profile (profiles.NAMES). `settings` adds to or
    overrides the deployment's settings (VORLUNE_NAMES, ...)."""

    def __init__(self, kind, binary, lib_dir, docroot=PAGE_DIR, settings=None):
        import profiles
        self.profile = profiles.BY_NAME[kind]
        self.kind = kind
        self.binary = Path(binary).resolve()
        self.lib_dir = Path(lib_dir).resolve()
        self.docroot = Path(docroot).resolve()
        self.extra = dict(settings or {})
        self.processes = []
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
            import profiles
            try:
                self.found = self.profile.locate(profiles.build_dir())
            except profiles.Unavailable as reason:
                raise RuntimeError(str(reason)) from None
            started = time.monotonic()
            self.profile.start(self)
            wait_for_port(self.port, self.processes)
            if self.profile.ready:
                self.profile.ready(self)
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

    def __exit__(self, *exc):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            self.left += end_group(process.pid)
        self.left = sorted(set(self.left) | set(naming(str(self.tmp))))
        for path in [self.tmp] + self.outside:
            shutil.rmtree(path, ignore_errors=True)

    def left_problems(self):
        """The check that nothing the server started is left."""
        return [f"{self.kind} left processes behind: {describe(self.left)}"] if self.left else []

    def executable(self, name):
        """The path of one of the profile's programs."""
        return self.found[name]

    def spawn(self, command, env=None):
        """Starts one of the server's processes, leading a process group of
        its own, its output into the run folder; stopping ends the group."""
        name = Path(command[1] if command[1].endswith(".sh") else command[0]).name
        log = open(self.run_dir / f"{name}.out", "ab")
        self.processes.append(subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            env={**os.environ, **(env or {})}, start_new_session=True))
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


def describe(pids):
    texts = []
    for pid in pids:
        try:
            command = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode()
        except OSError:
            command = "(gone)"
        texts.append(f"{pid} {command.strip() or '(zombie)'}")
    return ", ".join(texts)


def no_program_left(server, seconds=20):
    """Waits until no program of the running server is left running."""
    deadline = time.monotonic() + seconds
    while server.programs():
        if time.monotonic() > deadline:
            return [f"program still running: {server.programs()}"]
        time.sleep(0.1)
    return []


def half_close(s):
    """Ends what the client sends, TLS or not, and keeps reading: an
    SSLSocket's own shutdown() would stop its TLS altogether."""
    with socket.socket(fileno=os.dup(s.fileno())) as same:
        same.shutdown(socket.SHUT_WR)


def post_head(host, *fields):
    """The head of a raw POST to the program, its blank line not yet sent:
    the Host, a JSON Content-Type and the fields given."""
    lines = ["POST /cgi-bin/vorlune.cgi HTTP/1.1", f"Host: {host}", "Content-Type: application/json", *fields]
    return "".join(line + "\r\n" for line in lines).encode()


def header_fields(lines):
    """The header lines of an answer (its status line left out) as a dict
    of lists, by lower-case name."""
    fields = {}
    for line in lines:
        name, _, value = line.partition(":")
        fields.setdefault(name.strip().lower(), []).append(value.strip())
    return fields


def transfer(url, method="POST", body=None, headers=(), head=False, options=(), max_time=30):
    """(status, curl's message, header fields as a dict of lists, body) of
    one request with curl; a JSON Content-Type with a body unless the
    headers give one. options go to curl as they are."""
    with tempfile.TemporaryDirectory() as tmp:
        out, dump = Path(tmp) / "body", Path(tmp) / "headers"
        command = ["curl", "-sS", *options, "--max-time", str(max_time), "-o", str(out),
                   "-D", str(dump), "-w", "%{http_code}"]
        command += ["--head"] if head else ["-X", method]
        if body is not None:
            data = Path(tmp) / "request"
            data.write_bytes(body)
            command += ["--data-binary", f"@{data}"]
            if not any(h.lower().startswith("content-type:") for h in headers):
                command += ["-H", "Content-Type: application/json"]
        for header in headers:
            command += ["-H", header]
        done = subprocess.run(command + [url], capture_output=True, text=True, timeout=max_time + 20)
        fields = header_fields(dump.read_text(errors="replace").splitlines()[1:] if dump.exists() else [])
        # Under --head curl writes the headers where the body would go.
        received = out.read_bytes() if out.exists() and not head else b""
        return done.stdout, done.stderr.strip(), fields, received


class Probes:
    """Another client's requests beside a test's load: send() every EVERY
    seconds, from started on, until stop is set or the time until is past.
    send() gives (right, what to show); times holds how long each took,
    late each answer that was wrong or came after WITHIN seconds."""

    def __init__(self, send, every, within, started):
        self.send, self.every, self.within, self.started = send, every, within, started
        self.times, self.late = [], []

    def run(self, until=float("inf"), stop=None):
        stop = stop or threading.Event()
        while not stop.is_set() and time.monotonic() < until:
            asked = time.monotonic()
            right, shown = self.send()
            took = time.monotonic() - asked
            self.times.append(took)
            if not right or took > self.within:
                self.late.append(f"after {asked - self.started:.1f} s: {shown} in {took:.2f} s")
            stop.wait(max(0.0, asked + self.every - time.monotonic()))

    @property
    def slowest(self):
        return max(self.times, default=0.0)


lost_answers = []


def sent_again_if_lost(server, send, tries=3):
    """send() gives (status, ..., body). Sent again, up to TRIES times in
    all, while the server answers with the 502 of its profile's lost answer
    (fcgiwrap behind nginx) and the device was not called; each such loss is
    noted in lost_answers."""
    lost = server.profile.lost_answer
    for _ in range(tries - 1):
        answer = send()
        called = server.device_log.exists() and server.device_log.read_text()
        if lost is None or (answer[0], answer[-1]) != ("502", lost) or called:
            return answer
        lost_answers.append(server.kind)
    return send()


def curl(url, method="POST", body=None, headers=(), head=False, options=()):
    """(status, content type, body) as curl received them."""
    status, _, fields, received = transfer(url, method, body, headers, head, options)
    return status, fields.get("content-type", [None])[-1], received
