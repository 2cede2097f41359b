// The settings view's backlog condensation section. The fields show the `condense` and
// `openai` sections of the status record until the operator edits them. An empty field
// sends nothing, so it keeps the stored value; the program clamps what is sent and the
// answer shows the values it kept.

import { $, say, setText } from "../shared/dom.js";
import { clearProblem } from "../shared/error-list.js";
import { api, runRequest } from "../shared/request.js";
import { state } from "../shared/state.js";
import { renderStatus } from "../shared/status.js";
import { isDirty, labelOf, onSettings, readNumbers, renderSettings, setDirty, setValue, showSaved, wholeNumber }
  from "../shared/forms.js";

const ui = {
  enabled: $("condense-enabled"),
  openaiUrl: $("condense-openai-url"),
  openaiModel: $("condense-openai-model"),
  openaiState: $("condense-openai-state"),
  save: $("save-condense"),
  message: $("condense-message"),
};

// [field, key of the record and the request, parse]
const NUMBERS = [
  [$("condense-trigger"), "trigger_lag_seconds", Number],
  [$("condense-target"), "target_lag_seconds", Number],
  [$("condense-cooldown"), "cooldown_seconds", Number],
  [$("condense-timeout"), "timeout_seconds", Number],
  [$("condense-min-words"), "min_input_words", wholeNumber],
  [$("condense-max-words"), "max_input_words", wholeNumber],
  [$("condense-max-ratio"), "max_ratio", Number],
];

function renderCondenseSettings(config) {
  if (config.openai) {
    setText(ui.openaiState, `${config.openai.auth_key ? "A language-model key is set"
      : "No language-model key is set (OPENAI_API_KEY)"}; address and model apply until the program ends.`);
  }
  if (isDirty("condense")) return;
  const c = config.condense;
  if (c) {
    setValue(ui.enabled, c.enabled);
    for (const [el, key] of NUMBERS) setValue(el, c[key]);
  }
  if (config.openai) {
    setValue(ui.openaiUrl, config.openai.api_base_url);
    setValue(ui.openaiModel, config.openai.model);
  }
}

function condenseRequest() {
  const request = { enabled: ui.enabled.checked };
  const wrong = readNumbers(NUMBERS, request);
  if (wrong) {
    const [el, , parse] = wrong;
    return { error: `${labelOf(el)}: enter ${parse === wholeNumber ? "a whole number" : "a number"} of 0 or more.` };
  }
  const url = ui.openaiUrl.value;
  const model = ui.openaiModel.value;
  if (url.trim() !== "") request.openai_api_base_url = url;
  if (model.trim() !== "") request.openai_model = model;
  return { request };
}

// A refused save may still have changed the settings in memory (the file write failed):
// the fields go back to what the program now holds.
async function showProgramSettings() {
  setDirty("condense", false);
  try {
    renderStatus(await api("GET", "/api/status"));
  } catch (_) {
    if (state.status) renderSettings(state.status);
  }
}

async function saveCondense() {
  const { request, error } = condenseRequest();
  if (error) {
    say(ui.message, error, "error");
    return;
  }
  await runRequest({
    source: "condense", label: "Condensation settings", line: ui.message, failed: showProgramSettings,
  }, async () => {
    const status = await api("POST", "/api/captions/condense", request);
    clearProblem("condense");
    showSaved("condense", status, ui.message, "Condensation settings saved.");
  });
}

export function wire() {
  ui.save.addEventListener("click", saveCondense);
  onSettings(renderCondenseSettings);
}
