// End to end: Lethal Company's pages in the real launcher (headless mode)
// against the loopback Thunderstore fake and a Steam installation made of
// files whose stand-in Proton runs the game (kelvo_fake_thunderstore): the
// game is found, its 300 mods are browsed and searched, a modpack is made and
// a mod installed into it, and the modded launch is followed to the game's
// end. Package icons are answered by the test itself; every other address
// outside the launcher is refused, so nothing leaves the machine.
// Screenshots go to test-results/thunderstore/.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

import {
  CHROMIUM_ARGS,
  chromiumPath,
  openGameWindow,
  startFakeProgram,
  startHeadless,
  toastMessage,
} from "./launcher.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.join(here, "..", "test-results", "thunderstore");
mkdirSync(shots, { recursive: true });
const ICON = readFileSync(path.join(here, "..", "public", "placeholders", "instance.svg"));

let fakes;
let launcher;
let browser;

before(async () => {
  fakes = await startFakeProgram("kelvo_fake_thunderstore", "KELVO_FAKE_THUNDERSTORE");
  launcher = await startHeadless({
    KELVO_TEST_CONNECT_TO: fakes.settings.KELVO_TEST_CONNECT_TO,
    KELVO_TEST_CA_FILE: fakes.settings.KELVO_TEST_CA_FILE,
    KELVO_STEAM_ROOT: fakes.settings.KELVO_STEAM_ROOT,
    // No malware scanner in the test: the profile is built without one.
    KELVO_SCANNER_COMMAND: "/nonexistent/kelvo-no-scanner",
    KELVO_TEST_OPEN_LOG: path.join(fakes.settings.KELVO_STEAM_ROOT, "..", "opened.log"),
  });
  browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS, headless: true });
});

after(async () => {
  await browser?.close();
  await launcher?.stop();
  await fakes?.stop();
});

// Package icons are answered here; everything else outside the launcher is refused.
const openLethalCompany = () =>
  openGameWindow(browser, launcher, "lethal-company", ".ts-home", {
    answer: async (route, url) => {
      if (url.hostname !== "gcdn.thunderstore.io") return false;
      await route.fulfill({ body: ICON, contentType: "image/svg+xml" });
      return true;
    },
  });

