#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Builds the Debian packages with CPack and checks them as an integrator
would: fields, control files and contents against packages.toml; the page
and the configurations against web/ and deploy/; the version in the
packages, the changelogs and the binary; the C library version asked for;
then dpkg installs into prepared roots: beside a platform's own
libvorlune.so.0 (which must stay as it was, and which the simulated device
must not join), beside one that no package provides (which the simulated
device must not join either), where no device library exists (which must
fail naming libvorlune0), and with the simulated device, answering
requests through the installed program. With --lintian it runs lintian on every package
instead, which must report nothing."""

import argparse
import gzip
import hashlib
import os
import re
import shutil
import sys
import tempfile
import tomllib
from pathlib import Path

import harness
from debian_packages import build_packages, fields_of, run

HERE = Path(__file__).resolve().parent
# Debian's multiarch folder of each architecture the build can label.
TRIPLETS = {"amd64": "x86_64-linux-gnu", "arm64": "aarch64-linux-gnu",
            "armhf": "arm-linux-gnueabihf", "i386": "i386-linux-gnu",
            "riscv64": "riscv64-linux-gnu"}
ANSWERED = harness.case("get_supported_versions: the bare method")
FOUND = harness.case("device_results: find: a small positive result is success")


def newest_changelog_version(source_dir):
    text = (Path(source_dir) / "CHANGELOG.md").read_text()
    match = re.search(r"^## (\S+) - \d{4}-\d{2}-\d{2}$", text, re.M)
    return match.group(1) if match else None


def licence_body(source_dir):
    """LICENSE without its title and copyright notice."""
    text = (Path(source_dir) / "LICENSE").read_text()
    return text.split("\n\n", 2)[2].strip()


def required_glibc(readelf, binary):
    """The highest GLIBC_ version the binary's references need."""
    versions = re.findall(r"Name: GLIBC_([0-9.]+)", run(readelf, "-V", binary, check=True).stdout)
    return max((tuple(map(int, v.split("."))) for v in versions), default=())


