// SPDX-License-Identifier: MIT
// Drives the page in headless Chromium as its user would, by mouse and by
// keyboard. The browser talks to a small proxy in front of the served
// program, which can hold an answer back, pass it to another server (one
// whose device fails, one whose CGI breaks and answers 500) or drop the
// connection. On the first server every state of the page is checked,
// photographed and checked with axe-core (light and dark, 320 and 1024 px
// wide), with a second tab and a reload; on the others, its ordinary course,
// straight from the server. Each press must send exactly one request, leave
// the focus where it was and change the live region once per change of
// state; the console must stay free of errors, Content-Security-Policy
// reports included.
// Usage: node page_test.mjs SETTINGS_JSON
// SETTINGS_JSON: {"playwright": DIR, "shots": DIR, "servers": [{"name": NAME,
//   "upstreams": {"device": URL, "failing": URL, "broken": URL, "not_json": URL}},
//   ...]}; the servers after the first need only "device".
// Prints {"checks": [[NAME, PROBLEM or null], ...]} as its last line.
import { readFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { check, giveUpAfter, printChecks } from "./checks.mjs";
import { launchChromium } from "./chromium.mjs";

const settings = JSON.parse(process.argv[2]);
const CSP = "default-src 'self'";
const ENDPOINT = "/cgi-bin/vorlune.cgi";
const NOT_DEVICE = "This is a fault of the web server in front of the device, not an answer of the device.";
const MAY_FIND = "The find may or may not have started";
const MAY_STOP = "The device may still be finding";
const TRY_SERVER = "Try again; if it keeps failing, the web server's settings need looking at.";
const AXE = readFileSync(path.join(settings.playwright, "node_modules", "axe-core", "axe.min.js"), "utf8");

// The remembered find's line: "Started from this browser at HH:MM for ASKED; LEFT left."
const startedFor = (asked, left) => new RegExp(`^Started from this browser at \\d\\d:\\d\\d for ${asked}; ${left} left\\.$`);
const UNTIL_STOPPED = /^Started from this browser at \d\d:\d\d, to run until stopped\.$/;
// The API's codes and the server's statuses stay in the folded answer, out
// of the sentences the page says.
const CODES = /Error \d|HTTP \d|\b\d{3,4}\b/;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The proxy: the page and every request go to the device's server unless
// `proxy.route` names another; it adds the CSP header when the server sent none.
function startProxy(upstreams) {
  const proxy = { route: "device", gate: null, drop: false, hang: false, posts: [], serverCsp: null };
  proxy.server = http.createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", async () => {
      const body = Buffer.concat(chunks);
      let target = new URL(upstreams.device);
      if (request.method === "POST" && request.url === ENDPOINT) {
        proxy.posts.push(body.toString());
        if (proxy.drop) {
          request.socket.destroy();
          return;
        }
        if (proxy.hang) {  // held until the proxy closes
          return;
        }
        await proxy.gate;  // a request held back until the test opens the gate
        target = new URL(upstreams[proxy.route]);
      }
      // The server sees the request as if the browser had sent it to it.
      const headers = { ...request.headers, host: target.host };
      if (headers.origin) {
        headers.origin = target.origin;
      }
      // BusyBox httpd passes the program's header lines on as written, ended
      // by a bare newline; browsers take that, Node's strict parser does not.
      const forward = http.request({ host: target.hostname, port: target.port, method: request.method,
                                     path: request.url, headers, insecureHTTPParser: true }, (answer) => {
        const answerHeaders = { ...answer.headers };
        if (request.url === "/") {
          proxy.serverCsp = answerHeaders["content-security-policy"] ?? "";
        }
        answerHeaders["content-security-policy"] ??= CSP;
        response.writeHead(answer.statusCode, answer.statusMessage, answerHeaders);
        answer.pipe(response);
      });
      forward.on("error", (error) => {
        response.writeHead(502, { "content-type": "text/plain" });
        response.end(`proxy: ${error.message}`);
      });
      forward.end(body);
    });
  });
  return new Promise((resolve) => proxy.server.listen(0, "127.0.0.1", () => {
    proxy.url = `http://127.0.0.1:${proxy.server.address().port}/`;
    resolve(proxy);
  }));
}

