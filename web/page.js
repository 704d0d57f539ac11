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

// A time as people say it, with no line break inside: "60 s", "1 min 30 s",
// "2 min", "1 h".
function formatSeconds(total) {
  if (total <= 60) {
    return `${total}\u00a0s`;
  }
  if (total % 3600 === 0) {
    return `${total / 3600}\u00a0h`;
  }
  const minutes = `${Math.floor(total / 60)}\u00a0min`;
  return total % 60 === 0 ? minutes : `${minutes} ${total % 60}\u00a0s`;
}

function clockTime(ms) {
  const time = new Date(ms);
  return `${String(time.getHours()).padStart(2, "0")}:${String(time.getMinutes()).padStart(2, "0")}`;
}

const endOf = (find) => (find.seconds === null ? null : find.at + find.seconds * 1000);
const secondsLeft = (find) => Math.ceil((endOf(find) - Date.now()) / 1000);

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
    $("countdown").textContent = `${started}, to run until stopped.`;
    return;
  }
  const tick = () => {
    const left = secondsLeft(find);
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
  tell("idle", `The find has ended: its ${formatSeconds(find.seconds)} are up.`, "Press Find to start another.");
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

// The device's code and message stay in the folded answer; the page says
// what they mean.
function showRefusal(method, error, raw) {
  if (error.code === BUSY && method === "find") {
    tell("error", busyWith(remembered), "Press Stop to end it, then Find to start a new one.");
  } else {
    tell("error", `The device did not carry out the ${method}.`,
         "Try again. If it fails again, the device's answer below says why.");
  }
  showRaw(raw);
}

// A busy device is finding already: the find this browser remembers, or one
// started elsewhere.
function busyWith(find) {
  if (!find) {
    return "The device is already finding: someone else started a find.";
  }
  if (find.seconds === null) {
    return "The device is still finding from your earlier Find, which runs until stopped.";
  }
  return `The device is still finding from your earlier Find, for ${formatSeconds(secondsLeft(find))} more.`;
}

function showSuccess(method, seconds, raw) {
  if (method === "stop") {
    remember(null);
    tell("ok", "The device has stopped finding.", "Press Find to start again.");
  } else {
    remember({ at: Date.now(), seconds });
    tell("ok", seconds === null ? "The device is finding until you stop it." :
                                  `The device is finding for ${formatSeconds(seconds)}.`,
         seconds === null ? "Press Stop to end it." : "Press Stop to end it sooner.");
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
  tell("sending", method === "find" ? "Asking the device to start finding…" : "Asking the device to stop…");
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
  } catch {
    if (giveUp.signal.aborted) {
      tell("error", `The ${method} got no answer within ${formatSeconds(ANSWER_SECONDS)}.`,
           `${mayHave(method)}: the device's web server or the network did not answer. ` +
           "Check the connection to the device and try again.");
    } else {
      tell("error", `The ${method} got no answer: the connection to the device failed.`,
           `${mayHave(method)}: the request or its answer did not get through. ` +
           "Check the connection to the device and try again.");
    }
    return;
  } finally {
    clearTimeout(timer);
  }
  const notDevice = `This is a fault of the web server in front of the device, not an answer of the device. ${mayHave(method)}. ` +
                    "Try again; if it keeps failing, the web server's settings need looking at.";
  if (!response.ok) {
    tell("error", `The web server in front of the device failed the ${method}.`, notDevice);
    showRaw(`HTTP ${response.status}${response.statusText ? ` ${response.statusText}` : ""}\n\n${text}`);
    return;
  }
  let parsed = null;
  try {
    parsed = JSON.parse(text);
  } catch {
    // Told below as an answer that is not the program's.
  }
  if (parsed === null || typeof parsed !== "object") {
    tell("error", `The web server in front of the device answered the ${method} with something that is not the device's answer.`,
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
      tell("ok", find.seconds === null ? "Another tab of this browser started a find that runs until stopped."
                                       : `Another tab of this browser started a find for ${formatSeconds(find.seconds)}.`,
           "Press Stop to end it.");
      showRaw();
    }
  } else if (before) {
    const end = endOf(before);
    if (end !== null && end <= Date.now()) {  // a tab that opened after the end cleared it
      timeUp(before);
    } else {
      showRemembered(null);
      tell("ok", "Another tab of this browser stopped the find.", "Press Find to start again.");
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
      tell("error", "Nothing was sent: the duration is not valid.",
           "Correct it as the message under the field says, then press Find again.");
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
    field.value = find.seconds === null ? "" : String(find.seconds);
    showRemembered(find);
    tell("ok", "The find you started from this browser should still be running.", "Press Stop to end it.");
  }
}

// The heading names the device by the address the page came from, so that
// a user with several devices' pages open knows which one a press drives.
function nameDevice() {
  const name = `Find the device at ${location.host}`;
  $("heading").textContent = name;
  document.title = name;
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

nameDevice();
if (window.top === window.self) {
  start();
} else {
  refuse();
}
