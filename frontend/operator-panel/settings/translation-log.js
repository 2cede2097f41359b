// The settings view's translation log: on or off, its folder (chosen in the desktop
// program's folder dialog or typed), and the recording of every caption change. The
// checkbox shows what the program does: while a change is in flight it is locked, and a
// refused change puts it back at once to the state the program keeps.

import { $, say, setText, showNote } from "../shared/dom.js";
import { clearProblem } from "../shared/error-list.js";
import { onOffers, unavailableReason, updateOffers } from "../shared/offers.js";
import { api, runRequest } from "../shared/request.js";
import { state } from "../shared/state.js";
import { onStatus, renderStatus } from "../shared/status.js";
import { isDirty, onSettings, renderSettings, setDirty, setValue } from "../shared/forms.js";

const ui = {
  fact: $("fact-log"),
  enabled: $("log-enabled"),
  note: $("log-note"),
  directory: $("log-directory"),
  pick: $("pick-log-directory"),
  message: $("settings-message"),
  debugEvents: $("log-debug-events"),
  directoryInput: $("log-directory-input"),
  saveDirectory: $("save-log-directory"),
  detailsMessage: $("log-message"),
};

const UNAVAILABLE = "Translation log settings are not available in this build.";

let loggingBusy = false;

function setLoggingBusy(busy) {
  loggingBusy = busy;
  updateOffers();
}

function renderLog(status) {
  const log = status.translation_log;
  if (!log) return;
  setText(ui.fact, log.enabled ? (log.active ? `writing ${log.current_path || ""}` : `on · ${log.effective_directory || ""}`) : "off");
  if (!loggingBusy) ui.enabled.checked = !!log.enabled;
  setText(ui.directory, log.directory || log.effective_directory || "–");
}

function renderOffers() {
  const refused = unavailableReason("logging");
  showNote(ui.note, refused);
  ui.enabled.disabled = loggingBusy || !!refused;
  ui.pick.disabled = loggingBusy || !!refused || state.desktop === false;
}

function saveLogging(directory) {
  const request = { enabled: ui.enabled.checked };
  if (directory !== undefined) request.directory = directory;
  return runRequest({
    busy: setLoggingBusy, source: "logging", label: "Translation log", line: ui.message,
    unavailable: ["logging", UNAVAILABLE],
    failed: () => {
      const log = state.status && state.status.translation_log;
      ui.enabled.checked = !!(log && log.enabled);
    },
  }, async () => {
    renderStatus(await api("POST", "/api/config/logging", request));
    clearProblem("logging");
    say(ui.message, "Translation log settings saved.", "ok");
  });
}

function pickLogDirectory() {
  const log = state.status && state.status.translation_log;
  const start = log ? (log.directory || log.effective_directory || null) : null;
  return runRequest({ source: "folder", label: "Choose folder", line: ui.message }, async () => {
    const answer = await api("POST", "/api/system/pick-directory", { directory: start });
    clearProblem("folder");
    if (answer && answer.directory) await saveLogging(answer.directory);
    else say(ui.message, "No folder chosen.");
  });
}

// The details section: the debug text events, and the folder as typed.
function detailsRequest() {
  return { enabled: ui.enabled.checked, debug_text_events: ui.debugEvents.checked };
}

function saveLogDetails(request) {
  return runRequest({
    source: "logging", label: "Translation log", line: ui.detailsMessage,
    failed: () => { if (state.status) renderSettings(state.status); },
  }, async () => {
    const status = await api("POST", "/api/config/logging", request);
    setDirty("log-details", false);
    renderStatus(status);
    clearProblem("logging");
    say(ui.detailsMessage, "Translation log settings saved.", "ok");
  });
}

export function wire() {
  ui.enabled.addEventListener("change", () => saveLogging());
  ui.pick.addEventListener("click", pickLogDirectory);
  ui.debugEvents.addEventListener("change", () => saveLogDetails(detailsRequest()));
  ui.saveDirectory.addEventListener("click", () =>
    saveLogDetails({ ...detailsRequest(), directory: ui.directoryInput.value }));
  onStatus(renderLog);
  onSettings((config) => {
    if (config.logs && !isDirty("log-details")) {
      setValue(ui.debugEvents, config.logs.debug_text_events);
      setValue(ui.directoryInput, config.logs.directory);
    }
  });
  onOffers(renderOffers);
}
