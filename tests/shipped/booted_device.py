#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The device booted: an arm64 Debian 12 system (device_image.sh, built by
./dev's set-up and kept in the cache) started under qemu-system-aarch64,
with systemd as its first process, its own kernel and network, and a
client on another host, this one, through a forwarded port only.

At its first boot the device installs the packages built from the build
tree from a second disk, read-only, as docs/deploying.md's block for the
service package says, and runs that block as written (the device's
address and names filled in): its apt finds the packages' dependencies in
its own cache and nothing else, so a dependency they leave out is not
there. Then, from this host: the page, the API's document byte for byte
as the black-box case has it, 401 without the password, 403 for a name
that VORLUNE_NAMES does not give, and find, busy, stop; and through the
serial console: the units active, the nftables table loaded, and nothing
listening but the TLS unit's lighttpd (Debian's own lighttpd.service
masked). The first boot has a static address.

Then a find of an hour is started and the power cut; the device boots
again, now with its address from DHCP, late: its network service waits
before it starts. Everything is checked again, the find must be gone
(the device idle), and the TLS unit must have started once, after the
network was online, with no failed start before.

qemu runs with 2 processors under TCG, a user network with restrict=on
and the one forward bound to 127.0.0.1, niced, and is killed by its
process id however the test ends (and by the kernel if the test dies).
The cached image is never written: each boot writes to an overlay in the
test's temporary folder. Skipped without qemu-system-aarch64, the image,
or arm64 packages to install."""

import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

import harness
import http_client
import machine
from debian_packages import build_packages
from places import DOCS, TESTS

sys.path.insert(0, str(TESTS / "docs"))
import docs_blocks  # noqa: E402

IMAGE_SCRIPT = Path(__file__).resolve().parent / "device_image.sh"
SECTION = "Started at boot: systemd, one file of settings"
ADDRESS = "10.0.2.15"   # what qemu's user network gives the guest
NAME = "vorlune-device"
EXAMPLES = {**docs_blocks.EXAMPLES, "<the device's address>": ADDRESS,
            "<the device's address and names>": f"{ADDRESS} {NAME}"}
ANSWERED = harness.case("get_supported_versions: the bare method")
LONG_FIND = harness.case("find: the largest duration")
BUSY = harness.case("device_results: find: busy")
STOPPED = harness.case("stop: version 1.0 is answered as 1.1")
UNITS = ["vorlune-nftables.service", "vorlune-lighttpd-tls.service"]
BOOT_SECONDS = 240
# The guest is emulated, niced, on what the rest of the suite leaves it: on
# two processors beside the whole suite it had no shell after 240 s. Every
# wait for it is so many times longer where there are fewer than eight
# processors to run on.
SLOWER = max(1, 8 // len(os.sched_getaffinity(0)))
# Beside the rest on many processors, qemu yields to it; on fewer it takes
# its turn as any test does, or it would have none while the suite runs.
NICE = 10 if SLOWER == 1 else 0
# The guest's network at the second boot: DHCP, and the link brought up
# only 10 s after systemd-networkd started (network.target), so that the
# address comes well after the boot passed network.target.
DHCP_NETWORK = """[Match]
Name=e*

[Link]
ActivationPolicy=manual
RequiredForOnline=yes

[Network]
DHCP=ipv4
"""
LATE_LINK = """[Unit]
Description=The link up 10 s late
After=systemd-networkd.service
Requires=systemd-networkd.service

[Service]
Type=oneshot
ExecStart=/bin/sh -c 'sleep 10; for link in /sys/class/net/e*; do networkctl up "$${link##*/}"; done'

