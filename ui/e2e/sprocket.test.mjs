// End to end: Sprocket's pages in the real launcher (headless mode) against a
// Steam library made of files: the game with its Proton prefix holding the
// player's blueprints, a stand-in Windows-game runner that runs while a hold
// file exists, and a stand-in virus scanner. The library refuses Sprocket as
// the active game, so the test shows its pages through the frame's
// end-to-end hook. The game is launched (after a backup) and followed to its
// end, a DLL mod is imported, switched off and removed, a blueprint value is
// tuned and saved, a blueprint exported and imported through the scripted
// file dialogs, and a backup restored from the vault.
// Screenshots go to test-results/sprocket/.
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

import { CHROMIUM_ARGS, chromiumPath, openLauncherWindow, startHeadless } from "./launcher.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.join(here, "..", "test-results", "sprocket");
mkdirSync(shots, { recursive: true });

const TIGER = JSON.stringify(
  {
    blueprints: [{ id: "B1", type: "Cannon", name: "8.8 cm KwK", caliber: 88, breechLength: 0.6 }],
    crew: [{ type: "CrewSeat", name: "Loader", baseEfficiency: 1.2, operatedBehaviours: ["B1"] }],
    engine: { cylinders: 8, idleRpm: 600 },
  },
  null,
  2,
);

let world;
let launcher;
let browser;
const files = {};

function put(file, text, mode) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, text);
  if (mode) chmodSync(file, mode);
  return file;
}

before(async () => {
  world = mkdtempSync(path.join(tmpdir(), "kelvo-sprocket-e2e-"));
  const steam = path.join(world, "steam");
  const apps = path.join(steam, "steamapps");
  put(path.join(apps, "appmanifest_1674170.acf"), '"AppState"\n{\n  "appid" "1674170"\n  "installdir" "Sprocket"\n  "buildid" "14850130"\n}\n');
  files.game = path.join(apps, "common", "Sprocket");
  put(path.join(files.game, "Sprocket.exe"), "MZ stand-in");
  files.data = path.join(apps, "compatdata", "1674170", "pfx", "drive_c", "users", "steamuser", "Documents", "My Games", "Sprocket");
  files.tiger = put(path.join(files.data, "Factions", "Germany", "Blueprints", "Vehicles", "Tiger.blueprint"), TIGER);
  files.hold = path.join(world, "hold");
  files.runs = path.join(world, "runs");
  const runner = put(
    path.join(world, "runner.sh"),
    `#!/bin/sh\necho "$@" >> '${files.runs}'\nwhile [ -e '${files.hold}' ]; do sleep 0.1; done\nexit 0\n`,
    0o755,
  );
  const scanner = put(
    path.join(world, "scanner.sh"),
    '#!/bin/sh\nfor a in "$@"; do case "$a" in -*) ;; *) if grep -q STAND-IN-THREAT "$a" 2>/dev/null; then echo "$a: Stand-In.Threat FOUND"; exit 1; fi;; esac; done\nexit 0\n',
    0o755,
  );
  files.dll = put(path.join(world, "Downloads", "Armour.dll"), "MZ a clean armour mod");
  files.exported = path.join(world, "Desktop", "Tiger copy.blueprint");
  mkdirSync(path.dirname(files.exported), { recursive: true });
  files.imported = put(path.join(world, "Downloads", "Panther.blueprint"), '{"engine": {"cylinders": 12}}');
  launcher = await startHeadless({
    KELVO_STEAM_ROOT: steam,
    KELVO_GAME_RUNNER: runner,
    KELVO_SCANNER_COMMAND: scanner,
    KELVO_TEST_OPEN_LOG: path.join(world, "opened.log"),
    // The run's file dialogs, in order: the mod, the export, the import.
    KELVO_TEST_DIALOG_RESPONSES: JSON.stringify([files.dll, files.exported, files.imported]),
    KELVO_TEST_DIALOG_LOG: path.join(world, "dialogs.log"),
  });
  browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS, headless: true });
});

after(async () => {
  await browser?.close();
  await launcher?.stop();
  if (world) rmSync(world, { recursive: true, force: true });
});

const toast = (page, title) => page.locator(".toast").filter({ has: page.locator(".toast-title", { hasText: title }) });
async function toastMessage(page, title) {
  const t = toast(page, title).last();
  await t.waitFor({ timeout: 60_000 });
  return (await t.locator(".toast-message").textContent())?.trim();
}

const backups = () => {
  const folder = path.join(launcher.dirs.data, "dev.kelvo.launcher", "sprocket", "backups");
  return existsSync(folder) ? readdirSync(folder).filter((n) => !n.endsWith(".kelvo-size")) : [];
};

