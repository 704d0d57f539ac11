# SPDX-License-Identifier: MIT
"""A device booted under qemu-system-aarch64, for the tests that boot one
(an arm64 Debian system, a Buildroot image): its serial console, qemu's
process and output, and the checks a client makes from this host through
the one forwarded port.

  QemuGuest           a guest's qemu: boot(EXTRA) gives its Console,
                      kill() cuts its power, shown() the end of its output
  Console             the serial console: read_until, send, run (a
                      command's status and output), login (Debian's
                      autologin shell)
  from_host(...)      the page, the API's document byte for byte, 401
                      without the password, 403 for an unknown name, and
                      find, busy, stop
"""

import os
import re
import socket
import statistics
import subprocess
import time

import harness
import http_client
import machine

ADDRESS = "10.0.2.15"   # what qemu's user network gives the guest
NAME = "vorlune-device"
# The black-box cases the checks send, by what they do; read when first
# asked for, since the cases need the build (its C library's texts).
CASES = {"answered": "get_supported_versions: the bare method", "long find": "find: the largest duration",
         "busy": "device_results: find: busy", "stopped": "stop: version 1.0 is answered as 1.1"}
# The guest is emulated, niced, on what the rest of the suite leaves it: on
# two processors beside the whole suite it had no shell after 240 s. Every
# wait for it is so many times longer where there are fewer than eight
# processors to run on.
SLOWER = max(1, 8 // len(os.sched_getaffinity(0)))
# Beside the rest on many processors, qemu yields to it; on fewer it takes
# its turn as any test does, or it would have none while the suite runs.
NICE = 10 if SLOWER == 1 else 0


class Trouble(Exception):
    """The guest cannot be reached at all."""


class Console:
    """The guest's serial console, root logged in: run() types a command
    and gives its output and status."""

    def __init__(self, path, log):
        self.path, self.log = path, log
        self.sock = None
        self.buffer = b""
        self.count = 0

    def connect(self, process, seconds=30):
        """None once connected to the console's socket; else why not."""
        deadline = time.monotonic() + seconds * SLOWER
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(str(self.path))
                return None
            except OSError as error:
                self.sock.close()
                if process.poll() is not None:
                    return f"qemu exited with {process.returncode}"
                if time.monotonic() > deadline:
                    return f"the console's socket: {error}"
                time.sleep(0.1)

    def read_until(self, pattern, seconds, slower=SLOWER):
        """The output up to and including PATTERN's first match (bytes),
        and the match; None for the match when it did not come in time
        (SECONDS, SLOWER times)."""
        deadline = time.monotonic() + seconds * slower
        while True:
            found = re.search(pattern, self.buffer)
            if found:
                got, self.buffer = self.buffer[:found.end()], self.buffer[found.end():]
                return got, found
            left = deadline - time.monotonic()
            if left <= 0:
                return self.buffer, None
            self.sock.settimeout(min(left, 1))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                return self.buffer, None
            with open(self.log, "ab") as log:
                log.write(chunk)
            self.buffer += chunk

    def drain(self, seconds):
        """Keeps what the console says for SECONDS (into the log, and for
        the next read)."""
        self.read_until(rb"(?!x)x", seconds, slower=1)

    def send(self, text):
        self.sock.sendall(text.encode())

    def login(self, seconds):
        """Waits for the shell that the autologin starts; None, or why not."""
        _, found = self.read_until(rb"root@[\w-]+:~# ", seconds)
        if not found:
            return f"no shell on the serial console within {seconds * SLOWER} s"
        # No echo, no kernel messages, no pager, no prompt.
        self.send("stty -echo; dmesg -n 1; export SYSTEMD_PAGER= PAGER=cat TERM=dumb "
                  "DEBIAN_FRONTEND=noninteractive; PS1=; PS2=\n")
        status, output = self.run("true", 60)
        return None if status == 0 else f"the console does not answer: {output!r}"

    def run(self, command, seconds=120):
        """(status, output) of COMMAND; status None when it did not end in
        time."""
        self.count += 1
        mark = f"{self.count}-{os.getpid()}"
        # Each marker is written split, so that no echo of the line is it.
        # The shell reads the whole group before it runs any of it, so no
        # line of it is left for the command to read: its input is
        # /dev/null.
        self.send(f"echo '@@BEGIN''-{mark}'; {{ {command}\n}} </dev/null; "
                  f"echo \"@@END-{mark} $?\"\n")
        _, begun = self.read_until(rf"@@BEGIN-{mark}\r?\n".encode(), 30)
        if not begun:
            return None, "the command did not start"
        output, ended = self.read_until(rf"@@END-{mark} (\d+)\r?\n".encode(), seconds)
        # apt's progress bar on a terminal: its escape sequences out.
        text = re.sub(r"\x1b(\[[0-9;?]*[A-Za-z]|[78])", "",
                      output.decode(errors="replace").replace("\r\n", "\n"))
        if not ended:
            return None, text
        return int(ended.group(1)), text[:text.rfind("@@END-")]


class QemuGuest:
    """qemu-system-aarch64 as a subclass sets up self.command, self.tmp and
    self.process (None) and self.boots (0); qemu is killed by its process id
    however the test ends."""

    def boot(self, extra):
        """Boots qemu with self.command and EXTRA, the serial console on a
        socket of its own; the console, connected."""
        self.boots += 1
        socket_path = self.tmp / f"console-{self.boots}.sock"
        self.log = self.tmp / f"console-{self.boots}.log"
        self.qemu_log = self.tmp / f"qemu-{self.boots}.log"
        command = self.command + extra + [
            "-chardev", f"socket,id=console,path={socket_path},server=on,wait=off",
            "-serial", "chardev:console"]
        with open(self.qemu_log, "wb") as out:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=subprocess.STDOUT, preexec_fn=machine.ended_with_us)
        self.started = time.monotonic()
        console = Console(socket_path, self.log)
        problem = console.connect(self.process)
        if problem:
            raise Trouble(f"{problem}\n{self.shown()}")
        return console

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def shown(self):
        """The end of the console's and qemu's output, for a failure."""
        parts = []
        for path in (getattr(self, "log", None), getattr(self, "qemu_log", None)):
            if path and path.exists():
                text = path.read_bytes().decode(errors="replace").replace("\r\n", "\n")
                parts.append(f"--- {path.name}:\n{text[-3000:]}")
        return "\n".join(parts)


