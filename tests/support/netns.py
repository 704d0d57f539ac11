#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A network namespace of the test's own, in which it loads the
per-address bound of deploy/nftables exactly as shipped: the servers it
then starts, and its clients, meet only that namespace's loopback and
rules, and the machine's own ruleset is never touched. Needs root, the
kernel's network namespaces and Debian's nftables; where any is missing,
own() ends the test as skipped, saying which."""

import contextlib
import ctypes
import json
import os
import shutil
import subprocess
from pathlib import Path

import harness
from places import DEPLOY

CLONE_NEWNET = 0x40000000
RULES = DEPLOY / "nftables" / "nftables.sh"
# IPv6 addresses on the loopback of the namespace: the server's, and for
# each of three tests, two of one /64 and one of another.
IPV6_SERVER = "2001:db8::1"
IPV6_CLIENTS = tuple(f"2001:db8:{n}:{net}::{host}" for n in (1, 2, 3)
                     for net, host in ((1, "a"), (1, "b"), (2, "a")))
# The clients' namespace, joined to the server's by a pair of virtual
# Ethernet devices, as a LAN is: a connection from there is tracked by the
# server's kernel as one from another host is, from its first packet (on
# the loopback, a client's own packets are tracked as they leave, so that a
# connection the rules drop stays counted for a while). Its addresses: a
# whole /24, and two addresses of another network, for one address's many
# clients and for the probes. The server's side takes what comes to
# SERVER_ADDRESS to the loopback, where the servers listen.
SERVER_ADDRESS = "198.51.100.1"
LAN = tuple(f"192.0.2.{n}" for n in range(1, 255))
ONE_ADDRESS, PROBE_ADDRESS = "203.0.113.2", "203.0.113.3"
SERVER_SIDE, CLIENT_SIDE = "vorlune-s", "vorlune-c"
# IPv6 on the pair itself, one /64 as a LAN's addresses (SLAAC) are: the
# server's side IPV6_LAN_SERVER, where the servers' sockets on "::" take
# it; the clients' side IPV6_LAN, each address a host of its own or one
# host's many (privacy) addresses. Nothing of the /64 but these is on
# either side, so IPV6_LAN_UNUSED (addresses of it that no host has) are
# for forged sources.
IPV6_LAN_SERVER = "fd00:1::1"
IPV6_LAN = tuple(f"fd00:1::{n:x}" for n in range(2, 0x106))
IPV6_LAN_UNUSED = tuple(f"fd00:1::ffff:{n:x}" for n in range(1, 17))

# The kernel's counts of connections refused at a listening socket:
# ListenOverflows, SYNs and handshakes' last ACKs dropped because its accept
# queue was full; ListenDrops, every drop at a listener (those among them);
# TCPReqQFullDrop, SYNs dropped because the queue of half-open ones was full.
LISTEN_COUNTERS = ("ListenOverflows", "ListenDrops", "TCPReqQFullDrop")

_libc = ctypes.CDLL(None, use_errno=True)
_sides = {}


def shipped_setting(name):
    """A setting's value in deploy/default/vorlune, as shipped."""
    for line in (DEPLOY / "default" / "vorlune").read_text().splitlines():
        if line.startswith(f"{name}="):
            return line.split("=", 1)[1].strip('"')
    raise KeyError(name)


def tool(name):
    return shutil.which(name, path=os.environ["PATH"] + ":/usr/sbin:/sbin")


def _unshare():
    if _libc.unshare(CLONE_NEWNET) != 0:
        harness.skip(f"no network namespace of its own here: {os.strerror(ctypes.get_errno())}")
    return os.open("/proc/thread-self/ns/net", os.O_RDONLY)


