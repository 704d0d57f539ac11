# SPDX-License-Identifier: MIT
"""A scratch OpenWrt device with the OpenWrt package's uci-defaults script
(integration/openwrt/vorlune-cgi): its /etc/config/uhttpd, read and
written by OpenWrt's own uci (built from its source), its realm file and
the realm entries uhttpd gets from them (Device); OpenWrt's stock uhttpd
configuration and the opt-out; and the stock instance of uhttpd serving
the package's install (make_home, serve). For openwrt_package,
openwrt_uhttpd and openwrt_slots. OpenWrt's login path, ubusd, rpcd (with
the program as its plugin) and uhttpd's /ubus, for openwrt_ubus
(UbusStack)."""

import json
import os
import subprocess
import tarfile
from pathlib import Path

import http_client
import machine
import third_party
from places import INTEGRATION

PACKAGE = INTEGRATION / "openwrt/vorlune-cgi"
# The LuCI app of the ubus object.
APP = INTEGRATION / "openwrt/luci-app-vorlune"
DEFAULTS = PACKAGE / "files/vorlune-cgi.defaults"
API, PAGE = "/cgi-bin/vorlune.cgi", "/vorlune/"
APPLETS = ("sh", "grep", "sed", "mv", "cat", "awk", "cp", "tail", "rm", "chmod", "dirname",
           "readlink", "cmp", "sync", "mkdir")

# OpenWrt's stock /etc/config/uhttpd, its options as the uhttpd package
# ships them (its comments left out, two kept to show uci reads them).
STOCK = """\
config uhttpd 'main'
\tlist listen_http '0.0.0.0:80'
\tlist listen_http '[::]:80'
\tlist listen_https '0.0.0.0:443'
\tlist listen_https '[::]:443'
\toption redirect_https '1'
\toption home '/www'
\toption rfc1918_filter '1'
\toption max_requests '3'
\toption max_connections '100'
\toption cert '/etc/uhttpd.crt'
\toption key '/etc/uhttpd.key'
\toption cgi_prefix '/cgi-bin'
\tlist lua_prefix '/cgi-bin/luci=/usr/lib/lua/luci/sgi/uhttpd.lua'
\toption script_timeout '60'
\toption network_timeout '30'
\toption http_keepalive '20'
\toption tcp_keepalive '1'
#\toption config\t/etc/httpd.conf
#\tlist httpauth prefix_user

config cert 'defaults'
\toption days '730'
\toption key_type 'ec'
\toption bits '2048'
\toption ec_curve 'P-256'
\toption country 'ZZ'
\toption state 'Somewhere'
\toption location 'Unknown'
\toption commonname 'OpenWrt'
"""

LUCI = "/cgi-bin/luci:root:$p$root"
# Opted out: the package's two httpauth sections there, empty.
OPTED_OUT = STOCK + "\nconfig httpauth 'vorlune_cgi'\n\nconfig httpauth 'vorlune_page'\n"
# Stands for LuCI's program: the package's entries must not reach it.
OTHER_CGI = "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nanother program\\n'\n"


def read_like_uhttpd(data):
    """(path, user, password) of each realm line, as uhttpd's
    uh_config_parse reads a realm file: lines of at most 510 bytes (the
    rest of a longer one is read as a line of its own), a line that starts
    with / and has its two colons and its newline."""
    realms = []
    for line in data.splitlines(keepends=True):
        while line:
            piece, line = line[:510], line[510:]
            if not piece.startswith(b"/") or not piece.endswith(b"\n"):
                continue
            fields = piece[:-1].split(b":", 2)
            if len(fields) == 3:
                realms.append(tuple(f.decode(errors="replace") for f in fields))
    return realms


