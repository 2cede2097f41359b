// The panel's requests to the program's JSON interface, and the one way a control runs them
// and meets their failure.

import { say } from "./dom.js";
import { reportProblem } from "./error-list.js";
import { markUnavailable } from "./offers.js";

// The answer's JSON (null without a body). A failure throws an Error with the program's
// message: `unreachable` when the server does not answer, `status`, and `unavailable`
// when this build lacks what was asked for.
export async function api(method, path, body) {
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

// Runs a control's requests (`work`, which also shows their answers) and meets a failure
// of any of them in one place. Every option may be left out:
//   busy(locked)   locks the control while the work runs; busy(false) releases it in
//                  every case
//   source, label  the error list shows "{label}: {message}" under `source`; the work
//                  clears the source (clearProblem) once it has succeeded
//   line           the control's message line shows the message, after "{lineLabel}: "
//                  when that is given
//   unavailable    [key, reason]: marked unavailable when the build lacks what was asked
//   failed(err)    what else a failure does: put a control back, read the state again;
//                  what it starts does not hold the control
// Resolves to what the work gave, or to undefined after a failure.
export async function runRequest({ busy, source, label, line, lineLabel, unavailable, failed }, work) {
  if (busy) busy(true);
  try {
    return await work();
  } catch (err) {
    if (unavailable && err.unavailable) markUnavailable(...unavailable);
    if (source) reportProblem(source, `${label}: ${err.message}`);
    if (line) say(line, lineLabel ? `${lineLabel}: ${err.message}` : err.message, "error");
    if (failed) failed(err);
  } finally {
    if (busy) busy(false);
  }
}
