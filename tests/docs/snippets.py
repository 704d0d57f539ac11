#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What the Yocto recipe and the Buildroot package (integration/) say,
against what they refer to:
- RDEPENDS names lighttpd, nftables (the per-address bound of
  deploy/nftables) and a lighttpd-module-NAME package for exactly
  those modules of lighttpd's configurations that lighttpd builds as
  mod_NAME.so (the lighttpd recipe packages only those; the rest are built
  in), as this machine's lighttpd shows: a module is built in when lighttpd
  loads it from a module folder without its .so;
- the init script the recipe names for the update-rc.d class is the one
  it installs, from the source tree;
- the systemd units the recipe names are the ones it installs, and what
  the units and the start script read (the settings file, lighttpd's
  configurations) is where the recipe and the package install it;
- vorlune-cgi.hash has the release archive's line, of the project's
  version, and LICENSE's sha256;
- docs/integrating.md links every file of integration/, and each line it
  quotes is a line of the file it quotes: a fenced block right after a
  paragraph that links a file of the repository outside docs/ quotes the
  last file that paragraph links (deploying.md's quotes are held so too);
- every relative link of the docs, README.md and tests/README.md leads to
  a file or folder that is there, and to a heading of the page that its
  #anchor names;
- where the docs say that one of the Debian packages "depends on" others,
  each one named is in its Depends (tests/shipped/packages.toml, which the
  packages test holds the packages to), and each of its Depends is named
  but the shared libraries and the project's own packages."""

import hashlib
import os
import re
import subprocess
import tempfile
import tomllib
from pathlib import Path

import harness
import machine
from doc_quotes import quotes
from places import DOCS, INTEGRATION, TESTS, TOP

BUILDROOT = INTEGRATION / "buildroot/package/vorlune-cgi"
OPENWRT = INTEGRATION / "openwrt/vorlune-cgi"
YOCTO = INTEGRATION / "yocto/meta-vorlune/recipes-extended/vorlune-cgi"
DOC = DOCS / "integrating.md"


def recipe():
    recipes = sorted(YOCTO.glob("vorlune-cgi_*.bb"))
    if len(recipes) != 1:
        raise SystemExit(f"expected one recipe in {YOCTO.relative_to(TOP)}, found {recipes}")
    # bitbake's continuation lines joined
    return recipes[0], recipes[0].read_text().replace("\\\n", " ")


def variable(text, name):
    """The words of a bitbake assignment NAME = "..." or NAME += "..."."""
    found = re.findall(rf'^{re.escape(name)} \+?= "([^"]*)"', text, re.M)
    return [word for value in found for word in value.split()]


def loaded_modules():
    modules = []
    for config in sorted((TOP / "deploy/lighttpd").glob("*.conf")):
        # server.modules, and the authentication modules vorlune-tls.conf
        # names for vorlune.conf to put in its order
        for value in re.findall(r"^(?:server\.modules|var\.vorlune_auth_modules)\s*\+?=\s*\(([^)]*)\)",
                                config.read_text(), re.M):
            modules += re.findall(r'"(mod_\w+)"', value)
    return modules


def built_in(lighttpd, module, module_dir, tmp):
    """Whether lighttpd loads MODULE from a folder holding every module of
    MODULE_DIR but MODULE's own .so."""
    folder = tmp / f"without-{module}"
    folder.mkdir()
    for so in module_dir.glob("mod_*.so"):
        if so.name != f"{module}.so":
            (folder / so.name).symlink_to(so)
    config = tmp / f"{module}.conf"
    config.write_text(f'server.modules = ("{module}")\nserver.document-root = "{tmp}"\n'
                      'server.port = 8080\n')
    return subprocess.run([lighttpd, "-m", str(folder), "-tt", "-f", str(config)],
                          capture_output=True).returncode == 0


def lighttpd_modules():
    """lighttpd's program and its module folder, or a skip."""
    try:
        lighttpd = machine.program("lighttpd")
    except RuntimeError:
        harness.skip("lighttpd is not installed (./dev test installs it)")
    version = subprocess.run([lighttpd, "-v"], capture_output=True, text=True).stdout
    found = re.search(r"lighttpd/1\.4\.(\d+)", version)
    if not found or int(found.group(1)) < 56:
        harness.skip(f"lighttpd 1.4.56 or later needed, whose built-in modules the recipe's "
                     f"are: {version.strip()}")
    folders = [p for p in Path("/usr/lib").glob("**/lighttpd") if list(p.glob("mod_*.so"))]
    if not folders:
        harness.skip("no lighttpd module folder (mod_*.so) below /usr/lib")
    return lighttpd, folders[0]


def released(text):
    """TEXT with the values that ./dev release writes into the OpenWrt
    Makefile (the commit and the archive's sha256) and the Yocto recipe
    (the commit) left out: a quote shows their form, and committing the
    quote with them would change the commit they name."""
    text = text and re.sub(r"^(PKG_SOURCE_VERSION|PKG_MIRROR_HASH):=.*$", r"\1:", text,
                           flags=re.M)
    return text and re.sub(r"^SRCREV = .*$", "SRCREV =", text, flags=re.M)


def anchor(heading):
    """The anchor of a heading, as the forges make it."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def link_problems(page):
    """Each relative link of PAGE to a file or folder that is not there, or
    to a heading that its page does not have."""
    problems = []
    text = page.read_text()
    # Code is no link: spans and blocks left out.
    prose = re.sub(r"```.*?```|`[^`\n]*`", "", text, flags=re.S)
    for target in re.findall(r"\]\(([^)\s]+)\)", prose):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, fragment = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        if not linked.exists():
            problems.append(f"{page.relative_to(TOP)}: {target}: no such file")
        elif fragment and linked.suffix == ".md" and fragment not in {
                anchor(h) for h in re.findall(r"^#+ (.*)$", linked.read_text(), re.M)}:
            problems.append(f"{page.relative_to(TOP)}: {target}: no such heading")
    return problems


def depends_problems(page):
    """Each package that a "depends on" of PAGE names wrongly, or leaves
    out: in a paragraph or list item, the package named first."""

    packages = {name: [re.match(r"[\w.+-]+", d.strip()).group(0)
                       for d in table["fields"].get("Depends", "").split(",") if d.strip()]
                for name, table in tomllib.loads((TESTS / "shipped/packages.toml").read_text())
                ["package"].items()}
    problems = []
    chunks = re.split(r"\n\s*\n|\n(?=\s*- )", page.read_text())
    for chunk in chunks:
        for said in re.finditer(r"depends on\s+((?:`[^`]+`(?:,\s+|\s+and\s+)?)+)", chunk):
            named = [n for n in re.findall(r"`([^`]+)`", chunk[:said.start()]) if n in packages]
            if not named:
                continue
            package, given = named[0], re.findall(r"`([^`]+)`", said.group(1))
            depends = packages[package]
            wrong = [n for n in given if n not in depends]
            left = [d for d in depends if d not in given and not d.startswith("lib")
                    and d not in packages]
            if wrong or left:
                problems.append(f"{page.relative_to(TOP)}: {package} depends on {given}: "
                                f"{'not in its Depends: ' + str(wrong) if wrong else ''}"
                                f"{' left out: ' + str(left) if left else ''} (Depends {depends})")
    return problems


def quote_problems(page):
    """Each quoted line of PAGE that is not a line of the file it quotes."""
    problems = []
    for path, lines in quotes(page.read_text()):
        source = TOP / path
        if not source.is_file():
            problems.append(f"{path}: quoted, but no such file")
            continue
        have = set(released(source.read_text()).splitlines())
        problems += [f"{path}: not a line of the file: {line!r}" for line in lines
                     if line.strip() and released(line) not in have]
    return problems


def main():
    lighttpd, module_dir = lighttpd_modules()
    report = harness.Report()
    path, bb = recipe()
    version = re.search(r"^project\(vorlune VERSION (\S+)", (TOP / "CMakeLists.txt").read_text(),
                        re.M).group(1)
    mk = (BUILDROOT / "vorlune-cgi.mk").read_text().replace("\\\n", " ")

    with tempfile.TemporaryDirectory(prefix="vorlune-snippets-") as tmp:
        modules = sorted(set(loaded_modules()))
        shared = [m for m in modules if not built_in(lighttpd, m, module_dir, Path(tmp))]
    expected = ["lighttpd", "nftables"] + sorted("lighttpd-module-" + m[len("mod_"):].replace("_", "-")
                                     for m in shared)
    rdepends = variable(bb, "RDEPENDS:${PN}")
    report.expect(f"RDEPENDS: lighttpd, nftables and the packages of the modules built as .so "
                  f"(loaded: {', '.join(modules)}; as .so: {', '.join(shared)})",
                  sorted(rdepends), sorted(expected))

    units = variable(bb, "SYSTEMD_SERVICE:${PN}")
    installed_units = re.findall(r"\$\{S\}/deploy/systemd/(\S+\.service) \$\{D\}\$\{systemd_system_unitdir\}", bb)
    report.check("the recipe inherits systemd and enables units it installs",
                 [] if "systemd" in variable(bb, "inherit") or re.search(r"^inherit .*\bsystemd\b", bb, re.M)
                 else ["no inherit systemd"])
    report.check("every unit the recipe names or installs is in deploy/systemd and installed",
                 [f"{unit}: not installed by do_install" for unit in units if unit not in installed_units]
                 + [f"{unit}: not in deploy/systemd" for unit in installed_units
                    if not (TOP / "deploy/systemd" / unit).is_file()]
                 + ([] if units else ["SYSTEMD_SERVICE names no unit"]))
    # On sysvinit images: the update-rc.d class starts the init script it
    # names, which do_install puts in ${INIT_D_DIR} from the source tree.
    scripts = re.findall(r"\$\{S\}/(\S+) +\$\{D\}\$\{INIT_D_DIR\}/(\S+)", bb)
    named = variable(bb, "INITSCRIPT_NAME")
    report.check("the recipe inherits update-rc.d and installs the init script it names",
                 ([] if re.search(r"^inherit .*\bupdate-rc\.d\b", bb, re.M) else ["no inherit update-rc.d"])
                 + ([] if len(named) == 1 and [name for _, name in scripts] == named else
                    [f"INITSCRIPT_NAME {named}, installed as {scripts}"])
                 + [f"{source}: not in the source tree" for source, _ in scripts
                    if not (TOP / source).is_file()])

    # What the units and the start script read, and where each snippet
    # installs it ($D or $(TARGET_DIR) stripped).
    read = set()
    for unit in installed_units:
        text = (TOP / "deploy/systemd" / unit).read_text()
        read.update(re.findall(r"^EnvironmentFile=-?(\S+)", text, re.M))
        read.update(re.findall(r"^ExecStart=\S+ .*-f (\S+)", text, re.M))
    # The configurations check their settings with the checker beside
    # their folder (". ../settings.sh").
    for config in [p for p in read if p.startswith("/etc/vorlune/lighttpd/")]:
        text = (TOP / "deploy/lighttpd" / Path(config).name).read_text()
        read.update(os.path.normpath(f"/etc/vorlune/lighttpd/{name}")
                    for name in re.findall(r'include_shell "\. (\S+\.sh)', text))
    script = (BUILDROOT / "S50vorlune").read_text()
    read_by_script = set(re.findall(r'^VORLUNE_CONFIG="(\S+)"', script, re.M))
    read_by_script.update(f"/etc/default/{name}" for name in re.findall(r'^DAEMON="(\S+)"', script, re.M))
    yocto_installs = {p.replace("${sysconfdir}", "/etc") for p in
                      re.findall(r"\$\{D\}(\$\{sysconfdir\}\S+)", bb)}
    buildroot_installs = set(re.findall(r"\$\(TARGET_DIR\)(/etc/\S+)", mk))

    def installs(destinations, wanted):
        return any(wanted == d or (d.endswith("/") and wanted.startswith(d)) for d in destinations)
    report.check("the units' settings file and configurations are where the recipe puts them",
                 [f"{p} is not installed by the recipe" for p in sorted(read)
                  if not installs(yocto_installs, p)] or ([] if read else ["nothing read found"]))
    report.check("the start script's settings file and configuration are where the package puts them",
                 [f"{p} is not installed by the package" for p in sorted(read_by_script)
                  if not installs(buildroot_installs, p)] + ([] if len(read_by_script) == 2
                                                            else [f"read: {read_by_script}"]))

    licence = hashlib.sha256((TOP / "LICENSE").read_bytes()).hexdigest()
    lines = [line for line in (BUILDROOT / "vorlune-cgi.hash").read_text().splitlines()
             if line and not line.startswith("#")]
    archive = f"vorlune-cgi-{version}.tar.gz"
    report.check("vorlune-cgi.hash: the archive's sha256 and LICENSE's, nothing else",
                 [] if len(lines) == 2 and re.fullmatch(rf"sha256  [0-9a-f]{{64}}  {re.escape(archive)}",
                                                        lines[0])
                 and lines[1] == f"sha256  {licence}  LICENSE" else lines)
    report.expect("the versions of the recipe's name and of the package are the project's",
                  [path.name, re.search(r"^VORLUNE_CGI_VERSION = (\S+)$", mk, re.M).group(1)],
                  [f"vorlune-cgi_{version}.bb", version])

    pages = sorted(TOP.glob("docs/*.md")) + [TOP / "README.md", TESTS / "README.md"]
    for page in pages:
        report.check(f"{page.relative_to(TOP)}: each quoted line is a line of its file",
                     quote_problems(page))
    report.check("docs/integrating.md quotes lines of the recipe and of both packages",
                 [f"{folder}: nothing quoted" for folder in
                  ["integration/yocto/", "integration/buildroot/", "integration/openwrt/"]
                  if not any(path.startswith(folder) for path, _ in quotes(DOC.read_text()))])
    linked = {(DOC.parent / target.partition("#")[0]).resolve()
              for target in re.findall(r"\]\(([^)\s#]+)[^)\s]*\)", DOC.read_text())}
    report.check("docs/integrating.md links every file of integration/",
                 [str(p.relative_to(TOP)) for p in sorted((TOP / "integration").rglob("*"))
                  if p.is_file() and p.resolve() not in linked])
    report.check("the Debian packages' dependencies are named as they are",
                 [problem for page in pages for problem in depends_problems(page)])
    report.check("the relative links of the docs lead to files and headings that are there",
                 [problem for page in pages for problem in link_problems(page)])
    return report.finish()


if __name__ == "__main__":
    raise SystemExit(main())
