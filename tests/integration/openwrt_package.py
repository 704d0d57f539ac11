#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The OpenWrt package (integration/openwrt/vorlune-cgi) as an OpenWrt
user meets it:
- its Makefile names a maintainer, a description and its dependencies:
  Jansson and the device's library, not libc (OpenWrt's defaults add it)
  and no web server; the source check is on (a commit and a mirror hash,
  no "skip"); the script is installed as a uci-defaults script and for the
  prerm, which runs it with "remove"; the program is rpcd's plugin (a link
  under the object's name) beside its ACL file, and rpcd is reloaded once
  they came and once they went;
- its uci-defaults script, run by BusyBox's shell and applets against
  OpenWrt's own uci program (built from its source, `uci -c`), on a
  scratch device: what it leaves in /etc/config/uhttpd and in the realm
  file, and the realm entries uhttpd then gets, made from UCI as OpenWrt's
  init script makes them (httpauth sections listed by the instance first,
  then /etc/httpd.conf; none of them where the instance names a realm
  file of its own), read as uhttpd reads a realm file. The cases: the
  stock uhttpd configuration; an httpd.conf without its final newline;
  an entry for a path differing only at the "."; a configuration or realm
  file that cannot be written or read; entries already there; the
  opt-outs; a second run; removal; the hostile ones (sections of the
  package's names it cannot prove safe, an instance named like one,
  second instances on other spellings of /www or with realm files behind
  links). Whenever the script ends with 0 the API and the page are
  protected (or opted out) on every instance that serves them; whenever
  it cannot, it ends with another status, names what to mend and leaves
  the program switched off.
  shellcheck finds nothing in it.
- the LuCI app (integration/openwrt/luci-app-vorlune) as luci.mk (from
  the third-party luci-base archive, where it is there) makes it: its
  name, title and dependency on vorlune-cgi, rpcd reloaded and LuCI's
  caches dropped after its install and its removal; its menu entry, view
  and ACL group agreeing with each other and with vorlune-cgi's group.
