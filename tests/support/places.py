# SPDX-License-Identifier: MIT
"""Where the tests find the project's files: the tree, its deploy/
configurations, its named folders and the page's folder."""

import os
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
DEPLOY = TOP / "deploy"
DOCS = TOP / "docs"
INTEGRATION = TOP / "integration"
TESTS = TOP / "tests"
CASES = TESTS / "blackbox" / "cases"
# The page's folder as installed (the page and the API description), which
# the build tree holds; CMake names it for every test.
PAGE_DIR = Path(os.environ.get("VORLUNE_WWW", TOP / "web"))
