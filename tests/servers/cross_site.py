#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A page of another site attacks the API through each server in a real
browser, as an attacker's page would: a no-cors fetch and a text/plain form
posted into a frame, each asking for a one-hour find. The browser marks both
as cross-site, and no server lets the program start the device. A recording
stand-in in the program's place shows that both requests do arrive; the same
body sent by a script (no browser headers) does start a find.

The attacker's page also frames the device's page, invisibly as a
click-jacking page would, and clicks Find (and has the frame press Find and
Stop and submit its form): where the server forbids framing the browser
shows nothing, and where it cannot (BusyBox) the page refuses to run by
itself (checked with axe-core, light and dark); behind passwords (TLS) the
browser sends none into the frame, which holds the server's 401 answer.
Whatever the case, no request leaves the frame and the device does nothing.
The same presses on the page opened on its own do start a find."""

import contextlib
import functools
import http.server
import json
import os
import re
import subprocess
import sys
import threading
from pathlib import Path

import harness
import http_client
import servers
from http_client import curl
from places import TESTS

HERE = Path(__file__).resolve().parent
# A text/plain form sends NAME=VALUE: the "=" lands inside the context.
FORM_NAME = '{"apiVersion":"1.1","method":"find","context":"'
FORM_VALUE = '","params":{"duration":3600}}'
FORM_BODY = (FORM_NAME + "=" + FORM_VALUE + "\r\n").encode()
FETCH_BODY = '{"apiVersion":"1.1","method":"find","params":{"duration":3600}}'
RECORDER = ("#!/bin/sh\n"
            "printf '%s %s\\n' \"$REQUEST_METHOD\" \"$HTTP_SEC_FETCH_SITE\" >> \"$VORLUNE_STATE_DIR/recorded\"\n"
            "printf 'Content-Type: application/json;charset=utf8\\n\\n{}\\n'\n")


def attack_page(victim):
    return f"""<!doctype html>
<title>waiting</title>
<iframe name="sink"></iframe>
<form method="POST" enctype="text/plain" action="{victim}" target="sink">
<input name='{FORM_NAME}' value='{FORM_VALUE}'>
</form>
<script>
window.attackReport = {{}};
(async () => {{
  try {{
    await fetch("{victim}", {{ method: "POST", mode: "no-cors", body: {json.dumps(FETCH_BODY)},
                              headers: {{ "Content-Type": "text/plain" }} }});
    window.attackReport.fetch = "sent";
  }} catch (error) {{
    window.attackReport.fetch = "failed: " + error;
  }}
  const sink = document.querySelector("iframe");
  await new Promise((done) => {{ sink.onload = done; document.forms[0].submit(); }});
  window.attackReport.form = "sent";
  document.title = "sent";
}})();
</script>
"""


def frame_page(victim):
    """A page that lays the device's page, all but transparent, over its own
    button, so that a click meant for it lands on the page's Find."""
    return f"""<!doctype html>
<title>win a prize</title>
<button style="position:absolute;left:40px;top:170px">Claim your prize</button>
<iframe src="{victim}" style="position:absolute;left:0;top:0;width:720px;height:420px;opacity:0.01;border:0"></iframe>
"""


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class Attacker:
    """The attacker's site: another host name and port, serving one page
    per victim."""

    def __init__(self, folder):
        handler = functools.partial(QuietHandler, directory=str(folder))
        self.folder = folder
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def page(self, name, victim, make=attack_page):
        (self.folder / f"{name}.html").write_text(make(victim))
        return f"http://localhost:{self.httpd.server_port}/{name}.html"