giveUpAfter(240);
const same = (name, got, want) => check(name, got === want, `got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
// WANT a string, a RegExp, or null for nothing shown.
function like(name, got, want) {
  if (want instanceof RegExp) {
    check(name, want.test(got ?? ""), JSON.stringify(got));
  } else {
    same(name, got, want);
  }
}

// What the page shows; the spaces that keep a time on one line read as
// spaces.
function readState(page) {
  return page.evaluate(() => {
    const shown = (id) => {
      const element = document.getElementById(id);
      return !element || element.hidden || element.closest("[hidden]") ? null
        : element.textContent.replaceAll("\u00a0", " ");
    };
    return {
      kind: document.getElementById("answer")?.className,
      summary: shown("summary"),
      detail: shown("detail"),
      countdown: shown("countdown"),
      raw: shown("raw"),
      rawOpen: document.getElementById("raw-answer")?.open,
      fieldError: shown("duration-error"),
      value: document.getElementById("duration")?.value,
      invalid: document.getElementById("duration")?.getAttribute("aria-invalid"),
      disabled: [...document.querySelectorAll("button")].map((button) => button.disabled),
      ariaDisabled: [...document.querySelectorAll("button")].map((button) => button.getAttribute("aria-disabled")),
      focus: document.activeElement?.id || document.activeElement?.tagName,
    };
  });
}

// The live region's changes since the last call: a screen reader speaks
// each change of its text once.
const heard = (page) => page.evaluate(() => window.heard.splice(0));
function listen() {
  window.heard = [];
  document.addEventListener("DOMContentLoaded", () => {
    const region = document.getElementById("status");
    if (!region) {
      return;
    }
    new MutationObserver(() => window.heard.push(region.textContent.replace(/\s+/g, " ").trim()))
      .observe(region, { subtree: true, childList: true, characterData: true });
  });
}

// Types as a person would, key by key, into the emptied field.
async function type(page, text) {
  await page.fill("#duration", "");
  await page.locator("#duration").pressSequentially(text);
}

// Presses BUTTON: by mouse, by Enter or Space after tabbing to it from the
// field, or (Find) by Enter in the field.
async function press(page, button, how = "mouse") {
  if (how === "mouse") {
    await page.click(`#${button}`);
  } else if (how === "field") {
    await page.press("#duration", "Enter");
  } else {
    await page.focus("#duration");
    for (let tabs = button === "find" ? 1 : 2; tabs > 0; tabs--) {
      await page.keyboard.press("Tab");
    }
    await page.keyboard.press(how === "space" ? "Space" : "Enter");
  }
}

const answered = (page) => page.waitForFunction(
  () => !document.getElementById("answer")?.classList.contains("sending"), null, { timeout: 10000 });

// Presses BUTTON (after typing TEXT into the field, when given) and returns the
// page's state once the answer is shown, with the requests that left and what
// the live region said.
async function act(page, proxy, { text, button, how }) {
  if (text !== undefined) {
    await type(page, text);
  }
  await heard(page);
  const before = proxy.posts.length;
  await press(page, button, how);
  await answered(page);
  return { ...(await readState(page)), posts: proxy.posts.slice(before), heard: await heard(page) };
}

// Where the focus must be after pressing BUTTON in the way HOW.
const focusAfter = (button, how) => (how === "field" ? "duration" : button);

async function shoot(page, name) {
  await page.screenshot({ path: path.join(settings.shots, `${name}.png`), fullPage: true });
}