[Install]
WantedBy=multi-user.target
"""
LATE = 10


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


class Guest:
    """qemu-system-aarch64 booting the image's overlay, with the package
    disk; start() boots it, kill() cuts its power."""

    def __init__(self, qemu, image, tmp, disk, port):
        self.tmp, self.port = tmp, port
        self.overlay = tmp / "rootfs.qcow2"
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b",
                        str(image / "rootfs.img"), str(self.overlay)], check=True)
        self.command = [
            "nice", "-n", str(NICE), qemu, "-M", "virt", "-cpu", "cortex-a57", "-smp", "2", "-m", "1024",
            "-nodefaults", "-display", "none", "-monitor", "none", "-no-reboot",
            "-kernel", str(image / "vmlinuz"), "-initrd", str(image / "initrd.img"),
            "-append", "root=/dev/vda rw console=ttyAMA0 quiet loglevel=3 systemd.show_status=false",
            "-drive", f"file={self.overlay},if=virtio,format=qcow2",
            "-drive", f"file={disk},if=virtio,format=raw,readonly=on",
            "-netdev", f"user,id=net,restrict=on,hostfwd=tcp:127.0.0.1:{port}-:443",
            # (no boot ROM: the kernel is given, and Debian's is in ipxe-qemu)
            "-device", "virtio-net-pci,netdev=net,romfile=",
        ]
        self.process = None
        self.boots = 0

    def start(self):
        self.boots += 1
        socket_path = self.tmp / f"console-{self.boots}.sock"
        self.log = self.tmp / f"console-{self.boots}.log"
        self.qemu_log = self.tmp / f"qemu-{self.boots}.log"
        command = self.command + [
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
    none."""
    deadline = guest.started + seconds * SLOWER
    while time.monotonic() < deadline and guest.process.poll() is None:
        status = http_client.transfer(f"https://{NAME}/", "GET", options=client(port), max_time=3)[0]
        if status and status != "000":
            return time.monotonic() - guest.started
        console.drain(0.5)
    return None


def diagnosis(console):
    """What the guest says of its network and its units, for a failure."""
    if console.login(30):
        return "(no shell on the console)"
    return console.run("systemctl --failed --no-legend; ip -br address; networkctl --no-legend; "
                       "journalctl -b --no-pager -u systemd-networkd -u systemd-networkd-wait-online "
                       "-u late-link -u vorlune-nftables -u vorlune-lighttpd-tls | tail -n 60", 60)[1]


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


def from_host(report, port, password, boot):
    """The checks through the forwarded port; the median time of a request."""
    auth = ["-u", f"admin:{password}"]
    status, _, _, page = http_client.transfer(f"https://{NAME}/", "GET",
                                              options=client(port) + auth)
    report.check(f"{boot}: the page", [] if status == "200" and b"<html" in page.lower()
                 else [f"{status} {page[:200]!r}"])
    times = []
    for _ in range(5):
        measured = {}
        got = api(port, password, ANSWERED, times=measured)
        times.append(measured.get("time_total", 0.0))
        if not report.check(f"{boot}: the API's document", answered(got, ANSWERED)):
            break
    refused = [http_client.transfer(f"https://{NAME}{path}", "GET", options=client(port))[0]
               for path in ("/", "/cgi-bin/vorlune.cgi")]
    report.expect(f"{boot}: no password, no answer", refused, ["401", "401"])
    status = api(port, password, ANSWERED, name="unknown.example")[0]
    report.expect(f"{boot}: a name VORLUNE_NAMES does not give is refused", status, "403")
    report.check(f"{boot}: find, busy, stop (the device idle at boot)",
                 answered(api(port, password, LONG_FIND), LONG_FIND) +
                 answered(api(port, password, BUSY), BUSY) +
                 answered(api(port, password, STOPPED), STOPPED))
    return statistics.median(times)


def listening(console):
    """The sockets ss lists as listening, TCP and UDP: (local address,
    process) each; or a text saying why not."""
    status, output = console.run("ss -Hltnup")
    if status != 0:
        return f"ss: {status} {output!r}"
    found = []
    for line in output.splitlines():
        fields = line.split()
        if len(fields) >= 5:
            users = re.findall(r'\("([^"]+)"', line)
            found.append((fields[4], ",".join(sorted(set(users)))))
    return sorted(found)


def inside(report, console, boot, dhcp=False):
    """The checks through the serial console. With DHCP, systemd-networkd's
    DHCP client holds its socket on port 68, bound to the link: the
    network's, no server."""
    status, output = console.run(f"systemctl is-active {' '.join(UNITS)}")
    report.expect(f"{boot}: the units are active", output.split(), ["active"] * len(UNITS))
    status, output = console.run("nft list table inet vorlune >/dev/null")
    report.check(f"{boot}: the nftables table is loaded", [] if status == 0 else [output])
    status, output = console.run("systemctl is-enabled lighttpd.service")
    report.expect(f"{boot}: Debian's lighttpd.service is masked", output.strip(), "masked")
    found = listening(console)
    if dhcp and isinstance(found, list):
        found = [(address, who) for address, who in found
                 if not (re.fullmatch(rf"{re.escape(ADDRESS)}%\w+:68", address)
                         and who == "systemd-network")]
    report.expect(f"{boot}: nothing listens but the TLS unit's lighttpd",
                  found, [(f"{ADDRESS}:443", "lighttpd")])


