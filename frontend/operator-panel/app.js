// Operator panel: session control, live captions from the caption socket, overlay windows
// and the settings view. Talks to the local server only over its JSON interface.
(() => {
  "use strict";

  const $ = (id) => document.getElementById(id);
  const MIC_MODES = new Set(["deepl_voice_mic", "local_whisper_mic", "whisper_only_mic", "audio_monitor_mic"]);
  const FILE_MODES = new Set(["local_whisper_file", "whisper_only_file"]);

  const state = {
    status: null,
    snapshot: null,
    devicesLoaded: false,
    socket: null,
    reconnectDelay: 500,
    languages: [],
  };

  async function api(method, path, body) {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const response = await fetch(path, init);
    const text = await response.text();
    let data = null;
    if (text) {
      try { data = JSON.parse(text); } catch (_) { data = null; }
    }
    if (!response.ok) {
      // Handlers answer {"detail": ...}; the HTTP layer answers refusals in plain text.
      let detail = data && typeof data.detail === "string" ? data.detail : "";
      if (!detail && text && !/^\s*</.test(text)) detail = text.trim().slice(0, 300);
      throw new Error(detail || `${path}: HTTP ${response.status} ${response.statusText}`.trim());
    }
    return data;
  }

  function say(id, text, kind) {
    const el = $(id);
    el.textContent = text || "";
    el.dataset.kind = kind || "";
  }

  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  // ---- Status record -------------------------------------------------------------

  function renderStatus(status) {
    if (!status) return;
    state.status = status;
    const badge = $("session-badge");
    const running = !!status.running;
    badge.textContent = running ? "running" : "idle";
    badge.dataset.state = running ? "running" : "idle";
    badge.className = "badge " + (running ? "badge-running" : "badge-idle");
    if (status.snapshot) renderSnapshot(status.snapshot, true);
    renderFiles(status.test_audio_files || []);
    const log = status.translation_log;
    if (log) {
      setText($("fact-log"), log.enabled ? (log.active ? `writing ${log.current_path || ""}` : `on · ${log.effective_directory || ""}`) : "off");
      $("log-enabled").checked = !!log.enabled;
      setText($("log-directory"), log.directory || log.effective_directory || "–");
    }
  }

  async function refreshStatus() {
    try {
      renderStatus(await api("GET", "/api/status"));
    } catch (err) {
      say("session-message", `Status unavailable: ${err.message}`, "error");
    }
  }

  function renderFiles(files) {
    const select = $("audio-file");
    const current = select.value;
    const values = Array.from(select.options).map((o) => o.value);
    if (values.length === files.length && values.every((v, i) => v === files[i])) return;
    select.replaceChildren(...files.map((f) => new Option(f, f)));
    if (files.includes(current)) select.value = current;
    if (!files.length) select.append(new Option("No files in test-audio", ""));
  }

  async function loadDevices() {
    if (state.devicesLoaded) return;
    try {
      const data = await api("GET", "/api/audio/devices");
      const select = $("device");
      const options = [new Option("System default", "")];
      for (const d of data.devices || []) {
        const label = `${d.name}${d.is_default_input ? " (default)" : ""}`;
        options.push(new Option(label, String(d.id)));
      }
      select.replaceChildren(...options);
      state.devicesLoaded = true;
      if (data.error) say("session-message", `Devices: ${data.error}`, "error");
    } catch (err) {
      say("session-message", `Devices unavailable: ${err.message}`, "error");
    }
  }

  function updateModeFields() {
    const mode = $("mode").value;
    $("device-field").hidden = !MIC_MODES.has(mode);
    $("file-field").hidden = !FILE_MODES.has(mode);
    if (MIC_MODES.has(mode)) loadDevices();
  }

  async function startSession(event) {
    event.preventDefault();
    const mode = $("mode").value;
    const request = { mode };
    if (MIC_MODES.has(mode) && $("device").value !== "") request.device_id = $("device").value;
    if (FILE_MODES.has(mode)) request.audio_file = $("audio-file").value;
    $("start-session").disabled = true;
    say("session-message", `Starting ${mode}…`);
    try {
      renderStatus(await api("POST", "/api/control/start", request));
      say("session-message", `Started ${mode}.`, "ok");
    } catch (err) {
      say("session-message", err.message, "error");
    } finally {
      $("start-session").disabled = false;
    }
  }

  async function stopSession() {
    $("stop-session").disabled = true;
    try {
      renderStatus(await api("POST", "/api/control/stop"));
      say("session-message", "Stopped.", "ok");
    } catch (err) {
      say("session-message", err.message, "error");
    } finally {
      $("stop-session").disabled = false;
    }
  }

  // ---- Captions ------------------------------------------------------------------

  function renderPair(el, finalText, tentativeText) {
    setText(el.querySelector(".final"), finalText || "");
    setText(el.querySelector(".tentative"), tentativeText || "");
    el.classList.toggle("empty", !finalText && !tentativeText);
  }

  function lastWords(text, limit) {
    if (!text || text.length <= limit) return text || "";
    const cut = text.slice(text.length - limit);
    const space = cut.indexOf(" ");
    return "…" + (space >= 0 ? cut.slice(space + 1) : cut);
  }

  function renderSnapshot(s, fromStatus) {
    // A session started or stopped elsewhere: read the status record again at once.
    const previous = state.snapshot;
    if (!fromStatus && previous && (previous.mode !== s.mode || previous.public_status !== s.public_status)) {
      refreshStatus();
    }
    state.snapshot = s;
    renderPair($("source-text"), lastWords(s.final_source_pl, 600), s.tentative_source_pl);
    renderPair($("target-text"), lastWords(s.final_target_en, 600), s.tentative_target_en);
    setText($("source-language"), s.source_language || "");
    setText($("target-language"), s.target_language || "");
    setText($("operator-status"), s.operator_status || "");
    setText($("fact-mode"), s.mode || "idle");
    setText($("fact-public"), s.public_status || "");
    const languages = Array.isArray(s.target_languages) && s.target_languages.length ? s.target_languages : [s.target_language].filter(Boolean);
    setText($("fact-languages"), `${s.source_language || "?"} → ${languages.join(", ") || "?"}`);
    const level = typeof s.mic_level === "number" && isFinite(s.mic_level) ? Math.max(0, Math.min(1, s.mic_level)) : 0;
    $("level-bar").style.width = `${Math.round(Math.sqrt(level) * 100)}%`;
    renderTranslations(s);
    renderErrors(s.errors || []);
    updateLanguageChoices(Object.keys(s.translations || {}));
  }

  function renderTranslations(s) {
    const box = $("translations");
    const entries = Object.entries(s.translations || {}).filter(([code]) => code !== s.target_language);
    const cards = entries.map(([code, line]) => {
      const card = document.createElement("div");
      card.className = "translation";
      const tag = document.createElement("span");
      tag.className = "lang-tag";
      tag.textContent = code;
      const text = document.createElement("p");
      text.className = "caption-text small";
      text.textContent = line.display_text || "";
      card.append(tag, text);
      return card;
    });
    box.replaceChildren(...cards);
  }

  function renderErrors(errors) {
    const list = $("errors");
    if (!errors.length) {
      if (!list.querySelector(".none")) {
        const li = document.createElement("li");
        li.className = "muted none";
        li.textContent = "No errors.";
        list.replaceChildren(li);
      }
      return;
    }
    list.replaceChildren(...errors.slice().reverse().map((e) => {
      const li = document.createElement("li");
      li.textContent = e;
      return li;
    }));
  }

  function updateLanguageChoices(codes) {
    if (codes.length === state.languages.length && codes.every((c, i) => c === state.languages[i])) return;
    state.languages = codes;
    for (const id of ["overlay-language", "captions-language"]) {
      const select = $(id);
      const current = select.value;
      select.replaceChildren(new Option("Primary target", ""), ...codes.map((c) => new Option(c, c)));
      if (codes.includes(current)) select.value = current;
    }
    updateCaptionsAddress();
  }

  function connectSocket() {
    const scheme = location.protocol === "https:" ? "wss" : "ws";
    const socket = new WebSocket(`${scheme}://${location.host}/ws/captions?view=operator`);
    state.socket = socket;
    socket.addEventListener("open", () => {
      state.reconnectDelay = 500;
      const el = $("socket-state");
      el.textContent = "stream live";
      el.className = "socket socket-up";
    });
    socket.addEventListener("message", (event) => {
      try {
        renderSnapshot(JSON.parse(event.data));
      } catch (_) {
        // A frame that is not a snapshot is ignored.
      }
    });
    socket.addEventListener("close", () => {
      const el = $("socket-state");
      el.textContent = "stream offline";
      el.className = "socket socket-down";
      setTimeout(connectSocket, state.reconnectDelay);
      state.reconnectDelay = Math.min(state.reconnectDelay * 2, 5000);
    });
  }

  // ---- Overlay windows -----------------------------------------------------------

  function renderOverlayStatus(status) {
    if (!status) return;
    const running = !!status.running;
    $("stop-overlays").disabled = !running;
    $("overlays-title").dataset.running = running ? "true" : "false";
    if (status.last_error) say("overlay-message", status.last_error, "error");
  }

  async function loadScreens() {
    try {
      const data = await api("GET", "/api/native-overlay/screens");
      const screens = data.screens || [];
      const select = $("overlay-screen");
      const current = select.value;
      const options = screens.map((s) => new Option(`${s.index + 1}. ${s.name}${s.main ? " (main)" : ""} · ${s.width}×${s.height}`, String(s.index)));
      if (screens.length > 1) options.push(new Option("All displays", "all"));
      select.replaceChildren(...options);
      if (Array.from(select.options).some((o) => o.value === current)) select.value = current;
      const list = $("screen-list");
      list.replaceChildren(...screens.map((s) => {
        const li = document.createElement("li");
        li.textContent = `${s.name}: ${s.width}×${s.height} at ${s.x},${s.y}${s.main ? " · main" : ""}`;
        return li;
      }));
      if (data.supported === false) say("overlay-message", "Overlay windows need the desktop program.", "error");
      else if (data.error) say("overlay-message", data.error, "error");
      else if (!screens.length) say("overlay-message", "No displays reported.", "error");
      $("start-overlays").disabled = data.supported === false || !screens.length;
    } catch (err) {
      say("overlay-message", `Displays unavailable: ${err.message}`, "error");
    }
  }

  function numberValue(id, fallback) {
    const v = Number.parseInt($(id).value, 10);
    return Number.isFinite(v) && v >= 0 ? v : fallback;
  }

  async function startOverlays(event) {
    event.preventDefault();
    const choice = $("overlay-screen").value;
    const request = {
      screen: choice === "all" || choice === "" ? 0 : Number.parseInt(choice, 10),
      all_screens: choice === "all",
      language: $("overlay-language").value,
      font_size: numberValue("overlay-font-size", 25),
      bottom: numberValue("overlay-bottom", 10),
      width: numberValue("overlay-width", 1180),
      debug_bg: $("overlay-debug").checked,
    };
    $("start-overlays").disabled = true;
    say("overlay-message", "Opening overlay windows…");
    try {
      const status = await api("POST", "/api/native-overlay/start", request);
      renderOverlayStatus(status);
      say("overlay-message", status.running ? "Overlays shown." : "No overlay window is open.", status.running ? "ok" : "error");
    } catch (err) {
      say("overlay-message", err.message, "error");
    } finally {
      $("start-overlays").disabled = false;
    }
  }

  async function stopOverlays() {
    try {
      renderOverlayStatus(await api("POST", "/api/native-overlay/stop"));
      say("overlay-message", "Overlays hidden.", "ok");
    } catch (err) {
      say("overlay-message", err.message, "error");
    }
  }

  async function refreshOverlayStatus() {
    try {
      renderOverlayStatus(await api("GET", "/api/native-overlay/status"));
    } catch (_) {
      // Shown again at the next refresh.
    }
  }

  // ---- Settings view -------------------------------------------------------------

  function captionsAddress() {
    const lang = $("captions-language").value;
    return `${location.origin}/captions${lang ? `?lang=${encodeURIComponent(lang)}` : ""}`;
  }

  function updateCaptionsAddress() {
    setText($("captions-address"), captionsAddress());
  }

  function openSettings() {
    const dialog = $("settings-view");
    updateCaptionsAddress();
    if (!dialog.open) {
      if (typeof dialog.showModal === "function") dialog.showModal();
      else dialog.setAttribute("open", "");
    }
  }

  async function copyCaptionsAddress() {
    try {
      await api("POST", "/api/system/copy-text", { text: captionsAddress() });
      say("settings-message", "Address copied.", "ok");
    } catch (err) {
      say("settings-message", err.message, "error");
    }
  }

  async function openCaptionsAddress() {
    try {
      await api("POST", "/api/system/open-url", { url: captionsAddress() });
      say("settings-message", "Opened in the browser.", "ok");
    } catch (err) {
      say("settings-message", err.message, "error");
    }
  }

  async function saveLogging(directory) {
    const request = { enabled: $("log-enabled").checked };
    if (directory !== undefined) request.directory = directory;
    try {
      renderStatus(await api("POST", "/api/config/logging", request));
      say("settings-message", "Translation log settings saved.", "ok");
    } catch (err) {
      say("settings-message", err.message, "error");
    }
  }

  async function pickLogDirectory() {
    const log = state.status && state.status.translation_log;
    const start = log ? (log.directory || log.effective_directory || null) : null;
    try {
      const answer = await api("POST", "/api/system/pick-directory", { directory: start });
      if (answer && answer.directory) await saveLogging(answer.directory);
      else say("settings-message", "No folder chosen.");
    } catch (err) {
      say("settings-message", err.message, "error");
    }
  }

  // ---- Wiring --------------------------------------------------------------------

  $("mode").addEventListener("change", updateModeFields);
  $("session-form").addEventListener("submit", startSession);
  $("stop-session").addEventListener("click", stopSession);
  $("overlay-form").addEventListener("submit", startOverlays);
  $("stop-overlays").addEventListener("click", stopOverlays);
  $("refresh-screens").addEventListener("click", loadScreens);
  $("open-settings").addEventListener("click", openSettings);
  $("captions-language").addEventListener("change", updateCaptionsAddress);
  $("copy-captions-address").addEventListener("click", copyCaptionsAddress);
  $("open-captions-address").addEventListener("click", openCaptionsAddress);
  $("log-enabled").addEventListener("change", () => saveLogging());
  $("pick-log-directory").addEventListener("click", pickLogDirectory);
  // The desktop menu's Settings item sends both events; either opens the view once.
  window.addEventListener("lumora-open-settings", openSettings);
  window.addEventListener("halyard-open-settings", openSettings);
  document.addEventListener("keydown", (event) => {
    if ((event.ctrlKey || event.metaKey) && event.key === ",") {
      event.preventDefault();
      openSettings();
    }
  });

  updateModeFields();
  refreshStatus();
  loadScreens();
  refreshOverlayStatus();
  connectSocket();
  setInterval(refreshStatus, 5000);
  setInterval(refreshOverlayStatus, 5000);
})();
