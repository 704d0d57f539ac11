# SPDX-License-Identifier: MIT
"""The fenced blocks of a page of the docs that quote a file of the
repository: snippets holds each quoted line to its file, and docs_blocks
runs the other blocks."""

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
