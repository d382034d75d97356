// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { installMockBridge, type MockBridge, removeBridge } from "../foundation/mockBridge";
import { settle } from "../foundation/pageTestKit";
import { resetSettingsStoreForTests } from "../settings/settings";
import { type AppStore, AppStoreProvider, useAppStore } from "./AppStore";
import type { DownloadEntry, NotificationInput } from "./feedback";
import { setLauncherPresenceBackend } from "./launcherPresence";
import type { UpdateCardsSlot } from "./NotificationCenter";
import { TitleBar } from "./TitleBar";

let seen: AppStore;
function Probe() {
  seen = useAppStore();
  return null;
}

let bridge: MockBridge;
beforeEach(() => {
  localStorage.clear();
  resetSettingsStoreForTests();
  setLauncherPresenceBackend(null);
  bridge = installMockBridge();
});
afterEach(() => {
  cleanup();
  removeBridge();
});

async function renderBar(update?: UpdateCardsSlot) {
  const view = render(
    <AppStoreProvider>
      <TitleBar update={update} />
      <Probe />
    </AppStoreProvider>,
  );
  await settle();
  return view;
}

const setDownloads = (list: DownloadEntry[]) => act(() => seen.setDownloads(() => list));
const push = (...list: NotificationInput[]) => act(() => list.forEach((n) => seen.pushNotification(n)));
const panel = (name: string) => screen.getByRole("dialog", { name });
const entry = (id: string, status: DownloadEntry["status"], progress: number, extra: Partial<DownloadEntry> = {}): DownloadEntry => ({
  id,
  title: `Pack ${id}`,
  detail: `step of ${id}`,
  status,
  progress,
  ...extra,
});
const note = (id: string, extra: Partial<NotificationInput> = {}): NotificationInput => ({
  id,
  title: `Title ${id}`,
  message: `Message ${id}`,
  tone: "info",
  source: "system",
  ...extra,
});

function updateSlot(overrides: Partial<UpdateCardsSlot> = {}): UpdateCardsSlot {
  return {
    cards: (
      <li className="launcher-update-card status-available">
        <strong>Kelvo 1.0</strong>
      </li>
    ),
    cardCount: 1,
    checking: false,
    busy: false,
    check: vi.fn(),
    ...overrides,
  };
}

describe("the download area", () => {
  it.each<[string, DownloadEntry[], string, string | null, string, string, string | null]>([
    ["an empty list", [], "Downloads", null, "0%", "Queue is empty", null],
    [
      "two active entries and a finished one",
      [entry("a", "downloading", 30), entry("b", "queued", 61), entry("c", "complete", 100)],
      "2 active downloads, 46% complete",
      "2",
      "46%",
      "2 active · 46% overall",
      "46%",
    ],
    ["only finished and paused entries", [entry("c", "complete", 100), entry("p", "paused", 40)], "Downloads", null, "100%", "No active downloads", null],
    ["only a failed entry", [entry("f", "failed", 12)], "Downloads", null, "0%", "No active downloads", null],
  ])("%s: the button and the panel's summary", async (_label, list, name, badge, fill, summary, overall) => {
    await renderBar();
    setDownloads(list);
    const button = screen.getByRole("button", { name });
    expect(button.getAttribute("title")).toBe("Download manager");
    expect(button.querySelector(".titlebar-badge")?.textContent ?? null).toBe(badge);
    expect(button.style.getPropertyValue("--download-fill")).toBe(fill);
    fireEvent.click(button);
    const downloads = panel("Downloads");
    expect(downloads.querySelector(".download-summary")?.textContent).toBe(summary);
    expect(downloads.querySelector(".download-overall")?.textContent ?? null).toBe(overall);
    if (list.length === 0) {
      expect(within(downloads).getByText("No downloads yet")).toBeTruthy();
      expect(within(downloads).getByText("Installed mods and modpacks will appear here.")).toBeTruthy();
    }
  });

  it("shows each entry's state in its row and clears only the finished ones", async () => {
    await renderBar();
    setDownloads([
      entry("q", "queued", 0),
      entry("d", "downloading", 37, { speed: "1.2 MB/s", remaining: "12 s left" }),
      entry("n", "downloading", 5),
      entry("p", "paused", 40),
      entry("c", "complete", 100),
      entry("f", "failed", 12, { detail: "The archive is damaged." }),
    ]);
    fireEvent.click(screen.getByRole("button", { name: /active downloads/ }));
    const rows = () =>
      [...panel("Downloads").querySelectorAll(".download-row")].map((row) => [
        row.querySelector(".download-row-title")?.textContent,
        row.querySelector(".download-row-progress")?.textContent,
        row.querySelector(".download-row-detail")?.textContent,
        row.querySelector(".download-row-speed")?.textContent,
        row.querySelector(".download-row-remaining")?.textContent,
      ]);
    expect(rows()).toEqual([
      ["Pack q", "0%", "step of q", "Waiting", ""],
      ["Pack d", "37%", "step of d", "1.2 MB/s", "12 s left"],
      ["Pack n", "5%", "step of n", "Downloading", ""],
      ["Pack p", "40%", "step of p", "Downloading", ""],
      ["Pack c", "DONE", "step of c", "Installed", ""],
      ["Pack f", "FAILED", "The archive is damaged.", "Installation stopped", ""],
    ]);
    expect(panel("Downloads").querySelector(".download-list")?.classList.contains("is-overflowing")).toBe(true);
    fireEvent.click(within(panel("Downloads")).getByRole("button", { name: "Clear finished" }));
    expect(rows().map((r) => r[0])).toEqual(["Pack q", "Pack d", "Pack n", "Pack p"]);
    expect(within(panel("Downloads")).queryByRole("button", { name: "Clear finished" })).toBeNull();
    setDownloads([entry("q", "queued", 0), entry("d", "downloading", 37), entry("p", "paused", 40)]);
    expect(panel("Downloads").querySelector(".download-list")?.classList.contains("is-overflowing")).toBe(false);
  });
});

