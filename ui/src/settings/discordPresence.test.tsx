// @vitest-environment jsdom
import { act, cleanup, render, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { installMockBridge, type MockBridge, removeBridge } from "../foundation/mockBridge";
import {
  DiscordPresenceFollower,
  PRESENCE_STATUS_INTERVAL_MS,
  pushDiscordPresenceSettings,
  readDiscordPresenceStatus,
  UNAVAILABLE_STATUS,
  UNSUPPORTED_STATUS,
  useDiscordPresenceStatus,
  WAITING_STATUS,
} from "./discordPresence";
import { getSettingsStore, resetSettingsStoreForTests, SETTINGS_STORAGE_KEY } from "./settings";

const CONNECTED = { state: "connected", message: "Discord is showing your Kelvo activity." };
const DISABLED = { state: "disabled", message: "Discord activity is off." };

let bridge: MockBridge;

async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

function pushes(): unknown[] {
  return bridge.calls("configure_discord_presence").map((m) => m.args);
}

beforeEach(() => {
  localStorage.clear();
  resetSettingsStoreForTests();
  bridge = installMockBridge().answer("configure_discord_presence", null);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  removeBridge();
});

describe("the presence follower", () => {
  it("pushes the default options at start and both options after each change", async () => {
    render(<DiscordPresenceFollower />);
    await settle();
    expect(pushes()).toEqual([{ enabled: true, shareModpackName: false }]);

    act(() => void getSettingsStore().update({ discordShareModpackName: true }));
    await settle();
    act(() => void getSettingsStore().update({ discordPresence: false }));
    await settle();
    // A save that changes neither option pushes nothing.
    act(() => void getSettingsStore().update({ memoryGb: 8 }));
    await settle();
    expect(pushes()).toEqual([
      { enabled: true, shareModpackName: false },
      { enabled: true, shareModpackName: true },
      { enabled: false, shareModpackName: true },
    ]);
  });

  it("pushes what was stored, swallows a failure and pushes again at the next change", async () => {
    localStorage.setItem(SETTINGS_STORAGE_KEY, JSON.stringify({ discordPresence: false, discordShareModpackName: true }));
    resetSettingsStoreForTests();
    bridge.reject("configure_discord_presence", "Discord presence settings are unavailable.");
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    render(<DiscordPresenceFollower />);
    await settle();
    expect(pushes()).toEqual([{ enabled: false, shareModpackName: true }]);
    expect(bridge.calls("configure_discord_presence")).toHaveLength(1); // no retry
    act(() => void getSettingsStore().update({ discordPresence: true }));
    await settle();
    expect(pushes()).toHaveLength(2);
    expect(errors).not.toHaveBeenCalled();
    errors.mockRestore();
  });

  it("pushes nothing outside the desktop app", async () => {
    removeBridge();
    await expect(pushDiscordPresenceSettings(true, false)).resolves.toBeUndefined();
    render(<DiscordPresenceFollower />);
    await settle();
    expect(bridge.sent).toEqual([]);
  });
});

describe("the presence status reader", () => {
  it("waits, then reads at once and every five seconds, and a failed read says the status is unavailable", async () => {
    vi.useFakeTimers();
    bridge.answer("get_discord_presence_status", DISABLED);
    const view = renderHook(() => useDiscordPresenceStatus());
    expect(view.result.current).toEqual(WAITING_STATUS);
    expect(WAITING_STATUS.message).toBe("Checking Discord connection\u2026");
    await settle();
    expect(view.result.current).toEqual(DISABLED);
    expect(bridge.calls("get_discord_presence_status")).toHaveLength(1);

    bridge.answer("get_discord_presence_status", CONNECTED);
    await act(async () => void vi.advanceTimersByTime(PRESENCE_STATUS_INTERVAL_MS - 1));
    expect(bridge.calls("get_discord_presence_status")).toHaveLength(1);
    await act(async () => void vi.advanceTimersByTime(1));
    await settle();
    expect(view.result.current).toEqual(CONNECTED);

    bridge.reject("get_discord_presence_status", "Discord presence status is unavailable.");
    await act(async () => void vi.advanceTimersByTime(PRESENCE_STATUS_INTERVAL_MS));
    await settle();
    expect(view.result.current).toEqual(UNAVAILABLE_STATUS);
    // It keeps trying.
    bridge.answer("get_discord_presence_status", CONNECTED);
    await act(async () => void vi.advanceTimersByTime(PRESENCE_STATUS_INTERVAL_MS));
    await settle();
    expect(view.result.current).toEqual(CONNECTED);
  });

  it("starts the reading over when an option changes, keeps the shown status meanwhile and drops the older reading's answers", async () => {
    vi.useFakeTimers();
    const held = installMockBridge(); // every answer by hand
    const reads = () => held.calls("get_discord_presence_status");
    const view = renderHook(() => useDiscordPresenceStatus());
    await settle();
    act(() => held.reply(reads()[0]!.id, true, CONNECTED));
    await settle();
    await act(async () => void vi.advanceTimersByTime(PRESENCE_STATUS_INTERVAL_MS));
    expect(reads()).toHaveLength(2); // still unanswered

    act(() => void getSettingsStore().update({ discordPresence: false }));
    await settle();
    expect(reads()).toHaveLength(3); // at once after the change
    expect(view.result.current).toEqual(CONNECTED);
    act(() => held.reply(reads()[1]!.id, true, { state: "reconnecting", message: "old" }));
    await settle();
    expect(view.result.current).toEqual(CONNECTED);

    // The interval counts from the change.
    await act(async () => void vi.advanceTimersByTime(PRESENCE_STATUS_INTERVAL_MS - 1));
    expect(reads()).toHaveLength(3);
    await act(async () => void vi.advanceTimersByTime(1));
    expect(reads()).toHaveLength(4);
    // Not serialised: the later answer overwrites the earlier one.
    act(() => held.reply(reads()[3]!.id, true, DISABLED));
    await settle();
    act(() => held.reply(reads()[2]!.id, true, CONNECTED));
    await settle();
    expect(view.result.current).toEqual(CONNECTED);
  });

  it("drops answers that arrive after the page went", async () => {
    const held = bridge;
    const view = renderHook(() => useDiscordPresenceStatus());
    await settle();
    const call = held.calls("get_discord_presence_status")[0]!;
    view.unmount();
    act(() => held.reply(call.id, true, CONNECTED));
    await settle();
    expect(view.result.current).toEqual(WAITING_STATUS);
  });

  it("answers the unsupported record outside the desktop app without calling anything", async () => {
    removeBridge();
    await expect(readDiscordPresenceStatus()).resolves.toEqual(UNSUPPORTED_STATUS);
    const view = renderHook(() => useDiscordPresenceStatus());
    await settle();
    expect(view.result.current).toEqual({ state: "unsupported", message: "Available in the installed launcher." });
    expect(bridge.sent).toEqual([]);
  });

  it("treats an answer of another shape as a failed read", async () => {
    bridge.answer("get_discord_presence_status", { state: "connected" });
    await expect(readDiscordPresenceStatus()).rejects.toThrow();
  });
});