def client(port):
    """curl options reaching the guest's port 443 by its name."""
    return ["-k", "--connect-to", f"{NAME}:443:127.0.0.1:{port}",
            "--connect-to", f"unknown.example:443:127.0.0.1:{port}"]


def wait_for_answer(port, guest, console, seconds):
    """Seconds from the boot to the first HTTP answer; None when there was
    none within SECONDS (SLOWER times) of the call: after a first boot's
    login and install, which took 242 s beside a loaded suite, a deadline
    counted from the boot had passed before the wait began."""
    deadline = time.monotonic() + seconds * SLOWER
    while time.monotonic() < deadline and guest.process.poll() is None:
        status = http_client.transfer(f"https://{NAME}/", "GET", options=client(port), max_time=3)[0]
        if status and status != "000":
            return time.monotonic() - guest.started
        console.drain(0.5)
    return None


def api(port, password, case, name=NAME, times=None):
    return http_client.transfer(f"https://{name}/cgi-bin/vorlune.cgi", "POST", case.body,
                                options=client(port) + ["-u", f"admin:{password}"], times=times)


def answered(got, case):
    """What is wrong with an answer of the API to CASE's body."""
    status, message, _, body = got
    want = "200" if case.status == 0 else None
    if body != case.document or (want and status != want):
        return [f"{case.name}: {status} {message} {body[:300]!r}, expected {case.document!r}"]
    return []


def case(kind):
    """The black-box case of KIND (CASES)."""
    return harness.case(CASES[kind])


def from_host(report, port, password, boot):
    """The checks through the forwarded port; the median time of a request."""
    answered_case, long_find, busy, stopped = (case(kind) for kind in CASES)
    auth = ["-u", f"admin:{password}"]
    status, _, _, page = http_client.transfer(f"https://{NAME}/", "GET",
                                              options=client(port) + auth)
    report.check(f"{boot}: the page", [] if status == "200" and b"<html" in page.lower()
                 else [f"{status} {page[:200]!r}"])
    times = []
    for _ in range(5):
        measured = {}
        got = api(port, password, answered_case, times=measured)
        times.append(measured.get("time_total", 0.0))
        if not report.check(f"{boot}: the API's document", answered(got, answered_case)):
            break
    refused = [http_client.transfer(f"https://{NAME}{path}", "GET", options=client(port))[0]
               for path in ("/", "/cgi-bin/vorlune.cgi")]
    report.expect(f"{boot}: no password, no answer", refused, ["401", "401"])
    status = api(port, password, answered_case, name="unknown.example")[0]
    report.expect(f"{boot}: a name VORLUNE_NAMES does not give is refused", status, "403")
    report.check(f"{boot}: find, busy, stop (the device idle at boot)",
                 answered(api(port, password, long_find), long_find) +
                 answered(api(port, password, busy), busy) +
                 answered(api(port, password, stopped), stopped))
    return statistics.median(times)


def show_figures(figures, begun):
    """Prints each figure of a boot test (seconds), the whole test's since
    BEGUN among them."""
    figures["the test"] = time.monotonic() - begun
    for name, seconds in figures.items():
        print(f"{name}: {seconds:.3f} s")
