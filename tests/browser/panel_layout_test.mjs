// At the window's minimum size (1024 x 700) and at its default size (1280 x 860) every
// control of the operator panel lies inside the window, with no page scrolling: none sits
// below the captions. Screenshots of both go to the test artefacts.
import path from "node:path";
import { artifacts, fail, STEP_MS, withServer } from "./harness.mjs";

// Every visible control (and the error list) must be inside the viewport, and neither the
// page nor the controls column may need scrolling.
async function controlsOutside(page) {
  return page.evaluate(() => {
    const out = [];
    const w = window.innerWidth;
    const h = window.innerHeight;
    const selector = "header button, main button, main select, main input, #errors";
    for (const el of document.querySelectorAll(selector)) {
      if (el.closest("dialog") || el.closest("[hidden]")) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      if (r.left < 0 || r.top < 0 || r.right > w + 0.5 || r.bottom > h + 0.5) {
        out.push(`${el.id || el.tagName}@${Math.round(r.left)},${Math.round(r.top)}-${Math.round(r.right)},${Math.round(r.bottom)}`);
      }
    }
    const root = document.scrollingElement;
    if (root.scrollHeight > root.clientHeight + 1) out.push(`page scrolls ${root.scrollHeight}>${root.clientHeight}`);
    const controls = document.querySelector(".controls");
    if (controls.scrollHeight > controls.clientHeight + 1) {
      out.push(`controls column scrolls ${controls.scrollHeight}>${controls.clientHeight}`);
    }
    return out;
  });
}

await withServer(async ({ base, newPage }) => {
  for (const [width, height] of [[1024, 700], [1280, 860]]) {
    const panel = await newPage({ viewport: { width, height } });
    await panel.goto(`${base}/operator`);
    await panel.waitForSelector("#socket-state.socket-up", { timeout: STEP_MS });
    await panel.waitForFunction(() => document.querySelector("#overlay-message").textContent.length > 0, null,
      { timeout: STEP_MS });
    // The tallest forms: a microphone mode (device field and a note) and a file mode.
    for (const mode of ["demo", "deepl_voice_mic", "local_whisper_file"]) {
      await panel.selectOption("#mode", mode);
      const outside = await controlsOutside(panel);
      if (outside.length) fail(`at ${width}x${height} with ${mode}: ${outside.join("; ")}`);
    }
    // With the demo's captions and an error from a request.
    await panel.selectOption("#mode", "demo");
    await panel.click("#start-session");
    await panel.waitForFunction(
      () => document.querySelector("#target-text").textContent.includes("Good morning"), null, { timeout: STEP_MS });
    await panel.route("**/api/config/logging", (route) => route.fulfill({
      status: 400, contentType: "application/json",
      body: JSON.stringify({ detail: "could not write vireo/config/local.toml: Permission denied" }),
    }));
    await panel.evaluate(() => { document.querySelector("#log-enabled").click(); });
    await panel.waitForFunction(() => document.querySelectorAll("#errors li[data-source]").length > 0, null,
      { timeout: STEP_MS });
    const outside = await controlsOutside(panel);
    if (outside.length) fail(`at ${width}x${height} during the demo: ${outside.join("; ")}`);
    await panel.screenshot({ path: path.join(artifacts, `operator-panel-${width}x${height}.png`) });
    await panel.click("#stop-session");
    await panel.waitForSelector('#session-badge[data-state="idle"]', { timeout: STEP_MS });
    await panel.close();
  }
  console.log("every panel control lies inside the window at 1024x700 and 1280x860");
});
