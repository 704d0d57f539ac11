"""Starts the web servers of deploy/ on a free loopback port, with the
configuration from the repository, and stops them again: each process it
starts leads a process group of its own, and stopping ends the whole group
(fcgiwrap's workers, a server's CGI children) and reaps it."""

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
DEPLOY = TOP / "deploy"
CONTENT_TYPE = "application/json;charset=utf8"


def program(name):
    """A server program, also where only root's PATH would find it."""
    found = shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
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


def group_members(pgid):
    """(pid, parent pid, state) of every process in the process group."""
    members = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = (entry / "stat").read_text().rpartition(")")[2].split()
            except OSError:
                continue
            if int(fields[2]) == pgid:
                members.append((int(entry.name), int(fields[1]), fields[0]))
    return members


def naming(text):
    """Process ids of the processes whose command line or environment holds
    the text: what a server started, wherever it went."""
    needle = text.encode()
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit() and int(entry.name) != os.getpid():
            for part in ("cmdline", "environ"):
                try:
                    if needle in (entry / part).read_bytes():
                        found.append(int(entry.name))
                        break
                except OSError:
                    pass
    return found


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


class Server:
    """One server around one build of the program and one device library.

    Use as a context manager: it starts on entry and, on exit, stops and
    removes its temporary folder; `left` then holds the processes of the
    server still there, which should be none."""

    def __init__(self, kind, binary, lib_dir, docroot=TOP / "web"):
        self.kind = kind
        self.binary = Path(binary).resolve()
        self.lib_dir = Path(lib_dir).resolve()
        self.docroot = Path(docroot)
        self.processes = []
        self.left = []

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/cgi-bin/vorlune.cgi"

    @property
    def page(self):
        return f"http://127.0.0.1:{self.port}/"

    def __enter__(self):
        become_subreaper()
        self.tmp = Path(tempfile.mkdtemp(prefix=f"vorlune-{self.kind}-"))
        self.run_dir = self.tmp / "run"
        self.state_dir = self.tmp / "state"
        self.run_dir.mkdir()
        self.state_dir.mkdir()
        self.port = free_port()
        try:
            getattr(self, f"_start_{self.kind}")()
            wait_for_port(self.port, self.processes)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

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
        shutil.rmtree(self.tmp, ignore_errors=True)

    def left_problems(self):
        """The check that nothing the server started is left."""
        return [f"{self.kind} left processes behind: {describe(self.left)}"] if self.left else []

    def _spawn(self, command, env=None):
        log = open(self.run_dir / f"{Path(command[0]).name}.out", "wb")
        self.processes.append(subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            env={**os.environ, **(env or {})}, start_new_session=True))
        log.close()

    def _start_lighttpd(self):
        self._spawn([program("lighttpd"), "-D", "-f", str(DEPLOY / "lighttpd" / "vorlune.conf")], {
            "VORLUNE_HOST": "127.0.0.1",
            "VORLUNE_PORT": str(self.port),
            "VORLUNE_DOCROOT": str(self.docroot),
            "VORLUNE_CGI_DIR": str(self.binary.parent),
            "VORLUNE_LIB_DIR": str(self.lib_dir),
            "VORLUNE_STATE_DIR": str(self.state_dir),
            "VORLUNE_RUN_DIR": str(self.run_dir),
        })

    def _start_busybox(self):
        home = self.tmp / "home"
        (home / "cgi-bin").mkdir(parents=True)
        for page_file in self.docroot.iterdir():
            shutil.copy(page_file, home / page_file.name)
        os.symlink(self.binary, home / "cgi-bin" / "vorlune.cgi")
        self._spawn([program("busybox"), "httpd", "-f", "-p", f"127.0.0.1:{self.port}", "-h", str(home),
                     "-c", str(DEPLOY / "busybox" / "httpd.conf")], {
            "LD_LIBRARY_PATH": str(self.lib_dir),
            "VORLUNE_STATE_DIR": str(self.state_dir),
        })

    def _start_nginx(self):
        fields = {
            "@PORT@": str(self.port),
            "@DOCROOT@": str(self.docroot),
            "@CGI_DIR@": str(self.binary.parent),
            "@LIB_DIR@": str(self.lib_dir),
            "@STATE_DIR@": str(self.state_dir),
            "@RUN_DIR@": str(self.run_dir),
        }
        text = (DEPLOY / "nginx" / "vorlune.conf").read_text()
        for field, value in fields.items():
            text = text.replace(field, value)
        (self.run_dir / "vorlune.conf").write_text(text)
        socket_path = self.run_dir / "fcgiwrap.sock"
        self._spawn([program("fcgiwrap"), "-c", "4", "-s", f"unix:{socket_path}"])
        deadline = time.monotonic() + 10
        while not socket_path.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        # Started as root, nginx's workers run as an unprivileged user, which
        # must reach the socket.
        for path in (self.tmp, self.run_dir):
            path.chmod(0o755)
        socket_path.chmod(0o666)
        self._spawn([program("nginx"), "-p", str(self.run_dir), "-c", str(self.run_dir / "vorlune.conf")])


def describe(pids):
    texts = []
    for pid in pids:
        try:
            command = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode()
        except OSError:
            command = "(gone)"
        texts.append(f"{pid} {command.strip() or '(zombie)'}")
    return ", ".join(texts)


def cgi_processes(binary):
    """Process ids of running copies of the program."""
    found = []
    target = os.path.realpath(binary)
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if os.path.realpath(entry / "exe") == target:
                    found.append(int(entry.name))
            except OSError:
                pass
    return found


def no_program_left(binary, seconds=20):
    deadline = time.monotonic() + seconds
    while cgi_processes(binary):
        if time.monotonic() > deadline:
            return [f"program still running: {cgi_processes(binary)}"]
        time.sleep(0.1)
    return []


def curl(url, method="POST", body=None, headers=(), head=False):
    """(status, content type, body) as curl received them."""
    with tempfile.TemporaryDirectory() as tmp:
        out, dump = Path(tmp) / "body", Path(tmp) / "headers"
        command = ["curl", "-sS", "--max-time", "30", "-o", str(out), "-D", str(dump),
                   "-w", "%{http_code}"]
        if head:
            command.append("--head")
        else:
            command += ["-X", method]
        if body is not None:
            data = Path(tmp) / "request"
            data.write_bytes(body)
            command += ["--data-binary", f"@{data}", "-H", "Content-Type: application/json"]
        for header in headers:
            command += ["-H", header]
        done = subprocess.run(command + [url], capture_output=True, text=True, timeout=60)
        content_type = None
        for line in dump.read_text(errors="replace").splitlines():
            name, _, value = line.partition(":")
            if name.lower() == "content-type":
                content_type = value.strip()
        if head:  # curl writes the headers where the body would go
            return done.stdout, content_type, b""
        return done.stdout, content_type, out.read_bytes() if out.exists() else b""
