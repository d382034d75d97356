// End to end: the real launcher in headless mode serves the embedded UI to
// Chromium, and the page's foundation reaches the back end over the bridge.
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

test("the page loads and a command answers through the bridge", async () => {
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(launcher.url);
  await page.getByRole("heading", { name: "Kelvo Launcher" }).waitFor();
  assert.equal(await page.getByTestId("mode").textContent(), "Desktop app");
  const answer = page.locator('[data-bridge-answer]:not([data-bridge-answer="pending"])');
  await answer.waitFor({ timeout: 30_000 });
  assert.equal(await answer.getAttribute("data-bridge-answer"), "ok", await answer.textContent());
  assert.match(await answer.textContent(), /^Installed memory: \d+ GB \(\d+ bytes\)$/);
  await page.getByText("Version 0.9.0").waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test("the foundation's calls work from the page", async () => {
  const page = await browser.newPage();
  await page.goto(launcher.url);
  await page.getByRole("heading", { name: "Kelvo Launcher" }).waitFor();
  // The raw protocol, as the foundation speaks it: a refused shell command
  // and an unknown back-end command both reject with their sentence.
  const results = await page.evaluate(async () => {
    const bridge = globalThis.__KELVO_BRIDGE__;
    const waiting = new Map();
    let id = 1000;
    bridge.onMessage((m) => {
      if (m.kind === "reply" && waiting.has(m.id)) waiting.get(m.id)(m);
    });
    const call = (cmd, args = {}) =>
      new Promise((resolve) => {
        const n = id++;
        waiting.set(n, resolve);
        bridge.send(JSON.stringify({ kind: "invoke", id: n, cmd, args }));
      });
    return {
      refused: await call("plugin:window|set_size", { width: 1, height: 1 }),
      unknown: await call("no_such_command"),
      version: await call("plugin:app|version"),
    };
  });
  assert.equal(results.refused.ok, false);
  assert.equal(results.refused.value, "Command plugin:window|set_size not allowed by ACL");
  assert.equal(results.unknown.ok, false);
  assert.equal(results.version.value, "0.9.0");
  await page.close();
});

test("a browser without the run's token gets nothing", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const response = await page.goto(`${launcher.origin}/`);
  assert.equal(response.status(), 403);
  const wrong = await page.goto(`${launcher.origin}/?token=not-the-token`);
  assert.equal(wrong.status(), 403);
  await context.close();
});
