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

import { chromium } from "playwright-core";

import {
  chromiumPath,
  openLauncherWindow,
  signInThroughWindow,
  socialBrowserArgs,
  socialContextOptions,
  socialLauncherEnv,
  socialSql,
  startHeadless,
  startSocialStack,
} from "./launcher.mjs";

const shots = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "test-results", "presence");
mkdirSync(shots, { recursive: true });

let stack;
let launcher;
let browser;

before(async () => {
  stack = await startSocialStack();
  launcher = await startHeadless(socialLauncherEnv(stack));
  browser = await chromium.launch({ executablePath: chromiumPath(), args: socialBrowserArgs(stack), headless: true });
});

after(async () => {
  await browser?.close();
  await launcher?.stop();
  await stack?.stop();
});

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
  assert.deepEqual(errors, []);
  await context.close();
});
