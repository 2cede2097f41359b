// A fake sign-in provider and a fake managed-session service on 127.0.0.1, sharing what
// the provider handed out: the service accepts a code only with the PKCE verifier whose
// SHA-256 (base64url) is the challenge the provider was given for that code.
import { createHash, randomBytes } from "node:crypto";
import http from "node:http";

function listen(handler) {
  return new Promise((resolve, reject) => {
    const server = http.createServer(handler);
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

function readBody(request) {
  return new Promise((resolve) => {
    let body = "";
    request.setEncoding("utf8");
    request.on("data", (d) => { body += d; });
    request.on("end", () => resolve(body));
  });
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

export function challengeOf(verifier) {
  return createHash("sha256").update(verifier, "utf8").digest("base64url");
}

// `mode` "redirect": the authorise address sends the browser straight back with a code;
// "consent": it shows a page with "Continue" and "Deny" links, so the test decides when.
export async function startFakeSignIn({ emails = ["operator@example.com"] } = {}) {
  const fake = {
    mode: "redirect",
    denial: "access denied",
    codes: new Map(),     // code -> { challenge, email, used }
    logins: [],           // every login request: { body, ok, reason }
    secrets: [],          // codes, verifiers and tokens, to look for in logs
    authorizeErrors: [],
  };
  let issued = 0;

  const provider = await listen((request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    if (request.method !== "GET" || url.pathname !== "/auth/v1/authorize") {
      response.writeHead(404).end();
      return;
    }
    const q = url.searchParams;
    const redirect = q.get("redirect_to") || "";
    const challenge = q.get("code_challenge") || "";
    const problems = [];
    if (q.get("provider") !== "google") problems.push(`provider ${q.get("provider")}`);
    if (q.get("code_challenge_method") !== "s256") problems.push(`method ${q.get("code_challenge_method")}`);
    if (!/^[A-Za-z0-9_-]{43}$/.test(challenge)) problems.push(`challenge ${challenge}`);
    if (!/^http:\/\/127\.0\.0\.1:\d+\/auth\/callback$/.test(redirect)) problems.push(`redirect_to ${redirect}`);
    if (problems.length) {
      fake.authorizeErrors.push(problems.join(", "));
      response.writeHead(400, { "Content-Type": "text/plain" }).end(problems.join(", "));
      return;
    }
    const code = randomBytes(18).toString("base64url");
    fake.codes.set(code, { challenge, email: emails[Math.min(issued, emails.length - 1)], used: false });
    issued += 1;
    fake.secrets.push(code);
    const back = `${redirect}?code=${encodeURIComponent(code)}`;
    if (fake.mode === "redirect") {
      response.writeHead(302, { Location: back }).end();
      return;
    }
    const deny = `${redirect}?error=access_denied&error_description=${encodeURIComponent(fake.denial)}`;
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" }).end(
      `<!doctype html><title>Fake sign-in provider</title><h1>Sign in</h1>` +
      `<a id="continue" href="${escapeHtml(back)}">Continue</a> <a id="deny" href="${escapeHtml(deny)}">Deny</a>`);
  });

  const service = await listen(async (request, response) => {
    const answer = (status, value) => {
      response.writeHead(status, { "Content-Type": "application/json" }).end(JSON.stringify(value));
    };
    if (request.method !== "POST" || request.url !== "/auth/login") return answer(404, { detail: "not found" });
    const text = await readBody(request);
    const refuse = (reason) => {
      fake.logins.push({ body: text, ok: false, reason });
      answer(401, { detail: reason });
    };
    if (!(request.headers["content-type"] || "").startsWith("application/json")) return refuse("content type");
    let body;
    try { body = JSON.parse(text); } catch (_) { return refuse("not JSON"); }
    if (JSON.stringify(Object.keys(body)) !== JSON.stringify(["auth_code", "code_verifier", "provider"])) {
      return refuse(`keys ${Object.keys(body)}`);
    }
    if (body.provider !== "supabase") return refuse(`provider ${body.provider}`);
    const entry = fake.codes.get(body.auth_code);
    if (!entry || entry.used) return refuse("unknown or used code");
    entry.used = true;
    fake.secrets.push(body.code_verifier);
    if (!/^[A-Za-z0-9]{64}$/.test(body.code_verifier)) return refuse("verifier form");
    if (challengeOf(body.code_verifier) !== entry.challenge) return refuse("verifier does not match the challenge");
    const token = `tok-${randomBytes(16).toString("hex")}`;
    fake.secrets.push(token);
    fake.logins.push({ body: text, ok: true, email: entry.email, token });
    answer(200, { email: entry.email, token, plan: "test" });
  });

  fake.providerBase = `http://127.0.0.1:${provider.address().port}`;
  fake.serviceBase = `http://127.0.0.1:${service.address().port}`;
  fake.close = () => Promise.all([provider, service].map((s) => new Promise((r) => {
    s.closeAllConnections?.();
    s.close(() => r());
  })));
  return fake;
}
