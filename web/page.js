// SPDX-License-Identifier: MIT
"use strict";
// The page's controls: Find (with an optional duration) and Stop, each one
// POST to the program, and the answer told in the user's words.

// From the server's root, wherever the page is: every configuration runs
// the program as /cgi-bin/vorlune.cgi, and OpenWrt's package serves the
// page from /vorlune/ beside the stock /cgi-bin.
const ENDPOINT = "/cgi-bin/vorlune.cgi";
const BUSY = 2201;
const RAW_LIMIT = 2000;
const ANSWER_SECONDS = 20;

const $ = (id) => document.getElementById(id);
const form = $("controls");
const field = $("duration");
const fieldError = $("duration-error");
const buttons = [$("find"), $("stop")];
const answer = $("answer");

let sending = false;
let countdown = null;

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

function show(kind, summary, detail = "", raw = "") {
  answer.className = kind;
  answer.setAttribute("aria-busy", kind === "sending" ? "true" : "false");
  $("summary").textContent = summary;
  $("detail").textContent = detail;
  $("detail").hidden = !detail;
  $("raw").textContent = raw.length > RAW_LIMIT ? `${raw.slice(0, RAW_LIMIT)}…` : raw;
  $("raw").hidden = !raw;
}

function formatSeconds(total) {
  if (total < 60) {
    return `${total} s`;
  }
  const seconds = String(total % 60).padStart(2, "0");
  return `${Math.floor(total / 60)} min ${seconds} s`;
}

// The page cannot ask the device how long its find has left, so this counts
// down the time the page asked for, from when the device's answer came.
function startCountdown(seconds) {
  stopCountdown();
  const end = Date.now() + seconds * 1000;
  const line = $("countdown");
  const tick = () => {
    const left = Math.max(0, Math.ceil((end - Date.now()) / 1000));
    if (left === 0) {
      line.textContent = `The requested ${formatSeconds(seconds)} have passed.`;
      stopCountdown(false);
    } else {
      line.textContent = `Time left of the requested ${formatSeconds(seconds)}: ${formatSeconds(left)} ` +
                         "(counted by this page)";
    }
  };
  line.hidden = false;
  countdown = setInterval(tick, 250);
  tick();
}

function stopCountdown(clear = true) {
  clearInterval(countdown);
  countdown = null;
  if (clear) {
    $("countdown").hidden = true;
    $("countdown").textContent = "";
  }
}

function setSending(on) {
  sending = on;
  for (const button of buttons) {
    button.disabled = on;
  }
}

function showRefusal(method, error, raw) {
  const words = `Error ${error.code}: ${error.message}`;
  if (error.code === BUSY && method === "find") {
    show("error", "A find is already running. Stop ends it.", words, raw);
  } else {
    show("error", `The ${method} was not carried out.`, words, raw);
  }
}

function showSuccess(method, seconds, raw) {
  if (method === "stop") {
    stopCountdown();
    show("ok", "Stop sent", "", raw);
  } else if (seconds === null) {
    stopCountdown();
    show("ok", "Find started until stopped", "", raw);
  } else {
    show("ok", `Find started for ${seconds} s`, "", raw);
    startCountdown(seconds);
  }
}

// One request out at a time: the buttons stay disabled until its answer is
// shown, so one click is one request.
async function send(method, seconds) {
  const request = { apiVersion: "1.1", method };
  if (seconds !== null) {
    request.params = { duration: seconds };
  }
  setSending(true);
  show("sending", method === "find" ? "Sending find…" : "Sending stop…");
  try {
    await exchange(method, seconds, JSON.stringify(request));
  } finally {
    setSending(false);
  }
}

async function exchange(method, seconds, body) {
  let response;
  let text;
  // A request that is never answered must not leave the buttons disabled.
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
      show("error", `No answer within ${ANSWER_SECONDS} s.`,
           "The server or the network did not answer, so the device may or may not have " +
           `carried out the ${method}; check the connection to the device and try again.`);
    } else {
      show("error", "No answer: network failure.",
           "The request or its answer did not get through; check the connection to the device " +
           `and try again. (${failure.message})`);
    }
    return;
  } finally {
    clearTimeout(timer);
  }
  const status = `HTTP ${response.status}${response.statusText ? ` ${response.statusText}` : ""}`;
  const notDevice = "This is a fault of the web server in front of the device, not an answer of the device.";
  if (!response.ok) {
    show("error", `The web server failed: ${status}.`, notDevice, text);
    return;
  }
  let parsed = null;
  try {
    parsed = JSON.parse(text);
  } catch {
    // Told below as an answer that is not the program's.
  }
  if (parsed === null || typeof parsed !== "object") {
    show("error", `The web server answered ${status} with something that is not the program's answer.`,
         notDevice, text);
  } else if (parsed.error) {
    showRefusal(method, parsed.error, text);
  } else {
    showSuccess(method, seconds, text);
  }
}

form.addEventListener("submit", (event) => {
  event.preventDefault();
  if (sending) {
    return;
  }
  const duration = readDuration(field.value);
  markField(duration.problem);
  if (duration.problem) {
    field.focus();
    return;
  }
  send("find", duration.seconds);
});

$("stop").addEventListener("click", () => {
  if (!sending) {
    send("stop", null);
  }
});

field.addEventListener("input", () => {
  if (field.getAttribute("aria-invalid") === "true" && !readDuration(field.value).problem) {
    markField("");
  }
});
