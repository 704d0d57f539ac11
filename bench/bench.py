#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Per-request cost of vorlune.cgi against two floors, printed as one table.

Floors: (1) a static program that writes a fixed answer, the physical floor
of a CGI here; (2) a program with the CGI's compiler, flags and NEEDED
libraries that writes a fixed answer, the floor for these dependencies.
For each request kind it measures, with the scripted device answering 0:

  - instructions per request, whole process from exec to exit, counted by
    callgrind, and the shares of the loader, Jansson and the program's own
    code (deterministic, comparable across machines);
  - wall time per request: the median over RUNS runs, the program and both
    floors alternating in one exec loop, and against floor 2 the median of
    the ratios run by run;
  - peak RSS (/usr/bin/time -v) and the stripped binary size;
  - for the small requests, requests per second behind lighttpd with
    mod_cgi (wrk, loopback, bounded in time, the median of rounds taken in
    turn), against the floors behind the same server.

And one find through uhttpd's /ubus, rpcd and the program as its exec
plugin, beside the same find through the same uhttpd as a CGI, in turn in
one run (OpenWrt's ubusd, rpcd and uhttpd built from the third-party
sources, in a mount namespace of their own: root only), with floor 1 on
both paths; --no-ubus skips it.

Then it holds the figures against the targets (WALL_TARGET,
PLUGIN_TARGET and INSTRUCTION_BOUNDS below) and exits with status 1 when
one is missed.
Method and figures: docs/performance.md.
"""

import argparse
import contextlib
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent
# The server tests' modules: the profiles and how a server starts.
sys.path[:0] = [str(TOP / "tests" / "support")]
import openwrt  # noqa: E402
import profiles  # noqa: E402
import servers  # noqa: E402
import third_party  # noqa: E402

LIMIT = 10240
FIND = b'{"apiVersion":"1.1","method":"find","params":{"duration":30'


def fill(start, item, end):
    """start, then item(0), item(1), ... separated by commas, then end: as
    many items as fit in LIMIT bytes, blanks after the end making up the rest."""
    body, n = start, 0
    while len(body) + len(item(n)) + 1 + len(end) <= LIMIT:
        body += (b"," if n else b"") + item(n)
        n += 1
    body += end
    return body + b" " * (LIMIT - len(body))


CONTEXT = FIND + b'},"context":"'
# Jansson refuses nesting deeper than 2048.
DEPTH = 2000
KINDS = {
    "getSupportedVersions": b'{"method":"getSupportedVersions"}',
    "find, duration and context": FIND + b'},"context":"bench-1"}',
    "refusal, formatted message": b'{"apiVersion":"1.1","method":"reboot"}',
    "10 KiB: long context": CONTEXT + b"x" * (LIMIT - len(CONTEXT) - 2) + b'"}',
    "10 KiB: many params members": fill(FIND + b",", lambda n: b'"m%d":%d' % (n, n), b"}}"),
    "10 KiB: deep nesting": fill(FIND + b',"deep":[', lambda n: b"[" * DEPTH + b"]" * DEPTH, b"]}}"),
}
SMALL = list(KINDS)[:3]
# Targets: a small request's wall time within this factor of floor 2; a
# 10 KiB body's instructions at most what main measured with malloc and
# free alone, before the JSON store was removed.
WALL_TARGET = 1.06
INSTRUCTION_BOUNDS = {"10 KiB: many params members": 3_200_000, "10 KiB: deep nesting": 4_870_000}
# A find through rpcd's plugin within this factor of the same find as a
# CGI behind the same uhttpd.
PLUGIN_TARGET = 1.3


def env_for(body, lib_dir):
    return {"PATH": "/usr/bin:/bin", "REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(body)),
            "LD_LIBRARY_PATH": str(lib_dir)}


def self_costs(path):
    """Self cost per object in a callgrind output file."""
    names = {}
    per_object = {}
    ob = None
    after_call = False
    for line in Path(path).read_text().splitlines():
        if line.startswith("ob="):
            ob = resolve(names, line[3:])
        elif line.startswith("cob="):
            resolve(names, line[4:])
        elif line.startswith("calls="):
            after_call = True
        elif line and (line[0].isdigit() or line[0] in "+-*"):
            if after_call:
                after_call = False  # inclusive cost of the call just named
                continue
            parts = line.split()
            if len(parts) >= 2:
                per_object[ob] = per_object.get(ob, 0) + int(parts[1])
    return per_object


def resolve(names, text):
    match = re.match(r"\((\d+)\)(?: (.*))?", text)
    if not match:
        return text
    if match.group(2):
        names[match.group(1)] = match.group(2)
    return names.get(match.group(1), "?")


def instructions(binary, body, lib_dir, program_name):
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "callgrind.out"
        subprocess.run(["valgrind", "--tool=callgrind", "--compress-strings=no",
                        "--compress-pos=no", f"--callgrind-out-file={out}", str(binary)],
                       input=body, env=env_for(body, lib_dir), capture_output=True, check=False)
        per_object = self_costs(out)
    total = sum(per_object.values())
    shares = {"loader": 0, "Jansson": 0, "program": 0}
    for ob, cost in per_object.items():
        name = os.path.basename(ob or "")
        if name.startswith("ld-linux"):
            shares["loader"] += cost
        elif name.startswith("libjansson"):
            shares["Jansson"] += cost
        elif name == program_name:
            shares["program"] += cost
    return total, shares


def wall_times(exec_loop, programs, body, lib_dir, runs):
    """Median wall time of each program in µs, and the median over the runs
    of the first program's time over the last one's in the same run, a
    ratio that a drift of the machine's speed touches alike."""
    with tempfile.NamedTemporaryFile() as body_file:
        body_file.write(body)
        body_file.flush()
        done = subprocess.run([str(exec_loop), str(runs), body_file.name, *map(str, programs)],
                              env=env_for(body, lib_dir), capture_output=True, text=True, check=True)
    samples = [[] for _ in programs]
    for line in done.stdout.splitlines():
        index, ns = line.split()
        samples[int(index)].append(int(ns))
    ratio = statistics.median(a / b for a, b in zip(samples[0], samples[-1]))
    return [statistics.median(s) / 1000 for s in samples], ratio


