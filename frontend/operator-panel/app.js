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
    languages: [],
    controlBusy: false,
    loggingBusy: false,
    overlayBusy: false,
    desktop: null,
    screenCount: 0,
  };

  async function api(method, path, body) {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    let response;
    try {
      response = await fetch(path, init);
    } catch (_) {
      throw Object.assign(new Error("the program's local server does not answer"), { unreachable: true });
    }
    const text = await response.text();
    let data = null;
    if (text) {
      try { data = JSON.parse(text); } catch (_) { data = null; }
    }
    if (!response.ok) {
      // Handlers answer {"detail": ...}; the HTTP layer answers refusals in plain text.
      let detail = data && typeof data.detail === "string" ? data.detail : "";
      if (!detail && text && !/^\s*</.test(text)) detail = text.trim().slice(0, 300);
      const err = new Error(detail || `${path}: HTTP ${response.status} ${response.statusText}`.trim());
      err.status = response.status;
      // What this build of the program lacks answers "… is not available in this build".
      err.unavailable = / is not available in this build$/.test(detail);
      throw err;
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
    updateOffers();
    renderControlSettings(status);
    const log = status.translation_log;
    if (log) {
      setText($("fact-log"), log.enabled ? (log.active ? `writing ${log.current_path || ""}` : `on · ${log.effective_directory || ""}`) : "off");
      if (!state.loggingBusy) $("log-enabled").checked = !!log.enabled;
      setText($("log-directory"), log.directory || log.effective_directory || "–");
    }
  }

  async function refreshStatus() {
    try {
      renderStatus(await api("GET", "/api/status"));
      clearProblem("status");
    } catch (err) {
      reportProblem("status", `Status unavailable: ${err.message}`);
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
    if (state.devicesLoaded || unavailable.has("devices")) return;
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
      if (data.error) reportProblem("devices", `Input devices: ${data.error}`);
      else clearProblem("devices");
    } catch (err) {
      if (err.unavailable) markUnavailable("devices", "Listing input devices is not available in this build.");
      reportProblem("devices", `Input devices: ${err.message}`);
    }
  }

  function updateModeFields() {
    const mode = $("mode").value;
    $("device-field").hidden = !MIC_MODES.has(mode);
    $("file-field").hidden = !FILE_MODES.has(mode);
    if (MIC_MODES.has(mode)) loadDevices();
    else clearProblem("devices");  // only a microphone mode needs the list
    updateOffers();
  }

  // ---- Session start guard ------------------------------------------------------
  // One control request at a time: Start and Stop are disabled while a start or stop is
  // in flight, and a start while a session runs asks first, since it wipes the captions
  // on every screen and begins a new translation log.

  function setControlBusy(busy) {
    state.controlBusy = busy;
    $("stop-session").disabled = busy;
    updateOffers();
  }

  // Resolves true when the operator chooses to restart the running session.
  function askRestart(runningMode) {
    const dialog = $("restart-question");
    setText($("restart-text"), `A session is running (${runningMode || "unknown mode"}). Starting again stops it, ` +
      "clears the captions on every screen and begins a new translation log.");
    return new Promise((resolve) => {
      dialog.addEventListener("close", () => resolve(dialog.returnValue === "restart"), { once: true });
      dialog.returnValue = "";
      dialog.showModal();
      $("restart-keep").focus();
    });
  }

  async function startSession(event) {
    event.preventDefault();
    if (state.controlBusy) return;
    const mode = $("mode").value;
    const reason = modeUnavailableReason(mode);
    if (reason) {
      say("session-message", reason, "error");
      return;
    }
    const request = { mode };
    if (MIC_MODES.has(mode) && $("device").value !== "") request.device_id = $("device").value;
    if (FILE_MODES.has(mode)) request.audio_file = $("audio-file").value;
    setControlBusy(true);
    try {
      // Decide on the program's state as it is now, not as the last poll saw it.
      const current = await api("GET", "/api/status");
      renderStatus(current);
      clearProblem("status");
      if (current.running && !(await askRestart(current.snapshot && current.snapshot.mode))) {
        say("session-message", "The running session goes on.");
        return;
      }
      say("session-message", `Starting ${mode}…`);
      renderStatus(await api("POST", "/api/control/start", request));
      clearProblem("session");
      say("session-message", `Started ${mode}.`, "ok");
    } catch (err) {
      if (err.unavailable) markUnavailable(`mode:${mode}`, "This mode is not available in this build.");
      reportProblem("session", `Start ${mode}: ${err.message}`);
      say("session-message", err.message, "error");
    } finally {
      setControlBusy(false);
    }
  }

  async function stopSession() {
    if (state.controlBusy) return;
    setControlBusy(true);
    try {
      renderStatus(await api("POST", "/api/control/stop"));
      clearProblem("session");
      say("session-message", "Stopped.", "ok");
    } catch (err) {
      reportProblem("session", `Stop: ${err.message}`);
      say("session-message", err.message, "error");
    } finally {
      setControlBusy(false);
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
    renderControlLevel(s);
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
    renderErrors();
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

  // ---- Error list ---------------------------------------------------------------
  // The session's own errors (from the snapshot) and the problems of the panel's requests,
  // one per source ("status", "session", "overlay", "logging", "stream", ...). A problem
  // clears when the same source next succeeds, so the list shows only causes still there.

  const problems = new Map();

  function reportProblem(source, text) {
    if (problems.get(source) === text) return;
    problems.set(source, text);
    renderErrors();
  }

  function clearProblem(source) {
    if (problems.delete(source)) renderErrors();
  }

  function renderErrors() {
    const list = $("errors");
    const sessionErrors = (state.snapshot && state.snapshot.errors) || [];
    const items = [];
    for (const [source, text] of problems) {
      const li = document.createElement("li");
      li.dataset.source = source;
      li.textContent = text;
      items.push(li);
    }
    for (const e of sessionErrors.slice().reverse()) {
      const li = document.createElement("li");
      li.textContent = e;
      items.push(li);
    }
    if (!items.length) {
      if (list.children.length === 1 && list.querySelector(".none")) return;
      const li = document.createElement("li");
      li.className = "muted none";
      li.textContent = "No errors.";
      items.push(li);
    }
    const same = items.length === list.children.length &&
      items.every((li, i) => li.textContent === list.children[i].textContent &&
        (li.dataset.source || "") === (list.children[i].dataset.source || ""));
    if (!same) list.replaceChildren(...items);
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
    const handlers = {
      open(socket) {
        state.socket = socket;
        const el = $("socket-state");
        el.textContent = "stream live";
        el.className = "socket socket-up";
        clearProblem("stream");
      },
      frame(snapshot) {
        try {
          renderSnapshot(snapshot);
        } catch (_) {
          // A frame that is not a snapshot is ignored.
        }
      },
      close() {
        const el = $("socket-state");
        el.textContent = "stream offline";
        el.className = "socket socket-down";
        reportProblem("stream", "The caption stream is down; reconnecting.");
      },
    };
    import("/static/captions/caption-socket.js").then(({ connectCaptionSocket }) =>
      connectCaptionSocket("view=operator", handlers));
  }

  // ---- Overlay windows -----------------------------------------------------------

  function renderOverlayStatus(status) {
    if (!status) return;
    const running = !!status.running;
    state.desktop = status.supported !== false;
    $("stop-overlays").disabled = !running || !state.desktop;
    $("overlays-title").dataset.running = running ? "true" : "false";
    if (status.last_error) say("overlay-message", status.last_error, "error");
    updateOffers();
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
      select.title = screens.map((s) => `${s.name}: ${s.width}×${s.height} at ${s.x},${s.y}`).join("\n");
      state.screenCount = screens.length;
      if (data.supported === false) {
        state.desktop = false;
        say("overlay-message", "Overlay windows need the desktop program.", "error");
      } else if (data.error) {
        reportProblem("displays", `Displays: ${data.error}`);
        say("overlay-message", data.error, "error");
      } else if (!screens.length) {
        say("overlay-message", "No displays reported.", "error");
      }
      if (!data.error) clearProblem("displays");
      updateOffers();
    } catch (err) {
      reportProblem("displays", `Displays unavailable: ${err.message}`);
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
    state.overlayBusy = true;
    updateOffers();
    say("overlay-message", "Opening overlay windows…");
    try {
      const status = await api("POST", "/api/native-overlay/start", request);
      renderOverlayStatus(status);
      if (status.running) {
        clearProblem("overlay");
        say("overlay-message", "Overlays shown.", "ok");
      } else {
        reportProblem("overlay", "Overlay windows: none is open after the start.");
        say("overlay-message", "No overlay window is open.", "error");
      }
    } catch (err) {
      reportProblem("overlay", `Overlay windows: ${err.message}`);
      say("overlay-message", err.message, "error");
      refreshOverlayStatus();
    } finally {
      state.overlayBusy = false;
      updateOffers();
    }
  }

  async function stopOverlays() {
    try {
      renderOverlayStatus(await api("POST", "/api/native-overlay/stop"));
      clearProblem("overlay");
      say("overlay-message", "Overlays hidden.", "ok");
    } catch (err) {
      reportProblem("overlay", `Overlay windows: ${err.message}`);
      say("overlay-message", err.message, "error");
    }
  }

  async function refreshOverlayStatus() {
    try {
      renderOverlayStatus(await api("GET", "/api/native-overlay/status"));
      clearProblem("overlay-status");
    } catch (err) {
      reportProblem("overlay-status", `Overlay status: ${err.message}`);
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
      clearProblem("clipboard");
      say("settings-message", "Address copied.", "ok");
    } catch (err) {
      reportProblem("clipboard", `Copy address: ${err.message}`);
      say("settings-message", err.message, "error");
    }
  }

  async function openCaptionsAddress() {
    try {
      await api("POST", "/api/system/open-url", { url: captionsAddress() });
      clearProblem("browser");
      say("settings-message", "Opened in the browser.", "ok");
    } catch (err) {
      reportProblem("browser", `Open in browser: ${err.message}`);
      say("settings-message", err.message, "error");
    }
  }

  // The checkbox shows what the program does: while the change is in flight it is
  // locked, and a refused change puts it back at once to the state the program keeps.
  async function saveLogging(directory) {
    const box = $("log-enabled");
    const request = { enabled: box.checked };
    if (directory !== undefined) request.directory = directory;
    state.loggingBusy = true;
    updateOffers();
    try {
      renderStatus(await api("POST", "/api/config/logging", request));
      clearProblem("logging");
      say("settings-message", "Translation log settings saved.", "ok");
    } catch (err) {
      const log = state.status && state.status.translation_log;
      box.checked = !!(log && log.enabled);
      if (err.unavailable) markUnavailable("logging", "Translation log settings are not available in this build.");
      reportProblem("logging", `Translation log: ${err.message}`);
      say("settings-message", err.message, "error");
    } finally {
      state.loggingBusy = false;
      updateOffers();
    }
  }

  async function pickLogDirectory() {
    const log = state.status && state.status.translation_log;
    const start = log ? (log.directory || log.effective_directory || null) : null;
    try {
      const answer = await api("POST", "/api/system/pick-directory", { directory: start });
      clearProblem("folder");
      if (answer && answer.directory) await saveLogging(answer.directory);
      else say("settings-message", "No folder chosen.");
    } catch (err) {
      reportProblem("folder", `Choose folder: ${err.message}`);
      say("settings-message", err.message, "error");
    }
  }

  // ---- What the program offers --------------------------------------------------
  // A control the program cannot carry out here is disabled with the reason beside it,
  // never shown as if it worked: a mode whose needs are missing (below), anything this
  // build answers "… is not available in this build" to, and the desktop services when
  // the panel runs without the desktop program. Add a mode's needs to MODE_NEEDS.

  const unavailable = new Map();

  function markUnavailable(key, reason) {
    if (unavailable.get(key) === reason) return;
    unavailable.set(key, reason);
    updateOffers();
  }

  // Each gives the reason the mode cannot run with this status record, or "".
  const MODE_NEEDS = {
    deepl_voice_mic: (s) => (s.config && s.config.deepl && s.config.deepl.auth_key ? "" :
      "Needs a DeepL key (DEEPL_AUTH_KEY)."),
    local_whisper_mic: (s) => needsWhisper(s) || needsDeepL(s),
    whisper_only_mic: (s) => needsWhisper(s),
    local_whisper_file: (s) => needsWhisper(s) || needsDeepL(s) || needsFiles(s),
    whisper_only_file: (s) => needsWhisper(s) || needsFiles(s),
  };

  function needsWhisper(s) {
    return s.whisper_available ? "" : `Needs the local recognition server and its model (${s.whisper_model_path || "not set"}).`;
  }

  function needsDeepL(s) {
    return s.config && s.config.deepl && s.config.deepl.auth_key ? "" : "Needs a DeepL key (DEEPL_AUTH_KEY) for the translation.";
  }

  function needsFiles(s) {
    return (s.test_audio_files || []).length ? "" : "Needs an audio file in the project's test-audio folder.";
  }

  function modeUnavailableReason(mode) {
    const refused = unavailable.get(`mode:${mode}`);
    if (refused) return refused;
    const needs = MODE_NEEDS[mode];
    return needs && state.status ? needs(state.status) : "";
  }

  function showNote(id, text) {
    const el = $(id);
    setText(el, text || "");
    el.hidden = !text;
  }

  function updateOffers() {
    const select = $("mode");
    for (const option of select.options) {
      if (!option.dataset.label) option.dataset.label = option.textContent;
      const off = modeUnavailableReason(option.value);
      setText(option, off ? `${option.dataset.label} · unavailable` : option.dataset.label);
    }
    const reason = modeUnavailableReason(select.value);
    showNote("mode-note", reason);
    $("start-session").disabled = !!state.controlBusy || !!reason;

    showNote("log-note", unavailable.get("logging") || "");
    $("log-enabled").disabled = !!state.loggingBusy || unavailable.has("logging");
    $("pick-log-directory").disabled = !!state.loggingBusy || unavailable.has("logging") || state.desktop === false;

    const noDesktop = state.desktop === false;
    showNote("desktop-note", noDesktop ? "Copying and opening the address need the desktop program." : "");
    $("copy-captions-address").disabled = noDesktop;
    $("open-captions-address").disabled = noDesktop;
    $("start-overlays").disabled = noDesktop || !state.screenCount || !!state.overlayBusy;
    if (noDesktop) $("stop-overlays").disabled = true;
  }

  // ---- Audio, languages and captions (controls view) --------------------------------
  // The microphone (device, level meter, gain), the spoken and caption languages, test
  // captions and the caption display. Each form's fields show the program's settings
  // until the operator edits them; a successful change shows the settings again.

  const MAX_TARGETS = 5;

  // A form section (data-form) is "dirty" from the first edit until its change is saved.
  function isDirty(name) {
    const el = document.querySelector(`[data-form="${name}"]`);
    return !!(el && el.dataset.dirty === "1");
  }

  function setDirty(name, dirty) {
    const el = document.querySelector(`[data-form="${name}"]`);
    if (el) el.dataset.dirty = dirty ? "1" : "";
  }

  function setValue(id, value) {
    const el = $(id);
    if (document.activeElement === el) return;
    if (el.type === "checkbox") el.checked = !!value;
    else el.value = value === undefined || value === null ? "" : String(value);
  }

  function renderControlSettings(status) {
    const config = status && status.config;
    if (!config) return;
    if (config.audio && !isDirty("audio")) setValue("gain-db", config.audio.gain_db);
    const c = config.captions;
    if (c && !isDirty("caption-settings")) {
      setValue("caption-refresh-hz", c.overlay_refresh_hz);
      setValue("caption-tentative-delay", c.tentative_delay_ms);
      setValue("caption-per-word", c.per_word_display_ms);
      setValue("caption-clear-after", c.clear_after_silence_ms);
      setValue("caption-display-tentative", c.display_tentative);
      setValue("caption-stable-tentative", c.stable_tentative);
    }
    if (config.deepl && !isDirty("languages")) renderLanguageChoice(config.deepl);
    renderRelaySettings(config.relay);
    if (config.logs && !isDirty("log-details")) {
      setValue("log-debug-events", config.logs.debug_text_events);
      setValue("log-directory-input", config.logs.directory);
    }
    if (status.glossary) renderGlossary(status.glossary);
    renderCondenseSettings(config);
  }

  function renderControlLevel(snapshot) {
    const level = typeof snapshot.mic_level === "number" && isFinite(snapshot.mic_level)
      ? Math.max(0, Math.min(1, snapshot.mic_level)) : 0;
    $("controls-level-bar").style.width = `${Math.round(Math.sqrt(level) * 100)}%`;
  }

  function openControls() {
    const dialog = $("controls-view");
    for (const el of dialog.querySelectorAll("[data-form]")) el.dataset.dirty = "";
    if (state.status) renderControlSettings(state.status);
    loadMonitorDevices();
    loadLanguageOptions();
    if (!dialog.open) dialog.showModal();
  }

  // --- Microphone ---

  async function loadMonitorDevices() {
    const select = $("monitor-device");
    try {
      const data = await api("GET", "/api/audio/devices");
      const current = select.value;
      const options = [new Option("System default", "")];
      for (const d of data.devices || []) {
        options.push(new Option(`${d.name}${d.is_default_input ? " (default)" : ""} · ${d.hostapi}`, String(d.id)));
      }
      select.replaceChildren(...options);
      if ([...select.options].some((o) => o.value === current)) select.value = current;
      if (data.error) say("audio-message", `Input devices: ${data.error}`, "error");
      else if (!(data.devices || []).length) say("audio-message", "No input device found.", "error");
      else say("audio-message", "");
    } catch (err) {
      say("audio-message", `Input devices: ${err.message}`, "error");
    }
  }

  async function watchLevel() {
    const request = {};
    if ($("monitor-device").value !== "") request.device_id = $("monitor-device").value;
    try {
      const status = await api("POST", "/api/audio/monitor", request);
      renderStatus(status);
      say("audio-message", status.running ? "A session is running: the meter shows its input."
        : "Watching the input level.", "ok");
    } catch (err) {
      say("audio-message", err.message, "error");
    }
  }

  async function applyGain() {
    const gain = Number.parseFloat($("gain-db").value);
    if (!Number.isFinite(gain)) {
      say("audio-message", "Enter the gain in dB, e.g. 6 or -3.5.", "error");
      return;
    }
    try {
      const status = await api("POST", "/api/audio/gain", { gain_db: gain });
      setDirty("audio", false);
      renderStatus(status);
      say("audio-message", (status.snapshot && status.snapshot.operator_status) || "Gain set.", "ok");
    } catch (err) {
      say("audio-message", err.message, "error");
    }
  }

  // --- Languages ---

  const languageOptions = { sources: [], targets: [], from: "" };

  async function loadLanguageOptions() {
    try {
      const data = await api("GET", "/api/languages/options");
      languageOptions.sources = data.source_languages || [];
      languageOptions.targets = data.target_languages || [];
      languageOptions.from = data.source;
      setText($("languages-source"), data.source === "deepl-voice-api"
        ? "Languages offered by DeepL Voice." : "Built-in language list (no DeepL key, or DeepL did not answer).");
      if (state.status && state.status.config && state.status.config.deepl && !isDirty("languages")) {
        renderLanguageChoice(state.status.config.deepl);
      } else {
        fillLanguageSelects(currentLanguageChoice());
      }
    } catch (err) {
      say("languages-message", `Language list: ${err.message}`, "error");
    }
  }

  function currentLanguageChoice() {
    const targets = [];
    for (let i = 1; i <= MAX_TARGETS; i++) {
      const v = $(`target-language-${i}`).value;
      if (v) targets.push(v);
    }
    return { source: $("source-language-choice").value, targets };
  }

  // Options for one select; a chosen code the list lacks is kept as an extra option.
  function fillSelect(select, options, value, extra) {
    const list = [...extra, ...options.map((o) => new Option(`${o.label} (${o.code})`, o.code))];
    if (value && !list.some((o) => o.value.toLowerCase() === value.toLowerCase())) list.push(new Option(value, value));
    select.replaceChildren(...list);
    const match = [...select.options].find((o) => o.value.toLowerCase() === (value || "").toLowerCase());
    select.value = match ? match.value : (extra.length ? extra[0].value : (list[0] ? list[0].value : ""));
  }

  function fillLanguageSelects(choice) {
    fillSelect($("source-language-choice"), languageOptions.sources, choice.source,
      [new Option("Detect automatically", "auto")]);
    for (let i = 1; i <= MAX_TARGETS; i++) {
      const extra = i === 1 ? [] : [new Option("—", "")];
      fillSelect($(`target-language-${i}`), languageOptions.targets, choice.targets[i - 1] || "", extra);
    }
  }

  function renderLanguageChoice(deepl) {
    const source = deepl.source_language_mode === "auto" ? "auto" : deepl.source_language;
    const targets = (deepl.target_languages && deepl.target_languages.length)
      ? deepl.target_languages : [deepl.target_language].filter(Boolean);
    fillLanguageSelects({ source, targets });
  }

  async function applyLanguages() {
    const choice = currentLanguageChoice();
    try {
      const status = await api("POST", "/api/languages",
        { source_language: choice.source, target_languages: choice.targets });
      setDirty("languages", false);
      renderStatus(status);
      say("languages-message", (status.snapshot && status.snapshot.operator_status) || "Languages set.", "ok");
    } catch (err) {
      say("languages-message", err.message, "error");
    }
  }

  // --- Test caption and clearing ---

  async function sendTestCaption() {
    const request = { source: $("test-source").value, target: $("test-target").value, final: $("test-final").checked };
    try {
      renderSnapshot(await api("POST", "/api/captions/test", request));
      say("test-caption-message", "Test caption sent.", "ok");
    } catch (err) {
      say("test-caption-message", err.message, "error");
    }
  }

  async function clearCaptions() {
    try {
      renderSnapshot(await api("POST", "/api/captions/clear"));
      say("test-caption-message", "Captions cleared.", "ok");
    } catch (err) {
      say("test-caption-message", err.message, "error");
    }
  }

  // --- Caption display ---

  function numberField(id, request, key, parse) {
    const text = $(id).value.trim();
    if (text === "") return true;
    const v = parse(text);
    if (!Number.isFinite(v) || v < 0) {
      say("caption-settings-message", `${$(id).closest("label").firstChild.textContent.trim()}: enter a number of 0 or more.`, "error");
      return false;
    }
    request[key] = v;
    return true;
  }

  async function applyCaptionSettings() {
    const request = {
      display_tentative: $("caption-display-tentative").checked,
      stable_tentative: $("caption-stable-tentative").checked,
    };
    const whole = (t) => (/^\d+$/.test(t) ? Number.parseInt(t, 10) : NaN);
    if (!numberField("caption-refresh-hz", request, "overlay_refresh_hz", Number.parseFloat)) return;
    if (!numberField("caption-tentative-delay", request, "tentative_delay_ms", whole)) return;
    if (!numberField("caption-per-word", request, "per_word_display_ms", whole)) return;
    if (!numberField("caption-clear-after", request, "clear_after_silence_ms", whole)) return;
    try {
      const status = await api("POST", "/api/captions/settings", request);
      setDirty("caption-settings", false);
      renderStatus(status);
      say("caption-settings-message", (status.snapshot && status.snapshot.operator_status) || "Saved.", "ok");
    } catch (err) {
      say("caption-settings-message", err.message, "error");
    }
  }

  // ---- Relay, translation-log details and glossary (settings view) --------------------
  // The relay token is write-only: the field never shows a stored token, only whether one
  // is set; an empty field leaves the stored token as it is.

  function renderRelaySettings(relay) {
    if (!relay) return;
    setText($("relay-token-state"), relay.publish_token ? "A publish token is set." : "No publish token is set.");
    if (isDirty("relay")) return;
    setValue("relay-enabled", relay.enabled);
    setValue("relay-base-url", relay.base_url);
    setValue("relay-event-slug", relay.event_slug);
    setValue("relay-interval", relay.publish_interval_ms);
  }

  async function saveRelay(forgetToken) {
    const request = {
      enabled: $("relay-enabled").checked,
      base_url: $("relay-base-url").value,
      event_slug: $("relay-event-slug").value,
      save_publish_token: $("relay-save-token").checked,
      tts_audio_allowed: $("relay-tts").checked,
    };
    const interval = $("relay-interval").value.trim();
    if (interval !== "") {
      if (!/^\d+$/.test(interval)) {
        say("relay-message", "Publish interval: enter a whole number of milliseconds.", "error");
        return;
      }
      request.publish_interval_ms = Number.parseInt(interval, 10);
    }
    const token = $("relay-token").value;
    if (forgetToken) request.publish_token = "";
    else if (token.trim() !== "") request.publish_token = token;
    try {
      const status = await api("POST", "/api/config/relay", request);
      $("relay-token").value = "";
      setDirty("relay", false);
      renderStatus(status);
      clearProblem("relay");
      say("relay-message", (status.snapshot && status.snapshot.operator_status) || "Relay settings saved.", "ok");
    } catch (err) {
      reportProblem("relay", `Relay settings: ${err.message}`);
      say("relay-message", err.message, "error");
    }
  }

  async function saveLogDetails(withDirectory) {
    const request = { enabled: $("log-enabled").checked, debug_text_events: $("log-debug-events").checked };
    if (withDirectory) request.directory = $("log-directory-input").value;
    try {
      const status = await api("POST", "/api/config/logging", request);
      setDirty("log-details", false);
      renderStatus(status);
      clearProblem("logging");
      say("log-message", "Translation log settings saved.", "ok");
    } catch (err) {
      reportProblem("logging", `Translation log: ${err.message}`);
      say("log-message", err.message, "error");
      if (state.status) renderControlSettings(state.status);
    }
  }

  function renderGlossary(glossary) {
    const entries = glossary.entries || [];
    setText($("glossary-summary"), `${glossary.name || "Glossary"} · ${glossary.source_lang || "?"} → ` +
      `${glossary.target_lang || "?"} · ${entries.length} ${entries.length === 1 ? "entry" : "entries"} · ` +
      `${glossary.local_path || ""}`);
    const rows = entries.map((e) => {
      const tr = document.createElement("tr");
      for (const text of [e.source, e.target]) {
        const td = document.createElement("td");
        td.textContent = text;
        tr.append(td);
      }
      return tr;
    });
    const body = $("glossary-entries").tBodies[0];
    const same = rows.length === body.rows.length &&
      rows.every((r, i) => r.textContent === body.rows[i].textContent);
    if (!same) body.replaceChildren(...rows);
  }

  async function refreshGlossary() {
    try {
      renderGlossary(await api("GET", "/api/glossary/local"));
      say("glossary-message", "Glossary read again.", "ok");
    } catch (err) {
      say("glossary-message", err.message, "error");
    }
  }

  // ---- Backlog condensation (settings view) --------------------------------------------
  // The fields show the `condense` and `openai` sections of the status record until the
  // operator edits them. An empty field sends nothing, so it keeps the stored value; the
  // program clamps what is sent and the answer shows the values it kept.

  const CONDENSE_NUMBERS = [
    ["condense-trigger", "trigger_lag_seconds", "decimal"],
    ["condense-target", "target_lag_seconds", "decimal"],
    ["condense-cooldown", "cooldown_seconds", "decimal"],
    ["condense-timeout", "timeout_seconds", "decimal"],
    ["condense-min-words", "min_input_words", "whole"],
    ["condense-max-words", "max_input_words", "whole"],
    ["condense-max-ratio", "max_ratio", "decimal"],
  ];

  function renderCondenseSettings(config) {
    if (config.openai) {
      setText($("condense-openai-state"), `${config.openai.auth_key ? "A language-model key is set"
        : "No language-model key is set (OPENAI_API_KEY)"}; address and model apply until the program ends.`);
    }
    if (isDirty("condense")) return;
    const c = config.condense;
    if (c) {
      setValue("condense-enabled", c.enabled);
      for (const [id, key] of CONDENSE_NUMBERS) setValue(id, c[key]);
    }
    if (config.openai) {
      setValue("condense-openai-url", config.openai.api_base_url);
      setValue("condense-openai-model", config.openai.model);
    }
  }

  function condenseRequest() {
    const request = { enabled: $("condense-enabled").checked };
    for (const [id, key, kind] of CONDENSE_NUMBERS) {
      const text = $(id).value.trim();
      if (text === "") continue;
      const v = kind === "whole" ? (/^\d+$/.test(text) ? Number.parseInt(text, 10) : NaN) : Number(text);
      if (!Number.isFinite(v) || v < 0) {
        const label = $(id).closest("label").firstChild.textContent.trim();
        return { error: `${label}: enter ${kind === "whole" ? "a whole number" : "a number"} of 0 or more.` };
      }
      request[key] = v;
    }
    const url = $("condense-openai-url").value;
    const model = $("condense-openai-model").value;
    if (url.trim() !== "") request.openai_api_base_url = url;
    if (model.trim() !== "") request.openai_model = model;
    return { request };
  }

  async function saveCondense() {
    const { request, error } = condenseRequest();
    if (error) {
      say("condense-message", error, "error");
      return;
    }
    try {
      const status = await api("POST", "/api/captions/condense", request);
      setDirty("condense", false);
      renderStatus(status);
      clearProblem("condense");
      say("condense-message", (status.snapshot && status.snapshot.operator_status) || "Condensation settings saved.", "ok");
    } catch (err) {
      // A refused save may still have changed the settings in memory (the file write
      // failed): the fields go back to what the program now holds.
      reportProblem("condense", `Condensation settings: ${err.message}`);
      say("condense-message", err.message, "error");
      setDirty("condense", false);
      try {
        renderStatus(await api("GET", "/api/status"));
      } catch (_) {
        if (state.status) renderControlSettings(state.status);
      }
    }
  }

  function wireCondense() {
    $("save-condense").addEventListener("click", saveCondense);
  }

  function wireControls() {
    $("open-controls").addEventListener("click", openControls);
    $("refresh-devices").addEventListener("click", loadMonitorDevices);
    $("watch-level").addEventListener("click", watchLevel);
    $("apply-gain").addEventListener("click", applyGain);
    $("apply-languages").addEventListener("click", applyLanguages);
    $("send-test-caption").addEventListener("click", sendTestCaption);
    $("clear-captions").addEventListener("click", clearCaptions);
    $("apply-caption-settings").addEventListener("click", applyCaptionSettings);
    $("save-relay").addEventListener("click", () => saveRelay(false));
    $("clear-relay-token").addEventListener("click", () => saveRelay(true));
    $("log-debug-events").addEventListener("change", () => saveLogDetails(false));
    $("save-log-directory").addEventListener("click", () => saveLogDetails(true));
    $("refresh-glossary").addEventListener("click", refreshGlossary);
    for (const section of document.querySelectorAll("[data-form]")) {
      const mark = (event) => {
        if (event.target.matches("input, select")) section.dataset.dirty = "1";
      };
      section.addEventListener("input", mark);
      section.addEventListener("change", mark);
    }
    // Enter in a field of these views must not close them.
    for (const id of ["controls-view", "settings-view"]) {
      $(id).addEventListener("keydown", (event) => {
        if (event.key === "Enter" && event.target.matches("input:not([type=checkbox])")) event.preventDefault();
      });
    }
  }

  // ---- Sign-in to the managed service ---------------------------------------------
  // The operator signs in through the provider in the system browser; the panel keeps only
  // the sign-in's state (in this tab's session storage, so a reload while the browser is
  // still open picks the sign-in up again) and reads the outcome from the status endpoint.
  // The service token stays in memory and is never stored or shown.

  const SIGN_IN_KEY = "halyard.signIn.state";
  const SIGN_IN_POLL_MS = 1000;
  // "missing" is normal for the few seconds the program exchanges the code; longer means the
  // sign-in is gone (the program restarted, or a newer sign-in replaced it).
  const SIGN_IN_MISSING_MS = 30000;

  const signIn = { state: null, timer: null, missingSince: 0, result: null, busy: false };

  // The managed service's token of the signed-in operator, or null.
  function signedInToken() {
    return signIn.result && signIn.result.ok ? signIn.result.license_token : null;
  }

  function renderSignIn(text, kind) {
    setText($("sign-in-state"), text);
    $("sign-in-state").dataset.kind = kind || "";
  }

  function forgetSignIn() {
    signIn.state = null;
    try { sessionStorage.removeItem(SIGN_IN_KEY); } catch (_) { /* storage off: nothing kept */ }
    if (signIn.timer) clearTimeout(signIn.timer);
    signIn.timer = null;
    $("sign-in-link").hidden = true;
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
      $("sign-in-link").hidden = true;
      renderSignIn(`Signed in as ${status.email || "(no address)"}`, "ok");
      say("sign-in-message", "");
      $("sign-in").textContent = "Sign in again";
      return;  // the state stays kept: a reload shows the same account
    }
    if (status.phase === "error") {
      forgetSignIn();
      signIn.result = null;
      renderSignIn("Not signed in.");
      say("sign-in-message", `Sign-in failed: ${status.error || "no reason given"}`, "error");
      return;
    }
    if (status.phase === "missing") {
      if (!signIn.missingSince) signIn.missingSince = Date.now();
      if (Date.now() - signIn.missingSince > SIGN_IN_MISSING_MS) {
        forgetSignIn();
        renderSignIn("Not signed in.");
        say("sign-in-message", "The sign-in was not completed. Start it again.", "error");
        return;
      }
      say("sign-in-message", "Finishing the sign-in…");
    } else {
      signIn.missingSince = 0;
      say("sign-in-message", "Waiting for the sign-in in the browser…");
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

  async function startSignIn() {
    if (signIn.busy) return;
    signIn.busy = true;
    $("sign-in").disabled = true;
    say("sign-in-message", "Starting the sign-in…");
    try {
      const started = await api("POST", "/api/auth/supabase/start");
      trackSignIn(started.state);
      signIn.result = null;
      renderSignIn("Signing in…");
      const link = $("sign-in-link");
      link.href = started.auth_url;
      link.hidden = false;
      say("sign-in-message", await openSignInPage(started.auth_url));
    } catch (err) {
      say("sign-in-message", err.message, "error");
    } finally {
      signIn.busy = false;
      $("sign-in").disabled = false;
    }
  }

  async function initSignIn() {
    $("sign-in").addEventListener("click", startSignIn);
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
        $("sign-in").disabled = true;
        showNote("sign-in-note", "Sign-in is not configured (LUMORA_SUPABASE_URL).");
      }
    } catch (_) {
      // Shown when the operator starts a sign-in.
    }
  }

  initSignIn();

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
  wireControls();
  wireCondense();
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
  renderErrors();
  refreshStatus();
  loadScreens();
  refreshOverlayStatus();
  connectSocket();
  setInterval(refreshStatus, 5000);
  setInterval(refreshOverlayStatus, 5000);
})();
