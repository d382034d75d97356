// End to end: the self-update of an installed launcher. Two stand-in
// releases, 0.9.1 and 0.9.2, are packed from the test build by
// `scripts/package.sh --test` (nothing is rebuilt) and signed with a key
// made here; the fake release service (kelvo_fake_releases) offers 0.9.2.
// Release 0.9.1 is installed by its installer into a temporary home and
// started in headless mode; from its Settings page the update is found,
// downloaded, verified and handed off; the launcher exits, the installer
// runs in its quiet mode, and the launcher starts again as 0.9.2, where the
// page shows the new version as current. A manifest with one changed byte
// is refused with the window's error card.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { generateKeyPairSync } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

import { CHROMIUM_ARGS, chromiumPath, launcherPath, openLauncherWindow, startFakeProgram } from "./launcher.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..", "..");
const shots = path.join(here, "..", "test-results", "self-update");
mkdirSync(shots, { recursive: true });

let root;
let releases;
let browser;
let publicKey;
const started = [];

function pack(version) {
  const out = path.join(root, `release-${version}`);
  const r = spawnSync("bash", [path.join(repo, "scripts", "package.sh"), "--test", "--version", version,
    "--key", path.join(root, "key.pem"), "--out", out], {
    env: { ...process.env, KELVO_BUILD_DIR: path.dirname(launcherPath()) },
    encoding: "utf8",
  });
  assert.equal(r.status, 0, `package.sh failed: ${r.stderr}`);
  return out;
}

/** A private home with its XDG folders. */
function makeHome(name) {
  const home = path.join(root, name);
  const dirs = {};
  for (const sub of ["data", "config", "cache", "home", "run"]) {
    dirs[sub] = path.join(home, sub);
    mkdirSync(dirs[sub], { recursive: true, mode: 0o700 });
  }
  const env = {
    ...process.env,
    HOME: dirs.home,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.run,
    KELVO_TEST_CONNECT_TO: releases.settings.KELVO_TEST_CONNECT_TO,
    KELVO_TEST_CA_FILE: releases.settings.KELVO_TEST_CA_FILE,
    KELVO_TEST_UPDATE_PUBLIC_KEY: publicKey,
  };
  return { dirs, env };
}

/**
 * Starts `program --headless` and resolves with its page address once it
 * printed it; `urls` keeps every address printed on that output, also by a
 * launcher started again in its place.
 */
async function startLauncher(program, env) {
  const child = spawn(program, ["--headless"], { env, stdio: ["ignore", "pipe", "pipe"] });
  started.push(child);
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const urls = [];
  const url = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (line) => {
      if (!line.startsWith("KELVO_HEADLESS_URL=")) return;
      urls.push(line.slice("KELVO_HEADLESS_URL=".length));
      resolve(urls[0]);
    });
    child.on("exit", (code) => reject(new Error(`The launcher ended (${code}) before it served: ${stderr}`)));
  });
  return { child, url, urls, exited: new Promise((r) => (child.exitCode !== null ? r() : child.on("exit", r))) };
}

/** Installs release `dir` of `version` into a fresh home; answers the home and the installed program. */
function installRelease(dir, version, name) {
  const { dirs, env } = makeHome(name);
  const install = spawnSync("sh", [path.join(dir, `kelvo-launcher-${version}.run`)], { env, encoding: "utf8" });
  assert.equal(install.status, 0, install.stderr);
  const folder = path.join(dirs.home, ".local", "opt", "kelvo-launcher");
  return { dirs, env, folder, program: path.join(folder, "kelvo-launcher") };
}

async function waitFor(test, what, timeout = 60_000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = test();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** Ids of the processes running `program` (the restarted launcher is no child of this test). */
function processesOf(program) {
  const ids = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) === program) ids.push(Number(entry));
    } catch {
      // gone, or not ours to read
    }
  }
  return ids;
}

async function openSettings(url) {
  const opened = await openLauncherWindow(browser, url);
  await opened.page.locator("nav.launcher-rail").getByRole("button", { name: "Settings" }).click();
  await opened.page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
  return opened;
}

const launcherSection = (page) => page.locator("section.settings-launcher");

before(async () => {
  root = mkdtempSync(path.join(tmpdir(), "kelvo-e2e-update-"));
  const { privateKey, publicKey: pub } = generateKeyPairSync("ed25519");
  writeFileSync(path.join(root, "key.pem"), privateKey.export({ type: "pkcs8", format: "pem" }), { mode: 0o600 });
  publicKey = pub.export({ type: "spki", format: "der" }).subarray(-32).toString("base64");
  releases = await startFakeProgram("kelvo_fake_releases", "KELVO_FAKE_RELEASES");
  browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS, headless: true });
});

after(async () => {
  await browser?.close();
  for (const child of started) if (child.exitCode === null) child.kill("SIGTERM");
  await releases?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
});

