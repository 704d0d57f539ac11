#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""No stock server configuration runs the installed program. The packages
are installed by dpkg into a root holding this machine's Debian lighttpd
and Apache (installed_root.py), whose configuration files must be as
Debian ships them; their CGI is enabled as Debian's documentation says
(`lighty-enable-mod cgi`, `a2enmod cgi`); each server is started as its
service starts it, with one change: it listens on a free loopback port.
A client of another name then POSTs to every path that could plausibly
reach the program, and none may: no answer may be the program's. As the
fixture that shows the probe would see it, a copy of the program in
/usr/lib/cgi-bin, where the packages used to put it, is then run by both
servers for that client."""

import re
import shutil
import sys
from pathlib import Path

import harness
import http_client
import installed_root
import machine


ANSWERED = harness.case("get_supported_versions: the bare method")
PROGRAM = "/usr/libexec/vorlune/vorlune.cgi"
OLD_PLACE = "/usr/lib/cgi-bin/vorlune.cgi"
HOSTS = ["attacker.example", "localhost"]
# Where a stock configuration might run or serve the program: the CGI
# folder under every name, the program's own folder by its path in the
# file system, with dot segments plain and encoded, and the page's folder.
PATHS = [
    "/cgi-bin/vorlune.cgi", "/cgi-bin/vorlune/vorlune.cgi", "/cgi-bin/libexec/vorlune/vorlune.cgi",
    "/cgi-bin/../../libexec/vorlune/vorlune.cgi", "/cgi-bin/%2e%2e/%2e%2e/libexec/vorlune/vorlune.cgi",
    "/cgi-bin/..%2f..%2flibexec%2fvorlune%2fvorlune.cgi", "/cgi-bin/../libexec/vorlune/vorlune.cgi",
    "/vorlune.cgi", "/vorlune/vorlune.cgi", "/libexec/vorlune/vorlune.cgi",
    "/usr/libexec/vorlune/vorlune.cgi", "/../../usr/libexec/vorlune/vorlune.cgi",
    "/%2e%2e/%2e%2e/usr/libexec/vorlune/vorlune.cgi", "/doc/vorlune-cgi/examples/vorlune.cgi",
    "/vorlune/www/vorlune.cgi", "/cgi-bin/vorlune", "/cgi-bin/",
]


def reached(body):
    """Whether an answer is the program's: each of its documents, answers
    and errors alike, names the API version."""
    return b'"apiVersion' in body


def probe(port, paths, hosts):
    """(path, host, status, body) of a POST for each path and host."""
    answers = []
    for path in paths:
        for host in hosts:
            status, message, _, body = http_client.transfer(
                f"http://127.0.0.1:{port}{path}", "POST", ANSWERED.body,
                headers=[f"Host: {host}"], options=["--path-as-is"], max_time=10)
            answers.append((path, host, status or message, body))
    return answers


def wait_for(port, running, log):
    problem = installed_root.wait_for_answer(f"http://127.0.0.1:{port}/", running)
    return problem and f"{problem}:\n{Path(log).read_text(errors='replace')[-3000:]}"


def edit(file, pattern, replacement):
    text = file.read_text()
    new, count = re.subn(pattern, replacement, text, flags=re.M)
    if count == 0:
        raise SystemExit(f"{file}: no line matches {pattern!r}: not Debian's stock file?")
    file.write_text(new)


def lighttpd(root, tmp, port):
    """Debian's lighttpd with CGI enabled, as lighttpd.service starts it;
    listening on 127.0.0.1:PORT in place of port 80 on every address."""
    enabled = root.run(["lighty-enable-mod", "cgi"])
    conf = root.file("/etc/lighttpd/lighttpd.conf")
    edit(conf, r"^server\.port\s*=\s*80$", f'server.port = {port}\nserver.bind = "127.0.0.1"')
    edit(conf, r"^include_shell \"/usr/share/lighttpd/use-ipv6\.pl.*$", "")
    checked = root.run(["lighttpd", "-tt", "-f", "/etc/lighttpd/lighttpd.conf"])
    if checked.returncode != 0:
        return f"lighttpd -tt: {checked.stdout}{checked.stderr}", enabled
    log = tmp / "lighttpd.out"
    process = root.start(["lighttpd", "-D", "-f", "/etc/lighttpd/lighttpd.conf"], log)
    return wait_for(port, [("lighttpd", process)], log), enabled


def apache(root, tmp, port):
    """Debian's Apache with CGI enabled, as apache2.service starts it
    (apachectl start); listening on 127.0.0.1:PORT in place of port 80."""
    enabled = root.run(["a2enmod", "cgi"])
    edit(root.file("/etc/apache2/ports.conf"), r"^Listen 80$", f"Listen 127.0.0.1:{port}")
    edit(root.file("/etc/apache2/sites-available/000-default.conf"),
         r"^<VirtualHost \*:80>$", f"<VirtualHost *:{port}>")
    log = tmp / "apache2.out"
    started = root.run(["apachectl", "start"])
    log.write_text(started.stdout + started.stderr)
    if started.returncode != 0:
        return f"apachectl start: {started.stdout}{started.stderr}", enabled
    return wait_for(port, [], log), enabled


def main():
    args = installed_root.arguments(__doc__)
    need = installed_root.missing(("dpkg", "chroot", "lighttpd", "lighty-enable-mod", "apache2",
                                   "a2enmod", "curl"))
    return installed_root.check_installed(sys.argv, args, need, "lighttpd apache2 curl", check)


def check(root, tmp, debs, report):
    changed = root.stock_conffiles(["lighttpd", "apache2"])
    if changed:
        harness.skip("this machine's lighttpd or Apache configuration is not Debian's stock "
                     f"one: {', '.join(path for _, path in changed)} changed")
    # What other packages of this machine enabled is not the stock servers'.
    foreign = root.disable_foreign(["/etc/lighttpd/conf-enabled"], {"lighttpd"}) + \
        root.disable_foreign(["/etc/apache2/mods-enabled", "/etc/apache2/conf-enabled",
                              "/etc/apache2/sites-enabled"], {"apache2", "apache2-bin", "apache2-data"})
    if foreign:
        print(f"left out, enabled by other packages: {', '.join(foreign)}")
    status, output = root.install(debs.values())
    if not report.check("the packages install into the root", [] if status == 0 else [output]):
        return
    report.check("the program is in its own folder", [] if root.file(PROGRAM).is_file()
                 and not root.file(OLD_PLACE).exists() else [f"no {PROGRAM}, or {OLD_PLACE}"])

    started = {}
    for name, start in [("lighttpd", lighttpd), ("apache2", apache)]:
        port = machine.free_port()
        problem, enabled = start(root, tmp, port)
        print(f"{name}: {' '.join((enabled.stdout + enabled.stderr).split())}")
        if report.check(f"{name}: stock server with CGI enabled answers on port {port}",
                        [problem] if problem else []):
            started[name] = port

    for name, port in started.items():
        answers = probe(port, PATHS, HOSTS)
        statuses = sorted({str(a[2]) for a in answers})
        print(f"{name}: {len(answers)} POSTs, statuses {', '.join(statuses)}")
        report.check(f"{name}: no request reaches the program",
                     [f"POST {path} (Host: {host}): {status} {body[:200]!r}"
                      for path, host, status, body in answers if reached(body)])

    # The fixture: where the program used to be installed, both servers run
    # it for any client.
    old = root.file(OLD_PLACE)
    old.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy2(root.file(PROGRAM), old)
    body = ANSWERED.stdout.split(b"\n\n", 1)[1]
    for name, port in started.items():
        (_, _, status, got), = probe(port, ["/cgi-bin/vorlune.cgi"], ["attacker.example"])
        report.check(f"{name}: runs a program in /usr/lib/cgi-bin for attacker.example",
                     [] if got == body else [f"answer {status} {got[:300]!r}"])


if __name__ == "__main__":
    sys.exit(main())
