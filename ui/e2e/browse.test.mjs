// End to end: the Minecraft content browser in the real launcher (headless
// mode) against the loopback Modrinth and CurseForge fakes
// (kelvo_fake_catalogue): a mod found by name, its page read and installed
// with its dependencies into an instance from the instance manager; a
// hostile description that neither runs nor loads anything; the app
// origin's security policy; and 600 rows loaded 30 at a time without a long
// task. Project pictures are answered by the test itself; every other
// address outside the launcher is refused, so nothing leaves the machine.
// Screenshots go to test-results/browse/.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

import { CHROMIUM_ARGS, chromiumPath, openLauncherWindow, startFakeProgram, startHeadless } from "./launcher.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.join(here, "..", "test-results", "browse");
mkdirSync(shots, { recursive: true });
// A 1 x 1 PNG: pictures as the providers serve them, decoded off the page's thread.
const ICON = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");
const PICTURE_HOSTS = new Set(["cdn.modrinth.com", "media.forgecdn.net"]);
const INSTANCE = {
  id: "custom-1700000000000-browse",
  name: "Test Pack",
  version: "1.20.1",
  loader: "Fabric",
  lastPlayed: "Never played",
  status: "ready",
  favorite: false,
  icon: "archive",
  tone: "violet",
};

let fakes;
let launcher;
let browser;

before(async () => {
  fakes = await startFakeProgram("kelvo_fake_catalogue", "KELVO_FAKE_CATALOGUE");
  launcher = await startHeadless({
    KELVO_TEST_CONNECT_TO: fakes.settings.KELVO_TEST_CONNECT_TO,
    KELVO_TEST_CA_FILE: fakes.settings.KELVO_TEST_CA_FILE,
    CURSEFORGE_API_KEY: "test-curseforge-key",
  });
  browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS, headless: true });
});

after(async () => {
  await browser?.close();
  await launcher?.stop();
  await fakes?.stop();
});

/** The window with the test's instance in the library; pictures answered, the rest of the world refused. */
async function openBrowser({ initScript } = {}) {
  const { context, page, errors } = await openLauncherWindow(browser, launcher.url);
  const refused = [];
  await context.route("**/*", (route) => {
    const url = new URL(route.request().url());
    if (url.origin === launcher.origin) return route.continue();
    if (url.protocol === "https:" && PICTURE_HOSTS.has(url.hostname)) {
      return route.fulfill({ body: ICON, contentType: "image/png" });
    }
    refused.push(url.href);
    return route.abort();
  });
  if (initScript) await context.addInitScript(initScript);
  await page.evaluate((entry) => localStorage.setItem("kelvo.modpacks.v1", JSON.stringify([entry])), INSTANCE);
  await page.reload();
  await page.locator(".launcher-shell").waitFor();
  return { context, page, errors, refused };
}

const toast = (page, title) => page.locator(".toast").filter({ has: page.locator(".toast-title", { hasText: title }) });
async function toastMessage(page, title) {
  const t = toast(page, title).last();
  await t.waitFor({ timeout: 60_000 });
  return (await t.locator(".toast-message").textContent())?.trim();
}

function modFiles() {
  const dir = path.join(launcher.dirs.data, "dev.kelvo.launcher", "instances", INSTANCE.id, "mods");
  return existsSync(dir) ? readdirSync(dir).sort() : [];
}

const row = (page, key) => page.locator(`li.cb-row[data-project="${key}"]`);

async function search(page, text) {
  await page.getByRole("searchbox", { name: "Search projects" }).fill(text);
  await page.getByTestId("cb-total").filter({ hasText: /projects$/ }).waitFor();
}

