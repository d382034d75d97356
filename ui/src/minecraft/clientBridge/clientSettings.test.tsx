// @vitest-environment jsdom
// The settings page's Kelvo Client group against the mock bridge: the
// switches load from the back end, each one saves the whole set, saves go
// out one after the other, and a refused save puts the switch back.
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import "../register";
import { installMockBridge, type MockBridge, removeBridge } from "../../foundation/mockBridge";
import { replyLast, settle } from "../../foundation/pageTestKit";
import { type AppStore, AppStoreProvider, useAppStore } from "../../shell/AppStore";
import { SettingsPage } from "../../shell/SettingsPage";
import { ALL_OFF, CLIENT_SETTINGS_NATIVE_ONLY, readClientSettings } from "./clientSettings";

let bridge: MockBridge;
let store: AppStore | null = null;

function Probe() {
  store = useAppStore();
  return null;
}

beforeEach(() => {
  localStorage.clear();
  bridge = installMockBridge();
  bridge.answer("plugin:event|unlisten", null);
});

afterEach(() => {
  cleanup();
  removeBridge();
  store = null;
});

const switchOf = (name: string) => screen.getByRole("switch", { name });

async function openSettings() {
  render(
    <AppStoreProvider>
      <SettingsPage game="minecraft" />
      <Probe />
    </AppStoreProvider>,
  );
  await settle();
}

describe("the Kelvo Client group", () => {
  it("shows the stored switches once loaded and saves the whole set on each change, in order", async () => {
    await openSettings();
    expect(bridge.lastCall("get_kelvo_client_settings").args).toEqual({ instanceId: "kelvo-1-20-1" });
    expect(switchOf("Zoom")).toHaveProperty("disabled", true);
    await replyLast(bridge, "get_kelvo_client_settings", true, { ...ALL_OFF, minimap: true });
    expect(switchOf("Minimap").getAttribute("aria-checked")).toBe("true");
    expect(switchOf("Zoom")).toHaveProperty("disabled", false);

    act(() => switchOf("Zoom").click());
    act(() => switchOf("Clock").click());
    await settle();
    // The second save waits for the first one's answer.
    const saves = () => bridge.calls("set_kelvo_client_settings");
    expect(saves()).toHaveLength(1);
    expect(saves()[0]!.args).toEqual({ instanceId: "kelvo-1-20-1", settings: { ...ALL_OFF, minimap: true, zoom: true } });
    await replyLast(bridge, "set_kelvo_client_settings", true, null);
    expect(saves()).toHaveLength(2);
    expect(saves()[1]!.args.settings).toEqual({ ...ALL_OFF, minimap: true, zoom: true, clock: true });
  });

  it("puts a switch back and says why when its save is refused", async () => {
    await openSettings();
    await replyLast(bridge, "get_kelvo_client_settings", true, { ...ALL_OFF });
    act(() => switchOf("Dynamic lights").click());
    expect(switchOf("Dynamic lights").getAttribute("aria-checked")).toBe("true");
    await settle();
    await replyLast(bridge, "set_kelvo_client_settings", false, "The Kelvo Client settings could not be saved.");
    expect(switchOf("Dynamic lights").getAttribute("aria-checked")).toBe("false");
    expect(store!.toasts.map((t) => [t.title, t.message])).toContainEqual([
      "Kelvo Client settings not saved",
      "The Kelvo Client settings could not be saved.",
    ]);
  });

  it("says why when the switches cannot be read, and outside the desktop app sends nothing", async () => {
    await openSettings();
    await replyLast(bridge, "get_kelvo_client_settings", false, "The Kelvo Client settings could not be read.");
    expect(screen.getByRole("status").textContent).toBe("The Kelvo Client settings could not be read.");
    expect(switchOf("Zoom")).toHaveProperty("disabled", true);
    cleanup();
    removeBridge();
    await openSettings();
    expect(screen.getByText(CLIENT_SETTINGS_NATIVE_ONLY)).toBeTruthy();
  });

  it("is not part of another game's settings page", async () => {
    render(
      <AppStoreProvider>
        <SettingsPage game="btd6" />
      </AppStoreProvider>,
    );
    await settle();
    expect(screen.queryByText("KELVO CLIENT")).toBeNull();
  });
});

describe("the back end's answer", () => {
  it("counts only true as on", () => {
    expect(readClientSettings({ zoom: true, clock: "true", minimap: 1 })).toEqual({ ...ALL_OFF, zoom: true });
    expect(readClientSettings(null)).toEqual(ALL_OFF);
  });
});
