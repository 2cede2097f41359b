// The operator panel's controls as an operator meets them: Start is locked while a start
// is in flight (a double click sends one start), a start while a session runs asks first,
// a refused setting is shown in the error list and its control goes back to the program's
// state at once, the error clears when the cause is gone, and a mode the program cannot
// run is not offered as if it worked.
import { fail, STEP_MS, withServer } from "./harness.mjs";

const startsSeen = (page) => {
  const seen = [];
  page.on("request", (r) => {
    if (r.method() === "POST" && new URL(r.url()).pathname === "/api/control/start") seen.push(r);
  });
  return seen;
};

await withServer(async ({ base, newPage }) => {
  const panel = await newPage();
  await panel.goto(`${base}/operator`);
  await panel.waitForSelector("#socket-state.socket-up", { timeout: STEP_MS });
  await panel.waitForFunction(() => document.querySelector("#fact-mode").textContent === "idle", null,
    { timeout: STEP_MS });
  const starts = startsSeen(panel);

  // --- Start is locked while the start is in flight --------------------------------
  let release;
  const gate = new Promise((r) => { release = r; });
  await panel.route("**/api/control/start", async (route) => {
    await gate;
    await route.continue();
  });
  await panel.selectOption("#mode", "demo");
  await panel.dblclick("#start-session");
  await panel.waitForFunction(() => document.querySelector("#start-session").disabled, null, { timeout: STEP_MS });
  if (!(await panel.isDisabled("#stop-session"))) fail("Stop offered while a start is in flight");
  // Enter in the form while it is locked starts nothing either.
  await panel.focus("#mode");
  await panel.keyboard.press("Enter");
  release();
  await panel.waitForSelector('#session-badge[data-state="running"]', { timeout: STEP_MS });
  await panel.waitForFunction(() => !document.querySelector("#start-session").disabled, null, { timeout: STEP_MS });
  await panel.unroute("**/api/control/start");
  if (starts.length !== 1) fail(`a double click sent ${starts.length} start requests`);
  if (await panel.evaluate(() => document.querySelector("#restart-question").open)) {
    fail("the restart question came up for the double click's own start");
  }

  // --- A start while the session runs asks first ------------------------------------
  await panel.waitForFunction(
    () => document.querySelector("#target-text").textContent.includes("Good morning"), null, { timeout: STEP_MS });
  await panel.click("#start-session");
  await panel.waitForFunction(() => document.querySelector("#restart-question").open, null, { timeout: STEP_MS });
  if (!(await panel.textContent("#restart-text")).includes("demo")) fail("the question does not name the running mode");
  // Enter on the focused default keeps the session; so does Escape.
  await panel.keyboard.press("Enter");
  await panel.waitForFunction(() => !document.querySelector("#restart-question").open, null, { timeout: STEP_MS });
  await panel.click("#start-session");
  await panel.waitForFunction(() => document.querySelector("#restart-question").open, null, { timeout: STEP_MS });
  await panel.keyboard.press("Escape");
  await panel.waitForFunction(() => !document.querySelector("#restart-question").open, null, { timeout: STEP_MS });
  await panel.waitForFunction(() => !document.querySelector("#start-session").disabled, null, { timeout: STEP_MS });
  if (starts.length !== 1) fail(`declining the restart still sent ${starts.length - 1} start(s)`);
  if (!(await panel.textContent("#target-text")).includes("Good morning")) fail("declining the restart wiped the captions");
  // Confirming restarts.
  await panel.click("#start-session");
  await panel.waitForFunction(() => document.querySelector("#restart-question").open, null, { timeout: STEP_MS });
  await panel.click("#restart-confirm");
  await panel.waitForFunction(() => document.querySelector("#session-message").textContent === "Started demo.", null,
    { timeout: STEP_MS });
  if (starts.length !== 2) fail(`confirming the restart sent ${starts.length - 1} start(s)`);
  await panel.click("#stop-session");
  await panel.waitForSelector('#session-badge[data-state="idle"]', { timeout: STEP_MS });
  // With nothing running, Start starts at once.
  await panel.click("#start-session");
  await panel.waitForSelector('#session-badge[data-state="running"]', { timeout: STEP_MS });
  if (await panel.evaluate(() => document.querySelector("#restart-question").open)) fail("asked with nothing running");
  if (starts.length !== 3) fail(`a start from idle sent ${starts.length - 2} start(s)`);
  await panel.click("#stop-session");
  await panel.waitForSelector('#session-badge[data-state="idle"]', { timeout: STEP_MS });

  // --- A refused setting: shown, and the control back in its true state -----------------
  await panel.evaluate(() => window.dispatchEvent(new Event("halyard-open-settings")));
  await panel.waitForFunction(() => document.querySelector("#settings-view").open, null, { timeout: STEP_MS });
  const truth = await (await fetch(`${base}/api/status`)).json();
  const enabled = !!truth.translation_log.enabled;
  if ((await panel.isChecked("#log-enabled")) !== enabled) fail("the checkbox does not show the program's setting");
  let answer = { status: 400, detail: "could not write vireo/config/local.toml: Permission denied" };
  await panel.route("**/api/config/logging", (route) =>
    route.fulfill({ status: answer.status, contentType: "application/json", body: JSON.stringify({ detail: answer.detail }) }));
  await panel.click("#log-enabled");
  await panel.waitForFunction(
    () => [...document.querySelectorAll("#errors li")].some((li) => li.textContent.includes("Permission denied")), null,
    { timeout: STEP_MS });
  if ((await panel.isChecked("#log-enabled")) !== enabled) fail("a refused change left the checkbox changed");
  if (await panel.isDisabled("#log-enabled")) fail("the checkbox stays locked after a refusal");
  // The next status poll must not flip it either (the old panel re-ticked it by itself).
  await panel.evaluate(() => new Promise((r) => setTimeout(r, 5500)));
  if ((await panel.isChecked("#log-enabled")) !== enabled) fail("the checkbox changed by itself after the refusal");
  // The cause gone, the error goes too.
  answer = null;
  await panel.unroute("**/api/config/logging");
  await panel.route("**/api/config/logging", (route) => route.fulfill({
    status: 200, contentType: "application/json", body: JSON.stringify(truth),
  }));
  await panel.click("#log-enabled");
  await panel.waitForFunction(
    () => ![...document.querySelectorAll("#errors li")].some((li) => li.textContent.includes("Permission denied")), null,
    { timeout: STEP_MS });
  await panel.unroute("**/api/config/logging");
  // A setting this build does not have is shown as such and locked.
  await panel.route("**/api/config/logging", (route) => route.fulfill({
    status: 400, contentType: "application/json",
    body: JSON.stringify({ detail: "update_logging_settings is not available in this build" }),
  }));
  await panel.click("#log-enabled");
  // The checkbox is locked while its request is in flight too: only the refusal brings the note.
  try {
    await panel.waitForSelector("#log-note", { state: "visible", timeout: STEP_MS });
  } catch {
    fail("no note on the unavailable translation log setting");
  }
  if (!(await panel.isDisabled("#log-enabled"))) fail("the unavailable translation log setting is not locked");
  if ((await panel.isChecked("#log-enabled")) !== enabled) fail("an unavailable setting left the checkbox changed");
  await panel.unroute("**/api/config/logging");
  await panel.keyboard.press("Escape");

  // --- A lost server shows in the list, and clears when it is back ------------------------
  await panel.route("**/api/native-overlay/screens", (route) => route.abort("connectionrefused"));
  await panel.click("#refresh-screens");
  await panel.waitForFunction(
    () => [...document.querySelectorAll("#errors li")].some((li) => li.textContent.includes("does not answer")), null,
    { timeout: STEP_MS });
  await panel.unroute("**/api/native-overlay/screens");
  await panel.click("#refresh-screens");
  await panel.waitForFunction(
    () => ![...document.querySelectorAll("#errors li")].some((li) => li.textContent.includes("does not answer")), null,
    { timeout: STEP_MS });

  // --- A mode the program cannot run here is not offered as if it worked --------------
  // This test server has no DeepL key and no recognition server.
  await panel.selectOption("#mode", "deepl_voice_mic");
  await panel.waitForFunction(() => document.querySelector("#start-session").disabled, null, { timeout: STEP_MS });
  if (!(await panel.textContent("#mode-note")).includes("DeepL key")) fail("no reason given for the realtime mode");
  const label = await panel.evaluate(() => document.querySelector('#mode option[value="deepl_voice_mic"]').textContent);
  if (!label.includes("unavailable")) fail(`the realtime mode is listed as ${JSON.stringify(label)}`);
  // A mode the build refuses is marked after its refusal.
  await panel.selectOption("#mode", "audio_monitor_mic");
  if (!(await panel.isDisabled("#start-session"))) {
    const before = starts.length;
    const answered = panel.waitForResponse((r) => r.request().method() === "POST" &&
      new URL(r.url()).pathname === "/api/control/start", { timeout: STEP_MS });
    await panel.click("#start-session");
    await answered;
    // The start's own handling done: Stop is unlocked again.
    await panel.waitForFunction(() => !document.querySelector("#stop-session").disabled, null, { timeout: STEP_MS });
    if (starts.length !== before + 1) fail("the start of the monitor mode was not sent");
    const message = await panel.textContent("#session-message");
    if (/not available in this build/.test(message)) {
      await panel.waitForFunction(() => document.querySelector("#start-session").disabled, null, { timeout: STEP_MS });
      if (!(await panel.textContent("#mode-note")).includes("not available")) fail("no note on a refused mode");
    } else if (message.startsWith("Started")) {
      await panel.click("#stop-session");
      await panel.waitForSelector('#session-badge[data-state="idle"]', { timeout: STEP_MS });
      // The badge may turn idle before the stop's answer: Start stays locked until then.
      await panel.waitForFunction(() => !document.querySelector("#stop-session").disabled, null, { timeout: STEP_MS });
    }
  }
  await panel.selectOption("#mode", "demo");
  if (await panel.isDisabled("#start-session")) {
    fail(`the demo is not offered: ${await panel.textContent("#mode-note")} / ${await panel.textContent("#session-message")}`);
  }
  console.log("start guard, restart question, refused settings and unavailable modes behave");
});
