// The "Audio & captions" view's test caption section: a caption pair sent as if spoken,
// and clearing the captions on every screen.

import { $, say } from "../shared/dom.js";
import { api, runRequest } from "../shared/request.js";
import { renderSnapshot } from "../cards/captions.js";

const ui = {
  source: $("test-source"),
  target: $("test-target"),
  final: $("test-final"),
  send: $("send-test-caption"),
  clear: $("clear-captions"),
  message: $("test-caption-message"),
};

// Sends the request and shows the snapshot it answers.
function captionRequest(path, request, done) {
  return runRequest({ line: ui.message }, async () => {
    renderSnapshot(await api("POST", path, request));
    say(ui.message, done, "ok");
  });
}

export function wire() {
  ui.send.addEventListener("click", () => captionRequest("/api/captions/test",
    { source: ui.source.value, target: ui.target.value, final: ui.final.checked }, "Test caption sent."));
  ui.clear.addEventListener("click", () => captionRequest("/api/captions/clear", undefined, "Captions cleared."));
}
