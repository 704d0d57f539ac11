#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus from the black-box cases: one input per
case, in the harness's input layout (see request_fuzzer.cpp)."""

import struct
import sys
from pathlib import Path

top = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(top / "tests" / "blackbox"))
import run_cases  # noqa: E402

METHODS = {"POST": 0, None: 1, "GET": 2, "post": 3}


def to_input(case):
    method = case.env.get("REQUEST_METHOD")
    flags = METHODS.get(method, 2)
    length = case.env.get("CONTENT_LENGTH")
    prefix = b""
    if length is None:
        flags |= 4
    elif (length.encode() if isinstance(length, str) else length) != str(len(case.body)).encode():
        flags |= 8
        prefix = (length.encode() if isinstance(length, str) else length) + b"\n"
    results = struct.pack("<ii", case.device.get("find", 0), case.device.get("stop", 0))
    return bytes([flags]) + results + prefix + case.body


def main():
    out = top / "fuzz" / "corpus"
    out.mkdir(exist_ok=True)
    for old in out.iterdir():
        old.unlink()
    cases = run_cases.load_cases([top / "tests" / "blackbox" / "cases",
                                  top / "tests" / "allocation_failures.toml"])
    for n, case in enumerate(cases):
        (out / f"{n:03d}").write_bytes(to_input(case))
    print(f"{len(cases)} seeds in {out}")


if __name__ == "__main__":
    main()