def own():
    """Moves this process (and so all it starts after) into a network
    namespace of its own, the server's side, with its loopback up and the
    IPv6 addresses above, joined to the clients' namespace (clients()) by
    the pair, IPv4 and IPv6;
    skips the test where that cannot be done. Call it before any thread
    starts."""
    missing = [name for name in ("nft", "ip", "nsenter") if tool(name) is None]
    if missing:
        harness.skip(f"{' and '.join(missing)} not installed (Debian: nftables, iproute2, util-linux)")
    if os.geteuid() != 0:
        harness.skip("needs root, for a network namespace of its own and its nftables rules")
    ip = tool("ip")
    _sides["client"] = _unshare()
    subprocess.run([ip, "link", "set", "lo", "up"], check=True)
    subprocess.run([ip, "link", "add", CLIENT_SIDE, "type", "veth", "peer", "name", SERVER_SIDE], check=True)
    _sides["server"] = _unshare()
    client = f"--net=/proc/{os.getpid()}/fd/{_sides['client']}"
    subprocess.run([tool("nsenter"), client, ip, "link", "set", SERVER_SIDE, "netns", str(os.getpid())],
                   check=True, pass_fds=[_sides["client"]])
    commands = ["link set lo up", f"address add {SERVER_ADDRESS}/24 dev {SERVER_SIDE}",
                f"link set {SERVER_SIDE} up", f"route add 192.0.2.0/24 dev {SERVER_SIDE}",
                f"route add 203.0.113.0/24 dev {SERVER_SIDE}"]
    commands += [f"address add {a}/128 dev lo nodad" for a in (IPV6_SERVER,) + IPV6_CLIENTS]
    commands.append(f"address add {IPV6_LAN_SERVER}/64 dev {SERVER_SIDE} nodad")
    subprocess.run([ip, "-batch", "-"], input="\n".join(commands) + "\n", text=True, check=True)
    commands = [f"link set {CLIENT_SIDE} up", f"route add 198.51.100.0/24 dev {CLIENT_SIDE}"]
    commands += [f"address add {a}/32 dev {CLIENT_SIDE}" for a in LAN + (ONE_ADDRESS, PROBE_ADDRESS)]
    commands += [f"address add {a}/64 dev {CLIENT_SIDE} nodad" for a in IPV6_LAN]
    subprocess.run([tool("nsenter"), client, ip, "-batch", "-"], input="\n".join(commands) + "\n",
                   text=True, check=True, pass_fds=[_sides["client"]])
    # The way in from the clients' side, in a plumbing table of the test's
    # (not of the shipped bound): to the loopback, where the servers listen,
    # and from a loopback address of the client's own, one for each, as the
    # servers' configurations take clients (BusyBox's from 127.0.0.0/8
    # only). The bound counts before that, by the addresses as they came.
    with open(f"/proc/sys/net/ipv4/conf/{SERVER_SIDE}/route_localnet", "w") as f:
        f.write("1\n")
    done = subprocess.run([tool("nft"), "-f", "-"], capture_output=True, text=True, input=f"""
table ip vorlune_test {{
	chain prerouting {{
		type nat hook prerouting priority dstnat; policy accept;
		iifname "{SERVER_SIDE}" meta l4proto tcp dnat to 127.0.0.1
	}}
	chain input {{
		type nat hook input priority 100; policy accept;
		iifname "{SERVER_SIDE}" snat ip prefix to ip saddr map {{ 192.0.2.0/24 : 127.0.5.0/24, 203.0.113.0/24 : 127.0.6.0/24 }}
	}}
	# The probes' first packets, as they come and as answered (probe_packets).
	counter probe_syns {{ }}
	counter probe_syn_acks {{ }}
	chain probe_in {{
		type filter hook prerouting priority raw; policy accept;
		iifname "{SERVER_SIDE}" ip saddr {PROBE_ADDRESS} tcp flags & (syn | ack) == syn counter name probe_syns
	}}
	chain probe_out {{
		type filter hook postrouting priority 300; policy accept;
		oifname "{SERVER_SIDE}" ip daddr {PROBE_ADDRESS} tcp flags & (syn | ack) == syn | ack counter name probe_syn_acks
	}}
}}
""")
    if done.returncode != 0:
        harness.skip(f"nft cannot load rules in this namespace: {done.stderr.strip()}")


