#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Password guessing against a server that asks for a password: for a
minute and more, one address guesses over HTTP/1.1 (127.0.0.2) and another
over HTTP/2 (127.0.7.161, which shared 127.0.0.3's counter when lighttpd's
were 1,024 buckets of a hash of the address), each in batches of a few
requests at once, while a third (127.0.0.3) gives the right password every
2 s.
Checks that no address has more wrong guesses checked in any minute than
the server's profile states (profiles.py), that the right password from
the third address is answered within 1 s every time, and that the
server's refusals of guesses carry the security headers; a server whose
profile states no limit is shown, not counted. Prints the figures:
guesses sent, checked and refused per address, the most checked in a
minute, and the slowest answer to the right password."""

import bisect
import subprocess
import sys
import threading
import time

import harness
import http_client
import servers

RIGHT_FROM = "127.0.0.3"
GUESSERS = (("HTTP/1.1", "127.0.0.2", "--http1.1"), ("HTTP/2", "127.0.7.161", "--http2"))
ANSWER_WITHIN = 1.0
PROBE_EVERY = 2.0
# Guesses go in batches, a few at once, with a breath between: thousands of
# guesses a minute still, while the server's one thread keeps time for the
# right password on a loaded machine of two cores (a flood of requests as
# such is not what the limit on guesses bounds).
BATCH, AT_ONCE, BREATH = 50, 4, 0.1

def guess(server, flag, address, until, log):
    """Batches of wrong guesses until the time; log gets (time, status
    counts) per batch, and the header fields of one refusal."""
    config = "".join(f'url = "{server.page}"\noutput = "/dev/null"\n' for _ in range(BATCH))
    while time.monotonic() < until:
        began = time.monotonic()
        done = subprocess.run(["curl", "-s", "--parallel", "--parallel-max", str(AT_ONCE), flag,
                               *server.client_options(password=False), "--interface", address,
                               "-u", f"{server.credentials[0]}:wrong-{address}", "-w", "%{http_code}\n",
                               "-K", "-"], input=config, capture_output=True, text=True)
        codes = done.stdout.split()
        log["batches"].append((began, time.monotonic(), codes.count("401"), codes.count("429"), len(codes)))
        time.sleep(BREATH)
        if "429" in codes and "refusal" not in log:
            status, _, fields, _ = http_client.transfer(server.page, "GET", options=[
                flag, *server.client_options(password=False), "--interface", address,
                "-u", f"{server.credentials[0]}:wrong"], max_time=10)
            if status == "429":
                log["refusal"] = fields


def most_in_a_minute(batches):
    """The most wrong guesses checked (401) by the batches that started and
    ended within any 60 s: a batch's answers came at times between its two,
    which this does not know."""
    starts = [start for start, *_ in batches]
    most = 0
    for i, (_, end, _, _, _) in enumerate(batches):
        first = bisect.bisect_left(starts, end - 60)
        most = max(most, sum(checked for _, _, checked, _, _ in batches[first:i + 1]))
    return most


def main():
    parser = harness.arguments(__doc__)
    servers.server_option(parser, one=True)
    parser.add_argument("--seconds", type=float, default=65)
    args = parser.parse_args()
    report = harness.Report()
    kind = args.server
    profile = servers.chosen(args)[0]
    if not profile.passwords:
        harness.skip(f"{kind} asks for no password")
    bound = profile.guesses_per_minute
    with servers.checked(report, profile, args.binary, args.device_dir, programs=False) as server:
        started = time.monotonic()
        until = started + args.seconds
        logs = {name: {"batches": []} for name, _, _ in GUESSERS}
        threads = [threading.Thread(target=guess, args=(server, flag, address, until, logs[name]))
                   for name, address, flag in GUESSERS]
        for thread in threads:
            thread.start()

        def right_password():
            status = http_client.transfer(server.page, "GET", options=[
                "--http2", *server.client_options(), "--interface", RIGHT_FROM], max_time=10)[0]
            return status == "200", status
        probes = http_client.Probes(right_password, PROBE_EVERY, ANSWER_WITHIN, started)
        probes.run(until)
        slowest, late, times = probes.slowest, probes.late, probes.times
        for thread in threads:
            thread.join()
        for name, address, _ in GUESSERS:
            batches = logs[name]["batches"]
            sent = sum(n for *_, n in batches)
            checked = sum(c for _, _, c, _, _ in batches)
            refused = sum(r for _, _, _, r, _ in batches)
            most = most_in_a_minute(batches)
            print(f"{kind} over {name} from {address}: {sent} guesses in {args.seconds:.0f} s, "
                  f"{checked} checked (401), {refused} refused unchecked (429); "
                  f"at most {most} checked in a minute")
            if bound is None:
                print(f"NOT BOUNDED {kind}: guessing from one address is not limited (docs/deploying.md)")
                continue
            report.check(f"{kind} over {name}: at most {bound} wrong guesses checked in a minute",
                         [] if most <= bound else [f"{most} in a minute"])
            refusal = logs[name].get("refusal", {})
            missing = [h for h in ("content-security-policy", "x-frame-options", "x-content-type-options",
                                   "strict-transport-security", "retry-after") if h not in refusal]
            report.check(f"{kind} over {name}: the refusal of a guess carries the security headers",
                         [f"missing {missing}"] if missing else [])
        times.sort()
        print(f"{kind}: the right password from {RIGHT_FROM} answered in at most {slowest:.2f} s "
              f"(median {times[len(times) // 2]:.2f} s, {len(times)} tries)")
        if bound is None:
            print(f"{kind}: the right password late or refused {len(late)} times: {', '.join(late[:5])}")
        else:
            report.check(f"{kind}: the right password from another address answered within "
                         f"{ANSWER_WITHIN:.0f} s every time", late)
        if report.failed:
            print(server.logs())
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
