// Drives the page in headless Chromium, as a user would: Find starts the
// action, Find again is told the service is busy, Stop ends it.
// Usage: node page_test.mjs PAGE_URL SCREENSHOT.png
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";

const [pageUrl, screenshot] = process.argv.slice(2);
const browserPath = process.env.CHROMIUM ||
  execFileSync("sh", ["-c", "command -v chromium || command -v chromium-browser"]).toString().trim();

// Chromium's sandbox does not start as root; elsewhere it stays on.
const browser = await chromium.launch({
  executablePath: browserPath,
  chromiumSandbox: process.getuid?.() !== 0,
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
let failed = 0;
const steps = [
  ["find", "find: done"],
  ["find", "Error 2201: Service busy, failed execute 'find'"],
  ["stop", "stop: done"],
];
try {
  const page = await browser.newPage();
  await page.goto(pageUrl);
  await page.fill("#duration", "30");
  for (const [button, expected] of steps) {
    const answered = page.waitForResponse((r) => r.url().endsWith("/vorlune.cgi"));
    await page.click(`#${button}`);
    await answered;
    await page.waitForFunction(
      (text) => document.querySelector("#summary")?.textContent === text, expected,
      { timeout: 5000 }).catch(() => {});
    const shown = await page.textContent("#summary");
    if (shown === expected) {
      console.log(`ok: ${button} shows "${shown}"`);
    } else {
      console.log(`FAIL ${button}: shows "${shown}", expected "${expected}"`);
      failed += 1;
    }
  }
  if (screenshot) {
    await page.screenshot({ path: screenshot, fullPage: true });
  }
} finally {
  await browser.close();
}
console.log(`${steps.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
