#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The counters of wrong passwords in lighttpd's vorlune.lua, run with
plain Lua (lua5.4) through a stand-in for mod_magnet (doubles/lighty.lua):
each address is keyed by its own bytes, IPv6 by all 16 and its /64 by the
first 8, whatever way its text is written; the right password from an
address that never guessed wrong gets through beside a guesser that shares
its bucket in the former 1,024-bucket scheme (127.0.7.161 beside
127.0.0.3), beside a whole /24 of guessers, IPv4 and IPv6, and beside a
guesser of its own IPv6 /64 (fd00:1::2 beside fd00:1::3, as on a LAN);
one address has at most 60 wrong guesses checked in any minute, and a /64
going round many of its addresses about one each and 60 more; and the
counters hold at most 1,024 addresses, a new one taking the place of the
one whose last wrong guess is oldest."""

import shutil
import subprocess
import sys

import harness
from places import DEPLOY, TESTS

SCRIPT = DEPLOY / "lighttpd/vorlune.lua"
DRIVER = TESTS / "doubles/lighty.lua"
KEPT_AT_MOST = 1024
PER_MINUTE = 60


def run(lua, commands):
    """The driver's answer to each command, the script's state fresh."""
    done = subprocess.run([lua, str(DRIVER), str(SCRIPT)], input="".join(c + "\n" for c in commands),
                          capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise SystemExit(f"lighty.lua failed: {done.stderr.strip()}")
    return done.stdout.splitlines()


# An address's text, the key it is counted under ("34" and its 4 bytes, or
# "36" and its 16) and its /64's ("6e" and its first 8; none for IPv4).
V4_3 = "347f000003"
DB8_0 = "6e20010db800000000"
DB8_1 = "3620010db8000000000000000000000001"
KEYS = [
    ("127.0.0.3", V4_3, None),
    ("::ffff:127.0.0.3", V4_3, None),
    ("0:0:0:0:0:ffff:7f00:3", V4_3, None),
    ("2001:db8::1", DB8_1, DB8_0),
    ("2001:DB8:0:0:ffff:1:2:3", "3620010db800000000ffff000100020003", DB8_0),
    ("2001:0db8:0000:0000::1", DB8_1, DB8_0),
    ("2001:db8:0:0:0:0:0:1", DB8_1, DB8_0),
    ("2001:db8::", "3620010db8000000000000000000000000", DB8_0),
    ("2001:db8:0:1::1", "3620010db8000000010000000000000001", "6e20010db800000001"),
    ("2001:db8::1:0:0:1", "3620010db8000000000001000000000001", DB8_0),
    ("fe80::1%eth0", "36fe80000000000000" + "0000000000000001", "6efe80000000000000"),
    ("::1", "36" + "00" * 15 + "01", "6e" + "00" * 8),
    ("::", "36" + "00" * 16, "6e" + "00" * 8),
    ("1::", "360001" + "00" * 14, "6e0001" + "00" * 6),
    ("1:2:3:4::5:6:7", "3600010002000300040000000500060007", "6e0001000200030004"),
    ("1:2:3:4:5:6:1.2.3.4", "3600010002000300040005000601020304", "6e0001000200030004"),
    ("a:b:c:d:e:f:1:2", "36000a000b000c000d000e000f00010002", "6e000a000b000c000d"),
    ("::102:304", "36" + "00" * 12 + "01020304", "6e" + "00" * 8),
]


def check_keys(report, lua):
    problems = []
    for address, key, network in KEYS:
        answers = run(lua, [f"wrong {address}", "kept", "networks"])
        expected = ["401", f"1 {key}", f"1 {network}" if network else "0 "]
        if answers != expected:
            problems.append(f"{address}: {answers}, expected {expected[1:]}")
    report.check(f"each address keyed by its bytes, IPv6 by its 16 and its /64 by the first 8 "
                 f"({len(KEYS)} spellings)", problems)


def guessing(guessers, right_from, seconds, per_second=1, burst=40):
    """Commands: each guesser sends BURST wrong passwords at once, then
    PER_SECOND a second for SECONDS, and each of RIGHT_FROM the right one
    every second; the answers' order is that of the commands."""
    commands, order = [], []
    for address in guessers:
        commands += [f"wrong {address}"] * burst
        order += [("wrong", address, 0)] * burst
    for second in range(1, seconds + 1):
        commands.append(f"at {second}")
        order.append(("at", None, second))
        for address in guessers:
            commands += [f"wrong {address}"] * per_second
            order += [("wrong", address, second)] * per_second
        for address in right_from:
            commands.append(f"right {address}")
            order.append(("right", address, second))
    return commands, order


