# SPDX-License-Identifier: MIT
"""Where the server tests find the project's files: the tree, its deploy/
configurations and the page's folder."""

import os
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
DEPLOY = TOP / "deploy"
# The page's folder as installed (the page and the API description), which
# the build tree holds; CMake names it for every test.
PAGE_DIR = Path(os.environ.get("VORLUNE_WWW", TOP / "web"))
