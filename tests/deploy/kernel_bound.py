#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The per-address bound in the kernel as shipped, in a network namespace
of the test's own (netns.py), against a listening socket of the test's:
deploy/nftables/nftables.sh with the shipped VORLUNE_PER_ADDRESS, and the
OpenWrt package's firewall4 include, loaded inside a table inet fw4 as
firewall4 includes it. For each: one address gets exactly its bound of
connections to the port and no more, while another address still gets its
own; each IPv6 address gets its own bound too; a connection that ends
frees its place; other ports are not bounded.
Then from the clients' side of netns.py's pair, as hosts of a LAN: a
neighbour of one /64 gets its own bound while another address of it holds
its own; many addresses of one /64 (one host's privacy addresses) are
held together by the /64's cap, 254 times the bound; SYNs with a victim's
source (the victim's system dropping the SYN-ACKs it did not ask for, as a
firewall does) shut it out for seconds only, and SYNs from unused
addresses of its /64 not at all; loaded again, twice, with connections
held, the bound keeps counting them (nftables.sh, and firewall4's reload
of the include).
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


def connects(source, port, held, within=REFUSED_WITHIN, lan=False):
    """Whether a connection from source to the port is made within WITHIN
    seconds, from this namespace or (lan) from the clients' side; a
    connection made is kept in held."""
    family = socket.AF_INET6 if ":" in source else socket.AF_INET
    if lan:
        with netns.clients():
            s = socket.socket(family)
        server = netns.IPV6_LAN_SERVER if family == socket.AF_INET6 else netns.SERVER_ADDRESS
    else:
        s = socket.socket(family)
        server = netns.IPV6_SERVER if family == socket.AF_INET6 else "127.0.0.1"
    s.settimeout(within)
    s.bind((source, 0))
    try:
        s.connect((server, port))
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
            got = (made(a6, port, bound + 1, held), made(b6, port, bound + 1, held))
            report.expect(f"{label}: port {port}: two IPv6 addresses of one /64 get {bound} each",
                          got, (bound, bound))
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


# The clients' side (connects(lan=True)): its sockets reach the server's
# port over the pair, the server's kernel tracking each connection from
# its first packet, so a SYN the bound drops leaves nothing counted.
def lan_connects(source, port, held, within=REFUSED_WITHIN):
    return connects(source, port, held, within, lan=True)


def lan_made(source, port, count, held):
    return sum(lan_connects(source, port, held) for _ in range(count))


def checksum(data):
    data += b"\0" * (len(data) % 2)
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


# The mark of forged packets, which the clients' side leaves untracked: its
# own kernel then knows nothing of the connection the SYN-ACK answers, as
# the victim's would not.
FORGED = 0x766F


def forge_syns(sources, port):
    """One SYN to the port from each of SOURCES, sent from the clients'
    side with its IP header written here, as a host forging them would."""
    for n, source in enumerate(sources):
        v6 = ":" in source
        family = socket.AF_INET6 if v6 else socket.AF_INET
        destination = netns.IPV6_LAN_SERVER if v6 else netns.SERVER_ADDRESS
        src, dst = (socket.inet_pton(family, a) for a in (source, destination))
        sport, seq = 40000 + n, int.from_bytes(os.urandom(4), "big")
        tcp = struct.pack("!HHIIBBHHH", sport, port, seq, 0, 5 << 4, 0x02, 65535, 0, 0)
        if v6:
            pseudo = src + dst + struct.pack("!IxxxB", len(tcp), socket.IPPROTO_TCP)
        else:
            pseudo = src + dst + struct.pack("!xBH", socket.IPPROTO_TCP, len(tcp))
        tcp = tcp[:16] + struct.pack("!H", checksum(pseudo + tcp)) + tcp[18:]
        if v6:
            header = struct.pack("!IHBB", 6 << 28, len(tcp), socket.IPPROTO_TCP, 64) + src + dst
        else:
            header = struct.pack("!BBHHHBBH", 0x45, 0, 20 + len(tcp), 0, 0, 64,
                                 socket.IPPROTO_TCP, 0) + src + dst
        with netns.clients():
            raw = socket.socket(family, socket.SOCK_RAW, socket.IPPROTO_RAW)
        with raw:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_MARK, FORGED)
            raw.sendto(header + tcp, (destination, 0))


def victims_firewall():
    """On the clients' side: SYN-ACKs that answer no connection of its own
    dropped, as a host's firewall drops them (its kernel would otherwise
    answer with a reset, which ends the server's half-open connection),
    and the forged SYNs left untracked."""
    with netns.clients():
        subprocess.run([netns.nft(), "-f", "-"], check=True, text=True, input=f"""
table inet vorlune_victim {{
	chain forged {{
		type filter hook output priority raw; policy accept;
		meta mark {FORGED} notrack
	}}
	chain unasked {{
		type filter hook input priority filter; policy accept;
		tcp flags & (syn | ack) == syn | ack ct state invalid drop
	}}
}}
""")


