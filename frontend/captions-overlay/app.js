// Captions page and overlay windows: shows the captions of the caption socket for one
// language. Query parameters: lang (a target language; the primary one when absent),
// view ("overlay" by default: paged frames for reading; any other value: full snapshots),
// transparent=1 (no page background, for browser sources).
//
// The audience sees captions and nothing else: no connection or status text. When the
// session stops or the program goes away, the last caption clears after a few seconds
// instead of standing on the screen.
(() => {
  "use strict";

  const CLEAR_AFTER_MS = 4000;

  const params = new URLSearchParams(location.search);
  const lang = (params.get("lang") || "").trim();
  const view = params.get("view") || "overlay";
  const caption = document.getElementById("caption");
  let clearTimer = null;

  if (params.get("transparent") === "1") document.body.classList.remove("page");
  if (lang) document.documentElement.lang = lang.split("-")[0].toLowerCase();

  // Overlay frames are already narrowed to the language and paged; a full snapshot
  // carries every language in `translations`.
  function textOf(frame) {
    if (view !== "overlay" && lang && frame.translations) {
      const wanted = lang.toLowerCase();
      const key = Object.keys(frame.translations).find((k) => k.toLowerCase() === wanted);
      if (key) return frame.translations[key].display_text || "";
    }
    return frame.display_text || "";
  }

  function show(text) {
    const clean = text.trim();
    if (caption.textContent !== clean) caption.textContent = clean;
    caption.classList.toggle("visible", clean.length > 0);
  }

  function cancelClear() {
    if (clearTimer !== null) clearTimeout(clearTimer);
    clearTimer = null;
  }

  // Clears the caption unless a live frame arrives first.
  function clearSoon() {
    if (clearTimer !== null) return;
    clearTimer = setTimeout(() => {
      clearTimer = null;
      show("");
    }, CLEAR_AFTER_MS);
  }

  // A stopped session publishes the idle mode; its last words are not a live caption.
  function sessionStopped(frame) {
    return !frame.mode || frame.mode === "idle";
  }

  function onFrame(frame) {
    if (!frame || typeof frame !== "object") return;
    if (sessionStopped(frame)) {
      // A page opened after the stop shows nothing; one that showed captions lets them go.
      if (!caption.textContent) return;
      clearSoon();
      return;
    }
    cancelClear();
    show(textOf(frame));
  }

  function connect() {
    const query = new URLSearchParams({ view });
    if (lang) query.set("lang", lang);
    import("/static/captions/caption-socket.js").then(({ connectCaptionSocket }) =>
      connectCaptionSocket(query.toString(), { frame: onFrame, close: clearSoon }));
  }

  document.body.dataset.lang = lang;
  connect();
})();
