// The program's status record: read at start, every few seconds and after a change made
// elsewhere; every answer that carries it is shown through renderStatus. The session
// badge is shown here; each card and view registers how it shows its part.

import { $ } from "./dom.js";
import { clearProblem } from "./error-list.js";
import { updateOffers } from "./offers.js";
import { api, runRequest } from "./request.js";
import { state } from "./state.js";

const badge = $("session-badge");
const renderers = [];

export function onStatus(render) {
  renderers.push(render);
}

export function renderStatus(status) {
  if (!status) return;
  state.status = status;
  const running = !!status.running;
  badge.textContent = running ? "running" : "idle";
  badge.dataset.state = running ? "running" : "idle";
  badge.className = "badge " + (running ? "badge-running" : "badge-idle");
  for (const render of renderers) render(status);
  updateOffers();
}

export function refreshStatus() {
  return runRequest({ source: "status", label: "Status unavailable" }, async () => {
    renderStatus(await api("GET", "/api/status"));
    clearProblem("status");
  });
}