// axe-core in every width and colour scheme, with the violations it finds;
// the field's line must hold both buttons at 320 px, and the controls' edges
// stand out at least 3:1 in both schemes.
const LAYOUTS = [["light", 320], ["light", 1024], ["dark", 320], ["dark", 1024]];
async function audit(page, state, shots = []) {
  const size = page.viewportSize();
  const found = [];
  const lines = [];
  const edges = [];
  for (const [scheme, width] of LAYOUTS) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.setViewportSize({ width, height: 700 });
    if (!(await page.evaluate(() => typeof window.axe === "object"))) {
      await page.evaluate(AXE);
    }
    const violations = await runAxe(page);
    found.push(...violations.map((v) => `${scheme} ${width} px: ${v}`));
    const row = await page.evaluate(() => {
      const boxes = ["duration", "find", "stop"].map((id) => document.getElementById(id)?.getBoundingClientRect());
      return boxes.some((box) => !box || box.height === 0) ? null
        : { tops: boxes.map((box) => Math.round(box.top)), right: Math.max(...boxes.map((box) => box.right)) };
    });
    if (row && (new Set(row.tops).size !== 1 || row.right > width)) {
      lines.push(`${scheme} ${width} px: ${JSON.stringify(row)}`);
    }
    edges.push(...(await page.evaluate(contrastOfEdges)).filter(([, ratio]) => ratio < 3)
      .map(([what, ratio]) => `${scheme}: ${what} ${ratio.toFixed(2)}:1`));
    if (shots.includes(`${scheme}-${width}`)) {
      await shoot(page, `${state.replaceAll(" ", "-")}-${scheme}-${width}`);
    }
  }
  await page.emulateMedia({ colorScheme: "light" });
  await page.setViewportSize(size);
  same(`axe: no violation ${state}, light and dark, 320 and 1024 px`, found.join("; "), "");
  same(`${state}: the field and both buttons on one line at 320 and 1024 px`, lines.join("; "), "");
  same(`${state}: controls' edges at least 3:1 against the page`, edges.join("; "), "");
}

// axe-core's violations on PAGE. axe waits on timers, and the page's clock
// is stopped: it is moved on a millisecond at a time until axe is done.
async function runAxe(page) {
  let violations = null;
  const run = page.evaluate(async () =>
    (await window.axe.run(document, { resultTypes: ["violations"] })).violations
      .map((v) => `${v.id} (${v.nodes.map((n) => n.target.join(" ")).join(", ")})`))
    .then((found) => { violations = found; });
  for (let ms = 0; violations === null && ms < 2000; ms++) {
    await Promise.race([run, page.clock.runFor(1)]);
  }
  await run;
  return violations;
}

// [what, contrast ratio] of the field's and the buttons' edges against the page.
function contrastOfEdges() {
  const rgb = (text) => text.match(/[\d.]+/g).slice(0, 3).map(Number);
  const luminance = (colour) => {
    const [r, g, b] = rgb(colour).map((c) => c / 255).map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (light + 0.05) / (dark + 0.05);
  };
  const page = getComputedStyle(document.body).backgroundColor;
  return ["duration", "find", "stop"].map((id) => [id, ratio(getComputedStyle(document.getElementById(id)).borderTopColor, page)]);
}

