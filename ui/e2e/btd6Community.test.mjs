// End to end: Bloons TD 6's community catalogue in the real launcher
// (headless mode) against the BTD6 fakes (a Steam installation made of files,
// a stand-in scanner, DLLs to import) and the social test stack
// (kelvo_fake_social), with two players in launchers of their own: Ana, an
// ordinary player, and Mo, whom the backend lists as a moderator. Ana manages
// a modpack, submits a mod with an icon through the scripted file choosers,
// and cannot approve it, neither from the window nor with a raw request of
// her own token; Mo approves it from the settings page's review tab; Ana
// then installs it from the catalogue into her modpack. The storage the
// page signs addresses for is the stack's, at its name in the hosted domain:
// the back end's address rules run unchanged. Screenshots go to
// test-results/btd6-community/.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import {
  openGameWindow,
  signInThroughWindow,
  socialContextOptions,
  socialRows,
  socialSql,
  startFakeProgram,
  startSocialLaunchers,
  toastMessage,
} from "./launcher.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.join(here, "..", "test-results", "btd6-community");
mkdirSync(shots, { recursive: true });

const ANA = { email: "ana@example.com", password: "ana-secret-1", name: "Ana" };
const MO = { email: "mo@example.com", password: "mo-secret-1", name: "Moe" };
// A 2×2 PNG: the icon goes to storage byte for byte.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEklEQVR4nGP4z8DAAMIM/4EAAB/uBfsL2WiLAAAAAElFTkSuQmCC", "base64");

let social;
let stack;
let fakes;
let files;
let anaLauncher;
let moLauncher;
let browser;

before(async () => {
  fakes = await startFakeProgram("kelvo_fake_btd6", "KELVO_FAKE_BTD6");
  files = mkdtempSync(path.join(tmpdir(), "kelvo-btd6-community-"));
  writeFileSync(path.join(files, "tower icon.png"), PNG);
  const downloads = fakes.settings.DOWNLOADS_DIR;
  const game = {
    KELVO_STEAM_ROOT: fakes.settings.KELVO_STEAM_ROOT,
    KELVO_SCANNER_COMMAND: fakes.settings.KELVO_SCANNER_COMMAND,
    KELVO_SCANNER_NAME: "StandIn",
  };
  social = await startSocialLaunchers({
    players: [ANA, MO],
    prepare: (s, [, moId]) => socialSql(s, `insert into public.kelvo_moderators (user_id) values ('${moId}')`),
    launchers: [
      {
        ...game,
        // "Add file", "CHOOSE ICON", the DLL chooser of the upload.
        KELVO_TEST_DIALOG_RESPONSES: JSON.stringify([
          path.join(downloads, "SpeedBoost.dll"),
          path.join(files, "tower icon.png"),
          path.join(downloads, "MonkeyTweaks.dll"),
        ]),
      },
      game,
    ],
  });
  ({ stack, browser, launchers: [anaLauncher, moLauncher] } = social);
});

after(async () => {
  await social?.stop();
  await fakes?.stop();
  if (files) rmSync(files, { recursive: true, force: true });
});

const rail = (page) => page.locator("nav.launcher-rail");

/**
 * A window of `launcher` on the Bloons TD 6 home, signed in as `user`; only
 * the launcher and the stack's project host are reachable.
 */
async function openSignedIn(launcher, user) {
  const window = await openGameWindow(browser, launcher, "btd6", ".btd6-home", {
    contextOptions: socialContextOptions(),
    answer: async (route, url) => {
      if (url.hostname !== stack.settings.KELVO_SOCIAL_HOST) return false;
      await route.continue();
      return true;
    },
  });
  await signInThroughWindow(window.page, stack, user.email, user.password);
  return window;
}

async function submissions() {
  return socialRows(
    stack,
    "select id::text, owner_id::text, display_name, status, storage_path, icon_storage_path, sha256, download_count, reviewed_at from public.btd6_mod_submissions",
  );
}

