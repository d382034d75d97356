// Starts the real launcher in headless mode in a private home and finds a
// Chromium to drive it: the kit of the browser tests.
import { spawn } from "node:child_process";
import { accessSync, constants, existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { crc32 } from "node:zlib";

import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..", "..");

/** The launcher binary: $KELVO_LAUNCHER, else build/kelvo-launcher of the repository. */
export function launcherPath() {
  const p = process.env.KELVO_LAUNCHER ?? path.join(repo, process.env.KELVO_BUILD_DIR ?? "build", "kelvo-launcher");
  if (!existsSync(p)) throw new Error(`The launcher binary ${p} does not exist; build it first or set KELVO_LAUNCHER.`);
  return path.resolve(p);
}

/** Chromium: $CHROMIUM_PATH, else the first chromium on PATH. */
export function chromiumPath() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH ?? "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error("No chromium on PATH; install Debian's chromium or set CHROMIUM_PATH.");
}

/** Flags for a closed network: no background traffic, no first-run work. */
export const CHROMIUM_ARGS = [
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/**
 * Starts `kelvo-launcher --headless` with its own HOME and XDG folders;
 * resolves with { url, origin, token, home, stop } once it printed its address.
 */
export async function startHeadless(extraEnv = {}) {
  const home = mkdtempSync(path.join(tmpdir(), "kelvo-e2e-"));
  const dirs = {};
  for (const sub of ["data", "config", "cache", "home", "run"]) {
    dirs[sub] = path.join(home, sub);
    mkdirSync(dirs[sub], { recursive: true, mode: 0o700 });
  }
  const child = spawn(launcherPath(), ["--headless"], {
    env: {
      ...process.env,
      HOME: dirs.home,
      XDG_DATA_HOME: dirs.data,
      XDG_CONFIG_HOME: dirs.config,
      XDG_CACHE_HOME: dirs.cache,
      XDG_RUNTIME_DIR: dirs.run,
      ...extraEnv,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const url = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (line) => {
      if (line.startsWith("KELVO_HEADLESS_URL=")) resolve(line.slice("KELVO_HEADLESS_URL=".length));
    });
    child.on("exit", (code) => reject(new Error(`The launcher ended (${code}) before it served: ${stderr}`)));
  });
  const parsed = new URL(url);
  const stop = async () => {
    if (child.exitCode === null) {
      const ended = new Promise((r) => child.on("exit", r));
      child.kill("SIGTERM");
      await ended;
    }
    rmSync(home, { recursive: true, force: true });
  };
  return { url, origin: parsed.origin, token: parsed.searchParams.get("token"), home, dirs, stop, child };
}

/**
 * Starts one of the build's fake-service programs (tests/<program> beside the
 * launcher, or the path in $<envVar>). The program prints KEY=VALUE settings,
 * then READY, then answers each line command with "OK" or an error line.
 * Resolves with the settings, a command sender and a stop function.
 */
export async function startFakeProgram(program, envVar, args = []) {
  const file = process.env[envVar] ?? path.join(path.dirname(launcherPath()), "tests", program);
  if (!existsSync(file)) throw new Error(`The fakes ${file} do not exist; build ${program} or set ${envVar}.`);
  const child = spawn(file, args, { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const settings = {};
  let ready = false;
  let waiting = null;
  await new Promise((resolve, reject) => {
    child.on("exit", (code) => {
      if (!ready) reject(new Error(`${program} ended (${code}) before it was ready`));
    });
    lines.on("line", (line) => {
      if (!ready) {
        if (line === "READY") {
          ready = true;
          resolve();
          return;
        }
        const eq = line.indexOf("=");
        if (eq > 0) settings[line.slice(0, eq)] = line.slice(eq + 1);
        return;
      }
      const w = waiting;
      waiting = null;
      w?.(line);
    });
  });
  const command = (text) =>
    new Promise((resolve, reject) => {
      // "OK", or "OK <value>" answering the value.
      waiting = (line) =>
        line === "OK" || line.startsWith("OK ") ? resolve(line.slice(3)) : reject(new Error(`${text}: ${line}`));
      child.stdin.write(`${text}\n`);
    });
  const stop = async () => {
    if (child.exitCode !== null) return;
    const ended = new Promise((r) => child.on("exit", r));
    child.stdin.end("quit\n");
    await ended;
  };
  return { settings, command, stop };
}

/**
 * A fresh browser profile (its own local storage) on the launcher's page with
 * the frame's test hooks on, once the frame is drawn; page errors and what
 * the page's security policy refused are gathered. `contextOptions` go to
 * the browser context (such as `socialContextOptions()`).
 */
export async function openLauncherWindow(browser, url, contextOptions = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 760 }, ...contextOptions });
  await context.addInitScript(() => {
    window.__KELVO_E2E__ = true;
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  // Whatever the page's security policy refused counts as an error too.
  page.on("console", (m) => {
    if (m.type() === "error" && m.text().includes("Content Security Policy")) errors.push(m.text());
  });
  await page.goto(url);
  await page.locator(".launcher-shell").waitFor();
  await page.waitForFunction(() => window.__kelvoFrame !== undefined);
  return { context, page, errors };
}

/**
 * A ZIP archive of stored (uncompressed) entries, name → text or bytes:
 * enough for a mod jar or a pack archive.
 */
export function storedZip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, content] of Object.entries(entries)) {
    const data = Buffer.isBuffer(content) ? content : Buffer.from(content, "utf8");
    const nameBytes = Buffer.from(name, "utf8");
    const crc = crc32(data) >>> 0;
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, data);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + data.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(Object.keys(entries).length, 8);
  end.writeUInt16LE(Object.keys(entries).length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, dir, end]);
}