test("an installed launcher finds the signed newer release, updates itself and starts again as the new version", async () => {
  const older = pack("0.9.1");
  const newer = pack("0.9.2");
  await releases.command(`publish ${newer}`);
  const { dirs, env } = makeHome("installed");

  // Installed by its installer, as a user would.
  const install = spawnSync("sh", [path.join(older, "kelvo-launcher-0.9.1.run")], { env, encoding: "utf8" });
  assert.equal(install.status, 0, install.stderr);
  const folder = path.join(dirs.home, ".local", "opt", "kelvo-launcher");
  const program = path.join(folder, "kelvo-launcher");
  assert.match(readFileSync(path.join(dirs.data, "applications", "dev.kelvo.launcher.desktop"), "utf8"),
    /MimeType=x-scheme-handler\/kelvo;/);

  const first = await startLauncher(program, env);
  const { context, page, errors } = await openSettings(first.url);
  const section = launcherSection(page);
  await section.getByText("v0.9.1", { exact: true }).waitFor();
  await section.getByText("UPDATE 0.9.2", { exact: true }).waitFor({ timeout: 30_000 });
  await section.getByText("Kelvo Launcher 0.9.2 is ready to install.").waitFor();
  await page.screenshot({ path: path.join(shots, "available.png") });
  await section.getByRole("button", { name: "Update now" }).click();

  // The launcher hands off and exits; the installer runs; it starts again.
  await first.exited;
  await context.close();
  const updates = path.join(dirs.cache, "dev.kelvo.launcher", "launcher-updates");
  const log = path.join(updates, "kelvo-launcher-restart.log");
  const url = await waitFor(() => {
    if (!existsSync(log)) return null;
    const m = readFileSync(log, "utf8").match(/^KELVO_HEADLESS_URL=(.*)$/m);
    return m ? m[1] : null;
  }, "the restarted launcher");
  try {
    // Headless mode came back headless, and its new address is printed where
    // the first one was.
    await waitFor(() => first.urls.length === 2, "the new address on the first launcher's output");
    assert.equal(first.urls[1], url);
    assert.notEqual(url, first.url);
    assert.equal(readFileSync(path.join(folder, ".kelvo-install"), "utf8").trim(), "0.9.2");
    assert.ok(existsSync(path.join(updates, "kelvo-launcher-update-0.9.2.run")));

    const again = await openSettings(url);
    const newSection = launcherSection(again.page);
    await newSection.getByText("v0.9.2", { exact: true }).waitFor();
    await newSection.getByText("CURRENT", { exact: true }).waitFor({ timeout: 30_000 });
    // The result was taken (and the file consumed) by the new window.
    await waitFor(() => !existsSync(path.join(updates, "kelvo-launcher-update-result.txt")), "the result to be taken");
    assert.equal(await again.page.locator(".launcher-update-state.is-error").count(), 0);
    await again.page.screenshot({ path: path.join(shots, "updated.png") });
    assert.deepEqual(errors.concat(again.errors), []);
    await again.context.close();
  } finally {
    for (const id of processesOf(program)) process.kill(id, "SIGTERM");
  }
});

test("from an invoke session the update answers, the session ends normally, and no launcher is started", async () => {
  const older = pack("0.9.4");
  const newer = pack("0.9.5");
  await releases.command(`publish ${newer}`);
  const { dirs, env, folder, program } = installRelease(older, "0.9.4", "terminal");
  const session = spawn(program, ["invoke", "-"], { env, stdio: ["pipe", "pipe", "pipe"] });
  started.push(session);
  let stderr = "";
  session.stderr.on("data", (d) => (stderr += d));
  const answers = [];
  const lines = createInterface({ input: session.stdout });
  lines.on("line", (line) => {
    const message = JSON.parse(line);
    if (message.command) answers.push(message);
  });
  const ended = new Promise((r) => session.on("exit", (code, signal) => r({ code, signal })));
  const answerOf = (command) => waitFor(() => answers.find((a) => a.command === command), command);

  session.stdin.write("check_launcher_update {}\n");
  const offered = await answerOf("check_launcher_update");
  assert.equal(offered.result?.version, "0.9.5", JSON.stringify(offered));
  session.stdin.write(`download_launcher_update ${JSON.stringify({ update: offered.result, onEvent: { __kelvoChannel: 1 } })}\n`);
  const downloaded = await answerOf("download_launcher_update");
  assert.equal(typeof downloaded.result, "string", JSON.stringify(downloaded));
  // The input stays open: the session ends by itself once the hand-off waits for it.
  session.stdin.write(`install_launcher_update ${JSON.stringify({ installerPath: downloaded.result })}\n`);
  const installed = await answerOf("install_launcher_update");
  assert.deepEqual(installed, { command: "install_launcher_update", result: null });
  assert.deepEqual(await ended, { code: 0, signal: null });
  assert.match(stderr, /start Kelvo Launcher again/);

  const updates = path.join(dirs.cache, "dev.kelvo.launcher", "launcher-updates");
  await waitFor(() => existsSync(path.join(updates, "kelvo-launcher-update-result.txt")), "the installer's result");
  assert.equal(readFileSync(path.join(folder, ".kelvo-install"), "utf8").trim(), "0.9.5");
  assert.match(readFileSync(path.join(updates, "kelvo-launcher-update-result.txt"), "utf8"), /^ok\n/);
  // Nothing was started in a terminal that may have no display.
  await new Promise((r) => setTimeout(r, 1000));
  assert.deepEqual(processesOf(program), []);
});

test("a manifest with one changed byte is refused and the window says so", async () => {
  const newer = pack("0.9.3");
  await releases.command(`publish ${newer}`);
  await releases.command("tamper");
  const { env } = makeHome("tampered");
  const launcher = await startLauncher(launcherPath(), env);
  const { context, page, errors } = await openLauncherWindow(browser, launcher.url);
  await page.getByRole("button", { name: "Notifications" }).click();
  const card = page.locator(".launcher-update-state.is-error");
  await card.waitFor({ timeout: 30_000 });
  assert.equal(await card.locator("strong").textContent(), "Update check failed");
  assert.equal(await card.locator("p").textContent(), "This update was not signed by Kelvo Launcher.");
  await page.screenshot({ path: path.join(shots, "tampered.png") });
  assert.deepEqual(errors, []);
  await context.close();
  launcher.child.kill("SIGTERM");
  await launcher.exited;
});
