// The captions card: the live captions of the caption socket (source, primary target and
// the other languages), the session's facts and input level, the error list, and the
// stream's state in the top bar. Other parts follow the snapshots (onSnapshot) and the list
// of caption languages (onLanguages, called when it changes).

import { $, setText } from "../shared/dom.js";
import { clearProblem, reportProblem, showSessionErrors } from "../shared/error-list.js";
import { onStatus, refreshStatus } from "../shared/status.js";

const ui = {
  sourceText: $("source-text"),
  targetText: $("target-text"),
  sourceLanguage: $("source-language"),
  targetLanguage: $("target-language"),
  operatorStatus: $("operator-status"),
  mode: $("fact-mode"),
  publicStatus: $("fact-public"),
  languages: $("fact-languages"),
  level: $("level-bar"),
  translations: $("translations"),
  socket: $("socket-state"),
};

let snapshot = null;
let languages = [];
const snapshotRenderers = [];
const languageRenderers = [];

export function onSnapshot(render) {
  snapshotRenderers.push(render);
}

export function onLanguages(render) {
  languageRenderers.push(render);
}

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

// The input level of a snapshot as the width of a meter bar (a square root, so that quiet
// speech still shows).
export function levelWidth(s) {
  const level = typeof s.mic_level === "number" && isFinite(s.mic_level) ? Math.max(0, Math.min(1, s.mic_level)) : 0;
  return `${Math.round(Math.sqrt(level) * 100)}%`;
}

// A snapshot of the socket or of a caption request. One that shows a session started or
// stopped elsewhere reads the status record again at once.
export function renderSnapshot(s) {
  const previous = snapshot;
  if (previous && (previous.mode !== s.mode || previous.public_status !== s.public_status)) refreshStatus();
  showSnapshot(s);
}

function showSnapshot(s) {
  snapshot = s;
  for (const render of snapshotRenderers) render(s);
  renderPair(ui.sourceText, lastWords(s.final_source_pl, 600), s.tentative_source_pl);
  renderPair(ui.targetText, lastWords(s.final_target_en, 600), s.tentative_target_en);
  setText(ui.sourceLanguage, s.source_language || "");
  setText(ui.targetLanguage, s.target_language || "");
  setText(ui.operatorStatus, s.operator_status || "");
  setText(ui.mode, s.mode || "idle");
  setText(ui.publicStatus, s.public_status || "");
  const targets = Array.isArray(s.target_languages) && s.target_languages.length ? s.target_languages : [s.target_language].filter(Boolean);
  setText(ui.languages, `${s.source_language || "?"} → ${targets.join(", ") || "?"}`);
  ui.level.style.width = levelWidth(s);
  renderTranslations(s);
  showSessionErrors(s.errors);
  updateLanguages(Object.keys(s.translations || {}));
}

function renderTranslations(s) {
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
  ui.translations.replaceChildren(...cards);
}

function updateLanguages(codes) {
  if (codes.length === languages.length && codes.every((c, i) => c === languages[i])) return;
  languages = codes;
  for (const render of languageRenderers) render(codes);
}

const STREAM_LIVE = { text: "stream live", className: "socket socket-up" };
const STREAM_OFFLINE = { text: "stream offline", className: "socket socket-down" };

function showStream({ text, className }) {
  ui.socket.textContent = text;
  ui.socket.className = className;
}

export function connectSocket() {
  const handlers = {
    open() {
      showStream(STREAM_LIVE);
      clearProblem("stream");
    },
    frame(frame) {
      try {
        renderSnapshot(frame);
      } catch (_) {
        // A frame that is not a snapshot is ignored.
      }
    },
    close() {
      showStream(STREAM_OFFLINE);
      reportProblem("stream", "The caption stream is down; reconnecting.");
    },
  };
  import("/static/captions/caption-socket.js").then(({ connectCaptionSocket }) =>
    connectCaptionSocket("view=operator", handlers));
}

export function wire() {
  onStatus((status) => {
    if (status.snapshot) showSnapshot(status.snapshot);
  });
}
