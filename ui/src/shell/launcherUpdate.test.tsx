// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { installMockBridge, type MockBridge, removeBridge } from "../foundation/mockBridge";
import { resetSettingsStoreForTests } from "../settings/settings";
import { AppStoreProvider } from "./AppStore";
import { downloadPercent, formatUpdateBytes, updateErrorText } from "./launcherUpdate";
import { LauncherUpdateGroup, useTitleBarUpdate } from "./LauncherUpdateViews";
import { UpdateLogDialog } from "./UpdateLogDialog";
import { parseUpdateLog } from "./updateLog";

const MANIFEST = {
  version: "0.9.2",
  name: "Kelvo Launcher 0.9.2",
  description: "Signed and faster.",
  publishedAt: "2026-12-20T10:00:00Z",
  url: "https://github.com/kelvo-launcher/kelvo-launcher/releases/download/app-v0.9.2/kelvo-launcher-0.9.2.run",
  sha256: "a".repeat(64),
  signature: "c2ln",
};

let bridge: MockBridge;

async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 30; i++) await Promise.resolve();
  });
}

function Cards() {
  const slot = useTitleBarUpdate();
  return (
    <div>
      <ul data-testid="cards">{slot.cards}</ul>
      <button type="button" onClick={slot.check} disabled={slot.checking || slot.busy}>
        refresh
      </button>
    </div>
  );
}

function renderBoth() {
  return render(
    <AppStoreProvider>
      <LauncherUpdateGroup />
    </AppStoreProvider>,
  );
}

const section = () => document.querySelector("section.settings-launcher") as HTMLElement;
const action = () => section().querySelector("button.settings-v2-action") as HTMLButtonElement;

beforeEach(() => {
  localStorage.clear();
  resetSettingsStoreForTests();
  bridge = installMockBridge().answer("plugin:app|version", "0.9.1").answer("take_launcher_update_result", null);
});

afterEach(() => {
  cleanup();
  removeBridge();
  vi.useRealTimers();
});

describe("the update card's sizes and texts", () => {
  it("writes sizes as KB below a mebibyte and MB with one decimal from there", () => {
    expect(formatUpdateBytes(0)).toBe("");
    expect(formatUpdateBytes(null)).toBe("");
    expect(formatUpdateBytes(1000)).toBe("1 KB");
    expect(formatUpdateBytes(10)).toBe("1 KB");
    expect(formatUpdateBytes(1_048_575)).toBe("1024 KB");
    expect(formatUpdateBytes(5_242_880)).toBe("5.0 MB");
    expect(formatUpdateBytes(10_485_760)).toBe("10.0 MB");
    expect(downloadPercent(5_242_880, 10_485_760)).toBe(50);
    expect(downloadPercent(20, 10)).toBe(100);
    expect(downloadPercent(5, null)).toBe(0);
  });

  it("shows a non-blank rejection text or message, else the fallback", () => {
    expect(updateErrorText("The update version is invalid.", "f")).toBe("The update version is invalid.");
    expect(updateErrorText("   ", "f")).toBe("f");
    expect(updateErrorText(new Error("boom"), "f")).toBe("boom");
    expect(updateErrorText({ message: " " }, "f")).toBe("f");
    expect(updateErrorText(42, "f")).toBe("f");
  });
});

