# SPDX-License-Identifier: MIT
"""uhttpd's command line as (flag, value) pairs, both as OpenWrt's init
script makes it of a UCI instance in /etc/config/uhttpd and as a running
uhttpd was given it, so that the two can be compared."""

import shlex

# The flags that OpenWrt's init script makes of an instance's options in
# /etc/config/uhttpd: a list option once per value, a flag option when '1'.
UHTTPD_OPTIONS = {"listen_http": "-p", "listen_https": "-s", "home": "-h", "cert": "-C", "key": "-K",
                  "cgi_prefix": "-x", "config": "-c", "realm": "-r", "script_timeout": "-t",
                  "network_timeout": "-T", "http_keepalive": "-k", "max_requests": "-n",
                  "max_connections": "-N"}
UHTTPD_FLAGS = {"rfc1918_filter": "-R", "no_symlinks": "-S", "no_dirlists": "-D"}


def uci_command_line(text):
    """The sorted (flag, value) pairs of uhttpd's command line for the UCI
    instance in TEXT, as OpenWrt's init script starts it (in the
    foreground, -f); ValueError for an option it does not know."""
    pairs = [("-f", None)]
    for line in text.splitlines():
        words = shlex.split(line, comments=True)
        if not words or words[0] == "config":
            continue
        if len(words) != 3 or words[0] not in ("option", "list"):
            raise ValueError(f"not a UCI option: {line!r}")
        _, name, value = words
        if name in UHTTPD_FLAGS:
            if value == "1":
                pairs.append((UHTTPD_FLAGS[name], None))
        elif name in UHTTPD_OPTIONS:
            pairs.append((UHTTPD_OPTIONS[name], value))
        else:
            raise ValueError(f"an option the tests do not know: {name}")
    return sorted(pairs, key=str)


def argv_pairs(argv):
    """The sorted (flag, value) pairs of uhttpd's arguments."""
    takes_value = set(UHTTPD_OPTIONS.values())
    pairs, words = [], iter(argv)
    for word in words:
        pairs.append((word, next(words) if word in takes_value else None))
    return sorted(pairs, key=str)