test("a mod found by name is read and installed with its dependencies into the instance the manager opened", async () => {
  const { context, page, errors, refused } = await openBrowser();
  try {
    // From the instance manager's empty mods section to the browser, aimed at the instance.
    await page.locator("nav.launcher-rail").getByRole("button", { name: "My Modpacks" }).click();
    await page.getByRole("article", { name: "Test Pack" }).click();
    const manager = page.getByTestId("instance-manager");
    await manager.getByText("No mods installed").waitFor();
    await manager.getByRole("button", { name: "Browse content" }).click();
    const target = page.getByTestId("cb-target");
    await target.getByText("Test Pack").waitFor();
    assert.match(await target.textContent(), /Minecraft 1\.20\.1 · Fabric/);

    // Gamma first, alone: later it is a dependency the instance already has.
    await search(page, "gamma");
    await row(page, "Modrinth:gamma").getByRole("button", { name: "INSTALL" }).click();
    assert.equal(await toastMessage(page, "Gamma installed"), "1.0.0 was added to Test Pack.");
    await row(page, "Modrinth:gamma").getByRole("button", { name: "INSTALLED" }).waitFor();

    // Alpha's page: its description, licence and gallery.
    await search(page, "alpha");
    await row(page, "Modrinth:alpha").locator(".cb-row-name").click();
    const project = page.getByRole("region", { name: "Alpha project page" });
    await project.getByRole("button", { name: "BACK TO RESULTS" }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "BACK TO RESULTS");
    await project.getByRole("tab", { name: "Info" }).click();
    const body = project.locator(".cb-body");
    await body.locator("table").waitFor();
    assert.equal(await body.locator("td").first().textContent(), "speed");
    assert.equal(await body.locator('input[type="checkbox"]').count(), 2);
    assert.equal(await body.locator("del").textContent(), "old");
    assert.match(await body.textContent(), /See the wiki for more\./);
    assert.equal(await body.locator("a, img").count(), 0, "links are text and pictures are left out");
    await project.getByText("MIT License").waitFor();
    await page.screenshot({ path: path.join(shots, "project-info.png") });
    await project.getByRole("tab", { name: "Media" }).click();
    await project.getByRole("button", { name: "Shot" }).click();
    await page.getByRole("dialog", { name: "Shot" }).waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("dialog", { name: "Shot" }).waitFor({ state: "detached" });

    // Installed from its releases: beta and delta come along, gamma stays as it is.
    await project.getByRole("tab", { name: "Versions" }).click();
    await project.locator('li[data-release="a1"]').getByRole("button", { name: "Install" }).click();
    assert.equal(
      await toastMessage(page, "Alpha installed"),
      "1.0.0 and 2 required dependencies were added to Test Pack.",
    );
    assert.deepEqual(modFiles(), ["a1.jar", "b1.jar", "d1.jar", "g1.jar"]);
    await page.screenshot({ path: path.join(shots, "installed.png") });

    // The instance manager lists the four, each once.
    await page.keyboard.press("Escape");
    await page.locator("nav.launcher-rail").getByRole("button", { name: "My Modpacks" }).click();
    await page.getByRole("article", { name: "Test Pack" }).click();
    for (const file of ["a1.jar", "b1.jar", "d1.jar", "g1.jar"]) {
      await manager.locator(`li.mc-row[data-file-name="${file}"]`).waitFor();
    }
    assert.equal(await manager.locator("li.mc-row").count(), 4);
    await page.screenshot({ path: path.join(shots, "manager.png") });
    assert.deepEqual(errors, []);
    assert.deepEqual(refused, []);
  } finally {
    await context.close();
  }
});

/** What a hostile body could have left: its flag, its loads and any element or attribute beyond the allow-list. */
async function bodyFindings(page) {
  return page.evaluate(() => {
    const body = document.querySelector(".cb-body");
    const extra = [];
    for (const el of body?.querySelectorAll("*") ?? []) {
      const allowedAttributes = el.localName === "input" ? ["type", "checked", "disabled", "readonly"] : [];
      for (const a of el.attributes) if (!allowedAttributes.includes(a.name) && a.name !== "style") extra.push(`${el.localName}[${a.name}]`);
      if (["a", "img", "script", "iframe", "style", "svg", "object", "embed"].includes(el.localName)) extra.push(el.localName);
    }
    const pictures = [...document.images].map((i) => i.currentSrc || i.src).filter((s) => !s.startsWith(location.origin));
    return {
      ran: window.__kelvoHostile ?? null,
      extra,
      text: body?.textContent ?? "",
      pictures,
      loaded: performance.getEntriesByType("resource").map((e) => e.name).filter((n) => /tracker\.invalid|evil\.invalid/.test(n)),
    };
  });
}

