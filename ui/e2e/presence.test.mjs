// End to end: the title bar's players-online area in the real launcher
// (headless mode) against the social test stack. Signed out it asks to sign
// in; signed in, its heartbeat counts the launcher and the count follows the
// launchers the stack holds; switching online presence off takes this
// launcher out of the count. Screenshots go to test-results/presence/.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import {
  openLauncherWindow,
  profileTrigger,
  signInThroughWindow,
  signOutThroughWindow,
  socialContextOptions,
  socialSql,
  startSocialLaunchers,
} from "./launcher.mjs";

const shots = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "test-results", "presence");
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

const area = (page) => page.locator(".titlebar-presence");
const labelIs = (page, text) => area(page).locator(".presence-label", { hasText: new RegExp(`^${text}$`) }).waitFor();

test("the online count follows the launchers the backend counts, and switching presence off leaves", async () => {
  await stack.command("user pia@example.com correct-horse Pia_01");
  const other = (await stack.command("user otto@example.com correct-horse Otto_01")).match(/[0-9a-f-]{36}/)?.[0];
  assert.ok(other, "the second user's id");
  const { context, page, errors } = await openLauncherWindow(browser, launcher.url, socialContextOptions());
  await labelIs(page, "Sign in for online presence");

  await signInThroughWindow(page, stack, "pia@example.com", "correct-horse");
  await labelIs(page, "1 player online now");
  const clientId = await page.evaluate(() => localStorage.getItem("kelvo-launcher-presence-client-id"));
  assert.match(clientId, /^[0-9a-f-]{36}$/);

  // Another launcher comes online; the panel's refresh counts it.
  await socialSql(
    stack,
    `insert into public.launcher_presence (user_id, client_id, launcher_version, last_seen) values ('${other}', 'otto-pc', '0.9.0', now())`,
  );
  await area(page).locator(".titlebar-presence-button").click();
  const panel = page.getByRole("dialog", { name: "Launcher network" });
  await panel.getByRole("button", { name: "Refresh network status" }).click();
  await labelIs(page, "2 players online now");
  assert.equal(await panel.locator(".presence-count").textContent(), "2");
  assert.equal(await panel.locator(".presence-message").textContent(), "Launchers online now");
  await page.screenshot({ path: path.join(shots, "two-online.png") });

  // It went quiet two minutes ago: no longer counted.
  await socialSql(stack, "update public.launcher_presence set last_seen = now() - interval '3 minutes' where client_id = 'otto-pc'");
  await panel.getByRole("button", { name: "Refresh network status" }).click();
  await labelIs(page, "1 player online now");

  // Switching online presence off leaves at once.
  await page.evaluate(() => window.__kelvoFrame.updateSettings({ onlinePresence: false }));
  await labelIs(page, "Online presence disabled");
  const gone = `do $$ begin
    if exists (select 1 from public.launcher_presence where client_id = '${clientId}') then
      raise exception 'the launcher is still counted';
    end if; end $$`;
  let left = false;
  for (let i = 0; i < 50 && !left; i++) {
    left = await socialSql(stack, gone).then(() => true, () => false);
    if (!left) await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(left, "the leave took the launcher out of the count");
  // The launcher's session file is shared by its pages: the next test starts signed out.
  await signOutThroughWindow(page);
  assert.deepEqual(errors, []);
  await context.close();
});

test("the account menu is one of the bar's panels, and signing out there asks to sign in for presence", async () => {
  await stack.command("user rik@example.com correct-horse Rik_01");
  const { context, page, errors } = await openLauncherWindow(browser, launcher.url, socialContextOptions());
  const bar = page.locator(".launcher-titlebar");
  const menu = page.getByRole("menu", { name: "Account menu" });
  const toggle = bar.getByRole("button", { name: "Account menu", exact: true });

  // Signed out: the menu offers the sign-in, the update log and the settings.
  await profileTrigger(page).waitFor();
  await toggle.click();
  assert.deepEqual(await menu.getByRole("menuitem").allTextContents(), ["Sign in", "Account settings", "Update log", "Sign in / Register"]);
  await menu.getByRole("menuitem", { name: "Update log", exact: true }).click();
  await page.locator(".update-log-modal").waitFor();
  assert.equal(await menu.count(), 0);
  await page.keyboard.press("Escape");
  await page.locator(".update-log-modal").waitFor({ state: "detached" });

  await signInThroughWindow(page, stack, "rik@example.com", "correct-horse");
  await profileTrigger(page, "Rik_01").waitFor();
  await labelIs(page, "1 player online now");

  // One panel at a time: the network panel and the menu replace each other.
  await area(page).locator(".titlebar-presence-button").click();
  await page.getByRole("dialog", { name: "Launcher network" }).waitFor();
  await toggle.click();
  await menu.waitFor();
  assert.equal(await page.getByRole("dialog", { name: "Launcher network" }).count(), 0);
  assert.equal(await toggle.getAttribute("aria-expanded"), "true");
  assert.deepEqual(await menu.getByRole("menuitem").allTextContents(), ["Rik_01", "Account settings", "Update log", "Sign out"]);
  await page.screenshot({ path: path.join(shots, "account-menu.png") });
  await bar.getByRole("button", { name: "Downloads" }).click();
  assert.equal(await menu.count(), 0);
  await bar.getByRole("button", { name: "Downloads" }).click();

  // The trigger opens the own card for editing; closing it hands the focus back.
  await profileTrigger(page, "Rik_01").click();
  const card = page.locator(".kelvo-profile-card");
  await card.getByRole("button", { name: "Cancel editing" }).waitFor();
  await card.getByRole("button", { name: "Close profile" }).click();
  await card.waitFor({ state: "detached" });
  await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Customize your Kelvo profile");

  // Signing out from the menu happens at once; presence asks to sign in again.
  await toggle.click();
  await menu.getByRole("menuitem", { name: "Sign out", exact: true }).click();
  await profileTrigger(page).waitFor();
  await labelIs(page, "Sign in for online presence");
  assert.equal(await page.evaluate(() => window.__kelvoFrame.invoke("load_social_auth_session", { protocol: 2 })), null);
  assert.deepEqual(errors, []);
  await context.close();
});
