// End to end: installing an instance on a remote server from the window. The
// real launcher in headless mode against a real OpenSSH server on loopback
// and the hosting panel fake (kelvo_fake_servers). A server is connected
// after its fingerprint is checked and confirmed, the preview lists add,
// replace and skip per file, the install lands with its backup and the
// restore gives the old files back byte for byte; a panel-linked server (the
// jailed SFTP login, whose root is the server's folder) is deployed with one
// click once a reviewed install saved the choices, stopped and started
// through the panel. Screenshots go to test-results/server-deploy/.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync, existsSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

import { CHROMIUM_ARGS, chromiumPath, openLauncherWindow, startFakeProgram, startHeadless, storedZip } from "./launcher.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.join(here, "..", "test-results", "server-deploy");
mkdirSync(shots, { recursive: true });

let fakes;
let launcher;
let browser;
let dataFolder;
let ssh;

const jar = (id) => storedZip({ "fabric.mod.json": JSON.stringify({ schemaVersion: 1, id, version: "1.0.0", environment: "*" }) });

function put(file, bytes) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, bytes);
}

const entry = (id, name) => ({
  id,
  name,
  version: "1.21.1",
  loader: "Fabric",
  lastPlayed: "Never played",
  status: "ready",
  favorite: false,
  icon: "archive",
  tone: "forest",
});

before(async () => {
  fakes = await startFakeProgram("kelvo_fake_servers", "KELVO_FAKE_SERVERS");
  ssh = fakes.settings;
  if (ssh.SSH_UNAVAILABLE) return;
  launcher = await startHeadless({
    KELVO_TEST_CONNECT_TO: ssh.KELVO_TEST_CONNECT_TO,
    KELVO_TEST_CA_FILE: ssh.KELVO_TEST_CA_FILE,
  });
  dataFolder = path.join(launcher.dirs.data, "dev.kelvo.launcher");
  browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS, headless: true });
});

after(async () => {
  await browser?.close();
  await launcher?.stop();
  await fakes?.stop();
});

async function openDeployDialog(page, name) {
  await page.locator("nav.launcher-rail").getByRole("button", { name: "My Modpacks" }).click();
  await page.getByRole("heading", { name: "My Modpacks" }).waitFor();
  await page.getByRole("article", { name }).click();
  const manager = page.getByTestId("instance-manager");
  await manager.waitFor();
  await manager.getByRole("button", { name: "Export modpack" }).click();
  await page.getByRole("menu", { name: "Export modpack" }).getByRole("menuitem", { name: "Install on server" }).click();
  const dialog = page.getByRole("dialog", { name: "Install on server" });
  await dialog.waitFor();
  await dialog.getByRole("button", { name: "Connect server" }).and(page.locator(":enabled")).waitFor();
  return dialog;
}

async function connectServer(page, dialog, { name, user, folder }) {
  await dialog.getByRole("button", { name: "Connect server" }).click();
  const form = page.getByRole("dialog", { name: "Connect server" });
  await form.getByLabel("Name", { exact: true }).fill(name);
  await form.getByLabel("Host", { exact: true }).fill("127.0.0.1");
  await form.getByLabel("Port", { exact: true }).fill(ssh.SSH_PORT);
  await form.getByLabel("Username", { exact: true }).fill(user);
  await form.getByLabel("Password", { exact: true }).fill(ssh.SSH_PASSWORD);
  await form.getByLabel("Server folder", { exact: true }).fill(folder);
  assert.equal(await form.getByLabel("Minecraft version", { exact: true }).inputValue(), "1.21.1");
  assert.equal(await form.getByRole("button", { name: "Connect" }).isDisabled(), true);
  await form.getByRole("button", { name: "Check server key" }).click();
  await form.getByTestId("server-fingerprint").waitFor({ timeout: 30_000 });
  assert.equal(await form.getByTestId("server-fingerprint").textContent(), ssh.SSH_FINGERPRINT);
  assert.equal(await form.getByRole("button", { name: "Connect" }).isDisabled(), true);
  await form.getByLabel("I checked this fingerprint with my hoster.", { exact: true }).check();
  await form.getByRole("button", { name: "Connect" }).click();
  const list = page.getByRole("dialog", { name: "Install on server" });
  await list.getByText(name, { exact: true }).waitFor({ timeout: 30_000 });
  return list;
}