// --- social -------------------------------------------------------------------
// The social backend's test stack (kelvo_fake_social): PostgreSQL with the
// schema, the gateway on the project host and the functions. The page talks
// to the project host itself, so the browser maps that host to the gateway
// and accepts the gateway's test certificate; the launcher reaches it
// through the network seam.

/** Starts kelvo_fake_social; `command("user <email> <password> [<name>]")` answers the user id. */
export function startSocialStack() {
  return startFakeProgram("kelvo_fake_social", "KELVO_FAKE_SOCIAL");
}

/** The environment of a headless launcher that uses the stack. */
export function socialLauncherEnv(stack) {
  const s = stack.settings;
  return {
    KELVO_TEST_CONNECT_TO: s.KELVO_TEST_CONNECT_TO,
    KELVO_TEST_CA_FILE: s.KELVO_TEST_CA_FILE,
    VITE_SUPABASE_URL: s.KELVO_SOCIAL_URL,
    VITE_SUPABASE_PUBLISHABLE_KEY: s.KELVO_SOCIAL_PUBLISHABLE_KEY,
  };
}

/** Chromium flags that send the project host to the gateway. */
export function socialBrowserArgs(stack) {
  const s = stack.settings;
  return [...CHROMIUM_ARGS, `--host-resolver-rules=MAP ${s.KELVO_SOCIAL_HOST} ${s.KELVO_TEST_CONNECT_TO}`];
}

/** Browser-context options for the gateway's test certificate. */
export function socialContextOptions() {
  return { ignoreHTTPSErrors: true };
}

/**
 * The set-up of a social browser test: the stack, its `players` ({ email,
 * password, name }; `ids` answers their user ids in order), then
 * `prepare(stack, ids)` (what the backend holds before any launcher starts),
 * one headless launcher per entry of `launchers` (environment over
 * `socialLauncherEnv`) and a Chromium that reaches the stack. Resolves with
 * { stack, ids, launchers, browser, stop }: `stop` ends them all, and a
 * start that fails ends what it had started.
 */
export async function startSocialLaunchers({ players = [], prepare, launchers = [{}] } = {}) {
  const stack = await startSocialStack();
  const started = { stack, ids: [], launchers: [], browser: undefined };
  started.stop = async () => {
    await started.browser?.close();
    for (const l of started.launchers) await l.stop();
    await stack.stop();
  };
  try {
    for (const p of players) {
      const answer = (await stack.command(`user ${p.email} ${p.password} ${p.name}`)).trim();
      if (!/^[0-9a-f-]{36}$/.test(answer)) throw new Error(`the stack answered no user id for ${p.email}: ${answer}`);
      started.ids.push(answer);
    }
    await prepare?.(stack, started.ids);
    for (const env of launchers) started.launchers.push(await startHeadless({ ...socialLauncherEnv(stack), ...env }));
    started.browser = await chromium.launch({ executablePath: chromiumPath(), args: socialBrowserArgs(stack), headless: true });
  } catch (e) {
    await started.stop();
    throw e;
  }
  return started;
}

/** The mails the sign-in function sent to `email`, oldest first: {to, subject, text, code}. */
export async function socialMail(stack, email) {
  const r = await fetch(`${stack.settings.KELVO_SOCIAL_INTERNAL_URL}/__test/mail?email=${encodeURIComponent(email)}`);
  if (!r.ok) throw new Error(`the mail route answered ${r.status}`);
  return (await r.json()).map((m) => ({ ...m, code: m.code ?? /\b(\d{8})\b/.exec(m.text ?? "")?.[1] }));
}

