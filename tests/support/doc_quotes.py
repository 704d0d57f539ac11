# SPDX-License-Identifier: MIT
"""The fenced blocks of a page of the docs that quote a file of the
repository: snippets holds each quoted line to its file, and docs_blocks
runs the other blocks (command_blocks, each filled in from the example
values of EXAMPLES)."""

import re


def paragraphs_and_blocks(text):
    """The page's paragraphs and fenced blocks, in order: ("text", PARAGRAPH)
    or ("block", LINES)."""
    parts, paragraph, block = [], [], None
    for line in text.splitlines():
        if block is not None:
            if line.startswith("```"):
                parts.append(("block", block))
                block = None
            else:
                block.append(line)
        elif line.startswith("```"):
            if paragraph:
                parts.append(("text", "\n".join(paragraph)))
                paragraph = []
            block = []
        elif line.strip():
            paragraph.append(line)
        elif paragraph:
            parts.append(("text", "\n".join(paragraph)))
            paragraph = []
    if paragraph:
        parts.append(("text", "\n".join(paragraph)))
    return parts


def quotes(text):
    """(PATH, LINES) for each fenced block that quotes a file: the last file
    of the repository outside docs/ that the paragraph right before it
    links (../PATH)."""
    found, before = [], ""
    for kind, part in paragraphs_and_blocks(text):
        if kind == "block":
            links = re.findall(r"\]\(\.\./([^)#]+)\)", before)
            if links:
                found.append((links[-1], part))
        before = part if kind == "text" else ""
    return found


# The example values, one table: a setting written NAME=... in a block
# takes NAME's value, a placeholder <...> its own; "password" is typed at
# a block's password prompt (openssl passwd).
EXAMPLES = {
    "VORLUNE_HOST": "127.0.0.1",
    "VORLUNE_PORT": "8080",
    "VORLUNE_USER": "www-data",
    "VORLUNE_DOCROOT": "/usr/share/vorlune/www",
    "VORLUNE_CGI_DIR": "/usr/libexec/vorlune",
    "VORLUNE_LIB_DIR": "/usr/lib",
    "VORLUNE_STATE_DIR": "/run/vorlune",
    "VORLUNE_HOME": "/www-vorlune",
    "<the device's address>": "127.0.0.1",
    "<the device's address and names>": "127.0.0.1 localhost",
    "password": "correct horse battery staple",
}


def command_blocks(page):
    """(section, lines, reason) of each command block of the page, in
    order; reason is the not-run mark's, else None."""
    text = page.read_text()
    quoted = [lines for _, lines in quotes(text)]
    found, section, mark = [], None, None
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        heading = re.match(r"#+ (.*)", line)
        if heading:
            section = heading.group(1).strip()
        mark_here = re.fullmatch(r"<!-- not run: (.+) -->", line.strip())
        if mark_here:
            mark = mark_here.group(1)
        elif line.startswith("```"):
            info = line[3:].strip()
            end = next(j for j in range(i + 1, len(lines)) if lines[j].startswith("```"))
            body = lines[i + 1:end]
            commands = info in ("sh", "shell", "console") or (body and body[0].startswith("$ "))
            if commands and body not in quoted:
                found.append((section, body, mark))
            mark = None
            i = end
        elif line.strip():
            mark = None
        i += 1
    return found


def filled(lines, examples=EXAMPLES):
    """The block's text with its placeholders filled in from EXAMPLES;
    (text, problems). In a block of "$ " lines, the lines of output follow
    as they are."""
    prompted = bool(lines) and lines[0].startswith("$ ")
    shown = [line for line in lines if prompted and not line.startswith("$ ")]
    text = "\n".join(line for line in lines if line not in shown)
    problems = []

    def setting(match):
        if match.group(1) not in examples:
            problems.append(f"no example value for {match.group(1)}")
        return f"{match.group(1)}={examples.get(match.group(1), '')}"
    text = re.sub(r"\b(VORLUNE_\w+)=\.\.\.", setting, text)
    for placeholder, value in examples.items():
        if placeholder.startswith("<"):
            text = text.replace(placeholder, value)
    left = re.findall(r"<[a-z][^<>\n]*>|\.\.\.", text)
    problems += [f"no example value for {left_over!r}" for left_over in left]
    return "\n".join([text, *shown]), problems
