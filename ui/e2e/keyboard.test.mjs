// End to end, by keyboard only: every dialog of the window keeps Tab and
// Shift+Tab inside itself and closes on Escape, handing focus back to the
// control that opened it; the actions menu shows keyboard focus with the
// white 1 px outline; the news strip holds still while one of its buttons has
// keyboard focus. Openers are focused directly and then pressed with Enter,
// as after Tab reached them.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";

import { chromium } from "playwright-core";

import { CHROMIUM_ARGS, chromiumPath, startFakeProgram, startHeadless } from "./launcher.mjs";

let fakes;
let launcher;
let browser;

before(async () => {
  fakes = await startFakeProgram("kelvo_fake_services", "KELVO_FAKE_SERVICES", ["1.21.1"]);
  launcher = await startHeadless({
    KELVO_TEST_CONNECT_TO: fakes.settings.KELVO_TEST_CONNECT_TO,
    KELVO_TEST_CA_FILE: fakes.settings.KELVO_TEST_CA_FILE,
  });
  // A signed-in account, so the account dialogs open from the home card.
  await fakes.command(`sign_in ${path.join(launcher.dirs.data, "dev.kelvo.launcher")}`);
  browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS, headless: true });
});

after(async () => {
  await browser?.close();
  await launcher?.stop();
  await fakes?.stop();
});

/** Whether focus is inside the open dialog named `name`. */
const focusInside = (page, name) =>
  page.evaluate((label) => {
    const active = document.activeElement;
    const dialog = active?.closest('[role="dialog"][aria-modal="true"]');
    if (!dialog) return `focus on ${active?.tagName ?? "nothing"} outside any dialog`;
    const heading = document.getElementById(dialog.getAttribute("aria-labelledby") ?? "");
    return heading?.textContent === label ? true : `focus in the dialog "${heading?.textContent}"`;
  }, name);

/** Presses `key` `times` times and checks after each press that focus stayed in the dialog. */
async function walk(page, name, key, times) {
  for (let i = 0; i < times; i++) {
    await page.keyboard.press(key);
    assert.equal(await focusInside(page, name), true, `${name}: after ${key} no. ${i + 1}`);
  }
}

/** Opens a dialog with Enter on `opener`, walks it both ways, closes it with Escape. */
async function walkDialog(page, opener, name, { returnsTo = opener } = {}) {
  await opener.focus();
  await page.keyboard.press("Enter");
  const dialog = page.getByRole("dialog", { name });
  await dialog.waitFor();
  await page.waitForTimeout(250); // the grow-in
  const stops = await dialog.evaluate(
    (d) => d.querySelectorAll('button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea, [tabindex]:not([tabindex="-1"])').length,
  );
  await walk(page, name, "Tab", stops + 2);
  await walk(page, name, "Shift+Tab", stops + 2);
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  if (returnsTo) {
    assert.equal(await returnsTo.evaluate((el) => el === document.activeElement), true, `${name}: focus back on its opener`);
  }
}

test("every dialog keeps keyboard focus inside and hands it back on Escape", async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 760 } });
  try {
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(launcher.url);
    await page.locator(".launcher-shell .launcher-rail").waitFor();
    await page.getByText("Steve").first().waitFor({ timeout: 30_000 });

    // The game library: Escape hands focus back to its button.
    await walkDialog(page, page.getByRole("button", { name: "Switch game" }), "Game library");

    // The account dialogs from the home card.
    await walkDialog(page, page.getByRole("button", { name: "Manage Account" }), "Accounts");
    await walkDialog(page, page.getByRole("button", { name: "Add account" }), "Add an account");

    // The news strip holds still while one of its buttons has keyboard focus.
    const track = page.locator(".mc-news-track");
    await page.getByRole("button", { name: "Switch game" }).focus();
    const firstNews = page.getByRole("list", { name: "Featured launcher news" }).getByRole("button").first();
    await firstNews.focus();
    await page.keyboard.press("Tab");
    assert.equal(await track.evaluate((t) => getComputedStyle(t).animationPlayState), "paused");
    await page.keyboard.press("Shift+Tab");
    await page.getByRole("button", { name: "Switch game" }).focus();
    assert.equal(await track.evaluate((t) => getComputedStyle(t).animationPlayState), "running");

    // My Modpacks: the editor, then one instance made by keyboard.
    await page.locator("nav.launcher-rail").getByRole("button", { name: "My Modpacks" }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "My Modpacks" }).waitFor();
    const create = page.getByRole("button", { name: "Create", exact: true }).first();
    await walkDialog(page, create, "Create modpack");
    await create.focus();
    await page.keyboard.press("Enter");
    const editor = page.getByRole("dialog", { name: "Create modpack" });
    await editor.getByLabel("Name").focus();
    await page.keyboard.type("Keys Pack");
    await editor.getByRole("button", { name: "Create modpack" }).focus();
    await page.keyboard.press("Enter");
    const card = page.getByRole("article", { name: "Keys Pack" });
    await card.waitFor();

    // The actions menu by keyboard: focus shows the buttons' white outline.
    await card.focus();
    await page.keyboard.press("Shift+F10");
    const menu = page.getByRole("menu", { name: "Actions for Keys Pack" });
    await menu.waitFor();
    await page.waitForFunction(() => document.activeElement?.getAttribute("role") === "menuitem");
    await page.keyboard.press("ArrowDown");
    const outline = await page.evaluate(() => {
      const shown = (el) => {
        const s = getComputedStyle(el);
        return `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}`;
      };
      // A button's own focus outline, drawn under the same zoom.
      const probe = document.createElement("span");
      probe.style.outline = "1px solid #fff";
      document.activeElement.parentElement.appendChild(probe);
      const button = shown(probe);
      probe.remove();
      return { item: shown(document.activeElement), button };
    });
    assert.equal(outline.item, outline.button);
    assert.match(outline.item, /^solid [\d.]+px rgb\(255, 255, 255\)$/);
    for (let i = 0; i < 12; i++) {
      if ((await page.evaluate(() => document.activeElement?.textContent)) === "Remove from library") break;
      await page.keyboard.press("ArrowDown");
    }
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Remove from library");
    await page.keyboard.press("Enter");
    // The confirmation opened from the menu: its opener went with the menu.
    const confirm = page.getByRole("dialog", { name: "Remove modpack?" });
    await confirm.waitFor();
    await page.waitForTimeout(250);
    await walk(page, "Remove modpack?", "Tab", 5);
    await walk(page, "Remove modpack?", "Shift+Tab", 5);
    await page.keyboard.press("Escape");
    await confirm.waitFor({ state: "detached" });
    assert.equal(await card.count(), 1);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
