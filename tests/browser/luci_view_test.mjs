// SPDX-License-Identifier: MIT
// Drives the LuCI app's view in headless Chromium, one page per login (see
// luci_view_test.py), reading the device's calls from the recorder's file
// after each press. The view's notifications are LuCI's own
// (ui.addNotification): the latest one's heading is what the view says.
// Usage: node luci_view_test.mjs SETTINGS_JSON
// SETTINGS_JSON: {"playwright": DIR, "shots": DIR, "calls": FILE,
//   "pages": {"root": URL, "finder": URL, "reader": URL, "luci": URL}}
// Prints {"checks": [[NAME, PROBLEM or null], ...]} as its last line.
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { check, giveUpAfter, printChecks } from "./checks.mjs";
import { launchChromium } from "./chromium.mjs";

const settings = JSON.parse(process.argv[2]);
const AXE = readFileSync(path.join(settings.playwright, "node_modules", "axe-core", "axe.min.js"), "utf8");
const NOT_A_DURATION = (text) => `“${text}” is not a duration: enter a whole number of seconds from 1 to 3600, ` +
  "or leave the field empty to run until stopped.";

giveUpAfter(200);
const same = (name, got, want) => check(name, JSON.stringify(got) === JSON.stringify(want),
                                        `got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);

// The device calls recorded so far, one "find 30", "find 0" or "stop" each.
const calls = () => (existsSync(settings.calls) ? readFileSync(settings.calls, "utf8").split("\n").filter(Boolean) : []);

// What the view shows: its notifications (heading and sentence), the
// field's message, the versions and the buttons.
function readView(page) {
  return page.evaluate(() => {
    const text = (node) => node?.textContent.replaceAll("\u00a0", " ").replace(/\s+/g, " ").trim() ?? null;
    const notes = [...document.querySelectorAll("#maincontent > .alert-message")];
    const error = document.getElementById("vorlune-duration-error");
    return {
      heading: text(document.querySelector("#view h2")),
      notes: notes.map((note) => text(note.querySelector("h4"))),
      detail: text(notes[0]?.querySelector("p")),
      warning: [...document.querySelectorAll("#view .alert-message p, #view .alert-message:not(:has(p))")]
        .map(text).join(" ") || null,
      fieldError: error && !error.hidden ? text(error) : null,
      invalid: document.querySelector("#view input")?.getAttribute("aria-invalid") ?? null,
      versions: text(document.getElementById("vorlune-versions")),
      buttons: [...document.querySelectorAll("#view button")].map((b) => `${b.textContent}${b.disabled ? " (disabled)" : ""}`),
    };
  });
}

async function open(context, login) {
  const page = await context.newPage();
  page.problems = [];
  page.on("console", (message) => {
    if (message.type() === "error" || message.type() === "warning") {
      page.problems.push(`${message.type()}: ${message.text()}`);
    }
  });
  page.on("pageerror", (error) => page.problems.push(`uncaught: ${error.message}`));
  await page.goto(settings.pages[login]);
  // The view replaces LuCI's "Loading view…" once its load is done.
  await page.waitForSelector("#view h2", { timeout: 20000 });
  return page;
}

// Presses BUTTON after typing TEXT (when given) and waits for the view's
// answer: the button is enabled again once the call is done.
async function press(page, button, text) {
  if (text !== undefined) {
    await page.fill("#view input", text);
  }
  const before = calls().length;
  await page.click(`#vorlune-${button}`);
  await page.waitForFunction((id) => !document.getElementById(id).disabled &&
    !document.querySelector("#maincontent > .alert-message h4")?.textContent.startsWith("Asking"),
  `vorlune-${button}`, { timeout: 10000 });
  return { ...(await readView(page)), calls: calls().slice(before) };
}

// LuCI's pages have no h1 (the theme's brand is a link, each view's title
// an h2, as this one's), so axe's best practice of one is left out.
async function audit(page, name) {
  const found = [];
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    // The notification fades in: read and photographed once it is there (a
    // fade the theme cancels counts as done).
    await page.evaluate(() => Promise.all(document.getAnimations().map((animation) => animation.finished.catch(() => null))));
    if (!(await page.evaluate(() => typeof window.axe === "object"))) {
      await page.evaluate(AXE);
    }
    const violations = await page.evaluate(async () =>
      (await window.axe.run(document, { resultTypes: ["violations"],
                                        rules: { "page-has-heading-one": { enabled: false } } })).violations
        .map((v) => `${v.id} (${v.nodes.map((n) => n.target.join(" ")).join(", ")})`));
    found.push(...violations.map((v) => `${scheme}: ${v}`));
    await page.screenshot({ path: path.join(settings.shots, `${name}-${scheme}.png`), fullPage: true });
  }
  await page.emulateMedia({ colorScheme: "light" });
  same(`axe: no violation ${name.replaceAll("-", " ")}, light and dark`, found.join("; "), "");
}

