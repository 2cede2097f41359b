// The settings view's caption relay section. The publish token is write-only: the field
// never shows a stored token, only whether one is set; an empty field leaves the stored
// token as it is, and "Forget the token" sends an empty one.

import { $, say, setText } from "../shared/dom.js";
import { clearProblem } from "../shared/error-list.js";
import { api, runRequest } from "../shared/request.js";
import { isDirty, onSettings, setValue, showSaved } from "../shared/forms.js";

const ui = {
  enabled: $("relay-enabled"),
  baseUrl: $("relay-base-url"),
  eventSlug: $("relay-event-slug"),
  interval: $("relay-interval"),
  token: $("relay-token"),
  tokenState: $("relay-token-state"),
  saveToken: $("relay-save-token"),
  tts: $("relay-tts"),
  save: $("save-relay"),
  forget: $("clear-relay-token"),
  message: $("relay-message"),
};

const FORGET_TOKEN = "";

function renderRelaySettings(relay) {
  if (!relay) return;
  setText(ui.tokenState, relay.publish_token ? "A publish token is set." : "No publish token is set.");
  if (isDirty("relay")) return;
  setValue(ui.enabled, relay.enabled);
  setValue(ui.baseUrl, relay.base_url);
  setValue(ui.eventSlug, relay.event_slug);
  setValue(ui.interval, relay.publish_interval_ms);
}

// The token field's text, or undefined when it is blank (the stored token stays).
function typedToken() {
  const token = ui.token.value;
  return token.trim() !== "" ? token : undefined;
}

async function saveRelay(publishToken) {
  const request = {
    enabled: ui.enabled.checked,
    base_url: ui.baseUrl.value,
    event_slug: ui.eventSlug.value,
    save_publish_token: ui.saveToken.checked,
    tts_audio_allowed: ui.tts.checked,
  };
  const interval = ui.interval.value.trim();
  if (interval !== "") {
    if (!/^\d+$/.test(interval)) {
      say(ui.message, "Publish interval: enter a whole number of milliseconds.", "error");
      return;
    }
    request.publish_interval_ms = Number.parseInt(interval, 10);
  }
  if (publishToken !== undefined) request.publish_token = publishToken;
  await runRequest({ source: "relay", label: "Relay settings", line: ui.message }, async () => {
    const status = await api("POST", "/api/config/relay", request);
    ui.token.value = "";
    clearProblem("relay");
    showSaved("relay", status, ui.message, "Relay settings saved.");
  });
}

export function wire() {
  ui.save.addEventListener("click", () => saveRelay(typedToken()));
  ui.forget.addEventListener("click", () => saveRelay(FORGET_TOKEN));
  onSettings((config) => renderRelaySettings(config.relay));
}
