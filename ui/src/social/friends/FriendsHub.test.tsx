// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { type MockBridge, removeBridge } from "../../foundation/mockBridge";
import { resetSettingsStoreForTests } from "../../settings/settings";
import { type AppStore, AppStoreProvider, type StoreSlice, useAppStore } from "../../shell/AppStore";
import { resetSocialCaches } from "../client";
import type { KelvoAccount } from "../client";
import type { TestBackend } from "../client/testBackend";
import { setChatModpackSource, type ChatModpackRecord } from "../chat/modpackSource";
import { ANA, ANA_ID, BEN_ID, CAT_ID, desktopBridge, endBackend, profileRow, signedInBackend } from "../socialTestKit";
import { FriendsHub } from "./FriendsHub";

let backend: TestBackend;
let bridge: MockBridge | null = null;
let store: AppStore | null = null;

const now = () => new Date().toISOString();

function Probe() {
  store = useAppStore();
  return null;
}

function renderHub(account: KelvoAccount | null = ANA) {
  const slice: StoreSlice = () => ({ kelvoAccount: account }) as Partial<AppStore>;
  return render(
    <AppStoreProvider slices={[slice]}>
      <Probe />
      <FriendsHub headingId="hub-heading" close={() => undefined} />
    </AppStoreProvider>,
  );
}

function friendsBackend(): TestBackend {
  const b = signedInBackend([profileRow(BEN_ID, "Ben", now()), profileRow(CAT_ID, "Cat")]);
  let friendships = [{ id: "f1", member_a: ANA_ID, member_b: BEN_ID, created_at: "2026-01-01T00:00:00Z" }];
  let requests = [{ id: "r1", sender_id: CAT_ID, receiver_id: ANA_ID, created_at: "2026-01-02T00:00:00Z" }];
  b.on("GET", "/rest/v1/friendships", () => ({ body: friendships }))
    .on("GET", "/rest/v1/friend_requests", () => ({ body: requests }))
    .on("GET", "/rest/v1/social_messages", () => ({
      body: [
        {
          id: "m2",
          friendship_id: "f1",
          sender_id: BEN_ID,
          body: "[Kelvo FiveM Invite] Ben's RP | play.example.net:30120",
          attachment_kind: null,
          attachment_path: null,
          attachment_name: null,
          attachment_mime: null,
          attachment_size: null,
          created_at: "2026-01-01T10:01:00Z",
        },
        {
          id: "m1",
          friendship_id: "f1",
          sender_id: BEN_ID,
          body: "<img src=x onerror=alert(1)>",
          attachment_kind: null,
          attachment_path: null,
          attachment_name: null,
          attachment_mime: null,
          attachment_size: null,
          created_at: "2026-01-01T10:00:00Z",
        },
      ],
    }))
    .on("POST", "/rest/v1/rpc/social_respond_friend_request", () => {
      friendships = [...friendships, { id: "f2", member_a: ANA_ID, member_b: CAT_ID, created_at: now() }];
      requests = [];
      return { body: null };
    });
  return b;
}

beforeEach(() => {
  // The hub's pixel background draws on a canvas jsdom does not have.
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
  resetSocialCaches();
  resetSettingsStoreForTests();
  setChatModpackSource({ list: () => [], subscribe: () => () => undefined, addInstalled: () => undefined });
});

afterEach(() => {
  cleanup();
  removeBridge();
  bridge = null;
  store = null;
  endBackend();
});

