// SPDX-License-Identifier: MIT
// Drives the page in headless Chromium as its user would. The browser talks
// to a small proxy in front of the served program, which can slow an answer
// down, pass it to another server (one whose device fails, one whose CGI
// breaks and answers 500) or drop the connection. On the first server every
// state of the page is checked and photographed; on the others, its ordinary
// course, straight from the server. Each click must send exactly one request, and the console must stay
// free of errors, Content-Security-Policy reports included.
// Usage: node page_test.mjs SETTINGS_JSON
// SETTINGS_JSON: {"playwright": DIR, "shots": DIR, "servers": [{"name": NAME,
//   "upstreams": {"device": URL, "failing": URL, "broken": URL, "not_json": URL}},
//   ...]}; the servers after the first need only "device".
// Prints {"checks": [[NAME, PROBLEM or null], ...]} as its last line.
import http from "node:http";
import path from "node:path";
import { launchChromium } from "./chromium.mjs";

const settings = JSON.parse(process.argv[2]);
const CSP = "default-src 'self'";
const ENDPOINT = "/cgi-bin/vorlune.cgi";
const NOT_DEVICE = "This is a fault of the web server in front of the device, not an answer of the device.";

const timeLeft = (asked, left) => `Time left of the requested ${asked}: ${left} (counted by this page)`;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The proxy: the page and every request go to the device's server unless
// `proxy.route` names another; it adds the CSP header when the server sent none.
function startProxy(upstreams) {
  const proxy = { route: "device", delayMs: 0, drop: false, hang: false, posts: [], serverCsp: null };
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
        await sleep(proxy.delayMs);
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

// [name, problem or null] of each check, for page_test.py to count.
const checks = [];
function check(name, ok, detail = "") {
  checks.push([name, ok ? null : detail || "failed"]);
}
const same = (name, got, want) => check(name, got === want, `got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);

function readState(page) {
  return page.evaluate(() => {
    const shown = (id) => {
      const element = document.getElementById(id);
      return !element || element.hidden ? null : element.textContent;
    };
    return {
      kind: document.getElementById("answer")?.className,
      summary: shown("summary"),
      detail: shown("detail"),
      countdown: shown("countdown"),
      raw: shown("raw"),
      fieldError: shown("duration-error"),
      invalid: document.getElementById("duration")?.getAttribute("aria-invalid"),
      disabled: [...document.querySelectorAll("button")].map((button) => button.disabled),
    };
  });
}

// Types as a person would, key by key, into the emptied field.
async function type(page, text) {
  await page.fill("#duration", "");
  await page.locator("#duration").pressSequentially(text);
}

const answered = (page) => page.waitForFunction(
  () => !document.getElementById("answer")?.classList.contains("sending"), null, { timeout: 10000 });

// Clicks BUTTON (after typing TEXT into the field, when given) and returns the
// page's state once the answer is shown, with the requests that left.
async function act(page, proxy, { text, button, clicks = 1 }) {
  if (text !== undefined) {
    await type(page, text);
  }
  const before = proxy.posts.length;
  await page.click(`#${button}`, { clickCount: clicks });
  await answered(page);
  return { ...(await readState(page)), posts: proxy.posts.slice(before) };
}

async function shoot(page, name) {
  await page.screenshot({ path: path.join(settings.shots, `${name}.png`), fullPage: true });
}

// After the first find, one row each: what is typed, the button, where the
// proxy sends the request, and what the page must show then.
const ROWS = [
  { name: "find while one runs", text: "30", button: "find", summary: "A find is already running. Stop ends it.",
    detail: "Error 2201: Service busy, failed execute 'find'", countdown: timeLeft("30 s", "20 s"),
    shot: "busy" },
  { name: "stop", button: "stop", summary: "Stop sent", detail: null, countdown: null, shot: "stopped" },
  { name: "find without a duration", text: "", button: "find", summary: "Find started until stopped",
    detail: null, countdown: null, sent: { apiVersion: "1.1", method: "find" } },
  { name: "stop after an endless find", button: "stop", summary: "Stop sent", countdown: null,
    sent: { apiVersion: "1.1", method: "stop" } },
  { name: "short find", text: " 2 ", button: "find", summary: "Find started for 2 s",
    countdown: timeLeft("2 s", "2 s"), forward: 3000, after: "The requested 2 s have passed." },
  { name: "stop after the time passed", button: "stop", summary: "Stop sent", countdown: null },
  { name: "the device fails", text: "30", button: "find", route: "failing",
    summary: "The find was not carried out.",
    detail: "Error 1100: Internal error, failed execute 'find': Input/output error", countdown: null,
    shot: "device-error" },
  { name: "the server answers 500", button: "stop", route: "broken",
    summary: "The web server failed: HTTP 500 Internal Server Error.", detail: NOT_DEVICE,
    raw: /<title>500 Internal Server Error<\/title>/, loadFailure: true, shot: "http-500" },
  { name: "the server answers a page, not JSON", button: "stop", route: "not_json",
    summary: "The web server answered HTTP 200 OK with something that is not the program's answer.",
    detail: NOT_DEVICE, raw: /It works!/ },
  { name: "the connection drops", text: "30", button: "find", drop: true, loadFailure: true,
    summary: "No answer: network failure.", detail: /did not get through.*\(Failed to fetch\)$/, shot: "network-failure" },
];

// On the servers other than the first, the page's ordinary course only.
const ORDINARY = ROWS.filter((row) => ["find while one runs", "stop"].includes(row.name));

// Runs ROWS, checking what each must show and send. PREFIX names the server
// in the checks' names, when it is not the first.
async function runRows(page, proxy, watch, rows, prefix) {
  for (const row of rows) {
    proxy.route = row.route ?? "device";
    proxy.drop = Boolean(row.drop);
    watch.expectLoadFailure = Boolean(row.loadFailure);
    const state = await act(page, proxy, row);
    watch.expectLoadFailure = false;
    for (const member of ["summary", "detail", "countdown", "raw"]) {
      if (row[member] instanceof RegExp) {
        check(`${prefix}${row.name}: ${member}`, row[member].test(state[member] ?? ""), JSON.stringify(state[member]));
      } else if (row[member] !== undefined) {
        same(`${prefix}${row.name}: ${member}`, state[member], row[member]);
      }
    }
    if (!row.drop) {  // the network may retry a dropped request on its own
      same(`${prefix}${row.name}: one request`, state.posts.length, 1);
    }
    if (row.sent) {
      same(`${prefix}${row.name}: request sent`, state.posts[0], JSON.stringify(row.sent));
    }
    if (row.forward) {
      await page.clock.fastForward(row.forward);
      same(`${prefix}${row.name}: countdown at its end`, (await readState(page)).countdown, row.after);
    }
    if (row.shot && !prefix) {
      await shoot(page, row.shot);
    }
  }
  proxy.route = "device";
  proxy.drop = false;
}

// Opens the page through the proxy, with its console, failed loads and
// Content-Security-Policy reports gathered in WATCH.
async function openPage(browser, proxy, watch) {
  const page = await browser.newPage({ viewport: { width: 720, height: 420 } });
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
  await page.addInitScript(() => {
    window.cspViolations = [];
    document.addEventListener("securitypolicyviolation",
      (event) => window.cspViolations.push(`${event.violatedDirective} ${event.blockedURI}`));
  });
  // The countdown is read against the page's clock, which the test moves on.
  await page.clock.install();
  const response = await page.goto(proxy.url);
  proxy.serverCsp ??= response.headers()["content-security-policy"] ?? "";
  await page.clock.pauseAt(Date.now() + 1000);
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
  same(`${prefix}before any request`, loaded.summary, "No request sent yet.");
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
async function fullCourse(page, proxy, watch) {
  // Durations the page refuses next to the field, sending nothing. The last
  // row goes by the Enter key, which submits the form like Find does.
  for (const [text, key] of [["1e"], ["0"], ["3601"], ["-5"], ["2.5"], ["30s"], ["1 000"], ["0x10", "Enter"]]) {
    await type(page, text);
    const before = proxy.posts.length;
    if (key) {
      await page.press("#duration", key);
    } else {
      await page.click("#find");
    }
    await sleep(100);
    const state = await readState(page);
    check(`"${text}" is refused next to the field, nothing sent`,
          state.fieldError?.includes(`“${text}” is not a duration`) && state.invalid === "true" &&
          state.summary === "No request sent yet." && proxy.posts.length === before,
          JSON.stringify({ ...state, sent: proxy.posts.length - before }));
    if (text === "1e") {
      await shoot(page, "invalid-duration");
    }
  }

  // Sending: with the answer held back, the buttons are disabled and say so;
  // a double click sends one find.
  proxy.delayMs = 1500;
  await type(page, "30");
  const before = proxy.posts.length;
  await page.dblclick("#find");
  await sleep(300);
  const sending = await readState(page);
  check("while sending: Sending…, both buttons disabled, field error gone",
        sending.summary === "Sending find…" && sending.kind === "sending" &&
        sending.disabled.every(Boolean) && sending.fieldError === null, JSON.stringify(sending));
  await page.click("#stop", { force: true }).catch(() => {});
  await shoot(page, "sending");
  await answered(page);
  proxy.delayMs = 0;
  const started = { ...(await readState(page)), posts: proxy.posts.slice(before) };
  same("a double click and a click on the disabled Stop send one request", started.posts.length, 1);
  same("the request carries the duration", started.posts[0],
       JSON.stringify({ apiVersion: "1.1", method: "find", params: { duration: 30 } }));
  same("find answered", started.summary, "Find started for 30 s");
  same("countdown of the requested time", started.countdown, timeLeft("30 s", "30 s"));
  same("buttons enabled again", started.disabled.join(), "false,false");
  await shoot(page, "find-started");

  await page.clock.fastForward(10_000);
  same("countdown after 10 s", (await readState(page)).countdown, timeLeft("30 s", "20 s"));

  await runRows(page, proxy, watch, ROWS, "");

  // A server that never answers: the page gives up after 20 s on its clock.
  proxy.hang = true;
  await page.click("#find");
  await sleep(300);
  same("while no answer comes: still sending", (await readState(page)).summary, "Sending find…");
  await page.clock.fastForward(20_000);
  await answered(page);
  proxy.hang = false;
  const gaveUp = await readState(page);
  same("no answer within 20 s: said so", gaveUp.summary, "No answer within 20 s.");
  check("no answer within 20 s: the device may have carried it out, buttons enabled",
        /may or may not have carried out the find/.test(gaveUp.detail ?? "") &&
        gaveUp.disabled.join() === "false,false", JSON.stringify(gaveUp));
  await shoot(page, "no-answer");
  await page.setViewportSize({ width: 360, height: 640 });  // a phone at the device
  await shoot(page, "narrow");
}

// The page's ordinary course on a server: the first find, busy, stop.
async function ordinaryCourse(page, proxy, watch, prefix) {
  const state = await act(page, proxy, { text: "30", button: "find" });
  same(`${prefix}find answered`, state.summary, "Find started for 30 s");
  same(`${prefix}countdown of the requested time`, state.countdown, timeLeft("30 s", "30 s"));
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
        await fullCourse(page, proxy, watch);
      } else {
        await ordinaryCourse(page, proxy, watch, prefix);
      }
      const violations = await page.evaluate(() => window.cspViolations);
      same(`${prefix}no Content-Security-Policy violation`, violations.join("; "), "");
      await page.close();
    } catch (error) {
      check(`${prefix}the page could be driven to the end`, false, error.message);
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
console.log(JSON.stringify({ checks }));