(openwrt_uhttpd serves what UCI holds with uhttpd; integration_builds
builds the package's CMake options and checks what they install.)"""

import argparse
import json
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import harness
import machine
import third_party
from openwrt import ACL, API, APP, DEFAULTS, LUCI, OBJECT, OPTED_OUT, PACKAGE, PAGE, STOCK, Device, \
    uci_program

WEB_SERVERS = {"uhttpd", "lighttpd", "nginx", "nginx-ssl", "apache", "busybox", "mini_httpd",
               "px5g", "luci", "luci-light", "uhttpd-mod-ubus"}
OURS = [(API, "root", "$p$root"), (PAGE, "root", "$p$root")]


def makefile_problems():
    text = (PACKAGE / "Makefile").read_text().replace("\\\n", " ")
    problems = []
    depends = re.findall(r"^\s*DEPENDS:=(.*)$", text, re.M)
    words = depends[0].split() if len(depends) == 1 else []
    if not words:
        problems.append(f"DEPENDS given {len(depends)} times")
    names = {w.lstrip("+@") for w in words}
    if "jansson" not in names:
        problems.append(f"DEPENDS {words}: no +jansson")
    if "libc" in names:
        problems.append(f"DEPENDS {words}: +libc, which OpenWrt's package defaults add")
    if not names - {"libc", "jansson"}:
        problems.append(f"DEPENDS {words}: no device library")
    servers_named = sorted(n for n in names if n in WEB_SERVERS or n.startswith(("uhttpd",
                                                                               "lighttpd")))
    if servers_named:
        problems.append(f"DEPENDS names web servers: {servers_named}")
    if not re.search(r"^PKG_MAINTAINER:=\S.*<\S+@\S+>$", text, re.M):
        problems.append("no PKG_MAINTAINER with an address")
    if not re.search(r"^PKG_SOURCE_VERSION:=[0-9a-f]{40}$", text, re.M):
        problems.append("PKG_SOURCE_VERSION is not a commit")
    if not re.search(r"^PKG_MIRROR_HASH:=[0-9a-f]{64}$", text, re.M):
        problems.append("PKG_MIRROR_HASH is not a sha256 (skip turns OpenWrt's check off)")
    description = re.search(r"^define Package/vorlune-cgi/description\n(.*?)^endef$", text,
                            re.M | re.S)
    if not description or not description.group(1).strip():
        problems.append("no description")
    for where in ("$(1)/etc/uci-defaults/", "$(1)/usr/libexec/vorlune-cgi/uhttpd-auth"):
        if f"./files/vorlune-cgi.defaults {where}" not in text:
            problems.append(f"the script is not installed as {where}")
    prerm = re.search(r"^define Package/vorlune-cgi/prerm\n(.*?)^endef$", text, re.M | re.S)
    if not prerm or "/usr/libexec/vorlune-cgi/uhttpd-auth remove" not in prerm.group(1):
        problems.append("no prerm running the script with remove")
    # rpcd's plugin and ACL, as openwrt_ubus runs them: the program linked
    # under the object's name, the ACL file under acl.d, and rpcd reloaded
    # (on a device, not in an image build) once they came and once they went.
    for installed in (f"$(LN) /www/cgi-bin/vorlune.cgi $(1)/usr/libexec/rpcd/{OBJECT}",
                      f"./files/{ACL.name} $(1)/usr/share/rpcd/acl.d/{OBJECT}.json"):
        if installed not in text:
            problems.append(f"does not install {installed}")
    for script in ("postinst", "postrm"):
        found = re.search(rf"^define Package/vorlune-cgi/{script}\n(.*?)^endef$", text,
                          re.M | re.S)
        if not found or not re.search(r'\[ -n "\$\$\{IPKG_INSTROOT\}" \] \|\| '
                                      r'/etc/init.d/rpcd reload', found.group(1)):
            problems.append(f"no {script} reloading rpcd")
    return problems


# luci.mk's BuildPackage, for reading what it makes of the app's Makefile:
# the package's fields and its scripts, as OpenWrt's package.mk would get
# them (DUMP: no git lookups of the version).
STUB_RULES = "INCLUDE_DIR:=$(TOPDIR)/include\nBUILD_DIR:=$(TOPDIR)/build\n"
STUB_PACKAGE = """fields: ;
define BuildPackage
$(eval $(Package/$(1)))
$(info NAME=$(1))
$(info TITLE=$(TITLE))
$(info DEPENDS=$(DEPENDS))
$(info PKGARCH=$(PKGARCH))
$(file >$(TOPDIR)/$(1).postinst,$(Package/$(1)/postinst))
$(file >$(TOPDIR)/$(1).postrm,$(Package/$(1)/postrm))
endef
"""
RELOADS_RPCD = re.compile(r'\[ -n "\$\{IPKG_INSTROOT\}" \] \|\| \{(?=.*rm -f /tmp/luci-indexcache\.)'
                          r'(?=.*rm -rf /tmp/luci-modulecache/)(?=.*killall -HUP rpcd)', re.S)


def app_problems():
    """The LuCI app (integration/openwrt/luci-app-vorlune) through luci.mk:
    its name from its folder, its title, its dependency on vorlune-cgi, a
    script that reloads rpcd (and drops LuCI's caches) after the install and
    after the removal; the menu entry under Services naming the view and
    the ACL group that the ACL file defines; the group granting the object's
    methods as vorlune-cgi's own group does, and every ubus call the view
    declares; both descriptions naming the groups their ACL files define."""
    archive = third_party.archive("luci-base")
    if archive is None:
        return None
    problems = []
    with tempfile.TemporaryDirectory(prefix="vorlune-luci-app-") as tmp:
        tmp = Path(tmp)
        top = third_party.unpack(archive, tmp / "luci")
        feed = tmp / "feed"
        (feed / "applications").mkdir(parents=True)
        shutil.copy(top / "luci.mk", feed / "luci.mk")
        shutil.copytree(APP, feed / "applications" / APP.name)
        (tmp / "include").mkdir()
        (tmp / "rules.mk").write_text(STUB_RULES)
        (tmp / "include/package.mk").write_text(STUB_PACKAGE)
        done = subprocess.run(["make", "-s", "-f", "Makefile", f"TOPDIR={tmp}", "DUMP=1"],
                              cwd=feed / "applications" / APP.name, capture_output=True, text=True)
        fields = dict(line.split("=", 1) for line in done.stdout.splitlines() if "=" in line)
        if done.returncode != 0 or fields.get("NAME") != APP.name:
            return [f"luci.mk did not make the package {APP.name}: {done.stdout}{done.stderr}"]
        if not fields.get("TITLE", "").strip() or fields["TITLE"].startswith("LuCI luci-app-"):
            problems.append(f"no LUCI_TITLE: {fields.get('TITLE')!r}")
        depends = fields.get("DEPENDS", "").split()
        if "+vorlune-cgi" not in depends:
            problems.append(f"DEPENDS {depends}: no +vorlune-cgi")
        if fields.get("PKGARCH") != "all":
            problems.append(f"PKGARCH {fields.get('PKGARCH')!r}: the app is the same for every target")
        for script in ("postinst", "postrm"):
            text = (tmp / f"{APP.name}.{script}").read_text().replace("$$", "$")
            checked = subprocess.run(["sh", "-n"], input=text, capture_output=True, text=True)
            if not RELOADS_RPCD.search(text) or checked.returncode != 0:
                problems.append(f"{script} does not reload rpcd and drop LuCI's caches on a device: "
                                f"{text!r} {checked.stderr}")
    menu = json.loads((APP / f"root/usr/share/luci/menu.d/{APP.name}.json").read_text())
    acl = json.loads((APP / f"root/usr/share/rpcd/acl.d/{APP.name}.json").read_text())
    entry = menu.get("admin/services/vorlune", {})
    view = entry.get("action", {}).get("path")
    if entry.get("action", {}).get("type") != "view" or \
            not (APP / f"htdocs/luci-static/resources/view/{view}.js").is_file():
        problems.append(f"the menu entry admin/services/vorlune names no view of the app: {entry}")
    if entry.get("depends", {}).get("acl") != [APP.name] or list(acl) != [APP.name]:
        problems.append(f"the menu entry depends on {entry.get('depends')}, the ACL file defines "
                        f"{list(acl)}: both should be the one group {APP.name}")
    group = acl.get(APP.name, {})
    own = json.loads(ACL.read_text())[OBJECT]
    for access in ("read", "write"):
        if group.get(access, {}).get("ubus", {}).get(OBJECT) != own[access]["ubus"][OBJECT]:
            problems.append(f"{access}: {group.get(access, {}).get('ubus', {}).get(OBJECT)}, "
                            f"vorlune-cgi's group grants {own[access]['ubus'][OBJECT]}")
    source = (APP / f"htdocs/luci-static/resources/view/{view}.js").read_text()
    granted = {(o, m) for access in group.values() if isinstance(access, dict)
               for o, methods in access.get("ubus", {}).items() for m in methods}
    declared = set(re.findall(r"rpc\.declare\(\{\s*object: '([^']+)',\s*method: '([^']+)'", source))
    if not declared or declared - granted:
        problems.append(f"the view declares {sorted(declared)}; the group does not grant "
                        f"{sorted(declared - granted)}")
    app_text = (APP / "Makefile").read_text().replace("\\\n", " ")
    cgi_text = (PACKAGE / "Makefile").read_text()
    for package, text, groups in ((APP.name, app_text, [APP.name, OBJECT]),
                                  ("vorlune-cgi", cgi_text, [OBJECT])):
        for name in groups:
            if not re.search(rf"\bACL group {re.escape(name)}\b|\bgroup {re.escape(name)}\b", text):
                problems.append(f"{package}'s description does not name the ACL group {name}")
    return problems


def guard(realms, path):
    """The realm uhttpd asks a client without a user for PATH: the last one
    read whose path begins PATH (it checks the latest first), or None."""
    for realm in reversed(realms):
        if path.lower().startswith(realm[0].lower()):
            return realm
    return None


def stock_with(**options):
    """The stock configuration with main's OPTIONS set (None: left out)."""
    text = STOCK
    for name, value in options.items():
        text = re.sub(rf"^\toption {name} .*\n", "", text, flags=re.M)
        if value is not None:
            text = text.replace("\toption home '/www'\n",
                                f"\toption home '/www'\n\toption {name} '{value}'\n")
    return text


IMAGE_SECTION = STOCK.replace("#\tlist httpauth prefix_user\n", "\tlist httpauth 'image_page'\n") + \
    "\nconfig httpauth 'image_page'\n\toption prefix '/vorlune/'\n\toption username 'admin'\n" \
    "\toption password '$p$admin'\n"
OWN_CONF = stock_with(config="@ETC@/httpd.conf")

# (what, configuration, httpd.conf, init script with httpauth, runs,
#  expected: status 0, uci keys added (sections' names), httpd.conf after
#  (None: as before), the guard of each path (user, or None for none),
#  script_timeout after)
CASES = [
    ("the stock configuration: two sections, listed by main", STOCK, None, True, 1,
     (True, {"vorlune_cgi", "vorlune_page"}, None, {API: "root", PAGE: "root"}, "60")),
    ("a run after a failed one, which switched the program off, switches it on", STOCK, None,
     True, 1, (True, {"vorlune_cgi", "vorlune_page"}, None, {API: "root", PAGE: "root"}, "60")),
    ("sourced as OpenWrt's postinst does, with its arguments: added, not removed", STOCK, None,
     True, 1, (True, {"vorlune_cgi", "vorlune_page"}, None, {API: "root", PAGE: "root"}, "60")),
    ("a second run changes nothing", STOCK, None, True, 2,
     (True, {"vorlune_cgi", "vorlune_page"}, None, {API: "root", PAGE: "root"}, "60")),
    ("httpd.conf without its final newline: it stays as it is (the sections come first)",
     STOCK, LUCI.encode(), True, 1,
     (True, {"vorlune_cgi", "vorlune_page"}, None, {API: "root", PAGE: "root"}, "60")),
    ("no httpauth in the init script, httpd.conf without its final newline: the newline, then "
     "the lines", STOCK, LUCI.encode(), False, 1,
     (True, set(), f"{LUCI}\n{API}:root:$p$root\n{PAGE}:root:$p$root\n".encode(),
      {API: "root", PAGE: "root", "/cgi-bin/luci": "root"}, "60")),
    ("the instance's own realm file (option config), without its final newline", OWN_CONF,
     LUCI.encode(), True, 1,
     (True, set(), f"{LUCI}\n{API}:root:$p$root\n{PAGE}:root:$p$root\n".encode(),
      {API: "root", PAGE: "root", "/cgi-bin/luci": "root"}, "60")),
    ("an entry for /cgi-bin/vorlune_cgi: the API's own still added", STOCK,
     b"/cgi-bin/vorlune_cgi:admin:$p$admin\n", True, 1,
     (True, {"vorlune_cgi", "vorlune_page"}, None, {API: "root", PAGE: "root"}, "60")),
    ("an entry for /cgi-bin/vorlune_cgi in the realm file it edits: the API's own still added",
     OWN_CONF, b"/cgi-bin/vorlune_cgi:admin:$p$admin\n", True, 1,
     (True, set(), f"/cgi-bin/vorlune_cgi:admin:$p$admin\n{API}:root:$p$root\n"
      f"{PAGE}:root:$p$root\n".encode(), {API: "root", PAGE: "root"}, "60")),
    ("the image's entry for the API in httpd.conf stands; the page's section added", STOCK,
     f"{API}:admin:$p$admin\n".encode(), True, 1,
     (True, {"vorlune_page"}, None, {API: "admin", PAGE: "root"}, "60")),
    ("the image's httpauth section for the page stands; the API's added", IMAGE_SECTION, None,
     True, 1, (True, {"vorlune_cgi"}, None, {API: "root", PAGE: "admin"}, "60")),
    ("opted out with empty sections: nothing added", OPTED_OUT, None, True, 1,
     (True, set(), None, {API: None, PAGE: None}, "60")),
    ("opted out with commented entries: nothing added", STOCK,
     f"#{API}:root:$p$root\n#{PAGE}:root:$p$root\n".encode(), True, 1,
     (True, set(), None, {API: None, PAGE: None}, "60")),
    ("a script timeout of 30 is raised to 40", stock_with(script_timeout=30), None, True, 1,
     (True, {"vorlune_cgi", "vorlune_page"}, None, {API: "root", PAGE: "root"}, "40")),
    ("no script timeout: uhttpd's default stays", stock_with(script_timeout=None), None, True, 1,
     (True, {"vorlune_cgi", "vorlune_page"}, None, {API: "root", PAGE: "root"}, None)),
    ("no /etc/config/uhttpd: refused", None, None, True, 1, (False, set(), None, None, None)),
    ("no instance serves /www: refused", stock_with(home="/srv"), None, True, 1,
     (False, set(), None, None, "60")),
    ("the realm file's folder is missing: refused",
     stock_with(config="@ETC@/missing/httpd.conf"), None, True, 1,
     (False, set(), None, None, "60")),
    ("the realm file is a folder: refused", OWN_CONF, "folder", True, 1,
     (False, set(), None, None, "60")),
    ("no httpauth in the init script and httpd.conf is a folder: refused", STOCK, "folder", False,
     1, (False, set(), None, None, "60")),
    ("a realm file line longer than uhttpd reads: refused, not changed", OWN_CONF,
     b"/x:a:" + b"b" * 600 + b"\n", True, 1, (False, set(), None, None, "60")),
    ("a realm file with a carriage return: refused, not changed", OWN_CONF, (LUCI + "\r\n").encode(),
     True, 1, (False, set(), None, None, "60")),
]


def added_sections(before, after):
    """The names of the sections in AFTER that BEFORE has not."""
    def sections(lines):
        return {m.group(1) for line in lines or [] for m in [re.match(r"uhttpd\.(\w+)=", line)] if m}
    return sections(after) - sections(before)


def case_problems(busybox, uci, case):
    what, config, conf, httpauth, times, expected = case
    ok, sections, conf_after, guards, timeout = expected
    switched_off = "switched off" in what
    sourced = "sourced" in what
    with tempfile.TemporaryDirectory(prefix="vorlune-openwrt-") as tmp:
        device = Device(tmp, busybox, uci, config, conf, httpauth)
        before, conf_before = device.show(), device.conf_bytes()
        problems, shown = [], []
        if switched_off:
            device.program.chmod(0o644)
        for time in range(times):
            done = device.run(*(["/usr/lib/opkg/info/vorlune-cgi.postinst", "remove"]
                                if sourced else []), sourced=sourced)
            if ok and (done.returncode != 0 or done.stdout or done.stderr):
                problems.append(f"run {time + 1}: status {done.returncode}, stdout {done.stdout!r}"
                                f", stderr {done.stderr!r}")
            if not ok and (done.returncode == 0 or "vorlune-cgi: " not in done.stderr):
                problems.append(f"run {time + 1}: status {done.returncode}, stderr "
                                f"{done.stderr!r}: expected a refusal saying why")
            shown.append(device.show())
        after = device.show()
        if times > 1 and shown[-1] != shown[0]:
            problems.append(f"the second run changed uci: {shown[0]} -> {shown[-1]}")
        if added_sections(before, after) != sections:
            problems.append(f"sections added {sorted(added_sections(before, after))}, expected "
                            f"{sorted(sections)}")
        if not ok and after != before:
            problems.append(f"uci changed by a refused run: {before} -> {after}")
        if after is not None:
            for name in sections:
                if (device.get(f"uhttpd.{name}.prefix"), device.get(f"uhttpd.{name}.username"),
                        device.get(f"uhttpd.{name}.password")) not in OURS:
                    problems.append(f"uhttpd.{name}: not an entry for root's password")
            listed = (device.get("uhttpd.main.httpauth") or "").split()
            if not sections <= set(listed):
                problems.append(f"main lists {listed}, not {sorted(sections)}")
            if device.get("uhttpd.main.script_timeout") != timeout:
                problems.append(f"script_timeout {device.get('uhttpd.main.script_timeout')}, "
                                f"expected {timeout}")
        if device.conf_bytes() != (conf_after if conf_after is not None else conf_before):
            problems.append(f"httpd.conf {device.conf_bytes()!r}, expected "
                            f"{conf_after if conf_after is not None else conf_before!r}")
        leftovers = [p.name for p in device.etc.rglob("*vorlune-cgi-new*")]
        if leftovers:
            problems.append(f"left behind: {leftovers}")
        if ok:
            realms = device.realms()
            for path, user in guards.items():
                found = guard(realms, path)
                if (found and found[1]) != user:
                    problems.append(f"{path}: uhttpd gets {found}, expected {user or 'no entry'} "
                                    f"(realms {realms})")
            if not device.program_on():
                problems.append("the program is switched off after a success")
        elif device.program_on():
            problems.append("refused, but the program is still executable: uhttpd runs it open")
        return problems


def instance(name, home, *lines):
    """A second uhttpd instance on another port, with LINES of its own."""
    return (f"\nconfig uhttpd '{name}'\n\tlist listen_http '0.0.0.0:8080'\n\toption home '{home}'\n"
            f"\toption cgi_prefix '/cgi-bin'\n" + "".join(f"\t{line}\n" for line in lines))


def section(name, **options):
    return f"\nconfig httpauth '{name}'\n" + "".join(f"\toption {key} '{value}'\n"
                                                      for key, value in options.items())


def listing(*names):
    """The stock configuration with main listing the sections NAMES."""
    return STOCK.replace("#\tlist httpauth prefix_user\n",
                         "".join(f"\tlist httpauth '{name}'\n" for name in names))


API_SECTION = section("vorlune_cgi", prefix=API, username="root", password="$p$root")

# Configurations an image or an administrator may leave, each either one
# the script cannot prove safe (it must refuse, switch the program off and
# name what to mend) or one it must protect on every instance that serves
# the program. (what, configuration, links in the device's root, the words
# the refusal names (None: protected), the instances that serve the
# program)
HOSTILE = [
    ("a section vorlune_cgi for another path", STOCK + section(
        "vorlune_cgi", prefix="/cgi-bin/other", username="admin", password="$p$admin"), {},
     ["uhttpd.vorlune_cgi", API], ["main"]),
    ("the package's section vorlune_cgi, not listed", STOCK + API_SECTION, {},
     ["uhttpd.main", "vorlune_cgi"], ["main"]),
    ("vorlune_page listed, without a password", listing("vorlune_page") + section(
        "vorlune_page", prefix=PAGE, username="root"), {}, ["uhttpd.vorlune_page", PAGE],
     ["main"]),
    ("a uhttpd instance named vorlune_cgi", STOCK + instance("vorlune_cgi", "/www"), {},
     ["uhttpd.vorlune_cgi", "rename"], ["main", "vorlune_cgi"]),
    ("vorlune_cgi listed by main, not by a second instance on /www/.", listing("vorlune_cgi")
     + API_SECTION + instance("second", "/www/."), {}, ["uhttpd.second", "vorlune_cgi"],
     ["main", "second"]),
    ("a second instance's realm file, a link in a loop", STOCK + instance(
        "second", "/www", "option config '@ETC@/loop1'"), {"etc/loop1": "loop2", "etc/loop2": "loop1"},
     ["loop1"], ["main", "second"]),
    ("a second instance on /www/.", STOCK + instance("second", "/www/."), {}, None,
     ["main", "second"]),
    ("a second instance on //www", STOCK + instance("second", "//www"), {}, None,
     ["main", "second"]),
    ("a second instance on a link to /www", STOCK + instance("second", "/site"), {"site": "www"},
     None, ["main", "second"]),
    ("a second instance on /www", STOCK + instance("second", "/www"), {}, None,
     ["main", "second"]),
    ("a second instance on /www with a realm file of its own", STOCK + instance(
        "second", "/www", "option config '@ETC@/second.conf'"), {}, None, ["main", "second"]),
    ("a second instance's realm file, a link to a file not there yet", STOCK + instance(
        "second", "/www", "option config '@ETC@/realm'"), {"etc/realm": "second.conf"}, None,
     ["main", "second"]),
]


def hostile_problems(busybox, uci, case):
    what, config, links, named, serving = case
    with tempfile.TemporaryDirectory(prefix="vorlune-openwrt-") as tmp:
        device = Device(tmp, busybox, uci, config)
        for link, target in links.items():
            (device.tmp / link).symlink_to(target)
        before, conf_before = device.show(), device.conf_bytes()
        done = device.run()
        problems = []
        if named is not None:
            said = [line for line in done.stderr.splitlines() if line.startswith("vorlune-cgi: ")]
            if done.returncode == 0 or not said:
                problems.append(f"status {done.returncode}, stderr {done.stderr!r}: expected a "
                                "refusal saying why")
            missing = [word for word in named if word not in done.stderr]
            if missing:
                problems.append(f"the refusal {done.stderr!r} does not name {missing}")
            if device.program_on():
                problems.append("refused, but the program is still executable: uhttpd runs it "
                                "open")
            after = device.show()
            if after != before or device.conf_bytes() != conf_before:
                problems.append(f"changed by a refused run: uci lost {sorted(set(before) - set(after))}"
                                f", gained {sorted(set(after) - set(before))}; httpd.conf "
                                f"{conf_before!r} -> {device.conf_bytes()!r}")
            return problems
        if done.returncode != 0 or done.stderr:
            problems.append(f"status {done.returncode}, stderr {done.stderr!r}")
        if not device.program_on():
            problems.append("the program is switched off after a success")
        for name in serving:
            realms = device.realms(name)
            for path in (API, PAGE):
                found = guard(realms, path)
                if not found or found[1] != "root":
                    problems.append(f"uhttpd.{name}, {path}: uhttpd gets {found}, expected root's "
                                    f"password (realms {realms})")
        return problems


# (what, configuration, httpd.conf, what the image changes after the
#  install, expected sections left, httpd.conf left)
REMOVALS = [
    ("the stock configuration: back as it was", STOCK, None, None, set(), None),
    ("the opt-out sections stay", OPTED_OUT, None, None, {"vorlune_cgi", "vorlune_page"}, None),
    ("a section the image changed stays; the other goes", STOCK, None,
     ("set", "uhttpd.vorlune_page.username=admin"), {"vorlune_page"}, None),
    ("the lines of the realm file it edited go; the image's stay", OWN_CONF, LUCI.encode(), None,
     set(), f"{LUCI}\n".encode()),
]


def removal_problems(busybox, uci, case):
    what, config, conf, change, kept, conf_after = case
    with tempfile.TemporaryDirectory(prefix="vorlune-openwrt-") as tmp:
        device = Device(tmp, busybox, uci, config, conf)
        before = device.show()
        problems = []
        for arguments in [(), ("remove",)]:
            done = device.run(*arguments)
            if done.returncode != 0 or done.stderr:
                problems.append(f"{' '.join(arguments) or 'add'}: status {done.returncode}, "
                                f"{done.stderr!r}")
            if change and not arguments:
                device.uci(*change)
                device.uci("commit", "uhttpd")
        after = device.show()
        if sorted(added_sections(before, after)) != sorted(kept - added_sections([], before)):
            problems.append(f"sections left {sorted(added_sections(before, after))}")
        if not kept and not change and after != before:
            problems.append(f"uci not back as it was: {before} -> {after}")
        listed = (device.get("uhttpd.main.httpauth") or "").split()
        if set(listed) - kept - {"image_page"}:
            problems.append(f"main still lists {listed}")
        if conf_after is not None and device.conf_bytes() != conf_after:
            problems.append(f"httpd.conf {device.conf_bytes()!r}, expected {conf_after!r}")
        return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True, help="the build tree, for uci's build")
    args = parser.parse_args()
    busybox = machine.find_program("busybox")
    shellcheck = shutil.which("shellcheck")
    if busybox is None or shellcheck is None:
        harness.skip("busybox and shellcheck are needed (./dev test installs them): the "
                     "uci-defaults script runs under BusyBox's shell, as on the device")
    reason = third_party.missing(["uci"])
    if reason:
        harness.skip(f"{reason}: the script is run against OpenWrt's uci")
    try:
        uci = uci_program(Path(args.build_dir).resolve())
    except RuntimeError as error:
        harness.skip(str(error))
    report = harness.Report()
    report.check("Makefile: maintainer, description, Jansson and the device's library, no libc "
                 "and no web server, the source check on, the script installed twice and run by "
                 "the prerm, rpcd's plugin and ACL installed", makefile_problems())
    found = app_problems()
    if found is None:
        print(f"(the LuCI app is not checked: {third_party.sources()} holds no archive of luci-base)")
    else:
        report.check("the LuCI app through luci.mk: its name, title and dependency on vorlune-cgi, "
                     "rpcd reloaded after its install and removal, the menu entry, the view and "
                     "the ACL group agreeing, both descriptions naming their groups", found)
    linted = subprocess.run([shellcheck, "-s", "sh", str(DEFAULTS)], capture_output=True,
                            text=True)
    report.check("uci-defaults: shellcheck finds nothing",
                 [] if linted.returncode == 0 else [linted.stdout])
    for case in CASES:
        report.check(f"uci-defaults: {case[0]}", case_problems(busybox, uci, case))
    for case in HOSTILE:
        report.check(f"uci-defaults, {'refused' if case[3] else 'protected'}: {case[0]}",
                     hostile_problems(busybox, uci, case))
    for case in REMOVALS:
        report.check(f"removal: {case[0]}", removal_problems(busybox, uci, case))
    return report.finish()


if __name__ == "__main__":
    raise SystemExit(main())
