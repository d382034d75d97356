// @vitest-environment jsdom
// The window's responder of the in-game client bridge against the mock
// bridge: its ready signal across React's double mount, and each forwarded
// request answered with the hosting commands, the library and mocked social
// operations.
import { cleanup, render } from "@testing-library/react";
import { StrictMode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { installMockBridge, type MockBridge, removeBridge } from "../../foundation/mockBridge";
import { emitEvent, settle } from "../../foundation/pageTestKit";
import { type AppStore, AppStoreProvider, useAppStore } from "../../shell/AppStore";
import { MODPACK_LIBRARY_KEY } from "../library/library";
import { libraryEntry } from "../testData";
import { ClientBridgeResponder, resetClientBridgeReadyForTests, startClientBridgeResponder } from "./ClientBridgeResponder";
import type { ClientSocialAccount, ClientSocialOperations } from "./socialOperations";
import { provideClientSocialOperations } from "./socialOperations";

let bridge: MockBridge;

beforeEach(() => {
  localStorage.clear();
  resetClientBridgeReadyForTests();
  bridge = installMockBridge();
  bridge.answer("plugin:event|unlisten", null);
  bridge.answer("complete_client_bridge_request", null);
});

afterEach(() => {
  cleanup();
  removeBridge();
  provideClientSocialOperations(null);
});

const readyCalls = () => bridge.calls("client_bridge_ready").map((c) => c.args.ready);
const listensOf = (event: string) => bridge.calls("plugin:event|listen").filter((c) => c.args.event === event);

describe("the responder's ready signal", () => {
  it("is sent once by the second of React's two mounts, after the first one's take-down was answered", async () => {
    bridge.holdListens();
    render(
      <StrictMode>
        <AppStoreProvider>
          <ClientBridgeResponder />
        </AppStoreProvider>
      </StrictMode>,
    );
    await settle();
    const [first, second] = listensOf("kelvo-client-request");
    expect(second).toBeDefined();
    // The first mount's take-down said "not ready" and its listener is not
    // registered yet; the second mount waits for its own registration.
    expect(readyCalls()).toEqual([false]);

    // The first registration completes after its take-down: removed at once,
    // and no "ready" for it.
    bridge.reply(first!.id, true, 501);
    await settle();
    expect(bridge.calls("plugin:event|unlisten").map((c) => c.args)).toContainEqual({
      event: "kelvo-client-request",
      eventId: 501,
    });
    expect(readyCalls()).toEqual([false]);

    // The second registration completes while "false" is still unanswered:
    // "true" waits for it.
    bridge.reply(second!.id, true, 502);
    await settle();
    expect(readyCalls()).toEqual([false]);
    bridge.reply(bridge.lastCall("client_bridge_ready").id, true, null);
    await settle();
    expect(readyCalls()).toEqual([false, true]);
    expect(bridge.calls("plugin:event|unlisten").map((c) => c.args.eventId)).not.toContain(502);
  });

  it("takes both listeners down and says not ready when the responder goes", async () => {
    bridge.answer("client_bridge_ready", null);
    const { unmount } = render(
      <AppStoreProvider>
        <ClientBridgeResponder />
      </AppStoreProvider>,
    );
    await settle();
    expect(readyCalls()).toEqual([true]);
    unmount();
    await settle();
    expect(readyCalls()).toEqual([true, false]);
    const unlistened = bridge.calls("plugin:event|unlisten").map((c) => c.args.event);
    expect(unlistened).toEqual(expect.arrayContaining(["kelvo-client-request", "host-status"]));
  });

  it("sends nothing outside the desktop app", async () => {
    removeBridge();
    const stop = startClientBridgeResponder({
      account: () => ({ kelvoAccount: null, kelvoLoggedIn: false }),
      social: () => null,
      library: () => [],
      openChat: () => undefined,
    });
    stop();
    await settle();
    expect(bridge.sent).toEqual([]);
  });
});

// ---------------------------------------------------------------- requests

const steve: ClientSocialAccount = { username: "Steve" };
let account: { kelvoAccount: ClientSocialAccount | null; kelvoLoggedIn: boolean };
let opened: string[];
let stop: () => void;
let nextId = 0;

function socialOperations(patch: Partial<ClientSocialOperations> = {}): ClientSocialOperations {
  return {
    loadFriendsSnapshot: vi.fn(async () => ({ currentUserId: "u1", friends: [{ name: "Alex" }], requests: [] })),
    loadConversation: vi.fn(async () => [{ id: "m1", body: "hi" }]),
    sendChatMessage: vi.fn(async () => undefined),
    searchPlayers: vi.fn(async () => [{ name: "Alex" }]),
    sendFriendRequest: vi.fn(async () => undefined),
    respondToFriendRequest: vi.fn(async () => undefined),
    cancelFriendRequest: vi.fn(async () => undefined),
    removeFriend: vi.fn(async () => undefined),
    sendScreenshotFile: vi.fn(async () => true),
    sendModpackToFriend: vi.fn(async () => undefined),
    ...patch,
  };
}

/** Forwards requests at once as the back end does; answers what the responder sent back for each. */
async function askAll(...requests: [string, unknown?][]): Promise<unknown[]> {
  const ids = requests.map(([action, payload]) => {
    const id = `req-${++nextId}`;
    emitEvent(bridge, "kelvo-client-request", payload === undefined ? { id, action } : { id, action, payload });
    return id;
  });
  await settle();
  return ids.map((id, i) => {
    const answer = bridge.calls("complete_client_bridge_request").find((c) => c.args.id === id);
    if (!answer) throw new Error(`no answer for ${requests[i]![0]}`);
    return answer.args.response;
  });
}

async function ask(action: string, payload?: unknown): Promise<unknown> {
  const [answer] = await askAll([action, payload]);
  return answer;
}

describe("a forwarded request", () => {
  let social: ClientSocialOperations;

  beforeEach(async () => {
    bridge.answer("client_bridge_ready", null);
    account = { kelvoAccount: steve, kelvoLoggedIn: true };
    opened = [];
    social = socialOperations();
    stop = startClientBridgeResponder({
      account: () => account,
      social: () => social,
      library: () => [libraryEntry("kelvo-1-20-1", { name: "Kelvo 1.20.1", version: "1.20.1" }), libraryEntry("pack-a")],
      openChat: (friendshipId) => opened.push(friendshipId),
    });
    await settle();
  });

  afterEach(() => stop());

  it("of a social action needs a signed-in Kelvo account while the hosting actions do not", async () => {
    account = { kelvoAccount: null, kelvoLoggedIn: false };
    bridge.answer("get_hosted_world_status", null);
    bridge.answer("list_instance_content", []);
    expect(await ask("snapshot")).toEqual({ error: "Sign in to Kelvo in the launcher." });
    account = { kelvoAccount: steve, kelvoLoggedIn: false };
    expect(await ask("messages", { friendshipId: "f1" })).toEqual({ error: "Sign in to Kelvo in the launcher." });
    expect(await ask("hostSnapshot")).toEqual({
      data: { status: null, busy: false, detail: "", error: "", worlds: [] },
    });
  });

  it("runs the social operation and answers its data", async () => {
    expect(await ask("snapshot", null)).toEqual({
      data: { currentUserId: "u1", friends: [{ name: "Alex" }], requests: [], account: { name: "Steve" } },
    });
    expect(await ask("messages", { friendshipId: "f_1-a" })).toEqual({ data: { messages: [{ id: "m1", body: "hi" }] } });
    expect(await ask("send", { friendshipId: "f1", body: " hello " })).toEqual({ data: {} });
    expect(social.sendChatMessage).toHaveBeenLastCalledWith(steve, "f1", " hello ");
    expect(await ask("search", { query: "Alex" })).toEqual({ data: { players: [{ name: "Alex" }] } });
    expect(await ask("request", { name: "Alex" })).toEqual({ data: {} });
    expect(await ask("respond", { requestId: "r1", accept: true })).toEqual({ data: {} });
    expect(social.respondToFriendRequest).toHaveBeenLastCalledWith(steve, "r1", true);
    // Only the boolean true accepts.
    await ask("respond", { requestId: "r1", accept: "true" });
    expect(social.respondToFriendRequest).toHaveBeenLastCalledWith(steve, "r1", false);
    expect(await ask("cancel", { requestId: "r1" })).toEqual({ data: {} });
    expect(await ask("removeFriend", { friendshipId: "f1" })).toEqual({ data: {} });
    expect(await ask("screenshot", { friendshipId: "f1", sourcePath: "/data/shot.png", fileName: "shot.png" })).toEqual({
      data: {},
    });
    expect(social.sendScreenshotFile).toHaveBeenLastCalledWith(steve, "f1", "/data/shot.png");
    expect(await ask("openChat", { friendshipId: "f9" })).toEqual({ data: {} });
    expect(opened).toEqual(["f9"]);
  });

  it("refuses payloads that fail their checks before any operation runs", async () => {
    const refusals: [string, Record<string, unknown>, string][] = [
      ["request", { name: "a".repeat(17) }, "Invalid request."],
      ["search", { query: "a".repeat(33) }, "Invalid request."],
      ["send", { friendshipId: "f1", body: "   " }, "Invalid request."],
      ["send", { friendshipId: "f1", body: "a".repeat(501) }, "Invalid request."],
      ["screenshot", { friendshipId: "f1", sourcePath: "a".repeat(1001) }, "Invalid request."],
      ["messages", { friendshipId: "f 1" }, "Invalid identifier."],
      ["messages", { friendshipId: "f.1" }, "Invalid identifier."],
      ["messages", { friendshipId: "a".repeat(81) }, "Invalid identifier."],
      ["cancel", { requestId: 7 }, "Invalid identifier."],
      ["respond", {}, "Invalid identifier."],
      ["sendModpack", { modpackId: "gone", friendshipId: "f1" }, "This modpack is no longer in your library."],
      ["sendModpack", { modpackId: "pack-a", friendshipId: "f/1" }, "Invalid identifier."],
      ["dance", {}, "Unknown client action."],
    ];
    for (const [action, payload, error] of refusals) expect(await ask(action, payload), action).toEqual({ error });
    expect(social.sendFriendRequest).not.toHaveBeenCalled();
    expect(social.sendChatMessage).not.toHaveBeenCalled();
    expect(social.sendModpackToFriend).not.toHaveBeenCalled();
    expect(await ask("request", { name: "a".repeat(16) })).toEqual({ data: {} });
  });

  it("lists the library with the managed profile and sends one of its entries", async () => {
    expect(await ask("modpacks")).toEqual({
      data: {
        modpacks: [
          { id: "kelvo-1-20-1", name: "Kelvo 1.20.1", version: "1.20.1", loader: "Fabric", status: "ready" },
          { id: "pack-a", name: "Pack pack-a", version: "1.21.1", loader: "Fabric", status: "ready" },
        ],
      },
    });
    expect(await ask("sendModpack", { modpackId: "pack-a", friendshipId: "f1" })).toEqual({ data: {} });
    expect(social.sendModpackToFriend).toHaveBeenLastCalledWith(steve, expect.objectContaining({ id: "pack-a" }), "f1");
  });

  it("answers an operation's failure with its message, and a thrown non-error with the fixed sentence", async () => {
    social = socialOperations({
      loadFriendsSnapshot: async () => {
        throw new Error("Your session ended. Sign in again.");
      },
      searchPlayers: async () => {
        throw "offline";
      },
    });
    expect(await ask("snapshot")).toEqual({ error: "Your session ended. Sign in again." });
    expect(await ask("search", { query: "Alex" })).toEqual({ error: "Socials is unavailable. Try again." });
  });

  it("without the social pages answers that socials are unavailable", async () => {
    social = null as unknown as ClientSocialOperations;
    expect(await ask("snapshot")).toEqual({ error: "Socials is unavailable. Try again." });
  });

  it("of the hosting actions works on the managed profile and guards its start", async () => {
    bridge.answer("get_hosted_world_status", null);
    bridge.answer("list_instance_content", [
      { id: "w1", kind: "worlds", name: "Island", fileName: "Island", version: "", source: "Local", size: "4 MB", enabled: true },
      { id: "m1", kind: "mods", name: "Kelvo", fileName: "kelvo.jar", version: "1", source: "Local", size: "1 MB", enabled: true },
    ]);
    bridge.answer("get_host_server_settings", { port: 25570, maxPlayers: 4, memoryGb: 3, motd: "Hi" });
    expect(await ask("hostSnapshot")).toEqual({
      data: { status: null, busy: false, detail: "", error: "", worlds: [{ name: "Island", fileName: "Island" }] },
    });
    expect(bridge.lastCall("list_instance_content").args).toEqual({ instanceId: "kelvo-1-20-1" });
    expect(await ask("hostSettings", { worldName: "Island" })).toEqual({
      data: { settings: { port: 25570, maxPlayers: 4, memoryGb: 3, motd: "Hi" } },
    });
    for (const worldName of ["", "a/b", "a\\b", "..", "line\nbreak", "x".repeat(181), 5])
      expect(await ask("hostSettings", { worldName }), String(worldName)).toEqual({ error: "Choose a valid world." });
    expect(await ask("hostStart", { worldName: "Island" })).toEqual({ error: "Accept the Minecraft EULA before hosting." });
    expect(await ask("hostSave", { worldName: "Island", settings: null })).toEqual({ error: "Invalid settings." });
    expect(await ask("hostCommand", { command: "say hi\nstop" })).toEqual({ error: "Enter one server command." });

    // Two starts in quick succession: the second is refused while the first
    // prepares in the background.
    const [first, second] = await askAll(
      ["hostStart", { worldName: "Island", acceptedEula: true }],
      ["hostStart", { worldName: "Island", acceptedEula: true }],
    );
    expect(first).toEqual({ data: { accepted: true } });
    expect(second).toEqual({ error: "The host is already preparing." });
    expect(await ask("hostSave", { worldName: "Island", settings: {} })).toEqual({
      error: "Wait for the host to finish preparing.",
    });
    const start = bridge.lastCall("start_hosted_world");
    expect(start.args).toEqual({
      instanceId: "kelvo-1-20-1",
      worldName: "Island",
      gameVersion: "1.20.1",
      loader: "Fabric",
      port: 25570,
      maxPlayers: 4,
      memoryGb: 3,
      acceptedEula: true,
    });
    bridge.reply(start.id, true, { instanceId: "kelvo-1-20-1", running: true });
    await settle();
    expect(await ask("hostSnapshot")).toMatchObject({ data: { busy: false, detail: "Your world is live.", error: "" } });

    // "host-status" of the managed profile moves busy and detail; others are ignored.
    emitEvent(bridge, "host-status", { instanceId: "kelvo-1-20-1", status: "stopping", detail: "Saving the world" });
    emitEvent(bridge, "host-status", { instanceId: "other", status: "stopped", detail: "Other" });
    expect(await ask("hostSnapshot")).toMatchObject({ data: { busy: true, detail: "Saving the world" } });
    emitEvent(bridge, "host-status", { instanceId: "kelvo-1-20-1", status: "stopped", detail: "Stopped" });
    expect(await ask("hostSnapshot")).toMatchObject({ data: { busy: false, detail: "Stopped" } });
  });

  it("of a failed background start shows the failure in the next snapshot", async () => {
    bridge.answer("get_hosted_world_status", null);
    bridge.answer("list_instance_content", []);
    bridge.answer("get_host_server_settings", { port: 25570, maxPlayers: 4, memoryGb: 3 });
    bridge.reject("start_hosted_world", "The server did not start.");
    expect(await ask("hostStart", { worldName: "Island", acceptedEula: true })).toEqual({ data: { accepted: true } });
    await settle();
    expect(await ask("hostSnapshot")).toMatchObject({ data: { busy: false, detail: "", error: "The server did not start." } });
    // A command's refusal is the answer's error, word for word.
    bridge.reject("stop_hosted_world", "No Kelvo Host session is running.");
    expect(await ask("hostStop")).toEqual({ error: "No Kelvo Host session is running." });
    expect(await ask("hostSnapshot")).toMatchObject({ data: { busy: false } });
    bridge.answer("get_hosted_world_status", { instanceId: "kelvo-1-20-1", running: true });
    expect(await ask("hostStart", { worldName: "Island", acceptedEula: true })).toEqual({ data: { accepted: true } });
    await settle();
    expect(await ask("hostSnapshot")).toMatchObject({ data: { error: "Another Kelvo Host is already running." } });
  });

  it("of the console and the tunnel calls their commands", async () => {
    bridge.answer("get_host_console", { lines: [{ id: 1, stream: "server", text: "Done" }], nextCursor: 1, running: true });
    bridge.answer("send_host_console_command", null);
    bridge.answer("open_hosting_tunnel_setup", null);
    expect(await ask("hostConsole")).toEqual({
      data: { lines: [{ id: 1, stream: "server", text: "Done" }], nextCursor: 1, running: true },
    });
    expect(bridge.lastCall("get_host_console").args).toEqual({ instanceId: "kelvo-1-20-1" });
    expect(await ask("hostCommand", { command: "list" })).toEqual({ data: {} });
    expect(bridge.lastCall("send_host_console_command").args).toEqual({ instanceId: "kelvo-1-20-1", command: "list" });
    expect(await ask("hostTunnel")).toEqual({ data: {} });
  });
});

describe("the responder in the window", () => {
  it("reads the store's current values when a request arrives", async () => {
    bridge.answer("client_bridge_ready", null);
    localStorage.setItem(MODPACK_LIBRARY_KEY, JSON.stringify([libraryEntry("pack-a")]));
    let store: AppStore | null = null;
    function Probe() {
      store = useAppStore();
      return null;
    }
    render(
      <AppStoreProvider>
        <ClientBridgeResponder />
        <Probe />
      </AppStoreProvider>,
    );
    await settle();
    // Without the social pages' account members, a social action asks to sign in.
    expect(await ask("modpacks")).toEqual({ error: "Sign in to Kelvo in the launcher." });
    expect(store!.modal).toBeNull();
  });
});
