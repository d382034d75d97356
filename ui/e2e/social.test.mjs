// End to end: the Kelvo account in the real launcher (headless mode) against
// the social test stack. The page's own backend client signs in by e-mail
// code through the app's security policy, the session is kept by the native
// store and survives a cleared web view, the account settings refuse a
// wrong password, and signing out removes the session from the computer; the
// own profile is edited (name, picture, bio) and shown from the backend's
// storage; a maintenance flag covers the window.
// Screenshots go to test-results/social/.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import {
  openLauncherWindow,
  pressAccountMenuEntry,
  profileTrigger,
  signInThroughWindow,
  signOutThroughWindow,
  socialContextOptions,
  socialMail,
  socialSql,
  startSocialLaunchers,
} from "./launcher.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.join(here, "..", "test-results", "social");
mkdirSync(shots, { recursive: true });

let social;
let stack;
let launcher;
let browser;

before(async () => {
  social = await startSocialLaunchers();
  ({ stack, browser, launchers: [launcher] } = social);
});

after(() => social?.stop());

const toast = (page, title) => page.locator(".toast").filter({ has: page.locator(".toast-title", { hasText: title }) });

test("sign-in by e-mail code, a session kept by the launcher, password check and sign-out", async () => {
  await stack.command("user ana@example.com correct-horse Ana_01");
  const { context, page, errors } = await openLauncherWindow(browser, launcher.url, socialContextOptions());

  // Input rules answer before anything is sent.
  await profileTrigger(page).click();
  const dialog = page.getByRole("dialog", { name: "Sign in to Kelvo" });
  await dialog.getByLabel("Email", { exact: true }).fill("ana@example.com");
  await dialog.getByLabel("Password").fill("short");
  await dialog.getByRole("button", { name: "Send code" }).click();
  assert.equal((await dialog.getByRole("alert").textContent())?.trim(), "Enter your password (8–512 characters).");
  // A wrong password is refused by the backend's function.
  await dialog.getByLabel("Password").fill("wrong-password");
  await dialog.getByRole("button", { name: "Send code" }).click();
  await dialog.getByRole("alert").waitFor();
  assert.notEqual((await dialog.getByRole("alert").textContent())?.trim(), "");
  await page.keyboard.press("Escape");

  await signInThroughWindow(page, stack, "ana@example.com", "correct-horse");
  assert.equal((await toast(page, "Welcome back").locator(".toast-message").textContent())?.trim(), "Ana_01 is signed in to Kelvo.");
  await profileTrigger(page, "Ana_01").waitFor();
  await page.screenshot({ path: path.join(shots, "signed-in.png") });

  // The native store holds the session; a web view whose storage was
  // cleared reads it back from there.
  const stored = await page.evaluate(() => window.__kelvoFrame.invoke("load_social_auth_session", { protocol: 2 }));
  assert.equal(typeof JSON.parse(stored).refresh_token, "string");
  await page.evaluate(() => localStorage.clear());
  await page.reload();
  await profileTrigger(page, "Ana_01").waitFor();

  // Account settings: the passwords must match, the current one must be right.
  await pressAccountMenuEntry(page, "Account settings");
  const settings = page.getByRole("dialog", { name: "Account settings" });
  assert.equal(await settings.getByLabel("Email", { exact: true }).inputValue(), "ana@example.com");
  await settings.getByLabel("Current password").fill("correct-horse");
  await settings.getByLabel("New password", { exact: true }).fill("battery-staple");
  await settings.getByLabel("Confirm new password").fill("battery-stapler");
  await settings.getByRole("button", { name: "Save" }).click();
  assert.equal((await settings.getByRole("alert").textContent())?.trim(), "The new passwords do not match.");
  await settings.getByLabel("Current password").fill("not-the-password");
  await settings.getByLabel("Confirm new password").fill("battery-staple");
  await settings.getByRole("button", { name: "Save" }).click();
  await toast(page, "Password update failed").waitFor();
  assert.equal((await toast(page, "Password update failed").locator(".toast-message").textContent())?.trim(), "The current password is incorrect.");

  await settings.getByRole("button", { name: "Sign out" }).click();
  await toast(page, "Signed out").waitFor();
  await profileTrigger(page).waitFor();
  assert.equal(await page.evaluate(() => window.__kelvoFrame.invoke("load_social_auth_session", { protocol: 2 })), null);
  assert.deepEqual(errors, []);
  await context.close();
});

