// @vitest-environment jsdom
// The Servers page's invite panel against the real store and the stand-in
// social backend: what a friend receives, when the panel cannot invite, and
// how it closes.
import { cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import type { MockBridge } from "../../foundation/mockBridge";
import { removeBridge } from "../../foundation/mockBridge";
import { replyLast } from "../../foundation/pageTestKit";
import { type AppStore, type StoreSlice } from "../../shell/AppStore";
import { resetSocialCaches, type KelvoAccount } from "../../social/client";
import type { RecordedRequest, TestBackend } from "../../social/client/testBackend";
import { ANA, ANA_ID, BEN_ID, CAT_ID, desktopBridge, endBackend, profileRow, signedInBackend } from "../../social/socialTestKit";
import { parseFiveMInvite, SAVED_SERVERS_KEY } from "./address";
import { INVITE_NOT_JOINABLE } from "./FiveMInvitePanel";
import { FiveMServersPage } from "./FiveMServersPage";
import { mountInStore, toastIn } from "../common/pageTestKit";

let bridge: MockBridge;
let backend: TestBackend;
let store: AppStore | null = null;

const status = (extra: Record<string, unknown> = {}) => ({
  installed: true,
  clientInstalled: false,
  running: true,
  pid: 4,
  port: 30120,
  lanAddress: "192.168.1.20:30120",
  tailscaleAddress: null,
  scannerName: "ClamAV",
  trashName: "Trash",
  ...extra,
});
const settings = { name: "Kelvo Friends", port: 30120, maxPlayers: 8, licenseKey: "", enabledResources: [], unlockAll: false };

/** Ana's friendships with Ben and Cat; `sent` gathers the chat rows the panel inserts. */
function friendsBackend(sent: RecordedRequest[], answer: () => { status?: number; body?: unknown } = () => ({ status: 201 })): TestBackend {
  return signedInBackend([profileRow(BEN_ID, "Ben"), profileRow(CAT_ID, "Cat")])
    .on("GET", "/rest/v1/friendships", () => ({
      body: [
        { id: "f-ben", member_a: ANA_ID, member_b: BEN_ID, created_at: "2026-01-01T00:00:00Z" },
        { id: "f-cat", member_a: CAT_ID, member_b: ANA_ID, created_at: "2026-01-02T00:00:00Z" },
      ],
    }))
    .on("GET", "/rest/v1/friend_requests", () => ({ body: [] }))
    .on("POST", "/rest/v1/social_messages", (req) => {
      sent.push(req);
      return answer();
    });
}

async function mountRunning(account: KelvoAccount | null, running: Record<string, unknown> = {}) {
  const slice: StoreSlice = () => ({ kelvoAccount: account }) as Partial<AppStore>;
  mountInStore(<FiveMServersPage />, (s) => (store = s), [slice]);
  await replyLast(bridge, "get_fivem_settings", true, settings);
  await replyLast(bridge, "get_fivem_status", true, status(running));
}

const toast = (title: string) => toastIn(store, title);

beforeEach(() => {
  resetSocialCaches();
  bridge = desktopBridge().answer("plugin:event|unlisten", null);
});

afterEach(() => {
  cleanup();
  removeBridge();
  store = null;
  endBackend();
  localStorage.clear();
});

describe("the FiveM invite panel", () => {
  it("sends the live server's invitation to the chosen friend, which reads back as an invite card", async () => {
    const sent: RecordedRequest[] = [];
    backend = friendsBackend(sent);
    await mountRunning(ANA, { tailscaleAddress: "100.64.0.7:30120" });
    fireEvent.click(screen.getByRole("button", { name: "Invite friends" }));
    const panel = await screen.findByRole("dialog", { name: "Invite friends" });
    const ben = await within(panel).findByRole("listitem", { name: "Ben" });
    expect(within(panel).getByRole("listitem", { name: "Cat" })).toBeTruthy();

    fireEvent.click(within(ben).getByRole("button", { name: "Invite" }));
    await waitFor(() => expect(toast("Invite sent")?.message).toBe("Ben"));
    expect(sent).toHaveLength(1);
    expect(sent[0]?.body).toEqual({
      friendship_id: "f-ben",
      sender_id: ANA_ID,
      body: "[Kelvo FiveM Invite] Kelvo Friends | 100.64.0.7:30120",
    });
    expect(parseFiveMInvite((sent[0]?.body as { body: string }).body)).toEqual({ name: "Kelvo Friends", address: "100.64.0.7:30120" });
    // The panel stays for the next friend.
    expect(screen.getByRole("dialog", { name: "Invite friends" })).toBeTruthy();
  });

  it("invites to a saved server by its name and join link, and keeps the friend's button disabled while that invite is sent", async () => {
    const sent: RecordedRequest[] = [];
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => (release = resolve));
    backend = friendsBackend(sent);
    backend.on("POST", "/rest/v1/social_messages", async (req) => {
      sent.push(req);
      await held;
      return { status: 201 };
    });
    // After the backend's set-up, which starts from empty storage.
    localStorage.setItem(SAVED_SERVERS_KEY, JSON.stringify([{ id: "s1", name: "City | Night RP", address: "cfx.re/join/abcd12" }]));
    await mountRunning(ANA);
    fireEvent.click(screen.getByRole("tab", { name: "Paid" }));
    fireEvent.click(within(screen.getByTestId("fm-server-City | Night RP")).getByRole("button", { name: "Invite" }));
    const cat = await screen.findByRole("listitem", { name: "Cat" });
    const button = within(cat).getByRole("button", { name: "Invite" }) as HTMLButtonElement;
    fireEvent.click(button);
    await waitFor(() => expect(sent).toHaveLength(1));
    expect(button.disabled).toBe(true);
    expect((within(screen.getByRole("listitem", { name: "Ben" })).getByRole("button", { name: "Invite" }) as HTMLButtonElement).disabled).toBe(false);
    release();
    await waitFor(() => expect(toast("Invite sent")?.message).toBe("Cat"));
    expect(button.disabled).toBe(false);
    const body = (sent[0]?.body as { body: string }).body;
    expect(parseFiveMInvite(body)).toEqual({ name: "City | Night RP", address: "cfx.re/join/abcd12" });
  });

  it.each([
    ["a failed send", { lanAddress: "192.168.1.20:30120" }, () => ({ status: 403, body: { message: "You are not friends." } }), "You are not friends.", 1],
    ["a live server without any address", { lanAddress: null }, undefined, INVITE_NOT_JOINABLE, 0],
  ])("reports %s as a failed invite", async (_case, running, answer, message, posts) => {
    const sent: RecordedRequest[] = [];
    backend = friendsBackend(sent, answer);
    await mountRunning(ANA, running);
    fireEvent.click(screen.getByRole("button", { name: "Invite friends" }));
    const ben = await screen.findByRole("listitem", { name: "Ben" });
    fireEvent.click(within(ben).getByRole("button", { name: "Invite" }));
    await waitFor(() => expect(toast("Invite failed")).toBeTruthy());
    expect(toast("Invite failed")?.message).toContain(message);
    expect(toast("Invite sent")).toBeUndefined();
    expect(sent).toHaveLength(posts);
  });

  it("says when there are no friends, and reports a friend list that cannot be read", async () => {
    backend = friendsBackend([]);
    backend.on("GET", "/rest/v1/friendships", () => ({ body: [] }));
    await mountRunning(ANA);
    fireEvent.click(screen.getByRole("button", { name: "Invite friends" }));
    await screen.findByText("No friends found.");
    fireEvent.click(screen.getByRole("button", { name: "Close invite panel" }));
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Invite friends" })).toBeNull());

    backend.on("GET", "/rest/v1/friendships", () => ({ status: 500, body: { message: "The friends table is offline." } }));
    fireEvent.click(screen.getByRole("button", { name: "Invite friends" }));
    await waitFor(() => expect(toast("Friends unavailable")?.message).toContain("The friends table is offline."));
  });

  it("closes on a press on its backdrop and on Escape, not on a press inside", async () => {
    backend = friendsBackend([]);
    await mountRunning(ANA);
    fireEvent.click(screen.getByRole("button", { name: "Invite friends" }));
    const panel = await screen.findByRole("dialog", { name: "Invite friends" });
    await within(panel).findByRole("listitem", { name: "Ben" });
    fireEvent.mouseDown(panel);
    expect(screen.getByRole("dialog", { name: "Invite friends" })).toBeTruthy();
    fireEvent.mouseDown(panel.parentElement!);
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Invite friends" })).toBeNull());

    fireEvent.click(screen.getByRole("button", { name: "Invite friends" }));
    await screen.findByRole("dialog", { name: "Invite friends" });
    fireEvent.keyDown(window, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Invite friends" })).toBeNull());
  });

  it("opens the account dialog instead when no Kelvo account is signed in", async () => {
    backend = friendsBackend([]);
    await mountRunning(null);
    fireEvent.click(screen.getByRole("button", { name: "Invite friends" }));
    await waitFor(() => expect(store?.modal).toBe("kelvo-account"));
    expect(screen.queryByRole("dialog", { name: "Invite friends" })).toBeNull();
    expect(backend.calls("GET", "/rest/v1/friendships")).toHaveLength(0);
  });
});
