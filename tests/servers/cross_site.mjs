// SPDX-License-Identifier: MIT
// Opens each attack page in Chromium and waits until its requests are sent.
// Argument: JSON {"playwright": FOLDER, "attacks": [{"name": N, "url": URL}]};
// prints {name: what the page reported} as JSON.
import { createRequire } from "node:module";
import path from "node:path";

const settings = JSON.parse(process.argv[2]);
const { chromium } = createRequire(path.join(settings.playwright, "/"))("playwright-core");
// Chromium's sandbox does not start as root; elsewhere it stays on.
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM,
  chromiumSandbox: process.getuid?.() !== 0,
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
const results = {};
try {
  for (const attack of settings.attacks) {
    const page = await browser.newPage();
    try {
      await page.goto(attack.url);
      await page.waitForFunction(() => document.title === "sent", null, { timeout: 20_000 });
      results[attack.name] = await page.evaluate(() => window.attackReport);
    } catch (error) {
      results[attack.name] = { error: String(error) };
    }
    await page.close();
  }
} finally {
  await browser.close();
}
console.log(JSON.stringify(results));
