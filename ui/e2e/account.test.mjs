// End to end: the Microsoft account in the real launcher (headless mode)
// against the loopback fakes of the sign-in chain (kelvo_fake_auth). The test
// plays the system browser: it reads the address the launcher opened, tells
// the token fake its PKCE challenge, and answers the loopback callback the way
// Microsoft's redirect would. Screenshots go to test-results/account/.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { crc32, deflateSync } from "node:zlib";

import { chromium } from "playwright-core";

import { CHROMIUM_ARGS, chromiumPath, openLauncherWindow, startFakeProgram, startHeadless } from "./launcher.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.join(here, "..", "test-results", "account");
mkdirSync(shots, { recursive: true });

// WebGL for the skin preview: Chromium's software renderer.
const BROWSER_ARGS = [...CHROMIUM_ARGS, "--enable-unsafe-swiftshader", "--use-angle=swiftshader"];

/** Starts the fakes; resolves with their settings and a line-based command sender. */
function startFakes() {
  return startFakeProgram("kelvo_fake_auth", "KELVO_FAKE_AUTH", []);
}

/** A 64 × 64 player skin: hair, face, shirt, trousers and shoes on the standard layout. */
function skinPng() {
  const w = 64;
  const h = 64;
  const px = Buffer.alloc(w * h * 4);
  const fill = (x0, y0, x1, y1, [r, g, b]) => {
    for (let y = y0; y < y1; y++)
      for (let x = x0; x < x1; x++) px.set([r, g, b, 255], (y * w + x) * 4);
  };
  const skin = [226, 170, 130];
  const hair = [72, 44, 24];
  const shirt = [120, 64, 230];
  const trousers = [44, 52, 110];
  const shoes = [40, 40, 44];
  fill(0, 0, 32, 16, skin); // head, every face
  fill(8, 0, 16, 8, hair); // top
  fill(0, 8, 32, 10, hair); // fringe all round
  fill(24, 8, 32, 16, hair); // back of the head
  fill(9, 12, 11, 13, [255, 255, 255]);
  fill(13, 12, 15, 13, [255, 255, 255]);
  fill(10, 12, 11, 13, [40, 90, 200]);
  fill(13, 12, 14, 13, [40, 90, 200]);
  fill(11, 14, 13, 15, [150, 90, 70]);
  fill(16, 16, 40, 32, shirt); // body
  fill(40, 16, 56, 32, shirt); // right arm
  fill(40, 28, 56, 32, skin); // right hand
  fill(32, 48, 48, 64, shirt); // left arm
  fill(32, 60, 48, 64, skin);
  fill(0, 16, 16, 32, trousers); // right leg
  fill(16, 48, 32, 64, trousers); // left leg
  fill(0, 29, 16, 32, shoes);
  fill(16, 61, 32, 64, shoes);
  const rows = Buffer.alloc(h * (w * 4 + 1));
  for (let y = 0; y < h; y++) px.copy(rows, y * (w * 4 + 1) + 1, y * w * 4, (y + 1) * w * 4);
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body) >>> 0);
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

let fakes;
let browser;
let work;
let openLog;
const launchers = [];

before(async () => {
  work = mkdtempSync(path.join(tmpdir(), "kelvo-e2e-account-"));
  openLog = path.join(work, "opened.log");
  fakes = await startFakes();
  const skin = path.join(work, "skin.png");
  writeFileSync(skin, skinPng());
  await fakes.command(`skin ${skin}`);
  browser = await chromium.launch({ executablePath: chromiumPath(), args: BROWSER_ARGS, headless: true });
});

