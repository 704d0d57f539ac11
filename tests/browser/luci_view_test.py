#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The LuCI app's view (integration/openwrt/luci-app-vorlune) in Chromium,
against luci-base's own scripts and bootstrap theme (from the third-party
luci-base archive) and OpenWrt's ubusd, rpcd and uhttpd's /ubus (built from
their sources), with the program as rpcd's plugin and the ACL files as the
packages install them: vorlune-cgi's, the app's, rpcd's and luci-base's.

uhttpd serves luci-base's htdocs with the app's htdocs over it, and a
small page per login that starts LuCI as its header and view templates do
(LuCI's login and its dispatcher are ucode on the device, not here), with
the session rpcd gave that login:
- root, and a login with only the app's ACL group: the view renders with
  the versions; Find (for a duration and until stopped) reaches the
  device, a second Find while one runs says busy, Stop stops, a refused
  duration (0, 3601) is refused next to the field and sends nothing;
- a login with the group's read access only: the versions, the buttons
  disabled;
- a login of LuCI's own groups without the app's: told so, and nothing
  reaches the device, neither from the view nor from a call of the
  login's own through LuCI's rpc.
Each device call is recorded by a preloaded shim in front of the
simulated device. axe-core finds nothing, light and dark; screenshots go
into the build tree.

Needs root (the namespace's mounts); skipped without the third-party
sources, a C compiler or the browser's npm packages."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import harness
import openwrt
import third_party

HERE = Path(__file__).resolve().parent
APP = openwrt.APP
GROUP = openwrt.APP_GROUP

# The device calls as they reach the library, one line each, passed on to
# the simulated device behind it.
RECORDER = r"""#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static void record(const char *call, long argument) {
    char path[4096];
    snprintf(path, sizeof path, "%s/calls", getenv("VORLUNE_STATE_DIR"));
    FILE *log = fopen(path, "a");
    if (log != NULL) {
        if (argument < 0) {
            fprintf(log, "%s\n", call);
        } else {
            fprintf(log, "%s %ld\n", call, argument);
        }
        fclose(log);
    }
}

int32_t com_quembra_Vorlune_Find(int32_t duration) {
    record("find", duration);
    int32_t (*next)(int32_t) = (int32_t (*)(int32_t))dlsym(RTLD_NEXT, "com_quembra_Vorlune_Find");
    return next(duration);
}

int32_t com_quembra_Vorlune_Stop(void) {
    record("stop", -1);
    int32_t (*next)(void) = (int32_t (*)(void))dlsym(RTLD_NEXT, "com_quembra_Vorlune_Stop");
    return next();
}
"""

# luci.js asks the object luci for the system's features as it starts:
# none here.
LUCI_PLUGIN = """#!/bin/sh
case "$1" in
list) echo '{"getFeatures":{}}' ;;
call) cat >/dev/null; echo '{}' ;;
esac
"""

# login: (groups read, groups written). "luci" is a LuCI login of
# luci-base's groups and rpcd's own, without the app's.
LOGINS = {"root": (["*"], ["*"]),
          "finder": ([GROUP], [GROUP]),
          "reader": ([GROUP], []),
          "luci": (["unauthenticated", "luci-base"], ["luci-base"])}

# As luci-base's header and view templates start LuCI for a view, with
# the bootstrap theme's markup around it; SESSION is the login's.
PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>OpenWrt - Find the device - LuCI</title>
<script>
  var mediaQuery = window.matchMedia('(prefers-color-scheme: dark)'),
      rootElement = document.querySelector(':root'),
      setDarkMode = function(match) {{ rootElement.setAttribute('data-darkmode', match.matches) }};
  mediaQuery.addEventListener('change', setDarkMode);
  setDarkMode(mediaQuery);
</script>
<meta name="viewport" content="initial-scale=1.0">
<link rel="stylesheet" href="/luci-static/bootstrap/cascade.css">
<link rel="icon" href="/luci-static/bootstrap/logo.svg" sizes="any">
<script src="/luci-static/resources/cbi.js"></script>
</head>
<body class="lang_en Find the device" data-page="admin-services-vorlune">
<header>
  <a class="brand" href="/">OpenWrt</a>
  <ul class="nav" id="topmenu" style="display:none"></ul>
  <div id="indicators" class="pull-right"></div>
</header>
<main id="maincontent" class="container">
  <div id="tabmenu" style="display:none"></div>
  <div id="view">
    <div class="spinning">Loading view…</div>
  </div>
</main>
<script src="/luci-static/resources/promis.min.js"></script>
<script src="/luci-static/resources/luci.js"></script>
<script>
  L = new LuCI({env});
  L.require('ui').then(function(ui) {{ ui.instantiateView('vorlune'); }});
</script>
</body>
</html>
"""




def env_for(session):
    return json.dumps({
        "media": "/luci-static/bootstrap", "resource": "/luci-static/resources",
        "scriptname": "/cgi-bin/luci", "pathinfo": "/admin/services/vorlune",
        "documentroot": "/www", "requestpath": ["admin", "services", "vorlune"],
        "dispatchpath": ["admin", "services", "vorlune"], "pollinterval": 5,
        "ubuspath": "/ubus/", "sessionid": session, "token": os.urandom(16).hex(),
        "apply_rollback": 90, "apply_holdoff": 4, "apply_timeout": 5, "apply_display": 1.5,
        "rollback_token": None})


def luci_tree(tmp):
    """luci-base's htdocs, the bootstrap theme's and the app's, merged as
    the packages install them under /www, and luci-base's rpcd ACL file."""
    top = third_party.unpack(third_party.archive("luci-base"), tmp / "luci")
    www = tmp / "device/www"
    for htdocs in (top / "modules/luci-base/htdocs", top / "themes/luci-theme-bootstrap/htdocs",
                   APP / "htdocs"):
        shutil.copytree(htdocs, www, dirs_exist_ok=True)
    return www, (top / "modules/luci-base/root/usr/share/rpcd/acl.d/luci-base.json").read_text()


def main():
    parser = harness.arguments(__doc__)
    parser.add_argument("--build-dir", required=True, help="the build tree, for the tools' build")
    parser.add_argument("--work-dir", required=True, help="build-tree folder for npm and the screenshots")
    args = parser.parse_args()
    if third_party.archive("luci-base") is None:
        harness.skip(f"{third_party.sources()} holds no archive of luci-base")
    work = Path(args.work_dir).resolve()
    harness.npm_packages(HERE, work, "playwright-core", "axe-core")
    prefix, reason = openwrt.built_stack(args.build_dir)
    if reason:
        harness.skip(reason)
    shots = work / "luci-screenshots"
    shutil.rmtree(shots, ignore_errors=True)
    shots.mkdir(parents=True)
    report = harness.Report()
    binary = Path(args.binary).resolve()
    passwords = {name: f"{name}-{os.urandom(6).hex()}" for name in LOGINS}

    with tempfile.TemporaryDirectory(prefix="vorlune-luci-view-") as tmp:
        tmp = Path(tmp)
        recorder = tmp / "recorder.so"
        (tmp / "recorder.c").write_text(RECORDER)
        subprocess.run(["cc", "-shared", "-fPIC", "-o", str(recorder), str(tmp / "recorder.c"),
                        "-ldl"], check=True)
        www, luci_acl = luci_tree(tmp)
        plugins = {openwrt.OBJECT: f'#!/bin/sh\nLD_PRELOAD={recorder} exec {binary} "$@"\n',
                   "luci": LUCI_PLUGIN}
        acls = {"vorlune.json": openwrt.ACL.read_text(), f"{GROUP}.json": openwrt.APP_ACL.read_text(),
                "luci-base.json": luci_acl,
                "unauthenticated.json": openwrt.rpcd_acl()}
        logins = ""
        for name, (read, write) in LOGINS.items():
            password = "$p$root" if name == "root" else \
                openwrt.shadow_line(name, passwords[name]).split(":")[1]
            logins += openwrt.login_section(name, password, read, write)
        shadow = openwrt.shadow_line("root", passwords["root"])
        stack = openwrt.UbusStack(tmp / "device", prefix, args.device_dir, plugins, acls,
                                  logins, shadow)
        try:
            stack.__enter__()
        except RuntimeError as error:
            report.check("ubusd, rpcd and uhttpd started", str(error))
            return report.finish()
        try:
            sessions = {name: stack.login(name, password) for name, password in passwords.items()}
            report.check("each login gets a session",
                         [f"{n}: none" for n, s in sessions.items() if not s])
            base = stack.url.removesuffix("/ubus")
            pages = {}
            for name, session in sessions.items():
                (www / f"{name}.html").write_text(PAGE.format(env=env_for(session or "")))
                pages[name] = f"{base}/{name}.html"
            settings = {"playwright": str(work), "shots": str(shots), "pages": pages,
                        "calls": str(stack.state / "calls")}
            done = subprocess.run(["node", str(HERE / "luci_view_test.mjs"), json.dumps(settings)],
                                  capture_output=True, text=True, timeout=300)
        finally:
            stack.__exit__(None, None, None)
    harness.course_checks(report, done)
    print(f"screenshots: {shots}")
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
