// End to end: updating a modpack from the window. The real launcher in
// headless mode updates an instance from a newer archive of the launcher's
// own pack format chosen through the scripted file dialog: the preview
// lists what is added, replaced, moved to the backup and kept, the update
// installs it without touching the player's files, and the undo puts the
// old files back byte for byte. Screenshots go to test-results/update/.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

import { CHROMIUM_ARGS, chromiumPath, openLauncherWindow, startHeadless, storedZip } from "./launcher.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.join(here, "..", "test-results", "update");
mkdirSync(shots, { recursive: true });

const INSTANCE = "update-e2e";
const mod = (id, version) => storedZip({ "fabric.mod.json": JSON.stringify({ schemaVersion: 1, id, version }) });
const LIVE = {
  "mods/a.jar": mod("a", "1.0.0"),
  "mods/extra.jar": mod("extra", "1.0.0"),
  "config/keep.toml": "mine = true\n",
  "saves/World/level.dat": "level",
};

let launcher;
let browser;
let files;
let profile;

before(async () => {
  files = mkdtempSync(path.join(tmpdir(), "kelvo-update-e2e-"));
  const archive = path.join(files, "cog-2.0.zip");
  writeFileSync(
    archive,
    storedZip({
      "kelvo-pack.json": JSON.stringify({ formatVersion: 1, name: "Cog", version: "2.0", gameVersion: "1.21.1", loader: "Fabric" }),
      "overrides/mods/a.jar": mod("a", "2.0.0"),
      "overrides/mods/fresh.jar": mod("fresh", "1.0.0"),
      "overrides/config/keep.toml": "mine = false\n",
      "overrides/config/new.toml": "new = true\n",
    }),
  );
  launcher = await startHeadless({ KELVO_TEST_DIALOG_RESPONSES: JSON.stringify([archive]) });
  profile = path.join(launcher.dirs.data, "dev.kelvo.launcher", "instances", INSTANCE);
  for (const [name, content] of Object.entries(LIVE)) {
    mkdirSync(path.dirname(path.join(profile, name)), { recursive: true });
    writeFileSync(path.join(profile, name), content);
  }
  writeFileSync(
    path.join(profile, "kelvo-instance.json"),
    JSON.stringify({ name: "Cog", version: "1.0", gameVersion: "1.21.1", loader: "Fabric", provider: "Kelvo" }),
  );
  browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS, headless: true });
});

after(async () => {
  await browser?.close();
  await launcher?.stop();
  if (files) rmSync(files, { recursive: true, force: true });
});

const read = (name) => readFileSync(path.join(profile, name));

test("an instance is updated from a newer archive and the update is undone to the same files", async () => {
  const { context, page, errors } = await openLauncherWindow(browser, launcher.url);
  await page.evaluate(
    (entry) => localStorage.setItem("kelvo.modpacks.v1", JSON.stringify([entry])),
    { id: INSTANCE, name: "Cog", version: "1.21.1", loader: "Fabric", lastPlayed: "Never played", status: "ready",
      favorite: false, icon: "archive", tone: "forest", packVersion: "1.0" },
  );
  await page.reload();
  await page.locator(".launcher-shell").waitFor();
  await page.locator("nav.launcher-rail").getByRole("button", { name: "My Modpacks" }).click();
  await page.getByRole("heading", { name: "My Modpacks" }).waitFor();
  const card = page.getByRole("article", { name: "Cog" });
  await card.click({ button: "right" });
  await page.getByRole("menuitem", { name: "Update this modpack" }).click();
  const dialog = page.getByTestId("modpack-update-dialog");
  await dialog.getByRole("button", { name: "Preview update" }).click();

  // The plan: the pack's mods follow it, the player's config stays.
  await dialog.getByText("Cog · 2.0").waitFor({ timeout: 60_000 });
  const lines = await dialog.locator(".update-change").evaluateAll((items) =>
    items.map((li) => `${li.querySelector(".update-change-path").textContent} ${li.querySelector(".update-change-action").textContent}`),
  );
  assert.deepEqual(lines, ["config/new.toml Add", "mods/a.jar Replace", "mods/extra.jar Move to backup", "mods/fresh.jar Add"]);
  await dialog.getByText("1 existing config / asset files kept").waitFor();
  await page.screenshot({ path: path.join(shots, "plan.png") });
  assert.deepEqual(read("mods/a.jar"), LIVE["mods/a.jar"], "the preview changed nothing");

  await dialog.getByRole("button", { name: "Update", exact: true }).click();
  await dialog.getByText("Updated to 2.0.").waitFor({ timeout: 60_000 });
  assert.deepEqual(read("mods/a.jar"), mod("a", "2.0.0"));
  assert.equal(read("config/keep.toml").toString(), "mine = true\n");
  assert.equal(read("config/new.toml").toString(), "new = true\n");
  assert.equal(JSON.parse(read("kelvo-instance.json").toString()).version, "2.0");
  await page.screenshot({ path: path.join(shots, "updated.png") });

  await dialog.getByRole("button", { name: "Undo update" }).click();
  await dialog.getByText("Previous pack files restored.").waitFor({ timeout: 60_000 });
  for (const [name, content] of Object.entries(LIVE)) assert.deepEqual(read(name), Buffer.from(content), name);
  assert.throws(() => read("mods/fresh.jar"), /ENOENT/);
  await dialog.getByRole("button", { name: "Done" }).click();
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual(errors, []);
  await context.close();
});