// After the first find, one row each: what is typed, the button and how it
// is pressed, where the proxy sends the request, what the page must show and
// say then, and what a second tab of the same origin shows.
const ROWS = [
  { name: "find while one runs", text: "30", button: "find", how: "enter",
    summary: "The device is still finding from your earlier Find, for 20 s more.",
    detail: "Press Stop to end it, then Find to start a new one.", countdown: startedFor("30 s", "20 s"),
    raw: /"code": 2201/, other: { heard: 0, countdown: startedFor("30 s", "20 s") }, shot: "busy", audit: true },
  { name: "stop", button: "stop", how: "space", summary: "The device has stopped finding.",
    detail: "Press Find to start again.", countdown: null, other: { heard: 1, countdown: null }, shot: "stopped",
    audit: true },
  { name: "a wrong duration after a stop", text: "0", button: "find", how: "mouse", requests: 0, focus: "duration",
    summary: "Nothing was sent: the duration is not valid.",
    detail: "Correct it as the message under the field says, then press Find again.", countdown: null, raw: null,
    fieldError: "“0” is not a duration: enter a whole number of seconds from 1 to 3600, or leave the field empty to run until stopped.",
    other: { heard: 0 }, shot: "invalid-after-stop", audit: true },
  { name: "find without a duration", text: "", button: "find", how: "field",
    summary: "The device is finding until you stop it.", detail: "Press Stop to end it.",
    countdown: UNTIL_STOPPED, sent: { apiVersion: "1.1", method: "find" },
    other: { heard: 1, countdown: UNTIL_STOPPED, summary: "Another tab of this browser started a find that runs until stopped." },
    shot: "until-stopped" },
  { name: "busy while an endless find runs", text: "", button: "find", how: "mouse",
    summary: "The device is still finding from your earlier Find, which runs until stopped.",
    detail: "Press Stop to end it, then Find to start a new one.", countdown: UNTIL_STOPPED, other: { heard: 0 } },
  { name: "stop after an endless find", button: "stop", how: "mouse", summary: "The device has stopped finding.",
    countdown: null, sent: { apiVersion: "1.1", method: "stop" },
    other: { heard: 1, countdown: null, summary: "Another tab of this browser stopped the find." } },
  { name: "short find", text: " 2 ", button: "find", how: "space", summary: "The device is finding for 2 s.",
    detail: "Press Stop to end it sooner.",
    countdown: startedFor("2 s", "2 s"), other: { heard: 1, countdown: startedFor("2 s", "2 s") },
    forward: 3000, after: { summary: "The find has ended: its 2 s are up.", countdown: null, heard: 1 },
    shot: "time-up", audit: true },
  { name: "stop after the time passed", button: "stop", how: "enter", summary: "The device has stopped finding.",
    countdown: null, other: { heard: 0, summary: "The find has ended: its 2 s are up." } },
  { name: "a minute and a half", text: "90", button: "find", how: "field",
    summary: "The device is finding for 1 min 30 s.", countdown: startedFor("1 min 30 s", "1 min 30 s"),
    other: { heard: 1, summary: "Another tab of this browser started a find for 1 min 30 s." } },
  { name: "stop after a minute and a half", button: "stop", how: "mouse", summary: "The device has stopped finding.",
    countdown: null, other: { heard: 1 } },
  { name: "a minute", text: "60", button: "find", how: "field",
    summary: "The device is finding for 60 s.", countdown: startedFor("60 s", "60 s"), other: { heard: 1 } },
  { name: "stop after a minute", button: "stop", how: "mouse", summary: "The device has stopped finding.",
    countdown: null, other: { heard: 1 } },
  { name: "the device fails", text: "30", button: "find", how: "mouse", route: "failing",
    summary: "The device did not carry out the find.",
    detail: "Try again. If it fails again, the device's answer below says why.", countdown: null,
    raw: /"code": 1100/, shot: "device-error", audit: true },
  { name: "the server answers 500", button: "stop", how: "enter", route: "broken",
    summary: "The web server in front of the device failed the stop.", detail: `${NOT_DEVICE} ${MAY_STOP}. ${TRY_SERVER}`,
    raw: /^HTTP 500 Internal Server Error\n\n[\s\S]*<title>500 Internal Server Error<\/title>/, loadFailure: true,
    shot: "http-500", audit: true },
  { name: "the server answers a page, not JSON", button: "find", how: "field", route: "not_json", text: "30",
    summary: "The web server in front of the device answered the find with something that is not the device's answer.",
    detail: `${NOT_DEVICE} ${MAY_FIND}. ${TRY_SERVER}`, raw: /It works!/, focus: "duration" },
  { name: "the connection drops at a find", text: "30", button: "find", how: "mouse", drop: true, loadFailure: true,
    summary: "The find got no answer: the connection to the device failed.",
    detail: `${MAY_FIND}: the request or its answer did not get through. Check the connection to the device and try again.`,
    raw: null, shot: "network-failure", audit: true },
  { name: "the connection drops at a stop", button: "stop", how: "space", drop: true, loadFailure: true,
    summary: "The stop got no answer: the connection to the device failed.",
    detail: `${MAY_STOP}: the request or its answer did not get through. Check the connection to the device and try again.` },
];

// On the servers other than the first, the page's ordinary course only.
const ORDINARY = ROWS.filter((row) => ["find while one runs", "stop"].includes(row.name));