def monotonic_of(console, unit, field):
    status, output = console.run(f"systemctl show -P {field} {unit}")
    return int(output.strip()) if status == 0 and output.strip().isdigit() else None


def late_address(report, console):
    """The second boot: the address from DHCP, and the TLS unit started
    once, after the network was online."""
    status, output = console.run(f"ip -4 -o address show to {ADDRESS}/32")
    report.check("DHCP: the address is a lease", [] if "dynamic" in output else [output])
    online = monotonic_of(console, "systemd-networkd-wait-online.service",
                          "ActiveEnterTimestampMonotonic")
    network = monotonic_of(console, "network.target", "ActiveEnterTimestampMonotonic")
    started = monotonic_of(console, "vorlune-lighttpd-tls.service", "ExecMainStartTimestampMonotonic")
    restarts = console.run("systemctl show -P NRestarts vorlune-lighttpd-tls.service")[1].strip()
    report.check(f"DHCP, late: online at least {LATE} s after network.target; the TLS unit "
                 "started once, after that",
                 [] if online and network and started and online - network >= LATE * 1e6
                 and started >= online and restarts == "0"
                 else [f"network.target {network}, online {online}, unit started {started} "
                       f"(µs since boot), restarts {restarts}"])
    return (online - network) / 1e6 if online and network else None


def package_disk(tmp, debs, block):
    """The read-only disk: the packages, the device's key and certificate,
    and the docs' block as it runs, in an ext4 image."""
    folder = tmp / "disk"
    folder.mkdir()
    for deb in debs.values():
        shutil.copy(deb, folder / deb.name)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", f"/CN={NAME}",
                    "-addext", f"subjectAltName=DNS:{NAME},IP:{ADDRESS}",
                    "-keyout", str(folder / "device.key"), "-out", str(folder / "device.crt")],
                   check=True, capture_output=True)
    (folder / "block.sh").write_text(block + "\n")
    (folder / "10-wired.network").write_text(DHCP_NETWORK)
    (folder / "late-link.service").write_text(LATE_LINK)
    disk = tmp / "packages.img"
    subprocess.run(["mkfs.ext4", "-q", "-L", "vorlune-packages", "-d", str(folder), str(disk), "64M"],
                   check=True, capture_output=True)
    return disk


def docs_block():
    blocks = [lines for section, lines, _ in docs_blocks.command_blocks(DOCS / "deploying.md")
              if section == SECTION]
    if len(blocks) != 1:
        raise SystemExit(f"deploying.md's section {SECTION!r} has {len(blocks)} command blocks, not 1")
    text, problems = docs_blocks.filled(blocks[0], EXAMPLES)
    if problems:
        raise SystemExit(f"deploying.md's block: {problems}")
    return text


def first_boot(report, guest, console, figures):
    """Installs the packages and runs the docs' block; the password it
    made, or None."""
    problem = console.login(BOOT_SECONDS)
    if not report.check("first boot: a shell on the serial console", problem or []):
        return None
    figures["first boot to a shell"] = time.monotonic() - guest.started
    # Nothing the packages need is there before: apt brings it, from the
    # packages' own dependencies.
    status, output = console.run("for p in openssl lighttpd nftables libjansson4; do "
                                 "dpkg -s $p >/dev/null 2>&1 && echo $p; done; true")
    report.expect("the image has none of the packages' dependencies installed", output.split(), [])
    status, output = console.run("mount -o ro /dev/vdb /mnt")
    if not report.check("the package disk mounts", [] if status == 0 else [output]):
        return None
    # The device's own library package is on the device before the rest.
    status, output = console.run("cd /mnt && apt-get install -y -q ./libvorlune0_*.deb", 600)
    if not report.check("the device's library package installs", [] if status == 0 else [output]):
        return None
    begun = time.monotonic()
    # apt asks before it installs the dependencies: the reader's "yes".
    status, output = console.run("cd /mnt && yes | sh -e ./block.sh", 900)
    figures["the docs' block (apt install, setup)"] = time.monotonic() - begun
    if not report.check("the docs' block runs as written", [] if status == 0 else [output[-4000:]]):
        return None
    printed = re.findall(r"^([A-Za-z0-9_-]{20})$", output, re.M)
    if not report.check("make-password.sh printed a password", [] if printed else [output[-2000:]]):
        return None
    console.run("cd /")
    return printed[-1]


