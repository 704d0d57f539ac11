#!/usr/bin/env python3
"""Checks the facts of the shipped binary that a device relies on.

It needs at run time only libc, libjansson.so.4 and libvorlune.so.0 (no C++
runtime), finds them by the ordinary search (no DT_RPATH), and carries the
hardening: PIE, full RELRO with immediate binding, a non-executable stack,
the stack protector and fortified libc calls.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

EXPECTED_NEEDED = {"libc.so.6", "libjansson.so.4", "libvorlune.so.0"}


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


def check(binary, tool, machine):
    problems = []
    header = readelf(tool, "-h", binary)
    dynamic = readelf(tool, "-d", binary)
    segments = readelf(tool, "-l", binary)
    symbols = readelf(tool, "--dyn-syms", binary)

    if machine and not re.search(rf"Machine:\s+{re.escape(machine)}\s*$", header, re.M):
        problems.append(f"machine is not {machine}")
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
    # On AArch64 the stack protector's guard value lives in glibc's dynamic
    # loader, which is then named too; it is the binary's interpreter, part
    # of libc and loaded in every case.
    interpreter = re.search(r"Requesting program interpreter: ([^\]]+)\]", segments)
    if interpreter:
        needed.discard(os.path.basename(interpreter.group(1)))
    if needed != EXPECTED_NEEDED:
        problems.append(f"NEEDED {sorted(needed)}, expected {sorted(EXPECTED_NEEDED)}")
    # libc is searched first: most symbols of every object resolve there.
    order = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
    if not order or order[0] != "libc.so.6":
        problems.append(f"libc.so.6 is not the first library searched: {order}")
    if "(RPATH)" in dynamic:
        problems.append("has DT_RPATH")
    if not re.search(r"Type:\s+DYN", header) or not re.search(r"FLAGS_1\).*\bPIE\b", dynamic):
        problems.append("not a position independent executable")
    if not re.search(r"\(FLAGS\).*\bBIND_NOW\b", dynamic) or \
            not re.search(r"FLAGS_1\).*\bNOW\b", dynamic):
        problems.append("no immediate binding (BIND_NOW)")
    if not re.search(r"^\s*GNU_RELRO\s", segments, re.M):
        problems.append("no RELRO segment")
    stack = re.search(r"^\s*GNU_STACK\s.*\s(R?W?E?)\s+0x[0-9a-f]+\s*$", segments, re.M)
    if not stack or "E" in stack.group(1):
        problems.append("stack is executable or unmarked")
    imported = set(re.findall(r"\sUND\s+([^\s@]+)", symbols))
    if "__stack_chk_fail" not in imported:
        problems.append("stack protector absent (__stack_chk_fail not imported)")
    if not any(name.endswith("_chk") and name != "__stack_chk_fail" for name in imported):
        problems.append("no fortified libc call imported")
    problems += constructor_problems(tool, binary)
    cxx = sorted(n for n in imported if n.startswith(("_Z", "__cxa_", "__gxx_")) and
                 n != "__cxa_finalize")
    if cxx or re.search(r"@(GLIBCXX|CXXABI)_", symbols):
        problems.append(f"imports from the C++ runtime: {cxx}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("--machine", help="expected ELF machine, as readelf names it")
    parser.add_argument("--strip", help="strip tool; prints the stripped size")
    parser.add_argument("binary")
    args = parser.parse_args()
    problems = check(args.binary, args.readelf, args.machine)
    if args.strip:
        with tempfile.TemporaryDirectory() as tmp:
            stripped = os.path.join(tmp, "stripped")
            subprocess.run([args.strip, "-o", stripped, args.binary], check=True)
            print(f"{args.binary}: {os.path.getsize(stripped)} bytes stripped")
    for problem in problems:
        print(f"FAIL {args.binary}: {problem}")
    print(f"{0 if problems else 1} passed, {1 if problems else 0} failed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
