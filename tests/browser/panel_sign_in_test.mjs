// The operator signs in from the panel end to end: the panel's button, the provider's
// redirect back to the program, the code exchange at the managed service (which checks the
// PKCE verifier), the result page, and the panel showing the signed-in address. Then a
// sign-in survives a reload of the panel while the browser is still on the provider's
// page, and a refused sign-in shows the provider's reason on both pages.
//
// Without the desktop program there is no system browser: the panel opens the sign-in
// page in a new tab of its own browser, which the test follows.
import path from "node:path";
import { startFakeSignIn } from "./fake_sign_in.mjs";
import { artifacts, fail, STEP_MS, withServer } from "./harness.mjs";

const fake = await startFakeSignIn({ emails: ["operator@example.com", "stage@example.com"] });
fake.denial = "Access denied by the operator & <provider>";

// The sign-in lives in the settings view.
async function openSettings(panel) {
  if (!(await panel.evaluate(() => document.querySelector("#settings-view").open))) await panel.click("#open-settings");
  await panel.waitForFunction(() => document.querySelector("#settings-view").open, null, { timeout: STEP_MS });
}

async function signInTab(panel) {
  await openSettings(panel);
  const tab = panel.context().waitForEvent("page", { timeout: STEP_MS });
  await panel.click("#sign-in");
  const page = await tab;
  await page.waitForLoadState("load", { timeout: STEP_MS });
  return page;
}

async function panelShows(panel, selector, text) {
  await panel.waitForFunction(
    ([s, t]) => document.querySelector(s).textContent.includes(t), [selector, text], { timeout: STEP_MS });
}

try {
  await withServer(async ({ base, newPage, serverOutput }) => {
    const panel = await newPage();
    await panel.goto(`${base}/operator`);
    await panelShows(panel, "#sign-in-state", "Not signed in.");
    await openSettings(panel);
    if (await panel.isDisabled("#sign-in")) fail("sign-in button disabled with a provider configured");

    // Straight through: the provider redirects back at once.
    const first = await signInTab(panel);
    await first.waitForFunction(() => document.title.length > 0, null, { timeout: STEP_MS });
    if (new URL(first.url()).pathname !== "/auth/callback") fail(`callback tab at ${first.url()}`);
    if ((await first.title()) !== "Lumora Live sign-in complete") fail(`callback title ${await first.title()}`);
    if ((await first.textContent("p")) !== "You can return to the Lumora Live desktop app.") fail("callback message");
    await first.screenshot({ path: path.join(artifacts, "sign-in-complete.png") });
    await panelShows(panel, "#sign-in-state", "Signed in as operator@example.com");
    if (fake.logins.length !== 1 || !fake.logins[0].ok) fail(`logins ${JSON.stringify(fake.logins)}`);
    await panel.screenshot({ path: path.join(artifacts, "operator-panel-signed-in.png") });

    // A reload keeps showing the account (read again from the program).
    await panel.reload();
    await panelShows(panel, "#sign-in-state", "Signed in as operator@example.com");

    // The panel is reloaded while the operator is still on the provider's page.
    fake.mode = "consent";
    const second = await signInTab(panel);
    if ((await second.title()) !== "Fake sign-in provider") fail(`provider tab ${await second.title()}`);
    await panelShows(panel, "#sign-in-message", "Waiting for the sign-in in the browser");
    await panel.reload();
    await panelShows(panel, "#sign-in-state", "Signing in…");
    await panelShows(panel, "#sign-in-message", "Waiting for the sign-in in the browser");
    await second.click("#continue");
    await second.waitForFunction(() => document.title === "Lumora Live sign-in complete", null, { timeout: STEP_MS });
    await panelShows(panel, "#sign-in-state", "Signed in as stage@example.com");

    // The operator refuses at the provider: both pages give the provider's reason.
    const third = await signInTab(panel);
    await third.click("#deny");
    await third.waitForFunction(() => document.title === "Lumora Live sign-in failed", null, { timeout: STEP_MS });
    if ((await third.textContent("p")) !== fake.denial) fail(`failure page says ${await third.textContent("p")}`);
    await panelShows(panel, "#sign-in-message", `Sign-in failed: ${fake.denial}`);
    await panelShows(panel, "#sign-in-state", "Not signed in.");
    if ((await panel.getAttribute("#sign-in-message", "data-kind")) !== "error") fail("failure not shown as error");
    if (fake.logins.length !== 2) fail(`a refused sign-in reached the service: ${fake.logins.length} logins`);

    // No code, verifier or token on the panel or in anything the server wrote.
    const panelText = await panel.evaluate(() => document.documentElement.outerHTML);
    const log = serverOutput();
    for (const secret of fake.secrets) {
      if (panelText.includes(secret)) fail("a sign-in secret is on the panel");
      if (log.includes(secret)) fail("a sign-in secret is in the server's output");
    }
    if (fake.authorizeErrors.length) fail(`authorise requests refused: ${fake.authorizeErrors.join("; ")}`);
    console.log("signed in through the fake provider and service; reload while pending; refusal shown");
  }, { env: { LUMORA_SUPABASE_URL: `${fake.providerBase}/`, LUMORA_LICENSE_API_BASE_URL: fake.serviceBase } });
} finally {
  await fake.close();
}
