// SPDX-License-Identifier: MIT
// [name, problem or null] of each check of a browser course, which its
// Python runner counts from the last line printed. A course that gets stuck
// is reported with the checks made so far and the last one begun.
export const checks = [];
let step = "starting the browser";

export function check(name, ok, detail = "") {
  checks.push([name, ok ? null : detail || "failed"]);
  step = `the step after "${name}"`;
}

export function printChecks() {
  console.log(JSON.stringify({ checks }));
}

// Ends the course, reporting where it stuck, once `seconds` have passed.
export function giveUpAfter(seconds) {
  setTimeout(() => {
    check(`the course ended within ${seconds} s`, false, `stuck at ${step}`);
    printChecks();
    process.exit(1);
  }, seconds * 1000).unref();
}
