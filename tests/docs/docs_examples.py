#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs every curl example of docs/API.md, in order, against the program
behind lighttpd with the simulated device, and compares each answer with
the block that follows it in the guide: a json block is the exact body; an
http block is the status line, the Content-Type header and the body."""

import re
import shlex
import subprocess
import sys
from pathlib import Path

import harness
import servers
import starting
from places import DOCS

DOC_URL = "http://127.0.0.1:8080/cgi-bin/vorlune.cgi"
BLOCK = re.compile(r"^```(\w+)\n(.*?)^```$", re.S | re.M)


def examples(text):
    blocks = [(m.group(1), m.group(2)) for m in BLOCK.finditer(text)]
    pairs = []
    for (kind, command), (answer_kind, answer) in zip(blocks, blocks[1:]):
        if kind == "sh" and command.startswith("curl ") and answer_kind in ("json", "http"):
            pairs.append((command.strip(), answer_kind, answer))
    return pairs


def split_http(text):
    head, _, body = text.replace("\r\n", "\n").partition("\n\n")
    lines = head.split("\n")
    content_type = next((l.split(":", 1)[1].strip() for l in lines[1:]
                         if l.lower().startswith("content-type:")), None)
    return lines[0], content_type, body


def main():
    parser = harness.arguments(__doc__)
    parser.add_argument("--doc", default=str(DOCS / "API.md"))
    args = parser.parse_args()
    pairs = examples(Path(args.doc).read_text())
    lighttpd, = starting.available(["lighttpd"])
    report = harness.Report()
    with servers.Server(lighttpd, args.binary, args.device_dir) as server:
        for command, kind, want in pairs:
            argv = [server.url if word == DOC_URL else word for word in shlex.split(command)]
            got = subprocess.run(argv, capture_output=True, text=True, timeout=30).stdout
            same = got == want if kind == "json" else split_http(got) == split_http(want)
            report.check(command, [] if same else [f"expected {want!r}\n  got      {got!r}"])
    report.check("no process of the server left", server.left_problems())
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
