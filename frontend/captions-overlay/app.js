// Captions page and overlay windows: shows the captions of the caption socket for one
// language. Query parameters: lang (a target language; the primary one when absent),
// view ("overlay" by default: paged frames for reading; any other value: full snapshots),
// transparent=1 (no page background, for browser sources).
(() => {
  "use strict";

  const params = new URLSearchParams(location.search);
  const lang = (params.get("lang") || "").trim();
  const view = params.get("view") || "overlay";
  const caption = document.getElementById("caption");
  const status = document.getElementById("status");
  let delay = 500;
  let downSince = null;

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

  function setStatus(text) {
    status.textContent = text;
    status.classList.toggle("visible", text.length > 0);
  }

  function connect() {
    const scheme = location.protocol === "https:" ? "wss" : "ws";
    const query = new URLSearchParams({ view });
    if (lang) query.set("lang", lang);
    const socket = new WebSocket(`${scheme}://${location.host}/ws/captions?${query}`);
    socket.addEventListener("open", () => {
      delay = 500;
      downSince = null;
      setStatus("");
    });
    socket.addEventListener("message", (event) => {
      try {
        show(textOf(JSON.parse(event.data)));
      } catch (_) {
        // Not a caption frame: ignored.
      }
    });
    socket.addEventListener("close", () => {
      if (downSince === null) downSince = Date.now();
      if (Date.now() - downSince > 3000) setStatus("Reconnecting to captions…");
      setTimeout(connect, delay);
      delay = Math.min(delay * 2, 5000);
    });
  }

  document.body.dataset.lang = lang;
  connect();
})();
