// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";

import {
  DEFAULT_SETTINGS,
  SETTINGS_STORAGE_KEY,
  SettingsStore,
  normalizeSettings,
  parseStoredSettings,
} from "./settings";

describe("reading stored settings", () => {
  it.each([
    ["missing key", null],
    ["text that is not JSON", "{not json"],
    ["a JSON list", "[1,2]"],
    ["a JSON text", '"hello"'],
    ["JSON null", "null"],
    ["a number", "7"],
  ])("%s gives the whole default record", (_label, text) => {
    expect(parseStoredSettings(text)).toEqual(DEFAULT_SETTINGS);
  });

  it.each([
    [30, 24],
    [1.4, 2],
    ["8", 8],
    [undefined, 6],
    [null, 6],
    ["", 6],
    ["eight", 6],
    [Number.POSITIVE_INFINITY, 6],
    [true, 6],
    [12.5, 13],
    [-3, 2],
  ])("memoryGb stored as %j reads as %d", (stored, expected) => {
    expect(normalizeSettings({ memoryGb: stored }).memoryGb).toBe(expected);
  });

  it("takes the loose switches as stored but the Discord and sync switches only as booleans", () => {
    const read = normalizeSettings({
      reducedMotion: 0,
      activityNotifications: false,
      onlinePresence: null,
      discordPresence: "false",
      discordShareModpackName: true,
      syncMinecraftSettings: 1,
    });
    expect(read.reducedMotion).toBe(0); // kept as stored, counts as off
    expect(Boolean(read.reducedMotion)).toBe(false);
    expect(read.activityNotifications).toBe(false);
    expect(read.onlinePresence).toBe(true);
    expect(read.discordPresence).toBe(true);
    expect(read.discordShareModpackName).toBe(true);
    expect(read.syncMinecraftSettings).toBe(true);
  });

  it("drops keys it does not know", () => {
    expect(normalizeSettings({ theme: "light" })).toEqual(DEFAULT_SETTINGS);
  });
});

describe("SettingsStore", () => {
  beforeEach(() => {
    localStorage.clear();
    document.documentElement.removeAttribute("data-kelvo-motion");
  });

  it("sets the motion attribute on load and before subscribers run", () => {
    localStorage.setItem(SETTINGS_STORAGE_KEY, JSON.stringify({ reducedMotion: true }));
    const store = new SettingsStore(localStorage);
    expect(document.documentElement.getAttribute("data-kelvo-motion")).toBe("reduced");

    const seen: Array<string | null> = [];
    store.subscribe(() => seen.push(document.documentElement.getAttribute("data-kelvo-motion")));
    store.update({ reducedMotion: false });
    expect(seen).toEqual(["full"]);
  });

  it("normalises and saves the whole record on update, and resetAll restores the defaults", () => {
    localStorage.setItem(SETTINGS_STORAGE_KEY, "garbage");
    const store = new SettingsStore(localStorage);
    expect(store.read()).toEqual(DEFAULT_SETTINGS);

    store.update({ memoryGb: 99, discordPresence: false });
    const saved = JSON.parse(localStorage.getItem(SETTINGS_STORAGE_KEY) ?? "null");
    expect(saved).toEqual({ ...DEFAULT_SETTINGS, memoryGb: 24, discordPresence: false });
    expect(new SettingsStore(localStorage).read().memoryGb).toBe(24);

    store.resetAll();
    expect(JSON.parse(localStorage.getItem(SETTINGS_STORAGE_KEY) ?? "null")).toEqual(DEFAULT_SETTINGS);
  });

  it("stops calling a listener once it unsubscribed", () => {
    const store = new SettingsStore(localStorage);
    const listener = vi.fn();
    const unsubscribe = store.subscribe(listener);
    store.update({ onlinePresence: false });
    unsubscribe();
    store.update({ onlinePresence: true });
    expect(listener).toHaveBeenCalledTimes(1);
    expect(listener.mock.calls[0]?.[0].onlinePresence).toBe(false);
  });
});
