// The session card: the mode and its input (device or file), Start and Stop. One control
// request at a time: Start and Stop are disabled while a start or stop is in flight, and a
// start while a session runs asks first, since it wipes the captions on every screen and
// begins a new translation log. A mode the program cannot run here is listed as
// "unavailable", with the reason under the list; add a mode's needs to MODE_NEEDS.

import { $, say, setText, showNote } from "../shared/dom.js";
import { clearProblem, reportProblem } from "../shared/error-list.js";
import { onOffers, unavailableReason, updateOffers } from "../shared/offers.js";
import { api, runRequest } from "../shared/request.js";
import { state } from "../shared/state.js";
import { onStatus, renderStatus } from "../shared/status.js";

const MIC_MODES = new Set(["deepl_voice_mic", "local_whisper_mic", "whisper_only_mic", "audio_monitor_mic"]);
const FILE_MODES = new Set(["local_whisper_file", "whisper_only_file"]);

const ui = {
  form: $("session-form"),
  mode: $("mode"),
  modeNote: $("mode-note"),
  deviceField: $("device-field"),
  device: $("device"),
  fileField: $("file-field"),
  audioFile: $("audio-file"),
  start: $("start-session"),
  stop: $("stop-session"),
  message: $("session-message"),
  restart: $("restart-question"),
  restartText: $("restart-text"),
  restartKeep: $("restart-keep"),
};

let controlBusy = false;
let devicesLoaded = false;

// ---- What a mode needs -----------------------------------------------------------

// Each gives the reason the mode cannot run with this status record, or "".
const MODE_NEEDS = {
  deepl_voice_mic: (s) => (s.config && s.config.deepl && s.config.deepl.auth_key ? "" :
    "Needs a DeepL key (DEEPL_AUTH_KEY)."),
  local_whisper_mic: (s) => needsWhisper(s) || needsDeepL(s),
  whisper_only_mic: (s) => needsWhisper(s),
  local_whisper_file: (s) => needsWhisper(s) || needsDeepL(s) || needsFiles(s),
  whisper_only_file: (s) => needsWhisper(s) || needsFiles(s),
};

function needsWhisper(s) {
  return s.whisper_available ? "" : `Needs the local recognition server and its model (${s.whisper_model_path || "not set"}).`;
}

function needsDeepL(s) {
  return s.config && s.config.deepl && s.config.deepl.auth_key ? "" : "Needs a DeepL key (DEEPL_AUTH_KEY) for the translation.";
}

function needsFiles(s) {
  return (s.test_audio_files || []).length ? "" : "Needs an audio file in the project's test-audio folder.";
}

function modeUnavailableReason(mode) {
  const refused = unavailableReason(`mode:${mode}`);
  if (refused) return refused;
  const needs = MODE_NEEDS[mode];
  return needs && state.status ? needs(state.status) : "";
}

function renderOffers() {
  for (const option of ui.mode.options) {
    if (!option.dataset.label) option.dataset.label = option.textContent;
    const off = modeUnavailableReason(option.value);
    setText(option, off ? `${option.dataset.label} · unavailable` : option.dataset.label);
  }
  const reason = modeUnavailableReason(ui.mode.value);
  showNote(ui.modeNote, reason);
  ui.start.disabled = controlBusy || !!reason;
}

// ---- The mode's input ---------------------------------------------------------------

function renderFiles(files) {
  const select = ui.audioFile;
  const current = select.value;
  const values = Array.from(select.options).map((o) => o.value);
  if (values.length === files.length && values.every((v, i) => v === files[i])) return;
  select.replaceChildren(...files.map((f) => new Option(f, f)));
  if (files.includes(current)) select.value = current;
  if (!files.length) select.append(new Option("No files in test-audio", ""));
}

async function loadDevices() {
  if (devicesLoaded || unavailableReason("devices")) return;
  await runRequest({
    source: "devices", label: "Input devices",
    unavailable: ["devices", "Listing input devices is not available in this build."],
  }, async () => {
    const data = await api("GET", "/api/audio/devices");
    const options = [new Option("System default", "")];
    for (const d of data.devices || []) {
      const label = `${d.name}${d.is_default_input ? " (default)" : ""}`;
      options.push(new Option(label, String(d.id)));
    }
    ui.device.replaceChildren(...options);
    devicesLoaded = true;
    if (data.error) reportProblem("devices", `Input devices: ${data.error}`);
    else clearProblem("devices");
  });
}

export function updateModeFields() {
  const mode = ui.mode.value;
  ui.deviceField.hidden = !MIC_MODES.has(mode);
  ui.fileField.hidden = !FILE_MODES.has(mode);
  if (MIC_MODES.has(mode)) loadDevices();
  else clearProblem("devices");  // only a microphone mode needs the list
  updateOffers();
}

// ---- Start and stop ---------------------------------------------------------------

function setControlBusy(busy) {
  controlBusy = busy;
  ui.stop.disabled = busy;
  updateOffers();
}

// Resolves true when the operator chooses to restart the running session.
function askRestart(runningMode) {
  const dialog = ui.restart;
  setText(ui.restartText, `A session is running (${runningMode || "unknown mode"}). Starting again stops it, ` +
    "clears the captions on every screen and begins a new translation log.");
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "restart"), { once: true });
    dialog.returnValue = "";
    dialog.showModal();
    ui.restartKeep.focus();
  });
}

async function startSession(event) {
  event.preventDefault();
  if (controlBusy) return;
  const mode = ui.mode.value;
  const reason = modeUnavailableReason(mode);
  if (reason) {
    say(ui.message, reason, "error");
    return;
  }
  const request = { mode };
  if (MIC_MODES.has(mode) && ui.device.value !== "") request.device_id = ui.device.value;
  if (FILE_MODES.has(mode)) request.audio_file = ui.audioFile.value;
  await runRequest({
    busy: setControlBusy, source: "session", label: `Start ${mode}`, line: ui.message,
    unavailable: [`mode:${mode}`, "This mode is not available in this build."],
  }, async () => {
    // Decide on the program's state as it is now, not as the last poll saw it.
    const current = await api("GET", "/api/status");
    renderStatus(current);
    clearProblem("status");
    if (current.running && !(await askRestart(current.snapshot && current.snapshot.mode))) {
      say(ui.message, "The running session goes on.");
      return;
    }
    say(ui.message, `Starting ${mode}…`);
    renderStatus(await api("POST", "/api/control/start", request));
    clearProblem("session");
    say(ui.message, `Started ${mode}.`, "ok");
  });
}

async function stopSession() {
  if (controlBusy) return;
  await runRequest({ busy: setControlBusy, source: "session", label: "Stop", line: ui.message }, async () => {
    renderStatus(await api("POST", "/api/control/stop"));
    clearProblem("session");
    say(ui.message, "Stopped.", "ok");
  });
}

export function wire() {
  ui.mode.addEventListener("change", updateModeFields);
  ui.form.addEventListener("submit", startSession);
  ui.stop.addEventListener("click", stopSession);
  onStatus((status) => renderFiles(status.test_audio_files || []));
  onOffers(renderOffers);
}
