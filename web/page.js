// SPDX-License-Identifier: MIT
"use strict";
// The page's controls: Find (with an optional duration) and Stop, each one
// POST to the program, and the answer told in the user's words. The device
// cannot be asked whether it is finding, so the page remembers the find this
// browser started, for every tab of the device's origin.

// From the server's root, wherever the page is: every configuration runs
// the program as /cgi-bin/vorlune.cgi, and OpenWrt's package serves the
// page from /vorlune/ beside the stock /cgi-bin.
const ENDPOINT = "/cgi-bin/vorlune.cgi";
const BUSY = 2201;
const RAW_LIMIT = 2000;
const ANSWER_SECONDS = 20;
const REMEMBERED = "vorlune.find";

const $ = (id) => document.getElementById(id);
const form = $("controls");
const field = $("duration");
const fieldError = $("duration-error");
const buttons = [$("find"), $("stop")];
const answer = $("answer");

let sending = false;
let ticking = null;
// The find this browser started: {at, seconds} (seconds null: until
// stopped), at in milliseconds since the epoch.
let remembered = null;

// The duration as typed: {seconds} (null when empty) or {problem}.
function readDuration(text) {
  const trimmed = text.trim();
  if (trimmed === "") {
    return { seconds: null };
  }
  const seconds = /^[0-9]+$/.test(trimmed) ? Number(trimmed) : NaN;
  if (!(seconds >= 1 && seconds <= 3600)) {
    return { problem: `“${trimmed}” is not a duration: enter a whole number of seconds ` +
                      "from 1 to 3600, or leave the field empty to run until stopped." };
  }
  return { seconds };
}

function markField(problem) {
  fieldError.textContent = problem || "";
  fieldError.hidden = !problem;
  field.setAttribute("aria-invalid", problem ? "true" : "false");
}

// Tells a change of state: the summary and its detail are the live region,
// written together so that a screen reader hears each change once.
function tell(kind, summary, detail = "") {
  answer.className = kind;
  if ($("summary").textContent === summary && $("detail").textContent === detail) {
    return;  // nothing new to hear
  }
  $("summary").textContent = summary;
  $("detail").textContent = detail;
  $("detail").hidden = !detail;
}

// The raw answer, kept out of the live region and folded away.
function showRaw(raw = "") {
  $("raw").textContent = raw.length > RAW_LIMIT ? `${raw.slice(0, RAW_LIMIT)}…` : raw;
  $("raw-answer").hidden = !raw;
}

// A time as read, with no line break inside ("20 s", "1 min 05 s").
function formatSeconds(total) {
  if (total < 60) {
    return `${total}\u00a0s`;
  }
  const seconds = String(total % 60).padStart(2, "0");
  return `${Math.floor(total / 60)}\u00a0min ${seconds}\u00a0s`;
}

function clockTime(ms) {
  const time = new Date(ms);
  return `${String(time.getHours()).padStart(2, "0")}:${String(time.getMinutes()).padStart(2, "0")}`;
}

const endOf = (find) => (find.seconds === null ? null : find.at + find.seconds * 1000);

// The remembered find as stored, or null when none is stored, it is not one
// this page wrote, or its time is up.
function readRemembered() {
  let find;
  try {
    find = JSON.parse(localStorage.getItem(REMEMBERED));
  } catch {
    return null;
  }
  if (find === null || typeof find !== "object" || !Number.isFinite(find.at) ||
      !(find.seconds === null || (Number.isInteger(find.seconds) && find.seconds >= 1 && find.seconds <= 3600))) {
    return null;
  }
  const end = endOf(find);
  return end !== null && end <= Date.now() ? null : find;
}

// Storage may be refused (private modes, full storage): the page then
// remembers for itself only.
function store(find) {
  try {
    if (find) {
      localStorage.setItem(REMEMBERED, JSON.stringify(find));
    } else {
      localStorage.removeItem(REMEMBERED);
    }
  } catch {
    // Remembered in this page alone.
  }
}

function remember(find) {
  store(find);
  showRemembered(find);
}

// Shows FIND as remembered, with its time left outside the live region,
// counted down until the time is up; none with null.
function showRemembered(find) {
  remembered = find;
  clearInterval(ticking);
  ticking = null;
  $("remembered").hidden = !find;
  if (!find) {
    $("countdown").textContent = "";
    return;
  }
  const started = `Started from this browser at ${clockTime(find.at)}`;
  if (find.seconds === null) {
    $("countdown").textContent = `${started}, until stopped.`;
    return;
  }
  const tick = () => {
    const left = Math.ceil((endOf(find) - Date.now()) / 1000);
    if (left <= 0) {
      timeUp(find);
    } else {
      $("countdown").textContent = `${started} for ${formatSeconds(find.seconds)}; ${formatSeconds(left)} left.`;
    }
  };
  ticking = setInterval(tick, 250);
  tick();
}

// Each tab tells the end of the time by its own clock; the stored find is
// left as it is (it reads as over), so that a removal from storage always
// means a stop.
function timeUp(find) {
  if (remembered !== find) {
    return;  // told already
  }
  showRemembered(null);
  tell("idle", `The ${formatSeconds(find.seconds)} of the find are up: the device has ended it.`);
  showRaw();
}

function setSending(on) {
  sending = on;
  // The buttons keep their focus and stay reachable; a press while a request
  // is out sends nothing.
  for (const button of buttons) {
    button.setAttribute("aria-disabled", on ? "true" : "false");
  }
}