test("Sprocket is launched, a mod managed, a blueprint tuned, exported and imported, and a backup restored", async () => {
  const { context, page, errors } = await openLauncherWindow(browser, launcher.url);
  try {
    // The library refuses Sprocket; the end-to-end hook shows its pages.
    assert.equal(await page.evaluate(() => window.__kelvoFrame.showGame("sprocket")), true);
    await page.locator(".sp-home").waitFor();
    const launch = page.getByTestId("sp-launch");
    await launch.filter({ hasText: "LAUNCH SPROCKETBUILD 14850130" }).waitFor();
    await page.screenshot({ path: path.join(shots, "home.png") });

    // The launch: a backup of the blueprints first, then the game, held
    // running until the test lets it end.
    writeFileSync(files.hold, "");
    await launch.click();
    assert.equal(await toastMessage(page, "Sprocket started"), "The game process is running.");
    await launch.filter({ hasText: "RUNNING" }).waitFor();
    assert.equal(await launch.isDisabled(), true);
    assert.equal(backups().length, 1);
    assert.equal(readFileSync(files.runs, "utf8").trim(), path.join(files.game, "Sprocket.exe"));
    await page.screenshot({ path: path.join(shots, "running.png") });
    rmSync(files.hold);
    await launch.filter({ hasText: "LAUNCH SPROCKET" }).waitFor({ timeout: 60_000 });

    // A DLL mod: imported after a clean scan, switched off, removed.
    await page.getByRole("button", { name: "Mods & Tuning" }).click();
    await page.getByTestId("sp-runtime-banner").filter({ hasText: "Mods are scanned on import and before launch." }).waitFor();
    await page.getByRole("button", { name: "Add DLL" }).click();
    assert.equal(await toastMessage(page, "Mod imported"), "The local Sprocket setup was updated.");
    const mods = path.join(files.game, "Mods");
    assert.deepEqual(readdirSync(mods), ["Armour.dll"]);
    await page.getByRole("switch", { name: "Disable Armour" }).click();
    await toastMessage(page, "Mod disabled");
    await page.getByRole("switch", { name: "Enable Armour" }).waitFor();
    assert.deepEqual(readdirSync(mods), ["Armour.dll.disabled"]);
    await page.screenshot({ path: path.join(shots, "mods.png") });
    await page.getByRole("button", { name: "Remove Armour" }).click();
    await toastMessage(page, "Mod removed");
    await page.getByText("No community mods installed").waitFor();
    assert.deepEqual(readdirSync(mods), []);

    // The tuning workbench: one value changed and saved with a safety copy.
    await page.getByRole("tab", { name: "Blueprint tuning" }).click();
    const cylinders = page.getByRole("spinbutton", { name: "Cylinder count" });
    await cylinders.waitFor();
    await cylinders.fill("12");
    await page.getByTestId("sp-unsaved").filter({ hasText: "1 unsaved" }).waitFor();
    await page.getByRole("tab", { name: /^Weapons/ }).click();
    await page.getByRole("button", { name: /8\.8 cm KwK/ }).filter({ hasText: "Operator: Loader" }).waitFor();
    await page.getByRole("tab", { name: /^All/ }).click();
    await page.screenshot({ path: path.join(shots, "tuning.png") });
    await page.getByRole("button", { name: "Save 1" }).click();
    assert.equal(
      await toastMessage(page, "Blueprint tuned"),
      "Saved with a safety backup. Reload this vehicle in Sprocket to apply the changes.",
    );
    await page.getByTestId("sp-unsaved").filter({ hasText: "All changes saved" }).waitFor();
    assert.equal(JSON.parse(readFileSync(files.tiger, "utf8")).engine.cylinders, 12);
    const beside = readdirSync(path.dirname(files.tiger)).filter((n) => n.startsWith("Tiger.blueprint.kelvo-backup-"));
    assert.equal(beside.length, 1);
    assert.equal(readFileSync(path.join(path.dirname(files.tiger), beside[0]), "utf8"), TIGER);

    // My Blueprints: export and import through the scripted dialogs.
    await page.getByRole("button", { name: "My Blueprints" }).click();
    await page.getByRole("heading", { name: "Tiger", level: 2 }).waitFor();
    await page.getByRole("button", { name: "Export blueprint" }).click();
    assert.equal(await toastMessage(page, "Blueprint exported"), "Sprocket files were updated safely.");
    assert.equal(JSON.parse(readFileSync(files.exported, "utf8")).engine.cylinders, 12);
    await page.getByRole("button", { name: "Import" }).click();
    await toastMessage(page, "Blueprint imported");
    await page.locator(".sp-blueprint-card", { hasText: "Panther" }).filter({ hasText: "Kelvo Imports" }).waitFor();
    const dialogs = readFileSync(path.join(world, "dialogs.log"), "utf8").trim().split("\n").map((l) => JSON.parse(l));
    assert.deepEqual(
      dialogs.map((d) => [d.kind, d.defaultPath, d.filters]),
      [
        ["open", null, [{ name: "Sprocket mod", extensions: ["dll"] }]],
        ["save", "Tiger.blueprint", [{ name: "Sprocket blueprint", extensions: ["blueprint"] }]],
        ["open", null, [{ name: "Sprocket blueprint", extensions: ["blueprint"] }]],
      ],
    );
    await page.screenshot({ path: path.join(shots, "blueprints.png") });

    // The vault: the backup made before the launch is restored; what it
    // replaced is kept as a backup of its own.
    await page.getByRole("button", { name: "Backups" }).click();
    await page.getByTestId("sp-backup").first().waitFor();
    const launchBackup = backups()[0];
    await page.getByRole("button", { name: `Restore ${launchBackup}` }).click();
    assert.equal(
      await toastMessage(page, "Recovery point restored"),
      "Kelvo preserved the files that existed before the restore.",
    );
    assert.equal(JSON.parse(readFileSync(files.tiger, "utf8")).engine.cylinders, 8);
    await page.getByTestId("sp-backup").nth(1).waitFor();
    assert.ok(backups().some((n) => n.endsWith("-before-restore")));
    await page.screenshot({ path: path.join(shots, "vault.png") });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
