// The settings view: opened by its button, by Ctrl+, and by the desktop menu's Settings
// item, all through openSettings.

import { $ } from "../shared/dom.js";
import { updateCaptionsAddress } from "./captions-page.js";

// The menu's Settings item dispatches both names on the window, one after the other: two
// names of the one action, which opens the view once.
const MENU_EVENTS = ["lumora-open-settings", "halyard-open-settings"];

const view = $("settings-view");

export function openSettings() {
  updateCaptionsAddress();
  if (!view.open) {
    if (typeof view.showModal === "function") view.showModal();
    else view.setAttribute("open", "");
  }
}

export function wire() {
  $("open-settings").addEventListener("click", openSettings);
  for (const name of MENU_EVENTS) window.addEventListener(name, openSettings);
  document.addEventListener("keydown", (event) => {
    if ((event.ctrlKey || event.metaKey) && event.key === ",") {
      event.preventDefault();
      openSettings();
    }
  });
}