function showRefusal(method, error, raw) {
  const words = `Error ${error.code}: ${error.message}`;
  if (error.code === BUSY && method === "find") {
    tell("error", "The device is busy: a find is running, which this browser may not have started. " +
                  "Stop ends it.", words);
  } else {
    tell("error", `The ${method} was not carried out.`, words);
  }
  showRaw(raw);
}

function showSuccess(method, seconds, raw) {
  if (method === "stop") {
    remember(null);
    tell("ok", "Stop sent: the device is not finding now.");
  } else {
    remember({ at: Date.now(), seconds });
    tell("ok", seconds === null ? "Find started until stopped." : `Find started for ${formatSeconds(seconds)}.`);
  }
  showRaw(raw);
}

// What an unanswered request may have done, in the user's words.
function mayHave(method) {
  return method === "find" ? "The find may or may not have started"
                           : "The device may still be finding";
}

// One request out at a time, so that one press is one request.
async function send(method, seconds) {
  const request = { apiVersion: "1.1", method };
  if (seconds !== null) {
    request.params = { duration: seconds };
  }
  setSending(true);
  tell("sending", method === "find" ? "Sending find…" : "Sending stop…");
  showRaw();
  try {
    await exchange(method, seconds, JSON.stringify(request));
  } finally {
    setSending(false);
  }
}

async function exchange(method, seconds, body) {
  let response;
  let text;
  // A request that is never answered must not hold the buttons for good.
  const giveUp = new AbortController();
  const timer = setTimeout(() => giveUp.abort(), ANSWER_SECONDS * 1000);
  try {
    response = await fetch(ENDPOINT, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body,
      cache: "no-store",
      signal: giveUp.signal,
    });
    text = await response.text();
  } catch (failure) {
    if (giveUp.signal.aborted) {
      tell("error", `No answer to the ${method} within ${formatSeconds(ANSWER_SECONDS)}.`,
           `${mayHave(method)}: the server or the network did not answer. ` +
           "Check the connection to the device and try again.");
    } else {
      tell("error", `No answer to the ${method}: network failure.`,
           `${mayHave(method)}: the request or its answer did not get through. ` +
           `Check the connection to the device and try again. (${failure.message})`);
    }
    return;
  } finally {
    clearTimeout(timer);
  }
  const status = `HTTP ${response.status}${response.statusText ? ` ${response.statusText}` : ""}`;
  const notDevice = `This is a fault of the web server in front of the device, not an answer of the device. ${mayHave(method)}.`;
  if (!response.ok) {
    tell("error", `The web server failed the ${method}: ${status}.`, notDevice);
    showRaw(text);
    return;
  }
  let parsed = null;
  try {
    parsed = JSON.parse(text);
  } catch {
    // Told below as an answer that is not the program's.
  }
  if (parsed === null || typeof parsed !== "object") {
    tell("error", `The web server answered the ${method} with ${status} and something that is not the program's answer.`,
         notDevice);
    showRaw(text);
  } else if (parsed.error) {
    showRefusal(method, parsed.error, text);
  } else {
    showSuccess(method, seconds, text);
  }
}

// Another tab of this origin started or ended a find.
function remembrancesChanged(event) {
  if (event.key !== REMEMBERED && event.key !== null) {
    return;
  }
  const before = remembered;
  const find = readRemembered();
  if (find) {
    if (!before || before.at !== find.at) {
      showRemembered(find);
      tell("ok", find.seconds === null ? "A find was started from another tab of this browser, until stopped."
                                       : `A find was started from another tab of this browser for ${formatSeconds(find.seconds)}.`);
      showRaw();
    }
  } else if (before) {
    const end = endOf(before);
    if (end !== null && end <= Date.now()) {  // a tab that opened after the end cleared it
      timeUp(before);
    } else {
      showRemembered(null);
      tell("ok", "A stop was sent from another tab of this browser: the device is not finding now.");
      showRaw();
    }
  }
}

// Some browsers do not focus a button that is clicked; focus then goes to
// the pressed button, never away from where it is (Enter in the field keeps
// it in the field).
function focusPressed(button) {
  if (button && (document.activeElement === null || document.activeElement === document.body)) {
    button.focus();
  }
}

function start() {
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    if (sending) {
      return;
    }
    const duration = readDuration(field.value);
    markField(duration.problem);
    if (duration.problem) {
      tell("error", "Nothing sent: the duration needs mending.");
      showRaw();
      field.focus();
      return;
    }
    focusPressed(event.submitter);
    send("find", duration.seconds);
  });

  $("stop").addEventListener("click", (event) => {
    focusPressed(event.currentTarget);
    if (!sending) {
      send("stop", null);
    }
  });

  field.addEventListener("input", () => {
    if (field.getAttribute("aria-invalid") === "true" && !readDuration(field.value).problem) {
      markField("");
    }
  });

  window.addEventListener("storage", remembrancesChanged);
  const find = readRemembered();
  if (!find) {
    store(null);  // forgets one whose time is up
  }
  if (find) {
    showRemembered(find);
    tell("ok", "A find started from this browser may still be running.");
  }
}

// Framed by another page, a click meant for that page could land on Find.
// The server may not forbid framing, so the page refuses by itself: it shows
// why, and nothing it holds can send a request.
function refuse() {
  form.addEventListener("submit", (event) => event.preventDefault());
  form.hidden = true;
  answer.hidden = true;
  field.disabled = true;
  for (const button of buttons) {
    button.disabled = true;
  }
  $("framed").textContent = "This page does not work inside another page, which could make you press its " +
                            `buttons unawares. Open ${location.origin}${location.pathname} in a tab of its own.`;
  $("framed").hidden = false;
}

if (window.top === window.self) {
  start();
} else {
  refuse();
}
