// End to end: hosting a world from the window. The real launcher in headless
// mode against the loopback fakes (kelvo_fake_services), whose versions carry
// the stand-in dedicated server built with Java 17: a world is hosted from the
// instance manager's "Host a world", its console answers a command, and it
// stops cleanly; a server that ignores "stop" is ended after the (shortened)
// grace. Screenshots go to test-results/hosting/.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

import { CHROMIUM_ARGS, chromiumPath, openLauncherWindow, startFakeProgram, startHeadless } from "./launcher.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.join(here, "..", "test-results", "hosting");
mkdirSync(shots, { recursive: true });

let fakes;
let launcher;
let browser;
let dataFolder;
// Where the host dialog's "Share modpack" saves (the scripted save dialog).
let shared;

/** A port nothing listens on right now. */
function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function makeWorld(instanceId, script = "") {
  const world = path.join(dataFolder, "instances", instanceId, "saves", "World");
  mkdirSync(world, { recursive: true });
  writeFileSync(path.join(world, "level.dat"), "level");
  if (script) writeFileSync(path.join(world, "kelvo-standin-server.properties"), script);
}

const entry = (id, name, loader) => ({
  id,
  name,
  version: "1.21.1",
  loader,
  lastPlayed: "Never played",
  status: "ready",
  favorite: false,
  icon: "archive",
  tone: "forest",
});

before(async () => {
  fakes = await startFakeProgram("kelvo_fake_services", "KELVO_FAKE_SERVICES", ["1.21.1"]);
  shared = mkdtempSync(path.join(tmpdir(), "kelvo-e2e-host-share-"));
  launcher = await startHeadless({
    KELVO_TEST_DIALOG_RESPONSES: JSON.stringify([path.join(shared, "Host Pack.zip")]),
    KELVO_TEST_CONNECT_TO: fakes.settings.KELVO_TEST_CONNECT_TO,
    KELVO_TEST_CA_FILE: fakes.settings.KELVO_TEST_CA_FILE,
    KELVO_TEST_HOST_STOP_GRACE_MS: "1500",
    KELVO_TEST_HOST_LAN_PROBE: "127.0.0.1",
  });
  dataFolder = path.join(launcher.dirs.data, "dev.kelvo.launcher");
  makeWorld("host-e2e");
  makeWorld("host-stubborn", "ignore-stop=true\n");
  mkdirSync(path.join(dataFolder, "instances", "host-forge"), { recursive: true });
  browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS, headless: true });
});

after(async () => {
  await browser?.close();
  await launcher?.stop();
  await fakes?.stop();
  if (shared) rmSync(shared, { recursive: true, force: true });
});

const toast = (page, title) => page.locator(".toast").filter({ has: page.locator(".toast-title", { hasText: title }) });

async function toastMessage(page, title) {
  const t = toast(page, title).last();
  await t.waitFor({ timeout: 120_000 });
  return (await t.locator(".toast-message").textContent())?.trim();
}

