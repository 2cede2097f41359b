// The form sections of the two views (elements with data-form). Their fields show the
// program's settings until the operator edits them: a section is "dirty" from the first
// edit until its change is saved, and a focused field is never overwritten. Each section
// registers how its fields show the settings of the status record.

import { $, say } from "./dom.js";
import { onStatus, renderStatus } from "./status.js";

const renderers = [];

// `render(config, status)` with the status record's `config`.
export function onSettings(render) {
  renderers.push(render);
}

export function renderSettings(status) {
  const config = status && status.config;
  if (!config) return;
  for (const render of renderers) render(config, status);
}

export function isDirty(name) {
  const el = document.querySelector(`[data-form="${name}"]`);
  return !!(el && el.dataset.dirty === "1");
}

export function setDirty(name, dirty) {
  const el = document.querySelector(`[data-form="${name}"]`);
  if (el) el.dataset.dirty = dirty ? "1" : "";
}

export function setValue(el, value) {
  if (document.activeElement === el) return;
  if (el.type === "checkbox") el.checked = !!value;
  else el.value = value === undefined || value === null ? "" : String(value);
}

// A saved change: the section follows the program's settings again, and its message line
// gives the program's own word on the change (its operator status), else `fallback`.
export function showSaved(name, status, line, fallback) {
  setDirty(name, false);
  renderStatus(status);
  say(line, (status.snapshot && status.snapshot.operator_status) || fallback, "ok");
}

export const wholeNumber = (text) => (/^\d+$/.test(text) ? Number.parseInt(text, 10) : NaN);

// The text of a field's label, for the messages on it.
export function labelOf(el) {
  return el.closest("label").firstChild.textContent.trim();
}

// Reads number fields into `request`: fields are [element, key, parse] and an empty field
// sends nothing, so the program keeps its value. Gives the first field whose text is no
// number of 0 or more, or null.
export function readNumbers(fields, request) {
  for (const field of fields) {
    const [el, key, parse] = field;
    const text = el.value.trim();
    if (text === "") continue;
    const v = parse(text);
    if (!Number.isFinite(v) || v < 0) return field;
    request[key] = v;
  }
  return null;
}

export function wire() {
  for (const section of document.querySelectorAll("[data-form]")) {
    const mark = (event) => {
      if (event.target.matches("input, select")) section.dataset.dirty = "1";
    };
    section.addEventListener("input", mark);
    section.addEventListener("change", mark);
  }
  // Enter in a field of these views must not close them.
  for (const id of ["controls-view", "settings-view"]) {
    $(id).addEventListener("keydown", (event) => {
      if (event.key === "Enter" && event.target.matches("input:not([type=checkbox])")) event.preventDefault();
    });
  }
  onStatus(renderSettings);
}
