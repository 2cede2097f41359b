// The local recognition modes from the operator panel, as for the demo: a file session
// picks its file from the status record's test files and shows its captions, a microphone
// mode lists the input devices, a recognition server that does not come up lands in the
// error list with the program's own text, and a missing server executable keeps Start
// disabled with the reason beside it. The recognition server and the text translation
// service are scripted peers on loopback ports.
import { chmodSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { fail, STEP_MS, withServer } from "./harness.mjs";

// A scripted peer; `answer(request, body)` gives [status, JSON value].
function peer(answer) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const body = Buffer.concat(chunks).toString("latin1");
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      const [status, value] = answer(req, body);
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(value));
    });
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => resolve({
      port: server.address().port,
      requests,
      close: () => new Promise((r) => { server.closeAllConnections(); server.close(() => r()); }),
    }));
  });
}

// Half a second of quiet, 16 kHz mono 16-bit: the scripted server does not listen to it.
function quietWav() {
  const data = Buffer.alloc(16000);
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write("WAVEfmt ", 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(16000, 24);
  header.writeUInt32LE(32000, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

const TRANSLATIONS = { DE: "Guten Morgen an alle", FR: "Bonjour à tous" };
const recognition = await peer((req) => (req.method === "GET" ? [200, {}] : [200, { text: " Dzien dobry wszystkim\n" }]));
const translation = await peer((_req, body) => {
  const target = JSON.parse(body).target_lang;
  return [200, { translations: [{ text: TRANSLATIONS[target] || "?" }] }];
});
const prepare = (root) => {
  // A server program that ends at once, so that an automatic start waits for nothing.
  mkdirSync(path.join(root, "bin"), { recursive: true });
  const program = path.join(root, "bin", "whisper-server");
  writeFileSync(program, "#!/bin/sh\nexit 0\n");
  chmodSync(program, 0o755);
  mkdirSync(path.join(root, "models"), { recursive: true });
  writeFileSync(path.join(root, "models", "test-model.bin"), "model");
  writeFileSync(path.join(root, "test-audio", "talk.wav"), quietWav());
  writeFileSync(path.join(root, ".env"), "DEEPL_AUTH_KEY=panel-test-key\n");
  writeFileSync(path.join(root, "vireo", "config", "local.toml"), [
    "[deepl]",
    `api_base_url = "http://127.0.0.1:${translation.port}"`,
    'target_languages = ["de", "fr"]',
    "[whisper]",
    `server_executable = ${JSON.stringify(program)}`,
    'model_path = "models/test-model.bin"',
    `server_port = ${recognition.port}`,
    "server_timeout_seconds = 1",
    "",
  ].join("\n"));
};

const errorItems = (panel) => panel.$$eval("#errors li", (items) => items.map((li) => li.textContent));

try {
  await withServer(async ({ base, newPage, root }) => {
    const panel = await newPage();
    await panel.goto(`${base}/operator`);
    await panel.waitForSelector("#socket-state.socket-up", { timeout: STEP_MS });
    const status = await (await fetch(`${base}/api/status`)).json();
    if (!status.whisper_available) fail(`the recognition server is not offered: ${JSON.stringify(status)}`);

    // --- A file session: the file from the status record, captions on the panel ---------
    await panel.selectOption("#mode", "local_whisper_file");
    if (!(await panel.isVisible("#audio-file"))) fail("no file choice in the file mode");
    const files = await panel.$$eval("#audio-file option", (o) => o.map((x) => x.value));
    if (JSON.stringify(files) !== JSON.stringify(status.test_audio_files) || files[0] !== "test-audio/talk.wav") {
      fail(`file choice ${JSON.stringify(files)}, status record ${JSON.stringify(status.test_audio_files)}`);
    }
    if (await panel.isVisible("#mode-note")) fail(`file mode refused: ${await panel.textContent("#mode-note")}`);
    await panel.click("#start-session");
    await panel.waitForFunction(
      () => document.querySelector("#operator-status").textContent.includes("whisper file complete"), null,
      { timeout: STEP_MS });
    await panel.waitForFunction(
      () => document.querySelector("#source-text").textContent.includes("Dzien dobry wszystkim"), null,
      { timeout: STEP_MS });
    await panel.waitForFunction(
      (text) => document.querySelector("#target-text").textContent.includes(text), TRANSLATIONS.DE,
      { timeout: STEP_MS });
    await panel.waitForFunction(
      (text) => document.querySelector("#translations").textContent.includes(text), TRANSLATIONS.FR,
      { timeout: STEP_MS });
    const inference = recognition.requests.find((r) => r.method === "POST");
    if (!inference || !inference.body.includes('filename="talk.wav"')) fail("the chosen file did not reach the server");
    const targets = translation.requests.map((r) => JSON.parse(r.body).target_lang);
    if (JSON.stringify(targets) !== '["DE","FR"]') fail(`translations asked for ${JSON.stringify(targets)}`);
    if ((await errorItems(panel)).join() !== "No errors.") fail(`errors after a clean file: ${await errorItems(panel)}`);

    // --- A microphone mode offers the program's device list ---------------------------
    await panel.selectOption("#mode", "local_whisper_mic");
    if (!(await panel.isVisible("#device")) || (await panel.isVisible("#audio-file"))) fail("microphone mode inputs");
    const listed = await (await fetch(`${base}/api/audio/devices`)).json();
    const expected = ["", ...(listed.devices || []).map((d) => String(d.id))];
    await panel.waitForFunction(
      (n) => document.querySelectorAll("#device option").length === n, expected.length, { timeout: STEP_MS });
    const offered = await panel.$$eval("#device option", (o) => o.map((x) => x.value));
    if (JSON.stringify(offered) !== JSON.stringify(expected)) {
      fail(`devices offered ${JSON.stringify(offered)}, listed ${JSON.stringify(expected)}`);
    }

    // --- A recognition server that does not come up: the road's error, word for word -----
    // Its port is closed now; the program starts the configured program, which ends at once.
    await recognition.close();
    await panel.selectOption("#mode", "local_whisper_file");
    await panel.click("#start-session");
    const timedOut = `Timed out waiting for whisper-server at http://127.0.0.1:${recognition.port}`;
    await panel.waitForFunction(
      (text) => Array.from(document.querySelectorAll("#errors li")).some((li) => li.textContent === text), timedOut,
      { timeout: STEP_MS });
    await panel.waitForFunction(
      () => document.querySelector("#operator-status").textContent.trim() === "error", null, { timeout: STEP_MS });

    // --- No server program at all: Start stays disabled, with the reason ------------------
    // The panel reads the status record every 5 s.
    rmSync(path.join(root, "bin", "whisper-server"));
    await panel.waitForFunction(
      () => document.querySelector("#mode-note").textContent.includes("local recognition server"), null,
      { timeout: STEP_MS });
    if (!(await panel.isDisabled("#start-session"))) fail("Start offered without a recognition server program");
    console.log("local recognition modes: file captions, device list, the road's error and the missing server");
  }, { prepare });
} finally {
  await recognition.close().catch(() => {});
  await translation.close();
}
