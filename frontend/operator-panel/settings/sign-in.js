// The settings view's "Managed service" section: sign-in to the managed service. The
// operator signs in through the provider in the system browser; the panel keeps only the
// sign-in's state (in this tab's session storage, so a reload while the browser is still
// open picks the sign-in up again) and reads the outcome from the status endpoint. The
// service token stays in memory and is never stored or shown.

import { $, say, setText, showNote } from "../shared/dom.js";
import { api, runRequest } from "../shared/request.js";
import { state } from "../shared/state.js";

const ui = {
  state: $("sign-in-state"),
  note: $("sign-in-note"),
  button: $("sign-in"),
  link: $("sign-in-link"),
  message: $("sign-in-message"),
};

const SIGN_IN_KEY = "halyard.signIn.state";
const SIGN_IN_POLL_MS = 1000;
// "missing" is normal for the few seconds the program exchanges the code; longer means the
// sign-in is gone (the program restarted, or a newer sign-in replaced it).
const SIGN_IN_MISSING_MS = 30000;

const signIn = { state: null, timer: null, missingSince: 0, result: null, busy: false };

// The managed service's token of the signed-in operator, or null.
export function signedInToken() {
  return signIn.result && signIn.result.ok ? signIn.result.license_token : null;
}

function renderSignIn(text, kind) {
  setText(ui.state, text);
  ui.state.dataset.kind = kind || "";
}

function forgetSignIn() {
  signIn.state = null;
  try { sessionStorage.removeItem(SIGN_IN_KEY); } catch (_) { /* storage off: nothing kept */ }
  if (signIn.timer) clearTimeout(signIn.timer);
  signIn.timer = null;
  ui.link.hidden = true;
}

function scheduleSignInPoll() {
  if (signIn.timer) clearTimeout(signIn.timer);
  signIn.timer = setTimeout(pollSignIn, SIGN_IN_POLL_MS);
}

async function pollSignIn() {
  signIn.timer = null;
  const polled = signIn.state;
  if (!polled) return;
  let answer;
  try {
    answer = await api("GET", `/api/auth/supabase/status?state=${encodeURIComponent(polled)}`);
  } catch (_) {
    if (signIn.state === polled) scheduleSignInPoll();  // the server may be restarting
    return;
  }
  if (signIn.state !== polled) return;  // a newer sign-in took over
  const status = (answer && answer.status) || {};
  if (status.phase === "complete") {
    signIn.result = status;
    ui.link.hidden = true;
    renderSignIn(`Signed in as ${status.email || "(no address)"}`, "ok");
    say(ui.message, "");
    ui.button.textContent = "Sign in again";
    return;  // the state stays kept: a reload shows the same account
  }
  if (status.phase === "error") {
    forgetSignIn();
    signIn.result = null;
    renderSignIn("Not signed in.");
    say(ui.message, `Sign-in failed: ${status.error || "no reason given"}`, "error");
    return;
  }
  if (status.phase === "missing") {
    if (!signIn.missingSince) signIn.missingSince = Date.now();
    if (Date.now() - signIn.missingSince > SIGN_IN_MISSING_MS) {
      forgetSignIn();
      renderSignIn("Not signed in.");
      say(ui.message, "The sign-in was not completed. Start it again.", "error");
      return;
    }
    say(ui.message, "Finishing the sign-in…");
  } else {
    signIn.missingSince = 0;
    say(ui.message, "Waiting for the sign-in in the browser…");
  }
  scheduleSignInPoll();
}

function trackSignIn(signInState) {
  signIn.state = signInState;
  signIn.missingSince = 0;
  try { sessionStorage.setItem(SIGN_IN_KEY, signInState); } catch (_) { /* kept for this page only */ }
  scheduleSignInPoll();
}

// The desktop program opens the page in the system browser; without it (the panel in a
// plain browser) the panel opens it in a new tab, and the link stays for a blocked pop-up.
async function openSignInPage(url) {
  if (state.desktop !== false) {
    try {
      await api("POST", "/api/system/open-url", { url });
      return "The sign-in page is open in the system browser.";
    } catch (_) {
      // Fall through to a tab of this browser.
    }
  }
  window.open(url, "_blank", "noopener");
  return "The sign-in page is open in a new tab.";
}

function setSignInBusy(busy) {
  signIn.busy = busy;
  ui.button.disabled = busy;
}

async function startSignIn() {
  if (signIn.busy) return;
  await runRequest({ busy: setSignInBusy, line: ui.message }, async () => {
    say(ui.message, "Starting the sign-in…");
    const started = await api("POST", "/api/auth/supabase/start");
    trackSignIn(started.state);
    signIn.result = null;
    renderSignIn("Signing in…");
    ui.link.href = started.auth_url;
    ui.link.hidden = false;
    say(ui.message, await openSignInPage(started.auth_url));
  });
}

// Picks up a sign-in kept in this tab, and tells when sign-in is not configured.
export async function wire() {
  ui.button.addEventListener("click", startSignIn);
  let kept = null;
  try { kept = sessionStorage.getItem(SIGN_IN_KEY); } catch (_) { kept = null; }
  if (kept) {
    renderSignIn("Signing in…");
    trackSignIn(kept);
    pollSignIn();
  }
  try {
    const answer = await api("GET", "/api/auth/supabase/status?state=");
    if (answer && answer.configured === false) {
      ui.button.disabled = true;
      showNote(ui.note, "Sign-in is not configured (LUMORA_SUPABASE_URL).");
    }
  } catch (_) {
    // Shown when the operator starts a sign-in.
  }
}