class Device:
    """A scratch device: /etc/config/uhttpd (read and written by the real
    uci, through a wrapper that adds -c and its own change folders), a
    realm file, uhttpd's init script (a stand-in that has httpauth or not:
    all the script looks for), the program, BusyBox's applets. The
    instances' homes are read under the scratch folder, as under the
    device's /."""

    def __init__(self, tmp, busybox, uci, config=STOCK, conf=None, httpauth=True):
        self.tmp = Path(tmp)
        self.etc = self.tmp / "etc"
        (self.etc / "config").mkdir(parents=True)
        (self.etc / "init.d").mkdir()
        for folder in ("uci-save", "uci-override"):
            (self.tmp / folder).mkdir()
        if config is not None:
            (self.etc / "config/uhttpd").write_text(config.replace("@ETC@", str(self.etc)))
        self.conf = self.etc / "httpd.conf"
        if conf == "folder":
            self.conf.mkdir()
        elif conf is not None:
            self.conf.write_bytes(conf)
        self.init = self.etc / "init.d/uhttpd"
        self.init.write_text("#!/bin/sh\n" + ("# start_instance: config_list_foreach \"$cfg\" "
                                              "httpauth create_httpauth\n" if httpauth else "")
                             + "echo \"$@\" >> \"${0%/*}/restarted\"\n")
        self.init.chmod(0o755)
        self.httpauth = httpauth
        self.program = self.tmp / "www/cgi-bin/vorlune.cgi"
        self.program.parent.mkdir(parents=True)
        self.program.write_text("#!/bin/sh\n")
        self.program.chmod(0o755)
        self.bin = self.tmp / "bin"
        self.bin.mkdir()
        for applet in APPLETS:
            (self.bin / applet).symlink_to(busybox)
        self.uci_program = uci
        self.uci_options = ["-c", str(self.etc / "config"), "-t", str(self.tmp / "uci-save"),
                            "-C", str(self.tmp / "uci-override")]
        (self.bin / "uci").write_text(f"#!/bin/sh\nexec {uci} {' '.join(self.uci_options)} \"$@\"\n")
        (self.bin / "uci").chmod(0o755)
        # uhttpd is not running (the first boot): nothing to restart.
        (self.bin / "pidof").write_text("#!/bin/sh\nexit 1\n")
        (self.bin / "pidof").chmod(0o755)

    def run(self, *arguments, sourced=False):
        """The script run with ARGUMENTS; SOURCED: in a subshell of a
        function given them, as OpenWrt's default_postinst and boot
        source a uci-defaults script."""
        env = {"PATH": str(self.bin), "UHTTPD_INIT": str(self.init), "HTTPD_CONF": str(self.conf),
               "VORLUNE_PROGRAM": str(self.program), "DEVICE_ROOT": str(self.tmp),
               "SCRIPT": str(DEFAULTS)}
        command = ["-c", 'apply() { ( . "$SCRIPT" ); }; apply "$@"', "sh"] if sourced else \
            [str(DEFAULTS)]
        return subprocess.run([str(self.bin / "sh"), *command, *arguments], env=env,
                              cwd=self.tmp, capture_output=True, text=True, timeout=30)

    def uci(self, *arguments):
        return subprocess.run([self.uci_program, *self.uci_options, *arguments],
                              capture_output=True, text=True)

    def get(self, key):
        done = self.uci("-q", "get", key)
        return done.stdout.strip() if done.returncode == 0 else None

    def show(self):
        """uhttpd's configuration as uci shows it, or None."""
        done = self.uci("-X", "show", "uhttpd")
        return done.stdout.splitlines() if done.returncode == 0 else None

    def conf_bytes(self):
        return self.conf.read_bytes() if self.conf.is_file() else None

    def realm_file(self, instance="main"):
        """The realm file that OpenWrt's init script starts the instance
        with: its config option when set; else, where the init script has
        httpauth and the instance lists complete sections, their lines
        followed by /etc/httpd.conf, in /var/etc/uhttpd; else none, and
        uhttpd reads /etc/httpd.conf."""
        config = self.get(f"uhttpd.{instance}.config")
        if config:
            return Path(config)
        lines = []
        if self.httpauth:
            for section in (self.get(f"uhttpd.{instance}.httpauth") or "").split():
                values = [self.get(f"uhttpd.{section}.{name}")
                          for name in ("prefix", "username", "password")]
                if all(values):
                    lines.append(":".join(values) + "\n")
        if not lines:
            return self.conf
        made = self.tmp / f"var/etc/uhttpd/httpd.{instance}.conf"
        made.parent.mkdir(parents=True, exist_ok=True)
        made.write_bytes("".join(lines).encode() + (self.conf_bytes() or b""))
        return made

    def realms(self, instance="main"):
        path = self.realm_file(instance)
        return read_like_uhttpd(path.read_bytes()) if path.is_file() else []

    def program_on(self):
        return os.access(self.program, os.X_OK)


def uci_program(build_dir):
    """OpenWrt's uci, built from its source; RuntimeError when it cannot be."""
    return third_party.built("uci", build_dir) / "bin" / "uci"


def make_home(tmp, args):
    """/www as the package installs it, with the build's program (which
    finds the device library through a wrapper: uhttpd passes the program
    an environment of its own) and another CGI program beside it."""
    home = tmp / "www"
    page = home / "vorlune"
    page.mkdir(parents=True)
    for item in Path(args.www).iterdir():
        (page / item.name).write_bytes(item.read_bytes())
    cgi = home / "cgi-bin"
    cgi.mkdir()
    program = cgi / "vorlune.cgi"
    program.write_text(f"#!/bin/sh\nLD_LIBRARY_PATH={Path(args.device_dir).resolve()} "
                       f"exec {Path(args.binary).resolve()}\n")
    (cgi / "luci").write_text(OTHER_CGI)
    for script in (program, cgi / "luci"):
        script.chmod(0o755)
    return home


