// End to end: the in-game client bridge of the real launcher (headless
// mode) with the window open in Chromium. A client speaking raw HTTP to the
// address of kelvo-bridge.json lists the profile's screenshots (the back
// end's own answer) and gets the window's answers to forwarded requests;
// without the token, with another host or with an origin it is refused. The
// settings page's Kelvo Client switches are saved to kelvo-client.properties
// and read back. Signed in to the social test stack, the window answers the
// client's "snapshot" with the friends and requests the backend holds, and
// the client's chat message and its accepted request reach the backend.
// Screenshots go to test-results/client-bridge/.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

import {
  CHROMIUM_ARGS,
  chromiumPath,
  openLauncherWindow,
  signInThroughWindow,
  socialContextOptions,
  socialSql,
  startHeadless,
  startSocialLaunchers,
} from "./launcher.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.join(here, "..", "test-results", "client-bridge");
mkdirSync(shots, { recursive: true });

let launcher;
let browser;
let profile;

before(async () => {
  launcher = await startHeadless();
  profile = managedProfile(launcher);
  browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS, headless: true });
});

after(async () => {
  await browser?.close();
  await launcher?.stop();
});

const managedProfile = (l) => path.join(l.dirs.data, "dev.kelvo.launcher", "instances", "kelvo-1-20-1");

function announced(folder = profile) {
  const { token, url } = JSON.parse(readFileSync(path.join(folder, "config", "kelvo-bridge.json"), "utf8"));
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

describe("signed in to the social backend", () => {
  const ANA = { email: "ana@example.com", password: "Ana-secret-1", name: "Ana" };
  let started;
  let stack;
  let social;
  let socialBrowser;
  const ids = {};

  /** Runs `sql` in one transaction as the signed-in player `userId`, as the backend's gateway would. */
  const asPlayer = (userId, sql) =>
    socialSql(
      stack,
      `begin; set local role authenticated;
       select set_config('request.jwt.claims', '${JSON.stringify({ sub: userId, role: "authenticated" })}', true);
       ${sql}; commit;`,
    );
  /** Resolves once `condition` (SQL) holds in the backend, as the stack's superuser sees it. */
  async function backendHolds(condition, what) {
    const check = `do $$ begin if not (${condition}) then raise exception 'not yet'; end if; end $$`;
    for (let i = 0; i < 50; i++) {
      if (await socialSql(stack, check).then(() => true, () => false)) return;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.fail(`the backend never held ${what}`);
  }

  before(async () => {
    started = await startSocialLaunchers({
      players: [
        ANA,
        { email: "ben@example.com", password: "Ben-secret-1", name: "Ben" },
        { email: "cid@example.com", password: "Cid-secret-1", name: "Cid" },
      ],
      prepare: async (s, [ana, ben, cid]) => {
        stack = s;
        Object.assign(ids, { ana, ben, cid });
        assert.ok(ids.ana && ids.ben && ids.cid, "the players' ids");
        // Ben is Ana's friend through the backend's own procedures; Cid's request waits for her.
        await asPlayer(ids.ben, "select public.social_send_friend_request('Ana')");
        await asPlayer(ids.ana, "select public.social_respond_friend_request((select id from public.friend_requests), true)");
        await asPlayer(ids.cid, "select public.social_send_friend_request('Ana')");
      },
    });
    ({ browser: socialBrowser, launchers: [social] } = started);
  });

  after(() => started?.stop());

  test("the window answers the client's snapshot with the backend's friends, and the client's message and acceptance reach the backend", async () => {
    const bridge = announced(managedProfile(social));
    const { context, page, errors } = await openLauncherWindow(socialBrowser, social.url, socialContextOptions());
    await signInThroughWindow(page, stack, ANA.email, ANA.password);

    const snapshot = await askTheWindow({ action: "snapshot" }, bridge);
    assert.equal(snapshot.status, 200, JSON.stringify(snapshot));
    const data = snapshot.body.data;
    assert.ok(data, JSON.stringify(snapshot.body));
    assert.equal(data.currentUserId, ids.ana);
    assert.deepEqual(data.account, { name: "Ana" });
    assert.deepEqual(
      data.friends.map((f) => [f.kelvoName, f.userId]),
      [["Ben", ids.ben]],
    );
    assert.match(data.friends[0].friendshipId, /^[0-9a-f-]{36}$/);
    assert.deepEqual(
      data.requests.map((r) => [r.direction, r.player.kelvoName]),
      [["incoming", "Cid"]],
    );

    // A chat message from the game lands in the backend as Ana's.
    const sent = await exchange(
      bridge.port,
      request({ action: "send", payload: { friendshipId: data.friends[0].friendshipId, body: "Hello from the game" } }, bridge),
    );
    assert.deepEqual(sent, { status: 200, body: { data: {} } });
    await backendHolds(
      `exists (select 1 from public.social_messages where friendship_id = '${data.friends[0].friendshipId}'
               and sender_id = '${ids.ana}' and body = 'Hello from the game')`,
      "Ana's message",
    );

    // Accepting Cid's request from the game makes them friends.
    const accepted = await exchange(
      bridge.port,
      request({ action: "respond", payload: { requestId: data.requests[0].id, accept: true } }, bridge),
    );
    assert.deepEqual(accepted, { status: 200, body: { data: {} } });
    await backendHolds(
      `exists (select 1 from public.friendships where member_a = least('${ids.ana}'::uuid, '${ids.cid}'::uuid)
               and member_b = greatest('${ids.ana}'::uuid, '${ids.cid}'::uuid))
       and not exists (select 1 from public.friend_requests)`,
      "Ana and Cid as friends",
    );
    const after = await exchange(bridge.port, request({ action: "snapshot" }, bridge));
    assert.deepEqual(after.body.data.friends.map((f) => f.kelvoName).sort(), ["Ben", "Cid"]);
    assert.deepEqual(after.body.data.requests, []);

    // A request the backend no longer holds answers the backend's sentence.
    const again = await exchange(
      bridge.port,
      request({ action: "respond", payload: { requestId: data.requests[0].id, accept: true } }, bridge),
    );
    assert.deepEqual(again, { status: 200, body: { error: "This friend request no longer exists." } });

    await page.screenshot({ path: path.join(shots, "signed-in-window.png") });
    assert.deepEqual(errors, []);
    await context.close();
  });
});