/** path → action text of every file row of the preview. */
async function actions(dialog) {
  const rows = dialog.locator(".deploy-file:has(input)");
  const out = {};
  for (let i = 0; i < (await rows.count()); i++) {
    const row = rows.nth(i);
    out[await row.locator(".deploy-file-path").textContent()] = await row.locator(".deploy-file-action").textContent();
  }
  return out;
}

test("a preview lists add, replace and skip; the install keeps a backup and the restore gives the old files back", async (t) => {
  if (ssh.SSH_UNAVAILABLE) return t.skip(ssh.SSH_UNAVAILABLE);
  const world = path.join(ssh.SSH_FILES, "e2e-world");
  const oldJar = jar("shared-old");
  put(path.join(world, "mods", "shared.jar"), oldJar);
  put(path.join(world, "config", "server.toml"), 'motd = "old"\n');
  await fakes.command(`hand_over ${world}`);
  const instance = path.join(dataFolder, "instances", "deploy-e2e");
  const newJar = jar("shared-new");
  put(path.join(instance, "mods", "shared.jar"), newJar);
  put(path.join(instance, "mods", "added.jar"), jar("added"));
  put(path.join(instance, "config", "server.toml"), 'motd = "new"\n');
  put(path.join(instance, "config", "client.toml"), "client only");

  const { context, page, errors } = await openLauncherWindow(browser, launcher.url);
  await page.evaluate((list) => localStorage.setItem("kelvo.modpacks.v1", JSON.stringify(list)), [entry("deploy-e2e", "Deploy Pack")]);
  await page.reload();
  await page.locator(".launcher-shell").waitFor();

  let dialog = await openDeployDialog(page, "Deploy Pack");
  await dialog.getByText("No servers connected.").waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Cancel");
  dialog = await connectServer(page, dialog, { name: "Plain SFTP", user: ssh.SSH_USER, folder: world });
  await dialog.getByText("SFTP connected · add panel API for automatic control").waitFor();

  await dialog.getByRole("button", { name: "Select" }).click();
  const review = page.getByRole("dialog", { name: "Review installation" });
  await review.waitFor({ timeout: 60_000 });
  assert.deepEqual(await actions(review), {
    "config/client.toml": "Excluded",
    "config/server.toml": "Replace",
    "mods/added.jar": "Add",
    "mods/shared.jar": "Replace",
  });
  assert.equal(await review.getByLabel("Deploy config/client.toml", { exact: true }).isDisabled(), true);
  assert.equal(await review.getByLabel("Deploy config/server.toml", { exact: true }).isChecked(), false);
  await review.getByLabel("Sync server configs · check for private information first", { exact: true }).check();
  assert.equal(await review.getByLabel("Deploy config/server.toml", { exact: true }).isChecked(), true);
  assert.equal(await review.getByText("Files · 3 selected").count(), 1);
  const install = review.getByRole("button", { name: "Install", exact: true });
  assert.equal(await install.isDisabled(), true);
  await review.getByLabel("I stopped the server in its panel.", { exact: true }).check();
  await page.screenshot({ path: path.join(shots, "review.png") });
  await install.click();

  const result = page.getByRole("dialog", { name: "Server deployment" });
  await result.getByTestId("deploy-outcome").waitFor({ timeout: 60_000 });
  assert.equal(await result.getByTestId("deploy-outcome").textContent(), "Installed. Start your server in its hoster panel.");
  const backup = await result.getByTestId("deploy-backup-id").textContent();
  assert.match(backup, /^[0-9a-f-]{36}$/);
  assert.deepEqual(readFileSync(path.join(world, "mods", "shared.jar")), newJar);
  assert.equal(readFileSync(path.join(world, "config", "server.toml"), "utf8"), 'motd = "new"\n');
  assert.ok(existsSync(path.join(world, "mods", "added.jar")));
  assert.deepEqual(readFileSync(path.join(world, ".kelvo-deploy", backup, "original", "mods", "shared.jar")), oldJar);
  await page.screenshot({ path: path.join(shots, "installed.png") });

  await result.getByLabel("The server is still stopped.", { exact: true }).check();
  await result.getByRole("button", { name: "Restore backup" }).click();
  await result.getByText("Original server files restored.").waitFor({ timeout: 60_000 });
  assert.deepEqual(readFileSync(path.join(world, "mods", "shared.jar")), oldJar);
  assert.equal(readFileSync(path.join(world, "config", "server.toml"), "utf8"), 'motd = "old"\n');
  assert.equal(existsSync(path.join(world, "mods", "added.jar")), false);
  await result.getByRole("button", { name: "Done" }).click();
  await result.waitFor({ state: "detached" });
  // Servers are kept; Escape closes the dialog when nothing runs.
  await page.getByTestId("instance-manager").getByRole("button", { name: "Back" }).click();
  dialog = await openDeployDialog(page, "Deploy Pack");
  await dialog.getByText("Plain SFTP", { exact: true }).waitFor();
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });

  assert.deepEqual(errors, []);
  await context.close();
});

