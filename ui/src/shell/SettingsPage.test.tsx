// @vitest-environment jsdom
import { act, cleanup, fireEvent, render as renderBare, screen } from "@testing-library/react";
import type { ReactElement } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { resetHostFactsForTests } from "../foundation/host";
import { installMockBridge, type MockBridge, removeBridge } from "../foundation/mockBridge";
import { replyLast } from "../foundation/pageTestKit";
import { resetInstalledMemoryForTests } from "../kit/ramSafety";
import { DEFAULT_SETTINGS, getSettingsStore, resetSettingsStoreForTests } from "../settings/settings";
import { AppStoreProvider, useToasts } from "./AppStore";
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
  resetInstalledMemoryForTests();
  resetHostFactsForTests();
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
    expect(row("Discord Rich Presence").textContent).toContain("Available in the installed launcher.");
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

// The toasts of the page's store, as text.
function ToastProbe() {
  const toasts = useToasts();
  return (
    <ul data-testid="toasts">
      {toasts.map((t) => (
        <li key={t.id} data-tone={t.tone}>
          {t.title}|{t.message}
        </li>
      ))}
    </ul>
  );
}

function renderPage(game: "minecraft" | "btd6" | "peak") {
  return render(
    <>
      <SettingsPage game={game} />
      <ToastProbe />
    </>,
  );
}

const toastTexts = () => [...screen.getByTestId("toasts").querySelectorAll("li")].map((li) => `${li.dataset.tone}:${li.textContent}`);
const tabNames = () => screen.getAllByRole("tab").map((t) => t.querySelector(".settings-tab-label")?.textContent);
const selectedTab = () => screen.getAllByRole("tab").find((t) => t.getAttribute("aria-selected") === "true")?.textContent;
const switchOf = (name: string) => screen.getByRole("switch", { name });

