// End to end: the compatibility, repair and crash-help dialogs in the real
// launcher (headless mode).
//  - Against the catalogue's fakes (kelvo_fake_catalogue): a mod's missing
//    dependency is repaired from its compatibility dialog by installing the
//    release found in the catalogue, and a duplicate of a real published
//    mod (Lithium's built metadata, twice) by disabling it; both are undone
//    to the identical files.
//  - Against Mojang's and Fabric's fakes (kelvo_fake_services): the stand-in
//    game writes a real published crash log and exits with 1; crash help
//    opens by itself on the card the back end made from it.
// Screenshots go to test-results/repairs/.
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

import { CHROMIUM_ARGS, chromiumPath, openLauncherWindow, startFakeProgram, startHeadless, storedZip as zip } from "./launcher.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.join(here, "..", "test-results", "repairs");
mkdirSync(shots, { recursive: true });

/** The real published files: $KELVO_REALDATA_DIR, else ../shared/realdata beside the source root. */
function realdataFolder() {
  return process.env.KELVO_REALDATA_DIR || path.resolve(here, "..", "..", "..", "shared", "realdata");
}


/** Every file of an instance's mods folder and its content metadata, name → bytes (hex). */
function liveFiles(instanceDir) {
  const out = {};
  const mods = path.join(instanceDir, "mods");
  for (const name of readdirSync(mods).sort()) out[`mods/${name}`] = readFileSync(path.join(mods, name)).toString("hex");
  const metadata = path.join(instanceDir, ".kelvo-content.json");
  if (existsSync(metadata)) out[".kelvo-content.json"] = readFileSync(metadata).toString("hex");
  return out;
}

/** Opens the window with `library` as the stored modpack list. */
async function openWithLibrary(browser, url, library) {
  const opened = await openLauncherWindow(browser, url);
  await opened.page.evaluate((list) => localStorage.setItem("kelvo.modpacks.v1", JSON.stringify(list)), library);
  await opened.page.reload();
  await opened.page.locator(".launcher-shell").waitFor();
  return opened;
}

let browser;

before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS, headless: true });
});

after(async () => {
  await browser?.close();
});

