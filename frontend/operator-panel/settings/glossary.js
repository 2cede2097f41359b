// The settings view's glossary section: the local glossary file's name, languages and
// entries, read again on request.

import { $, say, setText } from "../shared/dom.js";
import { api, runRequest } from "../shared/request.js";
import { onSettings } from "../shared/forms.js";

const ui = {
  summary: $("glossary-summary"),
  entries: $("glossary-entries"),
  refresh: $("refresh-glossary"),
  message: $("glossary-message"),
};

function renderGlossary(glossary) {
  const entries = glossary.entries || [];
  setText(ui.summary, `${glossary.name || "Glossary"} · ${glossary.source_lang || "?"} → ` +
    `${glossary.target_lang || "?"} · ${entries.length} ${entries.length === 1 ? "entry" : "entries"} · ` +
    `${glossary.local_path || ""}`);
  const rows = entries.map((e) => {
    const tr = document.createElement("tr");
    for (const text of [e.source, e.target]) {
      const td = document.createElement("td");
      td.textContent = text;
      tr.append(td);
    }
    return tr;
  });
  const body = ui.entries.tBodies[0];
  const same = rows.length === body.rows.length &&
    rows.every((r, i) => r.textContent === body.rows[i].textContent);
  if (!same) body.replaceChildren(...rows);
}

function refreshGlossary() {
  return runRequest({ line: ui.message }, async () => {
    renderGlossary(await api("GET", "/api/glossary/local"));
    say(ui.message, "Glossary read again.", "ok");
  });
}

export function wire() {
  ui.refresh.addEventListener("click", refreshGlossary);
  onSettings((config, status) => {
    if (status.glossary) renderGlossary(status.glossary);
  });
}
