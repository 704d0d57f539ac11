#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The per-address bound in the kernel as shipped, in a network namespace
of the test's own (netns.py), against a listening socket of the test's:
deploy/nftables/nftables.sh with the shipped VORLUNE_PER_ADDRESS, and the
OpenWrt package's firewall4 include, loaded inside a table inet fw4 as
firewall4 includes it. For each: one address gets exactly its bound of
connections to the port and no more, while another address still gets its
own; IPv6 addresses share the bound of their /64 and no other; a
connection that ends frees its place; other ports are not bounded.
nftables.sh loads the table again in place, refuses a setting not of its
form and loads nothing then, and its stop removes its own table alone."""

import argparse
import os
import socket
import subprocess
import sys
import struct
import tempfile
import threading
import time
from pathlib import Path

import harness
import netns
from places import DEPLOY

OPENWRT_INCLUDE = DEPLOY.parent / "integration/openwrt/vorlune-cgi/files/vorlune-cgi.nft"
# How long a connection that the rules drop is waited for: its first SYN is
# dropped and the next one goes only a second later.
REFUSED_WITHIN = 0.6


class Listener:
    """A socket accepting IPv4 and IPv6 connections to the port, as a
    server would: each connection it accepts is kept, by its client's
    address, until the test ends it from both sides."""

    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET6)
        self.sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("::", port))
        self.sock.listen(512)
        self.sock.settimeout(0.2)
        self.accepted, self.stop = {}, threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            try:
                s, peer = self.sock.accept()
            except socket.timeout:
                continue
            host = peer[0].removeprefix("::ffff:")
            self.accepted[(host, peer[1])] = s

    def end(self, client):
        """Ends one connection from both sides, as client and server would."""
        name = client.getsockname()
        client.close()
        deadline = time.monotonic() + 2
        while (name[0], name[1]) not in self.accepted and time.monotonic() < deadline:
            time.sleep(0.01)
        server_side = self.accepted.pop((name[0], name[1]), None)
        if server_side is not None:
            server_side.close()

    def close(self, held):
        """Resets every connection, so that none is left counted."""
        for s in held:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        self.stop.set()
        self.thread.join()
        for s in self.accepted.values():
            s.close()
        self.sock.close()


def connects(source, port, held):
    """Whether a connection from source to the port is made (within
    REFUSED_WITHIN); a connection made is kept in held."""
    family = socket.AF_INET6 if ":" in source else socket.AF_INET
    s = socket.socket(family)
    s.settimeout(REFUSED_WITHIN)
    s.bind((source, 0))
    try:
        s.connect((netns.IPV6_SERVER if family == socket.AF_INET6 else "127.0.0.1", port))
    except OSError:
        s.close()
        return False
    held.append(s)
    return True


def made(source, port, count, held):
    return sum(connects(source, port, held) for _ in range(count))


def bound_holds(report, label, ports, bound, other_port):
    """The checks of the bound on each port, each port from addresses of
    its own; other_port must not be bounded. A connection the rules drop
    leaves, on the loopback, the client's own entry in the connection
    tracking (made as the packet left) counted for a while: so a place is
    freed before anything is refused, and no address is used again once
    refused."""
    for index, port in enumerate(ports):
        net, v6 = f"127.0.{5 + index}", f"2001:db8:{index + 1}"
        a6, b6, c6 = f"{v6}:1::a", f"{v6}:1::b", f"{v6}:2::a"
        held = []
        listening = Listener(port)
        try:
            made(f"{net}.1", port, bound, held)
            listening.end(held.pop(0))
            report.expect(f"{label}: port {port}: a connection that ends frees its place, and one only",
                          made(f"{net}.1", port, 3, held), 1)
            report.expect(f"{label}: port {port}: one IPv4 address gets {bound} connections of {bound + 3}",
                          made(f"{net}.2", port, bound + 3, held), bound)
            report.expect(f"{label}: port {port}: another IPv4 address of its /24 gets its own {bound}",
                          made(f"{net}.3", port, bound + 1, held), bound)
            half = bound // 2
            got = (made(a6, port, half, held), made(b6, port, bound, held))
            report.expect(f"{label}: port {port}: two IPv6 addresses of one /64 share its {bound}",
                          got, (half, bound - half))
            report.expect(f"{label}: port {port}: an IPv6 address of another /64 gets its own {bound}",
                          made(c6, port, bound + 1, held), bound)
        finally:
            listening.close(held)
    held = []
    listening = Listener(other_port)
    try:
        report.expect(f"{label}: port {other_port} is not bounded",
                      made("127.0.9.1", other_port, bound + 3, held), bound + 3)
    finally:
        listening.close(held)


def nftables_sh(action, **settings):
    env = {**os.environ, "PATH": os.environ["PATH"] + ":/usr/sbin:/sbin", **settings}
    return subprocess.run(["sh", str(netns.RULES), action], env=env, capture_output=True, text=True)


def main():
    argparse.ArgumentParser(description=__doc__.splitlines()[0]).parse_args()
    netns.own()
    report = harness.Report()
    bound = int(netns.shipped_setting("VORLUNE_PER_ADDRESS"))
    nft = netns.nft()

    # Another table of the machine's, which nftables.sh must leave alone.
    subprocess.run([nft, "add table inet elsewhere; add chain inet elsewhere input"], check=True)
    netns.load(8081)
    netns.load(8080)
    listing = netns.table() or ""
    report.check("nftables.sh start loads the table again in place, for the new port alone",
                 [] if listing.count("dport 8080") == 2 and "8081" not in listing else [listing])
    bound_holds(report, "nftables.sh", [8080], bound, 8081)
    for value in ("0", "8 } accept; flush ruleset; #", "", "08"):
        done = nftables_sh("start", VORLUNE_PORT="8090", VORLUNE_PER_ADDRESS=value)
        report.check(f"nftables.sh refuses VORLUNE_PER_ADDRESS={value!r}, naming it, and loads nothing",
                     [] if done.returncode != 0 and "VORLUNE_PER_ADDRESS" in done.stderr
                     and "8090" not in (netns.table() or "") and "8080" in (netns.table() or "")
                     else [f"status {done.returncode}: {done.stderr}"])
    for _ in range(2):
        done = nftables_sh("stop")
        report.check("nftables.sh stop removes its table, and stops again without one",
                     [] if done.returncode == 0 and netns.table() is None else [done.stderr])
    kept = subprocess.run([nft, "list", "chain", "inet", "elsewhere", "input"], capture_output=True)
    report.check("nftables.sh stop leaves the other tables", [] if kept.returncode == 0 else ["removed"])

    # OpenWrt: firewall4 writes its table, with the include inside, and
    # flushes it at each reload.
    with tempfile.TemporaryDirectory(prefix="vorlune-fw4-") as tmp:
        ruleset = Path(tmp) / "fw4.nft"
        ruleset.write_text("table inet fw4\nflush table inet fw4\ntable inet fw4 {\n"
                           "\tchain input {\n\t\ttype filter hook input priority filter; policy accept;\n\t}\n"
                           f'\tinclude "{OPENWRT_INCLUDE}"\n}}\n')
        for _ in range(2):
            done = subprocess.run([nft, "-f", str(ruleset)], capture_output=True, text=True)
        report.check("the OpenWrt include loads inside firewall4's table, again at a reload",
                     [] if done.returncode == 0 else [done.stderr])
        listing = subprocess.run([nft, "list", "table", "inet", "fw4"], capture_output=True, text=True).stdout
        report.check("a reload leaves its rules once",
                     [] if listing.count("ct count over") == 2 else [listing])
        bound_holds(report, "OpenWrt include", [80, 443], bound, 8080)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
