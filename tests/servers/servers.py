"""Starts the web servers of deploy/ on a free loopback port, with the
configuration from the repository, and stops them again."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
DEPLOY = TOP / "deploy"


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


class Server:
    """One server around one build of the program and one device library.

    Use as a context manager: it starts on entry and, on exit, stops and
    removes its temporary folder."""

    def __init__(self, kind, binary, lib_dir, docroot=TOP / "web"):
        self.kind = kind
        self.binary = Path(binary).resolve()
        self.lib_dir = Path(lib_dir).resolve()
        self.docroot = Path(docroot)
        self.processes = []

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/cgi-bin/vorlune.cgi"

    @property
    def page(self):
        return f"http://127.0.0.1:{self.port}/"

    def __enter__(self):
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
        shutil.rmtree(self.tmp, ignore_errors=True)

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
        shutil.copy(self.docroot / "index.html", home / "index.html")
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