test("registration by e-mail code makes a confirmed account with the chosen Kelvo name", async () => {
  const { context, page, errors } = await openLauncherWindow(browser, launcher.url, socialContextOptions());
  await profileTrigger(page).click();
  await page.getByRole("button", { name: "Register" }).click();
  const dialog = page.getByRole("dialog", { name: "Create your account" });
  await dialog.getByLabel("Kelvo name").fill("Cleo_7");
  await dialog.getByLabel("Email", { exact: true }).fill("  Cleo@Example.com ");
  await dialog.getByLabel("Password").fill("a-long-password");
  await dialog.getByRole("button", { name: "Send code" }).click();
  const check = page.getByRole("dialog", { name: "Check your email" });
  await check.waitFor();
  assert.equal((await check.locator("strong").textContent())?.trim(), "cleo@example.com");
  let mails = [];
  for (let i = 0; i < 100 && mails.length === 0; i++) {
    mails = await socialMail(stack, "cleo@example.com");
    if (mails.length === 0) await new Promise((r) => setTimeout(r, 100));
  }
  // A wrong code keeps the challenge; the right one signs in.
  const wrong = mails[0].code === "00000000" ? "11111111" : "00000000";
  await check.getByLabel("Email code").fill(wrong);
  await check.getByRole("button", { name: "Verify & sign in" }).click();
  await check.getByRole("alert").waitFor();
  await check.getByLabel("Email code").fill(`${mails[0].code.slice(0, 4)} ${mails[0].code.slice(4)}`);
  await check.getByRole("button", { name: "Verify & sign in" }).click();
  await toast(page, "Welcome back").waitFor();
  assert.equal((await toast(page, "Welcome back").locator(".toast-message").textContent())?.trim(), "Cleo_7 is signed in to Kelvo.");
  await signOutThroughWindow(page);
  assert.deepEqual(errors, []);
  await context.close();
});

// A 2×2 PNG (red, green, blue, white).
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEklEQVR4nGP4z8DAAMIM/4EAAB/uBfsL2WiLAAAAAElFTkSuQmCC",
  "base64",
);

test("the own profile: a new name, a picture kept byte for byte and a bio shown as text", async () => {
  await stack.command("user ben@example.com correct-horse Ben_01");
  const { context, page, errors } = await openLauncherWindow(browser, launcher.url, socialContextOptions());
  await signInThroughWindow(page, stack, "ben@example.com", "correct-horse");
  await profileTrigger(page, "Ben_01").click();
  const card = page.locator(".kelvo-profile-card");
  await card.getByRole("button", { name: "Cancel editing" }).waitFor();
  await card.getByLabel("Choose profile picture").setInputFiles({ name: "me.png", mimeType: "image/png", buffer: PNG });
  await card.getByRole("button", { name: "Change Kelvo name" }).click();
  await card.getByLabel("Kelvo name").fill("Benji_2");
  await card.getByLabel("Kelvo name").press("Enter");
  await card.getByLabel("Bio").fill("<img src=x onerror=alert(1)> hi");
  await card.getByRole("button", { name: "Save profile" }).click();
  await card.getByText("Profile saved").waitFor({ timeout: 30_000 });
  assert.equal((await card.locator(".kelvo-profile-bio").textContent())?.trim(), "<img src=x onerror=alert(1)> hi");
  assert.equal(await card.locator(".kelvo-profile-bio img").count(), 0);
  // The picture comes from the backend's public storage and is the file as chosen.
  const picture = card.getByRole("img", { name: "Benji_2's profile picture" });
  const src = await picture.getAttribute("src");
  assert.match(src, new RegExp(`^${stack.settings.KELVO_SOCIAL_URL}/storage/v1/object/public/profile-images/[0-9a-f-]{36}/avatar\\.png\\?v=\\d+$`));
  await page.waitForFunction((el) => el.complete && el.naturalWidth === 2, await picture.elementHandle());
  const served = await page.evaluate(async (address) => [...new Uint8Array(await (await fetch(address)).arrayBuffer())], src);
  assert.deepEqual(Buffer.from(served), PNG);
  await page.screenshot({ path: path.join(shots, "profile.png") });
  await card.getByRole("button", { name: "Close profile" }).click();
  await profileTrigger(page, "Benji_2").waitFor();
  await signOutThroughWindow(page);
  assert.deepEqual(errors, []);
  await context.close();
});