def outcome(lua, guessers, right_from, seconds, **how):
    commands, order = guessing(guessers, right_from, seconds, **how)
    answers = run(lua, commands)
    refused = [f"{address} at {second} s: {answer}" for (kind, address, second), answer in zip(order, answers)
               if kind == "right" and answer != "200"]
    checked = {}
    for (kind, address, second), answer in zip(order, answers):
        if kind == "wrong" and answer == "401":
            checked.setdefault(address, []).append(second)
    return refused, checked


def most_in_a_minute(times):
    times = sorted(times)
    return max((sum(1 for t in times if start <= t < start + 60) for start in times), default=0)


def check_others_get_through(report, lua):
    rows = [
        ("127.0.7.161, which shared 127.0.0.3's bucket", ["127.0.7.161"], ["127.0.0.3"]),
        ("a /24 of guessers, the right password from another /24",
         [f"192.168.1.{n}" for n in range(1, 255)], [f"192.168.2.{n}" for n in range(1, 255)]),
        ("half a /24 of guessers, the right password from its other half",
         [f"192.168.1.{n}" for n in range(1, 128)], [f"192.168.1.{n}" for n in range(128, 255)]),
        ("254 IPv6 /64s of guessers, the right password from other /64s and from the guessers' /64s' neighbours",
         [f"2001:db8:0:{n:x}::1" for n in range(1, 255)],
         [f"2001:db8:1:{n:x}::1" for n in range(1, 128)] + [f"2001:db8:0:{n:x}00::1" for n in range(1, 128)]),
    ]
    for name, guessers, right_from in rows:
        refused, checked = outcome(lua, guessers, right_from, 30)
        most = max(most_in_a_minute(times) for times in checked.values())
        report.check(f"{name}: the right password gets through every time "
                     f"({len(guessers)} guessers, {len(right_from)} x 30 tries)", refused)
        report.check(f"{name}: each guesser has at most {PER_MINUTE} wrong guesses checked "
                     f"in its first minute (at most {most})",
                     [] if most <= PER_MINUTE else [f"{most} checked"])


def paced(events):
    """Commands for (time, kind, address) events, the clock set before each
    time, and each command's event, in the order of the answers."""
    commands, order = [], []
    for time, kind, address in sorted(events, key=lambda e: e[0]):
        commands += [f"at {time:.3f}", f"{kind} {address}"]
        order += [None, (time, kind, address)]
    return commands, order


def every(kind, addresses, pace, start, end):
    """KIND from ADDRESSES in turn, one every PACE seconds from START."""
    count = round((end - start) / pace)
    return [(start + i * pace, kind, addresses[i % len(addresses)]) for i in range(count)]


NEIGHBOUR, GUESSER = "fd00:1::3", "fd00:1::2"
ROTATING = [f"fd00:1::{n:x}:1" for n in range(1, 101)]


