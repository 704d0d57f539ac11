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
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import doc_quotes
import harness
import machine
from booted_guest import (ADDRESS, NAME, NICE, QemuGuest, Trouble, answered, api, case, from_host, show_figures,
                          wait_for_answer)
from debian_packages import build_packages
from places import DOCS


IMAGE_SCRIPT = Path(__file__).resolve().parent / "device_image.sh"
SECTION = "Started at boot: systemd, one file of settings"
EXAMPLES = {**doc_quotes.EXAMPLES, "<the device's address>": ADDRESS,
            "<the device's address and names>": f"{ADDRESS} {NAME}"}
LONG_FIND = case("long find")
UNITS = ["vorlune-nftables.service", "vorlune-lighttpd-tls.service"]
BOOT_SECONDS = 240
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


class Guest(QemuGuest):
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
        return self.boot([])


def diagnosis(console):
    """What the guest says of its network and its units, for a failure."""
    if console.login(30):
        return "(no shell on the console)"
    return console.run("systemctl --failed --no-legend; ip -br address; networkctl --no-legend; "
                       "journalctl -b --no-pager -u systemd-networkd -u systemd-networkd-wait-online "
                       "-u late-link -u vorlune-nftables -u vorlune-lighttpd-tls | tail -n 60", 60)[1]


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
    blocks = [lines for section, lines, _ in doc_quotes.command_blocks(DOCS / "deploying.md")
              if section == SECTION]
    if len(blocks) != 1:
        raise SystemExit(f"deploying.md's section {SECTION!r} has {len(blocks)} command blocks, not 1")
    text, problems = doc_quotes.filled(blocks[0], EXAMPLES)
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
    show_figures(figures, begun)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