// Runs ROWS, checking what each must show, send and say, and what OTHER (a
// second tab of the same origin, or null) shows. PREFIX names the server in
// the checks' names, when it is not the first.
async function runRows(page, proxy, watch, rows, prefix, other = null) {
  for (const row of rows) {
    proxy.route = row.route ?? "device";
    proxy.drop = Boolean(row.drop);
    watch.expectLoadFailure = Boolean(row.loadFailure);
    if (other) {
      await heard(other);
    }
    const state = await act(page, proxy, row);
    watch.expectLoadFailure = false;
    const name = `${prefix}${row.name} (${row.how})`;
    for (const member of ["summary", "detail", "countdown", "raw", "fieldError"]) {
      if (row[member] !== undefined) {
        like(`${name}: ${member}`, state[member], row[member]);
      }
    }
    check(`${name}: no code in what the page says`, !CODES.test(`${state.summary} ${state.detail ?? ""}`),
          `${state.summary} ${state.detail ?? ""}`);
    same(`${name}: focus stays on what was pressed`, state.focus, row.focus ?? focusAfter(row.button, row.how));
    const requests = row.requests ?? 1;
    same(`${name}: the live region changes once for each change of state`, state.heard.length, requests ? 2 : 1);
    if (!row.drop) {  // the network may retry a dropped request on its own
      same(`${name}: ${requests} request(s)`, state.posts.length, requests);
    }
    if (row.sent) {
      same(`${name}: request sent`, state.posts[0], JSON.stringify(row.sent));
    }
    if (other && row.other) {
      // The storage event reaches the other tab; where none should, it is
      // given the time one would take.
      await other.waitForFunction((count) => window.heard.length >= count, row.other.heard || 1,
                                  { timeout: row.other.heard ? 5000 : 300 }).catch(() => {});
      const seen = await readState(other);
      same(`${name}: the other tab's live region changes ${row.other.heard} time(s)`, (await heard(other)).length,
           row.other.heard);
      for (const member of ["countdown", "summary"]) {
        if (row.other[member] !== undefined) {
          like(`${name}: the other tab's ${member}`, seen[member], row.other[member]);
        }
      }
    }
    if (row.forward) {
      await heard(page);
      await page.clock.fastForward(row.forward);
      const after = await readState(page);
      same(`${name}: when the time is up, the live region says so once`, (await heard(page)).length, row.after.heard);
      same(`${name}: when the time is up: summary`, after.summary, row.after.summary);
      same(`${name}: when the time is up: nothing remembered`, after.countdown, row.after.countdown);
    }
    if (row.shot && !prefix) {
      await shoot(page, row.shot);
    }
    if (row.audit && !prefix) {
      await audit(page, `when ${row.shot.replaceAll("-", " ")}`);
    }
  }
  proxy.route = "device";
  proxy.drop = false;
}

// Opens the page through the proxy, in CONTEXT (a new one when none), with
// its console, failed loads and Content-Security-Policy reports gathered in
// WATCH.
async function openPage(browser, proxy, watch, context = null) {
  const fresh = !context;
  context ??= await browser.newContext({ viewport: { width: 720, height: 420 } });
  const page = await context.newPage();
  page.on("console", (message) => {
    if (message.type() !== "error" && message.type() !== "warning") {
      return;
    }
    // The browser itself reports a failed request; only there is it expected.
    if (!(watch.expectLoadFailure && /^Failed to load resource/.test(message.text()))) {
      watch.console.push(`${message.type()}: ${message.text()}`);
    }
  });
  page.on("pageerror", (error) => watch.console.push(`uncaught: ${error.message}`));
  if (!proxy.server) {  // straight to the server: the browser counts the requests
    page.on("request", (request) => {
      if (request.method() === "POST" && request.url().endsWith(ENDPOINT)) {
        proxy.posts.push(request.postData());
      }
    });
  }
  page.on("response", (response) => {
    if (response.status() >= 400 && !response.url().endsWith(ENDPOINT)) {
      watch.failedLoads.push(`${response.status()} ${response.url()}`);
    }
  });
  if (fresh) {  // for every tab of the context
    await context.addInitScript(() => {
      window.cspViolations = [];
      document.addEventListener("securitypolicyviolation",
        (event) => window.cspViolations.push(`${event.violatedDirective} ${event.blockedURI}`));
    });
    await context.addInitScript(listen);
    // The countdown is read against the page's clock, which the test moves on.
    await page.clock.install();
  }
  const response = await page.goto(proxy.url);
  proxy.serverCsp ??= response.headers()["content-security-policy"] ?? "";
  if (fresh) {
    await page.clock.pauseAt(Date.now() + 1000);
  }
  return page;
}

async function checkLoad(page, proxy, prefix) {
  // Loading: the page's own files under the CSP, its icon, nothing refused.
  const icon = await page.evaluate(async () => {
    const link = document.querySelector("link[rel=icon]");
    if (!link) {
      return { status: "no icon named" };
    }
    const response = await fetch(link.href);
    return { status: response.status, type: response.headers.get("content-type") };
  });
  check(`${prefix}the icon is served as SVG`, icon.status === 200 && /^image\/svg\+xml/.test(icon.type ?? ""),
        JSON.stringify(icon));
  const loaded = await readState(page);
  same(`${prefix}before any request`, loaded.summary, "Nothing sent to the device yet.");
  const named = `Find the device at ${new URL(proxy.url).host}`;
  same(`${prefix}the heading names the device by its address`,
       await page.evaluate(() => document.querySelector("h1").textContent), named);
  same(`${prefix}so does the title`, await page.title(), named);
  same(`${prefix}the field starts valid`, loaded.fieldError, null);
  same(`${prefix}the page's stylesheet applies under the CSP`,
       await page.evaluate(() => {
         const main = document.querySelector("main");
         return main && getComputedStyle(main).maxWidth;
       }), "576px");
  console.log(`(${prefix}the server sends ${proxy.serverCsp ? `the CSP "${proxy.serverCsp}"` :
                                         proxy.server ? "no CSP; the proxy adds it" : "no CSP"})`);
}

