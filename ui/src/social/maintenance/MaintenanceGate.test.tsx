// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { type AppStore, AppStoreProvider, useAppStore } from "../../shell/AppStore";
import { MaintenanceGate } from "./MaintenanceGate";
import { announcementNotification, formatPlannedReturn, readPublicStatus } from "./status";

describe("the public status", () => {
  it("counts only a boolean maintenance flag", () => {
    expect(readPublicStatus({ maintenance: true })).toEqual({ maintenance: true });
    expect(readPublicStatus({ maintenance: "true" })).toBeNull();
    expect(readPublicStatus(null)).toBeNull();
    expect(readPublicStatus({ maintenance: false, announcementId: "a", plannedOnlineAt: 5 })).toEqual({ maintenance: false, announcementId: "a" });
  });

  it("formats the planned return in Berlin's time", () => {
    expect(formatPlannedReturn("2026-03-05T13:30:00Z")).toEqual({ date: "05 Mar 2026", time: "14:30", zone: "CET" });
    expect(formatPlannedReturn("2026-07-01T22:05:00Z")).toEqual({ date: "02 Jul 2026", time: "00:05", zone: "CEST" });
    expect(formatPlannedReturn("soon")).toBeNull();
    expect(formatPlannedReturn("")).toBeNull();
  });

  it("writes the announcement with and without a planned return", () => {
    expect(announcementNotification({ maintenance: true, announcementId: "x", plannedOnlineAt: "2026-03-05T13:30:00Z" })).toEqual({
      id: "kelvo-status-x",
      title: "Kelvo — Service update",
      message:
        "Kelvo is temporarily offline for a security update. Planned return: 05 Mar 2026, 14:30 CET (Europe/Berlin). A new launcher version is on its way.",
      tone: "info",
      source: "system",
    });
    expect(announcementNotification({ maintenance: true, announcementId: "x", plannedOnlineAt: "bad" }).message).toBe(
      "Kelvo is temporarily offline for a security update. A new launcher version is on its way.",
    );
    expect(announcementNotification({ maintenance: false, announcementId: "y" }).message).toBe("Kelvo online services are available again.");
  });
});

describe("the gate", () => {
  let answers: unknown[];
  let store: AppStore | null;

  beforeEach(() => {
    localStorage.clear();
    answers = [];
    store = null;
  });
  afterEach(() => cleanup());

  function Probe() {
    store = useAppStore();
    return null;
  }

  function mount() {
    const fetchStatus = vi.fn(async () => {
      const next = answers.length > 1 ? answers.shift() : answers[0];
      if (next instanceof Error) throw next;
      return readPublicStatus(next);
    });
    render(
      <AppStoreProvider>
        <button type="button">Behind</button>
        <MaintenanceGate fetchStatus={fetchStatus} intervalMs={15} />
        <Probe />
      </AppStoreProvider>,
    );
    return fetchStatus;
  }

  const notificationIds = () => store?.notifications.map((n) => n.id) ?? [];

  it("covers the window, keeps Tab on the screen and pushes one notification per announcement", async () => {
    answers = [{ maintenance: true, announcementId: "a1" }];
    const fetchStatus = mount();
    const dialog = await screen.findByRole("dialog", { name: /We'll be/ });
    expect(dialog.textContent).toContain("Time to be announced");
    expect(screen.getByText("Behind", { selector: "button" }).closest("[inert]")).not.toBeNull();
    expect(document.activeElement).toBe(dialog);
    fireEvent.keyDown(document, { key: "Tab" });
    expect(document.activeElement).toBe(dialog);
    await vi.waitFor(() => expect(fetchStatus.mock.calls.length).toBeGreaterThan(3));
    expect(notificationIds()).toEqual(["kelvo-status-a1"]);
  });

  it("goes when a later answer ends the maintenance, and ignores failures and wrong shapes meanwhile", async () => {
    answers = [
      { maintenance: true, announcementId: "a1", plannedOnlineAt: "2026-03-05T13:30:00Z" },
      new Error("offline"),
      { maintenance: "false" },
      { maintenance: false, announcementId: "a2" },
    ];
    mount();
    const dialog = await screen.findByRole("dialog", { name: /We'll be/ });
    expect(dialog.querySelector("time")?.getAttribute("datetime")).toBe("2026-03-05T13:30:00Z");
    expect(dialog.textContent).toContain("CET · Europe/Berlin");
    await vi.waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(screen.getByText("Behind", { selector: "button" }).closest("[inert]")).toBeNull();
    expect(notificationIds()).toEqual(["kelvo-status-a2", "kelvo-status-a1"]);
    expect(store?.notifications[0]?.message).toBe("Kelvo online services are available again.");
  });

  it("never blocks when the status cannot be read", async () => {
    answers = [new Error("Kelvo Social is not configured. Add the Supabase environment values first.")];
    const fetchStatus = mount();
    await vi.waitFor(() => expect(fetchStatus.mock.calls.length).toBeGreaterThan(2));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(notificationIds()).toEqual([]);
  });
});