describe("the launcher update controller", () => {
  it("finds an update silently, downloads it through the channel and hands off", async () => {
    bridge.answer("check_launcher_update", MANIFEST);
    renderBoth();
    // A silent check never shows "CHECKING".
    expect(section().textContent).not.toContain("CHECKING");
    await settle();
    expect(section().textContent).toContain("v0.9.1");
    expect(section().textContent).toContain("UPDATE 0.9.2");
    expect(section().textContent).toContain("Kelvo Launcher 0.9.2 is ready to install.");
    expect(action().textContent).toBe("Update now");
    expect(action().className).toContain("is-primary");

    fireEvent.click(action());
    await settle();
    const [download] = bridge.calls("download_launcher_update");
    expect(download?.args.update).toEqual(MANIFEST);
    const channel = (download?.args.onEvent as { __kelvoChannel: number }).__kelvoChannel;
    expect(action().disabled).toBe(true);
    expect(action().textContent).toBe("0%");

    await act(async () => {
      bridge.channel(channel, 0, { event: "Started", data: { contentLength: 10_485_760 } });
      bridge.channel(channel, 1, { event: "Progress", data: { chunkLength: 5_242_880 } });
    });
    await settle();
    expect(action().textContent).toBe("50%");

    await act(async () => bridge.channel(channel, 2, { event: "Finished" }));
    await settle();
    expect(action().textContent).toBe("Installing");
    bridge.reply(download!.id, true, "/home/u/.cache/dev.kelvo.launcher/launcher-updates/kelvo-launcher-update-0.9.2.run");
    await settle();
    expect(bridge.calls("install_launcher_update")[0]?.args).toEqual({
      installerPath: "/home/u/.cache/dev.kelvo.launcher/launcher-updates/kelvo-launcher-update-0.9.2.run",
    });
  });

  it("shows the card's progress and sizes, and none without a declared length", async () => {
    bridge.answer("check_launcher_update", MANIFEST);
    render(
      <AppStoreProvider>
        <Cards />
      </AppStoreProvider>,
    );
    await settle();
    const cards = screen.getByTestId("cards");
    expect(cards.querySelector(".launcher-update-card.status-available")).not.toBeNull();
    expect(cards.textContent).toContain("Launcher update available");
    expect(cards.textContent).toContain("v0.9.2");
    fireEvent.click(screen.getByRole("button", { name: "Update now" }));
    await settle();
    const [download] = bridge.calls("download_launcher_update");
    const channel = (download?.args.onEvent as { __kelvoChannel: number }).__kelvoChannel;
    await act(async () => {
      bridge.channel(channel, 0, { event: "Started", data: { contentLength: null } });
      bridge.channel(channel, 1, { event: "Progress", data: { chunkLength: 5_000 } });
    });
    await settle();
    expect(cards.textContent).toContain("Downloading update");
    expect(cards.textContent).toContain("0% downloaded");
    expect(cards.textContent).not.toContain("KB");
    expect((screen.getByRole("button", { name: "refresh" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => bridge.channel(channel, 2, { event: "Finished" }));
    await settle();
    expect(cards.textContent).toContain("Installing and restarting...");
    // A failed hand-off ends in the error card with the back end's sentence.
    bridge.reply(download!.id, false, "The update installer could not be started.");
    await settle();
    expect(cards.querySelector(".launcher-update-state.is-error")?.textContent).toContain(
      "The update installer could not be started.",
    );
  });

  it("keeps the previous update's failure up through silent checks until a manual one", async () => {
    bridge
      .answer("take_launcher_update_result", { success: false, message: "The update installer exited with code 3." })
      .answer("check_launcher_update", MANIFEST);
    render(
      <AppStoreProvider>
        <Cards />
      </AppStoreProvider>,
    );
    await settle();
    const cards = screen.getByTestId("cards");
    expect(cards.textContent).toContain("Update check failed");
    expect(cards.textContent).toContain("The update installer exited with code 3.");
    expect(bridge.calls("check_launcher_update")).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "refresh" }));
    await settle();
    expect(cards.textContent).toContain("Launcher update available");
  });

  it("after a successful update shows no card and the status current", async () => {
    bridge
      .answer("take_launcher_update_result", { success: true, message: "Kelvo Launcher was updated successfully." })
      .answer("check_launcher_update", null);
    renderBoth();
    await settle();
    expect(section().textContent).toContain("CURRENT");
    expect(section().textContent).not.toContain("updated successfully");
    expect(bridge.calls("take_launcher_update_result")).toHaveLength(1);
  });

  it("names the check's failure and offers the manual download", async () => {
    bridge.reject("check_launcher_update", "Update check failed: A. Fallback: B.").answer("open_launcher_downloads", null);
    render(
      <AppStoreProvider>
        <Cards />
      </AppStoreProvider>,
    );
    await settle();
    const cards = screen.getByTestId("cards");
    expect(cards.textContent).toContain("Update check failed: A. Fallback: B.");
    fireEvent.click(screen.getByRole("button", { name: "Download manually" }));
    await settle();
    expect(bridge.calls("open_launcher_downloads")).toHaveLength(1);
  });

  it("checks every 15 minutes and when the window shows again", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    bridge.answer("check_launcher_update", null);
    renderBoth();
    await settle();
    expect(bridge.calls("check_launcher_update")).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(900_000));
    await settle();
    expect(bridge.calls("check_launcher_update")).toHaveLength(2);
    await act(async () => document.dispatchEvent(new Event("visibilitychange")));
    await settle();
    expect(bridge.calls("check_launcher_update")).toHaveLength(3);
    // Turned off: no more checks.
    fireEvent.click(screen.getByRole("switch", { name: "Automatic update checks" }));
    await act(async () => vi.advanceTimersByTime(900_000));
    await settle();
    expect(bridge.calls("check_launcher_update")).toHaveLength(3);
  });

  it("outside the desktop app shows the built-in version as current and sends nothing", async () => {
    removeBridge();
    renderBoth();
    await settle();
    expect(section().textContent).toContain("v0.9.0");
    expect(section().textContent).toContain("CURRENT");
  });
});

describe("the update log", () => {
  it("reads sections with ids, titles and bodies, leaving the title out", () => {
    const sections = parseUpdateLog("# Kelvo 1\n\n## First part\n- a\n- b\n\n## Notes & more!\n- c\n");
    expect(sections).toEqual([
      { id: "update-log-first-part", title: "First part", body: "- a\n- b" },
      { id: "update-log-notes-more", title: "Notes & more!", body: "- c" },
    ]);
  });

  it("opens the first section only, numbers them and marks the last as the note", () => {
    render(<UpdateLogDialog headingId="h" close={() => undefined} />);
    const sections = Array.from(document.querySelectorAll("details.update-log-section"));
    expect(sections.length).toBeGreaterThan(1);
    expect(sections.map((s) => (s as HTMLDetailsElement).open)).toEqual(sections.map((_, i) => i === 0));
    expect(sections.at(-1)?.classList.contains("update-log-note")).toBe(true);
    expect(sections[0]?.querySelector(".update-log-number")?.textContent).toBe("01");
    expect(document.getElementById("h")?.textContent).toBe("Kelvo 0.9.0");
  });
});
