// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useSyncExternalStore } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { installMockBridge, type MockBridge, removeBridge } from "../foundation/mockBridge";
import { settle } from "../foundation/pageTestKit";
import { getSettingsStore, resetSettingsStoreForTests } from "../settings/settings";
import { AppStoreProvider } from "./AppStore";
import {
  isAuthorisationFailure,
  type LauncherPresenceBackend,
  parseOnlineCount,
  PRESENCE_CLIENT_ID_KEY,
  PRESENCE_INTERVAL_MS,
  presenceLabel,
  type PresenceSnapshot,
  resetPresenceClientIdForTests,
  setLauncherPresenceBackend,
} from "./launcherPresence";
import { TitleBar } from "./TitleBar";

interface Deferred {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

/** A social backend whose answers the test gives, one heartbeat at a time if it wants. */
class FakePresence implements LauncherPresenceBackend {
  configured = true;
  user: { anonymous: boolean } | null = { anonymous: false };
  sessionError: unknown = null;
  answer: unknown = 3;
  failure: unknown = null;
  manual = false;
  pending: Deferred[] = [];
  heartbeats: { clientId: string; version: string }[] = [];
  leaves: string[] = [];
  accountKey: string | null = "user-1";
  private readonly listeners = new Set<() => void>();

  isConfigured = () => this.configured;
  ready = () => Promise.resolve();
  signedInUser = () => (this.sessionError ? Promise.reject(this.sessionError) : Promise.resolve(this.user));
  heartbeat = (clientId: string, version: string) => {
    this.heartbeats.push({ clientId, version });
    if (this.manual) return new Promise((resolve, reject) => this.pending.push({ resolve, reject }));
    return this.failure ? Promise.reject(this.failure) : Promise.resolve(this.answer);
  };
  leave = (clientId: string) => {
    this.leaves.push(clientId);
    return Promise.reject(new Error("a failed leave is ignored"));
  };
  useAccountKey = () => useFakeAccountKey(this);
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
  switchAccount(key: string | null): void {
    this.accountKey = key;
    for (const l of this.listeners) l();
  }
}

function useFakeAccountKey(fake: FakePresence): string | null {
  return useSyncExternalStore(
    (l) => fake.subscribe(l),
    () => fake.accountKey,
  );
}

let bridge: MockBridge;
let fake: FakePresence;
let online = true;

beforeEach(() => {
  localStorage.clear();
  resetSettingsStoreForTests();
  resetPresenceClientIdForTests();
  bridge = installMockBridge();
  fake = new FakePresence();
  setLauncherPresenceBackend(fake);
  online = true;
  Object.defineProperty(navigator, "onLine", { configurable: true, get: () => online });
});

afterEach(() => {
  cleanup();
  removeBridge();
  setLauncherPresenceBackend(null);
  vi.useRealTimers();
});

const renderBar = () =>
  render(
    <AppStoreProvider>
      <TitleBar />
    </AppStoreProvider>,
  );

const presenceButton = () => document.querySelector(".titlebar-presence-button") as HTMLButtonElement;
const label = () => presenceButton().querySelector(".presence-label")?.textContent;

describe("the online count and the labels", () => {
  it("takes a non-negative safe whole number, as a number or a text of digits", () => {
    const cases: [unknown, number | null][] = [
      [1, 1],
      ["1", 1],
      [0, 0],
      ["0", 0],
      [-1, null],
      [1.5, null],
      ["1.5", null],
      ["-1", null],
      [" 1", null],
      ["", null],
      [2 ** 53, null],
      [String(2 ** 53), null],
      [Number.NaN, null],
      [null, null],
      [{ count: 1 }, null],
    ];
    for (const [value, expected] of cases) expect(parseOnlineCount(value), String(value)).toBe(expected);
  });

  it("counts the codes 42501 and PGRST301 and the statuses 401 and 403 as a refused sign-in", () => {
    for (const refused of [{ code: "42501" }, { code: "PGRST301" }, { status: 401 }, { status: 403 }])
      expect(isAuthorisationFailure(refused)).toBe(true);
    for (const other of [{ code: "22023" }, { status: 500 }, new Error("42501"), "PGRST301", null])
      expect(isAuthorisationFailure(other)).toBe(false);
  });

  it("labels each status", () => {
    const snap = (status: PresenceSnapshot["status"], message = "", onlineCount: number | null = null) => ({
      status,
      message,
      onlineCount,
      updatedAt: null,
    });
    const format = (n: number) => n.toLocaleString("en-US");
    expect(presenceLabel(snap("online", "", 1), format)).toBe("1 player online now");
    expect(presenceLabel(snap("online", "", 0), format)).toBe("0 players online now");
    expect(presenceLabel(snap("online", "", 12345), format)).toBe("12,345 players online now");
    expect(presenceLabel(snap("connecting"))).toBe("Checking launcher network...");
    expect(presenceLabel(snap("auth_required"))).toBe("Sign in for online presence");
    expect(presenceLabel(snap("unconfigured"))).toBe("Presence setup required");
    expect(presenceLabel(snap("offline", "Online presence is disabled in Settings."))).toBe("Online presence disabled");
    expect(presenceLabel(snap("offline", "This device is offline."))).toBe("Device offline");
    expect(presenceLabel(snap("error"))).toBe("Launcher network unavailable");
  });
});

describe("launcher presence in the title bar", () => {
  it.each([
    ["1", "1 player online now"],
    [0, "0 players online now"],
    [-1, "Launcher network unavailable"],
    [1.5, "Launcher network unavailable"],
  ])("a heartbeat answering %j reads %s", async (answer, text) => {
    fake.answer = answer;
    renderBar();
    expect(label()).toBe("Checking launcher network...");
    await settle();
    expect(label()).toBe(text);
    expect(fake.heartbeats).toHaveLength(1);
  });

  it("sends this installation's lasting id and the UI's version, and opens the network panel", async () => {
    fake.answer = 7;
    renderBar();
    await settle();
    const id = localStorage.getItem(PRESENCE_CLIENT_ID_KEY);
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(fake.heartbeats).toEqual([{ clientId: id, version: "0.9.0" }]);
    fireEvent.click(presenceButton());
    const panel = screen.getByRole("dialog", { name: "Launcher network" });
    expect(panel.querySelector(".presence-count")?.textContent).toBe("7");
    expect(panel.querySelector(".presence-message")?.textContent).toBe("Launchers online now");
    fireEvent.click(screen.getByRole("button", { name: "Refresh network status" }));
    await settle();
    expect(fake.heartbeats.map((h) => h.clientId)).toEqual([id, id]);
    cleanup();
    // Leaving when the bar goes uses the same id.
    await settle();
    expect(fake.leaves).toEqual([id]);
  });

  it("with online presence off sends no heartbeat, and switching it off leaves", async () => {
    renderBar();
    await settle();
    expect(fake.heartbeats).toHaveLength(1);
    act(() => void getSettingsStore().update({ onlinePresence: false }));
    await settle();
    expect(label()).toBe("Online presence disabled");
    expect(fake.leaves).toHaveLength(1);
    expect(fake.heartbeats).toHaveLength(1);
    fireEvent.click(presenceButton());
    expect(screen.getByRole("dialog", { name: "Launcher network" }).textContent).toContain(
      "Online presence is disabled in Settings.",
    );
    act(() => void getSettingsStore().update({ onlinePresence: true }));
    await settle();
    expect(fake.heartbeats).toHaveLength(2);
    expect(label()).toBe("3 players online now");
  });

  it("never starts when the setting was off already", async () => {
    getSettingsStore().update({ onlinePresence: false });
    vi.useFakeTimers();
    renderBar();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(PRESENCE_INTERVAL_MS * 3);
    });
    expect(label()).toBe("Online presence disabled");
    expect(fake.heartbeats).toHaveLength(0);
    expect(fake.leaves).toHaveLength(0);
  });