// The first server's course: every state of the page.
async function fullCourse(browser, page, proxy, watch) {
  await shoot(page, "loaded");
  await audit(page, "when loaded", ["dark-1024", "light-320"]);
  // Durations the page refuses next to the field, sending nothing: the
  // status says nothing was sent, once. The last row goes by the Enter key,
  // which submits the form like Find does.
  for (const [index, [text, key]] of [["1e"], ["0"], ["3601"], ["-5"], ["2.5"], ["30s"], ["1 000"], ["0x10", "Enter"]].entries()) {
    await type(page, text);
    await heard(page);
    const before = proxy.posts.length;
    if (key) {
      await page.press("#duration", key);
    } else {
      await page.click("#find");
    }
    await sleep(100);
    const state = await readState(page);
    const said = await heard(page);
    check(`"${text}" is refused next to the field, nothing sent, the field focused`,
          state.fieldError?.includes(`“${text}” is not a duration`) && state.invalid === "true" &&
          state.summary === "Nothing was sent: the duration is not valid." && proxy.posts.length === before &&
          state.focus === "duration",
          JSON.stringify({ ...state, sent: proxy.posts.length - before }));
    same(`"${text}": the live region changes ${index === 0 ? "once" : "not again"}`, said.length, index === 0 ? 1 : 0);
    if (text === "1e") {
      await shoot(page, "invalid-duration");
      await audit(page, "with a wrong duration", ["dark-320"]);
    }
  }

  // Sending: with the answer held back, the buttons stay reachable and say
  // they are busy; a double click sends one find, and a Stop pressed by
  // keyboard meanwhile sends nothing and keeps the focus.
  let release;
  proxy.gate = new Promise((resolve) => { release = resolve; });
  await type(page, "30");
  await heard(page);
  const before = proxy.posts.length;
  await page.dblclick("#find");
  await sleep(300);
  const sending = await readState(page);
  check("while sending: Sending…, both buttons enabled but marked busy, field error gone, focus on Find",
        sending.summary === "Asking the device to start finding…" && sending.kind === "sending" &&
        sending.disabled.join() === "false,false" && sending.ariaDisabled.join() === "true,true" &&
        sending.fieldError === null && sending.focus === "find", JSON.stringify(sending));
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await shoot(page, "sending");
  await audit(page, "while sending", ["dark-320"]);
  same("still sending after the audit", (await readState(page)).summary, "Asking the device to start finding…");
  release();
  proxy.gate = null;
  await answered(page);
  const started = { ...(await readState(page)), posts: proxy.posts.slice(before), heard: await heard(page) };
  same("a double click and a Stop pressed while sending send one request", started.posts.length, 1);
  same("the request carries the duration", started.posts[0],
       JSON.stringify({ apiVersion: "1.1", method: "find", params: { duration: 30 } }));
  same("find answered", started.summary, "The device is finding for 30 s.");
  same("while sending and once answered, the live region changes twice",
       started.heard.join(" | "),
       "Asking the device to start finding… | The device is finding for 30 s. Press Stop to end it sooner.");
  same("the focus stays on Stop, where the keyboard took it", started.focus, "stop");
  const at = await page.evaluate(() => {
    const now = new Date();
    return `${String(now.getHours()).padStart(2, "0")}:${String(now.getMinutes()).padStart(2, "0")}`;
  });
  same("the find remembered with its start and the time left", started.countdown,
       `Started from this browser at ${at} for 30 s; 30 s left.`);
  same("buttons no longer busy", started.ariaDisabled.join(), "false,false");
  same("the raw answer folded away", started.rawOpen, false);
  await shoot(page, "find-started");
  await audit(page, "when a find started", ["dark-1024", "light-320", "dark-320"]);
  await page.click("#raw-answer summary");
  same("the raw answer shown when asked", (await readState(page)).raw,
       '{"apiVersion": "1.1", "method": "find", "data": {}}\n');
  await shoot(page, "answer-open");
  await audit(page, "with the answer open");

  await heard(page);
  await page.clock.fastForward(10_000);
  const counted = await readState(page);
  like("countdown after 10 s", counted.countdown, startedFor("30 s", "20 s"));
  same("the countdown stays out of the live region", (await heard(page)).length, 0);

  // A reload, and a second tab, show the find this browser started.
  await page.reload();
  const reloaded = await readState(page);
  like("after a reload: the find remembered", reloaded.countdown, startedFor("30 s", "20 s"));
  same("after a reload: what is known", reloaded.summary, "The find you started from this browser should still be running.");
  same("after a reload: the field shows the find's duration", reloaded.value, "30");
  await shoot(page, "reloaded");
  await audit(page, "after a reload");
  const other = await openPage(browser, proxy, watch, page.context());
  const second = await readState(other);
  like("a second tab: the find remembered", second.countdown, startedFor("30 s", "20 s"));
  same("a second tab: what is known", second.summary, "The find you started from this browser should still be running.");
  same("a second tab: the field shows the find's duration", second.value, "30");
  await shoot(other, "second-tab");

  await runRows(page, proxy, watch, ROWS, "", other);
  await other.close();

  // A server that never answers: the page gives up after 20 s on its clock.
  proxy.hang = true;
  await page.click("#find");
  await sleep(300);
  same("while no answer comes: still sending", (await readState(page)).summary, "Asking the device to start finding…");
  await page.clock.fastForward(20_000);
  await answered(page);
  proxy.hang = false;
  const gaveUp = await readState(page);
  same("no answer within 20 s: said so", gaveUp.summary, "The find got no answer within 20 s.");
  check("no answer within 20 s: the find may have started, buttons no longer busy",
        gaveUp.detail?.startsWith(`${MAY_FIND}: the device's web server or the network did not answer.`) &&
        gaveUp.ariaDisabled.join() === "false,false", JSON.stringify(gaveUp));
  await shoot(page, "no-answer");
  await audit(page, "with no answer", ["light-320", "dark-320"]);
  await page.setViewportSize({ width: 360, height: 640 });  // a phone at the device
  await shoot(page, "narrow");
}

