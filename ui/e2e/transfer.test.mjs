// End to end: the transfer menu of the instance manager in the real
// launcher (headless mode). "Save to PC" goes through the scripted save
// dialog of test builds: the first export lands where the dialog says, the
// second names a folder that does not exist, the third dialog is cancelled;
// then an instance goes out through the actions menu's "Export to PC" and
// comes back through "Import" → "From PC" as the same files.
// Screenshots go to test-results/transfer/.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

import { CHROMIUM_ARGS, chromiumPath, openLauncherWindow, startFakeProgram, startHeadless } from "./launcher.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.join(here, "..", "test-results", "transfer");
mkdirSync(shots, { recursive: true });

let fakes;
let launcher;
let browser;
let files;
let dataFolder;

before(async () => {
  files = mkdtempSync(path.join(tmpdir(), "kelvo-e2e-transfer-"));
  fakes = await startFakeProgram("kelvo_fake_services", "KELVO_FAKE_SERVICES", ["1.21.1"]);
  launcher = await startHeadless({
    KELVO_TEST_CONNECT_TO: fakes.settings.KELVO_TEST_CONNECT_TO,
    KELVO_TEST_CA_FILE: fakes.settings.KELVO_TEST_CA_FILE,
    KELVO_TEST_DIALOG_RESPONSES: JSON.stringify([
      path.join(files, "saved.zip"),
      path.join(files, "missing", "x.zip"),
      null,
      // The round trip: "Export to PC" saves here, "From PC" opens it.
      path.join(files, "round-trip.zip"),
      path.join(files, "round-trip.zip"),
    ]),
    KELVO_TEST_DIALOG_LOG: path.join(files, "dialogs.log"),
  });
  dataFolder = path.join(launcher.dirs.data, "dev.kelvo.launcher");
  browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS, headless: true });
});

after(async () => {
  await browser?.close();
  await launcher?.stop();
  await fakes?.stop();
  if (files) rmSync(files, { recursive: true, force: true });
});

const toast = (page, title) => page.locator(".toast").filter({ has: page.locator(".toast-title", { hasText: title }) });

async function toastMessage(page, title) {
  const t = toast(page, title).last();
  await t.waitFor({ timeout: 60_000 });
  return (await t.locator(".toast-message").textContent())?.trim();
}

function dialogRequests() {
  const log = path.join(files, "dialogs.log");
  return existsSync(log)
    ? readFileSync(log, "utf8")
        .split("\n")
        .filter((l) => l.trim() !== "")
        .map((l) => JSON.parse(l))
    : [];
}

