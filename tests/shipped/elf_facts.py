#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the facts of the shipped binary that a device relies on.

It needs at run time only libc, libjansson.so.4 and libvorlune.so.0 (no C++
runtime), is loaded by its C library's loader (glibc's or musl's), finds its
libraries by the ordinary search (no DT_RPATH), and carries the hardening:
PIE, full RELRO with immediate binding, a non-executable stack, the stack
protector and, with glibc, fortified libc calls (musl has no fortified
functions, so _FORTIFY_SOURCE changes nothing there).
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

import harness

# Each C library's soname and the name of its loader.
LIBC = {"glibc": ("libc.so.6", re.compile(r"/ld-linux[-\w.]*\.so\.\d$")),
        "musl": ("libc.so", re.compile(r"^/lib/ld-musl-\w+\.so\.1$"))}


def readelf(tool, *args):
    return subprocess.run([tool, "-W", *args], check=True, capture_output=True,
                          text=True).stdout


# Start-up functions that come from the C runtime and libgcc, not from the
# program: crtbegin's frame_dummy, and on AArch64 libgcc's check for atomics.
RUNTIME_CONSTRUCTORS = {"frame_dummy", "init_have_lse_atomics"}


def constructor_problems(tool, binary):
    """The program adds no static constructor: every .init_array entry is the
    runtime's own. The entries are found through their relocations."""
    sections = readelf(tool, "-S", binary)
    match = re.search(r"\.init_array\s+INIT_ARRAY\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", sections)
    if not match:
        return []
    start, size = int(match.group(1), 16), int(match.group(2), 16)
    functions = {}
    for line in readelf(tool, "-s", binary).splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[3] == "FUNC" and fields[6] != "UND":
            functions[int(fields[1], 16)] = fields[7]
    entries = []
    for line in readelf(tool, "-r", binary).splitlines():
        fields = line.split()
        if len(fields) >= 4 and fields[2].endswith("_RELATIVE"):
            offset = int(fields[0], 16)
            if start <= offset < start + size:
                entries.append(functions.get(int(fields[-1], 16), hex(int(fields[-1], 16))))
    ours = sorted(set(entries) - RUNTIME_CONSTRUCTORS)
    if ours or not entries:
        return [f"static constructors of the program's own in .init_array: {ours or entries}"]
    return []


def facts(binary, tool, machine, libc):
    """(fact, problem) for each fact of the binary; problem is None when it
    holds."""
    header = readelf(tool, "-h", binary)
    dynamic = readelf(tool, "-d", binary)
    segments = readelf(tool, "-l", binary)
    symbols = readelf(tool, "--dyn-syms", binary)
    found = []

    def fact(name, holds, problem):
        found.append((name, None if holds else problem))

    if machine:
        fact(f"machine {machine}", re.search(rf"Machine:\s+{re.escape(machine)}\s*$", header, re.M),
             f"machine is not {machine}")
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
    # On AArch64 the stack protector's guard value lives in glibc's dynamic
    # loader, which is then named too; it is the binary's interpreter, part
    # of libc and loaded in every case.
    interpreter = re.search(r"Requesting program interpreter: ([^\]]+)\]", segments)
    if interpreter:
        needed.discard(os.path.basename(interpreter.group(1)))
    soname, loader = LIBC[libc]
    fact(f"loaded by {libc}'s loader", interpreter and loader.search(interpreter.group(1)),
         f"interpreter {interpreter and interpreter.group(1)}, not {libc}'s loader")
    expected = {soname, "libjansson.so.4", "libvorlune.so.0"}
    fact("needed libraries", needed == expected,
         f"NEEDED {sorted(needed)}, expected {sorted(expected)}")
    fact("no DT_RPATH", "(RPATH)" not in dynamic, "has DT_RPATH")
    fact("position independent",
         re.search(r"Type:\s+DYN", header) and re.search(r"FLAGS_1\).*\bPIE\b", dynamic),
         "not a position independent executable")
    fact("immediate binding",
         re.search(r"\(FLAGS\).*\bBIND_NOW\b", dynamic) and re.search(r"FLAGS_1\).*\bNOW\b", dynamic),
         "no immediate binding (BIND_NOW)")
    fact("RELRO", re.search(r"^\s*GNU_RELRO\s", segments, re.M), "no RELRO segment")
    stack = re.search(r"^\s*GNU_STACK\s.*\s(R?W?E?)\s+0x[0-9a-f]+\s*$", segments, re.M)
    fact("non-executable stack", stack and "E" not in stack.group(1),
         "stack is executable or unmarked")
    imported = set(re.findall(r"\sUND\s+([^\s@]+)", symbols))
    fact("stack protector", "__stack_chk_fail" in imported,
         "stack protector absent (__stack_chk_fail not imported)")
    if libc == "glibc":
        fact("fortified libc calls",
             any(name.endswith("_chk") and name != "__stack_chk_fail" for name in imported),
             "no fortified libc call imported")
    constructors = constructor_problems(tool, binary)
    fact("no static constructor of its own", not constructors, "; ".join(constructors))
    cxx = sorted(n for n in imported if n.startswith(("_Z", "__cxa_", "__gxx_")) and
                 n != "__cxa_finalize")
    fact("no C++ runtime", not cxx and not re.search(r"@(GLIBCXX|CXXABI)_", symbols),
         f"imports from the C++ runtime: {cxx}")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("--machine", help="expected ELF machine, as readelf names it")
    parser.add_argument("--strip", help="strip tool; prints the stripped size")
    parser.add_argument("--libc", choices=sorted(LIBC), default="glibc",
                        help="the C library it is built against")
    parser.add_argument("binary")
    args = parser.parse_args()
    if args.strip:
        with tempfile.TemporaryDirectory() as tmp:
            stripped = os.path.join(tmp, "stripped")
            subprocess.run([args.strip, "-o", stripped, args.binary], check=True)
            print(f"{args.binary}: {os.path.getsize(stripped)} bytes stripped")
    report = harness.Report()
    for name, problem in facts(args.binary, args.readelf, args.machine, args.libc):
        report.check(f"{args.binary}: {name}", problem or [])
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
