// What the program offers here. A control the program cannot carry out is disabled with the
// reason beside it, never shown as if it worked: a mode whose needs are missing (the session
// card), anything this build answers "… is not available in this build" to, and the desktop
// services when the panel runs without the desktop program. Each card registers how it
// shows its offers; updateOffers shows them all again.

const unavailable = new Map();
const renderers = [];

export function onOffers(render) {
  renderers.push(render);
}

export function updateOffers() {
  for (const render of renderers) render();
}

export function markUnavailable(key, reason) {
  if (unavailable.get(key) === reason) return;
  unavailable.set(key, reason);
  updateOffers();
}

// Why the build refused `key`, or "".
export function unavailableReason(key) {
  return unavailable.get(key) || "";
}
