// The "Audio & captions" view's caption display section: the overlay's refresh rate,
// reading times and tentative text. These settings last until the program ends.

import { $, say } from "../shared/dom.js";
import { api, runRequest } from "../shared/request.js";
import { isDirty, labelOf, onSettings, readNumbers, setValue, showSaved, wholeNumber } from "../shared/forms.js";

const ui = {
  displayTentative: $("caption-display-tentative"),
  stableTentative: $("caption-stable-tentative"),
  apply: $("apply-caption-settings"),
  message: $("caption-settings-message"),
};

// [field, key of the record and the request, parse]
const NUMBERS = [
  [$("caption-refresh-hz"), "overlay_refresh_hz", Number.parseFloat],
  [$("caption-tentative-delay"), "tentative_delay_ms", wholeNumber],
  [$("caption-per-word"), "per_word_display_ms", wholeNumber],
  [$("caption-clear-after"), "clear_after_silence_ms", wholeNumber],
];

function renderCaptionSettings(c) {
  for (const [el, key] of NUMBERS) setValue(el, c[key]);
  setValue(ui.displayTentative, c.display_tentative);
  setValue(ui.stableTentative, c.stable_tentative);
}

async function applyCaptionSettings() {
  const request = {
    display_tentative: ui.displayTentative.checked,
    stable_tentative: ui.stableTentative.checked,
  };
  const wrong = readNumbers(NUMBERS, request);
  if (wrong) {
    say(ui.message, `${labelOf(wrong[0])}: enter a number of 0 or more.`, "error");
    return;
  }
  await runRequest({ line: ui.message }, async () => {
    showSaved("caption-settings", await api("POST", "/api/captions/settings", request), ui.message, "Saved.");
  });
}

export function wire() {
  ui.apply.addEventListener("click", applyCaptionSettings);
  onSettings((config) => {
    if (config.captions && !isDirty("caption-settings")) renderCaptionSettings(config.captions);
  });
}