test("a maintenance flag covers the window until it is lifted", async () => {
  await socialSql(stack, "update public.kelvo_service_status set maintenance = true, announcement_id = 'm-1', planned_online_at = '2026-03-05T13:30:00Z'");
  try {
    const { context, page, errors } = await openLauncherWindow(browser, launcher.url, socialContextOptions());
    const screen = page.getByRole("dialog", { name: /We'll be/ });
    await screen.waitFor();
    assert.match(await screen.textContent(), /05 Mar 2026.*14:30.*CET · Europe\/Berlin/);
    // Nothing behind it takes the keyboard or the pointer.
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("maintenance-screen")), true);
    assert.equal(await page.locator(".launcher-main").evaluate((el) => el.closest("[inert]") !== null), true);
    await page.screenshot({ path: path.join(shots, "maintenance.png") });
    await socialSql(stack, "update public.kelvo_service_status set maintenance = false, announcement_id = 'm-2'");
    await page.reload();
    await page.locator(".launcher-rail").waitFor();
    await page.waitForFunction(() => window.__kelvoFrame !== undefined);
    await page.waitForTimeout(500);
    assert.equal(await page.locator(".maintenance-screen").count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  } finally {
    await socialSql(stack, "update public.kelvo_service_status set maintenance = false, announcement_id = null, planned_online_at = null");
  }
});

test("a modpack installed from a retired share goes to the Trash; a world of unknown ownership is forgotten and stays on disk", async () => {
  await stack.command("user dora@example.com correct-horse Dora_01");
  const instances = path.join(launcher.dirs.data, "dev.kelvo.launcher", "instances");
  mkdirSync(path.join(instances, "from-share", "mods"), { recursive: true });
  writeFileSync(path.join(instances, "from-share", "mods", "a.jar"), "jar");
  mkdirSync(path.join(instances, "mine", "saves", "Castle"), { recursive: true });
  const { context, page, errors } = await openLauncherWindow(browser, launcher.url, socialContextOptions());
  await signInThroughWindow(page, stack, "dora@example.com", "correct-horse");
  await page.evaluate(() => {
    localStorage.setItem(
      "kelvo.modpacks.v1",
      JSON.stringify([
        { id: "from-share", name: "From Ben", sharedModpackId: "sm-1", sharedOwnerName: "Ben" },
        { id: "mine", name: "Mine", sharedRevision: 2 },
      ]),
    );
    localStorage.setItem(
      "kelvo.shared-world-bindings.v1",
      JSON.stringify([{ worldId: "w-castle", instanceId: "mine", worldName: "Castle" }]),
    );
  });
  // The next account load (a reload) runs the clean-up: the share is gone;
  // past the fixed date a binding of unknown ownership is only forgotten.
  await page.reload();
  const done = toast(page, "Kelvo Social cleanup complete");
  await done.waitFor();
  assert.equal(
    (await done.locator(".toast-message").textContent())?.trim(),
    "1 shared modpack(s) and 0 imported world(s) moved to the Trash. Your own worlds were kept.",
  );
  assert.equal(existsSync(path.join(instances, "from-share")), false);
  assert.ok(readdirSync(path.join(launcher.dirs.data, "Trash", "files")).some((n) => n.startsWith("from-share")));
  assert.equal(existsSync(path.join(instances, "mine", "saves", "Castle")), true);
  assert.equal(await page.evaluate(() => localStorage.getItem("kelvo.shared-world-bindings.v1")), null);
  const library = await page.evaluate(() => JSON.parse(localStorage.getItem("kelvo.modpacks.v1")));
  assert.deepEqual(library.map((r) => r.id).filter((id) => id !== "kelvo-1-20-1"), ["mine"]);
  assert.equal(library.find((r) => r.id === "mine").sharedRevision, undefined);
  await signOutThroughWindow(page);
  assert.deepEqual(errors, []);
  await context.close();
});
