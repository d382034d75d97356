// End to end: the window's frame in the real launcher (headless mode) —
// navigation, toasts, stored notifications, the download list fed by the
// back end's "download-progress" events, and the settings in local storage.
// Screenshots of the main screens go to test-results/frame/.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

import { CHROMIUM_ARGS, chromiumPath, startHeadless } from "./launcher.mjs";

const shots = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "test-results", "frame");
mkdirSync(shots, { recursive: true });

let launcher;
let browser;

before(async () => {
  // The test-only command that makes the back end send an event is refused
  // unless the run switches it on.
  launcher = await startHeadless({ KELVO_TEST_EVENTS: "1" });
  browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS, headless: true });
});

after(async () => {
  await browser?.close();
  await launcher?.stop();
});

/** A fresh browser profile (its own local storage) with the frame's test hooks on. */
async function openFrame() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 760 } });
  await context.addInitScript(() => {
    window.__KELVO_E2E__ = true;
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(launcher.url);
  await ready(page);
  return { context, page, errors };
}

async function ready(page) {
  await page.locator(".launcher-shell").waitFor();
  await page.waitForFunction(() => window.__kelvoFrame !== undefined);
}

async function reload(page) {
  await page.reload();
  await ready(page);
}

const hooks = (page, fn, arg) => page.evaluate(fn, arg);

async function emitProgress(page, payload) {
  await hooks(page, (p) => window.__kelvoFrame.invoke("emit_test_event", { name: "download-progress", payload: p }), payload);
}

function rail(page) {
  return page.locator("nav.launcher-rail");
}

async function route(page) {
  return page.locator(".page-transition").last().getAttribute("data-route");
}

test("moving between pages and games, and the active game across a reload", async () => {
  const { context, page, errors } = await openFrame();
  await page.getByRole("list", { name: "minecraft navigation" }).waitFor();
  assert.equal(await route(page), "minecraft:home");
  assert.equal(await rail(page).getByRole("button", { name: "Home" }).getAttribute("aria-current"), "page");
  await page.screenshot({ path: path.join(shots, "minecraft-home.png") });

  await rail(page).getByRole("button", { name: "My Modpacks" }).click();
  await page.locator('.page-transition[data-route="minecraft:modpacks"]').waitFor();
  await rail(page).getByRole("button", { name: "Mods" }).click();
  await page.locator('.page-transition[data-route="minecraft:mods"]').waitFor();
  assert.equal(await rail(page).getByRole("button", { name: "Mods" }).getAttribute("aria-current"), "page");
  assert.equal(await rail(page).getByRole("button", { name: "Home" }).getAttribute("aria-current"), null);
  await rail(page).getByRole("button", { name: "Settings" }).click();
  await page.locator('.page-transition[data-route="minecraft:settings"]').waitFor();
  await rail(page).getByRole("button", { name: "Mods" }).click();
  await page.locator('.page-transition[data-route="minecraft:mods"]').waitFor();

  // The game library: search, counter, coming-soon cards.
  await page.getByRole("button", { name: "Switch game" }).click();
  const library = page.getByRole("dialog", { name: "Game library" });
  await library.waitFor();
  const search = library.getByRole("searchbox", { name: "Search games" });
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Search games");
  await library.getByText("15 of 15").waitFor();
  await page.screenshot({ path: path.join(shots, "game-library.png") });
  await search.fill("thunderstore");
  await library.getByText("8 of 15").waitFor();
  await search.fill("no such game at all");
  await library.getByText("No games found").waitFor();
  await library.getByRole("button", { name: "Clear search" }).click();
  await library.getByText("15 of 15").waitFor();
  assert.equal(await library.locator('[data-game="sprocket"]').isDisabled(), true);
  assert.equal(await library.locator('[data-game="sprocket"]').getAttribute("title"), "Sprocket is coming soon");

  // From Minecraft's mods page to Bloons TD 6 lands on its home page.
  await library.locator('[data-game="btd6"]').click();
  await library.waitFor({ state: "detached" });
  await page.getByRole("list", { name: "btd6 navigation" }).waitFor();
  await page.locator('.page-transition[data-route="btd6:home"]').waitFor();
  assert.equal(await rail(page).getByRole("button", { name: "Bloons TD 6 Home" }).getAttribute("aria-current"), "page");
  await page.screenshot({ path: path.join(shots, "btd6-home.png") });

  // Escape closes the library and its query stays.
  await page.getByRole("button", { name: "Switch game" }).click();
  await library.getByRole("searchbox").fill("peak");
  await page.keyboard.press("Escape");
  await library.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Switch game" }).click();
  assert.equal(await library.getByRole("searchbox").inputValue(), "peak");
  await library.locator('[data-game="peak"]').click();
  await page.getByRole("list", { name: "peak navigation" }).waitFor();
  await rail(page).getByRole("button", { name: "Expedition Modpacks" }).click();
  await page.locator('.page-transition[data-route="peak:modpacks"]').waitFor();

  // The game survives a reload; the page always starts at home.
  await reload(page);
  await page.getByRole("list", { name: "peak navigation" }).waitFor();
  assert.equal(await route(page), "peak:home");
  assert.equal(await page.evaluate(() => localStorage.getItem("kelvo-launcher.active-game")), "peak");
  assert.deepEqual(errors, []);
  await context.close();
});

test("toasts: at most three, each gone about 4.2 s after it came", async () => {
  const { context, page, errors } = await openFrame();
  await hooks(page, () => {
    const f = window.__kelvoFrame;
    f.notify("First", "The oldest toast.", "info");
    f.notify("Second", "A success.", "success");
    f.notify("Third", "A warning.", "warning");
    f.notify("Fourth", "An error pushes out the oldest.", "error");
  });
  const toasts = page.locator(".toast-viewport .toast");
  await page.waitForFunction(() => document.querySelectorAll(".toast-viewport .toast").length === 3);
  assert.deepEqual(await toasts.locator(".toast-title").allTextContents(), ["Second", "Third", "Fourth"]);
  assert.deepEqual(await toasts.locator(".toast-label").allTextContents(), ["COMPLETE", "ATTENTION", "FAILED"]);
  assert.equal(await page.locator(".toast-viewport").getAttribute("aria-live"), "polite");
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(shots, "toasts.png") });

  // Dismissing one removes it at once; the others still time out.
  await toasts.filter({ hasText: "Third" }).getByRole("button", { name: "Dismiss notification" }).click();
  await toasts.filter({ hasText: "Third" }).waitFor({ state: "detached" });
  await page.waitForFunction(() => document.querySelectorAll(".toast-viewport .toast").length === 0, null, {
    timeout: 10_000,
  });
  assert.deepEqual(errors, []);
  await context.close();
});

