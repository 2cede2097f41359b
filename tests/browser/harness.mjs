// Shared set-up of the browser tests: a temporary project folder, the headless server on
// a free port, and Debian's Chromium.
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
export const artifacts = process.env.HALYARD_TEST_ARTIFACTS || os.tmpdir();
export const STEP_MS = 30000;

export function fail(message) {
  throw new Error(message);
}

export const textOf = (page, selector) =>
  page.evaluate((s) => document.querySelector(s).textContent, selector);

// Waits until the element's text matches; on a time-out the failure names the text seen.
export async function waitText(page, selector, pattern) {
  try {
    await page.waitForFunction(([s, p]) => new RegExp(p).test(document.querySelector(s).textContent),
      [selector, pattern.source], { timeout: STEP_MS });
  } catch (err) {
    fail(`${selector} shows ${JSON.stringify(await textOf(page, selector))}, not ${pattern}`);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Ends `child` with SIGTERM and resolves once it has exited: true when it ended within
// `boundMs`, false when it had to be killed with SIGKILL after that.
export function endProcess(child, boundMs = STEP_MS) {
  return new Promise((resolve) => {
    // Never started (no pid), or already gone.
    if (child.pid === undefined || child.exitCode !== null || child.signalCode !== null) return resolve(true);
    let killed = false;
    const timer = setTimeout(() => {
      killed = true;
      child.kill("SIGKILL");
    }, boundMs);
    child.once("exit", () => {
      clearTimeout(timer);
      resolve(!killed);
    });
    child.kill("SIGTERM");
  });
}

export function makeProject() {
  const root = mkdtempSync(path.join(os.tmpdir(), "halyard-browser-"));
  for (const entry of ["frontend", "vireo", "config"]) {
    cpSync(path.join(sourceDir, entry), path.join(root, entry), { recursive: true });
  }
  mkdirSync(path.join(root, "test-audio"), { recursive: true });
  mkdirSync(path.join(root, "user-config"), { recursive: true });
  return root;
}

export async function waitForServer(base, child) {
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


// Runs `body(context)` with the server and a browser; the context holds `base`, `browser`,
// `newPage(options)` (pages whose script errors are collected; `options.viewport` gives the
// page a browser context of that size), `pageErrors`, `stopServer(signal)` (ends the server
// with the signal, SIGTERM by default, and resolves when it has exited), `root` (the
// temporary project folder; the local settings files are in its "user-config") and
// `serverOutput()` (what the server wrote so far). `options.env` adds variables to the server's environment; `options.prepare(root)`
// writes into the project folder before the server starts (its configuration files).
export async function withServer(body, options = {}) {
  if (!serverBin) fail("HALYARD_SERVER_BIN is not set");
  const root = makeProject();
  if (options.prepare) await options.prepare(root);
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const env = {
    ...process.env,
    HALYARD_PROJECT_ROOT: root,
    HALYARD_CONFIG_DIR: path.join(root, "user-config"),
    // Translation logs of this run stay inside the temporary folder.
    HOME: root,
    USERPROFILE: root,
    ...(options.env || {}),
  };
  delete env.DEEPL_AUTH_KEY;
  delete env.OPENAI_API_KEY;
  delete env.HALYARD_RELAY_TOKEN;
  const server = spawn(serverBin, ["--project-root", root, "--port", String(port)], {
    env, cwd: root, stdio: ["ignore", "pipe", "pipe"],
  });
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
    const pageErrors = [];
    const newPage = async (options = {}) => {
      const owner = options.viewport ? await browser.newContext({ viewport: options.viewport }) : context;
      const page = await owner.newPage();
      page.on("pageerror", (e) => pageErrors.push(String(e)));
      return page;
    };
    // SIGTERM stops the session first; SIGKILL stands for a server that is simply lost.
    const stopServer = (signal = "SIGTERM") => new Promise((resolve) => {
      if (server.exitCode !== null || server.signalCode !== null) return resolve();
      server.once("exit", () => resolve());
      server.kill(signal);
    });
    const serverOutput = () => serverLog;
    await body({ base, browser, newPage, pageErrors, stopServer, root, serverOutput });
    if (pageErrors.length) fail(`script errors on the pages: ${pageErrors.join("; ")}`);
  } catch (err) {
    console.error(err.stack || String(err));
    console.error("--- server output ---\n" + serverLog);
    process.exitCode = 1;
  } finally {
    try {
      if (browser) await browser.close();
    } finally {
      // The server stops its session on SIGTERM and writes the translation log into the
      // project folder: the folder goes only once the server has ended.
      if (!(await endProcess(server))) {
        console.error(`the server did not end within ${STEP_MS} ms of SIGTERM and was killed`);
        console.error("--- server output ---\n" + serverLog);
        process.exitCode = 1;
      }
      rmSync(root, { recursive: true, force: true });
    }
  }
}
