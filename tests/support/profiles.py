#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""One profile per web server configuration of deploy/: everything the
tests need to know about a server, in one record. How each one starts is
starting.py's; servers.Server starts a server from its profile; every
server test loops over PROFILES (or takes one by name) and asks the
profile what to expect, in place of lists of server names of its own. So
do the tests that are not a server's alone: docs_blocks.py takes each
server's section of docs/deploying.md and the programs its blocks run,
root_folders.py the scripts that hand a folder to the server's user, and
./dev the Debian packages to install. A new server is its deploy/ folder,
one Profile here, its way of starting in starting.py and its section in
docs/deploying.md.

`python3 profiles.py --list` prints the names, one a line; CMake makes
the per-server tests from them. `python3 profiles.py --packages` prints
the Debian packages of every profile, one a line, each once; ./dev test
installs them."""

import sys
from dataclasses import dataclass, field
from typing import Optional

from places import DEPLOY

# How a chunked request body reaches the program. Without CONTENT_LENGTH the
# program reads an empty body and answers for that.
DECODED_WITH_LENGTH = "decoded, with CONTENT_LENGTH"
DECODED_WITHOUT_LENGTH = "decoded, without CONTENT_LENGTH"
RAW_WITHOUT_LENGTH = "still chunked, without CONTENT_LENGTH"

# What a client meets that declares a body and half-closes before sending
# all of it.
NO_ANSWER = "closed without an answer"        # the program is not started
PROGRAM_REFUSES = "the program refuses it"    # it gets what came
SERVER_400 = "400 from the server"


@dataclass(frozen=True)
class SettingsCheck:
    """A command that must refuse to start when a required setting is
    missing or empty, and name it. The command's first word is a program
    (found as the profile's programs are) or sh; it runs in a scratch
    folder."""
    label: str
    command: tuple
    required: tuple
    # True when the command only checks (and so is also run with every
    # setting given, which must pass); False when it would start for real.
    only_checks: bool = True
    # Settings it takes that have a default; like the required ones, each
    # must be of its form.
    optional: tuple = ()
    # The setting naming a folder that the command, started as root, makes
    # and gives to VORLUNE_USER (fcgiwrap.sh's socket folder):
    # root_folders.py runs it while that user swaps the folder for a link
    # to one of root's, with the example settings and the profile's other
    # programs as stand-ins that end at once.
    hands_over: Optional[str] = None


@dataclass(frozen=True)
class Profile:
    name: str
    # The programs it runs, looked up on PATH and in /usr/sbin and /sbin
    # unless its way of starting (starting.py) makes them.
    programs: tuple
    # The Debian packages that hold its programs (but those made here) and
    # the modules its configurations load: ./dev test installs them
    # (profiles.py --packages); without them its tests are skipped.
    packages: tuple = ()
    # Its programs that its way of starting's prepare hook makes in the
    # build tree, which no package installs (tcpsvd, uhttpd).
    made: tuple = ()
    # Its programs are built in the build tree, from the third-party sources
    # (third_party.py), by its way of starting's prepare hook; it runs only
    # as root. CMake labels its tests so (profiles.py --list built_here).
    built_here: bool = False
    scheme: str = "http"
    # Started as root: True when the server must run as a user id of its own
    # (its process cap counts every process of its user), else www-data.
    own_user: bool = False
    # Its section of docs/deploying.md, whose command blocks docs_blocks.py
    # runs in order, each with the runner of docs_blocks.SERVER_RUNNERS
    # named here. "serves": the block starts the server in the foreground,
    # which must then serve the page and the API at the examples' address
    # and port. docs_blocks needs the programs that packages install of the
    # profiles with a section, but those built_here, whose runners find
    # what they start or skip. None: no section of its own (a TLS twin, told
    # of in its plain one's).
    docs_section: Optional[str] = None
    docs_blocks: tuple = ("serves",)
    # Settings the tests give besides the common ones (servers.Server).
    test_settings: dict = field(default_factory=dict)
    # The configurations' refusals of missing settings, and values that
    # make each start (or check): {scratch} is the scratch folder.
    settings_checks: tuple = ()
    example_settings: dict = field(default_factory=dict)

    # Request headers that reach the program as HTTP_ variables (the
    # cross-origin rule needs both).
    request_headers: tuple = ("Origin", "Sec-Fetch-Site")
    chunked_body: str = DECODED_WITH_LENGTH
    short_body: str = NO_ANSWER
    # Host check: only VORLUNE_NAMES are answered; and the port too.
    checks_host: bool = True
    checks_port: bool = False
    # The page's security headers (content policy, nosniff, frame policy)
    # and no server version on its answers.
    sends_headers: bool = True
    # The Content-Type of the API description (openapi.yaml) beside the page.
    description_type: str = "application/yaml"
    # Bodies far over the program's limit: "413" from the server, "413 json"
    # from the server with the program's JSON error, "program" when the
    # program refuses them from the declared length.
    large_body: str = "413"
    # A declared length of 10^10: the server's status.
    huge_length: str = "413"
    # A chunked body over the limit: as large_body, or None where it reaches
    # the program as an empty body.
    large_chunked: Optional[str] = "413"

    # Caps, as the configuration states them.
    connections: Optional[int] = None
    program_cap: int = 0
    # The setting that caps every process of the server's user (BusyBox),
    # if any.
    user_process_setting: Optional[str] = None
    # Limits on one client: the seconds a request head, and a whole body,
    # may take at most whatever the rate; connections (or requests under
    # way) one address may have, counted from the connection when
    # per_address_from_connection, else once a head is in; the longest of
    # the server's other time limits (idle, the program's). None: no such
    # limit.
    header_total_time: Optional[float] = None
    body_total_time: Optional[float] = None
    per_address: Optional[int] = None
    per_address_from_connection: bool = False
    longest_time: float = 30
    # The server cannot count a client's connections before it holds them:
    # the per-address bound of deploy/nftables bounds one address.
    kernel_bound: bool = False
    # Where the server's listen queue is fixed in its source, its length and
    # why ("": the configuration sets it, to hold a phase's burst of slow
    # clients). While a burst overflows a fixed queue the kernel drops every
    # SYN that comes, another address's too, until its client sends it again
    # a second later: the slow-client tests then allow a probe that one retry,
    # and only while the server's namespace counts the queue's overflows.
    listen_queue_fixed: str = ""
    # Where one process's event loop does all of the server's work (every
    # connection's TLS handshake and Lua bound, every answer), that
    # process's name (its /proc command): the slow-client tests then allow a
    # probe answered late while that loop was busy on a processor, as at a
    # phase's start, when a burst of thousands of connections arrives at
    # once ("": several processes).
    event_loop: str = ""
    # Where one process accepts every connection in turn and forks for
    # each, its name: the slow-client tests then allow a probe answered late
    # behind a burst's connections that process had not accepted yet as the
    # probe's came ("": none such).
    accepts_in_turn: str = ""
    # The server's resident memory at most, in MiB (its processes and the
    # programs), with every address of a /24 at its bound: the figure that
    # docs/deploying.md states.
    memory_at_most: int = 0
    # Seconds after its clients go within which the server's last program
    # ends: the body reader gives up on a body that has not all come within
    # 30 s of the program's start, which may be just before they go.
    programs_end_within: float = 30
    # Wrong passwords one address may have checked in any minute (None: no
    # limit), where the server asks for one.
    guesses_per_minute: Optional[int] = None

    # Quirks. The body of an answer the server makes in place of the
    # program's when it loses it (fcgiwrap's 502); a request answered so,
    # without a device call, may be sent again.
    lost_answer: Optional[bytes] = None
    # A helper that listens on a local socket in this setting's folder
    # (fcgiwrap), with its program.
    socket_setting: Optional[str] = None
    socket_program: Optional[str] = None
    # Every request needs the user name and password (server.credentials).
    passwords: bool = False


COMMON_SETTINGS = ("VORLUNE_PORT", "VORLUNE_USER", "VORLUNE_DOCROOT", "VORLUNE_CGI_DIR",
                   "VORLUNE_LIB_DIR", "VORLUNE_STATE_DIR")

# fcgiwrap writes the request's body to the program only after starting it.
# When the program has already ended, having refused the request without
# reading its body (a cross-origin request, a length over its limit), the
# write fails and fcgiwrap answers 502 with this body in place of the
# program's answer. It takes a loaded machine and is rare.
FCGIWRAP_LOST_ANSWER = b"An error occurred while reading the request\n"

# What uhttpd's two profiles share.
UHTTPD_FACTS = dict(
    programs=("uhttpd", "patchelf", "openssl"), packages=("patchelf", "openssl"), made=("uhttpd",),
    built_here=True, own_user=True,
    # a fixed list of headers, Origin among them and Sec-Fetch-Site not
    request_headers=("Origin",),
    chunked_body=DECODED_WITHOUT_LENGTH,
    checks_host=False, sends_headers=False,
    # its types are built in, and YAML is not among them
    description_type="application/octet-stream",
    # no body limit of its own; no length above 2^31 - 1
    large_body="program", huge_length="400", large_chunked=None,
    # -N, and -n as many. -T bounds a head from when uhttpd accepts the
    # connection, but at the cap further connections wait in the kernel's
    # queue as long as they like: no total time, and no limit per address
    # but the kernel's.
    connections=2048, program_cap=2048, kernel_bound=True,
    # -t: a program's time from its start
    longest_time=40,
    listen_queue_fixed="uhttpd listens with a queue of 64 (UH_LIMIT_CLIENTS), which no option sets",
    # It does not end a program's input when its client goes, and its
    # listening queue (64) still holds the heads of clients that went: their
    # programs start as the first ones end, up to 30 s later, and wait out
    # the body reader's 10 s idle limit. With 160 or so processes on two
    # processors that took 50 s.
    programs_end_within=60)

# BusyBox httpd's cap on the processes of its user (one per connection and
# one per running program), in the tests.
BUSYBOX_PROCESSES = 4200
# tcpsvd -c, as shipped: a whole /24 at 8 each
BUSYBOX_CONNECTIONS = 2048

PROFILES = (
    Profile(
        name="lighttpd", programs=("lighttpd",), packages=("lighttpd", "lighttpd-modules-lua"),
        docs_section="lighttpd", event_loop="lighttpd",
        settings_checks=(SettingsCheck(
            "lighttpd", ("lighttpd", "-tt", "-f", str(DEPLOY / "lighttpd" / "vorlune.conf")),
            ("VORLUNE_HOST",) + COMMON_SETTINGS, optional=("VORLUNE_NAMES",)),),
        checks_port=True,
        # server.max-connections; one program at most per connection
        connections=2048, program_cap=2048,
        # vorlune.lua counts requests whose head is in, the kernel's bound
        # connections; a head has only an idle time (server.max-read-idle),
        # the program 30 s (cgi.limits)
        per_address=16, kernel_bound=True,
        # a /24 at 4 each trickling bodies: 165 MiB measured
        memory_at_most=200),
    Profile(
        name="busybox", programs=("busybox", "tcpsvd"), packages=("busybox",), made=("tcpsvd",),
        own_user=True, accepts_in_turn="tcpsvd",
        docs_section="BusyBox httpd", docs_blocks=("serves under the tcpsvd built here",),
        test_settings={"VORLUNE_PROCESSES": str(BUSYBOX_PROCESSES),
                       "VORLUNE_CONNECTIONS": str(BUSYBOX_CONNECTIONS)},
        settings_checks=(SettingsCheck(
            "busybox", ("busybox", "sh", str(DEPLOY / "busybox" / "httpd.sh")),
            ("VORLUNE_HOST", "VORLUNE_PORT", "VORLUNE_USER", "VORLUNE_CONNECTIONS", "VORLUNE_PROCESSES",
             "VORLUNE_DOCROOT",
             "VORLUNE_CGI_DIR", "VORLUNE_LIB_DIR", "VORLUNE_STATE_DIR", "VORLUNE_RUN_DIR"),
            only_checks=False),),
        example_settings={"VORLUNE_PROCESSES": "64", "VORLUNE_CONNECTIONS": "32"},
        # httpd does not decode a chunked body: it passes the bytes as they
        # came, and no length
        chunked_body=RAW_WITHOUT_LENGTH, short_body=PROGRAM_REFUSES,
        checks_host=False, sends_headers=False,
        # no body limit of its own; it takes no length above 2^31 - 1
        large_body="program", huge_length="400", large_chunked=None,
        # RLIMIT_NPROC of its user, httpd's processes included; no count
        # of its own per address
        program_cap=BUSYBOX_PROCESSES, user_process_setting="VORLUNE_PROCESSES", kernel_bound=True,
        # one httpd per connection (tcpsvd runs each anew) and the program:
        # a /24 at 4 each with whole heads in, 249 MiB measured
        memory_at_most=300),
    Profile(
        name="nginx", programs=("nginx", "fcgiwrap"), packages=("nginx-light", "fcgiwrap"),
        docs_section="nginx with fcgiwrap",
        settings_checks=(
            SettingsCheck("nginx", ("sh", str(DEPLOY / "fill-in.sh"), str(DEPLOY / "nginx" / "vorlune.conf")),
                          COMMON_SETTINGS + ("VORLUNE_SOCKET_DIR", "VORLUNE_RUN_DIR"),
                          optional=("VORLUNE_NAMES",)),
            SettingsCheck("fcgiwrap", ("sh", str(DEPLOY / "nginx" / "fcgiwrap.sh")),
                          ("VORLUNE_USER", "VORLUNE_SOCKET_DIR"), only_checks=False,
                          hands_over="VORLUNE_SOCKET_DIR")),
        example_settings={"VORLUNE_SOCKET_DIR": "{scratch}/socket"},
        large_body="413 json", large_chunked="413 json",
        # worker_connections; fcgiwrap's workers
        connections=4096, program_cap=4,
        # client_header_timeout; limit_conn, once a head is in, and the
        # kernel's bound from the connection; a body has only an idle time;
        # fastcgi_read_timeout
        header_total_time=10, per_address=16, kernel_bound=True,
        # 29 MiB measured
        memory_at_most=60,
        lost_answer=FCGIWRAP_LOST_ANSWER,
        socket_setting="VORLUNE_SOCKET_DIR", socket_program="fcgiwrap"),
    Profile(
        name="apache", programs=("apache2",), packages=("apache2", "libapache2-mod-qos"),
        docs_section="Apache httpd",
        settings_checks=(SettingsCheck(
            "apache", ("sh", str(DEPLOY / "fill-in.sh"), str(DEPLOY / "apache2" / "vorlune.conf")),
            COMMON_SETTINGS + ("VORLUNE_RUN_DIR",), optional=("VORLUNE_NAMES",)),),
        chunked_body=DECODED_WITHOUT_LENGTH, short_body=SERVER_400,
        # MaxRequestWorkers; one program at most per worker, and at most
        # QS_LocRequestLimitMatch's
        connections=3072, program_cap=2040,
        # RequestReadTimeout's largest times; mod_qos's QS_SrvMaxConnPerIP,
        # from the connection, and the kernel's bound before it; Timeout
        header_total_time=20, body_total_time=20, per_address=16, per_address_from_connection=True,
        kernel_bound=True, longest_time=20,
        # 1018 programs of a /24: 337 MiB measured
        memory_at_most=400),
    Profile(
        name="lighttpd-tls", programs=("lighttpd", "openssl"), event_loop="lighttpd",
        packages=("lighttpd", "lighttpd-modules-lua", "lighttpd-mod-openssl", "openssl"),
        scheme="https", passwords=True,
        settings_checks=(SettingsCheck(
            "lighttpd-tls", ("lighttpd", "-tt", "-f", str(DEPLOY / "lighttpd" / "vorlune-tls.conf")),
            ("VORLUNE_CERTIFICATE", "VORLUNE_PASSWORDS", "VORLUNE_PORT"),
            optional=("VORLUNE_NAMES",)),),
        example_settings={"VORLUNE_CERTIFICATE": "{scratch}/server.pem",
                          "VORLUNE_PASSWORDS": "{scratch}/passwords"},
        checks_port=True, connections=2048, program_cap=2048,
        # as lighttpd's; vorlune.lua: 30 at once, then one every 2 s
        per_address=16, kernel_bound=True, guesses_per_minute=60,
        # 42 MiB measured
        memory_at_most=100),
    Profile(
        name="uhttpd",
        docs_section="uhttpd (OpenWrt)",
        docs_blocks=("adds the UCI instance", "adds the UCI instance over TLS",
                     "serves with the command line it shows"),
        settings_checks=(SettingsCheck(
            "uhttpd", ("sh", str(DEPLOY / "uhttpd" / "uhttpd.sh")),
            ("VORLUNE_HOST", "VORLUNE_PORT", "VORLUNE_USER", "VORLUNE_HOME"), only_checks=False),),
        example_settings={"VORLUNE_HOME": "{scratch}"},
        short_body=PROGRAM_REFUSES,
        # 1019 programs of a /24: 132 MiB measured
        memory_at_most=180,
        **UHTTPD_FACTS),
    Profile(
        name="uhttpd-tls", scheme="https", passwords=True,
        settings_checks=(SettingsCheck(
            "uhttpd-tls", ("sh", str(DEPLOY / "uhttpd" / "uhttpd.sh"), "--tls"),
            ("VORLUNE_CERTIFICATE", "VORLUNE_PASSWORDS"), only_checks=False),),
        example_settings={"VORLUNE_HOME": "{scratch}", "VORLUNE_CERTIFICATE": "{scratch}/server.pem",
                          "VORLUNE_PASSWORDS": "{scratch}/passwords"},
        # the end of a TLS client's sending ends the connection
        short_body=NO_ANSWER,
        # 63 MiB measured (without the password a body is refused at once)
        memory_at_most=100, **UHTTPD_FACTS),
)

BY_NAME = {profile.name: profile for profile in PROFILES}
NAMES = tuple(BY_NAME)
# Every profile's packages, each once, in the profiles' order.
PACKAGES = tuple(dict.fromkeys(package for profile in PROFILES for package in profile.packages))

_made_not_run = [p.name for p in PROFILES if not set(p.made) <= set(p.programs)]
if _made_not_run:
    raise RuntimeError(f"profiles whose made names a program not among their programs: {_made_not_run}")


def main():
    """--list: every name; --list FIELD: the names of the profiles whose
    FIELD is true (passwords, say); --packages: every profile's Debian
    packages."""
    if sys.argv[1:] == ["--packages"]:
        print("\n".join(PACKAGES))
        return
    if sys.argv[1:2] != ["--list"] or len(sys.argv) > 3 or (
            len(sys.argv) == 3 and sys.argv[2] not in Profile.__dataclass_fields__):
        sys.exit("usage: profiles.py --list [FIELD] | --packages")
    field_name = sys.argv[2] if len(sys.argv) == 3 else None
    print("\n".join(p.name for p in PROFILES if field_name is None or getattr(p, field_name)))


if __name__ == "__main__":
    main()
