#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The program as rpcd's exec plugin (the object vorlune, installed as the
OpenWrt package installs it: a link to the program), behind OpenWrt's own
ubusd, rpcd and uhttpd's /ubus, built from their sources, with the
package's ACL file and rpcd's own for the anonymous session.

- One table of requests, through the ubus command, through /ubus as root
  and as a login with only the package's ACL group, and straight to the
  program as rpcd runs it (with the caller's ubus_rpc_session among the
  arguments): each answers the document, and the program the exit status,
  that the CGI gives for the same request (the arguments being its params
  and its apiVersion), with nothing on standard error. A find while one
  runs answers busy in each.
- What the ACL lets each login do, by /ubus and as rpcd's session access
  tells the ubus command: root and the group's login everything, a login
  with the group's read access only the versions, a login without it, the
  anonymous session and an unknown session nothing; a wrong password gets
  no session. A refused find starts nothing and a refused stop stops
  nothing on the device.
- The program crashing in its device call, and the program writing
  nothing: the caller gets an error status, not status 0.
- list declares the methods with their arguments.

Needs root (the namespace's mounts); skipped without the third-party
sources or a C compiler."""

import json
import os
import subprocess
import tempfile
from pathlib import Path

import harness
import openwrt

V = "1.1"
# (method, arguments) in order: the device's state carries from one to the
# next (a find of 30 s, then a busy find, then the stop).
CASES = [
    ("getSupportedVersions", {}),
    ("getSupportedVersions", {"apiVersion": V}),
    ("find", {"apiVersion": V, "duration": "30"}),
    ("find", {"apiVersion": V, "duration": 2.5}),
    ("find", {"apiVersion": V, "duration": True}),
    ("find", {"apiVersion": V, "duration": None}),
    ("find", {"apiVersion": V, "duration": [30]}),
    ("find", {"apiVersion": V, "duration": {"seconds": 30}}),
    ("find", {"apiVersion": V, "duration": 0}),
    ("find", {"apiVersion": V, "duration": 3601}),
    ("find", {"apiVersion": V, "duration": -1}),
    ("find", {"apiVersion": V, "duration": 2 ** 40}),
    ("find", {"duration": 30}),
    ("find", {"apiVersion": "2.0"}),
    ("find", {"apiVersion": 1.1}),
    ("stop", {}),
    ("stop", {"apiVersion": "1.0"}),
    ("find", {"apiVersion": "1.0", "duration": 30}),
    ("find", {"apiVersion": V}),
    ("stop", {"apiVersion": V}),
]
# Straight to the program only: rpcd offers no undeclared method, and
# always writes an object.
DIRECT = [("bogus", "{}"), ("find", "[]"), ("find", "5"), ("find", '"find"'), ("find", ""),
          ("find", "{"), ("find", '{"apiVersion":"1.1","duration":30} x'),
          ("stop", '{"apiVersion":"1.1"}' + " " * 10240)]

# login: (its ACL groups read, written)
LOGINS = {"finder": (["vorlune"], ["vorlune"]), "reader": (["vorlune"], []),
          "other": (["other"], ["other"])}
OTHER_ACL = '{"other": {"description": "another app", "read": {"ubus": {"system": ["info"]}}}}\n'
# Root's '*' takes in this group: the faulty programs' objects.
FAULTS_ACL = ('{"faults": {"description": "faulty programs", "write": {"ubus": '
              '{"vorlune_crash": ["find"], "vorlune_silent": ["find"]}}}}\n')
# session: (may read the versions, may find and stop)
MAY = {"root": (True, True), "finder": (True, True), "reader": (True, False),
       "other": (False, False), "anonymous": (False, False), "unknown session": (False, False)}
ACCESS_DENIED = ("object", [("code", -32002), ("message", "Access denied")])

CRASH = """#include <stdint.h>
#include <stdlib.h>
int32_t com_quembra_Vorlune_Find(int32_t duration) { (void)duration; abort(); }
"""


def envelope(method, arguments):
    rest = {k: v for k, v in arguments.items() if k != "apiVersion"}
    version = {"apiVersion": arguments["apiVersion"]} if "apiVersion" in arguments else {}
    return {"method": method, **version, "params": rest}


class Program:
    """The built program, run as a web server and as rpcd run it."""

    def __init__(self, args, state):
        self.binary, self.state = args.binary, state
        self.env = {**harness.base_environment(Path(args.device_dir).resolve()),
                    "VORLUNE_STATE_DIR": str(state)}

    def cgi(self, body):
        """(document, status) of the CGI for BODY; the document parsed."""
        done = harness.run(self.binary, body, {**harness.post_variables(body), **self.env})
        header = b"Content-Type: application/json;charset=utf8\n\n"
        problems = [] if done.stdout.startswith(header) and not done.stderr else \
            [f"the CGI's answer: {harness.show(done.stdout)} {harness.show(done.stderr)}"]
        return openwrt.parsed(done.stdout[len(header):]), done.status, problems

    def plugin(self, method, text):
        return subprocess.run(harness.command(self.binary) + ["call", method], input=text,
                              env=self.env, capture_output=True, timeout=60)


def answers(report, what, cases, expected, call):
    """Each case through CALL (method, arguments: the document, parsed)
    against the CGI's document."""
    found = []
    for (method, arguments), want in zip(cases, expected):
        got = call(method, arguments)
        if got != want:
            found.append(f"{method} {arguments}: {got}\n  expected {want}")
    report.check(f"{what}: every case answers the CGI's document", found)


def main():
    parser = harness.arguments(__doc__)
    parser.add_argument("--build-dir", required=True, help="the build tree, for the tools' build")
    args = parser.parse_args()
    prefix, reason = openwrt.built_stack(args.build_dir)
    if reason:
        harness.skip(reason)
    report = harness.Report()
    binary = Path(args.binary).resolve()
    passwords = {name: f"{name}-{os.urandom(6).hex()}" for name in ["root", *LOGINS]}

    with tempfile.TemporaryDirectory(prefix="vorlune-openwrt-ubus-") as tmp:
        tmp = Path(tmp)
        crash = tmp / "crash.so"
        (tmp / "crash.c").write_text(CRASH)
        subprocess.run(["cc", "-shared", "-fPIC", "-o", str(crash), str(tmp / "crash.c")],
                       check=True)
        plugins = {
            openwrt.OBJECT: binary,
            # Faults of the program: a crash in its device call, and a run
            # whose answer never reaches standard output.
            "vorlune_crash": f'#!/bin/sh\nLD_PRELOAD={crash} exec {binary} "$@"\n',
            "vorlune_silent": f'#!/bin/sh\n[ "$1" = list ] && exec {binary} list\n'
                              f'exec {binary} "$@" >&-\n',
        }
        logins = openwrt.login_section("root", "$p$root", ["*"], ["*"])
        for name, (read, write) in LOGINS.items():
            hashed = openwrt.shadow_line(name, passwords[name]).split(":")[1]
            logins += openwrt.login_section(name, hashed, read, write)
        acls = {"vorlune.json": openwrt.ACL.read_text(), "unauthenticated.json": openwrt.rpcd_acl(),
                "other.json": OTHER_ACL, "faults.json": FAULTS_ACL}
        shadow = openwrt.shadow_line("root", passwords["root"])
        reference = Program(args, tmp / "reference")
        (tmp / "reference").mkdir()
        expected, statuses, problems = [], [], []
        for method, arguments in CASES:
            document, status, found = reference.cgi(json.dumps(envelope(method,
                                                                        arguments)).encode())
            expected.append(document)
            statuses.append(status)
            problems += found
        report.check("the CGI answers the table", problems)

        # Straight to the program, as rpcd runs it, session member and all:
        # the table in the same order from the same state, then requests
        # that only a direct run can send, against the CGI's answer to them
        # as a body.
        direct = Program(args, tmp / "direct")
        (tmp / "direct").mkdir()
        rows = [(m, json.dumps({"ubus_rpc_session": "0" * 31 + "1", **a}).encode(), d, s)
                for (m, a), d, s in zip(CASES, expected, statuses)]
        for method, text in DIRECT:
            body = b'{"method":"bogus"}' if method == "bogus" else text.encode()
            document, status, _ = reference.cgi(body)
            rows.append((method, text.encode(), document, status))
        found = []
        for method, text, want, status in rows:
            done = direct.plugin(method, text)
            try:
                got = openwrt.parsed(done.stdout)
            except ValueError:
                got = done.stdout
            if (got, done.returncode, done.stderr) != (want, status, b""):
                found.append(f"call {method} {text!r}: {done.returncode} {done.stdout!r} "
                             f"{done.stderr!r}\n  expected {status} {want}")
        report.check("the program as rpcd runs it: the CGI's documents and exit statuses, "
                     "nothing on standard error", found)

        try:
            stack = openwrt.UbusStack(tmp / "device", prefix, args.device_dir, plugins, acls,
                                      logins, shadow)
            stack.__enter__()
        except RuntimeError as error:
            report.check("ubusd, rpcd and uhttpd started", str(error))
            return report.finish()
        try:
            run_stack(report, stack, passwords, expected)
        finally:
            stack.__exit__(None, None, None)
    return report.finish()


def run_stack(report, stack, passwords, expected):
    status, listed, _ = stack.ubus("-v", "list", openwrt.OBJECT)
    report.expect("list: the methods and their arguments", (status, listed.splitlines()[1:]),
                  (0, ['\t"getSupportedVersions":{}',
                       '\t"find":{"apiVersion":"String","duration":"Integer"}',
                       '\t"stop":{"apiVersion":"String"}']))

    def cli(method, arguments):
        status, out, err = stack.ubus("call", openwrt.OBJECT, method, json.dumps(arguments))
        return openwrt.parsed(out) if status == 0 else (status, err)

    answers(report, "the ubus command", CASES, expected, cli)

    sessions = {name: stack.login(name, password) for name, password in passwords.items()}
    report.check("each login gets a session", [f"{n}: none" for n, s in sessions.items() if not s])
    report.expect("a wrong password gets no session", stack.login("finder", "finder-x"), None)
    sessions["anonymous"] = openwrt.ANONYMOUS
    sessions["unknown session"] = os.urandom(16).hex()

    def over_ubus(session):
        def call(method, arguments):
            answer = dict(stack.rpc(session, openwrt.OBJECT, method, arguments)[1])
            result = answer.get("result")
            return result[1] if result and result[0] == 0 and len(result) == 2 else answer
        return call

    for name in ("root", "finder"):
        if sessions[name]:
            answers(report, f"/ubus as {name}", CASES, expected, over_ubus(sessions[name]))

    root = over_ubus(sessions["root"])
    versions = expected[0]
    found_at = {m: d for (m, a), d in zip(CASES, expected) if a == {"apiVersion": "1.0",
                                                                    "duration": 30}}
    started, busy, stopped = found_at["find"], expected[-2], expected[-1]
    for name, (may_read, may_write) in MAY.items():
        session = sessions.get(name)
        if not session:
            continue
        call = over_ubus(session)
        problems = []

        def want(got, allowed, document, what):
            shown = document if allowed else "Access denied"
            denied = isinstance(got, dict) and got.get("error") == ACCESS_DENIED
            if (allowed and got != document) or (not allowed and not denied):
                problems.append(f"{what}: {got}, expected {shown}")

        want(call("getSupportedVersions", {}), may_read, versions, "getSupportedVersions")
        want(call("find", {"apiVersion": V, "duration": 30}), may_write, started, "find")
        # The device's own answer tells whether that find reached it.
        want(root("find", {"apiVersion": V}), True, busy if may_write else started,
             "root's find after it")
        root("stop", {"apiVersion": V})
        root("find", {"apiVersion": V})
        want(call("stop", {"apiVersion": V}), may_write, stopped, "stop while root's find runs")
        want(root("find", {"apiVersion": V}), True, started if may_write else busy,
             "root's find after it")
        root("stop", {"apiVersion": V})
        for method, allowed in (("getSupportedVersions", may_read), ("find", may_write),
                                ("stop", may_write)):
            status, out, err = stack.ubus("call", "session", "access", json.dumps(
                {"ubus_rpc_session": session, "scope": "ubus", "object": openwrt.OBJECT,
                 "function": method}))
            # An unknown session is one rpcd has not found.
            access = dict(openwrt.parsed(out)[1]).get("access") if status == 0 else \
                False if "(Not found)" in err else (status, err)
            if access is not allowed:
                problems.append(f"session access {method}: {access}, expected {allowed}")
        report.check(f"{name}: versions {'read' if may_read else 'refused'}, find and stop "
                     f"{'allowed' if may_write else 'refused, the device untouched'}", problems)

    for plugin in ("vorlune_crash", "vorlune_silent"):
        status, out, err = stack.ubus("call", plugin, "find", '{"apiVersion":"1.1"}')
        answer = dict(stack.rpc(sessions["root"], plugin, "find", {"apiVersion": V})[1])
        result = answer.get("result")
        report.check(f"{plugin}: an error status to the caller, not status 0",
                     ([] if status != 0 and not out.strip() else
                      [f"ubus command: status {status}, {out!r}"]) +
                     ([] if result and len(result) == 1 and result[0] != 0 else
                      [f"/ubus: {answer}"]))
        root("stop", {"apiVersion": V})


if __name__ == "__main__":
    raise SystemExit(main())
