// The operator panel and the captions page load without script errors and reach the
// caption socket; the desktop menu's two settings events open the settings view; the
// overlay card tells that a server without the desktop shell has no overlay windows.
import { fail, STEP_MS, withServer } from "./harness.mjs";

await withServer(async ({ base, newPage }) => {
  const panel = await newPage();
  await panel.goto(`${base}/operator`);
  if ((await panel.title()) !== "Halyard · Operator") fail(`panel title ${await panel.title()}`);
  await panel.waitForSelector("#socket-state.socket-up", { timeout: STEP_MS });

  // The first frame of the socket is the idle snapshot.
  await panel.waitForFunction(() => document.querySelector("#fact-mode").textContent === "idle", null,
    { timeout: STEP_MS });

  // Both events, as the menu sends them: the view opens once and closes again.
  if (await panel.evaluate(() => document.querySelector("#settings-view").open)) fail("settings open at start");
  await panel.evaluate(() => {
    window.dispatchEvent(new Event("lumora-open-settings"));
    window.dispatchEvent(new Event("halyard-open-settings"));
  });
  await panel.waitForFunction(() => document.querySelector("#settings-view").open, null, { timeout: STEP_MS });
  const address = await panel.textContent("#captions-address");
  if (address !== `${base}/captions`) fail(`captions address ${address}`);
  await panel.keyboard.press("Escape");
  await panel.waitForFunction(() => !document.querySelector("#settings-view").open, null, { timeout: STEP_MS });
  // Either event alone opens it as well.
  await panel.evaluate(() => window.dispatchEvent(new Event("halyard-open-settings")));
  await panel.waitForFunction(() => document.querySelector("#settings-view").open, null, { timeout: STEP_MS });
  // Without the desktop shell there is no clipboard or browser to hand the address to: the
  // buttons are not offered, and the view says why.
  await panel.waitForFunction(() => document.querySelector("#copy-captions-address").disabled, null,
    { timeout: STEP_MS });
  if (!(await panel.isDisabled("#open-captions-address"))) fail("open in browser offered without the desktop");
  if (!(await panel.textContent("#desktop-note")).includes("desktop program")) fail("no note on the address buttons");
  await panel.keyboard.press("Escape");

  // The mode decides which inputs the session form shows.
  await panel.selectOption("#mode", "local_whisper_file");
  if (!(await panel.isVisible("#audio-file")) || (await panel.isVisible("#device"))) fail("file mode inputs");
  await panel.selectOption("#mode", "deepl_voice_mic");
  if ((await panel.isVisible("#audio-file")) || !(await panel.isVisible("#device"))) fail("microphone mode inputs");
  await panel.selectOption("#mode", "demo");
  if ((await panel.isVisible("#audio-file")) || (await panel.isVisible("#device"))) fail("demo mode inputs");

  await panel.waitForFunction(
    () => document.querySelector("#overlay-message").textContent.includes("desktop program"), null,
    { timeout: STEP_MS });
  if (!(await panel.isDisabled("#start-overlays"))) fail("overlay start offered without displays");

  const captions = await newPage();
  await captions.goto(`${base}/captions?lang=de`);
  await captions.waitForFunction(() => document.body.dataset.lang === "de", null, { timeout: STEP_MS });
  if ((await captions.textContent("#caption")).trim() !== "") fail("captions page shows text while idle");
  console.log("panel and captions page load, settings view opens from the menu events");
});
