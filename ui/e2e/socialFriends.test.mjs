// End to end: two players, each in a launcher of their own (its own HOME and
// XDG folders, so neither the native session file nor the instance folder is
// shared), against the social test stack (kelvo_fake_social). Ana sends Ben
// a friend request, Ben accepts, they write to each other, Ana sends a
// modpack that Ben installs with one press, Ana shares a modpack by code that
// Ben imports, Ana ends the friendship from the game and the backend removes
// its attachments through the storage service (whose tables refuse direct
// deletes, as a hosted project's do), and the maintenance flag covers both
// windows. Screenshots go to test-results/social-friends/.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import {
  openLauncherWindow,
  signInThroughWindow,
  socialContextOptions,
  socialRows,
  socialSql,
  startSocialLaunchers,
} from "./launcher.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.join(here, "..", "test-results", "social-friends");
mkdirSync(shots, { recursive: true });

const ANA = { email: "ana@example.com", password: "ana-secret-1", name: "Ana" };
const BEN = { email: "ben@example.com", password: "ben-secret-1", name: "Ben" };

let social;
let stack;
let launchers = [];
let browser;

before(async () => {
  // One launcher per player.
  social = await startSocialLaunchers({ players: [ANA, BEN], launchers: [{}, {}] });
  ({ stack, launchers, browser } = social);
});

after(() => social?.stop());

const toast = (page, title) => page.locator(".toast").filter({ has: page.locator(".toast-title", { hasText: title }) });

async function toastMessage(page, title, timeout = 60_000) {
  const t = toast(page, title).last();
  await t.waitFor({ timeout });
  return (await t.locator(".toast-message").textContent())?.trim();
}

const instancesOf = (launcher) => path.join(launcher.dirs.data, "dev.kelvo.launcher", "instances");