after(async () => {
  await browser?.close();
  for (const l of launchers) await l.stop();
  await fakes?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

/**
 * A launcher pointed at the fakes. `data` names a data and config folder of
 * this test's own, kept across launchers so a restart finds the account.
 */
async function launcher(data) {
  const env = {
    KELVO_TEST_CONNECT_TO: fakes.settings.KELVO_TEST_CONNECT_TO,
    KELVO_TEST_CA_FILE: fakes.settings.KELVO_TEST_CA_FILE,
    VITE_MICROSOFT_CLIENT_ID: fakes.settings.VITE_MICROSOFT_CLIENT_ID,
    KELVO_TEST_OPEN_LOG: openLog,
    KELVO_TEST_EVENTS: "1",
  };
  if (data) {
    for (const sub of ["data", "config"]) mkdirSync(path.join(work, data, sub), { recursive: true, mode: 0o700 });
    env.XDG_DATA_HOME = path.join(work, data, "data");
    env.XDG_CONFIG_HOME = path.join(work, data, "config");
  }
  const l = await startHeadless(env);
  launchers.push(l);
  return l;
}

async function stopLauncher(l) {
  launchers.splice(launchers.indexOf(l), 1);
  await l.stop();
}

function openWindow(l) {
  return openLauncherWindow(browser, l.url);
}

function openedAddresses() {
  return existsSync(openLog) ? readFileSync(openLog, "utf8").split("\n").filter(Boolean) : [];
}

/** Waits for the launcher to open one more address in the "browser"; answers it. */
async function nextOpened(before) {
  for (let i = 0; i < 200; i++) {
    const list = openedAddresses();
    if (list.length > before) return list[list.length - 1];
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("The launcher opened no sign-in page.");
}

/** What Microsoft's redirect makes the browser request; answers the page's status. */
async function browserAnswers(authorization, outcome = "code") {
  const u = new URL(authorization);
  const redirect = new URL(u.searchParams.get("redirect_uri"));
  const query =
    outcome === "code"
      ? `code=${encodeURIComponent(fakes.settings.KELVO_FAKE_AUTH_CODE)}&state=${encodeURIComponent(u.searchParams.get("state"))}`
      : `error=access_denied&state=${encodeURIComponent(u.searchParams.get("state"))}`;
  const res = await fetch(`${redirect.origin}${redirect.pathname}?${query}`);
  return res.status;
}

const card = (page) => page.locator(".home-account-card");

/** A screenshot once dialogs and toasts have finished moving in. */
async function shot(target, name) {
  const page = typeof target.page === "function" ? target.page() : target;
  await page.waitForTimeout(600);
  await target.screenshot({ path: path.join(shots, name) });
}
const toast = (page, title) => page.locator(".toast", { hasText: title });

async function skinDrawn(page) {
  await page.locator('.home-account-card [role="img"][data-skin-state="loaded"]').waitFor({ timeout: 15_000 });
}

test("sign-in from the accounts dialog shows each stage, connects, and survives a restart", async () => {
  const first = await launcher("restart");
  const { context, page, errors } = await openWindow(first);
  await card(page).waitFor();
  assert.equal(await card(page).locator(".home-account-name").textContent(), "Not signed in");
  await shot(page, "01-card-signed-out.png");

  await page.evaluate(() => window.__kelvoFrame.openModal("add-account"));
  const dialog = page.getByRole("dialog", { name: "Add an account" });
  await dialog.waitFor();
  await dialog.getByText("Required for licensed Java play").waitFor();
  await shot(page, "02-add-account.png");

  const before = openedAddresses().length;
  await dialog.getByRole("button", { name: /Microsoft account/ }).click();
  const provider = dialog.getByRole("button", { name: /Waiting for Microsoft/ });
  await provider.waitFor();
  const authorization = await nextOpened(before);
  assert.equal(new URL(authorization).hostname, "login.live.com");
  await fakes.command(`authorize ${authorization}`);
  await provider.getByText("browser opened").waitFor();
  assert.equal(await card(page).locator(".home-account-main").textContent(), "Signing in...");
  await shot(page, "03-stage-browser-opened.png");

  // The chain runs in a moment once the browser answers, so the stages in
  // between are shown by sending their events while the sign-in waits.
  for (const stage of ["callback-received", "xbox-authenticating", "minecraft-authenticating", "profile-loading"]) {
    await page.evaluate(
      (s) => window.__kelvoFrame.invoke("emit_test_event", { name: `auth://${s}`, payload: { stage: s } }),
      stage,
    );
    await provider.getByText(stage.replace(/-/g, " ")).waitFor();
    if (stage === "xbox-authenticating") await shot(page, "04-stage-xbox-authenticating.png");
  }

  assert.equal(await browserAnswers(authorization), 200);
  await toast(page, "Microsoft account connected").getByText("Notch is ready to use.").waitFor();
  await dialog.waitFor({ state: "detached" });
  await card(page).locator(".home-account-name", { hasText: "Notch" }).waitFor();
  assert.match(await card(page).getAttribute("class"), /is-logged-in/);
  await card(page).getByRole("button", { name: "Manage Account" }).waitFor();
  await skinDrawn(page);
  await shot(page, "05-card-signed-in.png");
  await shot(card(page), "06-card-signed-in-close.png");

  await card(page).getByRole("button", { name: "Manage Account" }).click();
  const accounts = page.getByRole("dialog", { name: "Accounts" });
  await accounts.getByText("Microsoft · Active").waitFor();
  await shot(page, "07-manage-account.png");
  await accounts.getByRole("button", { name: "Done" }).click();
  assert.deepEqual(errors, []);
  await context.close();

  // The account is in the protected store: a new launcher on the same data
  // folder shows it without signing in again.
  await stopLauncher(first);
  const second = await launcher("restart");
  const again = await openWindow(second);
  await card(again.page).locator(".home-account-name", { hasText: "Notch" }).waitFor();
  assert.match(await card(again.page).getAttribute("class"), /is-logged-in/);
  await skinDrawn(again.page);

  // Log out... signs out at once and the next start is signed out.
  await card(again.page).getByRole("button", { name: "Log out..." }).click();
  await toast(again.page, "Signed out").getByText("Saved Microsoft and Minecraft credentials were removed.").waitFor();
  await card(again.page).locator(".home-account-name", { hasText: "Not signed in" }).waitFor();
  await card(again.page).getByText("MICROSOFT ACCOUNT").waitFor();
  await shot(again.page, "08-signed-out.png");
  assert.deepEqual(again.errors, []);
  await again.context.close();
  await stopLauncher(second);
  const third = await launcher("restart");
  const last = await openWindow(third);
  await card(last.page).getByRole("button", { name: "Sign In" }).waitFor();
  assert.equal(await card(last.page).locator(".home-account-name").textContent(), "Not signed in");
  await last.context.close();
  await stopLauncher(third);
});

test("a cancelled sign-in returns quietly; an account without the game is told so", async () => {
  const l = await launcher();
  const { context, page, errors } = await openWindow(l);
  await card(page).getByRole("button", { name: "Sign In" }).waitFor();

  // Cancelled in the browser: an info toast, still signed out.
  let before = openedAddresses().length;
  await card(page).getByRole("button", { name: "Sign In" }).click();
  let authorization = await nextOpened(before);
  await fakes.command(`authorize ${authorization}`);
  assert.equal(await browserAnswers(authorization, "cancel"), 200);
  const cancelled = toast(page, "Sign-in failed");
  await cancelled.waitFor();
  assert.match(await cancelled.getAttribute("class"), /info/);
  await card(page).getByRole("button", { name: "Sign In" }).waitFor();
  await shot(page, "09-cancelled.png");

  // No Java edition on the account: its own toast title and the sentence.
  await fakes.command("owns_java 0");
  try {
    before = openedAddresses().length;
    await card(page).getByRole("button", { name: "Sign In" }).click();
    authorization = await nextOpened(before);
    await fakes.command(`authorize ${authorization}`);
    assert.equal(await browserAnswers(authorization), 200);
    await toast(page, "Minecraft Java not owned")
      .getByText("This Microsoft account does not own Minecraft: Java Edition.")
      .waitFor();
    await shot(page, "10-not-owned.png");
    await page.evaluate(() => window.__kelvoFrame.openModal("manage-account"));
    const accounts = page.getByRole("dialog", { name: "Accounts" });
    await accounts.getByRole("alert").getByText("This Microsoft account does not own Minecraft: Java Edition.").waitFor();
    await accounts.getByText("Connect a Microsoft account that owns Minecraft Java Edition.").waitFor();
    await shot(page, "11-manage-without-account.png");
  } finally {
    await fakes.command("owns_java 1");
  }
  assert.deepEqual(errors, []);
  await context.close();
  await stopLauncher(l);
});