# How long a victim of forged SYNs may wait to connect. The bound lets a
# half-open connection's state last 3 s (3.0 s measured on Linux 7.3), 6 s
# at most where the server's SYN-ACKs sent again at 1 s and 3 s renew it;
# the victim's system sends its SYN again each second for 5 s, then at 7 s
# (Linux's linear SYN timeouts; 3 s later without them), so it is in by
# 7 s at worst. 15 s leaves that room twice over, and is a quarter of the
# minute the kernel's own timeouts kept it out.
VICTIM_WITHIN = 15.0


def lan_checks(report, bound, port=8080):
    """The checks from the clients' side, the bound loaded by nftables.sh
    for the port."""
    victim4, attacker6, victim6, neighbour6 = "192.0.2.9", *netns.IPV6_LAN[:3]
    held = []
    listening = Listener(port)
    try:
        # A neighbour: its own bound beside another's, over the LAN.
        got = (lan_made(attacker6, port, bound + 1, held), lan_made(neighbour6, port, bound + 1, held))
        report.expect(f"LAN: {neighbour6} gets its own {bound} while {attacker6} of its /64 holds "
                      f"its {bound}", got, (bound, bound))

        # Reloads with connections held: an address at its bound stays
        # refused, its neighbour of the /24 still gets its own.
        holder, beside = "192.0.2.20", "192.0.2.21"
        got = [lan_made(holder, port, bound, held)]
        for _ in range(2):
            netns.load(port)
            got.append(lan_made(holder, port, 1, held))
        got.append(lan_made(beside, port, 1, held))
        report.expect(f"LAN: {holder} holding its {bound} stays refused across two reloads of "
                      f"nftables.sh start; {beside} still connects", got, [bound, 0, 0, 1])

        # Forged SYNs: from the victims' own addresses, bound + 1 each, and
        # from unused addresses of the victim's /64, one each.
        victims_firewall()
        forge_syns([victim4] * (bound + 1) + [victim6] * (bound + 1), port)
        forged_at = time.monotonic()
        shut = [lan_connects(victim4, port, held), lan_connects(victim6, port, held)]
        report.expect("LAN: forged SYNs first shut their victims out (what the next check undoes)",
                      shut, [False, False])
        waited = {}
        for victim in (victim4, victim6):
            left = max(REFUSED_WITHIN, VICTIM_WITHIN + forged_at - time.monotonic())
            if lan_connects(victim, port, held, within=left):
                waited[victim] = round(time.monotonic() - forged_at, 1)
        print(f"victims of forged SYNs connected after (s): {waited}")
        report.check(f"LAN: victims of {bound + 1} forged SYNs each, dropping the SYN-ACKs, connect "
                     f"within {VICTIM_WITHIN:.0f} s", [] if len(waited) == 2 else [f"connected: {waited}"])
        forge_syns(netns.IPV6_LAN_UNUSED[:bound + 1], port)
        report.expect(f"LAN: SYNs forged from {bound + 1} unused addresses of a /64 leave its hosts "
                      f"connecting at once", lan_made(netns.IPV6_LAN[3], port, 1, held), 1)
    finally:
        listening.close(held)

    # The /64's cap, at a bound of 1 (a cap of 254): one host's many
    # addresses. Loaded afresh: the half-open connections forged above
    # would still count for their /64 a few seconds more.
    nftables_sh("stop")
    netns.load(port, per_address=1)
    held = []
    listening = Listener(port)
    try:
        privacy = netns.IPV6_LAN[4:4 + 255]
        got = sum(lan_connects(address, port, held) for address in privacy)
        report.expect("LAN: at VORLUNE_PER_ADDRESS=1, 255 addresses of one /64 get 254 connections "
                      "(its cap), one each", got, 254)
    finally:
        listening.close(held)
    netns.load(port)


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
                 [] if listing.count("dport 8080") == 1 and "8081" not in listing else [listing])
    report.check(f"nftables.sh: an IPv6 /64 is capped at 254 × {bound}",
                 [] if f"ffff:ffff:ffff:ffff:: ct count over {254 * bound} " in listing else [listing])
    bound_holds(report, "nftables.sh", [8080], bound, 8081)
    lan_checks(report, bound)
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
        report.check("a reload leaves its rules once, with the /64 capped at 254 × 4",
                     [] if listing.count("ct count over") == 3
                     and "ffff:ffff:ffff:ffff:: ct count over 1016 " in listing else [listing])
        bound_holds(report, "OpenWrt include", [80, 443], bound, 8080)
        # firewall4's reloads with connections held: still counted.
        held = []
        listening = Listener(80)
        try:
            got = [lan_made("192.0.2.30", 80, bound, held)]
            for _ in range(2):
                subprocess.run([nft, "-f", str(ruleset)], check=True)
                got.append(lan_made("192.0.2.30", 80, 1, held))
            report.expect(f"OpenWrt include: an address holding its {bound} stays refused across "
                          "two reloads of firewall4", got, [bound, 0, 0])
        finally:
            listening.close(held)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