test("a hostile description runs nothing, loads nothing and keeps its text", async () => {
  const { context, page, errors, refused } = await openBrowser();
  try {
    await page.locator("nav.launcher-rail").getByRole("button", { name: "Mods" }).click();
    await search(page, "hostile");
    // Its icon is off the providers' picture hosts: no picture is shown.
    assert.equal(await row(page, "Modrinth:hostile").locator("img").count(), 0);
    await row(page, "Modrinth:hostile").locator(".cb-row-name").click();
    const project = page.getByRole("region", { name: "Hostile project page" });
    await project.getByRole("tab", { name: "Info" }).click();
    await project.locator(".cb-body table").waitFor();
    await page.waitForTimeout(300);
    let seen = await bodyFindings(page);
    assert.equal(seen.ran, null);
    assert.deepEqual(seen.extra, []);
    assert.match(seen.text, /Press click me or this\./);
    assert.match(seen.text, /struck out/);
    assert.doesNotMatch(seen.text, /__kelvoHostile/);
    await page.screenshot({ path: path.join(shots, "hostile-markdown.png") });
    // Of three gallery pictures only the one on Modrinth's picture host shows.
    await project.getByRole("tab", { name: "Media" }).click();
    await project.getByRole("button", { name: "Image 2" }).waitFor();
    assert.equal(await project.locator(".cb-gallery img").count(), 1);
    await page.getByRole("button", { name: "BACK TO RESULTS" }).click();

    // CurseForge's HTML description.
    await page.getByRole("group", { name: "Provider" }).getByRole("button", { name: "CurseForge" }).click();
    await row(page, "CurseForge:100").locator(".cb-row-name").click();
    const forge = page.getByRole("region", { name: "Hostile Forge project page" });
    await forge.getByRole("tab", { name: "Info" }).click();
    await forge.locator(".cb-body h2").waitFor();
    await page.waitForTimeout(300);
    seen = await bodyFindings(page);
    assert.equal(seen.ran, null);
    assert.deepEqual(seen.extra, []);
    for (const kept of ["Intro click me", "cell kept", "Heading kept", "Centred text kept"]) assert.match(seen.text, new RegExp(kept));
    assert.doesNotMatch(seen.text, /display: none|__kelvoHostile/);
    assert.deepEqual(seen.loaded, []);
    assert.ok(seen.pictures.every((s) => PICTURE_HOSTS.has(new URL(s).hostname)), seen.pictures.join(", "));
    await page.screenshot({ path: path.join(shots, "hostile-html.png") });
    assert.deepEqual(errors, []);
    assert.deepEqual(refused, []);
  } finally {
    await context.close();
  }
});