async function openHostDialog(page, name) {
  await page.locator("nav.launcher-rail").getByRole("button", { name: "My Modpacks" }).click();
  await page.getByRole("heading", { name: "My Modpacks" }).waitFor();
  await page.getByRole("article", { name }).click();
  const manager = page.getByTestId("instance-manager");
  await manager.waitFor();
  await manager.getByRole("button", { name: "Host a world" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByText("KELVO HOST", { exact: true }).waitFor();
  return dialog;
}

test("a world is hosted from the window, answers its console and stops cleanly and by force", async () => {
  const { context, page, errors } = await openLauncherWindow(browser, launcher.url);
  await page.evaluate(
    (list) => localStorage.setItem("kelvo.modpacks.v1", JSON.stringify(list)),
    [entry("host-e2e", "Host Pack", "Vanilla"), entry("host-stubborn", "Stubborn Pack", "Vanilla"), entry("host-forge", "Forge Pack", "Forge")],
  );
  await page.reload();
  await page.locator(".launcher-shell").waitFor();

  // Forge cannot be hosted.
  let dialog = await openHostDialog(page, "Forge Pack");
  await dialog.getByText("Forge hosting needs a separate server installer.", { exact: false }).waitFor();
  assert.equal(await dialog.getByRole("button", { name: "Host world" }).isDisabled(), true);
  await dialog.getByRole("button", { name: "Close Kelvo Host" }).click();
  await dialog.waitFor({ state: "detached" });
  await page.getByTestId("instance-manager").getByRole("button", { name: "Back" }).click();

  // Host, speak to the console, stop.
  dialog = await openHostDialog(page, "Host Pack");
  await dialog.getByRole("heading", { name: "Play together from your PC" }).waitFor();
  const port = await freePort();
  await dialog.getByLabel(/I accept the/).check();
  // Enabled once the world's settings are in the form; the port goes in after.
  await dialog.getByRole("button", { name: "Host world" }).and(page.locator(":enabled")).waitFor();
  // A port the server cannot take is named where it is typed, and nothing starts.
  await dialog.getByLabel("Local port").fill("99999");
  await dialog.getByText("Choose a server port between 1024 and 65535.").first().waitFor();
  assert.equal(await dialog.getByLabel("Local port").getAttribute("aria-invalid"), "true");
  assert.equal(await dialog.getByRole("button", { name: "Host world" }).isDisabled(), true);
  await page.screenshot({ path: path.join(shots, "host-dialog-port-refused.png") });
  await dialog.getByLabel("Local port").fill(String(port));
  assert.equal(await dialog.getByText("Choose a server port between 1024 and 65535.").count(), 0);
  await page.screenshot({ path: path.join(shots, "host-dialog.png") });
  await dialog.getByRole("button", { name: "Host world" }).click();
  await dialog.getByRole("heading", { name: /Your world is live/ }).waitFor({ timeout: 120_000 });
  assert.equal(await toastMessage(page, "Kelvo Host is running"), `World is available at 127.0.0.1:${port}.`);
  assert.equal(await dialog.getByTestId("host-address").textContent(), `127.0.0.1:${port}`);
  await page.screenshot({ path: path.join(shots, "host-live.png") });

  await dialog.getByRole("tab", { name: "Console" }).click();
  await dialog.getByText('Done! For help, type "help"').waitFor({ timeout: 30_000 });
  await dialog.getByRole("textbox", { name: "Server command" }).fill("list");
  await dialog.getByRole("button", { name: "Send" }).click();
  await dialog.getByText("STANDIN echo list").waitFor({ timeout: 30_000 });
  await dialog.getByText("> list").waitFor();
  await page.screenshot({ path: path.join(shots, "host-console.png") });

  await dialog.getByRole("tab", { name: "Overview" }).click();
  // "Share modpack" saves the hosted instance to the computer.
  await dialog.getByRole("button", { name: "Share modpack" }).click();
  assert.equal(
    await toastMessage(page, "Shareable modpack created"),
    "Host Pack was exported. Friends can import this ZIP in My Modpacks.",
  );
  assert.ok(existsSync(path.join(shared, "Host Pack.zip")));
  await dialog.getByRole("button", { name: "Share modpack" }).and(page.locator(":enabled")).waitFor();
  await dialog.getByRole("button", { name: "Stop hosting" }).click();
  assert.equal(await toastMessage(page, "Kelvo Host stopped"), "The hosted server stopped normally");
  await dialog.getByRole("heading", { name: "Play together from your PC" }).waitFor();
  await dialog.getByRole("button", { name: "Close Kelvo Host" }).click();
  await dialog.waitFor({ state: "detached" });
  await page.getByTestId("instance-manager").getByRole("button", { name: "Back" }).click();

  // A server that ignores "stop" is ended after the grace.
  dialog = await openHostDialog(page, "Stubborn Pack");
  await dialog.getByLabel(/I accept the/).check();
  await dialog.getByRole("button", { name: "Host world" }).and(page.locator(":enabled")).waitFor();
  await dialog.getByLabel("Local port").fill(String(await freePort()));
  await dialog.getByRole("button", { name: "Host world" }).click();
  await dialog.getByRole("heading", { name: /Your world is live/ }).waitFor({ timeout: 120_000 });
  await dialog.getByRole("button", { name: "Stop hosting" }).click();
  await dialog.getByRole("button", { name: "Stopping..." }).waitFor();
  assert.equal(await toastMessage(page, "Kelvo Host stopped unexpectedly"), "The hosted server stopped with an error. Check its log.");

  assert.deepEqual(errors, []);
  await context.close();
});