def peak_rss(binary, body, lib_dir):
    done = subprocess.run(["/usr/bin/time", "-v", str(binary)], input=body,
                          env=env_for(body, lib_dir), capture_output=True)
    match = re.search(rb"Maximum resident set size \(kbytes\): (\d+)", done.stderr)
    return int(match.group(1)) if match else None


def stripped_size(binary):
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "stripped"
        subprocess.run(["strip", "-o", str(out), str(binary)], check=True)
        return out.stat().st_size


def throughput(programs, body, lib_dir, seconds, connections, rounds):
    """Requests per second behind lighttpd for each program: one server per
    program, wrk against them in turn for several rounds, the median of the
    rounds, so that a drift of the machine's speed touches all alike."""
    with tempfile.TemporaryDirectory() as tmp, contextlib.ExitStack() as stack:
        script = Path(tmp) / "post.lua"
        script.write_text('wrk.method = "POST"\nwrk.body = ' + json.dumps(body.decode()) +
                          '\nwrk.headers["Content-Type"] = "application/json"\n')
        urls = []
        for program in programs:
            # Each program served as vorlune.cgi, from a folder of its own.
            cgi_dir = Path(tmp) / Path(program).name
            cgi_dir.mkdir()
            shutil.copy(program, cgi_dir / "vorlune.cgi")
            server = stack.enter_context(servers.Server(profiles.BY_NAME["lighttpd"], cgi_dir / "vorlune.cgi", lib_dir))
            urls.append(server.url)
        samples = [[] for _ in programs]
        for _ in range(rounds):
            for i, url in enumerate(urls):
                done = subprocess.run(["wrk", "-t2", f"-c{connections}", f"-d{seconds}s",
                                       "-s", str(script), url],
                                      capture_output=True, text=True, check=True)
                if re.search(r"Non-2xx or 3xx responses: (\d+)", done.stdout):
                    raise RuntimeError(f"{programs[i]}: failed responses\n{done.stdout}")
                samples[i].append(float(re.search(r"Requests/sec:\s+([\d.]+)", done.stdout).group(1)))
    return [statistics.median(s) for s in samples]


def loaded_runtimes(binary, body, lib_dir):
    done = subprocess.run([str(binary)], input=body, capture_output=True,
                          env={**env_for(body, lib_dir), "LD_DEBUG": "libs"})
    loaded = set(re.findall(rb"calling init: (\S+)", done.stderr))
    return sorted(os.path.basename(p.decode()) for p in loaded
                  if b"libstdc++" in p or b"libgcc_s" in p)


# The find of the /ubus figures, as the CGI's body and as the plugin's
# arguments: the request's params and its apiVersion.
UBUS_FIND = {"apiVersion": "1.1", "duration": 30}
CGI_FIND = b'{"apiVersion":"1.1","method":"find","params":{"duration":30}}'
FIND_DATA = b'"method": "find", "data": {}'
PLUGIN_DATA = b'"result":[0,{"apiVersion":"1.1","method":"find","data":{}}]'
FLOOR_DATA = b'"method": "getSupportedVersions"'
PLUGIN_FLOOR_DATA = b'"result":[0,{"method":"getSupportedVersions"'


