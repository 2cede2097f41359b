// The "Audio & captions" view's microphone section: the input devices, the level meter
// (also outside a session, through the level monitor) and the gain.

import { $, say } from "../shared/dom.js";
import { api, runRequest } from "../shared/request.js";
import { renderStatus } from "../shared/status.js";
import { isDirty, onSettings, setValue, showSaved } from "../shared/forms.js";
import { levelWidth, onSnapshot } from "../cards/captions.js";

const ui = {
  device: $("monitor-device"),
  refresh: $("refresh-devices"),
  watch: $("watch-level"),
  level: $("controls-level-bar"),
  gain: $("gain-db"),
  applyGain: $("apply-gain"),
  message: $("audio-message"),
};

export function loadMonitorDevices() {
  const select = ui.device;
  return runRequest({ line: ui.message, lineLabel: "Input devices" }, async () => {
    const data = await api("GET", "/api/audio/devices");
    const current = select.value;
    const options = [new Option("System default", "")];
    for (const d of data.devices || []) {
      options.push(new Option(`${d.name}${d.is_default_input ? " (default)" : ""} · ${d.hostapi}`, String(d.id)));
    }
    select.replaceChildren(...options);
    if ([...select.options].some((o) => o.value === current)) select.value = current;
    if (data.error) say(ui.message, `Input devices: ${data.error}`, "error");
    else if (!(data.devices || []).length) say(ui.message, "No input device found.", "error");
    else say(ui.message, "");
  });
}

function watchLevel() {
  const request = {};
  if (ui.device.value !== "") request.device_id = ui.device.value;
  return runRequest({ line: ui.message }, async () => {
    const status = await api("POST", "/api/audio/monitor", request);
    renderStatus(status);
    say(ui.message, status.running ? "A session is running: the meter shows its input."
      : "Watching the input level.", "ok");
  });
}

async function applyGain() {
  const gain = Number.parseFloat(ui.gain.value);
  if (!Number.isFinite(gain)) {
    say(ui.message, "Enter the gain in dB, e.g. 6 or -3.5.", "error");
    return;
  }
  await runRequest({ line: ui.message }, async () => {
    showSaved("audio", await api("POST", "/api/audio/gain", { gain_db: gain }), ui.message, "Gain set.");
  });
}

export function wire() {
  ui.refresh.addEventListener("click", loadMonitorDevices);
  ui.watch.addEventListener("click", watchLevel);
  ui.applyGain.addEventListener("click", applyGain);
  onSnapshot((s) => { ui.level.style.width = levelWidth(s); });
  onSettings((config) => {
    if (config.audio && !isDirty("audio")) setValue(ui.gain, config.audio.gain_db);
  });
}
