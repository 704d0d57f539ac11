#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Serves the page and the API behind the web servers and runs the browser
test against them. Of the first server three copies: one with the simulated
device, one whose device fails, and one whose CGI breaks so that the server
answers 500; each further server with the simulated device. playwright-core
and axe-core are those that ./dev test installs (build/node/browser) before
the tests run; where they are not there the test reports itself as
skipped."""

import contextlib
import json
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import harness
import servers

HERE = Path(__file__).resolve().parent
# Stand-ins for a broken program: one that ends without an answer, so that
# the server answers 500, and one that answers a web page instead of JSON.
BROKEN_CGIS = {
    "broken": "#!/bin/sh\nexit 1\n",
    "not_json": "#!/bin/sh\nprintf 'Content-Type: text/html\\n\\n<html><body>It works!</body></html>\\n'\n",
}


def main():
    parser = harness.arguments(__doc__)
    parser.add_argument("--scripted-dir", required=True, help="folder of the scripted device")
    servers.server_option(parser, help="a server's profile to serve the page, every one by default; the "
                                       "first gets every state")
    parser.add_argument("--work-dir", required=True, help="build-tree folder for npm and the screenshots")
    args = parser.parse_args()
    chosen = servers.chosen(args, plain_only="the browser here is given neither its certificate nor its password")
    work = Path(args.work_dir).resolve()
    harness.npm_packages(HERE, work, "playwright-core", "axe-core")
    shots = work / "screenshots"
    shutil.rmtree(shots, ignore_errors=True)
    shots.mkdir(parents=True)
    report = harness.Report()
    # Each server's check that no process of it is left comes as the stack
    # ends it; the check that no program is left, for them all at once.
    with contextlib.ExitStack() as stack:
        def start(profile, binary, device_dir):
            return stack.enter_context(servers.checked(report, profile, binary, device_dir, programs=False))
        device = start(chosen[0], args.binary, args.device_dir)
        failing = start(chosen[0], args.binary, args.scripted_dir)
        harness.script_device(failing.state_dir, {"find": -5})  # find fails with EIO
        upstreams = {"device": device.page, "failing": failing.page}
        started = [device, failing]
        for name, script in BROKEN_CGIS.items():
            folder = Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="vorlune-broken-")))
            folder.chmod(0o755)  # for a server that runs its CGI as another user
            cgi = folder / "vorlune.cgi"
            cgi.write_text(script)
            cgi.chmod(0o755)
            server = start(chosen[0], cgi, args.device_dir)
            started.append(server)
            upstreams[name] = server.page
        plan = [{"name": device.kind, "upstreams": upstreams}]
        for profile in chosen[1:]:
            other = start(profile, args.binary, args.device_dir)
            started.append(other)
            plan.append({"name": profile.name, "upstreams": {"device": other.page}})
        settings = {"playwright": str(work), "shots": str(shots), "servers": plan}
        done = subprocess.run(["node", str(HERE / "page_test.mjs"), json.dumps(settings)],
                              capture_output=True, text=True, timeout=300)
        # Each server runs a copy of its own, told apart by its path.
        programs_left = [f"{server.kind}: {p}" for server in started for p in servers.no_program_left(server)]
    harness.course_checks(report, done)
    print(f"screenshots: {shots}")
    report.check("no program left", programs_left)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
