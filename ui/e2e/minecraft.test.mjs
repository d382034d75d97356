// End to end: the Minecraft pages in the real launcher (headless mode)
// against the loopback fakes of Mojang's and Fabric's services
// (kelvo_fake_services), whose versions start the stand-in game on Java 17.
// A local file is added through the scripted file dialog of test builds.
// Screenshots go to test-results/minecraft/.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

import { CHROMIUM_ARGS, chromiumPath, openLauncherWindow, startFakeProgram, startHeadless, storedZip as zip } from "./launcher.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.join(here, "..", "test-results", "minecraft");
mkdirSync(shots, { recursive: true });

/** Starts the fakes; resolves with their settings and a line-based command sender. */
function startFakes() {
  return startFakeProgram("kelvo_fake_services", "KELVO_FAKE_SERVICES", ["1.21.1"]);
}


let fakes;
let launcher;
let browser;
let files;
let dataFolder;

const MOD_FILE = "kelvo-test-mod-1.0.0.jar";

before(async () => {
  files = mkdtempSync(path.join(tmpdir(), "kelvo-e2e-files-"));
  // A Fabric mod that needs Fabric API, which the instance lacks: the
  // compatibility check marks it.
  writeFileSync(
    path.join(files, MOD_FILE),
    zip({
      "fabric.mod.json": JSON.stringify({
        schemaVersion: 1,
        id: "kelvo_test_mod",
        version: "1.0.0",
        name: "Kelvo Test Mod",
        depends: { fabricloader: "*", "fabric-api": "*" },
      }),
    }),
  );
  fakes = await startFakes();
  launcher = await startHeadless({
    KELVO_TEST_CONNECT_TO: fakes.settings.KELVO_TEST_CONNECT_TO,
    KELVO_TEST_CA_FILE: fakes.settings.KELVO_TEST_CA_FILE,
    // The one file dialog of the run: "Add file" in the mods section.
    KELVO_TEST_DIALOG_RESPONSES: JSON.stringify([path.join(files, MOD_FILE)]),
    KELVO_TEST_DIALOG_LOG: path.join(files, "dialogs.log"),
  });
  dataFolder = path.join(launcher.dirs.data, "dev.kelvo.launcher");
  // The signed-in account the launch uses, stored before the page restores it.
  await fakes.command(`sign_in ${dataFolder}`);
  browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS, headless: true });
});

after(async () => {
  await browser?.close();
  await launcher?.stop();
  await fakes?.stop();
  if (files) rmSync(files, { recursive: true, force: true });
});

function openWindow() {
  return openLauncherWindow(browser, launcher.url);
}

const toast = (page, title) => page.locator(".toast").filter({ has: page.locator(".toast-title", { hasText: title }) });

async function toastMessage(page, title) {
  const t = toast(page, title).last();
  await t.waitFor({ timeout: 120_000 });
  return (await t.locator(".toast-message").textContent())?.trim();
}

function instanceFolders() {
  const root = path.join(dataFolder, "instances");
  return existsSync(root) ? readdirSync(root) : [];
}

async function createInstance(page, name, version, shot) {
  await page.getByRole("button", { name: "Create", exact: true }).first().click();
  const dialog = page.getByRole("dialog", { name: "Create modpack" });
  await dialog.waitFor();
  await dialog.getByLabel("Name").fill(name);
  if (version) await dialog.getByLabel("Minecraft version").selectOption(version);
  if (shot) {
    await page.waitForTimeout(300); // the dialog's grow-in
    await page.screenshot({ path: path.join(shots, shot) });
  }
  await dialog.getByRole("button", { name: "Create modpack" }).click();
  assert.equal(await toastMessage(page, "Modpack created"), `${name} is ready.`);
  await page.getByRole("article", { name }).waitFor();
}

