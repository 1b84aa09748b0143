// Drives the registration page in the system's headless Chromium against a running server: an
// administrator invites, the link is taken from the e-mail the server printed (console delivery),
// the page shows the invitation, shows the server's refusals next to the fields, registers, and the
// new account can log in. A screenshot of the finished page is written.
//
// Usage: node register_page.mjs --base URL --server-log FILE --profile DIR --screenshot FILE

import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, statSync } from "node:fs";
import { parseArgs } from "node:util";
import { chromium } from "playwright-core";

const { values: options } = parseArgs({
  options: {
    base: { type: "string" },
    "server-log": { type: "string" },
    profile: { type: "string" },
    screenshot: { type: "string" },
  },
});
for (const name of ["base", "server-log", "profile", "screenshot"]) {
  if (!options[name]) throw new Error(`--${name} is required`);
}
const base = options.base.replace(/\/$/, "");

async function api(method, path, body, token) {
  const headers = { Accept: "application/json" };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  if (token) headers.Authorization = `Bearer ${token}`;
  const response = await fetch(base + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await response.text();
  return { status: response.status, body: text ? JSON.parse(text) : null };
}

async function waitForServer() {
  const deadline = Date.now() + 30_000;
  for (;;) {
    try {
      if ((await fetch(base + "/health")).ok) return;
    } catch (_) {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error("the server did not answer /health in time");
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// The registration link of the last invitation e-mail to the address, as the console delivery
// printed it.
function linkFromServerLog(email) {
  const log = readFileSync(options["server-log"], "utf8");
  const blocks = log.split("EMAIL DELIVERY MODE: CONSOLE").slice(1).filter((b) => b.includes(`To: ${email}`));
  assert.ok(blocks.length > 0, `no e-mail to ${email} was printed`);
  const match = blocks.at(-1).match(/^(http\S+\?invite=\S+)$/m);
  assert.ok(match, "the e-mail carries no registration link");
  return match[1];
}

await waitForServer();

const signUp = await api("POST", "/api/company-registration", {
  company_name: "Browser Test Company",
  company_email: "office@browser.test",
  administrator_name: "Browser Admin",
  administrator_email: "admin@browser.test",
  administrator_password: "Admin-Password-0001",
});
assert.equal(signUp.status, 201, JSON.stringify(signUp.body));
const companyId = signUp.body.company.company_id;

const invitee = "new.person@browser.test";
const invited = await api("POST", "/api/invitations", { company_id: companyId, email: invitee, role: "supervisor" },
                          signUp.body.access_token);
assert.equal(invited.status, 201, JSON.stringify(invited.body.detail ?? ""));
const link = linkFromServerLog(invitee);
assert.equal(new URL(link).origin, new URL(base).origin);
// Compared, never printed: the token is a secret even here.
assert.ok(new URL(link).searchParams.get("invite") === invited.body.token, "the link carries another token");

const context = await chromium.launchPersistentContext(mkdtempSync(`${options.profile}/chromium-`), {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    // Nothing but the server on loopback is ever resolved.
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
  ],
  viewport: { width: 900, height: 900 },
});
try {
  const page = context.pages()[0] ?? (await context.newPage());
  const outside = [];
  page.on("request", (request) => {
    if (new URL(request.url()).origin !== new URL(base).origin) outside.push(request.url());
  });

  // A link without its token.
  await page.goto(`${base}/register`);
  await page.waitForFunction(() => document.getElementById("status").className === "notice");
  assert.match(await page.textContent("#status"), /needs the invitation link/);

  // An unknown token.
  await page.goto(`${base}/register?invite=no-such-token`);
  await page.waitForFunction(() => document.getElementById("status").className === "notice");
  assert.equal((await page.textContent("#status")).trim(), "Invitation was not found.");

  await page.goto(link);
  await page.waitForSelector("#invitation:not([hidden])");
  assert.equal(await page.textContent("#invite-email"), invitee);
  assert.equal(await page.textContent("#invite-company"), companyId);
  assert.equal(await page.textContent("#invite-role"), "Supervisor");

  // The request rules: a one-letter name and a short password, both refused by the server.
  await page.fill("#display_name", "N");
  await page.fill("#password", "short");
  await page.fill("#password_confirm", "short");
  await page.click("#submit");
  await page.waitForFunction(() => document.getElementById("password-error").textContent !== "");
  assert.notEqual(await page.textContent("#display_name-error"), "");
  assert.equal(await page.getAttribute("#display_name", "aria-invalid"), "true");

  // The password policy.
  await page.fill("#display_name", "New Person");
  await page.fill("#password", "Abcdefghijk!");
  await page.fill("#password_confirm", "Abcdefghijk!");
  await page.click("#submit");
  await page.waitForFunction(() => document.getElementById("password-error").textContent === "Password must contain a number.");
  assert.equal(await page.textContent("#display_name-error"), "");

  // Passwords that differ never leave the page.
  await page.fill("#password", "Good-Password-0001");
  await page.fill("#password_confirm", "Good-Password-0002");
  await page.click("#submit");
  await page.waitForFunction(() => document.getElementById("password_confirm-error").textContent !== "");

  await page.fill("#password_confirm", "Good-Password-0001");
  await page.click("#submit");
  await page.waitForSelector("#result:not([hidden])");
  assert.match(await page.textContent("#result-text"), /Welcome, New Person!/);
  await page.screenshot({ path: options.screenshot, fullPage: true });

  // The account exists and logs in; the link is spent.
  const login = await api("POST", "/api/auth/login", { email: invitee, password: "Good-Password-0001" });
  assert.equal(login.status, 200);
  const me = await api("GET", "/api/auth/me", undefined, login.body.access_token);
  assert.equal(me.body.account.role, "supervisor");
  assert.equal(me.body.account.company_id, companyId);

  await page.goto(link);
  await page.waitForFunction(() => document.getElementById("status").className === "notice");
  assert.equal((await page.textContent("#status")).trim(), "Invitation has already been accepted.");

  assert.deepEqual(outside, [], "the page asked for something outside the server");
} finally {
  await context.close();
}

const png = readFileSync(options.screenshot);
assert.ok(statSync(options.screenshot).size > 1000, "the screenshot is empty");
assert.equal(png.subarray(1, 4).toString("latin1"), "PNG");
console.log(`register page: passed, screenshot ${options.screenshot}`);
