// The settings view's "Captions page" section: the captions page's address for a chosen
// language, handed to the clipboard or the system browser by the desktop program.

import { $, fillLanguageChoice, say, setText, showNote } from "../shared/dom.js";
import { clearProblem } from "../shared/error-list.js";
import { onOffers } from "../shared/offers.js";
import { api, runRequest } from "../shared/request.js";
import { state } from "../shared/state.js";
import { onLanguages } from "../cards/captions.js";

const ui = {
  language: $("captions-language"),
  address: $("captions-address"),
  copy: $("copy-captions-address"),
  open: $("open-captions-address"),
  desktopNote: $("desktop-note"),
  message: $("settings-message"),
};

// The desktop services the address goes to.
const CLIPBOARD = {
  path: "/api/system/copy-text", body: (text) => ({ text }),
  source: "clipboard", label: "Copy address", done: "Address copied.",
};
const BROWSER = {
  path: "/api/system/open-url", body: (url) => ({ url }),
  source: "browser", label: "Open in browser", done: "Opened in the browser.",
};

function captionsAddress() {
  const lang = ui.language.value;
  return `${location.origin}/captions${lang ? `?lang=${encodeURIComponent(lang)}` : ""}`;
}

export function updateCaptionsAddress() {
  setText(ui.address, captionsAddress());
}

function handAddressTo(service) {
  return runRequest({ source: service.source, label: service.label, line: ui.message }, async () => {
    await api("POST", service.path, service.body(captionsAddress()));
    clearProblem(service.source);
    say(ui.message, service.done, "ok");
  });
}

function renderOffers() {
  const noDesktop = state.desktop === false;
  showNote(ui.desktopNote, noDesktop ? "Copying and opening the address need the desktop program." : "");
  ui.copy.disabled = noDesktop;
  ui.open.disabled = noDesktop;
}

export function wire() {
  ui.language.addEventListener("change", updateCaptionsAddress);
  ui.copy.addEventListener("click", () => handAddressTo(CLIPBOARD));
  ui.open.addEventListener("click", () => handAddressTo(BROWSER));
  onLanguages((codes) => {
    fillLanguageChoice(ui.language, codes);
    updateCaptionsAddress();
  });
  onOffers(renderOffers);
}