/** Runs SQL as the stack's superuser (set-up only). */
export async function socialSql(stack, sql) {
  const r = await fetch(`${stack.settings.KELVO_SOCIAL_INTERNAL_URL}/__test/sql`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ sql }),
  });
  if (!r.ok) throw new Error(`the SQL route answered ${r.status}: ${await r.text()}`);
  return r.json();
}

/** Runs one SQL statement as the stack's superuser and answers its rows ({column: text or null}). */
export async function socialRows(stack, sql) {
  const r = await fetch(`${stack.settings.KELVO_SOCIAL_INTERNAL_URL}/__test/sql`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ sql, rows: true }),
  });
  if (!r.ok) throw new Error(`the SQL route answered ${r.status}: ${await r.text()}`);
  return (await r.json()).rows;
}

/**
 * The title bar's profile trigger: signed out (it reads "Sign in") without
 * `name`, else the one showing that Kelvo name.
 */
export function profileTrigger(page, name) {
  const area = page.locator(".launcher-titlebar .titlebar-profile");
  if (name === undefined) return area.getByRole("button", { name: "Sign in to Kelvo", exact: true }).filter({ hasText: /^Sign in$/ });
  const escaped = name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  return area.getByRole("button", { name: "Customize your Kelvo profile", exact: true }).filter({ hasText: new RegExp(`^${escaped}$`) });
}

/** Opens the title bar's account menu and presses its entry `entry`. */
export async function pressAccountMenuEntry(page, entry) {
  await page.locator(".launcher-titlebar").getByRole("button", { name: "Account menu", exact: true }).click();
  await page.getByRole("menu", { name: "Account menu" }).getByRole("menuitem", { name: entry, exact: true }).click();
}

/**
 * Signs out through the account settings (the launcher's session file is
 * shared by every page of one launcher: a test that signed in signs out).
 */
export async function signOutThroughWindow(page) {
  await pressAccountMenuEntry(page, "Account settings");
  await page.getByRole("dialog", { name: "Account settings" }).getByRole("button", { name: "Sign out" }).click();
  await profileTrigger(page).waitFor();
}

/**
 * Signs in through the window's "kelvo-auth" dialog with the code the stack
 * mailed; resolves once the welcome toast shows.
 */
export async function signInThroughWindow(page, stack, email, password) {
  const before = (await socialMail(stack, email)).length;
  await profileTrigger(page).click();
  const dialog = page.getByRole("dialog", { name: "Sign in to Kelvo" });
  await dialog.getByLabel("Email", { exact: true }).fill(email);
  await dialog.getByLabel("Password").fill(password);
  await dialog.getByRole("button", { name: "Send code" }).click();
  await page.getByRole("dialog", { name: "Check your email" }).waitFor();
  let mails = [];
  for (let i = 0; i < 100 && mails.length <= before; i++) {
    mails = await socialMail(stack, email);
    if (mails.length <= before) await new Promise((r) => setTimeout(r, 100));
  }
  const code = mails.at(-1)?.code;
  if (!code) throw new Error(`no code was mailed to ${email}`);
  const check = page.getByRole("dialog", { name: "Check your email" });
  await check.getByLabel("Email code").fill(String(code));
  await check.getByRole("button", { name: "Verify & sign in" }).click();
  await page.locator(".toast").filter({ hasText: "Welcome back" }).waitFor();
  return code;
}

// --- game pages ---------------------------------------------------------------
// What the game pages' tests share: a window opened on one game's home, and
// the toasts their actions end with.

/** The toasts titled `title`. */
export function toastNamed(page, title) {
  return page.locator(".toast").filter({ has: page.locator(".toast-title", { hasText: title }) });
}

/** The message of the latest toast titled `title`, once one shows. */
export async function toastMessage(page, title, timeout = 120_000) {
  const t = toastNamed(page, title).last();
  await t.waitFor({ timeout });
  return (await t.locator(".toast-message").textContent())?.trim();
}

/**
 * A window of `launcher` on the home of `game` (its page drawn: `homeSelector`).
 * Every address outside the launcher is refused and gathered in `refused`,
 * unless `answer(route, url)` answers it (and returns true). Resolves with
 * { context, page, errors, refused }.
 */
export async function openGameWindow(browser, launcher, game, homeSelector, { answer, contextOptions } = {}) {
  const { context, page, errors } = await openLauncherWindow(browser, launcher.url, contextOptions);
  const refused = [];
  await context.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (url.origin === launcher.origin) return route.continue();
    if (answer && (await answer(route, url))) return undefined;
    refused.push(url.href);
    return route.abort();
  });
  await page.evaluate((key) => localStorage.setItem("kelvo-launcher.active-game", key), game);
  await page.reload();
  await page.locator(".launcher-shell").waitFor();
  await page.locator(homeSelector).waitFor();
  return { context, page, errors, refused };
}
