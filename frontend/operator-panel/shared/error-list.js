// The error list of the captions card: the problems of the panel's requests, one per source
// ("status", "session", "overlay", "logging", "stream", ...), and then the session's own
// errors from the newest snapshot, newest first. A problem clears when the same source next
// succeeds, so the list shows only causes still there.

import { $ } from "./dom.js";

const list = $("errors");
const problems = new Map();
let sessionErrors = [];

export function reportProblem(source, text) {
  if (problems.get(source) === text) return;
  problems.set(source, text);
  renderErrors();
}

export function clearProblem(source) {
  if (problems.delete(source)) renderErrors();
}

// The `errors` of a caption snapshot.
export function showSessionErrors(errors) {
  sessionErrors = errors;
  renderErrors();
}

export function renderErrors() {
  const items = [];
  for (const [source, text] of problems) {
    const li = document.createElement("li");
    li.dataset.source = source;
    li.textContent = text;
    items.push(li);
  }
  for (const e of (sessionErrors || []).slice().reverse()) {
    const li = document.createElement("li");
    li.textContent = e;
    items.push(li);
  }
  if (!items.length) {
    if (list.children.length === 1 && list.querySelector(".none")) return;
    const li = document.createElement("li");
    li.className = "muted none";
    li.textContent = "No errors.";
    items.push(li);
  }
  const same = items.length === list.children.length &&
    items.every((li, i) => li.textContent === list.children[i].textContent &&
      (li.dataset.source || "") === (list.children[i].dataset.source || ""));
  if (!same) list.replaceChildren(...items);
}
