// End to end: modpacks imported from the computer in the real launcher
// (headless mode) against the loopback fakes (kelvo_fake_services --packs):
// a Modrinth pack, and a CurseForge pack whose withheld file the player
// hands in through the manual download dialog; both instances then launch
// the stand-in game. The scripted file dialog of test builds answers the
// three file choices in order. Screenshots go to test-results/modpacks/.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

import { CHROMIUM_ARGS, chromiumPath, openLauncherWindow, startFakeProgram, startHeadless } from "./launcher.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.join(here, "..", "test-results", "modpacks");
mkdirSync(shots, { recursive: true });

let fakes;
let launcher;
let browser;
let packs;
let dataFolder;

before(async () => {
  packs = mkdtempSync(path.join(tmpdir(), "kelvo-e2e-packs-"));
  fakes = await startFakeProgram("kelvo_fake_services", "KELVO_FAKE_SERVICES", ["1.21.1", "--packs", packs]);
  launcher = await startHeadless({
    KELVO_TEST_CONNECT_TO: fakes.settings.KELVO_TEST_CONNECT_TO,
    KELVO_TEST_CA_FILE: fakes.settings.KELVO_TEST_CA_FILE,
    CURSEFORGE_API_KEY: "e2e-key",
    KELVO_TEST_DIALOG_RESPONSES: JSON.stringify([
      fakes.settings.PACKS_MODRINTH,
      fakes.settings.PACKS_CURSEFORGE,
      fakes.settings.PACKS_WITHHELD,
    ]),
    KELVO_TEST_DIALOG_LOG: path.join(packs, "dialogs.log"),
  });
  dataFolder = path.join(launcher.dirs.data, "dev.kelvo.launcher");
  await fakes.command(`sign_in ${dataFolder}`);
  browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS, headless: true });
});

after(async () => {
  await browser?.close();
  await launcher?.stop();
  await fakes?.stop();
  if (packs) rmSync(packs, { recursive: true, force: true });
});

const toast = (page, title) => page.locator(".toast").filter({ has: page.locator(".toast-title", { hasText: title }) });

async function toastMessage(page, title) {
  const t = toast(page, title).last();
  await t.waitFor({ timeout: 120_000 });
  return (await t.locator(".toast-message").textContent())?.trim();
}

function dialogLog() {
  const file = path.join(packs, "dialogs.log");
  if (!existsSync(file)) return [];
  return readFileSync(file, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line));
}

async function importFromPc(page) {
  await page.getByRole("button", { name: "Import", exact: true }).click();
  await page.getByRole("menu", { name: "Import" }).getByRole("menuitem", { name: "From PC" }).click();
}

/** Opens the card's manager, launches the stand-in game and waits for its normal end. */
async function launchAndClose(page, name, id, shot) {
  await page.getByRole("article", { name }).click();
  const manager = page.getByTestId("instance-manager");
  await manager.waitFor();
  const folder = path.join(dataFolder, "instances", id);
  writeFileSync(path.join(folder, "kelvo-standin.properties"), "wait-for=release-game\nexit=0\n");
  const launch = manager.getByRole("button", { name: /Launch game/ });
  await launch.click();
  assert.equal(await toastMessage(page, `${name} started`), "Minecraft fabric-loader-0.16.5-1.21.1 is running.");
  await launch.getByText("Running", { exact: true }).waitFor();
  await page.screenshot({ path: path.join(shots, shot) });
  writeFileSync(path.join(folder, "release-game"), "");
  assert.equal(await toastMessage(page, `${name} closed`), "Minecraft closed normally");
  await manager.getByRole("button", { name: /Back/ }).first().click();
}