def serve(uhttpd, home, conf, shadow, slots=3):
    """uhttpd started with the stock instance's options (home /www,
    /cgi-bin, three programs or SLOTS, its script and network timeouts,
    the rfc1918 filter) on a loopback port, with the realm file CONF, in a
    mount namespace whose /etc/shadow is SHADOW."""
    port = machine.free_port()
    command = [str(uhttpd), "-f", "-p", f"127.0.0.1:{port}", "-h", str(home), "-x", "/cgi-bin",
               "-t", "60", "-T", "30", "-n", str(slots), "-N", "100", "-R", "-c", str(conf)]
    process = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                'mount --bind "$0" /etc/shadow && exec "$@"', str(shadow),
                                *command],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               start_new_session=True)
    try:
        machine.wait_for_port(port, [process])
    except RuntimeError as error:
        machine.end_group(process.pid)
        raise RuntimeError(f"{error}: {process.stderr.read().decode(errors='replace')}") from None
    return process, f"http://127.0.0.1:{port}"


def shadow_line(account, password):
    hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password,
                            capture_output=True, text=True, check=True).stdout.strip()
    return f"{account}:{hashed}:19000:0:99999:7:::\n"


# OpenWrt's login path: ubusd, rpcd and uhttpd's /ubus ------------------------

def archived(name, suffix):
    """The text of the one file whose path ends with SUFFIX in the
    third-party archive NAME."""
    with tarfile.open(third_party.archive(name)) as archive:
        [member] = [m for m in archive.getmembers() if m.name.endswith(suffix)]
        return archive.extractfile(member).read().decode()


def built_stack(build_dir, tools=("unshare", "openssl", "cc")):
    """(prefix, None) of the stack's parts built in BUILD_DIR from the
    third-party sources, or (None, why they cannot be had here): a missing
    archive, a missing tool, not root (rpcd's /etc and plugin folder are
    mounted in a namespace), a failed build."""
    reason = third_party.missing(list(UBUS_PARTS))
    if reason:
        return None, reason
    needs = [tool for tool in tools if machine.find_program(tool) is None]
    if needs:
        return None, f"needs {', '.join(needs)}"
    if os.geteuid() != 0:
        return None, "needs root: rpcd's /etc and plugin folder are mounted in a namespace"
    try:
        prefix = None
        for name in UBUS_PARTS:
            prefix = third_party.built(name, Path(build_dir).resolve())
    except RuntimeError as error:
        return None, str(error)
    return prefix, None


def login_section(username, password, read=(), write=()):
    """A login section of /etc/config/rpcd: its user, its password (a
    crypt hash or $p$USER) and its ACL groups to read and to write."""
    lists = "".join(f"\tlist {kind} '{group}'\n" for kind, groups in (("read", read), ("write", write))
                    for group in groups)
    return f"config login\n\toption username '{username}'\n\toption password '{password}'\n{lists}\n"


def rpcd_acl():
    """rpcd's own ACL file: the anonymous session's group, which logs in."""
    return archived("rpcd", "/unauthenticated.json")


ANONYMOUS = "0" * 32
ACL = PACKAGE / "files/vorlune.acl.json"
# The LuCI app's ACL group, and the file that grants it.
APP_GROUP = APP.name
APP_ACL = APP / f"root/usr/share/rpcd/acl.d/{APP.name}.json"
OBJECT = "vorlune"
# What the stack needs built; UbusStack's programs come from its prefix.
UBUS_PARTS = ("ubus", "rpcd", "uhttpd", "uci")

# Started in a mount namespace of its own: a scratch /etc (the host's
# entries as links, beside rpcd's /etc/config and an /etc/shadow), the
# plugin and ACL folders that rpcd's build fixed under its prefix, then
# ubusd, rpcd (once its objects are on the bus) and uhttpd with /ubus, and
# with the stock instance's CGI prefix (the bench's CGI beside the plugin).
# Only the script writes to standard output: should it fail, the reader of
# "started" sees the end at once, and not once the daemons end.
STACK_SCRIPT = r"""
set -e
mount --bind /etc "$T/host-etc"
mount --bind "$T/etc" /etc
mount --bind "$T/plugins" "$P/libexec/rpcd"
mount --bind "$T/acl.d" "$P/share/rpcd/acl.d"
"$P/sbin/ubusd" -s "$T/ubus.sock" >&2 &
i=0; while [ ! -S "$T/ubus.sock" ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done
env LD_LIBRARY_PATH="$DEVICE" VORLUNE_STATE_DIR="$T/state" "$P/sbin/rpcd" -s "$T/ubus.sock" -t 20 >&2 &
"$P/bin/ubus" -s "$T/ubus.sock" -t 10 wait_for session "$@"
"$P/bin/uhttpd" -f -p "127.0.0.1:$PORT" -h "$T/www" -u /ubus -U "$T/ubus.sock" -x /cgi-bin -t 30 >&2 &
echo started
wait
"""


