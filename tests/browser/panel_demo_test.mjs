// The operator panel starts the demo session and shows its captions; the captions page
// shows them too. Runs Debian's Chromium against the headless local server.
//
//   HALYARD_SERVER_BIN=build/halyard-server/halyard-server-headless node panel_demo_test.mjs
import { spawn } from "node:child_process";
import { cpSync, mkdtempSync, rmSync, mkdirSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.HALYARD_SOURCE_DIR || path.resolve(here, "../..");
const serverBin = process.env.HALYARD_SERVER_BIN;
const chromiumBin = process.env.CHROMIUM_BIN || "/usr/bin/chromium";
const artifacts = process.env.HALYARD_TEST_ARTIFACTS || os.tmpdir();
const STEP_MS = 30000;

function fail(message) {
  throw new Error(message);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function makeProject() {
  const root = mkdtempSync(path.join(os.tmpdir(), "halyard-browser-"));
  for (const entry of ["frontend", "vireo", "config"]) {
    cpSync(path.join(sourceDir, entry), path.join(root, entry), { recursive: true });
  }
  mkdirSync(path.join(root, "test-audio"), { recursive: true });
  mkdirSync(path.join(root, "user-config"), { recursive: true });
  return root;
}

async function waitForServer(base, child) {
  const deadline = Date.now() + STEP_MS;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) fail(`server exited with ${child.exitCode}`);
    try {
      const response = await fetch(`${base}/operator`);
      if (response.ok) return;
    } catch (_) {
      // Not listening yet.
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  fail("server did not answer /operator");
}

async function main() {
  if (!serverBin) fail("HALYARD_SERVER_BIN is not set");
  const root = makeProject();
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const env = {
    ...process.env,
    HALYARD_PROJECT_ROOT: root,
    HALYARD_CONFIG_DIR: path.join(root, "user-config"),
    // Translation logs of this run stay inside the temporary folder.
    HOME: root,
  };
  delete env.USERPROFILE;
  delete env.DEEPL_AUTH_KEY;
  delete env.OPENAI_API_KEY;
  delete env.HALYARD_RELAY_TOKEN;
  const server = spawn(serverBin, ["--project-root", root, "--port", String(port)], { env, stdio: ["ignore", "pipe", "pipe"] });
  let serverLog = "";
  server.on("error", (e) => { serverLog += `cannot start the server: ${e.message}\n`; });
  server.stdout.on("data", (d) => { serverLog += d; });
  server.stderr.on("data", (d) => { serverLog += d; });
  let browser;
  try {
    await waitForServer(base, server);
    browser = await chromium.launch({
      executablePath: chromiumBin,
      args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    });
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    const panel = await context.newPage();
    const pageErrors = [];
    panel.on("pageerror", (e) => pageErrors.push(String(e)));
    await panel.goto(`${base}/operator`);
    await panel.waitForSelector("#socket-state.socket-up", { timeout: STEP_MS });

    // The captions page for the session's primary target language.
    const status = await (await fetch(`${base}/api/status`)).json();
    const lang = status.snapshot.target_language;
    const captions = await context.newPage();
    captions.on("pageerror", (e) => pageErrors.push(String(e)));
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

    if (pageErrors.length) fail(`script errors on the pages: ${pageErrors.join("; ")}`);
    console.log("operator panel started and stopped the demo; the captions page showed its captions");
  } catch (err) {
    console.error(err.stack || String(err));
    console.error("--- server output ---\n" + serverLog);
    process.exitCode = 1;
  } finally {
    if (browser) await browser.close();
    server.kill("SIGTERM");
    rmSync(root, { recursive: true, force: true });
  }
}

await main();
