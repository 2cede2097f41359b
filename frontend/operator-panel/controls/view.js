// The "Audio & captions" view: opening it shows the program's settings in every section
// again (edits not saved are dropped) and reads the device and language lists anew.

import { $ } from "../shared/dom.js";
import { state } from "../shared/state.js";
import { renderSettings } from "../shared/forms.js";
import { loadMonitorDevices } from "./microphone.js";
import { loadLanguageOptions } from "./languages.js";

const view = $("controls-view");

function openControls() {
  for (const el of view.querySelectorAll("[data-form]")) el.dataset.dirty = "";
  if (state.status) renderSettings(state.status);
  loadMonitorDevices();
  loadLanguageOptions();
  if (!view.open) view.showModal();
}

export function wire() {
  $("open-controls").addEventListener("click", openControls);
}
