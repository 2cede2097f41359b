// The operator panel starts the demo session and shows its captions; the captions page
// shows them too.
import path from "node:path";
import { artifacts, fail, STEP_MS, withServer } from "./harness.mjs";

await withServer(async ({ base, newPage }) => {
  const panel = await newPage();
  await panel.goto(`${base}/operator`);
  await panel.waitForSelector("#socket-state.socket-up", { timeout: STEP_MS });

  // The captions page for the session's primary target language.
  const status = await (await fetch(`${base}/api/status`)).json();
  const lang = status.snapshot.target_language;
  const captions = await newPage();
  await captions.goto(`${base}/captions?lang=${encodeURIComponent(lang)}`);
  await panel.selectOption("#mode", "demo");
  await panel.click("#start-session");
  await panel.waitForSelector('#session-badge[data-state="running"]', { timeout: STEP_MS });
  await panel.waitForFunction(
    () => document.querySelector("#target-text").textContent.includes("Good morning"), null, { timeout: STEP_MS });
  await panel.waitForFunction(
    () => document.querySelector("#source-text").textContent.includes("Dzien dobry"), null, { timeout: STEP_MS });
  const operatorStatus = await panel.textContent("#operator-status");
  if (!operatorStatus.includes("demo")) fail(`operator status shows ${JSON.stringify(operatorStatus)}`);

  await captions.waitForFunction(
    () => document.querySelector("#caption").textContent.trim().length > 0, null, { timeout: STEP_MS });
  await captions.waitForFunction(
    () => /Good morning|live talk|production mode/.test(document.querySelector("#caption").textContent), null,
    { timeout: STEP_MS });
  await panel.screenshot({ path: path.join(artifacts, "operator-panel-demo.png") });
  await captions.screenshot({ path: path.join(artifacts, "captions-page-demo.png") });

  await panel.click("#stop-session");
  await panel.waitForSelector('#session-badge[data-state="idle"]', { timeout: STEP_MS });
  await panel.waitForFunction(
    () => document.querySelector("#operator-status").textContent.includes("stopped"), null, { timeout: STEP_MS });

  console.log("operator panel started and stopped the demo; the captions page showed its captions");
});
