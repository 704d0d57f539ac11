// SPDX-License-Identifier: MIT
// Headless Chromium as the browser tests start it, through the
// playwright-core installed in a folder of the build tree.
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import path from "node:path";

export function launchChromium(playwrightDir) {
  const { chromium } = createRequire(path.join(playwrightDir, "/"))("playwright-core");
  const executablePath = process.env.CHROMIUM ||
    execFileSync("sh", ["-c", "command -v chromium || command -v chromium-browser"]).toString().trim();
  // Chromium's sandbox does not start as root; elsewhere it stays on.
  return chromium.launch({
    executablePath,
    chromiumSandbox: process.getuid?.() !== 0,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
}