def check(report, tmp, args, qemu, image):
    debs = build_packages(args.cpack, args.build_dir, tmp / "out")
    wanted = {"vorlune-cgi", "vorlune-lighttpd", "libvorlune0"}
    if not report.check("the packages are made", sorted(wanted - set(debs))):
        return {}
    disk = package_disk(tmp, debs, docs_block())
    port = machine.free_port()
    guest = Guest(qemu, image, tmp, disk, port)
    figures = {}
    try:
        console = guest.start()
        password = first_boot(report, guest, console, figures)
        if password is None:
            print(guest.shown())
            return figures
        ready = wait_for_answer(port, guest, console, BOOT_SECONDS)
        if not report.check("first boot: the TLS unit answers", [] if ready else [diagnosis(console)]):
            return figures
        figures["one request (median of 5)"] = from_host(report, port, password, "first boot")
        inside(report, console, "first boot")

        # A find of an hour under way, the next boot's network written
        # down; then the power is cut.
        report.check("a find of an hour is started", answered(api(port, password, LONG_FIND),
                                                              LONG_FIND))
        status, output = console.run(
            "cp /mnt/10-wired.network /etc/systemd/network/ && "
            "cp /mnt/late-link.service /etc/systemd/system/ && "
            "systemctl enable --quiet late-link.service && sync")
        report.check("the network of the next boot is written", [] if status == 0 else [output])
        cut = time.monotonic()
        guest.kill()

        console = guest.start()
        answer = wait_for_answer(port, guest, console, BOOT_SECONDS)
        if not report.check("after the power-off: the TLS unit answers",
                            [] if answer else [diagnosis(console)]):
            return figures
        figures[f"boot to the first answer (DHCP, the link up {LATE} s late)"] = answer
        figures["power-off to the first answer"] = time.monotonic() - cut
        problem = console.login(60)
        if not report.check("after the power-off: a shell on the serial console", problem or []):
            return figures
        from_host(report, port, password, "after the power-off")
        inside(report, console, "after the power-off", dhcp=True)
        late = late_address(report, console)
        if late is not None:
            figures["network online after network.target"] = late
        figures["reboot cycle: power-off to every check done"] = time.monotonic() - cut
    except Trouble as trouble:
        report.check("the guest starts", str(trouble))
    finally:
        guest.kill()
        if report.failed:
            print(guest.shown())
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--build-dir", required=True)
    args = parser.parse_args()
    qemu = shutil.which("qemu-system-aarch64")
    for tool, package in (("qemu-system-aarch64", "qemu-system-arm"), ("qemu-img", "qemu-utils")):
        if not shutil.which(tool):
            harness.skip(f"{tool} is not installed (apt-get install {package}; ./dev test "
                         "installs it)")
    for tool in ("mkfs.ext4", "openssl", "curl"):
        if not shutil.which(tool):
            harness.skip(f"{tool} is not installed")
    image = Path(subprocess.run([str(IMAGE_SCRIPT), "--print"], capture_output=True, text=True,
                                check=True).stdout.strip())
    if not (image / "done").exists():
        harness.skip(f"the device image is not in {image}: ./dev test builds it "
                     f"(tests/shipped/device_image.sh, as root, with mmdebstrap and the network)")
    report = harness.Report()
    begun = time.monotonic()
    # In the build tree: what a killed run leaves is there, not elsewhere.
    work = Path(args.build_dir) / "booted-device"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir()
    try:
        figures = check(report, work, args, qemu, image)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    figures["the test"] = time.monotonic() - begun
    for name, seconds in figures.items():
        print(f"{name}: {seconds:.3f} s")
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