test("notifications are kept across a reload, capped at fifty, and marked read", async () => {
  const { context, page, errors } = await openFrame();
  await hooks(page, () => {
    for (let i = 1; i <= 52; i++) {
      window.__kelvoFrame.pushNotification({
        id: `e2e-${i}`,
        title: `Notice ${i}`,
        message: `Message number ${i}.`,
        tone: i % 2 ? "info" : "success",
        source: "system",
      });
    }
  });
  const bell = page.getByRole("button", { name: "Notifications" });
  await bell.locator(".titlebar-badge").filter({ hasText: "50" }).waitFor();

  await reload(page);
  await bell.locator(".titlebar-badge").filter({ hasText: "50" }).waitFor();
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("kelvo-launcher.notifications.v1")));
  assert.equal(stored.length, 50);
  assert.equal(stored[0].id, "e2e-52");
  assert.equal(stored[49].id, "e2e-3");

  await bell.click();
  const panel = page.getByRole("dialog", { name: "Notifications" });
  await panel.waitFor();
  const items = panel.locator(".notification-item");
  assert.equal(await items.count(), 50);
  assert.equal(await items.first().locator(".notification-title").textContent(), "Notice 52");
  assert.equal(await items.first().locator(".notification-source").textContent(), "SYSTEM");
  await page.screenshot({ path: path.join(shots, "notifications.png") });

  await panel.getByRole("button", { name: "Dismiss Notice 52" }).click();
  await panel.getByRole("button", { name: "Mark all read" }).click();
  await bell.locator(".titlebar-badge").waitFor({ state: "detached" });
  assert.equal(await panel.getByRole("button", { name: "Mark all read" }).count(), 0);

  await reload(page);
  const after = await page.evaluate(() => JSON.parse(localStorage.getItem("kelvo-launcher.notifications.v1")));
  assert.equal(after.length, 49);
  assert.ok(after.every((n) => n.read === true));
  assert.equal(await bell.locator(".titlebar-badge").count(), 0);

  await bell.click();
  await panel.getByRole("button", { name: "Clear all" }).click();
  await panel.getByText("You're all caught up").waitFor();
  await panel.getByText("Important launcher activity will appear here.").waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test("a download entry follows the back end's progress events", async () => {
  const { context, page, errors } = await openFrame();
  const button = page.locator(".download-button");
  assert.equal(await button.getAttribute("aria-label"), "Downloads");
  await button.click();
  const panel = page.getByRole("dialog", { name: "Downloads" });
  await panel.getByText("Queue is empty").waitFor();
  await panel.getByText("No downloads yet").waitFor();

  await hooks(page, () =>
    window.__kelvoFrame.startDownload({
      id: "content-e2e-sodium",
      title: "Sodium",
      detail: "Preparing the download",
      status: "queued",
      progress: 0,
    }),
  );
  const row = panel.locator('[data-download-id="content-e2e-sodium"]');
  await row.getByText("Waiting").waitFor();

  await emitProgress(page, { id: "content-e2e-sodium", progress: 37, detail: "Downloading sodium.jar", speed: "2.1 MB/s", remaining: "6 s left" });
  await row.getByText("37%").waitFor();
  await row.getByText("Downloading sodium.jar").waitFor();
  await row.getByText("2.1 MB/s").waitFor();
  await row.getByText("6 s left").waitFor();
  await panel.getByText("1 active · 37% overall").waitFor();
  assert.equal(await button.getAttribute("aria-label"), "1 active downloads, 37% complete");
  await page.screenshot({ path: path.join(shots, "downloads-active.png") });

  // An event for a job the window does not know changes nothing.
  await emitProgress(page, { id: "content-e2e-unknown", progress: 80, detail: "Elsewhere", speed: null, remaining: null });
  await emitProgress(page, { id: "content-e2e-sodium", progress: 100, detail: "Installed into the instance", speed: null, remaining: null });
  await row.getByText("DONE").waitFor();
  await row.getByText("Installed", { exact: true }).waitFor();
  assert.equal(await row.getAttribute("data-status"), "complete");
  assert.equal(await panel.locator(".download-row").count(), 1);
  assert.equal(await row.locator(".download-row-remaining").textContent(), "");
  await panel.getByText("No active downloads").waitFor();
  assert.equal(await button.getAttribute("aria-label"), "Downloads");

  // A second 100 raises no second notification.
  await emitProgress(page, { id: "content-e2e-sodium", progress: 100, detail: "Installed into the instance", speed: null, remaining: null });
  await page.getByRole("button", { name: "Notifications" }).click();
  const notifications = page.getByRole("dialog", { name: "Notifications" });
  await notifications.getByText("Sodium was installed successfully.").waitFor();
  assert.equal(await notifications.locator(".notification-item").count(), 1);
  assert.equal(await notifications.locator(".notification-source").first().textContent(), "DOWNLOAD");
  assert.equal(await page.getByRole("dialog", { name: "Downloads" }).count(), 0, "one panel at a time");

  await button.click();
  await panel.getByRole("button", { name: "Clear finished" }).click();
  await panel.getByText("No downloads yet").waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test("settings are kept across a reload", async () => {
  const { context, page, errors } = await openFrame();
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-kelvo-motion")), "full");
  const saved = await hooks(page, () => window.__kelvoFrame.updateSettings({ reducedMotion: true, memoryGb: 30, discordPresence: false }));
  assert.equal(saved.memoryGb, 24);
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-kelvo-motion")), "reduced");

  await reload(page);
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-kelvo-motion")), "reduced");
  const read = await hooks(page, () => window.__kelvoFrame.readSettings());
  assert.deepEqual(read, {
    automaticUpdateChecks: true,
    activityNotifications: true,
    socialNotifications: true,
    onlinePresence: true,
    reducedMotion: true,
    discordPresence: false,
    discordShareModpackName: false,
    memoryGb: 24,
    syncMinecraftSettings: true,
  });

  // With activity notifications off, pushed notifications are lost.
  await hooks(page, () => window.__kelvoFrame.updateSettings({ activityNotifications: false }));
  await hooks(page, () =>
    window.__kelvoFrame.pushNotification({ title: "Dropped", message: "Never shown.", tone: "info", source: "system" }),
  );
  await page.getByRole("button", { name: "Notifications" }).click();
  await page.getByRole("dialog", { name: "Notifications" }).getByText("You're all caught up").waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test("corrupt local-storage values give the defaults", async () => {
  const { context, page, errors } = await openFrame();
  await page.evaluate(() => {
    localStorage.setItem("kelvo-launcher.settings.v2", "{not json");
    localStorage.setItem("kelvo-launcher.notifications.v1", JSON.stringify({ id: "not a list" }));
    localStorage.setItem("kelvo-launcher.active-game", "sprocket");
  });
  await reload(page);
  await page.getByRole("list", { name: "minecraft navigation" }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-kelvo-motion")), "full");
  const read = await hooks(page, () => window.__kelvoFrame.readSettings());
  assert.equal(read.memoryGb, 6);
  assert.equal(read.reducedMotion, false);
  await page.getByRole("button", { name: "Notifications" }).click();
  await page.getByRole("dialog", { name: "Notifications" }).getByText("You're all caught up").waitFor();

  // Wrong shapes inside otherwise readable values: entries are filtered one
  // by one and fields fall back to their defaults.
  await page.evaluate(() => {
    localStorage.setItem("kelvo-launcher.settings.v2", JSON.stringify({ memoryGb: "8", discordPresence: "false", reducedMotion: 0 }));
    localStorage.setItem(
      "kelvo-launcher.notifications.v1",
      JSON.stringify([
        { id: "kept", title: "Kept", message: "A whole entry.", tone: "success", source: "download", createdAt: "2024-05-01T10:00:00Z", read: false },
        { id: "no-read", title: "Dropped", message: "read is missing", tone: "info", source: "system", createdAt: "2024-05-01T10:00:00Z" },
        "junk",
      ]),
    );
    localStorage.setItem("kelvo-launcher.active-game", "fivem");
  });
  await reload(page);
  await page.getByRole("list", { name: "minecraft navigation" }).waitFor();
  const mixed = await hooks(page, () => window.__kelvoFrame.readSettings());
  assert.equal(mixed.memoryGb, 8);
  assert.equal(mixed.discordPresence, true);
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-kelvo-motion")), "full");
  await page.getByRole("button", { name: "Notifications" }).click();
  const panel = page.getByRole("dialog", { name: "Notifications" });
  await panel.getByText("A whole entry.").waitFor();
  assert.equal(await panel.locator(".notification-item").count(), 1);
  assert.deepEqual(errors, []);
  await context.close();
});

test("the modal host shows a fixed dialog and its buttons confirm with a toast", async () => {
  const { context, page, errors } = await openFrame();
  await hooks(page, () => window.__kelvoFrame.openModal("missing-java"));
  const dialog = page.getByRole("dialog", { name: "Java runtime not found" });
  await dialog.waitFor();
  assert.equal(await dialog.getAttribute("aria-modal"), "true");
  await dialog.getByText("Java 21 · Temurin · ~190 MB").waitFor();
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(shots, "modal-missing-java.png") });
  await dialog.getByRole("button", { name: "Install Java" }).click();
  await dialog.waitFor({ state: "detached" });
  await page.locator(".toast").filter({ hasText: "Runtime queued" }).waitFor();

  await hooks(page, () => window.__kelvoFrame.openModal("installation-failure"));
  const failure = page.getByRole("dialog", { name: "Installation failed" });
  await failure.getByText("artifact: better-survival-core-1.4.1.jar", { exact: false }).waitFor();
  await failure.getByRole("button", { name: "Close dialog" }).click();
  await failure.waitFor({ state: "detached" });

  // A press on the backdrop itself closes the dialog too.
  await hooks(page, () => window.__kelvoFrame.openModal("installation-failure"));
  await failure.waitFor();
  await page.mouse.click(5, 300);
  await failure.waitFor({ state: "detached" });
  assert.deepEqual(errors, []);
  await context.close();
});
