#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""oe-core's yocto-check-layer for one software layer, run by bitbake's user
in a build folder (BUILDDIR, the current folder) whose bblayers.conf holds
oe-core only: the tool's own steps and its own test cases
(scripts/lib/checklayer), as its main() runs them for
`yocto-check-layer --no-auto-dependency --dependency DEP... -- LAYER`, with
two differences that only save time:

  - the world signatures with the layer added (`bitbake -S lockedsigs
    world`) are taken once, before the checks, and serve test_world (which
    asks for them, failing on any error) and test_signatures (which asks
    again with -k): a run without error gives both the same signatures.
    Taken before test_parse's `bitbake -p`, they also leave the parse cache
    whole (see yocto_layer.py);
  - --skip leaves a check out here, and --only runs that one check alone
    (test_world_inherit_class, a parse and a world signature run of its
    own, runs so in a second build folder, beside the rest where the
    machine has room for both: see yocto_layer.py).

The tool's lines (INFO: test_... / INFO:  ... ok, the summary) are printed
as it prints them, with the time each bitbake stage took."""

import argparse
import os
import shutil
import sys
import time
import unittest
from pathlib import Path


def skip(suite, names):
    """Makes each test of SUITE (nested suites) named in NAMES skip, as the
    tool's --skip would (OETestContext.skipTests walks only a flat
    suite)."""
    def skipped():
        raise unittest.SkipTest("run in a build folder of its own")
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            skip(test, names)
        elif test.id() in names:
            test.setUp = skipped


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("layer", help="the software layer to check")
    parser.add_argument("--dependency", nargs="+", default=[], help="the layers it needs")
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--only", help="run this check alone (module.Class.test_name)")
    which.add_argument("--skip", action="append", default=[],
                       help="leave this check out (module.Class.test_name)")
    args = parser.parse_args()

    tool = shutil.which("yocto-check-layer")
    if not tool:
        print("ERROR: yocto-check-layer is not on PATH", file=sys.stderr)
        return 1
    scripts = Path(tool).resolve().parent
    sys.path.append(str(scripts / "lib"))
    import scriptpath
    import scriptutils
    scriptpath.add_oe_lib_path()
    scriptpath.add_bitbake_lib_path()
    import checklayer
    from checklayer import (LayerType, add_layer_dependencies, add_layers, check_bblayers,
                            detect_layers, get_signatures, sanity_check_layers)
    from checklayer.context import CheckLayerTestContext
    from oeqa.utils.commands import get_bb_vars

    logger = scriptutils.logger_create("yocto-check-layer", stream=sys.stdout)
    cases = [str(scripts / "lib/checklayer/cases")]
    builddir = os.environ["BUILDDIR"]
    bblayersconf = os.path.join(builddir, "conf", "bblayers.conf")

    def timed(what, step, *arguments, **options):
        start = time.monotonic()
        try:
            return step(*arguments, **options)
        finally:
            logger.info("Timing: %s: %.0f s", what, time.monotonic() - start)

    layers = detect_layers([args.layer], False)
    dep_layers = detect_layers(args.dependency, False) + layers
    if not sanity_check_layers(dep_layers, logger):
        logger.error("Failed layer validation")
        return 1
    if len(layers) != 1 or layers[0]["type"] != LayerType.SOFTWARE:
        logger.error("%s: one software layer expected, found %s", args.layer,
                     [(layer["name"], layer["type"]) for layer in layers])
        return 1
    [layer] = layers
    logger.info("Detected layers:")
    logger.info("%s: %s, %s", layer["name"], layer["type"], layer["path"])
    if check_bblayers(bblayersconf, layer["path"], logger):
        logger.error("%s is in %s already: the signatures without it cannot be taken",
                     layer["name"], bblayersconf)
        return 1

    shutil.copyfile(bblayersconf, bblayersconf + ".backup")
    try:
        logger.info("Setting up for %s(%s), %s", layer["name"], layer["type"], layer["path"])
        if not add_layer_dependencies(bblayersconf, layer, dep_layers, logger):
            logger.info("%s ... SKIPPED (Missing dependencies)", layer["name"])
            return 2
        td = {"builddir": builddir, "machines": None}
        if not args.only:
            logger.info("Getting initial bitbake variables ...")
            td["bbvars"] = get_bb_vars()
            logger.info("Getting initial signatures ...")
            try:
                td["sigs"], td["tunetasks"] = timed("world signatures without the layer",
                                                    get_signatures, builddir)
            except RuntimeError as error:
                logger.info(str(error))
                logger.info("Summary of results:")
                logger.info("%s ... FAIL (Generating world signatures)", layer["name"])
                return 2
        add_layers(bblayersconf, [layer], logger)
        if not args.only:
            try:
                with_layer = timed("world signatures with the layer", get_signatures, builddir)
            except RuntimeError:
                # test_world runs it again and fails with bitbake's output.
                with_layer = None

            def signatures(builddir_, failsafe=False, machine=None, extravars=None):
                if with_layer and (builddir_, machine, extravars) == (builddir, None, None):
                    return with_layer
                return timed(f"world signatures (machine {machine}, {extravars})",
                             get_signatures, builddir_, failsafe, machine, extravars)

            # The cases import it from checklayer as they are loaded.
            checklayer.get_signatures = signatures

        tc = CheckLayerTestContext(td=td, logger=logger, layer=layer,
                                   test_software_layer_signatures=True)
        tc.loadTests(cases, modules=[args.only] if args.only else [])
        skip(tc.suites, args.skip)
        start = time.monotonic()
        result = tc.runTests()
        logger.info("Timing: the checks: %.0f s", time.monotonic() - start)
    finally:
        shutil.copyfile(bblayersconf + ".backup", bblayersconf)
        os.unlink(bblayersconf + ".backup")
    logger.info("")
    logger.info("Summary of results:")
    logger.info("")
    logger.info("%s ... %s", layer["name"], "PASS" if result.wasSuccessful() else "FAIL")
    return 0 if result.wasSuccessful() else 2


if __name__ == "__main__":
    raise SystemExit(main())