// The page's ordinary course on a server: the first find, busy, stop.
async function ordinaryCourse(page, proxy, watch, prefix) {
  const state = await act(page, proxy, { text: "30", button: "find", how: "enter" });
  same(`${prefix}find answered`, state.summary, "The device is finding for 30 s.");
  like(`${prefix}the find remembered`, state.countdown, startedFor("30 s", "30 s"));
  same(`${prefix}focus stays on Find`, state.focus, "find");
  await page.clock.fastForward(10_000);
  await runRows(page, proxy, watch, ORDINARY, prefix);
}

const browser = await launchChromium(settings.playwright);
try {
  for (const [index, server] of settings.servers.entries()) {
    const prefix = index === 0 ? "" : `${server.name}: `;
    // The first server through the proxy; the others as they answer.
    const proxy = index === 0 ? await startProxy(server.upstreams)
                              : { url: server.upstreams.device, posts: [], server: null, serverCsp: null };
    const watch = { console: [], failedLoads: [], expectLoadFailure: false };
    try {
      const page = await openPage(browser, proxy, watch);
      await checkLoad(page, proxy, prefix);
      if (index === 0) {
        await fullCourse(browser, page, proxy, watch);
      } else {
        await ordinaryCourse(page, proxy, watch, prefix);
      }
      const violations = await page.evaluate(() => window.cspViolations);
      same(`${prefix}no Content-Security-Policy violation`, violations.join("; "), "");
      await page.context().close();
    } catch (error) {
      check(`${prefix}the page could be driven to the end`, false, error.stack);
    } finally {
      proxy.server?.closeAllConnections();
      proxy.server?.close();
    }
    same(`${prefix}no failed load of the page's files`, watch.failedLoads.join("; "), "");
    same(`${prefix}console free of errors and warnings`, watch.console.join("; "), "");
  }
} finally {
  await browser.close();
}
printChecks();
