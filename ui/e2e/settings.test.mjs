// End to end: the launcher's settings page in the real launcher (headless
// mode): the full Minecraft page with its four tabs, every switch and the
// memory slider saved at once and still set after a reload, the RAM warning
// from the computer's own memory, and the launcher-only page of another game
// whose reset leaves the full page's settings alone. Screenshots go to
// test-results/settings/.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { totalmem } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

import { CHROMIUM_ARGS, chromiumPath, openLauncherWindow, startHeadless } from "./launcher.mjs";

const shots = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "test-results", "settings");
mkdirSync(shots, { recursive: true });

let launcher;
let browser;

before(async () => {
  launcher = await startHeadless();
  browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS, headless: true });
});

after(async () => {
  await browser?.close();
  await launcher?.stop();
});

const rail = (page) => page.locator("nav.launcher-rail");

async function openSettings(page) {
  await rail(page).getByRole("button", { name: "Settings" }).click();
  await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
}

const switchOf = (page, name) => page.getByRole("switch", { name, exact: true });

async function checked(page, name) {
  return (await switchOf(page, name).getAttribute("aria-checked")) === "true";
}

// Every switch of the full page, by tab.
const SWITCHES = {
  Launcher: ["Automatic update checks", "Activity notifications", "Discord Rich Presence", "Show Minecraft modpack name on Discord", "Reduced motion"],
  Minecraft: ["Shared Minecraft settings"],
  Privacy: ["Online launcher presence", "Social notifications"],
};

test("the full page saves every switch and the memory at once, and all of it is still set after a reload", async () => {
  const { context, page, errors } = await openLauncherWindow(browser, launcher.url);
  await openSettings(page);
  const tabs = page.getByRole("tab");
  assert.deepEqual(await tabs.locator(".settings-tab-label").allTextContents(), ["Launcher", "Minecraft", "Storage", "Privacy"]);
  assert.equal(await page.getByRole("tab", { selected: true }).locator(".settings-tab-label").textContent(), "Launcher");

  const before = {};
  for (const [tab, names] of Object.entries(SWITCHES)) {
    await page.getByRole("tab", { name: new RegExp(tab) }).click();
    for (const name of names) {
      before[name] = await checked(page, name);
      await switchOf(page, name).click();
      assert.equal(await checked(page, name), !before[name], name);
    }
  }
  await page.getByRole("tab", { name: /Minecraft/ }).click();
  const slider = page.getByRole("slider", { name: "Allocated Minecraft memory" });
  await slider.fill("9");
  await page.getByText("9 GB will be passed to Java when Minecraft starts.").waitFor();
  await page.screenshot({ path: path.join(shots, "minecraft-tab.png") });

  // The RAM warning at the top of the slider, from this computer's memory.
  await slider.fill("24");
  const installed = Math.max(1, Math.round(totalmem() / 1024 ** 3));
  const reserve = Math.max(4, Math.ceil(0.25 * installed));
  const warning = page.getByRole("alert");
  if (24 >= installed) await warning.getByText("Unsafe RAM allocation").waitFor();
  else if (24 > Math.max(2, installed - reserve)) await warning.getByText("High RAM allocation").waitFor();
  else assert.equal(await warning.count(), 0);
  await slider.fill("9");

  await page.reload();
  await page.locator(".launcher-shell").waitFor();
  await openSettings(page);
  // The page always opens on the launcher tab.
  assert.equal(await page.getByRole("tab", { selected: true }).locator(".settings-tab-label").textContent(), "Launcher");
  for (const [tab, names] of Object.entries(SWITCHES)) {
    await page.getByRole("tab", { name: new RegExp(tab) }).click();
    for (const name of names) assert.equal(await checked(page, name), !before[name], `${name} after the reload`);
  }
  await page.getByRole("tab", { name: /Minecraft/ }).click();
  assert.equal(await page.getByRole("slider", { name: "Allocated Minecraft memory" }).inputValue(), "9");
  await page.getByRole("tab", { name: /Storage/ }).click();
  await page.getByText("Safe local storage").waitFor();
  await page.screenshot({ path: path.join(shots, "storage-tab.png") });
  assert.deepEqual(errors, []);
  await context.close();
});

test("on Linux every settings tab names what is really there, never Windows", async () => {
  const { context, page, errors } = await openLauncherWindow(browser, launcher.url);
  await openSettings(page);
  for (const tab of ["Launcher", "Minecraft", "Storage", "Privacy"]) {
    await page.getByRole("tab", { name: new RegExp(tab) }).click();
    await page.getByRole("tab", { name: new RegExp(tab), selected: true }).waitFor();
    assert.doesNotMatch(await page.locator(".launcher-shell").innerText(), /Windows/, tab);
  }
  // What keeps the stored credentials' key here: the desktop keyring, or the key file.
  await page.getByText(/Stored game credentials remain encrypted under a key (file that only your user account can read|kept in your desktop keyring \(Secret Service\))\./).waitFor();
  await page.screenshot({ path: path.join(shots, "privacy-tab.png") });
  // The memory warning speaks of this computer.
  await page.getByRole("tab", { name: /Minecraft/ }).click();
  const slider = page.getByRole("slider", { name: "Allocated Minecraft memory" });
  await slider.fill("24");
  const installed = Math.max(1, Math.round(totalmem() / 1024 ** 3));
  if (24 > Math.max(2, installed - Math.max(4, Math.ceil(0.25 * installed)))) {
    const warning = page.getByRole("alert");
    await warning.waitFor();
    assert.match(await warning.innerText(), /your computer/);
    assert.doesNotMatch(await warning.innerText(), /Windows/);
  }
  await slider.fill("6");
  assert.deepEqual(errors, []);
  await context.close();
});

test("another game's settings are the launcher tab alone, and its reset keeps memory and privacy", async () => {
  const { context, page, errors } = await openLauncherWindow(browser, launcher.url);
  await page.evaluate(() => window.__kelvoFrame.updateSettings({ memoryGb: 11, onlinePresence: false, reducedMotion: true }));
  await page.getByRole("button", { name: "Switch game" }).click();
  await page.getByRole("dialog", { name: "Game library" }).locator('[data-game="btd6"]').click();
  await openSettings(page);
  await page.getByText("Configure the launcher and review Bloons TD 6 community mods.").waitFor();
  assert.deepEqual(await page.getByRole("tab").locator(".settings-tab-label").allTextContents(), ["Launcher"]);
  assert.equal(await checked(page, "Reduced motion"), true);
  await page.getByRole("button", { name: "Reset defaults" }).click();
  await page.getByText("Launcher defaults were restored and saved.").waitFor();
  assert.equal(await checked(page, "Reduced motion"), false);
  const read = await page.evaluate(() => window.__kelvoFrame.readSettings());
  assert.equal(read.memoryGb, 11);
  assert.equal(read.onlinePresence, false);
  assert.equal(read.reducedMotion, false);
  await page.screenshot({ path: path.join(shots, "btd6-settings.png") });
  assert.deepEqual(errors, []);
  await context.close();
});
