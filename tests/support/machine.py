# SPDX-License-Identifier: MIT
"""What the server tests ask of this machine: programs, free ports, the
processes a server started wherever they went (by process group, user id,
executable or a text in their command line), and a test certificate."""

import ctypes
import os
import pwd
import random
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path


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


def wait_for_port(port, processes, seconds=10, host="127.0.0.1"):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for process in processes:
            if process.poll() is not None:
                raise RuntimeError(f"{process.args[0]} exited with {process.returncode}")
        try:
            with socket.create_connection((host, port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def become_subreaper():
    """Makes the processes our servers leave behind our children when their
    parent ends, so that we reap them: the init of a container may not."""
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def ended_with_us():
    """For a server's preexec_fn: the process is sent SIGTERM when the test
    that started it ends, killed or not, so that a server such as Apache,
    whose root master stops its workers on SIGTERM, does not outlive a test
    ended by SIGKILL (a ctest timeout, say). The kernel forgets this where
    the process changes its own user, as most servers' masters do."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


# What a watchdog runs: when the test ends, killed or not, it kills the
# process group it was given.
_WATCHDOG = """
import os, signal, sys
def end(*_):
    try:
        os.killpg(int(sys.argv[1]), signal.SIGKILL)
    except ProcessLookupError:
        pass
    os._exit(0)
signal.signal(signal.SIGTERM, end)
if os.getppid() != int(sys.argv[2]):
    end()
while True:
    signal.pause()
"""


def watchdog(pgid):
    """A process that kills the process group when the test ends, killed or
    not: where a server's process changes its own user, the kernel forgets
    ended_with_us's signal (fcgiwrap's workers outlived a test ended by
    SIGKILL), but the watchdog stays root and keeps it. Stop it (kill()
    and wait()) once the group is ended."""
    return subprocess.Popen([sys.executable, "-c", _WATCHDOG, str(pgid), str(os.getpid())],
                            stdin=subprocess.DEVNULL, preexec_fn=ended_with_us)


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


def describe(pids):
    texts = []
    for pid in pids:
        try:
            command = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode()
        except OSError:
            command = "(gone)"
        texts.append(f"{pid} {command.strip() or '(zombie)'}")
    return ", ".join(texts)