test("a panel-linked server is deployed with one click once a reviewed install saved the choices", async (t) => {
  if (ssh.SSH_UNAVAILABLE) return t.skip(ssh.SSH_UNAVAILABLE);
  // The jail's root belongs to root; a hoster's SFTP root is the user's own.
  for (const sub of ["mods", "config", ".kelvo-deploy"]) {
    mkdirSync(path.join(ssh.SSH_CHROOT_ROOT, sub), { recursive: true });
    await fakes.command(`hand_over ${path.join(ssh.SSH_CHROOT_ROOT, sub)}`);
  }
  const instance = path.join(dataFolder, "instances", "panel-e2e");
  put(path.join(instance, "mods", "first.jar"), jar("first"));

  const { context, page, errors } = await openLauncherWindow(browser, launcher.url);
  await page.evaluate((list) => localStorage.setItem("kelvo.modpacks.v1", JSON.stringify(list)), [entry("panel-e2e", "Panel Pack")]);
  await page.reload();
  await page.locator(".launcher-shell").waitFor();

  let dialog = await openDeployDialog(page, "Panel Pack");
  dialog = await connectServer(page, dialog, { name: "Hosted", user: ssh.SSH_CHROOT_USER, folder: "/data" });
  await dialog.getByRole("button", { name: "Configure automatic control for Hosted" }).click();
  const panel = page.getByRole("dialog", { name: "Automatic server control" });
  await panel.getByLabel("Server page URL", { exact: true }).fill(ssh.PANEL_PAGE);
  await panel.getByLabel("Client API key", { exact: true }).fill(ssh.PANEL_KEY);
  await panel.getByLabel("Server root folder", { exact: true }).fill("/");
  await panel.getByRole("button", { name: "Enable automatic control" }).click();
  dialog = page.getByRole("dialog", { name: "Install on server" });
  await dialog.getByText("Automatic stop · backup · upload · start").waitFor({ timeout: 30_000 });

  // Nothing reviewed yet: one click answers the preview.
  await dialog.getByRole("button", { name: "Install", exact: true }).click();
  const review = page.getByRole("dialog", { name: "Review installation" });
  await review.waitFor({ timeout: 60_000 });
  await fakes.command("expect_signals -");
  assert.equal(await review.getByText("I stopped the server in its panel.").count(), 0);
  await review.getByRole("button", { name: "Install & start" }).click();
  let result = page.getByRole("dialog", { name: "Server deployment" });
  await result.getByTestId("deploy-outcome").waitFor({ timeout: 90_000 });
  assert.equal(await result.getByTestId("deploy-outcome").textContent(), "Installed. The panel confirms the server is running.");
  await fakes.command("expect_signals stop,start");
  assert.deepEqual(readFileSync(path.join(ssh.SSH_CHROOT_ROOT, "mods", "first.jar")), jar("first"));
  await result.getByRole("button", { name: "Done" }).click();
  await result.waitFor({ state: "detached" });
  await page.getByTestId("instance-manager").getByRole("button", { name: "Back" }).click();

  // The choices are saved: one click now stops, deploys and starts.
  put(path.join(instance, "mods", "second.jar"), jar("second"));
  dialog = await openDeployDialog(page, "Panel Pack");
  await dialog.getByRole("button", { name: "Install", exact: true }).click();
  result = page.getByRole("dialog", { name: "Server deployment" });
  await result.getByTestId("deploy-outcome").waitFor({ timeout: 90_000 });
  assert.equal(await result.getByTestId("deploy-outcome").textContent(), "Installed. The panel confirms the server is running.");
  await fakes.command("expect_signals stop,start,stop,start");
  assert.deepEqual(readFileSync(path.join(ssh.SSH_CHROOT_ROOT, "mods", "second.jar")), jar("second"));
  await page.screenshot({ path: path.join(shots, "one-click.png") });

  assert.deepEqual(errors, []);
  await context.close();
});
