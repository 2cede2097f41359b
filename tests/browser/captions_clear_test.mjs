// The captions page shows only captions (no status or reconnecting text), and its last
// caption clears a few seconds after the session stops and after the server goes away.
import path from "node:path";
import { artifacts, fail, STEP_MS, withServer } from "./harness.mjs";

const captionText = (page) => page.evaluate(() => document.querySelector("#caption").textContent.trim());
// Everything the page shows, caption included.
const visibleText = (page) => page.evaluate(() => document.body.innerText.trim());

async function startDemo(base) {
  const r = await fetch(`${base}/api/control/start`, {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ mode: "demo" }),
  });
  if (!r.ok) fail(`demo start answered ${r.status}`);
}

await withServer(async ({ base, newPage, stopServer }) => {
  const status = await (await fetch(`${base}/api/status`)).json();
  const lang = status.snapshot.target_language;
  const captions = await newPage();
  await captions.goto(`${base}/captions?lang=${encodeURIComponent(lang)}&transparent=1`);
  const overlay = await newPage();
  await overlay.goto(`${base}/desktop-overlay?lang=${encodeURIComponent(lang)}`);

  // --- After a stop ------------------------------------------------------------------
  await startDemo(base);
  for (const page of [captions, overlay]) {
    await page.waitForFunction(() => document.querySelector("#caption").textContent.trim().length > 0, null,
      { timeout: STEP_MS });
  }
  const r = await fetch(`${base}/api/control/stop`, { method: "POST" });
  if (!r.ok) fail(`stop answered ${r.status}`);
  const stoppedAt = Date.now();
  for (const page of [captions, overlay]) {
    await page.waitForFunction(() => document.querySelector("#caption").textContent.trim() === "", null,
      { timeout: STEP_MS });
  }
  const took = Date.now() - stoppedAt;
  if (took < 1000) fail(`the last caption went at once (${took} ms); it should stay a moment`);
  // A page opened after the stop shows nothing of the last session.
  const late = await newPage();
  await late.goto(`${base}/captions?lang=${encodeURIComponent(lang)}`);
  await late.waitForTimeout(1500);
  if ((await captionText(late)) !== "") fail(`a page opened after the stop shows ${await captionText(late)}`);

  // --- After the server goes away --------------------------------------------------------
  await startDemo(base);
  for (const page of [captions, overlay]) {
    await page.waitForFunction(() => document.querySelector("#caption").textContent.trim().length > 0, null,
      { timeout: STEP_MS });
  }
  // Killed: nothing tells the pages that the session ended.
  await stopServer("SIGKILL");
  for (const page of [captions, overlay]) {
    await page.waitForFunction(() => document.querySelector("#caption").textContent.trim() === "", null,
      { timeout: STEP_MS });
  }
  // Long enough for any "reconnecting" notice to have come up: the pages stay empty.
  await captions.waitForTimeout(5000);
  for (const page of [captions, overlay]) {
    const text = await visibleText(page);
    if (text !== "") fail(`an audience page shows ${JSON.stringify(text)} without a server`);
  }
  await captions.screenshot({ path: path.join(artifacts, "captions-page-server-gone.png") });
  console.log("the audience pages show only captions and clear after a stop and a lost server");
});