  it.each([
    ["no one is signed in", () => void (fake.user = null)],
    ["only an anonymous user", () => void (fake.user = { anonymous: true })],
    ["the session is refused", () => void (fake.sessionError = { status: 401, message: "JWT expired" })],
    ["the heartbeat is refused", () => void (fake.failure = { code: "42501", message: "permission denied" })],
  ])("asks to sign in when %s", async (_, arrange) => {
    arrange();
    renderBar();
    await settle();
    expect(label()).toBe("Sign in for online presence");
    fireEvent.click(presenceButton());
    expect(screen.getByRole("dialog", { name: "Launcher network" }).textContent).toContain(
      "Sign in to Kelvo with your password and email code to connect live launcher presence.",
    );
    cleanup();
    await settle();
    // Nobody to take out of the count.
    expect(fake.leaves.length).toBe(fake.user && !fake.user.anonymous && !fake.sessionError ? 1 : 0);
  });

  it("other failures read as an unreachable network", async () => {
    fake.failure = { code: "PGRST202", message: "function not found", status: 404 };
    renderBar();
    await settle();
    expect(label()).toBe("Launcher network unavailable");
    fireEvent.click(presenceButton());
    expect(screen.getByRole("dialog", { name: "Launcher network" }).textContent).toContain(
      "Live launcher presence could not be reached. Please try again.",
    );
  });