class Checker:
    def __init__(self, args, tmp, report, program):
        self.args = args
        self.program = program
        self.tmp = Path(tmp)
        self.report = report
        self.subst = {"version": args.version, "arch": args.architecture,
                      "triplet": TRIPLETS[args.architecture]}

    def expect(self, ok, problem):
        return self.report.check(problem.split(":")[0], [] if ok else [problem])

    def fill(self, text):
        return text.format(**self.subst)

    # The packages themselves.

    def check_package(self, name, wanted, deb):
        control = self.tmp / f"{name}.control"
        tree = self.tmp / f"{name}.tree"
        run("dpkg-deb", "-e", deb, control, check=True)
        run("dpkg-deb", "-x", deb, tree, check=True)
        fields = fields_of((control / "control").read_text())
        for key, value in wanted["fields"].items():
            self.expect(fields.get(key) == self.fill(value),
                        f"{name}: {key} is {fields.get(key)!r}, expected {self.fill(value)!r}")
        for key in wanted["absent"]:
            self.expect(key not in fields, f"{name}: has {key}: {fields.get(key)}")
        lines = fields.get("Description", "").split("\n")
        self.expect(len(lines) > 2 and lines[0] != lines[1], f"{name}: description {lines[:2]}")
        extra = {p.name for p in control.iterdir()} - {"control", "md5sums"}
        self.expect(extra == set(wanted["control"]),
                    f"{name}: control files {sorted(extra)}, expected {sorted(wanted['control'])}")
        for file, text in wanted["control"].items():
            if (control / file).exists() and text is not True:
                got = (control / file).read_text()
                self.expect(got == text, f"{name}: {file} holds {got!r}, expected {text!r}")
        for path in wanted["files"] + ([wanted["program"]] if "program" in wanted else []):
            self.expect((tree / self.fill(path)).exists(), f"{name}: no {self.fill(path)}")
        self.check_documents(name, tree / "usr/share/doc" / name)
        if "www" in wanted:
            self.check_copies(name, self.args.source_dir / "web", tree / wanted["www"])
            self.check_copies(name, self.args.source_dir / "deploy", tree / wanted["examples"])
        for path, source in wanted.get("copies", {}).items():
            copy = tree / path
            original = (self.args.source_dir / source).read_bytes()
            self.expect(copy.is_file() and copy.read_bytes() == original,
                        f"{name}: {path} is not a copy of {source}")
        description = (self.args.source_dir / "docs" / "openapi.yaml").read_bytes()
        for path in wanted.get("api", []):
            copy = tree / path
            self.expect(copy.is_file() and copy.read_bytes() == description,
                        f"{name}: {path} is not a copy of docs/openapi.yaml")
        return fields, tree

    def check_copies(self, name, source, installed):
        """Every file below `source` is below `installed`, with the same bytes."""
        files = [p for p in source.rglob("*") if p.is_file()]
        self.expect(files, f"{source} holds no file")
        for file in files:
            copy = installed / file.relative_to(source)
            self.expect(copy.is_file() and copy.read_bytes() == file.read_bytes()
                        and os.access(copy, os.X_OK) == os.access(file, os.X_OK),
                        f"{name}: {copy.relative_to(self.tmp)} is not a copy of {file}")

    def check_documents(self, name, doc):
        """Debian's machine-readable copyright with the licence's text, and
        the changelog whose newest entry is this version."""
        copyright_file = doc / "copyright"
        if self.expect(copyright_file.is_file(), f"{name}: no copyright file"):
            stanzas = [fields_of(s) for s in copyright_file.read_text().split("\n\n")]
            self.expect(stanzas[0].get("Format", "").startswith(
                "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0"),
                f"{name}: copyright has no Format line")
            files = next((s for s in stanzas if s.get("Files") == "*"), {})
            self.expect(files.get("Copyright") == "2026 The vorlune.cgi authors",
                        f"{name}: copyright notice {files.get('Copyright')!r}")
            licence = files.get("License", "").split("\n", 1)
            text = "\n".join("" if line == "." else line for line in licence[1:][0].split("\n")) \
                if len(licence) == 2 else ""
            self.expect(licence[0] == "Expat" and text == licence_body(self.args.source_dir),
                        f"{name}: copyright's licence is not LICENSE's MIT text")
        changelog = doc / "changelog.gz"
        if self.expect(changelog.is_file(), f"{name}: no changelog.gz"):
            first = gzip.decompress(changelog.read_bytes()).decode().split("\n", 1)[0]
            want = f"{name} ({self.args.version}) unstable; urgency=medium"
            self.expect(first == want, f"{name}: changelog starts {first!r}, expected {want!r}")

    def check_versions(self, trees):
        version = self.args.version
        self.expect(newest_changelog_version(self.args.source_dir) == version,
                    f"CHANGELOG.md's newest entry is not {version}")
        binary = trees["vorlune-cgi"] / self.program
        self.expect(f"vorlune.cgi {version}".encode() in binary.read_bytes(),
                    f"the binary holds no string 'vorlune.cgi {version}'")

    def check_libc(self, fields, trees):
        """Each package's libc6 version covers what its binaries ask for."""
        for name, binary in [("vorlune-cgi", self.program),
                             ("libvorlune0", "usr/lib/{triplet}/libvorlune.so.0")]:
            needed = required_glibc(self.args.readelf, trees[name] / self.fill(binary))
            match = re.search(r"libc6 \(>= ([0-9.]+)\)", fields[name].get("Depends", ""))
            declared = tuple(map(int, match.group(1).split("."))) if match else ()
            self.expect(needed and declared >= needed,
                        f"{name}: Depends libc6 (>= {declared}) but the binary needs GLIBC_{needed}")

    # Installs into prepared roots.

    def root(self, label):
        """An empty root whose dpkg knows the system's libc6 and libjansson4
        as installed, so that only the device library can be missing."""
        root = self.tmp / f"root-{label}"
        admin = root / "var/lib/dpkg"
        (admin / "updates").mkdir(parents=True)
        (admin / "info").mkdir()
        (admin / "available").touch()
        arch = self.args.architecture
        if run("dpkg", "--print-architecture", check=True).stdout.strip() != arch:
            run("dpkg", f"--admindir={admin}", "--add-architecture", arch, check=True)
        (admin / "status").write_text("".join(
            f"Package: {name}\nStatus: install ok installed\nPriority: optional\nSection: libs\n"
            f"Maintainer: test <test@example.invalid>\nArchitecture: {arch}\nMulti-Arch: same\n"
            f"Version: {version}\nDescription: stands for the system's {name}\n\n"
            for name, version in [("libc6", "2.36-9"), ("libjansson4", "2.14-2")]))
        for name in ("libc6", "libjansson4"):
            (admin / "info" / f"{name}:{arch}.list").touch()
        return root

    def dpkg_install(self, root, *debs):
        return run("dpkg", f"--instdir={root}", f"--admindir={root}/var/lib/dpkg",
                   "--force-not-root", "--force-script-chrootless", "-i", *debs)

    def library_package(self, name, version, fields):
        """A package holding a libvorlune.so.0 in /usr/lib."""
        stage = self.tmp / f"{name}-package"
        (stage / "DEBIAN").mkdir(parents=True)
        (stage / "usr/lib").mkdir(parents=True)
        (stage / "usr/lib/libvorlune.so.0").write_bytes(self.args.device_library.read_bytes())
        (stage / "DEBIAN/control").write_text(
            f"Package: {name}\nVersion: {version}\nArchitecture: {self.args.architecture}\n"
            f"Maintainer: someone <someone@example.invalid>\n{fields}"
            "Description: a device service library\n")
        deb = self.tmp / f"{name}.deb"
        run("dpkg-deb", "--root-owner-group", "--build", stage, deb, check=True)
        return deb

    def platform_package(self):
        """A device's own library package: it provides libvorlune0 and
        keeps its libvorlune.so.0 in /usr/lib, as platforms do."""
        return self.library_package("device-platform-library", "3.1", "Provides: libvorlune0\n")

    def request(self, root, lib_dir, body):
        env = {**harness.post_environment(body, lib_dir),
               "VORLUNE_STATE_DIR": str(self.tmp / f"state-{root.name}")}
        done = harness.run(root / self.program, body, env)
        return (done.status, done.stdout, done.stderr) if done else None

    def check_answers(self, label, root, lib_dir):
        for method, case in [("getSupportedVersions", ANSWERED), ("find", FOUND)]:
            got = self.request(root, lib_dir, case.body)
            self.expect(got == (case.status, case.stdout, b""),
                        f"{label}: {method} through the installed program: {got}")

    def check_installs(self, debs):
        triplet = self.subst["triplet"]
        # Beside the platform's library: the program installs and uses it,
        # the simulated device is refused, the platform's file stays.
        root = self.root("platform")
        platform = self.platform_package()
        done = self.dpkg_install(root, platform)
        self.expect(done.returncode == 0, f"the platform package does not install: {done.stderr}")
        library = root / "usr/lib/libvorlune.so.0"
        before = hashlib.sha256(library.read_bytes()).hexdigest()
        done = self.dpkg_install(root, debs["vorlune-cgi"])
        self.expect(done.returncode == 0,
                    f"vorlune-cgi does not install beside the platform's library: {done.stderr}")
        self.check_answers("beside the platform's library", root, root / "usr/lib")
        done = self.dpkg_install(root, debs["libvorlune0"])
        self.expect(done.returncode != 0 and "conflict" in done.stderr,
                    f"dpkg installed the simulated device beside the platform's library: "
                    f"{done.returncode} {done.stderr}")
        self.expect(not (root / "usr/lib" / triplet / "libvorlune.so.0").exists(),
                    "the simulated library was unpacked beside the platform's")
        after = hashlib.sha256(library.read_bytes()).hexdigest()
        self.expect(before == after, "the platform's libvorlune.so.0 changed")

        # No device library at all: dpkg refuses and names libvorlune0.
        root = self.root("none")
        done = self.dpkg_install(root, debs["vorlune-cgi"])
        missing = re.findall(r"depends on ([a-z0-9][a-z0-9+.-]*?)[;.]?(?:\s|$)", done.stderr)
        self.expect(done.returncode != 0 and missing == ["libvorlune0"],
                    f"vorlune-cgi without a device library: {done.returncode} {done.stderr}")

        # A platform's library that no package provides: the simulated
        # device's preinst refuses to put its own in front of it.
        root = self.root("unpackaged")
        (root / "usr/lib").mkdir(parents=True)
        library = root / "usr/lib/libvorlune.so.0"
        library.write_bytes(self.args.device_library.read_bytes())
        done = self.dpkg_install(root, debs["libvorlune0"])
        self.expect(done.returncode != 0 and "/usr/lib/libvorlune.so.0 is there already" in done.stderr,
                    f"the simulated device installed over an unpackaged platform library: "
                    f"{done.returncode} {done.stderr}")
        self.expect(not (root / "usr/lib" / triplet / "libvorlune.so.0").exists()
                    and library.read_bytes() == self.args.device_library.read_bytes(),
                    "the simulated library was unpacked beside an unpackaged platform library")

        # An upgrade from 0.1.0, whose vorlune-simulated-device held the
        # library in /usr/lib: that package goes, the new library comes.
        root = self.root("upgrade")
        old = self.library_package("vorlune-simulated-device", "0.1.0", "")
        done = self.dpkg_install(root, old)
        self.expect(done.returncode == 0, f"0.1.0's simulated device does not install: {done.stderr}")
        done = self.dpkg_install(root, debs["libvorlune0"])
        status = run("dpkg-query", f"--admindir={root}/var/lib/dpkg", "-W", "-f",
                     "${Package} ${db:Status-Abbrev}\n").stdout.split("\n")
        self.expect(done.returncode == 0 and not (root / "usr/lib/libvorlune.so.0").exists()
                    and (root / "usr/lib" / triplet / "libvorlune.so.0").exists()
                    and not any(line.startswith("vorlune-simulated-device ii") for line in status),
                    f"the upgrade from vorlune-simulated-device: {done.returncode} {done.stderr} "
                    f"{status}")

        # The simulated device, chosen by name.
        root = self.root("simulated")
        done = self.dpkg_install(root, debs["libvorlune0"], debs["vorlune-cgi"])
        self.expect(done.returncode == 0, f"the two packages do not install: {done.stderr}")
        self.check_answers("with the simulated device", root, root / "usr/lib" / triplet)

    def check_lintian(self, debs):
        """One lintian run over all packages (its start-up is most of its
        time); every line it writes on standard output is a finding."""
        done = run(self.args.lintian, "--fail-on", "error,warning", *debs.values())
        findings = done.stdout.splitlines()
        for name, deb in debs.items():
            own = [line for line in findings if re.match(rf"\w: {re.escape(name)}( |:)", line)]
            print(f"lintian {deb.name}: {' / '.join(own) or 'nothing reported'}")
        self.expect(done.returncode == 0 and not findings,
                    f"lintian: exit status {done.returncode}, reports:\n{done.stdout}{done.stderr}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True, type=Path)
    parser.add_argument("--version", required=True, help="the project's version")
    parser.add_argument("--architecture", required=True, help="the packages' Debian architecture")
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("--device-library", type=Path, required=True,
                        help="a libvorlune.so.0 to stand for the platform's own")
    parser.add_argument("--lintian", nargs="?", const="", default=None,
                        help="run lintian (this path) on the packages instead")
    args = parser.parse_args()
    if args.architecture not in TRIPLETS:
        harness.skip(f"no multiarch folder known for the architecture {args.architecture}")
    if args.lintian == "":
        harness.skip("lintian is not installed (apt-get install lintian)")
    missing = [tool for tool in ("dpkg", "dpkg-deb") if not shutil.which(tool)]
    if missing:
        harness.skip(f"the packages need {' and '.join(missing)} (a Debian system)")

    wanted = tomllib.loads((HERE / "packages.toml").read_text())["package"]
    with tempfile.TemporaryDirectory(prefix="vorlune-packages-") as tmp:
        report = harness.Report()
        checker = Checker(args, tmp, report, wanted["vorlune-cgi"]["program"])
        debs = build_packages(args.cpack, args.build_dir, Path(tmp) / "out")
        for deb in debs.values():
            print(f"{deb.name}: {deb.stat().st_size} bytes")
        if checker.expect(set(debs) == set(wanted),
                          f"packages {sorted(debs)}, expected {sorted(wanted)}"):
            if args.lintian:
                checker.check_lintian(debs)
            else:
                fields, trees = {}, {}
                for name, deb in debs.items():
                    fields[name], trees[name] = checker.check_package(name, wanted[name], deb)
                checker.check_versions(trees)
                checker.check_libc(fields, trees)
                checker.check_installs(debs)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