test("the app origin's policy refuses inline script, eval, outside pictures and framing", async () => {
  const response = await fetch(launcher.url);
  const policy = response.headers.get("content-security-policy") ?? "";
  for (const directive of [
    "default-src 'self'",
    "script-src 'self'",
    "frame-ancestors 'none'",
    "img-src 'self' data: blob: kelvo-asset: https://cdn.modrinth.com https://media.forgecdn.net",
  ]) {
    assert.ok(policy.includes(directive), `${directive} in ${policy}`);
  }
  assert.doesNotMatch(policy, /unsafe-inline|unsafe-eval/);
  assert.match(policy, /connect-src 'self' kelvo-asset: ws:\/\/127\.0\.0\.1:\d+/);

  const { context, page } = await openLauncherWindow(browser, launcher.url);
  try {
    const seen = await page.evaluate(async () => {
      const refused = [];
      document.addEventListener("securitypolicyviolation", (e) => refused.push(e.effectiveDirective));
      const script = document.createElement("script");
      script.textContent = "window.__kelvoInline = true;";
      document.body.append(script);
      // Later, from a timer: code the test runs directly may evaluate strings.
      const evaluated = await new Promise((resolve) =>
        setTimeout(() => {
          try {
            resolve(globalThis["ev" + "al"]("1 + 1"));
          } catch (e) {
            resolve(e.name);
          }
        }, 0),
      );
      const picture = new Image();
      const loaded = await new Promise((resolve) => {
        picture.onload = () => resolve(true);
        picture.onerror = () => resolve(false);
        picture.src = "http://tracker.invalid/pixel.png";
      });
      await new Promise((r) => setTimeout(r, 100));
      return { inline: window.__kelvoInline ?? false, evaluated, loaded, refused };
    });
    assert.equal(seen.inline, false);
    assert.equal(seen.evaluated, "EvalError");
    assert.equal(seen.loaded, false);
    assert.deepEqual([...new Set(seen.refused)].sort(), ["img-src", "script-src", "script-src-elem"]);
  } finally {
    await context.close();
  }
});

// Stamps each search answer as it arrives and each growth of the list as it
// is painted, and records long tasks; runs in the page before its scripts.
function measureScript() {
  window.__kelvoMeasure = { answers: [], paints: [], longTasks: [] };
  const m = window.__kelvoMeasure;
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", (event) => {
        if (typeof event.data === "string" && event.data.includes('"projects":')) m.answers.push(performance.now());
      });
    }
  };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) m.longTasks.push({ at: e.startTime, duration: e.duration });
  }).observe({ type: "longtask", buffered: true });
  let rows = 0;
  new MutationObserver(() => {
    const now = document.querySelectorAll("li.cb-row").length;
    if (now <= rows) return;
    rows = now;
    requestAnimationFrame(() => setTimeout(() => m.paints.push({ rows: now, at: performance.now() }), 0));
  }).observe(document, { childList: true, subtree: true });
}

test("results arrive 30 at a time: 600 rows of 10,000 load as the list scrolls, without a long task", async () => {
  const { context, page, errors } = await openBrowser({ initScript: measureScript });
  try {
    await page.locator("nav.launcher-rail").getByRole("button", { name: "Mods" }).click();
    await page.getByTestId("cb-total").filter({ hasText: "10,000 projects" }).waitFor();
    await page.locator("li.cb-row").nth(29).waitFor();
    const started = await page.evaluate(() => performance.now());
    const rows = page.locator("li.cb-row");
    for (let loaded = await rows.count(); loaded < 600; ) {
      await page.evaluate(() => {
        const list = document.querySelector(".cb-results");
        list.scrollTop = list.scrollHeight;
      });
      await page.waitForFunction((n) => document.querySelectorAll("li.cb-row").length > n, loaded, { timeout: 30_000 });
      loaded = await rows.count();
    }
    await page.waitForTimeout(300);
    assert.equal(await rows.count(), 600);
    const m = await page.evaluate(() => window.__kelvoMeasure);
    assert.equal(m.answers.length, 20, "20 answers of 30");
    const times = m.answers.map((at, i) => {
      const painted = m.paints.find((p) => p.rows >= 30 * (i + 1));
      return painted ? Math.round(painted.at - at) : null;
    });
    console.log(`answer to painted rows, ms, per page of 30: ${times.join(", ")}`);
    assert.ok(times.every((t) => t !== null), "every page was painted");
    const long = m.longTasks.filter((t) => t.at >= started && t.duration > 100);
    assert.deepEqual(long, [], "no long task over 100 ms while scrolling");
    assert.equal(await page.getByTestId("cb-more").textContent(), "Scroll to load more");
    await page.screenshot({ path: path.join(shots, "600-rows.png") });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
