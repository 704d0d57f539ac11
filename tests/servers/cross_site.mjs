// SPDX-License-Identifier: MIT
// Opens each attack page in Chromium and waits until its requests are sent;
// then each framing page, clicking where the framed page's Find lies, and
// the device's page on its own, pressed the same way.
// Argument: JSON {"playwright": FOLDER, "attacks": [{"name": N, "url": URL}]}
//   or {"playwright": FOLDER, "frames": [{"name": N, "url": URL, "victim":
//   PAGE_URL, "shot": PNG, "credentials": [USER, PASSWORD] or null}]};
//   prints as JSON {name: what the attack page
//   reported}, or {name: {"frame": what the frame showed, "requests": [requests that left the
//   frame after it loaded], "axe": axe-core's violations in a page that
//   refused, "alone": requests to the program on its own}}.
import { readFileSync } from "node:fs";
import path from "node:path";
import { launchChromium } from "../browser/chromium.mjs";

const settings = JSON.parse(process.argv[2]);
const browser = await launchChromium(settings.playwright);
const results = {};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const AXE = readFileSync(path.join(settings.playwright, "node_modules", "axe-core", "axe.min.js"), "utf8");

// axe-core's violations in FRAME, light and dark.
async function audit(page, frame) {
  const found = [];
  for (const colorScheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme });
    await frame.evaluate(AXE);
    found.push(...(await frame.evaluate(async () => (await window.axe.run(document)).violations
      .map((v) => `${v.id} (${v.nodes.map((n) => n.target.join(" ")).join(", ")})`)))
      .map((violation) => `${colorScheme}: ${violation}`));
  }
  await page.emulateMedia({ colorScheme: "light" });
  return found;
}

// Presses Find and Stop and submits the form as a script in the page can,
// whatever they look like.
function pressEverything() {
  for (const id of ["find", "stop"]) {
    document.getElementById(id)?.click();
  }
  document.getElementById("controls")?.requestSubmit();
}

async function framed(frame) {
  const origin = new URL(frame.victim).origin;
  // A server over TLS: its certificate taken, its password known.
  const context = await browser.newContext({
    viewport: { width: 720, height: 420 }, ignoreHTTPSErrors: true,
    httpCredentials: frame.credentials ? { username: frame.credentials[0], password: frame.credentials[1] }
                                       : undefined,
  });
  const page = await context.newPage();
  const requests = [];
  let loaded = false;
  page.on("request", (request) => {
    if (loaded && request.url().startsWith(origin)) {
      requests.push(`${request.method()} ${request.url()}`);
    }
  });
  try {
    await page.goto(frame.url);
    await page.waitForFunction(() => document.querySelector("iframe")?.contentWindow, null, { timeout: 10_000 });
    await sleep(500);  // the framed page's script has run
    loaded = true;
    const inner = page.frames().find((f) => f !== page.mainFrame());
    // What the frame holds: the browser's error page for a frame the server
    // forbids, the page's refusal, the page working, or another page.
    const shown = inner.url().startsWith("chrome-error:") ? "blocked by the server's frame policy"
      : await inner.evaluate(() => {
        const refusal = document.getElementById("framed");
        if (!refusal) {
          return `another page: ${document.title}`;
        }
        return !refusal.hidden && document.getElementById("controls").hidden ? "the page refused to run"
                                                                             : "the page runs framed";
      }).catch((error) => `unreadable: ${error.message}`);
    const violations = shown === "the page refused to run" ? await audit(page, inner) : [];
    await page.mouse.click(60, 180);  // the prize button, where Find lies beneath
    await inner.evaluate(pressEverything).catch(() => {});
    await sleep(1000);
    await page.evaluate(() => { document.querySelector("iframe").style.opacity = "1"; });
    await page.screenshot({ path: frame.shot });
    await page.close();
    // The same presses on the page on its own: one find reaches the program.
    const alone = await context.newPage();
    const sent = [];
    alone.on("request", (request) => {
      if (request.method() === "POST") {
        sent.push(request.url());
      }
    });
    await alone.goto(frame.victim);
    await alone.evaluate(pressEverything);
    await alone.waitForFunction(() => !document.getElementById("answer").classList.contains("sending"),
                                null, { timeout: 10_000 });
    return { frame: shown, requests, alone: sent.length, axe: violations };
  } catch (error) {
    return { error: String(error) };
  } finally {
    await context.close();
  }
}

try {
  for (const attack of settings.attacks ?? []) {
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
  for (const frame of settings.frames ?? []) {
    results[frame.name] = await framed(frame);
  }
} finally {
  await browser.close();
}
console.log(JSON.stringify(results));
