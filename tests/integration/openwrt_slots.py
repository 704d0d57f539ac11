#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""uhttpd's program slots under the stock OpenWrt instance's settings
(three programs at once, -n 3; script timeout 60, network timeout 30),
with the package's install as openwrt_uhttpd serves it, while a few
clients of 127.0.0.2 trickle request bodies (a head declaring 10240 bytes,
then a byte a second, connecting again at once when dropped) and another
address, 127.0.0.3, asks every 2 s for the API (with root's password) and
for LuCI's prefix (/cgi-bin/luci, a CGI stand-in that reads its body as
LuCI does); an answer counts within 1 s.

- The API open (entries opted out, as the API was whenever the realm
  entries did not apply): tricklers of the API hold every slot, and
  neither the API nor LuCI's prefix is answered in time. Shown.
- As installed (the package's httpauth sections): a trickler of the API
  without the password gets its 401 before any program starts, so the
  API and LuCI's prefix are answered at every probe. Checked.
- Tricklers of LuCI's own prefix, which asks for no password of uhttpd's:
  they hold the stock instance's slots, the API's with them, installed or
  not. Shown; docs/integrating.md says why the package leaves the
  stock instance's slots as they are.

Prints the figures of each: probes answered in time, the slowest answer,
program processes at most. uhttpd and uci are built from their source
archives; skipped without them."""

import os
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import harness
import http_client
import machine
import openwrt
import third_party

SLOW_FROM, PROBE_FROM = "127.0.0.2", "127.0.0.3"
PROBE_EVERY, ANSWER_WITHIN = 2.0, 1.0
ANSWERED = harness.case("get_supported_versions: the bare method")
# LuCI's stand-in reads its whole body before it answers.
LUCI_STAND_IN = ("#!/bin/sh\ncat > /dev/null\n"
                 "printf 'Content-Type: text/plain\\n\\nanother program\\n'\n")


class Tricklers:
    """COUNT clients sending PATH's body a byte a second, each connecting
    again when the server drops it."""

    def __init__(self, port, path, count):
        self.port, self.count = port, count
        self.head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                     "Content-Type: application/json\r\nContent-Length: 10240\r\n\r\n{").encode()
        self.socks, self.dropped = [None] * count, 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            for i, s in enumerate(self.socks):
                try:
                    if s is None:
                        s = socket.socket()
                        s.bind((SLOW_FROM, 0))
                        s.settimeout(2)
                        s.connect(("127.0.0.1", self.port))
                        s.sendall(self.head)
                        s.setblocking(False)
                        self.socks[i] = s
                        continue
                    try:
                        if s.recv(4096, socket.MSG_PEEK) is not None:
                            raise ConnectionResetError  # answered or closed: dropped
                    except BlockingIOError:
                        pass
                    s.send(b" ")
                except OSError:
                    if s is not None:
                        s.close()
                    self.socks[i] = None
                    self.dropped += 1
            self.stop.wait(1.0)
        for s in self.socks:
            if s is not None:
                s.close()


def programs(uhttpd_pid):
    """The processes uhttpd started (its programs), by process id."""
    return [pid for pid, parent, state in machine.group_members(uhttpd_pid)
            if parent == uhttpd_pid and state != "Z"]


def measure(uhttpd, home, conf, shadow, target, count, seconds, password, slots):
    """Figures of one run: {what: (in time, probes, slowest)}, programs at
    most, tricklers dropped."""
    process, base = openwrt.serve(uhttpd, home, conf, shadow, slots)
    port = int(base.rsplit(":", 1)[1])
    figures = {}
    try:
        tricklers = Tricklers(port, target, count)
        trickling = threading.Thread(target=tricklers.run)
        trickling.start()
        time.sleep(1.5)
        started = time.monotonic()
        asks = {
            "API": lambda: http_client.transfer(base + openwrt.API, body=ANSWERED.body,
                                            options=["--interface", PROBE_FROM, "-u",
                                                     f"root:{password}"], max_time=5),
            "LuCI's prefix": lambda: http_client.transfer(base + "/cgi-bin/luci", "GET",
                                                      options=["--interface", PROBE_FROM],
                                                      max_time=5),
        }
        probes, threads, stop = {}, [], threading.Event()
        for what, ask in asks.items():
            def send(ask=ask, what=what):
                status, _, _, body = ask()
                right = (status, body) == ("200", ANSWERED.document) if what == "API" else \
                    status == "200"
                return right, status
            probes[what] = http_client.Probes(send, PROBE_EVERY, ANSWER_WITHIN, started)
            threads.append(threading.Thread(target=probes[what].run,
                                            kwargs={"until": started + seconds, "stop": stop}))
        for thread in threads:
            thread.start()
        most = 0
        while any(thread.is_alive() for thread in threads):
            most = max(most, len(programs(process.pid)))
            time.sleep(0.5)
        tricklers.stop.set()
        trickling.join()
        for what, probe in probes.items():
            figures[what] = (len(probe.times) - len(probe.late), len(probe.times), probe.slowest)
        return figures, most, tricklers.dropped
    finally:
        machine.end_group(process.pid)


def main():
    parser = harness.arguments(__doc__)
    parser.add_argument("--build-dir", required=True, help="the build tree, for uhttpd's build")
    parser.add_argument("--www", required=True, help="the build tree's page folder")
    parser.add_argument("--tricklers", type=int, default=4)
    parser.add_argument("--slots", type=int, default=3,
                        help="programs at once (-n); the stock instance's 3 by default")
    parser.add_argument("--seconds", type=float, default=36,
                        help="how long the probes run (past the program's 30 s for a body)")
    args = parser.parse_args()
    reason = third_party.missing(["uhttpd", "uci"])
    needs = [name for name in ("curl", "openssl", "busybox", "unshare")
             if machine.find_program(name) is None]
    if reason or needs:
        harness.skip(reason or f"needs {', '.join(needs)} (./dev test installs them)")
    if os.geteuid() != 0:
        harness.skip("needs root: uhttpd reads root's hash from an /etc/shadow of the test's own")
    try:
        build_dir = Path(args.build_dir).resolve()
        uhttpd = third_party.built("uhttpd", build_dir) / "bin" / "uhttpd"
        uci = openwrt.uci_program(build_dir)
    except RuntimeError as error:
        harness.skip(str(error))
    busybox = machine.find_program("busybox")
    report = harness.Report()
    password = "root-" + os.urandom(8).hex()
    with tempfile.TemporaryDirectory(prefix="vorlune-openwrt-slots-") as tmp:
        tmp = Path(tmp)
        home = openwrt.make_home(tmp, args)
        (home / "cgi-bin/luci").write_text(LUCI_STAND_IN)
        shadow = tmp / "shadow"
        shadow.write_text(openwrt.shadow_line("root", password))
        confs = {}
        for name, config in [("open", openwrt.OPTED_OUT),
                             ("installed", openwrt.STOCK)]:
            (tmp / name).mkdir()
            device = openwrt.Device(tmp / name, busybox, uci, config)
            done = device.run()
            if done.returncode != 0:
                raise SystemExit(f"the uci-defaults script: {done.returncode} {done.stderr}")
            confs[name] = device.realm_file()
        runs = [("the API open, its tricklers", "open", openwrt.API, False),
                ("as installed, tricklers of the API without a password", "installed",
                 openwrt.API, True),
                ("as installed, tricklers of LuCI's prefix", "installed", "/cgi-bin/luci", False)]
        results = {}

        def one(run):
            what, name, target, _ = run
            results[what] = measure(uhttpd, home, confs[name], shadow, target, args.tricklers,
                                    args.seconds, password, args.slots)
        # The runs at once, each with a uhttpd of its own.
        threads = [threading.Thread(target=one, args=(run,)) for run in runs]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for what, _, _, checked in runs:
            figures, most, dropped = results[what]
            print(f"{what}: {args.tricklers} tricklers from {SLOW_FROM} for {args.seconds:.0f} s, "
                  f"dropped {dropped} times; program processes at most {most} (-n {args.slots}); "
                  + "; ".join(f"{PROBE_FROM} {probe}: {good} of {total} answered within "
                              f"{ANSWER_WITHIN:.0f} s, slowest {slowest:.2f} s"
                              for probe, (good, total, slowest) in figures.items()))
            if checked:
                report.check(f"{what}: the API and LuCI's prefix answered at every probe",
                             [f"{probe}: {good} of {total} in time" for probe, (good, total, _)
                              in figures.items() if good != total or not total])
    return report.finish()


if __name__ == "__main__":
    raise SystemExit(main())