@contextlib.contextmanager
def clients():
    """Within it, the calling thread is on the clients' side: the sockets it
    makes, and the programs it starts, are there (and stay there)."""
    _libc.setns(_sides["client"], CLONE_NEWNET)
    try:
        yield
    finally:
        _libc.setns(_sides["server"], CLONE_NEWNET)


def connect_to(port):
    """curl's option that takes a request for 127.0.0.1:PORT, from the
    clients' side, to the server."""
    return ["--connect-to", f"127.0.0.1:{port}:{SERVER_ADDRESS}:{port}"]


def nft():
    return tool("nft")


def load(port, per_address=None):
    """Loads the shipped bound for the port (deploy/nftables/nftables.sh
    start), with the shipped VORLUNE_PER_ADDRESS unless given; raises
    RuntimeError with nft's words when it fails."""
    env = {**os.environ, "VORLUNE_PORT": str(port),
           "VORLUNE_PER_ADDRESS": str(per_address or shipped_setting("VORLUNE_PER_ADDRESS"))}
    env["PATH"] += ":/usr/sbin:/sbin"
    done = subprocess.run(["sh", str(RULES), "start"], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"nftables.sh start: {done.stderr.strip()}")


def table():
    """nft's listing of the table inet vorlune, or None when there is none."""
    done = subprocess.run([nft(), "list", "table", "inet", "vorlune"], capture_output=True, text=True)
    return done.stdout if done.returncode == 0 else None


def listen_counters():
    """LISTEN_COUNTERS, as a dict, of the network namespace the calling
    thread is in (the server's, outside clients())."""
    lines = Path("/proc/thread-self/net/netstat").read_text().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            counts = dict(zip(names.split()[1:], map(int, values.split()[1:])))
            return {name: counts.get(name, 0) for name in LISTEN_COUNTERS}
    raise RuntimeError("no TcpExt counters in /proc/thread-self/net/netstat")


def _listening(port):
    """(connections waiting to be accepted, queue length) of each socket
    listening on the port, in the calling thread's namespace."""
    done = subprocess.run([tool("ss"), "-Hltn", f"sport = :{port}"], capture_output=True, text=True, check=True)
    return [tuple(map(int, line.split()[1:3])) for line in done.stdout.splitlines() if line.strip()]


def listen_queue(port):
    """The length of the queue of the socket listening on the port, in the
    calling thread's namespace, as the kernel took it (the server's figure,
    cut at net.core.somaxconn); None when nothing listens there."""
    return min((queue for _, queue in _listening(port)), default=None)


def waiting_to_be_accepted(port):
    """How many connections made with the port's listening sockets, in the
    calling thread's namespace, the server has not accepted yet."""
    return sum(waiting for waiting, _ in _listening(port))


def probe_packets():
    """(SYNs, SYN-ACKs) of PROBE_ADDRESS's connections counted on the
    server's side since the namespace was made: the SYNs that came in from
    it, the SYN-ACKs the server's kernel sent back. One probe at a time, the
    difference across it says how often its client sent the first packet
    again, and whether the server's kernel answered all but the last."""
    done = subprocess.run([nft(), "-j", "list", "counters", "table", "ip", "vorlune_test"],
                          capture_output=True, text=True, check=True)
    counts = {item["counter"]["name"]: item["counter"]["packets"]
              for item in json.loads(done.stdout)["nftables"] if "counter" in item}
    return counts["probe_syns"], counts["probe_syn_acks"]


def syn_sent_again_at(retry):
    """Seconds after its first SYN at which a client sends it for the
    retry-th time (1, 2, ...) when none is answered: the timeout starts at
    1 s, stays there while tcp_syn_linear_timeouts retries are made (Linux
    6.5 on; 4 by default), and doubles after each later one."""
    linear = Path("/proc/sys/net/ipv4/tcp_syn_linear_timeouts")
    linear = int(linear.read_text()) if linear.exists() else 0
    return float(sum(1 if n <= linear + 1 else 2 ** (n - linear - 1) for n in range(1, retry + 1)))
