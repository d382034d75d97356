// End to end: the real launcher in headless mode serves the embedded UI to
// Chromium, and the page reaches the back end over the bridge.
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

// Calls through the page's bridge object with the raw protocol; the page's
// own client keeps its listener and ignores replies to other ids.
async function callsFromThePage(page, calls) {
  return page.evaluate(async (list) => {
    const bridge = globalThis.__KELVO_BRIDGE__;
    if (!bridge) return null;
    const waiting = new Map();
    let id = 1_000_000_000;
    bridge.onMessage((m) => {
      if (m.kind === "reply" && waiting.has(m.id)) waiting.get(m.id)(m);
    });
    const out = [];
    for (const [cmd, args] of list) {
      out.push(
        await new Promise((resolve) => {
          const n = id++;
          waiting.set(n, resolve);
          bridge.send(JSON.stringify({ kind: "invoke", id: n, cmd, args }));
        }),
      );
    }
    return out;
  }, calls);
}

test("the embedded UI loads and renders from the launcher", async () => {
  const page = await browser.newPage();
  const response = await page.goto(launcher.url);
  assert.equal(response.status(), 200);
  assert.equal(await page.title(), "Kelvo Launcher");
  await page.waitForFunction(() => (document.getElementById("root")?.childElementCount ?? 0) > 0, null, {
    timeout: 30_000,
  });
  assert.notEqual(
    await page.evaluate(() => document.body.textContent ?? ""),
    "",
    "the page rendered nothing",
  );
  await page.close();
});

test("a command answers through the bridge, and refusals carry their sentence", async () => {
  const page = await browser.newPage();
  await page.goto(launcher.url);
  await page.waitForFunction(() => globalThis.__KELVO_BRIDGE__ !== undefined, null, { timeout: 30_000 });
  const [memory, refused, unknown, version] = await callsFromThePage(page, [
    ["get_system_memory_info", {}],
    ["plugin:window|set_size", { width: 1, height: 1 }],
    ["no_such_command", {}],
    ["plugin:app|version", {}],
  ]);
  assert.equal(memory.ok, true, JSON.stringify(memory));
  assert.ok(memory.value.totalMemoryGb >= 1);
  assert.ok(memory.value.totalMemoryBytes > 0);
  assert.deepEqual(refused, { kind: "reply", id: refused.id, ok: false, value: "Command plugin:window|set_size not allowed by ACL" });
  assert.equal(unknown.ok, false);
  assert.equal(version.value, "0.9.0");
  await page.close();
});

test("a browser without the run's token gets nothing", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const response = await page.goto(`${launcher.origin}/`);
  assert.equal(response.status(), 403);
  const wrong = await page.goto(`${launcher.origin}/?token=not-the-token`);
  assert.equal(wrong.status(), 403);
  assert.equal(await page.evaluate(() => globalThis.__KELVO_BRIDGE__), undefined);
  await context.close();
});
