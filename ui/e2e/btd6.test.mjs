// End to end: Bloons TD 6's pages in the real launcher (headless mode)
// against kelvo_fake_btd6 (a Steam installation made of files with its
// stand-in Proton, the code host's runtime releases and a stand-in virus
// scanner): the game is found, DLLs are added to a modpack through the
// scripted file chooser (a clean one installed, a cancelled choice silent, a
// detected one refused), the modpack is activated and launched modded after
// the risk confirmation, followed to the game's end, and the safety page
// names the system's scanner. Every address outside the launcher is refused.
// Screenshots go to test-results/btd6/.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync } from "node:fs";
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
  toastNamed as toast,
} from "./launcher.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.join(here, "..", "test-results", "btd6");
mkdirSync(shots, { recursive: true });

let fakes;
let launcher;
let browser;

before(async () => {
  fakes = await startFakeProgram("kelvo_fake_btd6", "KELVO_FAKE_BTD6");
  const downloads = fakes.settings.DOWNLOADS_DIR;
  launcher = await startHeadless({
    KELVO_TEST_CONNECT_TO: fakes.settings.KELVO_TEST_CONNECT_TO,
    KELVO_TEST_CA_FILE: fakes.settings.KELVO_TEST_CA_FILE,
    KELVO_STEAM_ROOT: fakes.settings.KELVO_STEAM_ROOT,
    KELVO_SCANNER_COMMAND: fakes.settings.KELVO_SCANNER_COMMAND,
    KELVO_SCANNER_NAME: "StandIn",
    KELVO_TEST_OPEN_LOG: path.join(fakes.settings.KELVO_STEAM_ROOT, "..", "opened.log"),
    // "Add file" three times: a clean DLL, a cancelled chooser, a detected DLL.
    KELVO_TEST_DIALOG_RESPONSES: JSON.stringify([
      path.join(downloads, "SpeedBoost.dll"),
      null,
      path.join(downloads, "Threat.dll"),
    ]),
  });
  browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS, headless: true });
});

after(async () => {
  await browser?.close();
  await launcher?.stop();
  await fakes?.stop();
});

const openBtd6 = () => openGameWindow(browser, launcher, "btd6", ".btd6-home");

test("the game is found, DLLs are added to a modpack, which is activated and launched modded to the game's end", async () => {
  const { context, page, errors, refused } = await openBtd6();
  try {
    const launch = page.getByTestId("btd6-launch");
    await launch.filter({ hasText: "LAUNCH BTD60 MODS ENABLED" }).waitFor();
    await page.screenshot({ path: path.join(shots, "home-detected.png") });

    await page.getByRole("button", { name: "My BTD6 Modpacks" }).click();
    await page.getByRole("button", { name: "Create Modpack" }).click();
    const create = page.getByRole("dialog", { name: "Create modpack" });
    assert.equal(await create.getByLabel("Name").inputValue(), "BTD6 Modpack 1");
    await create.getByLabel("Name").fill("Monkey run");
    await create.getByRole("button", { name: "Create modpack" }).click();
    await page.getByRole("button", { name: "Open Monkey run", exact: true }).click();

    // A clean DLL is scanned and installed switched off, and joins the modpack.
    await page.getByRole("button", { name: "Add file", exact: true }).click();
    assert.equal(await toastMessage(page, "Mod added"), "The scanned DLL was added to Monkey run.");
    const rows = page.getByRole("list", { name: "Mods in this modpack" });
    await rows.getByText("SpeedBoost.dll.disabled").waitFor();
    await rows.getByText("Scanned").waitFor();
    assert.deepEqual(readdirSync(fakes.settings.MODS_DIR), ["SpeedBoost.dll.disabled"]);
    // A cancelled chooser shows nothing; a detected DLL is refused with the scanner's sentence.
    await page.getByRole("button", { name: "Add file", exact: true }).click();
    await page.getByRole("button", { name: "Add file", exact: true }).click();
    const refusal = await toastMessage(page, "Mod added failed");
    assert.match(refusal, /StandIn|blocked|threat/i);
    assert.equal(await toast(page, "Mod added").count(), 2);
    assert.deepEqual(readdirSync(fakes.settings.MODS_DIR), ["SpeedBoost.dll.disabled"]);
    await page.screenshot({ path: path.join(shots, "manager.png") });

    // The manager's launch activates the modpack, then asks every time.
    await fakes.command("hold");
    await page.getByTestId("btd6-manager-launch").click();
    const dialog = page.getByRole("alertdialog", { name: "Review before launch" });
    await dialog.waitFor();
    await dialog.getByText("1 enabled mod checked again before launch.").waitFor();
    assert.equal(await dialog.getByRole("button", { name: "LAUNCH MODDED" }).isDisabled(), true);
    await dialog.getByRole("checkbox").check();
    await page.waitForTimeout(300); // the dialog's grow-in
    await page.screenshot({ path: path.join(shots, "launch-dialog.png") });
    await dialog.getByRole("button", { name: "LAUNCH MODDED" }).click();
    assert.equal(
      await toastMessage(page, "Bloons TD 6 launched"),
      "Monkey run is active. The account-risk warning was accepted for this launch.",
    );
    await fakes.command("started");
    assert.ok(readdirSync(fakes.settings.MODS_DIR).includes("SpeedBoost.dll"));

    await fakes.command("release");

    // Home counts the switched-on mods; a vanilla start is followed to its end.
    await page.getByRole("button", { name: "Bloons TD 6 Home" }).click();
    await launch.filter({ hasText: /^LAUNCH MODDED\d+ MODS ENABLED$/ }).waitFor({ timeout: 60_000 });
    await fakes.command("hold");
    await page.getByRole("button", { name: "VANILLA" }).click();
    await launch.filter({ hasText: "RUNNING" }).waitFor({ timeout: 60_000 });
    assert.equal(await toastMessage(page, "BTD6 started"), "Started without Kelvo's mod runtime.");
    await page.screenshot({ path: path.join(shots, "home-running.png") });
    await fakes.command("release");
    await launch.filter({ hasText: /^LAUNCH MODDED\d+ MODS ENABLED$/ }).waitFor({ timeout: 60_000 });

    // The safety page, from its feature card, names the system's scanner.
    // The strip moves until it holds focus.
    const card = page.getByRole("button", { name: "Open Every DLL scanned before launch" });
    await card.focus();
    await card.press("Enter");
    await page.getByRole("heading", { name: "Mod Safety" }).waitFor();
    await page.getByText(/suspicious capabilities and ClamAV are checked/).waitFor();
    await page.screenshot({ path: path.join(shots, "safety.png") });
    assert.deepEqual(errors, []);
    assert.deepEqual(refused, []);
  } finally {
    await context.close();
  }
});