test("an instance is created, its mod added, toggled and removed, and the game runs and exits", async () => {
  const { context, page, errors } = await openWindow();

  // Home first: the fixed profile and the account card with the stored account.
  await page.getByRole("heading", { name: "Minecraft 1.21.1" }).waitFor();
  await page.getByRole("list", { name: "Featured launcher news" }).waitFor();
  await page.getByText("Steve").first().waitFor({ timeout: 30_000 });
  await page.screenshot({ path: path.join(shots, "home.png") });

  await page.locator("nav.launcher-rail").getByRole("button", { name: "My Modpacks" }).click();
  await page.getByRole("heading", { name: "My Modpacks" }).waitFor();
  await page.getByText("No modpacks installed").waitFor();
  assert.equal(await page.getByTestId("modpack-count").textContent(), "0 instances");
  await page.screenshot({ path: path.join(shots, "modpacks-empty.png") });

  await createInstance(page, "Test Pack", undefined, "modpacks-create-dialog.png");
  assert.equal(await page.getByTestId("modpack-count").textContent(), "1 instances");
  const card = page.getByRole("article", { name: "Test Pack" });
  const id = await card.getAttribute("data-instance-id");
  assert.match(id, /^custom-\d+-[a-z0-9]{6}$/);
  // The folder is made without waiting; give it a moment.
  for (let i = 0; i < 50 && !instanceFolders().includes(id); i++) await new Promise((r) => setTimeout(r, 100));
  assert.ok(instanceFolders().includes(id), "the instance folder exists");
  await page.screenshot({ path: path.join(shots, "modpacks-card.png") });
  // The actions menu opens at the pointer and closes on Escape.
  const box = await card.boundingBox();
  await page.mouse.click(box.x + 60, box.y + 30, { button: "right" });
  const menu = page.getByRole("menu", { name: "Actions for Test Pack" });
  await menu.waitFor();
  // Focus moves to the first item once the menu has been placed.
  await page.waitForFunction(() => document.activeElement?.getAttribute("role") === "menuitem" && document.activeElement.textContent === "Open");
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Launch");
  await page.screenshot({ path: path.join(shots, "modpacks-menu.png") });
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "detached" });

  // The instance manager: add the mod through the scripted file dialog.
  await card.click();
  const manager = page.getByTestId("instance-manager");
  await manager.waitFor();
  await manager.getByText("No mods installed").waitFor();
  await manager.getByRole("button", { name: "Add file" }).click();
  assert.equal(await toastMessage(page, "Content added"), "The selected file was copied into this instance.");
  const row = manager.locator(`li.mc-row[data-file-name="${MOD_FILE}"]`);
  await row.waitFor();
  assert.ok(existsSync(path.join(dataFolder, "instances", id, "mods", MOD_FILE)));
  await row.getByText("Enabled", { exact: true }).waitFor();
  // The compatibility check marks the missing dependency on the enabled mod.
  const warning = row.getByRole("button", { name: /^Compatibility warnings for / });
  await warning.waitFor({ timeout: 30_000 });
  assert.match(await warning.getAttribute("title"), /\S/);
  await page.screenshot({ path: path.join(shots, "manager-mod.png") });

  // Disable, then enable again: the file carries the suffix in between.
  await row.getByRole("button", { name: "Disable", exact: true }).click();
  const disabledRow = manager.locator(`li.mc-row[data-file-name="${MOD_FILE}.disabled"]`);
  await disabledRow.getByText("Disabled", { exact: true }).waitFor();
  assert.ok(existsSync(path.join(dataFolder, "instances", id, "mods", `${MOD_FILE}.disabled`)));
  assert.equal(await disabledRow.getByRole("button", { name: /^Compatibility warnings for / }).count(), 0);
  await page.screenshot({ path: path.join(shots, "manager-mod-disabled.png") });
  await disabledRow.getByRole("button", { name: "Enable", exact: true }).click();
  await row.getByText("Enabled", { exact: true }).waitFor();

  // Remove through the confirmation.
  await row.getByRole("button", { name: /^Remove / }).click();
  const confirm = page.getByRole("dialog", { name: "Remove content?" });
  await confirm.waitFor();
  await confirm.getByRole("button", { name: "Remove", exact: true }).click();
  assert.match(await toastMessage(page, "Content removed"), / was removed from the instance\.$/);
  await manager.getByText("No mods installed").waitFor();
  assert.ok(!existsSync(path.join(dataFolder, "instances", id, "mods", MOD_FILE)));

  // Launch: the stand-in game waits for a file, so the running state shows.
  const folder = path.join(dataFolder, "instances", id);
  writeFileSync(path.join(folder, "kelvo-standin.properties"), "wait-for=release-game\nexit=0\n");
  const launch = manager.getByRole("button", { name: /Launch game/ });
  await launch.click();
  assert.equal(await toastMessage(page, "Test Pack started"), "Minecraft fabric-loader-0.16.5-1.21.1 is running.");
  await launch.getByText("Running", { exact: true }).waitFor();
  assert.equal(await launch.isDisabled(), true);
  await page.locator('button[title="Download manager"]').click();
  const downloads = page.getByRole("dialog", { name: "Downloads" });
  await downloads.getByText("Preparing Test Pack").waitFor();
  await downloads.getByText("DONE").waitFor();
  await page.screenshot({ path: path.join(shots, "launch-running.png") });
  await page.keyboard.press("Escape");

  writeFileSync(path.join(folder, "release-game"), "");
  assert.equal(await toastMessage(page, "Test Pack closed"), "Minecraft closed normally");
  await launch.getByText("Instance ready").waitFor();
  assert.equal(await launch.isDisabled(), false);
  await page.screenshot({ path: path.join(shots, "launch-exited.png") });

  assert.deepEqual(errors, []);
  await context.close();
});

test("a failed launch shows the back end's sentence unchanged", async () => {
  const { context, page, errors } = await openWindow();
  await page.locator("nav.launcher-rail").getByRole("button", { name: "My Modpacks" }).click();
  await page.getByRole("heading", { name: "My Modpacks" }).waitFor();
  // The fakes publish only 1.21.1, so preparing 1.20.4 fails.
  await createInstance(page, "Old Pack", "1.20.4");
  const card = page.getByRole("article", { name: "Old Pack" });
  const id = await card.getAttribute("data-instance-id");
  await card.getByRole("button", { name: "Launch Old Pack" }).click();
  const shown = await toastMessage(page, "Old Pack could not start");
  assert.ok(shown && shown.length > 0);

  await page.locator('button[title="Download manager"]').click();
  const entry = page.getByRole("dialog", { name: "Downloads" }).locator(".download-row").filter({ hasText: "Preparing Old Pack" });
  await entry.getByText("FAILED").waitFor();
  assert.equal((await entry.locator(".download-row-detail").textContent())?.trim(), shown);
  await page.screenshot({ path: path.join(shots, "launch-failed.png") });
  await page.keyboard.press("Escape");

  // The same call straight to the back end answers the same sentence (its
  // progress events move the download entry again, so this comes last).
  const direct = await page.evaluate(
    (instanceId) =>
      window.__kelvoFrame
        .invoke("launch_instance", { instanceId, gameVersion: "1.20.4", loader: "Fabric", memoryGb: 6, syncSettings: true })
        .then(
          () => null,
          (e) => (typeof e === "string" ? e : (e?.message ?? String(e))),
        ),
    id,
  );
  assert.equal(shown, direct);

  // The entry is ready again (not a Java failure), so the card says so.
  await card.getByText("Ready", { exact: true }).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});
