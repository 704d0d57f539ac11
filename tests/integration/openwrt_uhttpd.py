#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The OpenWrt package's install behind uhttpd as OpenWrt's stock instance
runs it (home /www, CGI programs under /cgi-bin, three programs at once,
its timeouts): the program at /www/cgi-bin/vorlune.cgi, the page in
/www/vorlune/, and uhttpd started with the realm file that OpenWrt's init
script makes of what the package's uci-defaults script left in UCI (run
against OpenWrt's own uci, as openwrt_package runs it). uhttpd runs in a
mount namespace of its own whose /etc/shadow gives root (and an account
api) a password the test knows: $p$root is checked as on a device.

- As installed: the page, the API description and the API answer 401
  without a password and with a wrong one, and root's password opens
  them; another CGI program of /cgi-bin (LuCI's place) is answered as
  before.
- The image's own sections for another account (api): its password opens
  both, root's and a wrong one do not.
- Opted out (empty sections): both answered without a password, and the
  page's own call from /vorlune/ reaches /cgi-bin/vorlune.cgi.
- An older uhttpd init script without httpauth, and an httpd.conf whose
  last line (an entry for the other program) has no newline: the same
  401s and the same password, and the other program's entry still asks.
- A second instance whose home is a link to /www, or //www: served with
  the realm file it gets, it asks for root's password as main does.

uhttpd and uci are built from their source archives
(tests/support/third_party.py), skipped without them."""

import os
import re
import tempfile
import urllib.parse
from pathlib import Path

import harness
import http_client
import machine
import openwrt
import third_party
from places import TOP

ANSWERED = harness.case("get_supported_versions: the bare method")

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
    reason = third_party.missing(["uhttpd", "uci"])
    needs = [name for name in ("curl", "openssl", "busybox", "unshare")
             if machine.find_program(name) is None]
    if reason or needs:
        harness.skip(reason or f"needs {', '.join(needs)} (./dev test installs them)")
    if os.geteuid() != 0:
        harness.skip("needs root: uhttpd reads the accounts' hashes from an /etc/shadow of the "
                     "test's own, mounted in a namespace")
    try:
        build_dir = Path(args.build_dir).resolve()
        uhttpd = third_party.built("uhttpd", build_dir) / "bin" / "uhttpd"
        uci = openwrt.uci_program(build_dir)
    except RuntimeError as error:
        harness.skip(str(error))
    busybox = machine.find_program("busybox")
    page_text = b"<title>"
    report = harness.Report()
    root_password, api_password = "root-" + os.urandom(8).hex(), "api-" + os.urandom(8).hex()
    image_sections = openwrt.STOCK + "".join(
        f"\nconfig httpauth '{name}'\n\toption prefix '{path}'\n\toption username 'api'\n"
        f"\toption password '$p$api'\n" for name, path in
        [("vorlune_cgi", openwrt.API), ("vorlune_page", openwrt.PAGE)])
    image_sections = image_sections.replace("#\tlist httpauth prefix_user\n",
                                            "\tlist httpauth 'vorlune_cgi'\n"
                                            "\tlist httpauth 'vorlune_page'\n")
    everything = {"page", "API description", "API", "other program"}
    locked = {"other program"}
    second = "\nconfig uhttpd 'second'\n\tlist listen_http '0.0.0.0:8080'\n\toption home '{}'\n"
    # (what, configuration, httpd.conf, init script with httpauth,
    #  [(credentials, what is answered)], the instance served, links in the
    #  device's root)
    asked = [(None, locked), (("root", "wrong"), locked), (("root", root_password), everything)]
    devices = [
        ("as installed", openwrt.STOCK, None, True,
         [(None, locked), (("root", "wrong"), locked), (("root", root_password), everything)]),
        ("the image's sections for api", image_sections, None, True,
         [(("api", api_password), everything), (("api", api_password + "x"), locked),
          (("root", root_password), locked)]),
        ("opted out", openwrt.OPTED_OUT, None, True, [(None, everything)]),
        ("an init script without httpauth, httpd.conf without its final newline",
         openwrt.STOCK, openwrt.LUCI.encode(), False,
         [(None, set()), (("root", "wrong"), set()), (("root", root_password), everything)]),
        ("a second instance on a link to /www, the second", openwrt.STOCK + second.format("/site"),
         None, True, asked, "second", {"site": "www"}),
        ("a second instance on //www, the second", openwrt.STOCK + second.format("//www"), None,
         True, asked, "second", {}),
    ]
    with tempfile.TemporaryDirectory(prefix="vorlune-openwrt-uhttpd-") as tmp:
        tmp = Path(tmp)
        home = openwrt.make_home(tmp, args)
        shadow = tmp / "shadow"
        shadow.write_text(openwrt.shadow_line("root", root_password)
                          + openwrt.shadow_line("api", api_password))
        for number, (what, config, conf, httpauth, tries, *more) in enumerate(devices):
            served, links = more or ("main", {})
            (tmp / f"device{number}").mkdir()
            device = openwrt.Device(tmp / f"device{number}", busybox, uci, config, conf,
                                    httpauth)
            for link, target in links.items():
                (device.tmp / link).symlink_to(target)
            done = device.run()
            if not report.check(f"{what}: the uci-defaults script ran",
                                [] if done.returncode == 0 else
                                [f"status {done.returncode}: {done.stderr}"]):
                continue
            for credentials, open_paths in tries:
                process, base = openwrt.serve(uhttpd, home, device.realm_file(served), shadow)
                try:
                    got = requests(base, credentials)
                finally:
                    machine.end_group(process.pid)
                    stderr = process.stderr.read().decode(errors="replace")
                given = "no password" if credentials is None else \
                    f"{credentials[0]}'s {'right' if credentials[1] in (root_password, api_password) else 'wrong'} password"
                report.check(f"{what}, {given}", problems(got, open_paths, page_text) +
                             ([f"uhttpd said: {stderr}"] if "error" in stderr.lower() else []))

    endpoint = re.search(r'^const ENDPOINT = "([^"]+)";$', (TOP / "web/page.js").read_text(), re.M)
    report.expect("the page's call from /vorlune/ goes to /cgi-bin/vorlune.cgi",
                  urllib.parse.urljoin("http://device/vorlune/", endpoint and endpoint.group(1)),
                  "http://device/cgi-bin/vorlune.cgi")
    return report.finish()


if __name__ == "__main__":
    raise SystemExit(main())