test("Save to PC exports the instance through the save dialog, one export at a time", async () => {
  const { context, page, errors } = await openLauncherWindow(browser, launcher.url);
  await page.locator("nav.launcher-rail").getByRole("button", { name: "My Modpacks" }).click();
  await page.getByRole("heading", { name: "My Modpacks" }).waitFor();
  await page.getByRole("button", { name: "Create", exact: true }).first().click();
  const create = page.getByRole("dialog", { name: "Create modpack" });
  await create.getByLabel("Name").fill("Share: Me?");
  await create.getByRole("button", { name: "Create modpack" }).click();
  await toastMessage(page, "Modpack created");
  const card = page.getByRole("article", { name: "Share: Me?" });
  const id = await card.getAttribute("data-instance-id");
  const folder = path.join(dataFolder, "instances", id);
  for (let i = 0; i < 50 && !existsSync(path.join(folder, "mods")); i++) await new Promise((r) => setTimeout(r, 100));
  writeFileSync(path.join(folder, "mods", "sodium.jar"), "jar bytes");
  mkdirSync(path.join(folder, "config"), { recursive: true });
  writeFileSync(path.join(folder, "config", "a.toml"), "a = 1");

  await card.click();
  const manager = page.getByTestId("instance-manager");
  await manager.waitFor();
  const button = manager.getByRole("button", { name: "Export modpack" });
  assert.equal(await button.getAttribute("title"), "Export modpack");

  // The menu: only the way this window offers, focused; Escape gives focus back.
  await button.click();
  const menu = page.getByRole("menu", { name: "Export modpack" });
  await menu.waitFor();
  const labels = await menu.getByRole("menuitem").allTextContents();
  assert.deepEqual(labels, ["Save to PC", "Create code", "Install on server"]);
  await page.waitForFunction(() => document.activeElement?.textContent === "Save to PC");
  await page.screenshot({ path: path.join(shots, "transfer-menu.png") });
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Export modpack");

  // 1: saved where the dialog said, with the suggested name and filter.
  await button.click();
  await menu.getByRole("menuitem", { name: "Save to PC" }).click();
  assert.equal(
    await toastMessage(page, "Shareable modpack created"),
    "Share: Me? was exported. Friends can import this ZIP in My Modpacks.",
  );
  const saved = path.join(files, "saved.zip");
  assert.ok(existsSync(saved));
  const entries = execFileSync("unzip", ["-Z1", saved], { encoding: "utf8" }).split("\n").filter(Boolean);
  assert.ok(entries.includes("kelvo-pack.json"));
  assert.ok(entries.includes("overrides/mods/sodium.jar"));
  assert.ok(entries.includes("overrides/config/a.toml"));
  assert.equal(execFileSync("unzip", ["-p", saved, "overrides/mods/sodium.jar"], { encoding: "utf8" }), "jar bytes");
  const [first] = dialogRequests();
  assert.equal(first.kind, "save");
  assert.equal(first.defaultPath, "Share- Me-.zip");
  assert.deepEqual(first.filters, [{ name: "Shareable Kelvo modpack", extensions: ["zip"] }]);
  await page.screenshot({ path: path.join(shots, "transfer-saved.png") });

  // 2: a folder that does not exist: the back end's sentence in the error toast.
  await button.click();
  await menu.getByRole("menuitem", { name: "Save to PC" }).click();
  assert.equal(await toastMessage(page, "Modpack export failed"), "The export destination folder is unavailable.");

  // 3: cancelled: no toast, nothing written.
  const before = toast(page, "Modpack export failed").or(toast(page, "Shareable modpack created"));
  const shownBefore = await before.count();
  await button.click();
  await menu.getByRole("menuitem", { name: "Save to PC" }).click();
  for (let i = 0; i < 50 && dialogRequests().length < 3; i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal(dialogRequests().length, 3);
  await page.waitForTimeout(300);
  assert.equal(await before.count(), shownBefore);
  await button.waitFor();
  assert.equal(await button.isDisabled(), false);
  assert.deepEqual(readdirSync(files).sort(), ["dialogs.log", "saved.zip"]);

  assert.deepEqual(errors, []);
  await context.close();
});

test("Export to PC and From PC bring an instance back as the same files", async () => {
  const { context, page, errors } = await openLauncherWindow(browser, launcher.url);
  await page.locator("nav.launcher-rail").getByRole("button", { name: "My Modpacks" }).click();
  await page.getByRole("heading", { name: "My Modpacks" }).waitFor();
  await page.getByRole("button", { name: "Create", exact: true }).first().click();
  const create = page.getByRole("dialog", { name: "Create modpack" });
  await create.getByLabel("Name").fill("Round Trip");
  await create.getByRole("button", { name: "Create modpack" }).click();
  await toastMessage(page, "Modpack created");
  const card = page.getByRole("article", { name: "Round Trip" });
  const id = await card.getAttribute("data-instance-id");
  const folder = path.join(dataFolder, "instances", id);
  for (let i = 0; i < 50 && !existsSync(path.join(folder, "mods")); i++) await new Promise((r) => setTimeout(r, 100));
  const carried = {
    "mods/a.jar": Buffer.from([0x50, 0x4b, 0, 1, 2, 255]),
    "config/deep/x.toml": "x = 1",
    "defaultconfigs/d.json": "{}",
    "resourcepacks/r.zip": "pack",
    "shaderpacks/s.zip": "shader",
  };
  for (const [name, bytes] of Object.entries(carried)) {
    mkdirSync(path.dirname(path.join(folder, name)), { recursive: true });
    writeFileSync(path.join(folder, name), bytes);
  }
  mkdirSync(path.join(folder, "saves", "World"), { recursive: true });
  writeFileSync(path.join(folder, "saves", "World", "level.dat"), "world");

  await card.click({ button: "right" });
  const actions = page.getByRole("menu", { name: "Actions for Round Trip" });
  const labels = await actions.getByRole("menuitem").allTextContents();
  assert.deepEqual(labels.slice(0, 4), ["Open", "Launch", "Update this modpack", "Export to PC"]);
  await page.screenshot({ path: path.join(shots, "export-to-pc-menu.png") });
  await actions.getByRole("menuitem", { name: "Export to PC" }).click();
  assert.equal(
    await toastMessage(page, "Shareable modpack created"),
    "Round Trip was exported. Friends can import this ZIP in My Modpacks.",
  );
  const saveRequest = dialogRequests().at(-1);
  assert.equal(saveRequest.kind, "save");
  assert.equal(saveRequest.defaultPath, "Round Trip.zip");

  const importButton = page.getByRole("button", { name: "Import", exact: true });
  await importButton.click();
  const importMenu = page.getByRole("menu", { name: "Import" });
  assert.deepEqual(await importMenu.getByRole("menuitem").allTextContents(), ["From PC", "Via code"]);
  await importMenu.getByRole("menuitem", { name: "From PC" }).click();
  assert.equal(await toastMessage(page, "Round Trip imported"), "5 files are ready to use.");
  const cards = page.getByRole("article", { name: "Round Trip" });
  await cards.nth(1).waitFor();
  const ids = await cards.evaluateAll((list) => list.map((c) => c.getAttribute("data-instance-id")));
  const imported = ids.find((other) => other !== id);
  assert.match(imported, /^import-/);
  const copy = path.join(dataFolder, "instances", imported);
  for (const [name, bytes] of Object.entries(carried))
    assert.deepEqual(readFileSync(path.join(copy, name)), Buffer.from(bytes), name);
  assert.equal(existsSync(path.join(copy, "saves", "World")), false);
  await page.screenshot({ path: path.join(shots, "round-trip-imported.png") });

  assert.deepEqual(errors, []);
  await context.close();
});
