// End to end: Discord presence in the real launcher (headless mode) with the
// fake Discord desktop client (kelvo_fake_discord) listening in the
// launcher's XDG_RUNTIME_DIR, and the fakes of Mojang's services
// (kelvo_fake_services), whose version starts the stand-in game on Java 17.
// The window's follower turns presence on, Discord shows the launcher, then
// the running game with its modpack name, then the launcher again; the fake
// restarts and presence comes back; the settings switch turns it off.
// The service's durations are divided by 10. Screenshots go to
// test-results/discord/.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

import { CHROMIUM_ARGS, chromiumPath, openLauncherWindow, startFakeProgram, startHeadless } from "./launcher.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.join(here, "..", "test-results", "discord");
mkdirSync(shots, { recursive: true });

const CONNECTED = "Discord is showing your Kelvo activity.";
const OFF_TEXT = "Your Kelvo launcher and game activity are not shared with Discord.";
const INSTANCE = "discord-pack";

let runtime;
let discord;
let fakes;
let launcher;
let browser;
let dataFolder;

before(async () => {
  runtime = mkdtempSync(path.join(tmpdir(), "kelvo-e2e-run-"));
  discord = await startFakeProgram("kelvo_fake_discord", "KELVO_FAKE_DISCORD", [path.join(runtime, "discord-ipc-0")]);
  fakes = await startFakeProgram("kelvo_fake_services", "KELVO_FAKE_SERVICES", ["1.21.1"]);
  launcher = await startHeadless({
    KELVO_TEST_CONNECT_TO: fakes.settings.KELVO_TEST_CONNECT_TO,
    KELVO_TEST_CA_FILE: fakes.settings.KELVO_TEST_CA_FILE,
    XDG_RUNTIME_DIR: runtime,
    KELVO_DISCORD_APPLICATION_ID: "1234567890123456789",
    KELVO_TEST_PRESENCE_TIME_DIVISOR: "10",
  });
  dataFolder = path.join(launcher.dirs.data, "dev.kelvo.launcher");
  await fakes.command(`sign_in ${dataFolder}`);
  browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS, headless: true });
});

after(async () => {
  await browser?.close();
  await launcher?.stop();
  await fakes?.stop();
  await discord?.stop();
  if (runtime) rmSync(runtime, { recursive: true, force: true });
});

function openWindow() {
  return openLauncherWindow(browser, launcher.url);
}

const presenceRow = (page) => page.locator("li.settings-row").filter({ hasText: "Discord Rich Presence" });

async function rowSays(page, text) {
  // The status is read every 5 s.
  await presenceRow(page).getByText(text, { exact: true }).waitFor({ timeout: 30_000 });
}

test("Discord shows the launcher, the running game and the launcher again, survives a restart, and the switch turns it off", async () => {
  const { context, page, errors } = await openWindow();

  // The follower pushed the default options: presence is on.
  await discord.command("await_details In the launcher");
  await page.locator("nav.launcher-rail").getByRole("button", { name: "Settings" }).click();
  await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
  await rowSays(page, CONNECTED);
  await page.screenshot({ path: path.join(shots, "settings-connected.png") });

  // Share the modpack name, then run the stand-in game of an instance.
  await page.getByRole("switch", { name: "Show Minecraft modpack name on Discord" }).click();
  const folder = path.join(dataFolder, "instances", INSTANCE);
  mkdirSync(folder, { recursive: true });
  writeFileSync(
    path.join(folder, "kelvo-instance.json"),
    JSON.stringify({ name: "Discord Test Pack", gameVersion: "1.21.1", loader: "vanilla" }),
  );
  writeFileSync(path.join(folder, "kelvo-standin.properties"), "wait-for=release-game\nexit=0\n");
  const launched = await page.evaluate(
    (id) => window.__kelvoFrame.invoke("launch_instance", { instanceId: id, gameVersion: "1.21.1", loader: "vanilla", memoryGb: 2 }),
    INSTANCE,
  );
  assert.ok(launched.pid > 0);
  await discord.command("await_details Minecraft");
  await discord.command("await_state Discord Test Pack");

  writeFileSync(path.join(folder, "release-game"), "");
  await discord.command("await_details In the launcher");
  await discord.command("await_state Ready to play");

  // Discord quits and comes back while the launcher runs.
  await discord.command("stop");
  await discord.command("start");
  await discord.command("await_connections 2");
  await rowSays(page, CONNECTED);

  // The switch turns presence off: the activity is cleared and the pipe closed.
  await page.getByRole("switch", { name: "Discord Rich Presence" }).click();
  await discord.command("await_cleared");
  await rowSays(page, OFF_TEXT);
  assert.equal(await page.getByRole("switch", { name: "Discord Rich Presence" }).getAttribute("aria-checked"), "false");
  let status;
  for (let i = 0; i < 50; i++) {
    status = await page.evaluate(() => window.__kelvoFrame.invoke("get_discord_presence_status", {}));
    if (status.state === "disabled") break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual(status, { state: "disabled", message: "Discord activity is off." });
  await page.screenshot({ path: path.join(shots, "settings-off.png") });

  assert.deepEqual(errors, []);
  await context.close();
});
