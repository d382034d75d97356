// End to end in Chromium: the zoomed frame fills the page's viewport exactly
// at the window's default and minimum sizes, and the game library's dialog
// stays inside it. (The same check in WebKitGTK is the window suite of the
// C++ tests, tests/shell/window_webkit_test.cpp.)
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { chromium } from "playwright-core";

import { CHROMIUM_ARGS, chromiumPath, startHeadless } from "./launcher.mjs";

let launcher;
let browser;

before(async () => {
  launcher = await startHeadless();
  browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS, headless: true });
});

after(async () => {
  await browser?.close();
  await launcher?.stop();
});

for (const [width, height] of [
  [1180, 720],
  [1000, 620],
]) {
  test(`the frame fills a ${width} × ${height} window and the game library fits in it`, async () => {
    const context = await browser.newContext({ viewport: { width, height } });
    try {
      const page = await context.newPage();
      await page.goto(launcher.url);
      await page.locator(".launcher-shell .launcher-rail").waitFor();
      const frame = await page.evaluate(() => {
        const shell = document.querySelector(".launcher-shell");
        const box = shell.getBoundingClientRect();
        const corners = [
          [1, 1],
          [innerWidth - 2, 1],
          [1, innerHeight - 2],
          [innerWidth - 2, innerHeight - 2],
        ].map(([x, y]) => shell.contains(document.elementFromPoint(x, y)));
        return { left: box.left, top: box.top, width: box.width, height: box.height, corners };
      });
      assert.ok(Math.abs(frame.left) < 0.5 && Math.abs(frame.top) < 0.5, JSON.stringify(frame));
      assert.ok(Math.abs(frame.width - width) < 1, JSON.stringify(frame));
      assert.ok(Math.abs(frame.height - height) < 1, JSON.stringify(frame));
      assert.deepEqual(frame.corners, [true, true, true, true]);

      await page.getByRole("button", { name: "Switch game" }).click();
      const dialog = page.getByRole("dialog", { name: "Game library" });
      await dialog.waitFor();
      const box = await dialog.boundingBox();
      assert.ok(box.x >= 0 && box.y >= 0, JSON.stringify(box));
      assert.ok(box.x + box.width <= width && box.y + box.height <= height, JSON.stringify(box));
    } finally {
      await context.close();
    }
  });
}