def check_neighbours(report, lua):
    """Wrong passwords from within one /64 (one address, or one going round
    100 of its addresses), a burst of 40 and then at a pace, for three
    minutes; meanwhile the right password every 9 s from a neighbour of the
    /64, 20 times. The neighbour is always answered; what the guessers
    have checked stays within one address's budget, or within one guess
    for each address and the /64's budget."""
    attack = 180
    rows = [
        ("one guesser every 0.05 s", [GUESSER], 0.05, NEIGHBOUR, [], 0),
        ("one guesser every 1.5 s", [GUESSER], 1.5, NEIGHBOUR, [], 0),
        ("one guesser every 0.05 s, the neighbour's one wrong password 5 min before", [GUESSER], 0.05,
         NEIGHBOUR, [(0, "wrong", NEIGHBOUR)], 300),
        ("100 addresses in turn every 0.05 s", ROTATING, 0.05, NEIGHBOUR, [], 0),
        ("IPv4, one guesser every 0.05 s", ["192.0.2.2"], 0.05, "192.0.2.3", [], 0),
    ]
    for name, guessers, pace, right_from, before, start in rows:
        events = before + [(start, "wrong", guessers[0])] * 40
        events += every("wrong", guessers, pace, start, start + attack)
        events += every("right", [right_from], attack / 20, start + 1, start + attack)
        commands, order = paced(events)
        answers = run(lua, commands)
        refused, checked = [], []
        for event, answer in zip(order, answers):
            if event is None:
                continue
            time, kind, address = event
            if kind == "right" and answer != "200":
                refused.append(f"at {time - start:.2f} s: {answer}")
            elif kind == "wrong" and address in guessers and answer == "401":
                checked.append(time)
        report.check(f"{name}: {right_from}'s right password answered 20 times of 20", refused)
        bound = PER_MINUTE + (len(guessers) if len(guessers) > 1 else 0)
        most = most_in_a_minute(checked)
        report.check(f"{name}: at most {bound} wrong guesses checked in any minute (got {most})",
                     [] if most <= bound else [f"{most} checked in a minute"])


def check_per_minute(report, lua):
    """One address guessing ten times a second for three minutes."""
    refused, checked = outcome(lua, ["10.0.0.9"], ["10.0.0.10"], 180, per_second=10, burst=100)
    most = most_in_a_minute(checked.get("10.0.0.9", []))
    report.check(f"ten guesses a second for 180 s: at most {PER_MINUTE} checked in any minute, "
                 f"and at least {PER_MINUTE // 2} (got {most})",
                 [] if PER_MINUTE // 2 <= most <= PER_MINUTE else [f"{most} checked in a minute"])
    report.check("ten guesses a second for 180 s: another address's right password gets through", refused)


def check_bounded(report, lua):
    """A blocked address stays blocked while the counters have room, and is
    the one that gives way when it is the oldest."""
    others = [f"10.{n >> 16 & 255}.{n >> 8 & 255}.{n & 255}" for n in range(1, 5001)]
    blocked = ["wrong 10.255.0.1"] * 31
    commands = blocked + ["kept"] + [f"wrong {a}" for a in others[:KEPT_AT_MOST - 1]] + [
        "wrong 10.255.0.1", "kept", f"wrong {others[KEPT_AT_MOST - 1]}", "wrong 10.255.0.1", "kept"]
    commands += [f"wrong {a}" for a in others[KEPT_AT_MOST:]] + ["kept"]
    answers = run(lua, commands)
    at = len(blocked)
    first_kept = answers[at]
    after_fill = answers[at + KEPT_AT_MOST:at + KEPT_AT_MOST + 2]
    after_more = answers[at + KEPT_AT_MOST + 2:at + KEPT_AT_MOST + 5]
    report.expect("an address blocked after 31 wrong guesses at once: its 31st refused",
                  (answers[:at].count("401"), answers[at - 1], first_kept.split()[0]), (30, "429", "1"))
    report.expect(f"with {KEPT_AT_MOST} addresses kept, the blocked one is still refused",
                  [after_fill[0], after_fill[1].split()[0]], ["429", str(KEPT_AT_MOST)])
    report.expect("one more address takes the place of the oldest, the blocked one, which is then "
                  "counted afresh", [after_more[0], after_more[1], after_more[2].split()[0]],
                  ["401", "401", str(KEPT_AT_MOST)])
    report.expect(f"after {len(others)} addresses, {KEPT_AT_MOST} kept", answers[-1].split()[0],
                  str(KEPT_AT_MOST))


def main():
    lua = shutil.which("lua5.4")
    if not lua:
        harness.skip("no lua5.4 (Debian's package lua5.4) to run vorlune.lua")
    report = harness.Report()
    check_keys(report, lua)
    check_others_get_through(report, lua)
    check_neighbours(report, lua)
    check_per_minute(report, lua)
    check_bounded(report, lua)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
