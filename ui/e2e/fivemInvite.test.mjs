// End to end: a FiveM invitation from one player's launcher to a friend's.
// Ana hosts the stand-in server (prepared against the loopback FiveM
// platform, kelvo_fake_fivem) and invites Ben from the Servers page's invite
// panel; Ben's launcher, against the same social test stack
// (kelvo_fake_social), shows the invitation in his chat as a card whose join
// button hands the server's address to the desktop's opener. FiveM has no
// library entry: the test shows its pages through the frame's end-to-end
// hook. Screenshots go to test-results/fivem-invite/.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import {
  openLauncherWindow,
  signInThroughWindow,
  socialContextOptions,
  socialSql,
  startFakeProgram,
  startSocialLaunchers,
} from "./launcher.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.join(here, "..", "test-results", "fivem-invite");
mkdirSync(shots, { recursive: true });

const ANA = { email: "ana.host@example.com", password: "ana-secret-1", name: "AnaHost" };
const BEN = { email: "ben.guest@example.com", password: "ben-secret-1", name: "BenGuest" };
const SERVER = "Ana's | Heist Crew";

let social;
let stack;
let fivem;
let hostLauncher;
let guestLauncher;
let browser;
let openLog;

before(async () => {
  fivem = await startFakeProgram("kelvo_fake_fivem", "KELVO_FAKE_FIVEM");
  openLog = path.join(path.dirname(fivem.settings.FIVEM_RESOURCE_ZIP), "guest-opened.log");
  social = await startSocialLaunchers({
    players: [ANA, BEN],
    prepare: async (s, ids) => {
      const [a, b] = [...ids].sort();
      await socialSql(s, `insert into public.friendships (member_a, member_b) values ('${a}', '${b}')`);
    },
    launchers: [
      // Ana's launcher reaches the FiveM platform; her page reaches the
      // social stack itself (the browser maps its host to the gateway).
      {
        KELVO_TEST_CONNECT_TO: fivem.settings.KELVO_TEST_CONNECT_TO,
        KELVO_TEST_CA_FILE: fivem.settings.KELVO_TEST_CA_FILE,
        KELVO_TEST_FIVEM_LAN_PROBE: "127.0.0.1",
        KELVO_TEST_FIVEM_TAILSCALE: fivem.settings.FIVEM_TAILSCALE,
      },
      { KELVO_TEST_OPEN_LOG: openLog },
    ],
  });
  ({ stack, browser, launchers: [hostLauncher, guestLauncher] } = social);
});

after(async () => {
  await social?.stop();
  await fivem?.stop();
});

const toast = (page, title) => page.locator(".toast").filter({ has: page.locator(".toast-title", { hasText: title }) });
async function toastMessage(page, title, timeout = 60_000) {
  const t = toast(page, title).last();
  await t.waitFor({ timeout });
  return (await t.locator(".toast-message").textContent())?.trim();
}

test("a hosted FiveM server is sent to a friend's chat as an invitation he joins from there", async () => {
  const host = await openLauncherWindow(browser, hostLauncher.url, socialContextOptions());
  const guest = await openLauncherWindow(browser, guestLauncher.url, socialContextOptions());
  try {
    // Ana's server, prepared and configured through the back end, started from the page.
    const hook = (command, args) => host.page.evaluate(([c, a]) => window.__kelvoFrame.invoke(c, a), [command, args]);
    await hook("install_fivem_server", {});
    await hook("save_fivem_settings", {
      settings: { name: SERVER, port: 30120, maxPlayers: 8, licenseKey: "cfxk_invite", enabledResources: [], unlockAll: false },
    });
    await host.page.evaluate(() => window.__kelvoFrame.setActiveGame("fivem"));
    await host.page.locator("nav.launcher-rail").getByRole("button", { name: "Servers", exact: true }).click();
    await host.page.getByRole("button", { name: "Start server" }).click();
    await toastMessage(host.page, "Server started", 120_000);
    await host.page.getByText("LIVE", { exact: true }).waitFor();

    // Signed out, inviting asks for the Kelvo account first.
    await host.page.getByRole("button", { name: "Invite friends" }).click();
    const account = host.page.getByRole("dialog", { name: "Account settings" });
    await account.getByText("No Kelvo account is signed in on this device.").waitFor();
    assert.equal(await host.page.getByRole("dialog", { name: "Invite friends" }).count(), 0);
    await host.page.keyboard.press("Escape");
    await account.waitFor({ state: "detached" });

    await signInThroughWindow(host.page, stack, ANA.email, ANA.password);
    await signInThroughWindow(guest.page, stack, BEN.email, BEN.password);

    // Ana invites Ben from the live server's overview.
    await host.page.getByRole("button", { name: "Invite friends" }).click();
    const panel = host.page.getByRole("dialog", { name: "Invite friends" });
    const row = panel.getByRole("listitem", { name: BEN.name });
    await row.waitFor();
    await host.page.screenshot({ path: path.join(shots, "host-panel.png") });
    await row.getByRole("button", { name: "Invite" }).click();
    assert.equal(await toastMessage(host.page, "Invite sent"), BEN.name);
    await panel.getByRole("button", { name: "Close invite panel" }).click();
    await panel.waitFor({ state: "detached" });

    // Ben's chat shows it as a card; its join button opens FiveM on the server.
    await guest.page.locator(".launcher-titlebar").getByRole("button", { name: /^Kelvo Social/ }).click();
    const hub = guest.page.getByRole("dialog", { name: "Kelvo Social" });
    const conversation = hub.getByRole("list", { name: `Conversation with ${ANA.name}` });
    const card = conversation.locator(".social-server-invite");
    await card.waitFor({ timeout: 30_000 });
    assert.equal((await card.locator("strong").textContent())?.trim(), SERVER);
    assert.equal((await card.locator("span").first().textContent())?.trim(), "127.0.0.1:30120");
    await guest.page.screenshot({ path: path.join(shots, "guest-card.png") });
    await card.getByRole("button", { name: "Join server" }).click();
    for (let i = 0; i < 100 && !existsSync(openLog); i++) await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(readFileSync(openLog, "utf8").trim().split("\n"), ["fivem://connect/127.0.0.1:30120"]);
    assert.equal(await toast(guest.page, "Could not join").count(), 0);

    // One message, shown as the card only (no text beside it).
    assert.equal(await conversation.locator(".social-message").count(), 1);

    await hook("stop_fivem_server", {});
    assert.deepEqual(host.errors, []);
    assert.deepEqual(guest.errors, []);
  } catch (error) {
    await host.page.screenshot({ path: path.join(shots, "host-failure.png") });
    await guest.page.screenshot({ path: path.join(shots, "guest-failure.png") });
    throw error;
  } finally {
    await host.context.close();
    await guest.context.close();
  }
});