/** The in-game client's side of the launcher's bridge: one request, the answer once the window responds. */
async function askTheBridge(launcher, body) {
  const file = path.join(instancesOf(launcher), "kelvo-1-20-1", "config", "kelvo-bridge.json");
  const { token, url } = JSON.parse(readFileSync(file, "utf8"));
  const port = Number(new URL(url).port);
  const text = JSON.stringify(body);
  const bytes = `POST /api HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer ${token}\r\nContent-Length: ${Buffer.byteLength(text)}\r\n\r\n${text}`;
  for (let i = 0; i < 100; i++) {
    const answer = await new Promise((resolve, reject) => {
      const socket = connect(port, "127.0.0.1", () => socket.end(bytes));
      const chunks = [];
      socket.on("data", (d) => chunks.push(d));
      socket.on("error", reject);
      socket.on("close", () => {
        const all = Buffer.concat(chunks).toString("utf8");
        const end = all.indexOf("\r\n\r\n");
        resolve(all ? { status: Number(all.slice(9, 12)), body: JSON.parse(all.slice(end + 4)) } : null);
      });
    });
    if (answer?.status !== 503) return answer;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("the window never answered the bridge");
}

/** Resolves once `condition` (SQL) holds in the backend. */
async function backendHolds(condition, what) {
  const check = `do $$ begin if not (${condition}) then raise exception 'not yet'; end if; end $$`;
  for (let i = 0; i < 100; i++) {
    if (await socialSql(stack, check).then(() => true, () => false)) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`the backend never held ${what}`);
}

async function openSocials(page) {
  await page.locator(".launcher-titlebar").getByRole("button", { name: /^Kelvo Social/ }).click();
  const hub = page.getByRole("dialog", { name: "Kelvo Social" });
  await hub.waitFor();
  return hub;
}

test("two players become friends, write to each other, and share a modpack by chat and by code", async () => {
  const [ana, ben] = [
    await openLauncherWindow(browser, launchers[0].url, socialContextOptions()),
    await openLauncherWindow(browser, launchers[1].url, socialContextOptions()),
  ];
  await signInThroughWindow(ana.page, stack, ANA.email, ANA.password);
  await signInThroughWindow(ben.page, stack, BEN.email, BEN.password);

  // Ana's modpack: a new instance with a config file.
  await ana.page.locator("nav.launcher-rail").getByRole("button", { name: "My Modpacks" }).click();
  await ana.page.getByRole("button", { name: "Create", exact: true }).first().click();
  const create = ana.page.getByRole("dialog", { name: "Create modpack" });
  await create.getByLabel("Name").fill("Skyblock");
  await create.getByRole("button", { name: "Create modpack" }).click();
  await toastMessage(ana.page, "Modpack created");
  const packCard = ana.page.getByRole("article", { name: "Skyblock" });
  const anaPackId = await packCard.getAttribute("data-instance-id");
  const anaFolder = path.join(instancesOf(launchers[0]), anaPackId);
  for (let i = 0; i < 50 && !existsSync(path.join(anaFolder, "config")); i++) await new Promise((r) => setTimeout(r, 100));
  mkdirSync(path.join(anaFolder, "config"), { recursive: true });
  writeFileSync(path.join(anaFolder, "config", "skyblock.toml"), "islands = 4\n");

  // The friend request, from the search of the hub.
  let hubA = await openSocials(ana.page);
  await hubA.getByRole("navigation", { name: "Kelvo Social sections" }).getByRole("button", { name: "Add player" }).click();
  await hubA.getByRole("textbox", { name: "Kelvo name" }).fill("Be");
  const result = hubA.getByRole("listitem", { name: "Ben" });
  await result.waitFor();
  await result.getByRole("button", { name: "Add friend" }).click();
  assert.equal(await toastMessage(ana.page, "Friend request sent"), "Ben will see your request in Kelvo.");
  await hubA.getByRole("listitem", { name: "Ben" }).getByText("Request pending").waitFor();

  // Ben's watcher notices it; the social button counts it.
  await ben.page.locator(".launcher-titlebar").getByRole("button", { name: "Kelvo Social, 1 unread" }).waitFor({ timeout: 30_000 });
  let hubB = await openSocials(ben.page);
  await hubB.getByRole("navigation", { name: "Kelvo Social sections" }).getByRole("button", { name: /^Requests/ }).click();
  const request = hubB.getByRole("listitem", { name: "Ana" });
  await request.getByText("Wants to be your friend").waitFor();
  await ben.page.screenshot({ path: path.join(shots, "ben-request.png") });
  await request.getByRole("button", { name: "Accept" }).click();
  assert.equal(await toastMessage(ben.page, "Friend added"), "You can now start chatting.");
  await hubB.getByRole("button", { name: "View Ana's profile" }).waitFor();

  // A message each way; Ana's hub finds the friendship at its next poll.
  await hubA.getByRole("navigation", { name: "Kelvo Social sections" }).getByRole("button", { name: /^Friends/ }).click();
  const chatA = hubA.getByRole("list", { name: "Conversation with Ben" });
  await chatA.waitFor({ timeout: 30_000 });
  await hubA.getByRole("textbox", { name: "Chat message" }).fill("Hello Ben <b>bold?</b>");
  await hubA.getByRole("button", { name: "Send message" }).click();
  await chatA.getByText("Hello Ben <b>bold?</b>").waitFor();
  const chatB = hubB.getByRole("list", { name: "Conversation with Ana" });
  await chatB.getByText("Hello Ben <b>bold?</b>").waitFor({ timeout: 20_000 });
  assert.equal(await chatB.locator("b").count(), 0);
  await hubB.getByRole("textbox", { name: "Chat message" }).fill("Hi Ana");
  await hubB.getByRole("textbox", { name: "Chat message" }).press("Enter");
  await chatA.getByText("Hi Ana").waitFor({ timeout: 20_000 });

  // A friend's profile card opens over the hub; "Message" comes back to the conversation.
  await hubA.getByRole("button", { name: "View Ben's profile" }).click();
  const card = ana.page.getByRole("dialog", { name: "Ben" });
  await card.getByRole("button", { name: "Message" }).click();
  await card.waitFor({ state: "detached" });
  await chatA.waitFor();

  // The modpack, from the attachment menu's picker.
  await hubA.getByRole("button", { name: "Share attachment" }).click();
  await hubA.getByRole("menuitem", { name: "Modpacks" }).click();
  const picker = hubA.getByRole("dialog", { name: "My Modpacks" });
  await picker.getByRole("textbox", { name: "Search your modpacks" }).fill("sky");
  await picker.getByRole("button", { name: /Skyblock/ }).click();
  assert.equal(await toastMessage(ana.page, "Modpack sent"), "Skyblock was shared with Ben.");
  await ana.page.screenshot({ path: path.join(shots, "ana-chat.png") });

  // Ben installs it with one press.
  const attachment = chatB.locator(".social-modpack-attachment");
  await attachment.waitFor({ timeout: 20_000 });
  assert.equal((await attachment.locator(".social-modpack-copy strong").textContent())?.trim(), "Skyblock");
  await attachment.getByRole("button", { name: "Install" }).click();
  assert.equal(await toastMessage(ben.page, "Modpack installed"), "Skyblock is ready in My Modpacks.");
  await attachment.getByRole("button", { name: "Installed" }).waitFor();
  await ben.page.screenshot({ path: path.join(shots, "ben-installed.png") });
  const benChatPacks = readdirSync(instancesOf(launchers[1])).filter((n) => n.startsWith("chat-pack-"));
  assert.equal(benChatPacks.length, 1);
  assert.equal(readFileSync(path.join(instancesOf(launchers[1]), benChatPacks[0], "config", "skyblock.toml"), "utf8"), "islands = 4\n");
  // Nothing stays in either cache.
  for (const l of launchers) {
    const cache = path.join(l.dirs.data, "dev.kelvo.launcher", "chat-modpacks");
    assert.deepEqual(existsSync(cache) ? readdirSync(cache) : [], []);
  }

  // The same modpack by code: Ana creates it in the instance manager.
  await ana.page.keyboard.press("Escape");
  await hubA.waitFor({ state: "detached" });
  await packCard.click();
  const manager = ana.page.getByTestId("instance-manager");
  await manager.getByRole("button", { name: "Export modpack" }).click();
  await ana.page.getByRole("menu", { name: "Export modpack" }).getByRole("menuitem", { name: "Create code" }).click();
  const share = ana.page.getByRole("dialog", { name: "Share modpack" });
  await share.getByRole("button", { name: "Create code" }).click();
  const codeBox = share.getByLabel("Modpack code");
  await codeBox.waitFor({ timeout: 60_000 });
  const code = (await codeBox.textContent())?.trim() ?? "";
  assert.match(code, /^[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{8}$/);
  await share.getByText(/^Valid until .* · 14 days$/).waitFor();
  await ana.page.screenshot({ path: path.join(shots, "ana-code.png") });
  await share.getByRole("button", { name: "Done" }).click();

  // Ben types it in lower case with a space.
  await ben.page.keyboard.press("Escape");
  await hubB.waitFor({ state: "detached" });
  await ben.page.locator("nav.launcher-rail").getByRole("button", { name: "My Modpacks" }).click();
  await ben.page.getByRole("article", { name: "Skyblock" }).waitFor();
  await ben.page.getByRole("button", { name: "Import", exact: true }).click();
  await ben.page.getByRole("menu", { name: "Import" }).getByRole("menuitem", { name: "Via code" }).click();
  const importDialog = ben.page.getByRole("dialog", { name: "Import via code" });
  const box = importDialog.getByRole("textbox", { name: "Modpack code" });
  await box.fill(`${code.slice(0, 4).toLowerCase()} ${code.slice(4).toLowerCase()}`);
  assert.equal(await box.inputValue(), code);
  await importDialog.getByRole("button", { name: "Import", exact: true }).click();
  await toastMessage(ben.page, "Skyblock imported");
  await importDialog.waitFor({ state: "detached" });
  const codePacks = readdirSync(instancesOf(launchers[1])).filter((n) => n.startsWith("code-"));
  assert.equal(codePacks.length, 1);
  assert.equal(readFileSync(path.join(instancesOf(launchers[1]), codePacks[0], "config", "skyblock.toml"), "utf8"), "islands = 4\n");
  assert.equal(await ben.page.getByRole("article", { name: "Skyblock" }).count(), 2);
  await ben.page.screenshot({ path: path.join(shots, "ben-code-imported.png") });

  // Ana ends the friendship from the game (the hub has no control for it).
  // The storage tables refuse direct deletes; the friendship still goes, and
  // its attachment is removed through the storage service.
  const snapshot = await askTheBridge(launchers[0], { action: "snapshot" });
  assert.equal(snapshot?.status, 200, JSON.stringify(snapshot));
  const friendshipId = snapshot.body.data.friends[0].friendshipId;
  const attachments = `select count(*)::text as n from storage.objects
                       where bucket_id = 'chat-attachments' and name like '${friendshipId}/%'`;
  assert.notEqual((await socialRows(stack, attachments))[0].n, "0");
  const removed = await askTheBridge(launchers[0], { action: "removeFriend", payload: { friendshipId } });
  assert.deepEqual(removed, { status: 200, body: { data: {} } });
  await backendHolds(
    `not exists (select 1 from public.friendships where id = '${friendshipId}')
     and not exists (select 1 from storage.objects where bucket_id = 'chat-attachments' and name like '${friendshipId}/%')
     and not exists (select 1 from public.kelvo_storage_removals where name like '${friendshipId}/%')`,
    "the friendship and its attachments removed",
  );
  hubB = await openSocials(ben.page);
  await hubB.getByRole("navigation", { name: "Kelvo Social sections" }).getByRole("button", { name: /^Friends/ }).click();
  await hubB.getByText("No friends yet").waitFor({ timeout: 30_000 });
  await ben.page.screenshot({ path: path.join(shots, "ben-unfriended.png") });

  assert.deepEqual(ana.errors, []);
  assert.deepEqual(ben.errors, []);
  await ana.context.close();
  await ben.context.close();
});

test("the maintenance flag covers both windows until it is lifted", async () => {
  const windows = [
    await openLauncherWindow(browser, launchers[0].url, socialContextOptions()),
    await openLauncherWindow(browser, launchers[1].url, socialContextOptions()),
  ];
  await socialSql(
    stack,
    "update public.kelvo_service_status set maintenance = true, announcement_id = 'e2e-1', planned_online_at = null",
  );
  try {
    for (const { page } of windows) {
      await page.reload();
      const screen = page.getByRole("dialog", { name: /right back/ });
      await screen.waitFor({ timeout: 40_000 });
      await screen.getByText("Time to be announced").waitFor();
      // The window behind it takes no presses.
      await page.locator(".launcher-shell[inert], .launcher-shell [inert]").first().waitFor({ state: "attached" });
    }
    await windows[1].page.screenshot({ path: path.join(shots, "maintenance.png") });
  } finally {
    await socialSql(stack, "update public.kelvo_service_status set maintenance = false, announcement_id = 'e2e-2'");
  }
  for (const { context } of windows) await context.close();
});
