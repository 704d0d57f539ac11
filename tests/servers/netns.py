#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A network namespace of the test's own, in which it loads the
per-address bound of deploy/nftables exactly as shipped: the servers it
then starts, and its clients, meet only that namespace's loopback and
rules, and the machine's own ruleset is never touched. Needs root, the
kernel's network namespaces and Debian's nftables; where any is missing,
own() ends the test as skipped, saying which."""

import ctypes
import os
import shutil
import subprocess

import harness
from places import DEPLOY

CLONE_NEWNET = 0x40000000
RULES = DEPLOY / "nftables" / "nftables.sh"
# IPv6 addresses on the loopback of the namespace: the server's, and for
# each of three tests, two of one /64 and one of another.
IPV6_SERVER = "2001:db8::1"
IPV6_CLIENTS = tuple(f"2001:db8:{n}:{net}::{host}" for n in (1, 2, 3)
                     for net, host in ((1, "a"), (1, "b"), (2, "a")))


def shipped_setting(name):
    """A setting's value in deploy/default/vorlune, as shipped."""
    for line in (DEPLOY / "default" / "vorlune").read_text().splitlines():
        if line.startswith(f"{name}="):
            return line.split("=", 1)[1].strip('"')
    raise KeyError(name)


def own():
    """Moves this process (and so all it starts after) into a network
    namespace of its own, with its loopback up and the IPv6 addresses
    above; skips the test where that cannot be done. Call it before any
    thread starts."""
    missing = [tool for tool in ("nft", "ip") if shutil.which(tool, path=os.environ["PATH"] + ":/usr/sbin:/sbin") is None]
    if missing:
        harness.skip(f"{' and '.join(missing)} not installed (Debian: nftables, iproute2)")
    if os.geteuid() != 0:
        harness.skip("needs root, for a network namespace of its own and its nftables rules")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        harness.skip(f"no network namespace of its own here: {os.strerror(ctypes.get_errno())}")
    ip = shutil.which("ip", path=os.environ["PATH"] + ":/usr/sbin:/sbin")
    subprocess.run([ip, "link", "set", "lo", "up"], check=True)
    for address in (IPV6_SERVER,) + IPV6_CLIENTS:
        subprocess.run([ip, "-6", "address", "add", f"{address}/128", "dev", "lo", "nodad"], check=True)
    done = subprocess.run([nft(), "list", "ruleset"], capture_output=True, text=True)
    if done.returncode != 0:
        harness.skip(f"nft cannot read this namespace's ruleset: {done.stderr.strip()}")


def nft():
    return shutil.which("nft", path=os.environ["PATH"] + ":/usr/sbin:/sbin")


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
