// @vitest-environment jsdom
import { act, cleanup, fireEvent, render as renderBare, screen } from "@testing-library/react";
import type { ReactElement } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { installMockBridge, type MockBridge, removeBridge } from "../foundation/mockBridge";
import { getSettingsStore, resetSettingsStoreForTests } from "../settings/settings";
import { AppStoreProvider } from "./AppStore";
import { resolveRoute } from "./routes";
import { PRESENCE_OFF_TEXT, SettingsPage } from "./SettingsPage";

let bridge: MockBridge;

// The page's launcher section opens the update log through the store.
const render = (ui: ReactElement) => renderBare(ui, { wrapper: AppStoreProvider });

async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

beforeEach(() => {
  localStorage.clear();
  resetSettingsStoreForTests();
  bridge = installMockBridge().answer("get_discord_presence_status", {
    state: "connected",
    message: "Discord is showing your Kelvo activity.",
  });
});

afterEach(() => {
  cleanup();
  removeBridge();
});

const row = (title: string) => screen.getByText(title).closest("li") as HTMLElement;

describe("the settings page's Discord group", () => {
  it("shows the service's message while presence is on and the fixed text while it is off", async () => {
    render(<SettingsPage game="minecraft" />);
    expect(row("Discord Rich Presence").textContent).toContain("Checking Discord connection\u2026");
    await settle();
    expect(row("Discord Rich Presence").textContent).toContain("Discord is showing your Kelvo activity.");

    const presence = screen.getByRole("switch", { name: "Discord Rich Presence" });
    expect(presence.getAttribute("aria-checked")).toBe("true");
    expect(presence.textContent).toBe("ON");
    fireEvent.click(presence);
    await settle();
    expect(getSettingsStore().read().discordPresence).toBe(false);
    expect(presence.getAttribute("aria-checked")).toBe("false");
    expect(presence.textContent).toBe("OFF");
    expect(row("Discord Rich Presence").textContent).toContain(PRESENCE_OFF_TEXT);
    // The reader keeps polling while it is off.
    expect(bridge.calls("get_discord_presence_status").length).toBeGreaterThanOrEqual(2);
  });

  it("saves the modpack-name switch under its own accessible name", () => {
    render(<SettingsPage game="lethal-company" />);
    const share = screen.getByRole("switch", { name: "Show Minecraft modpack name on Discord" });
    expect(share.getAttribute("aria-checked")).toBe("false");
    fireEvent.click(share);
    expect(getSettingsStore().read().discordShareModpackName).toBe(true);
    expect(screen.getByText("Configure launcher updates, activity, and interface.")).toBeTruthy();
  });

  it("says where presence works when the page is not in the desktop app", async () => {
    removeBridge();
    render(<SettingsPage game="btd6" />);
    await settle();
    expect(row("Discord Rich Presence").textContent).toContain("Available in the installed Windows launcher.");
    expect(screen.getByText("Configure the launcher and review Bloons TD 6 community mods.")).toBeTruthy();
  });

  it("is every game's settings page", () => {
    for (const game of ["minecraft", "peak", "sprocket"] as const) {
      const { Component } = resolveRoute(game, "settings");
      expect(Component).not.toBeNull();
      const view = render(Component ? <Component /> : <div />);
      expect(view.getByRole("heading", { name: "Settings", level: 1 })).toBeTruthy();
      view.unmount();
    }
  });
});
