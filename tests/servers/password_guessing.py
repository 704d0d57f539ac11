#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Password guessing against a server that asks for a password: for a
minute and more, one address guesses over HTTP/1.1 (127.0.0.2) and another
over HTTP/2 (127.0.7.161, which shared 127.0.0.3's counter when lighttpd's
were 1,024 buckets of a hash of the address), each in batches of a few
requests at once, while a third (127.0.0.3) gives the right password every
2 s. Where the profile bounds guesses and the test can have a network
namespace of its own (root), meanwhile the same over IPv6 against a
second server listening on the namespace's loopback: one address guesses
over HTTP/2 while a neighbour of its /64 (as a LAN's hosts are) gives the
right password every 2 s.
Checks that no address has more wrong guesses checked in any minute than
the server's profile states (profiles.py), that the right password from
the third address and from the IPv6 neighbour is answered within 1 s
every time, and that the server's refusals of guesses carry the security
headers; a server whose profile states no limit is shown, not counted.
Prints the figures: guesses sent, checked and refused per address, the
most checked in a minute, and the slowest answer to the right password."""

import bisect
import contextlib
import subprocess
import sys
import threading
import time

import harness
import http_client
import netns
import servers

RIGHT_FROM = "127.0.0.3"
GUESSERS = (("HTTP/1.1", "127.0.0.2", "--http1.1"), ("HTTP/2", "127.0.7.161", "--http2"))
# Over IPv6, two addresses of one /64: a guesser, and its neighbour with the
# right password.
IPV6_GUESSER, IPV6_NEIGHBOUR = netns.IPV6_CLIENTS[0], netns.IPV6_CLIENTS[1]
ANSWER_WITHIN = 1.0
PROBE_EVERY = 2.0
# Guesses go in batches, a few at once, with a breath between: thousands of
# guesses a minute still, while the server's one thread keeps time for the
# right password on a loaded machine of two cores (a flood of requests as
# such is not what the limit on guesses bounds).
BATCH, AT_ONCE, BREATH = 50, 4, 0.1

def guess(server, flag, address, until, log, route=()):
    """Batches of wrong guesses until the time, curl given the options
    ROUTE too; log gets (time, status counts) per batch, and the header
    fields of one refusal."""
    config = "".join(f'url = "{server.page}"\noutput = "/dev/null"\n' for _ in range(BATCH))
    while time.monotonic() < until:
        began = time.monotonic()
        done = subprocess.run(["curl", "-s", "--parallel", "--parallel-max", str(AT_ONCE), flag,
                               *server.client_options(password=False), *route,
                               "--interface", address, "-u", f"{server.credentials[0]}:wrong-{address}", "-w", "%{http_code}\n",
                               "-K", "-"], input=config, capture_output=True, text=True)
        codes = done.stdout.split()
        log["batches"].append((began, time.monotonic(), codes.count("401"), codes.count("429"), len(codes)))
        time.sleep(BREATH)
        if "429" in codes and "refusal" not in log:
            status, _, fields, _ = http_client.transfer(server.page, "GET", options=[
                flag, *server.client_options(password=False), *route, "--interface", address,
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


def over_ipv6():
    """Moves the test into a network namespace of its own, with the IPv6
    addresses of netns on its loopback: None once there, else why not."""
    try:
        netns.own()
    except SystemExit as end:
        if end.code != harness.SKIP:
            raise
        return "no network namespace of its own here (the reason above)"
    return None


def ipv6_route(server):
    """curl's options for a server listening on netns.IPV6_SERVER: the URL
    stays that of 127.0.0.1, which its certificate and names hold."""
    return ["--connect-to", f"127.0.0.1:{server.port}:[{netns.IPV6_SERVER}]:{server.port}"]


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
    # How the bound keys an address's neighbours, over IPv6: for a server
    # that bounds guesses.
    no_ipv6 = "the server bounds no guessing" if bound is None else over_ipv6()
    if no_ipv6:
        print(f"SKIP {kind} over IPv6: {no_ipv6}")
    with contextlib.ExitStack() as stack:
        server = stack.enter_context(servers.checked(report, profile, args.binary, args.device_dir,
                                                     programs=False))
        guessers = [(name, address, flag, server, ()) for name, address, flag in GUESSERS]
        right_from = [(RIGHT_FROM, server, ())]
        if not no_ipv6:
            server6 = stack.enter_context(servers.checked(
                report, profile, args.binary, args.device_dir, programs=False, name=f"{kind} over IPv6",
                settings={"VORLUNE_HOST": f"[{netns.IPV6_SERVER}]"}))
            guessers.append(("HTTP/2 over IPv6", IPV6_GUESSER, "--http2", server6, ipv6_route(server6)))
            right_from.append((IPV6_NEIGHBOUR, server6, ipv6_route(server6)))
        started = time.monotonic()
        until = started + args.seconds
        logs = {name: {"batches": []} for name, *_ in guessers}
        threads = [threading.Thread(target=guess, args=(at, flag, address, until, logs[name], route))
                   for name, address, flag, at, route in guessers]

        def right_password(address, at, route):
            status = http_client.transfer(at.page, "GET", options=[
                "--http2", *at.client_options(), *route, "--interface", address], max_time=10)[0]
            return status == "200", status
        probes = [http_client.Probes(lambda a=address, s=at, r=route: right_password(a, s, r),
                                     PROBE_EVERY, ANSWER_WITHIN, started) for address, at, route in right_from]
        threads += [threading.Thread(target=p.run, args=(until,)) for p in probes[1:]]
        for thread in threads:
            thread.start()
        probes[0].run(until)
        for thread in threads:
            thread.join()
        for name, address, _, _, _ in guessers:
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
        for (address, _, _), probe in zip(right_from, probes):
            slowest, late, times = probe.slowest, probe.late, sorted(probe.times)
            print(f"{kind}: the right password from {address} answered in at most {slowest:.2f} s "
                  f"(median {times[len(times) // 2]:.2f} s, {len(times)} tries)")
            if bound is None:
                print(f"{kind}: the right password late or refused {len(late)} times: {', '.join(late[:5])}")
            else:
                whose = "another address" if address == RIGHT_FROM else \
                    f"{address}, {IPV6_GUESSER}'s neighbour of its /64,"
                report.check(f"{kind}: the right password from {whose} answered within "
                             f"{ANSWER_WITHIN:.0f} s every time", late)
        if report.failed:
            print(server.logs())
            if not no_ipv6:
                print(server6.logs())
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
