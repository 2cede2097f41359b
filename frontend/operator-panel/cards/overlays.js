// The overlay windows card: the displays the desktop program reports, the overlay's
// language and layout, Show and Hide. Its answers also tell whether the panel runs in the
// desktop program (state.desktop).

import { $, fillLanguageChoice, say } from "../shared/dom.js";
import { clearProblem, reportProblem } from "../shared/error-list.js";
import { onOffers, updateOffers } from "../shared/offers.js";
import { api, runRequest } from "../shared/request.js";
import { state } from "../shared/state.js";
import { onLanguages } from "./captions.js";

const ui = {
  title: $("overlays-title"),
  form: $("overlay-form"),
  screen: $("overlay-screen"),
  language: $("overlay-language"),
  fontSize: $("overlay-font-size"),
  bottom: $("overlay-bottom"),
  width: $("overlay-width"),
  debug: $("overlay-debug"),
  start: $("start-overlays"),
  stop: $("stop-overlays"),
  refresh: $("refresh-screens"),
  message: $("overlay-message"),
};

let overlayBusy = false;
let screenCount = 0;

function setOverlayBusy(busy) {
  overlayBusy = busy;
  updateOffers();
}

function renderOffers() {
  const noDesktop = state.desktop === false;
  ui.start.disabled = noDesktop || !screenCount || overlayBusy;
  if (noDesktop) ui.stop.disabled = true;
}

function renderOverlayStatus(status) {
  if (!status) return;
  const running = !!status.running;
  state.desktop = status.supported !== false;
  ui.stop.disabled = !running || !state.desktop;
  ui.title.dataset.running = running ? "true" : "false";
  if (status.last_error) say(ui.message, status.last_error, "error");
  updateOffers();
}

export function loadScreens() {
  return runRequest({
    source: "displays", label: "Displays unavailable", line: ui.message, lineLabel: "Displays unavailable",
  }, async () => {
    const data = await api("GET", "/api/native-overlay/screens");
    const screens = data.screens || [];
    const select = ui.screen;
    const current = select.value;
    const options = screens.map((s) => new Option(`${s.index + 1}. ${s.name}${s.main ? " (main)" : ""} · ${s.width}×${s.height}`, String(s.index)));
    if (screens.length > 1) options.push(new Option("All displays", "all"));
    select.replaceChildren(...options);
    if (Array.from(select.options).some((o) => o.value === current)) select.value = current;
    select.title = screens.map((s) => `${s.name}: ${s.width}×${s.height} at ${s.x},${s.y}`).join("\n");
    screenCount = screens.length;
    if (data.supported === false) {
      state.desktop = false;
      say(ui.message, "Overlay windows need the desktop program.", "error");
    } else if (data.error) {
      reportProblem("displays", `Displays: ${data.error}`);
      say(ui.message, data.error, "error");
    } else if (!screens.length) {
      say(ui.message, "No displays reported.", "error");
    }
    if (!data.error) clearProblem("displays");
    updateOffers();
  });
}

function numberValue(el, fallback) {
  const v = Number.parseInt(el.value, 10);
  return Number.isFinite(v) && v >= 0 ? v : fallback;
}

const overlayFailure = { source: "overlay", label: "Overlay windows", line: ui.message };

function startOverlays(event) {
  event.preventDefault();
  const choice = ui.screen.value;
  const request = {
    screen: choice === "all" || choice === "" ? 0 : Number.parseInt(choice, 10),
    all_screens: choice === "all",
    language: ui.language.value,
    font_size: numberValue(ui.fontSize, 25),
    bottom: numberValue(ui.bottom, 10),
    width: numberValue(ui.width, 1180),
    debug_bg: ui.debug.checked,
  };
  return runRequest({ ...overlayFailure, busy: setOverlayBusy, failed: () => refreshOverlayStatus() }, async () => {
    say(ui.message, "Opening overlay windows…");
    const status = await api("POST", "/api/native-overlay/start", request);
    renderOverlayStatus(status);
    if (status.running) {
      clearProblem("overlay");
      say(ui.message, "Overlays shown.", "ok");
    } else {
      reportProblem("overlay", "Overlay windows: none is open after the start.");
      say(ui.message, "No overlay window is open.", "error");
    }
  });
}

function stopOverlays() {
  return runRequest(overlayFailure, async () => {
    renderOverlayStatus(await api("POST", "/api/native-overlay/stop"));
    clearProblem("overlay");
    say(ui.message, "Overlays hidden.", "ok");
  });
}

export function refreshOverlayStatus() {
  return runRequest({ source: "overlay-status", label: "Overlay status" }, async () => {
    renderOverlayStatus(await api("GET", "/api/native-overlay/status"));
    clearProblem("overlay-status");
  });
}

export function wire() {
  ui.form.addEventListener("submit", startOverlays);
  ui.stop.addEventListener("click", stopOverlays);
  ui.refresh.addEventListener("click", loadScreens);
  onLanguages((codes) => fillLanguageChoice(ui.language, codes));
  onOffers(renderOffers);
}