test("a missing dependency is repaired from the compatibility dialog and undone", async () => {
  const fakes = await startFakeProgram("kelvo_fake_catalogue", "KELVO_FAKE_CATALOGUE");
  const launcher = await startHeadless({
    KELVO_TEST_CONNECT_TO: fakes.settings.KELVO_TEST_CONNECT_TO,
    KELVO_TEST_CA_FILE: fakes.settings.KELVO_TEST_CA_FILE,
  });
  try {
    const instanceDir = path.join(launcher.dirs.data, "dev.kelvo.launcher", "instances", "repair-pack");
    mkdirSync(path.join(instanceDir, "mods"), { recursive: true });
    writeFileSync(
      path.join(instanceDir, "mods", "app.jar"),
      zip({ "fabric.mod.json": JSON.stringify({ schemaVersion: 1, id: "app", version: "1.0.0", depends: { alpha: "*" } }) }),
    );
    const lithium = path.join(realdataFolder(), "modmeta", "built-in-jars", "lithium-fabric-mc1.20.1-0.11.3__fabric.mod.json");
    const withRealData = existsSync(lithium);
    if (withRealData) {
      const jar = zip({ "fabric.mod.json": readFileSync(lithium, "utf8") });
      writeFileSync(path.join(instanceDir, "mods", "lithium-a.jar"), jar);
      writeFileSync(path.join(instanceDir, "mods", "lithium-b.jar"), jar);
    }
    const before = liveFiles(instanceDir);
    const { context, page, errors } = await openWithLibrary(browser, launcher.url, [
      { id: "repair-pack", name: "Repair Pack", version: "1.20.1", loader: "Fabric", status: "ready", icon: "archive", tone: "forest" },
    ]);

    await page.locator("nav.launcher-rail").getByRole("button", { name: "My Modpacks" }).click();
    await page.getByRole("article", { name: "Repair Pack" }).click();
    const manager = page.getByTestId("instance-manager");
    const row = manager.locator('li.mc-row[data-file-name="app.jar"]');
    await row.waitFor();
    await row.getByRole("button", { name: /^Compatibility warnings for / }).click({ timeout: 30_000 });

    const dialog = page.getByRole("dialog", { name: "Compatibility warning" });
    await dialog.waitFor();
    await dialog.getByText("app.jar", { exact: true }).waitFor();
    await dialog.getByText("CHECK REQUIRED").waitFor();
    await page.waitForTimeout(300); // the dialog's grow-in
    await page.screenshot({ path: path.join(shots, "compatibility-dialog.png") });

    await dialog.getByRole("button", { name: "Install dependency" }).click();
    const box = dialog.getByRole("searchbox", { name: "Search solution mod" });
    assert.equal(await box.inputValue(), "alpha");
    await dialog.getByText("Required mod ID: alpha · *").waitFor();
    await dialog.getByRole("button", { name: "Search", exact: true }).click();
    await dialog.getByRole("list", { name: "Projects" }).getByRole("button", { name: /Alpha/ }).click();
    await dialog.getByRole("list", { name: "Releases" }).getByRole("button").first().click();
    await dialog.getByText("Files are checked before installation.", { exact: false }).waitFor();
    await dialog.getByText(/required dependency/).first().waitFor();
    await page.screenshot({ path: path.join(shots, "repair-plan.png") });
    await dialog.getByRole("button", { name: "Install & solve" }).click();

    // The duplicate Lithium still warns.
    const applied = withRealData ? "Solution applied · review remaining warnings" : "Solution applied";
    await dialog.getByText(applied, { exact: true }).waitFor({ timeout: 60_000 });
    await dialog.getByText("Affected files were backed up before changing them.").waitFor();
    const lithiums = withRealData ? ["lithium-a.jar", "lithium-b.jar"] : [];
    assert.deepEqual(readdirSync(path.join(instanceDir, "mods")).sort(), ["a1.jar", "app.jar", "b1.jar", "d1.jar", "g1.jar", ...lithiums]);
    // The list was reloaded and the warning is gone.
    await manager.locator('li.mc-row[data-file-name="a1.jar"]').waitFor();
    assert.equal(await row.getByRole("button", { name: /^Compatibility warnings for / }).count(), 0);
    await page.screenshot({ path: path.join(shots, "repair-applied.png") });

    await dialog.getByRole("button", { name: "Undo repair" }).click();
    await dialog.getByText("Original files restored").waitFor({ timeout: 60_000 });
    await dialog.getByText("Your repair has been undone.").waitFor();
    assert.equal(await dialog.getByRole("button", { name: "Undo repair" }).isDisabled(), true);
    assert.deepEqual(liveFiles(instanceDir), before);
    assert.equal(readdirSync(path.join(instanceDir, ".kelvo-repair-backups")).length, 1);
    await page.screenshot({ path: path.join(shots, "repair-undone.png") });

    await dialog.getByRole("button", { name: "Done" }).click();
    await dialog.waitFor({ state: "detached" });

    if (withRealData) {
      const copy = manager.locator('li.mc-row[data-file-name="lithium-b.jar"]');
      await copy.getByRole("button", { name: /^Compatibility warnings for / }).click({ timeout: 30_000 });
      await dialog.waitFor();
      await dialog.getByText(/^More than one enabled file provides mod lithium\.$/).waitFor();
      // Only disabling settles a duplicate.
      assert.equal(await dialog.getByRole("button", { name: /Install dependency|Find compatible version/ }).count(), 0);
      await dialog.getByRole("button", { name: "Disable this mod" }).click();
      // app.jar still misses alpha after the undo above.
      await dialog.getByText("Solution applied · review remaining warnings", { exact: true }).waitFor({ timeout: 60_000 });
      assert.ok(existsSync(path.join(instanceDir, "mods", "lithium-b.jar.disabled")));
      await manager.locator('li.mc-row[data-file-name="lithium-b.jar.disabled"]').waitFor();
      await dialog.getByRole("button", { name: "Undo repair" }).click();
      await dialog.getByText("Original files restored").waitFor({ timeout: 60_000 });
      assert.deepEqual(liveFiles(instanceDir), before);
      await dialog.getByRole("button", { name: "Done" }).click();
      await dialog.waitFor({ state: "detached" });
    }

    // The download list shows the repairs' entries as done.
    await page.locator('button[title="Download manager"]').click();
    const downloads = page.getByRole("dialog", { name: "Downloads" });
    const entries = downloads.locator(".download-row").filter({ hasText: /^Fix / });
    await entries.first().getByText("Solution applied · backup available").waitFor();
    assert.equal(await entries.count(), withRealData ? 2 : 1);
    await page.keyboard.press("Escape");

    // No staging folder is left beside the instance.
    const instances = readdirSync(path.join(launcher.dirs.data, "dev.kelvo.launcher", "instances"));
    assert.deepEqual(instances.filter((n) => n.startsWith("repair-download-")), []);
    assert.deepEqual(errors, []);
    await context.close();
  } finally {
    await launcher.stop();
    await fakes.stop();
  }
});

