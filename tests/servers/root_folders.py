#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What root does at a server's start, against a second local user (nobody)
who got at its folders and files first. Every settings check of the
profiles that takes a folder root writes into (the run folder, fcgiwrap's
socket folder) or a secret root reads (the key, the password file) is run
with that setting where the other user could change what root meets: a link
the other user made to a folder of root's, a folder or a link on the way
that is the other user's, a folder in a folder the other user can write; a
key others can read, a password file others can write, a key or password
file that is the other user's, or the other user's link to root's. Each
start is refused, naming the setting, and nothing under the test's folder
changed: root's folder keeps its owner, mode and files, and nothing was made
or removed.
And the race: where the server's own user (www-data) holds its folder in a
sticky folder, it swaps it for a link to a folder of root's and back in a
tight loop while a script that gives the folder to it as root runs
(settings.sh's make_state_folder, each settings check of the profiles that
hands_over a folder, as fcgiwrap.sh, and the Buildroot start script's
start under BusyBox), 300 runs of each: root's folder keeps its owner,
mode and files every time, and some runs hand the folder over."""

import concurrent.futures
import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

import harness
import servers
import starting
from places import DEPLOY, TOP
from profiles import PROFILES

OTHER = "nobody"
S50VORLUNE = TOP / "integration/buildroot/package/vorlune-cgi/S50vorlune"


def as_other(action, *args):
    return harness.as_user(OTHER, action, *args)


# Where each attack points the setting, in a folder of its own holding:
# shared/ (sticky and writable by all, as /tmp), open/ (writable by all, as
# a carelessly shared folder), good/ (root's, 0755) and victim/ (root's, 0700,
# with a file of root's). A preparation returns whether it could be made.
def link_to_victim(base):
    return as_other(os.symlink, base / "victim", base / "shared/folder") and base / "shared/folder"


def others_folder(base):
    return as_other(os.mkdir, base / "shared/folder", 0o755) and base / "shared/folder"


def link_on_the_way(base):
    return as_other(os.symlink, base / "good", base / "shared/way") and base / "shared/way/folder"


def in_open_folder(base):
    (base / "open/folder").mkdir(mode=0o755)
    return base / "open/folder"


FOLDER_ATTACKS = [
    ("a link the other user made to a folder of root's", link_to_victim),
    ("a folder of the other user's", others_folder),
    ("below the other user's link to a folder of root's", link_on_the_way),
    ("a folder of root's in a folder the other user can write", in_open_folder),
]


def roots_file(mode, folder="good"):
    def make(base):
        path = base / folder / "secret"
        shutil.copyfile(base / "server.pem", path)
        path.chmod(mode)
        return path
    return make


def others_file(base):
    def write(path):
        path.write_bytes((base / "server.pem").read_bytes())
        path.chmod(0o600)
    return as_other(write, base / "shared/secret") and base / "shared/secret"


def link_to_roots_file(base):
    target = roots_file(0o600)(base)
    return as_other(os.symlink, target, base / "shared/secret") and base / "shared/secret"


KEY_ATTACKS = [
    ("a key of root's that others can read (0644)", roots_file(0o644)),
    ("a key of root's that its group can read (0640)", roots_file(0o640)),
    ("a key of the other user's", others_file),
    ("the other user's link to root's key", link_to_roots_file),
    ("a key of root's in a folder the other user can write", roots_file(0o600, "open")),
]
PASSWORD_ATTACKS = [
    ("a password file of root's that others can write (0666)", roots_file(0o666)),
    ("a password file of root's that its group can write (0660)", roots_file(0o660)),
    ("a password file of root's that others can read (0644)", roots_file(0o644)),
    ("a password file of the other user's", others_file),
    ("the other user's link to root's password file", link_to_roots_file),
    ("a password file of root's in a folder the other user can write", roots_file(0o640, "open")),
]
ATTACKS = {"VORLUNE_RUN_DIR": FOLDER_ATTACKS, "VORLUNE_SOCKET_DIR": FOLDER_ATTACKS,
           "VORLUNE_CERTIFICATE": KEY_ATTACKS, "VORLUNE_KEY": KEY_ATTACKS,
           "VORLUNE_PASSWORDS": PASSWORD_ATTACKS}


def attack_folder(parent, scratch):
    base = Path(tempfile.mkdtemp(dir=parent))
    base.chmod(0o755)
    for name, mode in (("shared", 0o1777), ("open", 0o777), ("good", 0o755), ("victim", 0o700)):
        (base / name).mkdir()
        (base / name).chmod(mode)
    (base / "victim/root-file").write_text("a file of root's that no start may change\n")
    shutil.copyfile(Path(scratch) / "server.pem", base / "server.pem")
    return base


def attack(profile, check, setting, prepare, full, scratch, parent):
    base = attack_folder(parent, scratch)
    value = prepare(base)
    if not value:
        return ["the other user could not prepare the attack"]
    before = harness.snapshot(base)
    status, error = starting.try_start(profile, check.command, {**full, setting: str(value)},
                                       scratch, seconds=10)
    problems = []
    if status in (0, None) or setting not in error:
        problems.append(f"status {status}, message {error.strip()[:200]!r}")
    after = harness.snapshot(base)
    changed = harness.changes(before, after)
    if changed:
        problems.append(f"changed {changed}")
    return problems


# The race: the server's own user holds its folder, in a sticky folder (as
# /tmp or /run), and swaps it for a link to a folder of root's and back in
# a tight loop while a start script, as root, makes the folder its own.
SERVER_USER = "www-data"
RACE_RUNS = 300
# The applets a BusyBox image runs the Buildroot start script with, beside
# those settings.sh uses.
APPLETS = ("sh", "start-stop-daemon", "cat", "rm", "sleep", "mkdir", "chown", "chmod", "ls", "id",
           "sed", "awk", "tr", "dirname", "cut", "grep")


def swap_forever(folder, held, victim):
    """As the server's user: the folder and a link to root's folder take
    turns at the folder's name, until killed."""
    while True:
        for step in (lambda: os.rename(folder, held), lambda: os.symlink(victim, folder),
                     lambda: os.unlink(folder), lambda: os.rename(held, folder)):
            try:
                step()
            except OSError:
                pass


