// The "Audio & captions" view's languages section: the spoken language and up to five
// caption languages, offered from DeepL Voice's list or the built-in one.

import { $, setText } from "../shared/dom.js";
import { api, runRequest } from "../shared/request.js";
import { state } from "../shared/state.js";
import { isDirty, onSettings, showSaved } from "../shared/forms.js";

const MAX_TARGETS = 5;

const ui = {
  listSource: $("languages-source"),
  source: $("source-language-choice"),
  targets: Array.from({ length: MAX_TARGETS }, (_, i) => $(`target-language-${i + 1}`)),
  apply: $("apply-languages"),
  message: $("languages-message"),
};

const languageOptions = { sources: [], targets: [], from: "" };

export function loadLanguageOptions() {
  return runRequest({ line: ui.message, lineLabel: "Language list" }, async () => {
    const data = await api("GET", "/api/languages/options");
    languageOptions.sources = data.source_languages || [];
    languageOptions.targets = data.target_languages || [];
    languageOptions.from = data.source;
    setText(ui.listSource, data.source === "deepl-voice-api"
      ? "Languages offered by DeepL Voice." : "Built-in language list (no DeepL key, or DeepL did not answer).");
    if (state.status && state.status.config && state.status.config.deepl && !isDirty("languages")) {
      renderLanguageChoice(state.status.config.deepl);
    } else {
      fillLanguageSelects(currentLanguageChoice());
    }
  });
}

function currentLanguageChoice() {
  const targets = [];
  for (const select of ui.targets) {
    if (select.value) targets.push(select.value);
  }
  return { source: ui.source.value, targets };
}

// Options for one select; a chosen code the list lacks is kept as an extra option.
function fillSelect(select, options, value, extra) {
  const list = [...extra, ...options.map((o) => new Option(`${o.label} (${o.code})`, o.code))];
  if (value && !list.some((o) => o.value.toLowerCase() === value.toLowerCase())) list.push(new Option(value, value));
  select.replaceChildren(...list);
  const match = [...select.options].find((o) => o.value.toLowerCase() === (value || "").toLowerCase());
  select.value = match ? match.value : (extra.length ? extra[0].value : (list[0] ? list[0].value : ""));
}

function fillLanguageSelects(choice) {
  fillSelect(ui.source, languageOptions.sources, choice.source, [new Option("Detect automatically", "auto")]);
  ui.targets.forEach((select, i) => {
    const extra = i === 0 ? [] : [new Option("—", "")];
    fillSelect(select, languageOptions.targets, choice.targets[i] || "", extra);
  });
}

function renderLanguageChoice(deepl) {
  const source = deepl.source_language_mode === "auto" ? "auto" : deepl.source_language;
  const targets = (deepl.target_languages && deepl.target_languages.length)
    ? deepl.target_languages : [deepl.target_language].filter(Boolean);
  fillLanguageSelects({ source, targets });
}

function applyLanguages() {
  const choice = currentLanguageChoice();
  return runRequest({ line: ui.message }, async () => {
    const status = await api("POST", "/api/languages",
      { source_language: choice.source, target_languages: choice.targets });
    showSaved("languages", status, ui.message, "Languages set.");
  });
}

export function wire() {
  ui.apply.addEventListener("click", applyLanguages);
  onSettings((config) => {
    if (config.deepl && !isDirty("languages")) renderLanguageChoice(config.deepl);
  });
}
