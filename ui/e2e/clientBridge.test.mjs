// End to end: the in-game client bridge of the real launcher (headless
// mode) with the window open in Chromium. A client speaking raw HTTP to the
// address of kelvo-bridge.json lists the profile's screenshots (the back
// end's own answer) and gets the window's answers to forwarded requests;
// without the token, with another host or with an origin it is refused. The
// settings page's Kelvo Client switches are saved to kelvo-client.properties
// and read back. Screenshots go to test-results/client-bridge/.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

import { CHROMIUM_ARGS, chromiumPath, openLauncherWindow, startHeadless } from "./launcher.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.join(here, "..", "test-results", "client-bridge");
mkdirSync(shots, { recursive: true });

let launcher;
let browser;
let profile;

before(async () => {
  launcher = await startHeadless();
  profile = path.join(launcher.dirs.data, "dev.kelvo.launcher", "instances", "kelvo-1-20-1");
  browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS, headless: true });
});

after(async () => {
  await browser?.close();
  await launcher?.stop();
});

function announced() {
  const { token, url } = JSON.parse(readFileSync(path.join(profile, "config", "kelvo-bridge.json"), "utf8"));
  return { token, port: Number(new URL(url).port) };
}

/** Sends raw bytes and reads until the server closes: { status, body } or null when it closed silently. */
function exchange(port, bytes) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, "127.0.0.1", () => socket.end(bytes));
    const chunks = [];
    socket.on("data", (d) => chunks.push(d));
    socket.on("error", reject);
    socket.on("close", () => {
      const text = Buffer.concat(chunks).toString("utf8");
      if (!text) return resolve(null);
      const end = text.indexOf("\r\n\r\n");
      resolve({ status: Number(text.slice(9, 12)), body: JSON.parse(text.slice(end + 4)) });
    });
  });
}

function request(body, { token, port, host = `127.0.0.1:${port}`, extra = "" }) {
  const text = JSON.stringify(body);
  const auth = token === undefined ? "" : `Authorization: Bearer ${token}\r\n`;
  return `POST /api HTTP/1.1\r\nHost: ${host}\r\n${auth}${extra}Content-Length: ${Buffer.byteLength(text)}\r\n\r\n${text}`;
}

/** Asks until the window's responder declared itself ready. */
async function askTheWindow(body, bridge) {
  for (let i = 0; i < 100; i++) {
    const answer = await exchange(bridge.port, request(body, bridge));
    if (answer?.status !== 503) return answer;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("the window never answered");
}

test("a client lists the profile's screenshots, gets the window's answers and is refused without its token, host or with an origin", async () => {
  const bridge = announced();
  assert.match(bridge.token, /^[0-9a-f]{64}$/);
  mkdirSync(path.join(profile, "screenshots"), { recursive: true });
  writeFileSync(path.join(profile, "screenshots", "2026-12-24_18.00.00.png"), "png");

  // The back end's own action needs no window.
  const listed = await exchange(bridge.port, request({ action: "screenshots" }, bridge));
  assert.deepEqual(listed, { status: 200, body: { images: [{ name: "2026-12-24_18.00.00.png" }] } });
  const closed = await exchange(bridge.port, request({ action: "hostSnapshot" }, bridge));
  assert.deepEqual(closed, { status: 503, body: { error: "Open Kelvo Launcher to connect Socials." } });

  const { context, page, errors } = await openLauncherWindow(browser, launcher.url);
  const host = await askTheWindow({ action: "hostSnapshot" }, bridge);
  assert.deepEqual(host, { status: 200, body: { data: { busy: false, detail: "", error: "", status: null, worlds: [] } } });
  // No Kelvo account in this window: the social actions ask to sign in.
  const friends = await exchange(bridge.port, request({ action: "snapshot" }, bridge));
  assert.deepEqual(friends, { status: 200, body: { error: "Sign in to Kelvo in the launcher." } });
  const badWorld = await exchange(bridge.port, request({ action: "hostSettings", payload: { worldName: "../x" } }, bridge));
  assert.deepEqual(badWorld, { status: 200, body: { error: "Choose a valid world." } });

  const refused = { status: 403, body: { error: "Unauthorized client connection." } };
  assert.deepEqual(await exchange(bridge.port, request({ action: "screenshots" }, { port: bridge.port })), refused);
  assert.deepEqual(
    await exchange(bridge.port, request({ action: "screenshots" }, { ...bridge, host: `localhost:${bridge.port}` })),
    refused,
  );
  assert.deepEqual(
    await exchange(bridge.port, request({ action: "screenshots" }, { ...bridge, extra: `Origin: ${launcher.origin}\r\n` })),
    refused,
  );
  assert.deepEqual(errors, []);
  await context.close();
});

test("the Kelvo Client switches of the settings page are saved to the profile's file and read back", async () => {
  const file = path.join(profile, "config", "kelvo-client.properties");
  writeFileSync(file, "minimap=true\n");
  const { context, page, errors } = await openLauncherWindow(browser, launcher.url);
  await page.locator("nav.launcher-rail").getByRole("button", { name: "Settings" }).click();
  const group = page.locator("section.settings-group").filter({ hasText: "KELVO CLIENT" });
  await group.waitFor();
  const minimap = group.getByRole("switch", { name: "Minimap" });
  const zoom = group.getByRole("switch", { name: "Zoom" });
  await assert.doesNotReject(() => page.waitForFunction(() => !document.querySelector('[aria-label="Zoom"]')?.disabled));
  assert.equal(await minimap.getAttribute("aria-checked"), "true");
  assert.equal(await zoom.getAttribute("aria-checked"), "false");
  await zoom.click();
  await page.waitForFunction(() => document.querySelector('[aria-label="Zoom"]')?.getAttribute("aria-checked") === "true");
  let text = "";
  for (let i = 0; i < 50 && !text.includes("zoom=true"); i++) {
    await new Promise((r) => setTimeout(r, 100));
    text = readFileSync(file, "utf8");
  }
  assert.equal(
    text,
    "# Kelvo Client 1.20.1 - managed by Kelvo Launcher\nschema=2\ncoordinates=false\nfps_counter=false\nclock=false\n" +
      "sprint_status=false\ndirection=false\nminimap=true\nworld_map=false\nzoom=true\nbetter_f3=false\napple_skin=false\n" +
      "dynamic_lights=false\n",
  );
  await group.screenshot({ path: path.join(shots, "kelvo-client-settings.png") });

  await page.reload();
  await page.locator(".launcher-shell").waitFor();
  await page.locator("nav.launcher-rail").getByRole("button", { name: "Settings" }).click();
  await page.waitForFunction(() => document.querySelector('[aria-label="Zoom"]')?.getAttribute("aria-checked") === "true");
  assert.deepEqual(errors, []);
  await context.close();
});