  it("says the device is offline and refreshes as soon as the network returns", async () => {
    online = false;
    renderBar();
    await settle();
    expect(label()).toBe("Device offline");
    expect(fake.heartbeats).toHaveLength(0);
    online = true;
    act(() => void window.dispatchEvent(new Event("online")));
    await settle();
    expect(label()).toBe("3 players online now");
    expect(fake.heartbeats).toHaveLength(1);
  });

  it("beats every 30 seconds and again when the social account changes", async () => {
    vi.useFakeTimers();
    renderBar();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(fake.heartbeats).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(PRESENCE_INTERVAL_MS - 1);
    });
    expect(fake.heartbeats).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(fake.heartbeats).toHaveLength(2);
    act(() => fake.switchAccount("user-2"));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(fake.heartbeats).toHaveLength(3);
  });

  it("keeps only the newest of overlapping refreshes", async () => {
    fake.manual = true;
    renderBar();
    await settle();
    fireEvent.click(presenceButton());
    const refreshButton = screen.getByRole("button", { name: "Refresh network status" }) as HTMLButtonElement;
    // The first heartbeat is still out: the button waits.
    expect(refreshButton.disabled).toBe(true);
    act(() => fake.switchAccount("user-2"));
    await settle();
    expect(fake.pending).toHaveLength(2);
    const [older, newer] = fake.pending;
    newer?.resolve(5);
    await settle();
    expect(label()).toBe("5 players online now");
    expect(refreshButton.disabled).toBe(false);
    older?.resolve(99);
    await settle();
    expect(label()).toBe("5 players online now");
  });

  it("without a social backend asks for setup and offers no refresh", async () => {
    setLauncherPresenceBackend(null);
    renderBar();
    await settle();
    expect(label()).toBe("Presence setup required");
    fireEvent.click(presenceButton());
    const panel = screen.getByRole("dialog", { name: "Launcher network" });
    expect(panel.querySelector(".presence-count")?.textContent).toBe("—");
    expect(panel.textContent).toContain("Presence service is not configured.");
    expect((screen.getByRole("button", { name: "Refresh network status" }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("the title bar's panels and window moves", () => {
  it("opens one panel at a time and closes a panel on its own button", async () => {
    renderBar();
    await settle();
    const open = () => screen.queryAllByRole("dialog").map((d) => d.getAttribute("aria-label"));
    fireEvent.click(screen.getByRole("button", { name: "Notifications" }));
    expect(open()).toEqual(["Notifications"]);
    fireEvent.click(screen.getByRole("button", { name: "Downloads" }));
    expect(open()).toEqual(["Downloads"]);
    fireEvent.click(presenceButton());
    expect(open()).toEqual(["Launcher network"]);
    fireEvent.click(presenceButton());
    expect(open()).toEqual([]);
  });

  it("a double click on the players-online button does not maximise; one on the bar does", async () => {
    renderBar();
    await settle();
    fireEvent.mouseDown(presenceButton(), { button: 0, detail: 1 });
    fireEvent.mouseDown(presenceButton(), { button: 0, detail: 2 });
    await settle();
    expect(bridge.calls("plugin:window|start_dragging")).toHaveLength(0);
    expect(bridge.calls("plugin:window|toggle_maximize")).toHaveLength(0);
    const spacer = document.querySelector(".titlebar-spacer") as HTMLElement;
    fireEvent.mouseDown(spacer, { button: 0, detail: 1 });
    fireEvent.mouseDown(spacer, { button: 0, detail: 2 });
    await settle();
    expect(bridge.calls("plugin:window|start_dragging")).toHaveLength(1);
    expect(bridge.calls("plugin:window|toggle_maximize")).toHaveLength(1);
  });
});