/** A raw request to the stack's tables as `user` (their own token, the publishable key). */
async function asPlayer(user, method, route, body) {
  const base = stack.settings.KELVO_SOCIAL_INTERNAL_URL;
  const key = stack.settings.KELVO_SOCIAL_PUBLISHABLE_KEY;
  const signIn = await fetch(`${base}/auth/v1/token?grant_type=password`, {
    method: "POST",
    headers: { apikey: key, "Content-Type": "application/json" },
    body: JSON.stringify({ email: user.email, password: user.password }),
  });
  assert.equal(signIn.status, 200, await signIn.clone().text());
  const { access_token: token } = await signIn.json();
  const r = await fetch(`${base}${route}`, {
    method,
    headers: { apikey: key, Authorization: `Bearer ${token}`, "Content-Type": "application/json", Prefer: "return=representation" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: r.status, body: await r.json().catch(() => null) };
}

test("a player's submission with an icon is approved by the moderator only, then installed from the catalogue", async () => {
  const ana = await openSignedIn(anaLauncher, ANA);
  const mo = await openSignedIn(moLauncher, MO);
  try {
    const { page } = ana;
    // Ana's modpack gets a scanned DLL.
    await rail(page).getByRole("button", { name: "My BTD6 Modpacks" }).click();
    await page.getByRole("button", { name: "Create Modpack" }).click();
    const create = page.getByRole("dialog", { name: "Create modpack" });
    await create.getByLabel("Name").fill("Monkey run");
    await create.getByRole("button", { name: "Create modpack" }).click();
    await page.getByRole("button", { name: "Open Monkey run", exact: true }).click();
    await page.getByRole("button", { name: "Add file", exact: true }).click();
    assert.equal(await toastMessage(page, "Mod added"), "The scanned DLL was added to Monkey run.");
    await page.getByRole("list", { name: "Mods in this modpack" }).getByText("SpeedBoost.dll.disabled").waitFor();

    // The catalogue is empty until something is approved; Ana submits a mod with an icon.
    await rail(page).getByRole("button", { name: "BTD6 Mods" }).click();
    await page.getByText("No approved community mods yet").waitFor();
    await page.getByRole("button", { name: "Submit mod" }).click();
    const dialog = page.getByRole("dialog", { name: "Submit a BTD6 mod" });
    await dialog.getByPlaceholder("Public mod name").fill("Monkey Tweaks");
    await dialog.getByPlaceholder("What does this mod do?").fill("Quicker darts for every monkey.");
    await dialog.getByRole("button", { name: "CHOOSE ICON" }).click();
    await dialog.getByText("tower icon.png").waitFor();
    await page.waitForTimeout(300); // the dialog's grow-in
    await page.screenshot({ path: path.join(shots, "submit-dialog.png") });
    await dialog.getByRole("button", { name: "CHOOSE DLL & SUBMIT" }).click();
    assert.equal(
      await toastMessage(page, "Mod submitted for review"),
      "Monkey Tweaks was scanned and is waiting for a Kelvo moderator to approve it.",
    );
    await dialog.waitFor({ state: "detached" });

    const [row] = await submissions();
    const [anaId] = (await socialRows(stack, `select id::text from auth.users where email = '${ANA.email}'`)).map((r) => r.id);
    assert.equal(row.owner_id, anaId);
    assert.equal(row.status, "pending");
    assert.match(row.storage_path, new RegExp(`^${anaId}/[0-9a-f-]{36}-MonkeyTweaks\\.dll$`));
    assert.match(row.icon_storage_path, new RegExp(`^${anaId}/[0-9a-f-]{36}-tower-icon\\.png$`));
    const objects = await socialRows(
      stack,
      "select name, metadata->>'size' as size, metadata->>'mimetype' as type, metadata->>'eTag' as etag from storage.objects where bucket_id = 'btd6-mod-submissions' order by name",
    );
    const icon = objects.find((o) => o.name === row.icon_storage_path);
    assert.deepEqual(
      { size: Number(icon?.size), type: icon?.type, etag: icon?.etag },
      { size: PNG.length, type: "image/png", etag: `"${createHash("sha256").update(PNG).digest("hex").slice(0, 32)}"` },
    );
    const dll = objects.find((o) => o.name === row.storage_path);
    assert.equal(dll?.etag, `"${row.sha256.slice(0, 32)}"`);
    // Nothing stays staged.
    assert.deepEqual(readdirSync(path.join(anaLauncher.dirs.data, "dev.kelvo.launcher", "btd6-submissions")), []);

    // Ana may not approve: no review tab for her, and her own token is refused by the row rules.
    await rail(page).getByRole("button", { name: "Settings" }).click();
    await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
    await page.waitForTimeout(500);
    assert.deepEqual(await page.getByRole("tab").locator(".settings-tab-label").allTextContents(), ["Launcher"]);
    const raw = await asPlayer(ANA, "PATCH", `/rest/v1/btd6_mod_submissions?id=eq.${row.id}`, { status: "approved" });
    assert.ok(raw.status >= 400 || (Array.isArray(raw.body) && raw.body.length === 0), JSON.stringify(raw));
    const check = await asPlayer(ANA, "POST", "/rest/v1/rpc/kelvo_is_btd6_moderator", {});
    assert.equal(check.body, false);
    assert.equal((await submissions())[0].status, "pending");
    // Nor may she remove the row.
    await asPlayer(ANA, "DELETE", `/rest/v1/btd6_mod_submissions?id=eq.${row.id}`);
    assert.equal((await submissions()).length, 1);

    // Mo reviews it on the settings page's own tab.
    const moPage = mo.page;
    await rail(moPage).getByRole("button", { name: "Settings" }).click();
    await moPage.getByRole("tab", { name: /BTD6 Mods/ }).click();
    await moPage.getByText("1 submission(s) waiting for review.").waitFor();
    const queue = moPage.getByRole("list", { name: "Moderation queue" });
    await queue.getByText("Monkey Tweaks").waitFor();
    await queue.getByText("PENDING").waitFor();
    await moPage.screenshot({ path: path.join(shots, "moderation.png") });
    await queue.getByRole("button", { name: "Approve" }).click();
    assert.equal(await toastMessage(moPage, "BTD6 mod approved"), "Monkey Tweaks is now available in the public catalog.");
    await moPage.getByText("0 submission(s) waiting for review.").waitFor();
    const approved = (await submissions())[0];
    assert.equal(approved.status, "approved");
    assert.ok(approved.reviewed_at);

    // Ana installs it from the catalogue into her modpack.
    await rail(page).getByRole("button", { name: "BTD6 Mods" }).click();
    const list = page.getByRole("list", { name: "Community mods" });
    await list.waitFor();
    const item = list.getByRole("listitem").filter({ hasText: "Monkey Tweaks" });
    await item.getByText("by Ana").waitFor();
    await page.waitForFunction(() => {
      const img = document.querySelector(".btd6-catalogue .btd6-mod-icon");
      return img instanceof HTMLImageElement && img.complete && img.naturalWidth === 2;
    });
    await item.getByRole("button", { name: "UPDATE" }).waitFor();
    const install = item.getByRole("button", { name: "INSTALL", exact: true });
    assert.equal(await install.getAttribute("title"), "Install Monkey Tweaks into Monkey run");
    await install.click();
    assert.equal(await toastMessage(page, "Modpack updated"), "Monkey Tweaks is now available in Monkey run.");
    await item.getByRole("button", { name: "INSTALLED" }).waitFor();
    assert.deepEqual(readdirSync(fakes.settings.MODS_DIR).sort(), ["MonkeyTweaks.dll.disabled", "SpeedBoost.dll.disabled"]);
    assert.deepEqual(
      readFileSync(path.join(fakes.settings.MODS_DIR, "MonkeyTweaks.dll.disabled")),
      readFileSync(path.join(fakes.settings.DOWNLOADS_DIR, "MonkeyTweaks.dll")),
    );
    assert.equal(Number((await submissions())[0].download_count), 1);
    await page.screenshot({ path: path.join(shots, "catalogue-installed.png") });
    assert.deepEqual([ana.errors, ana.refused], [[], []]);
    assert.deepEqual([mo.errors, mo.refused], [[], []]);
  } finally {
    await ana.context.close();
    await mo.context.close();
  }
});