def one_request(port, request):
    """Wall µs of one request, from the connect to the server's close, and
    the answer. A connection of its own each: on a kept-alive one uhttpd's
    separate writes of the head and the body wait for the client's delayed
    acknowledgement, 40 ms a request on either path."""
    start = time.perf_counter_ns()
    with socket.create_connection(("127.0.0.1", port)) as connection:
        connection.sendall(request)
        answer = b""
        while True:
            got = connection.recv(65536)
            if not got:
                break
            answer += got
    return (time.perf_counter_ns() - start) / 1000, answer


def post(path, body):
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body


def ubus_against_cgi(build, program, floor_static, lib_dir, runs):
    """Wall µs of a find through /ubus, rpcd and the program as its plugin,
    of the same find as a CGI behind the same uhttpd, of floor 1 on both
    paths, and of a method of rpcd's own through /ubus, taken in turn RUNS
    times each after a warm-up; with the medians over the runs of the
    plugin's time over the CGI's in the same run (and the floors'). A
    string saying why when it cannot be measured here."""
    # rpcd's plugins are links, and its daemons start in other folders.
    build, program, floor_static, lib_dir = (
        Path(p).resolve() for p in (build, program, floor_static, lib_dir))
    prefix, reason = openwrt.built_stack(build, tools=("unshare", "patchelf", "openssl"))
    if reason:
        return reason
    password = os.urandom(9).hex()
    logins = openwrt.login_section("root", "$p$root", ["*"], ["*"])
    floor_acl = json.dumps({"bench": {"description": "the bench's floor",
                                      "write": {"ubus": {"floor": ["find"]}}}})
    with tempfile.TemporaryDirectory(prefix="vorlune-bench-ubus-") as tmp:
        # One copy of the program for both paths, finding the device by its
        # run path: uhttpd gives a CGI program no library path.
        copy = Path(tmp) / "vorlune"
        shutil.copy(program, copy)
        subprocess.run(["patchelf", "--set-rpath", str(lib_dir), str(copy)], check=True)
        stack = openwrt.UbusStack(
            Path(tmp) / "device", prefix, lib_dir, {openwrt.OBJECT: copy, "floor": floor_static},
            {"vorlune.json": openwrt.ACL.read_text(), "unauthenticated.json": openwrt.rpcd_acl(),
             "bench.json": floor_acl}, logins, openwrt.shadow_line("root", password))
        cgi_bin = stack.home / "cgi-bin"
        cgi_bin.mkdir()
        shutil.copy(copy, cgi_bin / "vorlune.cgi")
        shutil.copy(floor_static, cgi_bin / "floor.cgi")
        with stack:
            session = stack.login("root", password)
            if session is None:
                raise RuntimeError("rpcd refused root's login")

            def call(obj, method, arguments):
                return post("/ubus", openwrt.rpc_call(session, obj, method, arguments))
            access = {"scope": "ubus", "object": openwrt.OBJECT, "function": "find"}
            # Each path's request and what its answer holds: the success
            # document (rpcd writes it again, without blanks).
            paths = {"plugin": (call(openwrt.OBJECT, "find", UBUS_FIND), PLUGIN_DATA),
                     "CGI": (post("/cgi-bin/vorlune.cgi", CGI_FIND), FIND_DATA),
                     "floor 1, plugin": (call("floor", "find", UBUS_FIND), PLUGIN_FLOOR_DATA),
                     "floor 1, CGI": (post("/cgi-bin/floor.cgi", CGI_FIND), FLOOR_DATA),
                     # The /ubus path with no program: a method of rpcd's own.
                     "rpcd's session access": (call("session", "access", access),
                                               b'"result":[0,{"access":true}]')}
            samples = {name: [] for name in paths}
            for run in range(-20, runs):
                for name, (request, answered) in paths.items():
                    took, answer = one_request(stack.port, request)
                    if not answer.startswith(b"HTTP/1.1 200") or answered not in answer:
                        raise RuntimeError(f"{name}: {answer[-300:]!r}")
                    if run >= 0:
                        samples[name].append(took)
    figures = {name: {"min": min(s), "median": statistics.median(s)} for name, s in samples.items()}

    def ratio(a, b):
        return statistics.median(x / y for x, y in zip(samples[a], samples[b]))
    return {"runs": runs, "wall_us": figures, "ratio": ratio("plugin", "CGI"),
            "floor_ratio": ratio("floor 1, plugin", "floor 1, CGI")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=str(TOP / "build" / "release"))
    parser.add_argument("--runs", type=int, default=1000)
    parser.add_argument("--seconds", type=int, default=3, help="wrk time per program, kind and round")
    parser.add_argument("--rounds", type=int, default=3, help="wrk rounds per small kind")
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--no-server", action="store_true", help="skip the lighttpd figures")
    parser.add_argument("--no-ubus", action="store_true", help="skip the figures of rpcd's plugin")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()

    build = Path(args.build_dir)
    program = build / "src" / "vorlune.cgi"
    floor_static = build / "bench" / "floor_static"
    floor_dynamic = build / "bench" / "floor_dynamic"
    exec_loop = build / "bench" / "exec_loop"
    lib_dir = build / "bench" / "null_device"

    rows = []
    for kind, body in KINDS.items():
        total, shares = instructions(program, body, lib_dir, program.name)
        floor1, _ = instructions(floor_static, body, lib_dir, floor_static.name)
        floor2, _ = instructions(floor_dynamic, body, lib_dir, floor_dynamic.name)
        wall, wall_ratio = wall_times(exec_loop, [program, floor_static, floor_dynamic], body,
                                      lib_dir, args.runs)
        rss = peak_rss(program, body, lib_dir)
        rps = [] if args.no_server or kind not in SMALL else throughput(
            [program, floor_static, floor_dynamic], body, lib_dir, args.seconds, args.connections,
            args.rounds)
        rows.append({"kind": kind, "instructions": total, "floor1": floor1, "floor2": floor2,
                     "shares": shares, "wall_us": wall, "wall_ratio": wall_ratio, "rss_kb": rss,
                     "rps": rps})

    ubus = "skipped (--no-ubus)" if args.no_ubus else ubus_against_cgi(
        build, program, floor_static, lib_dir, args.runs)

    print(f"vorlune.cgi: {stripped_size(program)} bytes stripped; "
          f"C++ runtime loaded: {loaded_runtimes(program, KINDS[SMALL[0]], lib_dir) or 'none'}")
    print()
    print("| request | instructions | vs floor 1 | vs floor 2 | loader | Jansson | program "
          "| wall µs (floors 1, 2) | vs floor 2 | peak RSS kB | req/s behind lighttpd (floors 1, 2) | vs floor 2 |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        s = r["shares"]
        pct = {k: 100.0 * v / r["instructions"] for k, v in s.items()}
        w = r["wall_us"]
        rps = (f"{r['rps'][0]:.0f} ({r['rps'][1]:.0f}, {r['rps'][2]:.0f}) | "
               f"{r['rps'][0] / r['rps'][2]:.3f}") if r["rps"] else "- | -"
        print(f"| {r['kind']} | {r['instructions']:,} | {r['instructions'] / r['floor1']:.2f} "
              f"| {r['instructions'] / r['floor2']:.3f} | {pct['loader']:.1f}% | {pct['Jansson']:.1f}% "
              f"| {pct['program']:.2f}% | {w[0]:.0f} ({w[1]:.0f}, {w[2]:.0f}) | {r['wall_ratio']:.3f} "
              f"| {r['rss_kb']} | {rps} |")
    print()
    print(f"floor 1 (static): {rows[0]['floor1']:,} instructions; "
          f"floor 2 (same libraries): {rows[0]['floor2']:,} instructions")
    print()
    if isinstance(ubus, str):
        print(f"find through rpcd's plugin: {ubus}")
    else:
        print(f"find behind one uhttpd, through /ubus and rpcd or as a CGI, the paths in turn, "
              f"{ubus['runs']} runs each (wall µs, connect to close):")
        print()
        print("| path | min | median |")
        print("|---|---|---|")
        for name, figure in ubus["wall_us"].items():
            print(f"| {name} | {figure['min']:.0f} | {figure['median']:.0f} |")
        print()
        print(f"plugin over CGI, the median of the ratios run by run: {ubus['ratio']:.3f} "
              f"(floor 1's: {ubus['floor_ratio']:.3f})")
    print()
    missed = 0
    if not isinstance(ubus, str):
        met = ubus["ratio"] <= PLUGIN_TARGET
        print(f"{'met' if met else 'MISSED'}: find through rpcd's plugin: wall {ubus['ratio']:.3f}x "
              f"the CGI's, target {PLUGIN_TARGET}x")
        missed += not met
    for r in rows:
        if r["kind"] in SMALL:
            ratio = r["wall_ratio"]
            met = ratio <= WALL_TARGET
            print(f"{'met' if met else 'MISSED'}: {r['kind']}: wall {ratio:.3f}x floor 2, "
                  f"target {WALL_TARGET}x")
        elif r["kind"] in INSTRUCTION_BOUNDS:
            bound = INSTRUCTION_BOUNDS[r["kind"]]
            met = r["instructions"] <= bound
            print(f"{'met' if met else 'MISSED'}: {r['kind']}: {r['instructions']:,} instructions, "
                  f"at most {bound:,}")
        else:
            continue
        missed += not met
    if args.json:
        Path(args.json).write_text(json.dumps({"kinds": rows, "ubus": ubus}, indent=2))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