test("crash help opens on the card made from a real crash log", async (t) => {
  const log = path.join(realdataFolder(), "logs", "fabric", "fabric-missing-dependencies-1.log");
  if (!existsSync(log)) {
    t.skip(`the real published files are absent: set KELVO_REALDATA_DIR or provide ${realdataFolder()}`);
    return;
  }
  const fakes = await startFakeProgram("kelvo_fake_services", "KELVO_FAKE_SERVICES", ["1.21.1"]);
  const launcher = await startHeadless({
    KELVO_TEST_CONNECT_TO: fakes.settings.KELVO_TEST_CONNECT_TO,
    KELVO_TEST_CA_FILE: fakes.settings.KELVO_TEST_CA_FILE,
  });
  try {
    const data = path.join(launcher.dirs.data, "dev.kelvo.launcher");
    await fakes.command(`sign_in ${data}`);
    const instanceDir = path.join(data, "instances", "crash-pack");
    mkdirSync(path.join(instanceDir, "mods"), { recursive: true });
    // The stand-in game waits for a file, then ends with exit code 1.
    writeFileSync(path.join(instanceDir, "kelvo-standin.properties"), "wait-for=release-game\nexit=1\n");
    const { context, page, errors } = await openWithLibrary(browser, launcher.url, [
      { id: "crash-pack", name: "Crash Pack", version: "1.21.1", loader: "Fabric", status: "ready", icon: "archive", tone: "forest" },
    ]);
    await page.locator("nav.launcher-rail").getByRole("button", { name: "My Modpacks" }).click();
    await page.getByRole("article", { name: "Crash Pack" }).click();
    const manager = page.getByTestId("instance-manager");
    const launch = manager.getByRole("button", { name: /Launch game/ });
    await launch.click();
    await launch.getByText("Running", { exact: true }).waitFor({ timeout: 120_000 });

    // The game "writes" its log while it runs, then crashes.
    mkdirSync(path.join(instanceDir, "logs"), { recursive: true });
    copyFileSync(log, path.join(instanceDir, "logs", "latest.log"));
    writeFileSync(path.join(instanceDir, "release-game"), "");

    const dialog = page.getByRole("dialog", { name: "Minecraft Crash Help" });
    await dialog.waitFor({ timeout: 60_000 });
    await dialog.getByText("LOG INDICATION · EXIT 1").waitFor();
    await dialog.getByText("Mods could not load together").waitFor();
    await dialog.getByText("Analysed locally. Nothing was uploaded and no mod was changed.").waitFor();
    // The first button has the focus; the evidence sits behind the summary.
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Mod folder");
    await dialog.getByText("Technical details").click();
    await dialog.locator(".mc-crash-logs").getByText(/logs\/latest\.log/).waitFor();
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(shots, "crash-help.png") });
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });

    // The manager's "Crash Help" opens the saved card again.
    await manager.getByRole("button", { name: "Crash Help" }).click();
    await dialog.getByText("Mods could not load together").waitFor();
    await dialog.getByRole("button", { name: "Done" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(errors, []);
    await context.close();
  } finally {
    await launcher.stop();
    await fakes.stop();
  }
});