describe("the settings page's variants", () => {
  it.each([
    ["minecraft", ["Launcher", "Minecraft", "Storage", "Privacy"]],
    ["btd6", ["Launcher"]],
    ["peak", ["Launcher"]],
  ] as const)("%s offers the tabs %j and opens on the launcher tab", (game, tabs) => {
    renderPage(game);
    expect(tabNames()).toEqual(tabs);
    expect(selectedTab()).toContain("Launcher");
    for (const name of ["Automatic update checks", "Activity notifications", "Discord Rich Presence", "Reduced motion"])
      expect(switchOf(name)).toBeTruthy();
    expect(screen.getByText("ENGLISH · FIXED")).toBeTruthy();
    // The Minecraft, storage and privacy rows belong to the full page's own tabs.
    expect(screen.queryByRole("slider")).toBeNull();
    expect(screen.queryByRole("switch", { name: "Online launcher presence" })).toBeNull();
  });

  it("a launcher-only reset restores the launcher tab's switches and keeps memory, Discord and privacy", () => {
    renderPage("btd6");
    const changed = {
      automaticUpdateChecks: false,
      activityNotifications: false,
      reducedMotion: true,
      memoryGb: 12,
      discordPresence: false,
      discordShareModpackName: true,
      onlinePresence: false,
      socialNotifications: false,
      syncMinecraftSettings: false,
    };
    act(() => void getSettingsStore().update(changed));
    expect(switchOf("Reduced motion").getAttribute("aria-checked")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Reset defaults" }));
    expect(getSettingsStore().read()).toEqual({ ...changed, automaticUpdateChecks: true, activityNotifications: true, reducedMotion: false });
    expect(switchOf("Reduced motion").getAttribute("aria-checked")).toBe("false");
    expect(toastTexts()).toEqual(["info:Settings reset|Launcher defaults were restored and saved."]);
    // Saved, not only shown: a new store reads the same record.
    resetSettingsStoreForTests();
    expect(getSettingsStore().read().memoryGb).toBe(12);
  });

  it("the full page's reset restores every setting and returns to the launcher tab", () => {
    renderPage("minecraft");
    fireEvent.click(screen.getByRole("tab", { name: /Privacy/ }));
    fireEvent.click(switchOf("Online launcher presence"));
    fireEvent.click(switchOf("Social notifications"));
    expect(getSettingsStore().read()).toMatchObject({ onlinePresence: false, socialNotifications: false });
    act(() => void getSettingsStore().update({ memoryGb: 10, discordPresence: false }));
    fireEvent.click(screen.getByRole("button", { name: "Reset defaults" }));
    expect(getSettingsStore().read()).toEqual(DEFAULT_SETTINGS);
    expect(selectedTab()).toContain("Launcher");
    expect(toastTexts()).toEqual(["info:Settings reset|Kelvo defaults were restored and saved."]);
  });

  const opening = "Authentication happens in Microsoft's browser.";
  it.each([
    ["Linux", "keyring", `${opening} Stored game credentials remain encrypted under a key kept in your desktop keyring (Secret Service).`],
    ["Linux", "key-file", `${opening} Stored game credentials remain encrypted under a key file that only your user account can read.`],
    ["Windows", "dpapi", `${opening} Stored game credentials remain protected by Windows secure storage.`],
  ])("the privacy tab on %s names what protects stored credentials (%s)", async (platform, secretStore, text) => {
    bridge.answer("get_host_facts", { platform, secretStore, scannerName: "ClamAV" });
    renderPage("minecraft");
    fireEvent.click(screen.getByRole("tab", { name: /Privacy/ }));
    await settle();
    expect(screen.getByText(text)).toBeTruthy();
    if (platform !== "Windows") expect(document.body.textContent).not.toContain("Windows");
  });

  it("the memory slider saves each value and warns by the installed memory", async () => {
    bridge.answer("get_system_memory_info", { totalMemoryBytes: 16 * 1024 ** 3, totalMemoryGb: 16 });
    renderPage("minecraft");
    fireEvent.click(screen.getByRole("tab", { name: /Minecraft/ }));
    const slider = screen.getByRole("slider", { name: "Allocated Minecraft memory" }) as HTMLInputElement;
    expect([slider.min, slider.max, slider.step, slider.value]).toEqual(["2", "24", "1", "6"]);
    expect(screen.getByText("6 GB will be passed to Java when Minecraft starts.")).toBeTruthy();
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();

    const cases: [string, string | null][] = [
      ["12", null],
      ["13", "High RAM allocation13 GB leaves only 3 GB for your computer and Kelvo. Use 12 GB or less for reliable performance."],
      ["16", "Unsafe RAM allocation16 GB is too much for a PC with 16 GB installed. Minecraft may fail to start or make your computer unresponsive."],
    ];
    for (const [value, alert] of cases) {
      fireEvent.change(slider, { target: { value } });
      expect(getSettingsStore().read().memoryGb).toBe(Number(value));
      expect(screen.getByText(`${value} GB`, { selector: "output" })).toBeTruthy();
      expect(screen.queryByRole("alert")?.textContent ?? null).toBe(alert);
    }
    // The installed memory is asked once for the window.
    expect(bridge.calls("get_system_memory_info")).toHaveLength(1);
  });

  it("opens the data folder, spins while it opens and tells a failure in a toast", async () => {
    renderPage("minecraft");
    fireEvent.click(screen.getByRole("tab", { name: /Storage/ }));
    const button = screen.getByRole("button", { name: "Open folder" }) as HTMLButtonElement;
    fireEvent.click(button);
    expect(button.disabled).toBe(true);
    await replyLast(bridge, "open_launcher_data_folder", true, null);
    expect(button.disabled).toBe(false);
    expect(toastTexts()).toEqual([]);

    fireEvent.click(button);
    await replyLast(bridge, "open_launcher_data_folder", false, "The launcher data folder could not be opened.");
    expect(toastTexts()).toEqual(["error:Folder could not open|The launcher data folder could not be opened."]);
    expect(bridge.calls("open_launcher_data_folder")).toHaveLength(2);
  });

  it("outside the desktop app the data folder is not opened and a warning says why", () => {
    removeBridge();
    renderPage("minecraft");
    fireEvent.click(screen.getByRole("tab", { name: /Storage/ }));
    fireEvent.click(screen.getByRole("button", { name: "Open folder" }));
    expect(toastTexts()).toEqual(["warning:Native launcher required|The data folder can only be opened from the installed launcher."]);
  });
});
