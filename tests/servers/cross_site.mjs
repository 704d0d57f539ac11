// SPDX-License-Identifier: MIT
// Opens each attack page in Chromium and waits until its requests are sent.
// Argument: JSON {"playwright": FOLDER, "attacks": [{"name": N, "url": URL}]};
// prints {name: what the page reported} as JSON.
import { launchChromium } from "../browser/chromium.mjs";

const settings = JSON.parse(process.argv[2]);
const browser = await launchChromium(settings.playwright);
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
