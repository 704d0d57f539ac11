#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the fuzzer's seeds from the request cases: one input per case, in
the harness's input layout (see request_fuzzer.cpp), named by its SHA-1.

    make_corpus.py OUT_DIR CASE_FILE_OR_FOLDER...

Of a case it reads only the request: body or body_hex, env and env_hex, and
the device results when given, for the calls that tests/doubles/device_calls.h
lists. The seeds belong to the build tree; the fuzzer's own finds are what
fuzz/corpus keeps."""

import hashlib
import re
import struct
import sys
import tomllib
from pathlib import Path

METHODS = {"POST": 0, None: 1, "GET": 2, "post": 3}
# Texts that follow byte 0, in this order, each with its flag bit.
TEXTS = (("CONTENT_LENGTH", 8), ("HTTP_SEC_FETCH_SITE", 16), ("HTTP_ORIGIN", 32),
         ("HTTP_HOST", 64))
REPEAT = re.compile(r"\$\((\d+)\*([^)]*)\)")
# The device's calls, in the order of their results in an input.
CALLS_FILE = Path(__file__).resolve().parent.parent / "tests" / "doubles" / "device_calls.h"
CALL_ROW = re.compile(r"^\s*DEVICE_CALL\((\w+), (\w+)\)", re.MULTILINE)
RESULT_FORMATS = {"int8_t": "<b", "int16_t": "<h", "int32_t": "<i", "int64_t": "<q"}


def device_calls():
    """(name, struct format of its result) of each call, in the table's order."""
    rows = CALL_ROW.findall(CALLS_FILE.read_text())
    if not rows:
        raise SystemExit(f"{CALLS_FILE}: no DEVICE_CALL(name, type) rows")
    unknown = sorted({kind for _, kind in rows} - set(RESULT_FORMATS))
    if unknown:
        raise SystemExit(f"{CALLS_FILE}: no seed format for results of type {unknown}")
    return [(name, RESULT_FORMATS[kind]) for name, kind in rows]


CALLS = device_calls()


def request_of(table):
    """(environment, body) of a case table, over the defaults of a POST."""
    if "body_hex" in table:
        body = bytes.fromhex(table["body_hex"])
    else:
        body = REPEAT.sub(lambda m: m.group(2) * int(m.group(1)), table.get("body", "")).encode()
    env = {"REQUEST_METHOD": b"POST", "CONTENT_LENGTH": str(len(body)).encode()}
    for key, value in table.get("env", {}).items():
        if value is False:
            env.pop(key, None)
        else:
            env[key] = str(value).encode()
    for key, value in table.get("env_hex", {}).items():
        env[key] = bytes.fromhex(value)
    return env, body


def to_input(table):
    env, body = request_of(table)
    method = env.get("REQUEST_METHOD")
    flags = METHODS.get(method.decode(errors="replace") if method is not None else None, 2)
    if "CONTENT_LENGTH" not in env:
        flags |= 4
    if env.get("HTTPS") == b"on" or env.get("REQUEST_SCHEME") == b"https":
        flags |= 128
    texts = b""
    for name, bit in TEXTS:
        value = env.get(name)
        if value is None or (name == "CONTENT_LENGTH" and value == str(len(body)).encode()):
            continue
        flags |= bit
        texts += value + b"\n"
    device = table.get("device", {})
    unknown = set(device) - {name for name, _ in CALLS}
    if unknown:
        raise SystemExit(f"{table.get('name')}: no device call {sorted(unknown)} in {CALLS_FILE}")
    results = bytes([len(CALLS)]) + b"".join(struct.pack(form, device.get(name, 0))
                                             for name, form in CALLS)
    return bytes([flags]) + results + texts + body


def case_tables(paths):
    for path in map(Path, paths):
        files = sorted(path.glob("*.toml")) if path.is_dir() else [path] if path.exists() else []
        for file in files:
            with open(file, "rb") as f:
                yield from tomllib.load(f).get("case", [])


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for old in out.iterdir():
        old.unlink()
    seeds = {to_input(table) for table in case_tables(sys.argv[2:])}
    for seed in seeds:
        (out / hashlib.sha1(seed).hexdigest()).write_bytes(seed)
    print(f"{len(seeds)} seeds in {out}")


if __name__ == "__main__":
    main()
