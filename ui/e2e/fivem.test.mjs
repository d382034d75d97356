// End to end: FiveM's pages in the real launcher (headless mode) against the
// loopback FiveM platform (kelvo_fake_fivem): the server is prepared, its
// settings saved and read back, a resource imported, switched off and moved
// to the trash, the stand-in server started, spoken to on its console and
// stopped, and a saved server's join address handed to the desktop's opener.
// FiveM has no library entry: the test shows its pages through the frame's
// end-to-end hook. Screenshots go to test-results/fivem/.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

import { CHROMIUM_ARGS, chromiumPath, openLauncherWindow, startFakeProgram, startHeadless } from "./launcher.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.join(here, "..", "test-results", "fivem");
mkdirSync(shots, { recursive: true });

let fakes;
let launcher;
let browser;
let openLog;

before(async () => {
  fakes = await startFakeProgram("kelvo_fake_fivem", "KELVO_FAKE_FIVEM");
  openLog = path.join(path.dirname(fakes.settings.FIVEM_RESOURCE_ZIP), "opened.log");
  launcher = await startHeadless({
    KELVO_TEST_CONNECT_TO: fakes.settings.KELVO_TEST_CONNECT_TO,
    KELVO_TEST_CA_FILE: fakes.settings.KELVO_TEST_CA_FILE,
    // A scanner that finds every file clean.
    KELVO_SCANNER_COMMAND: "/bin/true",
    KELVO_SCANNER_NAME: "ClamAV",
    KELVO_TEST_OPEN_LOG: openLog,
    KELVO_TEST_DIALOG_RESPONSES: JSON.stringify([fakes.settings.FIVEM_RESOURCE_ZIP]),
    KELVO_TEST_FIVEM_LAN_PROBE: "127.0.0.1",
    KELVO_TEST_FIVEM_TAILSCALE: fakes.settings.FIVEM_TAILSCALE,
  });
  browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS, headless: true });
});

after(async () => {
  await browser?.close();
  await launcher?.stop();
  await fakes?.stop();
});

const toast = (page, title) => page.locator(".toast").filter({ has: page.locator(".toast-title", { hasText: title }) });
async function waitToast(page, title) {
  const failure = toast(page, "FiveM").or(toast(page, "Resource error"));
  await Promise.race([
    toast(page, title).last().waitFor({ timeout: 120_000 }),
    failure
      .last()
      .waitFor({ timeout: 120_000 })
      .then(async () => {
        throw new Error(`failed: ${await failure.last().textContent()}`);
      }),
  ]);
}
const opened = () => (existsSync(openLog) ? readFileSync(openLog, "utf8") : "");

test("FiveM is hosted from the window: prepared, configured, with a resource, started, spoken to, stopped and joined", async () => {
  const { context, page, errors } = await openLauncherWindow(browser, launcher.url);
  try {
    await page.evaluate(() => window.__kelvoFrame.setActiveGame("fivem"));
    await page.locator(".fm-home").waitFor();
    assert.equal((await page.getByTestId("fm-open").textContent())?.trim(), "GET FIVEMGTA V REQUIRED");
    await page.getByTestId("fm-open").click();
    await page.waitForFunction(() => !document.querySelector('[data-testid="fm-open"]').disabled);
    await page.screenshot({ path: path.join(shots, "home.png") });

    // Servers: not installed yet, so the footer offers to prepare it.
    await page.getByRole("button", { name: "Servers Free & paid" }).click();
    await page.locator(".fm-servers").waitFor();
    await page.getByRole("button", { name: "Prepare server" }).click();
    await waitToast(page, "FXServer ready");
    await page.getByRole("button", { name: "Prepare server" }).waitFor({ state: "detached" });

    // Settings saved, then read back on the next visit.
    await page.getByRole("tab", { name: "Settings" }).click();
    await page.getByLabel("Server name").fill("Window Friends");
    await page.getByLabel("Cfx server key").fill("  cfxk_window_KEY  ");
    await page.getByRole("button", { name: "Save settings" }).click();
    await waitToast(page, "Settings saved");
    await page.getByRole("button", { name: "Home", exact: true }).click();
    await page.getByRole("button", { name: "Servers", exact: true }).click();
    await page.getByRole("tab", { name: "Settings" }).click();
    assert.equal(await page.getByLabel("Server name").inputValue(), "Window Friends");
    assert.equal(await page.getByLabel("Cfx server key").inputValue(), "cfxk_window_KEY");

    // A resource: imported, switched off, moved to the trash.
    await page.getByRole("button", { name: "Mods", exact: true }).first().click();
    await page.locator(".fm-mods").waitFor();
    await page.getByText("ClamAV scan required.", { exact: false }).waitFor();
    await page.getByRole("button", { name: "Import ZIP" }).click();
    await waitToast(page, "Resource installed");
    const row = page.getByTestId("fm-resource-Fast-Cars");
    await row.getByText("Enabled").waitFor();
    await row.getByRole("button", { name: "Disable" }).click();
    await row.getByText("Disabled").waitFor();
    await page.screenshot({ path: path.join(shots, "mods.png") });
    await row.getByRole("button", { name: "Remove Fast-Cars" }).click();
    await waitToast(page, "Resource moved to Trash");
    await page.getByText("No resources installed").waitFor();
    assert.ok(existsSync(path.join(launcher.dirs.data, "Trash", "files", "Fast-Cars")));

    // The stand-in server: started, its console answers, stopped.
    await page.getByRole("button", { name: "Servers", exact: true }).click();
    await page.getByRole("button", { name: "Start server" }).click();
    await waitToast(page, "Server started");
    await page.getByText("LIVE", { exact: true }).waitFor();
    assert.equal(await page.getByTestId("fm-address").textContent(), "127.0.0.1:30120");
    await page.getByText("LAN only. For remote friends, set up Tailscale.").waitFor();
    await page.screenshot({ path: path.join(shots, "live.png") });
    await page.getByRole("tab", { name: "Console" }).click();
    const lines = page.getByTestId("fm-console");
    await lines.getByText("FXServer started from Kelvo").waitFor();
    await page.getByLabel("Console command").fill("hello");
    await page.getByRole("button", { name: "Send" }).click();
    await lines.getByText("echo: hello").waitFor({ timeout: 20_000 });
    await page.screenshot({ path: path.join(shots, "console.png") });
    await page.getByRole("tab", { name: "Overview" }).click();
    await page.getByRole("button", { name: "Stop hosting" }).click();
    await waitToast(page, "Server stopped");
    await page.getByRole("button", { name: "Start server" }).waitFor();

    // A saved server joined through the FiveM client's address.
    await page.getByRole("tab", { name: "Paid" }).click();
    await page.getByLabel("Name").fill("Crew");
    await page.getByLabel("Address").fill(" 127.0.0.1:30120 ");
    await page.getByRole("button", { name: "Add server" }).click();
    await page.getByTestId("fm-server-Crew").getByRole("button", { name: "Join" }).click();
    await waitToast(page, "Opening FiveM");
    assert.deepEqual(opened().trim().split("\n"), ["https://fivem.net/", "fivem://connect/127.0.0.1:30120"]);
    assert.deepEqual(errors, []);
  } catch (error) {
    await page.screenshot({ path: path.join(shots, "failure.png") });
    console.error("page errors:", errors);
    throw error;
  } finally {
    await context.close();
  }
});