describe("the friends hub", () => {
  it("asks to sign in without a Kelvo account", () => {
    signedInBackend();
    renderHub(null);
    expect(screen.getByRole("heading", { name: "Kelvo Social" })).toBeTruthy();
    expect(screen.getByText("Sign in to Kelvo before using friends and chat.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Sign in to Kelvo" }));
    expect(store?.modal).toBe("kelvo-auth");
  });

  it("lists friends, shows another player's text as text and an invite as a card, and accepts a request into Friends", async () => {
    backend = friendsBackend();
    bridge = desktopBridge();
    renderHub();
    await screen.findByRole("button", { name: "View Ben's profile" });
    // The first friend's conversation opens by itself.
    const conversation = await screen.findByRole("list", { name: "Conversation with Ben" });
    await within(conversation).findByText("<img src=x onerror=alert(1)>");
    expect(conversation.querySelector("img")).toBeNull();
    expect(within(conversation).getByText("Ben's RP")).toBeTruthy();
    expect(within(conversation).getByRole("button", { name: "Join server" })).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Requests" }));
    const entry = await screen.findByRole("listitem", { name: "Cat" });
    expect(within(entry).getByText("Wants to be your friend")).toBeTruthy();
    fireEvent.click(within(entry).getByRole("button", { name: "Accept" }));
    await waitFor(() => expect(store?.toasts.map((t) => t.title)).toContain("Friend added"));
    expect(backend.calls("POST", "/rest/v1/rpc/social_respond_friend_request")[0]?.body).toEqual({ p_request_id: "r1", p_accept: true });
    await screen.findByRole("button", { name: "View Cat's profile" });
  });

  it("searches 280 ms after the second character, and a result with a pending request cannot be added again", async () => {
    backend = friendsBackend();
    backend.on("POST", "/rest/v1/rpc/social_search_players", () => ({ body: [profileRow(CAT_ID, "Cat"), profileRow(BEN_ID, "Ben")] }));
    bridge = desktopBridge();
    renderHub();
    await screen.findByRole("button", { name: "View Ben's profile" });
    fireEvent.click(screen.getByRole("button", { name: "Add player" }));
    const field = await screen.findByRole("textbox", { name: "Kelvo name" });
    fireEvent.change(field, { target: { value: "C" } });
    expect(screen.getByText("Enter at least two characters of their Kelvo name.")).toBeTruthy();
    fireEvent.change(field, { target: { value: "C-a" } });
    expect((field as HTMLInputElement).value).toBe("Ca");
    await act(async () => {
      await new Promise((r) => setTimeout(r, 100));
    });
    expect(backend.calls("POST", "/rest/v1/rpc/social_search_players")).toHaveLength(0);
    const cat = await screen.findByRole("listitem", { name: "Cat" });
    expect(backend.calls("POST", "/rest/v1/rpc/social_search_players").map((r) => r.body)).toEqual([{ p_query: "Ca" }]);
    expect((within(cat).getByRole("button", { name: "Pending" }) as HTMLButtonElement).disabled).toBe(true);
    const ben = screen.getByRole("listitem", { name: "Ben" });
    expect((within(ben).getByRole("button", { name: "Friends" }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("a failure in the conversation", () => {
  it("stays on screen after a second and after the hub renders again, until the player dismisses it", async () => {
    backend = friendsBackend();
    backend.on("POST", "/rest/v1/social_messages", () => ({ status: 400, body: { message: "The message could not be stored." } }));
    bridge = desktopBridge();
    const view = renderHub();
    const conversation = await screen.findByRole("list", { name: "Conversation with Ben" });
    await within(conversation).findByText("Ben's RP");
    fireEvent.change(screen.getByRole("textbox", { name: "Chat message" }), { target: { value: "hello" } });
    fireEvent.click(screen.getByRole("button", { name: "Send message" }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain("The message could not be stored.");
    await act(async () => {
      await new Promise((r) => setTimeout(r, 1000));
    });
    expect(screen.getByRole("alert").textContent).toContain("The message could not be stored.");
    // The hub hands the pane its props again; the failure is still the player's to put away.
    view.rerender(
      <AppStoreProvider slices={[() => ({ kelvoAccount: ANA }) as Partial<AppStore>]}>
        <Probe />
        <FriendsHub headingId="hub-heading" close={() => undefined} />
      </AppStoreProvider>,
    );
    await act(async () => {
      await new Promise((r) => setTimeout(r, 300));
    });
    expect(screen.getByRole("alert").textContent).toContain("The message could not be stored.");
    // The text the player typed is kept for another try.
    expect((screen.getByRole("textbox", { name: "Chat message" }) as HTMLInputElement).value).toBe("hello");
    fireEvent.click(screen.getByRole("button", { name: "Dismiss error" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("a modpack in the conversation", () => {
  it("installs with one press under a download entry, adds the record, and then reads Installed", async () => {
    backend = signedInBackend([profileRow(BEN_ID, "Ben", now())]);
    const path = `f1/${BEN_ID}/chat-v2/0b6a-Skyblock.zip`;
    backend
      .on("GET", "/rest/v1/friendships", () => ({ body: [{ id: "f1", member_a: ANA_ID, member_b: BEN_ID, created_at: "2026-01-01T00:00:00Z" }] }))
      .on("GET", "/rest/v1/friend_requests", () => ({ body: [] }))
      .on("GET", "/rest/v1/social_messages", () => ({
        body: [
          {
            id: "m1",
            friendship_id: "f1",
            sender_id: BEN_ID,
            body: null,
            attachment_kind: "modpack",
            attachment_path: path,
            attachment_name: "Skyblock.zip",
            attachment_mime: "application/zip",
            attachment_size: 4096,
            created_at: "2026-01-01T10:00:00Z",
          },
        ],
      }))
      .on("POST", `/storage/v1/object/sign/chat-attachments/${path}`, () => ({
        body: { signedURL: `/object/sign/chat-attachments/${path}?token=t` },
      }));
    let records: ChatModpackRecord[] = [];
    const listeners = new Set<() => void>();
    setChatModpackSource({
      list: () => records,
      subscribe: (fn) => {
        listeners.add(fn);
        return () => listeners.delete(fn);
      },
      addInstalled: (id, summary, attachmentPath) => {
        records = [{ id, name: summary.name, version: summary.gameVersion, loader: summary.loader, status: "ready", chatAttachmentPath: attachmentPath }];
        for (const fn of listeners) fn();
      },
    });
    bridge = desktopBridge()
      .answer("download_chat_modpack_for_import", "/cache/received-1.zip")
      .answer("import_modpack", { name: "Skyblock", version: "1.0", gameVersion: "1.21.1", loader: "Fabric", installedFiles: 12 })
      .answer("remove_cached_chat_attachment", null);
    renderHub();
    const conversation = await screen.findByRole("list", { name: "Conversation with Ben" });
    await within(conversation).findByText("Skyblock");
    expect(within(conversation).getByText("MODPACK")).toBeTruthy();
    fireEvent.click(within(conversation).getByRole("button", { name: "Install" }));
    await within(conversation).findByRole("button", { name: "Installed" });
    const args = bridge.lastCall("import_modpack").args;
    expect(String(args.instanceId)).toMatch(/^chat-pack-[0-9a-f-]{36}$/);
    expect(String(args.downloadId)).toBe(String(args.instanceId).replace("chat-pack-", "chat-modpack-"));
    expect(records[0]).toMatchObject({ id: args.instanceId, name: "Skyblock", chatAttachmentPath: path });
    const download = store?.downloads.find((d) => d.id === args.downloadId);
    expect(download).toMatchObject({ title: "Skyblock.zip", status: "complete", progress: 100, detail: "Added to My Modpacks" });
    expect(store?.toasts.map((t) => [t.title, t.message])).toContainEqual(["Modpack installed", "Skyblock is ready in My Modpacks."]);
    expect((within(conversation).getByRole("button", { name: "Installed" }) as HTMLButtonElement).disabled).toBe(true);
  });
});