def rpc_call(session, obj, method, arguments):
    """The body of a JSON-RPC call to uhttpd's /ubus: METHOD of the ubus
    object OBJ with ARGUMENTS, in the session SESSION."""
    return json.dumps({"jsonrpc": "2.0", "id": 1, "method": "call",
                       "params": [session, obj, method, arguments]}).encode()


def ordered(pairs):
    """A JSON object as json.loads's object_pairs_hook gives it: its members
    in their order, told apart from an array."""
    return ("object", pairs)


def parsed(text):
    """A JSON document with its objects' member order kept (ordered)."""
    return json.loads(text, object_pairs_hook=ordered)


class UbusStack:
    """ubusd, rpcd and uhttpd (with /ubus) from OpenWrt's sources, in a mount
    namespace whose /etc/config/rpcd is LOGINS and whose /etc/shadow is
    SHADOW; rpcd's plugins are PLUGINS (name: a program to link to, or a
    script's text) and its ACL files ACLS (name: text). The plugins find
    the device library in DEVICE_DIR and keep its state in self.state.
    uhttpd runs the programs of self.home's cgi-bin as CGI programs (with
    an environment of its own: no library path). Needs root (the
    mounts)."""

    def __init__(self, tmp, prefix, device_dir, plugins, acls, logins, shadow):
        self.tmp, self.prefix = Path(tmp), Path(prefix)
        for folder in ("host-etc", "etc/config", "plugins", "acl.d", "www", "state"):
            (self.tmp / folder).mkdir(parents=True, exist_ok=True)
        for folder in ("libexec/rpcd", "share/rpcd/acl.d"):
            (self.prefix / folder).mkdir(parents=True, exist_ok=True)
        etc = self.tmp / "etc"
        for entry in os.listdir("/etc"):
            if entry not in ("config", "shadow"):
                (etc / entry).symlink_to(self.tmp / "host-etc" / entry)
        (etc / "config/rpcd").write_text(logins)
        (etc / "shadow").write_text(shadow)
        (etc / "shadow").chmod(0o600)
        for name, what in plugins.items():
            path = self.tmp / "plugins" / name
            if isinstance(what, Path):
                path.symlink_to(what)
            else:
                path.write_text(what)
                path.chmod(0o755)
        for name, text in acls.items():
            (self.tmp / "acl.d" / name).write_text(text)
        self.state = self.tmp / "state"
        self.home = self.tmp / "www"
        self.socket = self.tmp / "ubus.sock"
        self.device_dir = Path(device_dir).resolve()
        self.objects = list(plugins)
        self.port = machine.free_port()
        self.url = f"http://127.0.0.1:{self.port}/ubus"
        self.process = None

    def __enter__(self):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "T": str(self.tmp),
               "P": str(self.prefix), "DEVICE": str(self.device_dir), "PORT": str(self.port)}
        self.process = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", STACK_SCRIPT, "sh",
             *self.objects], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True)
        started = self.process.stdout.readline()
        try:
            if started != b"started\n":
                raise RuntimeError("the stack did not start")
            machine.wait_for_port(self.port, [self.process])
        except RuntimeError as error:
            machine.end_group(self.process.pid)
            raise RuntimeError(f"{error}: {self.process.stderr.read().decode(errors='replace')}") \
                from None
        return self

    def __exit__(self, *exc):
        machine.end_group(self.process.pid)

    def ubus(self, *arguments, timeout=30):
        """The ubus command's (status, stdout, stderr) for ARGUMENTS."""
        done = subprocess.run([str(self.prefix / "bin/ubus"), "-s", str(self.socket), *arguments],
                              capture_output=True, text=True, timeout=timeout)
        return done.returncode, done.stdout, done.stderr

    def rpc(self, session, obj, method, arguments):
        """The JSON-RPC answer of uhttpd's /ubus to a call, as parsed
        (parsed: objects keep their members' order)."""
        # Straight to the loopback port, whatever proxy the environment names.
        return parsed(http_client.curl(self.url, body=rpc_call(session, obj, method, arguments),
                                       options=["--noproxy", "*"])[2])

    def login(self, username, password):
        """The session id of a login, or None when rpcd refused it."""
        answer = dict(self.rpc(ANONYMOUS, "session", "login",
                               {"username": username, "password": password})[1])
        result = answer.get("result")
        if not result or result[0] != 0:
            return None
        return dict(result[1][1])["ubus_rpc_session"]