def start_swapping(folder, held, victim):
    user = pwd.getpwnam(SERVER_USER)
    child = os.fork()
    if child == 0:
        try:
            os.setgroups([])
            os.setgid(user.pw_gid)
            os.setuid(user.pw_uid)
            swap_forever(folder, held, victim)
        finally:
            os._exit(1)
    return child


def handing_over(profile, check, scratch, settings):
    """How to run a profile's settings check that hands_over a folder: with
    the example settings, and the profile's programs (but the check's own
    first word) stand-ins that end at once, so that its last step, starting
    the server (fcgiwrap.sh's fcgiwrap), ends."""
    stand_ins = scratch / f"stand-ins-{profile.name}"
    stand_ins.mkdir(exist_ok=True)
    for program in profile.programs:
        if program != check.command[0]:
            (stand_ins / program).write_text("#!/bin/sh\nexit 0\n")
            (stand_ins / program).chmod(0o755)

    def command(folder):
        return (list(check.command),
                {**settings, "PATH": f"{stand_ins}:/usr/sbin:/usr/bin:/sbin:/bin",
                 "VORLUNE_USER": SERVER_USER, check.hands_over: str(folder)})
    return command


def race_scripts(scratch, settings):
    """(name, how to run it): each script gives VORLUNE_STATE_DIR, or the
    folder a profile's settings check hands_over, to the server's user as
    root. SETTINGS: the profiles' example settings."""
    etc = scratch / "etc"
    (etc / "lighttpd").mkdir(parents=True)
    shutil.copyfile(DEPLOY / "settings.sh", etc / "settings.sh")
    settings_file = scratch / "vorlune.settings"
    busybox = shutil.which("busybox")
    busybox_bin = scratch / "busybox-bin"
    busybox_bin.mkdir()
    for applet in APPLETS:
        (busybox_bin / applet).symlink_to(busybox)
    path = "/usr/sbin:/usr/bin:/sbin:/bin"

    def make_state_folder(folder):
        return (["sh", "-c", '. "$0" && make_state_folder race', str(DEPLOY / "settings.sh")],
                {"PATH": path, "VORLUNE_USER": SERVER_USER, "VORLUNE_STATE_DIR": str(folder)})

    def s50vorlune(folder):
        settings_file.write_text(f"VORLUNE_CONFIG={etc}/lighttpd/vorlune-tls.conf\n"
                                 f"VORLUNE_USER={SERVER_USER}\nVORLUNE_STATE_DIR={folder}\n")
        return ([str(busybox_bin / "sh"), str(S50VORLUNE), "start"],
                {"PATH": f"{busybox_bin}:{path}", "VORLUNE_SETTINGS": str(settings_file)})
    scripts = [("make_state_folder", make_state_folder)]
    # Named by the script: fcgiwrap.sh.
    scripts += [(" ".join(Path(word).name for word in check.command if word != "sh"),
                 handing_over(profile, check, scratch, settings))
                for profile in PROFILES for check in profile.settings_checks if check.hands_over]
    if busybox:
        scripts.append(("S50vorlune start", s50vorlune))
    else:
        print("SKIP S50vorlune start: no busybox to run it with")
    return scripts


def victim_state(victim):
    info = os.lstat(victim)
    return info.st_uid, info.st_gid, info.st_mode, harness.snapshot(victim)


