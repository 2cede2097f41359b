// The settings view's backlog-condensation controls against the real server: the fields
// show the program's values, a save reaches the status record and the local settings
// file with every value clamped into its range, the language-model address and model
// stay in memory only, bad input is refused in the panel, and a save the program refuses
// leaves the fields showing what it really holds.
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { artifacts, fail, STEP_MS, textOf, waitText, withServer } from "./harness.mjs";

async function expectFields(page, expected) {
  for (const [id, value] of Object.entries(expected)) {
    const seen = await page.inputValue(`#${id}`);
    if (seen !== value) fail(`#${id} shows ${JSON.stringify(seen)}, not ${JSON.stringify(value)}`);
  }
}
const statusOf = async (base) => (await fetch(`${base}/api/status`)).json();

await withServer(async ({ base, newPage, root }) => {
  const panel = await newPage();
  await panel.goto(`${base}/operator`);
  await panel.waitForSelector("#socket-state.socket-up", { timeout: STEP_MS });
  await panel.click("#open-settings");
  await panel.waitForFunction(() => document.querySelector("#settings-view").open, null, { timeout: STEP_MS });

  // --- The fields show the built-in values --------------------------------------------------
  const before = (await statusOf(base)).config;
  await panel.waitForFunction((v) => document.querySelector("#condense-trigger").value === v,
    String(before.condense.trigger_lag_seconds), { timeout: STEP_MS });
  await expectFields(panel, {
    "condense-target": String(before.condense.target_lag_seconds),
    "condense-max-words": String(before.condense.max_input_words),
    "condense-openai-url": before.openai.api_base_url,
    "condense-openai-model": before.openai.model,
  });
  if (await panel.isChecked("#condense-enabled") !== before.condense.enabled) fail("the switch does not show the setting");
  await waitText(panel, "#condense-openai-state", /No language-model key is set/);

  // --- A save: every value clamped, shown, kept and written ----------------------------------
  await panel.check("#condense-enabled");
  await panel.fill("#condense-trigger", "12.34");
  await panel.fill("#condense-target", "60");
  await panel.fill("#condense-cooldown", "0");
  await panel.fill("#condense-timeout", "30");
  await panel.fill("#condense-min-words", "300");
  await panel.fill("#condense-max-words", "50");
  await panel.fill("#condense-max-ratio", "1.5");
  await panel.fill("#condense-openai-url", "  http://127.0.0.1:1/v1// ");
  await panel.fill("#condense-openai-model", " test-model ");
  await panel.click("#save-condense");
  await waitText(panel, "#condense-message", /^condense on: trigger 12\.3s -> target 12\.3s, managed provider$/);
  await expectFields(panel, {
    "condense-trigger": "12.34", "condense-target": "12.34", "condense-cooldown": "0.5", "condense-timeout": "10",
    "condense-min-words": "300", "condense-max-words": "300", "condense-max-ratio": "0.95",
    "condense-openai-url": "http://127.0.0.1:1/v1", "condense-openai-model": "test-model",
  });
  const saved = (await statusOf(base)).config;
  const want = { enabled: true, trigger_lag_seconds: 12.34, target_lag_seconds: 12.34, cooldown_seconds: 0.5,
    timeout_seconds: 10, min_input_words: 300, max_input_words: 300, max_ratio: 0.95 };
  for (const [key, value] of Object.entries(want)) {
    if (saved.condense[key] !== value) fail(`the status record holds ${key} = ${saved.condense[key]}, not ${value}`);
  }
  if (saved.openai.api_base_url !== "http://127.0.0.1:1/v1" || saved.openai.model !== "test-model") {
    fail(`the status record holds the language model ${JSON.stringify(saved.openai)}`);
  }
  const tomlPath = path.join(root, "user-config", "local.toml");
  const toml = readFileSync(tomlPath, "utf8");
  if (!/\[condense\]/.test(toml)) fail(`local.toml has no condense table: ${toml}`);
  const written = (key) => {
    const m = toml.match(new RegExp(`^${key} = (.+)$`, "m"));
    return m ? m[1].trim() : undefined;
  };
  if (written("enabled") !== "true") fail(`local.toml: enabled = ${written("enabled")}`);
  for (const [key, value] of Object.entries(want).filter(([k]) => k !== "enabled")) {
    if (Number.parseFloat(written(key)) !== value) fail(`local.toml: ${key} = ${written(key)}, not ${value}`);
  }
  if (toml.includes("127.0.0.1:1") || toml.includes("test-model")) fail(`local.toml holds the language model: ${toml}`);

  // --- Blank address and model keep the stored ones; switching off is announced ---------------
  await panel.uncheck("#condense-enabled");
  await panel.fill("#condense-openai-url", " ");
  await panel.fill("#condense-openai-model", "");
  await panel.click("#save-condense");
  await waitText(panel, "#condense-message", /^condense disabled$/);
  await expectFields(panel, { "condense-openai-url": "http://127.0.0.1:1/v1", "condense-openai-model": "test-model" });
  if (!readFileSync(tomlPath, "utf8").includes("enabled = false")) fail("switching off is not written");

  // --- Bad input is refused in the panel and sends nothing --------------------------------------
  await panel.fill("#condense-min-words", "2.5");
  await panel.click("#save-condense");
  await waitText(panel, "#condense-message", /Fewest words to shorten.*whole number/);
  if ((await statusOf(base)).config.condense.min_input_words !== 300) fail("a refused field was sent");

  // --- A save the program refuses: the fields show what it holds --------------------------------
  // A settings file whose condense entry is no table cannot be written; the values are
  // still changed in memory, and the panel shows those, not what was typed.
  writeFileSync(tomlPath, "condense = 5\n");
  await panel.fill("#condense-min-words", "300");
  await panel.fill("#condense-trigger", "500");
  await panel.click("#save-condense");
  await waitText(panel, "#condense-message", /local config \[condense\] must be a TOML table/);
  if ((await panel.evaluate(() => document.querySelector("#condense-message").dataset.kind)) !== "error") {
    fail("the refusal is not shown as an error");
  }
  await panel.waitForFunction(() => document.querySelector("#condense-trigger").value === "120", null,
    { timeout: STEP_MS });
  await waitText(panel, "#errors", /Condensation settings: .*must be a TOML table/);
  if (readFileSync(tomlPath, "utf8") !== "condense = 5\n") fail("the unreadable settings file was changed");
  await panel.screenshot({ path: path.join(artifacts, "operator-panel-condense.png") });

  console.log("condensation settings are shown, clamped, saved and refused from the panel");
});
