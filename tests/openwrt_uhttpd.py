#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The OpenWrt package's install behind uhttpd as OpenWrt's stock instance
runs it (home /www, CGI programs under /cgi-bin, httpd.conf for realms):
the program at /www/cgi-bin/vorlune.cgi, the page in /www/vorlune/, and
httpd.conf as the package's uci-defaults script leaves it.

- As installed: the page, the API description and the API ask for root's
  password (401 without one, and with a wrong one), while another CGI
  program of /cgi-bin (LuCI's place) is answered as before. (uhttpd takes
  root's hash from /etc/shadow: where root has no password at all it drops
  the entries, as docs/integrating.md says, and the test expects that.)
- Another account, given by the image: its password opens both, root's
  and a wrong one do not.
- Opted out (the entries commented): both answered without a password, and
  the page's own call from /vorlune/ reaches /cgi-bin/vorlune.cgi.

uhttpd is built from its source archive (tests/servers/third_party.py),
skipped without it."""

import os
import re
import subprocess
import tempfile
import urllib.parse
from pathlib import Path

import harness
import http_client
import machine
import third_party
from openwrt_package import Device

TOP = Path(__file__).resolve().parents[1]
ANSWERED = harness.case("get_supported_versions: the bare method")
# Stands for LuCI's program: the package's entries must not reach it.
OTHER_CGI = "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nanother program\\n'\n"


def root_without_password():
    """Whether uhttpd, run by this user, finds root's password empty (it
    then leaves a $p$root realm out)."""
    if os.geteuid() != 0:
        return False  # no /etc/shadow for it: the account reads as locked
    for line in Path("/etc/shadow").read_text().splitlines():
        if line.startswith("root:"):
            return line.split(":")[1] == ""
    return False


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


def serve(uhttpd, home, conf):
    """uhttpd started as OpenWrt's init script starts the stock instance
    (its script and network timeouts too), on a loopback port."""
    port = machine.free_port()
    process = subprocess.Popen([uhttpd, "-f", "-p", f"127.0.0.1:{port}", "-h", str(home),
                                "-x", "/cgi-bin", "-t", "60", "-T", "30", "-c", str(conf)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               start_new_session=True)
    try:
        machine.wait_for_port(port, [process])
    except RuntimeError as error:
        machine.end_group(process.pid)
        raise RuntimeError(f"{error}: {process.stderr.read().decode(errors='replace')}") from None
    return process, f"http://127.0.0.1:{port}"


def requests(base, credentials=None):
    """(what, status, body) of the page, the API description, the API and
    the other CGI program, with basic credentials when given."""
    options = ["-u", ":".join(credentials)] if credentials else []
    got = []
    for what, path, method, body in [("page", "/vorlune/", "GET", None),
                                     ("API description", "/vorlune/openapi.yaml", "GET", None),
                                     ("API", "/cgi-bin/vorlune.cgi", "POST", ANSWERED.body),
                                     ("other program", "/cgi-bin/luci", "GET", None)]:
        status, _, received = http_client.curl(base + path, method, body, options=options)
        got.append((what, status, received))
    return got


def problems(got, open_paths, page_text):
    """open_paths: what must be answered; the rest must get 401."""
    found = []
    for what, status, received in got:
        if what not in open_paths:
            if status != "401":
                found.append(f"{what}: {status}, expected 401")
        elif what == "API" and (status, received) != ("200", ANSWERED.document):
            found.append(f"API: {status} {received[:200]!r}, expected the program's answer")
        elif what == "page" and (status != "200" or page_text not in received):
            found.append(f"page: {status} {received[:200]!r}")
        elif status != "200":
            found.append(f"{what}: {status}, expected 200")
    return found


def main():
    parser = harness.arguments(__doc__)
    parser.add_argument("--build-dir", required=True, help="the build tree, for uhttpd's build")
    parser.add_argument("--www", required=True, help="the build tree's page folder")
    args = parser.parse_args()
    reason = third_party.missing()
    needs = [name for name in ("curl", "openssl", "busybox") if machine.find_program(name) is None]
    if reason or needs:
        harness.skip(reason or f"needs {', '.join(needs)} (./dev test installs them)")
    try:
        uhttpd = third_party.built("uhttpd", Path(args.build_dir).resolve()) / "bin" / "uhttpd"
    except RuntimeError as error:
        harness.skip(str(error))
    busybox = machine.find_program("busybox")
    page_text = b"<title>"
    report = harness.Report()
    account, password = "api", "pw-" + os.urandom(8).hex()
    hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password,
                            capture_output=True, text=True, check=True).stdout.strip()
    with tempfile.TemporaryDirectory(prefix="vorlune-openwrt-uhttpd-") as tmp:
        tmp = Path(tmp)
        home = make_home(tmp, args)
        (tmp / "device").mkdir()
        device = Device(tmp / "device", busybox, {"uhttpd.main.script_timeout": "60"})
        done = device.run()
        report.check("the uci-defaults script ran", [] if done.returncode == 0 else
                     [f"status {done.returncode}: {done.stderr}"])
        installed = device.conf
        own = tmp / "own.conf"
        own.write_text(f"/cgi-bin/vorlune.cgi:{account}:{hashed}\n/vorlune/:{account}:{hashed}\n")
        opted_out = tmp / "opted-out.conf"
        opted_out.write_text("".join("#" + line + "\n" for line in installed.read_text().splitlines()))
        everything = {"page", "API description", "API", "other program"}
        as_installed = everything if root_without_password() else {"other program"}
        scenarios = [
            ("as installed, without a password", installed, None, as_installed),
            ("as installed, root with a wrong password", installed, ("root", "wrong"), as_installed),
            (f"another account ({account}): its password", own, (account, password), everything),
            (f"another account ({account}): a wrong one", own, (account, password + "x"),
             {"other program"}),
            (f"another account ({account}): root's", own, ("root", password), {"other program"}),
            ("opted out, without a password", opted_out, None, everything),
        ]
        for what, conf, credentials, open_paths in scenarios:
            process, base = serve(uhttpd, home, conf)
            try:
                got = requests(base, credentials)
            finally:
                machine.end_group(process.pid)
                stderr = process.stderr.read().decode(errors="replace")
            report.check(what, problems(got, open_paths, page_text) +
                         ([f"uhttpd said: {stderr}"] if "error" in stderr.lower() else []))

    endpoint = re.search(r'^const ENDPOINT = "([^"]+)";$', (TOP / "web/page.js").read_text(), re.M)
    report.expect("the page's call from /vorlune/ goes to /cgi-bin/vorlune.cgi",
                  urllib.parse.urljoin("http://device/vorlune/", endpoint and endpoint.group(1)),
                  "http://device/cgi-bin/vorlune.cgi")
    return report.finish()


if __name__ == "__main__":
    raise SystemExit(main())