test("a Modrinth pack and a CurseForge pack with a withheld file are imported and launch", async () => {
  const { context, page, errors } = await openLauncherWindow(browser, launcher.url);
  await page.locator("nav.launcher-rail").getByRole("button", { name: "My Modpacks" }).click();
  await page.getByRole("heading", { name: "My Modpacks" }).waitFor();

  // The Modrinth pack: every file fetched from the fake and verified.
  await importFromPc(page);
  assert.equal(await toastMessage(page, "Fake Modrinth Pack imported"), "3 files are ready to use.");
  const modrinthCard = page.getByRole("article", { name: "Fake Modrinth Pack" });
  await modrinthCard.waitFor();
  const modrinthId = await modrinthCard.getAttribute("data-instance-id");
  assert.match(modrinthId, /^import-\d+-[a-z0-9]+$/);
  const modrinthFolder = path.join(dataFolder, "instances", modrinthId);
  assert.deepEqual(readdirSync(path.join(modrinthFolder, "mods")).sort(), ["OihdIimA.jar", "ZouiUX7t.jar"]);
  assert.equal(JSON.parse(readFileSync(path.join(modrinthFolder, "kelvo-instance.json"), "utf8")).provider, "Modrinth");
  assert.deepEqual(dialogLog()[0].filters, [{ name: "Minecraft modpacks", extensions: ["mrpack", "zip"] }]);
  await page.screenshot({ path: path.join(shots, "modrinth-imported.png") });

  // The CurseForge pack stops at its withheld file: the dialog asks for it
  // and the waiting import's download entry is paused.
  await importFromPc(page);
  const dialog = page.getByRole("dialog", { name: "Missing CurseForge files" });
  await dialog.waitFor({ timeout: 60_000 });
  await dialog.getByText("Fake CurseForge Pack · 1 remaining").waitFor();
  await dialog.getByText("hand-made-1.0.jar").waitFor();
  assert.equal(await dialog.getByRole("button", { name: "Continue" }).isDisabled(), true);
  await page.waitForTimeout(300); // the dialog's grow-in
  await page.screenshot({ path: path.join(shots, "manual-dialog.png") });

  await dialog.getByRole("button", { name: "Minimize missing files" }).click();
  const restore = page.getByRole("button", { name: "Missing CurseForge files (1)" });
  await restore.waitFor();
  await page.locator('button[title="Download manager"]').click();
  const downloads = page.getByRole("dialog", { name: "Downloads" });
  await downloads.getByText("Missing CurseForge files · select downloads in Kelvo").waitFor();
  await page.keyboard.press("Escape");
  await restore.click();

  await dialog.getByRole("button", { name: "Select file" }).click();
  await dialog.getByText("Verified").waitFor();
  assert.equal(dialogLog()[2].title, "Select hand-made-1.0.jar");
  await dialog.getByRole("button", { name: "Continue" }).click();
  assert.equal(await toastMessage(page, "Fake CurseForge Pack imported"), "3 files are ready to use.");
  await dialog.waitFor({ state: "detached" });
  const curseforgeCard = page.getByRole("article", { name: "Fake CurseForge Pack" });
  await curseforgeCard.waitFor();
  const curseforgeId = await curseforgeCard.getAttribute("data-instance-id");
  const curseforgeFolder = path.join(dataFolder, "instances", curseforgeId);
  assert.deepEqual(readdirSync(path.join(curseforgeFolder, "mods")).sort(), ["auto-mod-1.0.jar", "hand-made-1.0.jar"]);
  assert.deepEqual(readFileSync(path.join(curseforgeFolder, "mods", "hand-made-1.0.jar")), readFileSync(fakes.settings.PACKS_WITHHELD));
  assert.equal(existsSync(fakes.settings.PACKS_WITHHELD), true, "the player's download was moved");
  const staging = readdirSync(path.join(dataFolder, "instances")).filter((n) => n.startsWith("."));
  assert.deepEqual(staging, []);

  await launchAndClose(page, "Fake Modrinth Pack", modrinthId, "modrinth-running.png");
  await launchAndClose(page, "Fake CurseForge Pack", curseforgeId, "curseforge-running.png");

  assert.deepEqual(errors, []);
  await context.close();
});