def in_browser(work, **plan):
    """What cross_site.mjs reports for PLAN (attacks=[...] or frames=[...])."""
    done = subprocess.run(["node", str(HERE / "cross_site.mjs"), json.dumps({"playwright": str(work), **plan})],
                          capture_output=True, text=True, timeout=120)
    try:
        return json.loads(done.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        print(done.stdout + done.stderr)
        return {}


def unauthorized_title(server):
    """The title of the server's own answer without the password, as the
    browser shows it: an HTML page's, or none for a text one (uhttpd's)."""
    _, _, fields, body = http_client.transfer(server.page, "GET", options=server.client_options(password=False))
    title = re.search(rb"<title>(.*?)</title>", body, re.S | re.I)
    html = any("html" in value for value in fields.get("content-type", []))
    return title[1].decode().strip() if html and title else ""


def main():
    parser = harness.arguments(__doc__)
    servers.server_option(parser)
    parser.add_argument("--work-dir", required=True, help="folder for playwright-core")
    args = parser.parse_args()
    if not os.environ.get("CHROMIUM"):
        harness.skip("no Chromium (CHROMIUM is not set)")
    chosen = servers.chosen(
        args, plain_only="the attack pages here are given neither its certificate nor its password")
    # The framed page is opened by a browser that takes any certificate and
    # knows the password: framing is the browser's and the page's matter.
    framing = servers.chosen(args)
    work = Path(args.work_dir).resolve()
    harness.npm_packages(TESTS / "browser", work, "playwright-core", "axe-core")
    report = harness.Report()
    folder = work / "attacker"
    folder.mkdir(parents=True, exist_ok=True)
    recorder = folder / "recorder.cgi"
    recorder.write_text(RECORDER)
    recorder.chmod(0o755)
    with contextlib.ExitStack() as stack:
        attacker = Attacker(folder)
        stack.callback(attacker.httpd.shutdown)
        # Each server's check that no process of it is left comes as the
        # stack ends it, the last started first.
        started = [stack.enter_context(servers.checked(report, profile, args.binary, args.device_dir,
                                                       programs=False))
                   for profile in chosen]
        started.append(stack.enter_context(servers.checked(report, chosen[0], recorder, args.device_dir,
                                                           programs=False)))
        names = [profile.name for profile in chosen] + ["recorder"]
        attacks = [{"name": name, "url": attacker.page(name, server.url)} for name, server in zip(names, started)]
        results = in_browser(work, attacks=attacks)
        for name, server in zip(names, started):
            report.expect(f"{name}: the attack page sent its fetch and its form", results.get(name),
                          {"fetch": "sent", "form": "sent"})
            if name == "recorder":
                recorded = (server.state_dir / "recorded").read_text().splitlines() \
                    if (server.state_dir / "recorded").exists() else []
                report.expect("both requests reach the program's place, marked cross-site", sorted(recorded),
                              ["POST cross-site", "POST cross-site"])
                continue
            report.expect(f"{name}: the attack starts no find", server.device_calls(), [])
            for body in (FETCH_BODY.encode(), FORM_BODY):
                got = curl(server.url, body=body)
                report.expect(f"{name}: the same body from a script does start one "
                              f"({'form' if body == FORM_BODY else 'fetch'})",
                              (got[0], server.device_calls()), ("200", ["find 3600"]))
                curl(server.url, body=b'{"apiVersion":"1.1","method":"stop"}')
                server.device_calls()
        behind = {profile.name: server for profile, server in zip(chosen, started)}
        for profile in framing:
            if profile.name not in behind:
                behind[profile.name] = stack.enter_context(
                    servers.checked(report, profile, args.binary, args.device_dir, programs=False))
        frames = [{"name": name, "url": attacker.page(f"frame-{name}", server.page, frame_page),
                   "victim": server.page, "shot": str(folder / f"framed-{name}.png"),
                   "credentials": server.credentials}
                  for name, server in behind.items()]
        framed = in_browser(work, frames=frames)
        for name, server in behind.items():
            got = framed.get(name, {})
            # A server that sends the page's frame policy has the browser
            # refuse the frame; behind one that cannot, the page refuses.
            # The browser sends no password into a frame of another site, so
            # behind passwords the frame holds the server's 401 answer.
            if server.profile.passwords:
                allowed = (f"another page: {unauthorized_title(server)}",
                           "blocked by the server's frame policy")
            elif server.profile.sends_headers:
                allowed = ("blocked by the server's frame policy",)
            else:
                allowed = ("the page refused to run",)
            expected = got.get("frame") if got.get("frame") in allowed else " or ".join(allowed)
            # The device's one find is that of the page on its own.
            report.expect(f"{name}: framed by another site, {' or '.join(allowed)}; clicked, nothing sent, "
                          "while the same presses on the page on its own start one find",
                          (got.get("frame"), got.get("requests"), got.get("alone"),
                           [call.split()[0] for call in server.device_calls()]),
                          (expected, [], 1, ["find"]))
            report.expect(f"{name}: axe-core finds no violation in the framed page, light and dark",
                          got.get("axe"), [])
            curl(server.url, body=b'{"apiVersion":"1.1","method":"stop"}', options=server.client_options())
            server.device_calls()
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