describe("the notification area", () => {
  it("counts unread launcher notifications and a shown update card on the bell, social ones on the social button", async () => {
    await renderBar(updateSlot());
    push(note("a"), note("b", { read: true }), note("s1", { source: "social" }), note("s2", { source: "social" }));
    const bell = screen.getByRole("button", { name: "Notifications" });
    expect(bell.querySelector(".titlebar-badge")?.textContent).toBe("2");
    expect(bell.classList.contains("is-highlighted")).toBe(true);
    const social = screen.getByRole("button", { name: "Kelvo Social, 2 unread" });
    expect(social.getAttribute("title")).toBe("Kelvo Social");
    expect(social.classList.contains("is-highlighted")).toBe(true);
    act(() => seen.markAllNotificationsRead());
    expect(bell.querySelector(".titlebar-badge")?.textContent).toBe("1");
    expect(screen.getByRole("button", { name: "Kelvo Social" }).querySelector(".titlebar-badge")).toBeNull();
  });

  it.each<[string, UpdateCardsSlot | undefined, string, boolean]>([
    ["no update controller", undefined, "Important launcher activity will appear here.", true],
    ["a check running", updateSlot({ cards: null, cardCount: 0, checking: true }), "Checking for launcher updates...", true],
    ["an update downloading", updateSlot({ cards: null, cardCount: 0, busy: true }), "Important launcher activity will appear here.", true],
    ["an idle controller", updateSlot({ cards: null, cardCount: 0 }), "Important launcher activity will appear here.", false],
  ])("empty, with %s", async (_label, update, line, refreshDisabled) => {
    await renderBar(update);
    fireEvent.click(screen.getByRole("button", { name: "Notifications" }));
    const center = panel("Notifications");
    expect(within(center).getByText("You're all caught up")).toBeTruthy();
    expect(within(center).getByText(line)).toBeTruthy();
    expect(center.querySelector("footer")).toBeNull();
    const refresh = within(center).getByRole("button", { name: "Check for launcher updates" }) as HTMLButtonElement;
    expect(refresh.classList.contains("notification-refresh")).toBe(true);
    expect(refresh.getAttribute("title")).toBe("Check for updates");
    expect(refresh.disabled).toBe(refreshDisabled);
    expect(refresh.querySelector(".spin") !== null).toBe(update?.checking === true);
    fireEvent.click(refresh);
    if (update) expect(update.check).toHaveBeenCalledTimes(refreshDisabled ? 0 : 1);
  });

  it("lists the update card first, then the notifications, and overflows above three items counting the card", async () => {
    const { rerender } = await renderBar(updateSlot());
    push(note("a"), note("b"), note("c", { source: "social", tone: "success" }));
    fireEvent.click(screen.getByRole("button", { name: "Notifications" }));
    const list = () => panel("Notifications").querySelector(".notification-list") as HTMLElement;
    expect([...list().children].map((li) => li.className.split(" ")[0])).toEqual([
      "launcher-update-card",
      "notification-item",
      "notification-item",
      "notification-item",
    ]);
    expect([...list().querySelectorAll(".notification-source")].map((s) => s.textContent)).toEqual(["KELVO SOCIAL", "SYSTEM", "SYSTEM"]);
    expect(list().classList.contains("has-overflow")).toBe(true);
    rerender(
      <AppStoreProvider>
        <TitleBar update={updateSlot({ cards: null, cardCount: 0 })} />
        <Probe />
      </AppStoreProvider>,
    );
    expect(list().classList.contains("has-overflow")).toBe(false);
  });

  it("an item marks itself read on a press that moves no window; its action runs and closes the panel", async () => {
    await renderBar();
    push(
      note("page", { action: { label: "Open settings", page: "settings" } }),
      note("social", { source: "social", action: { label: "Open chat", social: { tab: "chat", friendshipId: "f-1" }, modal: "kelvo-account" } }),
      note("modal", { action: { label: "Open log", modal: "update-log" } }),
    );
    const bell = screen.getByRole("button", { name: "Notifications" });
    fireEvent.click(bell);
    const item = (id: string) => panel("Notifications").querySelector(`[data-notification-id="${id}"]`) as HTMLElement;
    fireEvent.mouseDown(item("page"), { button: 0, detail: 1 });
    fireEvent.mouseDown(item("page"), { button: 0, detail: 2 });
    fireEvent.click(item("page"));
    await settle();
    expect(bridge.calls("plugin:window|start_dragging")).toHaveLength(0);
    expect(bridge.calls("plugin:window|toggle_maximize")).toHaveLength(0);
    expect(seen.notifications.find((n) => n.id === "page")?.read).toBe(true);
    expect(item("page").classList.contains("is-unread")).toBe(false);

    fireEvent.click(within(item("modal")).getByRole("button", { name: "Open log" }));
    expect(seen.modal).toBe("update-log");
    expect(screen.queryByRole("dialog", { name: "Notifications" })).toBeNull();
    fireEvent.click(bell);
    // A social target wins over a modal.
    fireEvent.click(within(item("social")).getByRole("button", { name: "Open chat" }));
    expect(seen.modal).toBe("socials");
    expect(seen.socialTarget).toEqual({ tab: "chat", friendshipId: "f-1" });
    fireEvent.click(bell);
    fireEvent.click(within(item("page")).getByRole("button", { name: "Open settings" }));
    expect(seen.page).toBe("settings");
    expect(seen.notifications.every((n) => n.read)).toBe(true);
  });

  it("offers mark all read only while a launcher notification is unread; dismiss and clear remove", async () => {
    await renderBar();
    push(note("a", { read: true }), note("s", { source: "social" }));
    fireEvent.click(screen.getByRole("button", { name: "Notifications" }));
    const center = panel("Notifications");
    expect(within(center).queryByRole("button", { name: "Mark all read" })).toBeNull();
    push(note("b"));
    fireEvent.click(within(center).getByRole("button", { name: "Mark all read" }));
    expect(seen.notifications.map((n) => n.read)).toEqual([true, true, true]);
    fireEvent.click(within(center).getByRole("button", { name: "Dismiss Title b" }));
    expect(seen.notifications.map((n) => n.id)).toEqual(["s", "a"]);
    fireEvent.click(within(center).getByRole("button", { name: "Clear all" }));
    expect(seen.notifications).toEqual([]);
    expect(within(center).getByText("You're all caught up")).toBeTruthy();
  });
});

describe("the social button", () => {
  it("closes the open panel and opens the friends hub on its first tab, and shows it open", async () => {
    await renderBar();
    act(() => seen.openSocials("chat", "f-9"));
    act(() => seen.closeModal());
    fireEvent.click(screen.getByRole("button", { name: "Downloads" }));
    const social = screen.getByRole("button", { name: "Kelvo Social" });
    fireEvent.mouseDown(social, { button: 0, detail: 1 });
    fireEvent.click(social);
    await settle();
    expect(screen.queryAllByRole("dialog")).toEqual([]);
    expect(seen.modal).toBe("socials");
    expect(seen.socialTarget).toEqual({ tab: "friends" });
    expect(social.classList.contains("is-open")).toBe(true);
    expect(bridge.calls("plugin:window|start_dragging")).toHaveLength(0);
  });
});
