# SPDX-License-Identifier: MIT
"""Requests to the binary against the simulated device library, and the
answers they get: a find, a stop, busy, a device call that failed with an
error number; private_device, a user's own device (find, find, stop, its
folder 0700 and its state 0600). For simulated_device and state_folder."""

import json
import os
import stat

import harness

OK_FIND = harness.case("device_results: find: a small positive result is success")
BUSY = harness.case("device_results: find: busy")
OK_STOP = harness.case("stop: version 1.0 is answered as 1.1")
STOP = {"apiVersion": "1.1", "method": "stop"}


def answer(case):
    return case.status, case.stdout


def failure(method, error_number):
    """The answer to a device call that failed with error_number."""
    message = f"Internal error, failed execute '{method}': {harness.strerror(error_number)}"
    return 1, harness.HEADER + harness.error_document(1100, message).encode() + b"\n"


def find(duration=None):
    body = {"apiVersion": "1.1", "method": "find"}
    if duration is not None:
        body["params"] = {"duration": duration}
    return body


def request(args, body, state_dir=None, env=None, **how):
    """One request against the simulated device: (status, standard output),
    or a text saying what went wrong. env is laid over the POST's; how goes
    to subprocess.run (user, umask)."""
    data = json.dumps(body).encode()
    full = harness.post_environment(data, args.device_dir)
    if state_dir is not None:
        full["VORLUNE_STATE_DIR"] = str(state_dir)
    full.update(env or {})
    done = harness.run(args.binary, data, full, args.timeout, **how)
    if done is None:
        return f"no answer within {args.timeout} s"
    if done.stderr:
        return f"standard error: {done.stderr!r}"
    return done.status, done.stdout


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def private_device(args, env, folder, **how):
    """find, find, stop: started, busy, stopped; and the folder made 0700
    with its state 0600."""
    got = [request(args, body, env=env, **how) for body in (find(), find(), STOP)]
    problems = []
    if got != [answer(OK_FIND), answer(BUSY), answer(OK_STOP)]:
        problems.append(f"find, find, stop got {got}")
    modes = (mode(folder), mode(folder / "state")) if (folder / "state").exists() else None
    if modes != (0o700, 0o600):
        problems.append(f"folder and state modes {[f'{m:o}' for m in modes] if modes else 'missing'}")
    return problems