// The ordinary course of a login that may find: the first find, busy,
// stop, a find until stopped and its stop. Each press makes exactly the
// device calls named.
const COURSE = [
  { name: "find for 30 s", button: "find", text: "30", says: "The device is finding for 30 s.",
    detail: "Press Stop to end it sooner.", calls: ["find 30"], shot: "found" },
  { name: "find while one runs", button: "find", text: "30",
    says: "The device is already finding: someone else started a find.",
    detail: "Press Stop to end it, then Find to start a new one.", calls: ["find 30"], shot: "busy" },
  { name: "stop", button: "stop", says: "The device has stopped finding.", detail: "Press Find to start again.",
    calls: ["stop"], shot: "stopped" },
  { name: "find until stopped", button: "find", text: "", says: "The device is finding until you stop it.",
    detail: "Press Stop to end it.", calls: ["find 0"] },
  { name: "stop the endless find", button: "stop", says: "The device has stopped finding.", calls: ["stop"] },
];

async function course(page, login, full) {
  const loaded = await readView(page);
  same(`${login}: the view renders with the page's sentences and the versions`,
       [loaded.heading, loaded.versions, loaded.buttons, loaded.notes],
       ["Find the device", "1.1", ["Find", "Stop"], []]);
  if (full) {
    same(`${login}: the purpose as the page says it`,
         await page.evaluate(() => document.querySelector("#view .cbi-map-descr")?.textContent),
         "Find makes the device draw attention to itself, so that you can tell where it is; Stop ends that.");
    await audit(page, "loaded");
  }
  for (const row of COURSE) {
    const state = await press(page, row.button, row.text);
    same(`${login}: ${row.name}: the view says so`, [state.notes, state.detail ?? null].slice(0, row.detail ? 2 : 1),
         [[row.says], row.detail].slice(0, row.detail ? 2 : 1));
    same(`${login}: ${row.name}: the device calls`, state.calls, row.calls);
    if (full && row.shot) {
      await audit(page, row.shot);
    }
  }
  // Durations the device would refuse are refused next to the field:
  // nothing sent, the field marked.
  for (const text of full ? ["0", "3601", "2.5"] : ["0"]) {
    const state = await press(page, "find", text);
    same(`${login}: "${text}" refused next to the field, nothing sent`,
         [state.notes, state.fieldError, state.invalid, state.calls],
         [["Nothing was sent: the duration is not valid."], NOT_A_DURATION(text), "true", []]);
    if (full && text === "3601") {
      await audit(page, "refused-duration");
    }
  }
  // Enter in the field presses Find; the field's message goes once the
  // duration is good.
  await page.fill("#view input", "5");
  const before = calls().length;
  await page.press("#view input", "Enter");
  await page.waitForFunction(() => document.querySelector("#maincontent > .alert-message h4")?.textContent
    .startsWith("The device is finding"), null, { timeout: 10000 });
  const entered = await readView(page);
  same(`${login}: Enter in the field finds for its duration`,
       [entered.notes, entered.fieldError, calls().slice(before)], [["The device is finding for 5 s."], null, ["find 5"]]);
  await press(page, "stop");
}

const browser = await launchChromium(settings.playwright);
try {
  const context = await browser.newContext({ viewport: { width: 1024, height: 700 } });
  for (const [login, full] of [["root", true], ["finder", false]]) {
    try {
      const page = await open(context, login);
      await course(page, login, full);
      same(`${login}: console free of errors and warnings`, page.problems.join("; "), "");
      await page.close();
    } catch (error) {
      check(`${login}: the view could be driven to the end`, false, error.stack);
    }
  }

  // Read access only: the versions, the buttons disabled, nothing sent.
  try {
    const before = calls().length;
    const page = await open(context, "reader");
    const state = await readView(page);
    same("reader: versions shown, Find and Stop disabled, told why",
         [state.versions, state.buttons, /not find or stop/.test(state.warning ?? "")],
         ["1.1", ["Find (disabled)", "Stop (disabled)"], true]);
    await audit(page, "read-only");
    same("reader: no device call", calls().slice(before), []);
    same("reader: console free of errors and warnings", page.problems.join("; "), "");
    await page.close();
  } catch (error) {
    check("reader: the view could be driven to the end", false, error.stack);
  }

  // A LuCI login without the app's group: told so, no control to press,
  // and a call of its own through LuCI's rpc refused by rpcd.
  try {
    const before = calls().length;
    const page = await open(context, "luci");
    const state = await readView(page);
    same("without the app's group: told so, no control", [state.warning, state.buttons, state.versions],
         ["This login may not find the device. Its rpcd login lacks the access group luci-app-vorlune. " +
          "Ask the device's administrator for it.", [], null]);
    await audit(page, "denied");
    const own = await page.evaluate(() => L.require("rpc").then((rpc) => Promise.all(["find", "stop"].map((method) =>
      rpc.declare({ object: "vorlune", method, params: ["apiVersion", "duration"] })("1.1", 30)
        .then((answer) => `answered ${JSON.stringify(answer)}`, (error) => error.message)))));
    check("without the app's group: find and stop of its own refused by rpcd",
          own.every((said) => /Access denied/.test(said)), JSON.stringify(own));
    same("without the app's group: no device call", calls().slice(before), []);
    same("without the app's group: console free of errors and warnings", page.problems.join("; "), "");
    await page.close();
  } catch (error) {
    check("without the app's group: the view could be driven to the end", false, error.stack);
  }
  await context.close();
} finally {
  await browser.close();
}
printChecks();