test("a game is found, its mods browsed, a modpack prepared and launched modded, followed to its end", async () => {
  const { context, page, errors, refused } = await openLethalCompany();
  try {
    // Found: build 900 of the fake library, nothing selected yet.
    await page.getByTestId("ts-detection").filter({ hasText: "Installed · Build 900" }).waitFor();
    assert.equal(await page.getByTestId("ts-launch").textContent(), "LAUNCH GAME0 PACKAGES SELECTED");
    await page.screenshot({ path: path.join(shots, "home-detected.png") });

    // The catalogue: the 300 most downloaded of the loader pack and 300 mods.
    await page.getByRole("button", { name: "Thunderstore Mods" }).click();
    const count = page.getByTestId("ts-count");
    await count.filter({ hasText: /^300 projects$/ }).waitFor({ timeout: 120_000 });
    await page.locator(".ts-package-row img").first().waitFor();
    await page.screenshot({ path: path.join(shots, "catalogue.png") });
    await page.getByRole("searchbox", { name: "Search Thunderstore packages" }).fill("radar1");
    // Radar1, Radar17, Radar105 … by name; the count follows the search.
    const n = Number((await count.textContent()).split(" ")[0]);
    assert.ok(n > 1 && n < 30, `search found ${n}`);
    await page.getByRole("button", { name: "Create modpack" }).click();

    // A modpack, made in the page only.
    await page.getByRole("button", { name: "Create Modpack" }).click();
    const dialog = page.getByRole("dialog", { name: "Create modpack" });
    await dialog.getByLabel("Name").fill("Night shift");
    await page.waitForTimeout(300); // the dialog's grow-in
    await page.screenshot({ path: path.join(shots, "create-dialog.png") });
    await dialog.getByRole("button", { name: "Create modpack" }).click();
    await page.getByRole("button", { name: "Open Night shift", exact: true }).waitFor();

    // Installing prepares the profile with the mod and the loader it needs.
    await page.getByRole("button", { name: "Thunderstore Mods" }).click();
    await page.getByRole("searchbox", { name: "Search Thunderstore packages" }).fill("Lights0");
    const row = page.locator('.ts-package-row[data-package="Crew0-Lights0"]');
    await row.getByRole("button", { name: "INSTALL" }).click();
    assert.equal(
      await toastMessage(page, "Mod installed"),
      "Lights0 and its dependencies are ready in Night shift (2 packages).",
    );
    await row.getByRole("button", { name: "INSTALLED" }).waitFor();
    await page.screenshot({ path: path.join(shots, "installed.png") });

    // The modded launch, held running until the test lets the game end.
    await fakes.command("hold");
    await page.getByRole("button", { name: "Game home" }).click();
    const launch = page.getByTestId("ts-launch");
    await launch.filter({ hasText: "1 PACKAGES SELECTED" }).waitFor();
    await launch.click();
    await fakes.command("started");
    assert.equal(
      await toastMessage(page, "Lethal Company started"),
      "Night shift started with 2 packages on Steam build 900.",
    );
    await launch.filter({ hasText: "RUNNING" }).waitFor();
    assert.equal(await launch.isDisabled(), true);
    await page.screenshot({ path: path.join(shots, "running.png") });
    await fakes.command("release");
    await launch.filter({ hasText: "LAUNCH GAME" }).waitFor({ timeout: 60_000 });
    assert.equal(await launch.isDisabled(), false);
    await page.screenshot({ path: path.join(shots, "closed.png") });

    // The modpack as the page keeps it.
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("kelvo-launcher.lethal-company-modpacks.v1")));
    assert.deepEqual(
      stored.map((m) => [m.name, m.packageIds]),
      [["Night shift", ["Crew0-Lights0"]]],
    );
    assert.deepEqual(refused, []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("the modpack manager removes a mod by rebuilding the profile, and deleting removes the profile folder", async () => {
  const { context, page, errors } = await openLethalCompany();
  try {
    await page.getByRole("button", { name: "Crew Modpacks" }).click();
    await page.getByRole("button", { name: "Create Modpack" }).click();
    await page.getByRole("dialog", { name: "Create modpack" }).getByRole("button", { name: "Create modpack" }).click();
    await page.getByRole("button", { name: "Thunderstore Mods" }).click();
    await page.getByRole("searchbox", { name: "Search Thunderstore packages" }).fill("Suits2");
    const row = page.locator('.ts-package-row[data-package="Crew2-Suits2"]');
    await row.getByRole("button", { name: "INSTALL" }).click({ timeout: 120_000 });
    await row.getByRole("button", { name: "INSTALLED" }).waitFor({ timeout: 120_000 });
    await row.getByRole("button", { name: "INSTALLED" }).click();
    // The manager opened on the catalogue's request.
    await page.getByRole("button", { name: "Remove Suits2" }).waitFor();
    await page.screenshot({ path: path.join(shots, "manager.png") });
    const id = await page.evaluate(() => localStorage.getItem("kelvo-launcher.lethal-company-active-modpack.v1"));
    const profile = path.join(launcher.dirs.data, "dev.kelvo.launcher", "lethal-company", "profiles", id);
    assert.ok(existsSync(profile), `${profile} exists`);
    await page.getByRole("button", { name: "Remove Suits2" }).click();
    assert.equal(await toastMessage(page, "Mod removed"), "The profile and its remaining dependencies were rebuilt.");
    await page.getByText("No mods in this modpack").waitFor();
    await page.getByRole("button", { name: "Delete" }).click();
    await page.getByText("No modpacks created").waitFor();
    for (let i = 0; i < 100 && existsSync(profile); i++) await page.waitForTimeout(50);
    assert.equal(existsSync(profile), false);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