def race(name, command, scratch, runs):
    """Counts of the runs: the folder handed over, the start refused, and
    root's folder changed; and what went wrong."""
    base = Path(tempfile.mkdtemp(dir=scratch, prefix="race-"))
    base.chmod(0o755)
    shared, victim = base / "shared", base / "victim"
    shared.mkdir()
    shared.chmod(0o1777)
    # 0755, as /etc: neither 0700 nor 0750, the modes the scripts set
    victim.mkdir()
    victim.chmod(0o755)
    (victim / "root-file").write_text("a file of root's that no start may change\n")
    before = victim_state(victim)
    counts = {"handed over": 0, "refused": 0, "root's folder changed": 0}
    problems = []
    user = pwd.getpwnam(SERVER_USER)
    for _ in range(runs):
        folder, held = shared / "folder", shared / "held"
        if not harness.as_user(SERVER_USER, os.mkdir, folder, 0o755):
            return counts, ["the server's user could not make its folder"]
        argv, env = command(folder)
        swapper = start_swapping(folder, held, victim)
        try:
            done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=30)
        finally:
            os.kill(swapper, signal.SIGKILL)
            os.waitpid(swapper, 0)
        after = victim_state(victim)
        if after != before:
            counts["root's folder changed"] += 1
            # What changed, and what the script said, so that a rare run
            # shows its cause.
            problems.append(f"run {len(problems) + 1}: root's folder went from {before[:3]} to "
                            f"{after[:3]} (owner, group, mode), its entries from {before[3]} to {after[3]}; "
                            f"the script exited {done.returncode}, saying {done.stderr.strip()!r}")
            os.chown(victim, 0, 0)
            victim.chmod(0o755)
        handed = [p for p in (folder, held) if p.is_dir() and not p.is_symlink()
                  and p.stat().st_uid == user.pw_uid and stat.S_IMODE(p.stat().st_mode) in (0o700, 0o750)]
        # S50vorlune goes on to start lighttpd, which fails here (there is
        # no configuration): the folder step is what counts.
        if handed and (done.returncode == 0 or name.startswith("S50")):
            counts["handed over"] += 1
        else:
            counts["refused"] += 1
        for entry in (folder, held):
            if entry.is_symlink() or entry.is_file():
                entry.unlink()
            elif entry.is_dir():
                shutil.rmtree(entry)
    shutil.rmtree(base)
    return counts, problems


def races(runs, binary, device_dir):
    """(name, counts, problems) of each script's runs, side by side, each in
    a folder of its own; None without the server's user."""
    if not harness.other_user_exists(SERVER_USER):
        return None
    with tempfile.TemporaryDirectory(prefix="vorlune-race-") as scratch:
        scratch = Path(scratch)
        scratch.chmod(0o755)
        settings = starting.example_settings(PROFILES, binary, device_dir, scratch)
        scripts = race_scripts(scratch, settings)
        with concurrent.futures.ThreadPoolExecutor(len(scripts)) as pool:
            results = list(pool.map(lambda script: race(*script, scratch, runs), scripts))
    return [(name, *result) for (name, _), result in zip(scripts, results)]


def check_races(report, results, runs):
    if results is None:
        print(f"SKIP the race: no user {SERVER_USER}")
        return
    for name, counts, problems in results:
        print(f"{name}, {runs} runs against the swapping server user: "
              + ", ".join(f"{what} {n}" for what, n in counts.items()))
        changed = counts["root's folder changed"]
        if changed:
            problems.append(f"root's folder changed in {changed} of {runs} runs")
        if not counts["handed over"]:
            problems.append("the folder was never handed over")
        report.check(f"{name}: root changes no folder of root's while the server's user swaps "
                     f"its folder for a link ({runs} runs)", problems)


def main():
    parser = harness.arguments(__doc__)
    servers.server_option(parser)
    parser.add_argument("--race-runs", type=int, default=RACE_RUNS,
                        help="runs of each start script against the swapping server user")
    args = parser.parse_args()
    harness.need_other_user(OTHER)
    chosen = servers.chosen(args)
    report = harness.Report()
    # The race runs beside the attacks, which wait on their starts.
    racing = concurrent.futures.ThreadPoolExecutor(1).submit(races, args.race_runs, args.binary,
                                                             args.device_dir)
    with tempfile.TemporaryDirectory(prefix="vorlune-root-folders-") as scratch:
        parent = Path(scratch) / "attacks"
        parent.mkdir(mode=0o755)
        Path(scratch).chmod(0o755)
        full = starting.example_settings(chosen, args.binary, args.device_dir, scratch)
        for profile in chosen:
            for check in profile.settings_checks:
                for setting in (s for s in check.required if s in ATTACKS):
                    for name, prepare in ATTACKS[setting]:
                        report.check(f"{check.label}: {setting} {name}: refused, nothing changed",
                                     attack(profile, check, setting, prepare, full, scratch, parent))
    check_races(report, racing.result(), args.race_runs)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
