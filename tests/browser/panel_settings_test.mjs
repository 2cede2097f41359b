// The panel's audio, language, caption, relay, translation-log and glossary controls
// against the real server: chosen languages reach the captions page, a test caption shows
// there and clearing empties it, refusals show in the panel, and the relay settings land
// in the local files with the token only in the dotenv file and never on the page.
import { readFileSync } from "node:fs";
import path from "node:path";
import { artifacts, fail, STEP_MS, textOf, waitText, withServer } from "./harness.mjs";

await withServer(async ({ base, newPage, root }) => {
  const panel = await newPage();
  await panel.goto(`${base}/operator`);
  await panel.waitForSelector("#socket-state.socket-up", { timeout: STEP_MS });
  // Full snapshots narrowed to German.
  const german = await newPage();
  await german.goto(`${base}/captions?lang=de&view=full`);

  // --- Languages from the options list --------------------------------------------------
  await panel.click("#open-controls");
  await panel.waitForFunction(() => document.querySelector("#controls-view").open, null, { timeout: STEP_MS });
  await panel.waitForFunction(() => document.querySelector("#target-language-2").options.length > 40, null,
    { timeout: STEP_MS });
  await waitText(panel, "#languages-source", /Built-in/);
  await panel.selectOption("#source-language-choice", "pl");
  await panel.selectOption("#target-language-1", "de");
  await panel.selectOption("#target-language-2", "fr");
  await panel.click("#apply-languages");
  await waitText(panel, "#languages-message", /^languages pl -> de, fr$/);
  await waitText(panel, "#fact-languages", /pl → de, fr/);
  const status = await (await fetch(`${base}/api/status`)).json();
  if (status.snapshot.target_language !== "de") fail(`primary language is ${status.snapshot.target_language}`);
  // A refused choice shows its reason and changes nothing.
  await panel.selectOption("#target-language-1", "pl");
  await panel.click("#apply-languages");
  await waitText(panel, "#languages-message", /source and target languages must be different/);
  if ((await panel.evaluate(() => document.querySelector("#languages-message").dataset.kind)) !== "error") {
    fail("the refusal is not shown as an error");
  }
  await panel.selectOption("#target-language-1", "de");

  // --- A test caption reaches the captions page in the new language -----------------------
  // The audience page shows captions only during a session: the demo runs meanwhile.
  await panel.keyboard.press("Escape");
  await panel.selectOption("#mode", "demo");
  await panel.click("#start-session");
  await panel.waitForSelector('#session-badge[data-state="running"]', { timeout: STEP_MS });
  await panel.click("#open-controls");
  await panel.waitForFunction(() => document.querySelector("#controls-view").open, null, { timeout: STEP_MS });
  await panel.fill("#test-target", "Guten Morgen aus dem Test.");
  await panel.click("#send-test-caption");
  await waitText(panel, "#test-caption-message", /Test caption sent/);
  await waitText(panel, "#target-text", /Guten Morgen aus dem Test/);
  await waitText(german, "#caption", /Guten Morgen aus dem Test/);
  await german.screenshot({ path: path.join(artifacts, "captions-page-test-caption.png") });

  // --- Clearing empties it ----------------------------------------------------------------
  // The demo goes on writing German lines, so the page may be empty only until its next
  // line: an observer notes the empty caption however briefly it stands.
  await german.evaluate(() => {
    const caption = document.querySelector("#caption");
    window.captionWasEmptied = false;
    new MutationObserver(() => {
      if (caption.textContent.trim() === "") window.captionWasEmptied = true;
    }).observe(caption, { childList: true, characterData: true, subtree: true });
  });
  await panel.click("#clear-captions");
  await waitText(panel, "#test-caption-message", /Captions cleared/);
  await german.waitForFunction(() => window.captionWasEmptied, null, { timeout: STEP_MS });
  await panel.waitForFunction(() => !document.querySelector("#target-text").textContent.includes("aus dem Test"), null,
    { timeout: STEP_MS });
  await panel.keyboard.press("Escape");
  await panel.click("#stop-session");
  await panel.waitForSelector('#session-badge[data-state="idle"]', { timeout: STEP_MS });
  await panel.click("#open-controls");
  await panel.waitForFunction(() => document.querySelector("#controls-view").open, null, { timeout: STEP_MS });

  // --- Gain, level meter and caption display ------------------------------------------------
  await panel.fill("#gain-db", "50");
  await panel.click("#apply-gain");
  await waitText(panel, "#audio-message", /gain \+36\.0 dB/);
  await panel.waitForFunction(() => document.querySelector("#gain-db").value === "36", null, { timeout: STEP_MS });
  await panel.click("#watch-level");
  await panel.waitForFunction(() => document.querySelector("#audio-message").dataset.kind !== "", null,
    { timeout: STEP_MS });
  await panel.fill("#caption-refresh-hz", "100");
  await panel.fill("#caption-per-word", "450");
  await panel.click("#apply-caption-settings");
  await waitText(panel, "#caption-settings-message", /captions 30\.0 Hz, delay \d+ ms, read 450 ms\/word/);
  await panel.waitForFunction(() => document.querySelector("#caption-refresh-hz").value === "30", null,
    { timeout: STEP_MS });
  await panel.screenshot({ path: path.join(artifacts, "operator-panel-controls.png") });
  await panel.keyboard.press("Escape");
  await panel.waitForFunction(() => !document.querySelector("#controls-view").open, null, { timeout: STEP_MS });

  // --- Relay settings ------------------------------------------------------------------
  await panel.click("#open-settings");
  await panel.waitForFunction(() => document.querySelector("#settings-view").open, null, { timeout: STEP_MS });
  await waitText(panel, "#relay-token-state", /No publish token/);
  await panel.check("#relay-enabled");
  // A local address that refuses: the publishes this starts never leave the machine.
  await panel.fill("#relay-base-url", " http://127.0.0.1:1// ");
  await panel.fill("#relay-event-slug", "Main Hall");
  await panel.fill("#relay-interval", "10");
  await panel.fill("#relay-token", "  tok-s3cret-123 ");
  await panel.click("#save-relay");
  await waitText(panel, "#relay-message", /^relay enabled Main-Hall$/);
  await waitText(panel, "#relay-token-state", /A publish token is set/);
  if ((await panel.inputValue("#relay-token")) !== "") fail("the token field keeps the token");
  if ((await panel.inputValue("#relay-base-url")) !== "http://127.0.0.1:1") fail("the cleaned address is not shown");
  if ((await panel.inputValue("#relay-interval")) !== "50") fail("the clamped interval is not shown");
  const env = readFileSync(path.join(root, "user-config", ".env"), "utf8");
  if (!env.includes("HALYARD_RELAY_TOKEN=tok-s3cret-123\n")) fail(`the dotenv file holds ${JSON.stringify(env)}`);
  const toml = readFileSync(path.join(root, "user-config", "local.toml"), "utf8");
  if (!/event_slug = ["']Main-Hall["']/.test(toml) || toml.includes("tok-s3cret")) fail(`local.toml holds ${toml}`);
  if ((await panel.content()).includes("tok-s3cret")) fail("the page shows the token");
  const after = await (await fetch(`${base}/api/status`)).text();
  if (after.includes("tok-s3cret")) fail("the status record shows the token");
  // An empty field keeps the token; "Forget the token" empties it in memory.
  await panel.uncheck("#relay-enabled");
  await panel.click("#save-relay");
  await waitText(panel, "#relay-message", /^relay disabled$/);
  await waitText(panel, "#relay-token-state", /A publish token is set/);
  await panel.click("#clear-relay-token");
  await waitText(panel, "#relay-token-state", /No publish token/);

  // --- Translation log details and the glossary -----------------------------------------
  const folder = path.join(root, "session logs");
  await panel.fill("#log-directory-input", folder);
  await panel.click("#save-log-directory");
  await waitText(panel, "#log-message", /saved/);
  const logs = (await (await fetch(`${base}/api/status`)).json()).translation_log;
  if (logs.directory !== folder) fail(`the log folder is ${JSON.stringify(logs.directory)}`);
  await panel.evaluate(() => { document.querySelector("#log-message").textContent = ""; });
  await panel.check("#log-debug-events");
  await waitText(panel, "#log-message", /saved|\S/);
  if (!/saved/.test(await textOf(panel, "#log-message"))) fail(`the log message is ${await textOf(panel, "#log-message")}`);
  if (!readFileSync(path.join(root, "user-config", "local.toml"), "utf8").includes("debug_text_events = true")) {
    fail("debug text events are not written");
  }
  // A folder that cannot be created is refused and shown.
  await panel.fill("#log-directory-input", path.join(root, "user-config", "local.toml", "logs"));
  await panel.click("#save-log-directory");
  await waitText(panel, "#log-message", /Not a directory/);
  await panel.click("#refresh-glossary");
  await waitText(panel, "#glossary-message", /read again/);
  const glossary = await (await fetch(`${base}/api/glossary/local`)).json();
  const rows = await panel.evaluate(() => document.querySelectorAll("#glossary-entries tbody tr").length);
  if (rows !== glossary.entry_count) fail(`the glossary shows ${rows} of ${glossary.entry_count} entries`);
  await waitText(panel, "#glossary-summary", new RegExp(`${glossary.entry_count} entr`));
  await panel.screenshot({ path: path.join(artifacts, "operator-panel-settings.png") });

  console.log("languages, test caption, clear, gain, display, relay, log and glossary controls work from the panel");
});
