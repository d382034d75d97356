import { describe, expect, it } from "vitest";

import {
  type DownloadEntry,
  type DownloadStatus,
  type LauncherNotification,
  type Toast,
  MAX_NOTIFICATIONS,
  addNotification,
  addToast,
  applyDownloadProgress,
  clearFinishedDownloads,
  makeNotificationId,
  makeToastId,
  markAllNotificationsRead,
  parseStoredNotifications,
  readDownloadProgress,
  serializeNotifications,
  summarizeDownloads,
  unreadLauncherCount,
  watchDownloadStatuses,
} from "./feedback";

function stored(i: number, extra: Partial<LauncherNotification> = {}): LauncherNotification {
  return {
    id: `n${i}`,
    title: `Title ${i}`,
    message: `Message ${i}`,
    tone: "info",
    source: "system",
    createdAt: "2024-05-01T10:00:00.000Z",
    read: false,
    ...extra,
  };
}

function entry(id: string, status: DownloadStatus, progress = 0, title = id): DownloadEntry {
  return { id, title, detail: "", status, progress };
}

describe("toasts", () => {
  it("keeps at most three, pushing out the oldest at once", () => {
    let list: Toast[] = [1, 2, 3].map((id) => ({ id, title: "t", message: "m", tone: "info" }));
    list = addToast(list, { id: 4, title: "t", message: "m", tone: "error" });
    expect(list.map((t) => t.id)).toEqual([2, 3, 4]);
  });

  it("makes ids from the time plus a whole number up to 1000", () => {
    expect(makeToastId(5000, () => 0)).toBe(5000);
    expect(makeToastId(5000, () => 0.99999)).toBe(6000);
  });
});

describe("stored notifications", () => {
  it("keeps only entries with the required field types, and reads broken storage as empty", () => {
    const text = JSON.stringify([
      stored(1),
      { ...stored(2), read: undefined },
      { ...stored(3), createdAt: 17 },
      "junk",
      null,
      { ...stored(4), tone: "shout", source: "elsewhere" },
    ]);
    const list = parseStoredNotifications(text);
    expect(list.map((n) => n.id)).toEqual(["n1", "n4"]);
    expect(list[1]).toMatchObject({ tone: "info", source: "system" });
    expect(parseStoredNotifications("{oops")).toEqual([]);
    expect(parseStoredNotifications('{"id":"x"}')).toEqual([]);
    expect(parseStoredNotifications(null)).toEqual([]);
  });

  it("caps the stored list at fifty on load and on save", () => {
    const many = Array.from({ length: 70 }, (_, i) => stored(i));
    expect(parseStoredNotifications(JSON.stringify(many))).toHaveLength(MAX_NOTIFICATIONS);
    expect(JSON.parse(serializeNotifications(many))).toHaveLength(MAX_NOTIFICATIONS);
  });

  it("rewrites the old friends dialog action to the socials dialog", () => {
    const text = JSON.stringify([
      { ...stored(1), action: { modal: "friends" } },
      { ...stored(2), action: { label: "See", modal: "friends", social: { tab: "requests", friendshipId: "f9" } } },
    ]);
    const [a, b] = parseStoredNotifications(text);
    expect(a?.action).toEqual({ label: "Open Socials", modal: "socials", social: { tab: "friends" } });
    expect(b?.action).toEqual({ label: "See", modal: "socials", social: { tab: "requests", friendshipId: "f9" } });
  });

  it("drops the oldest on the 51st and moves a repeated id to the top without a duplicate", () => {
    let list: LauncherNotification[] = [];
    const now = new Date("2024-06-01T12:00:00Z");
    for (let i = 0; i < 50; i++) list = addNotification(list, { ...stored(i) }, now);
    list = addNotification(list, { title: "new", message: "m", tone: "success", source: "download" }, now, () => "fresh");
    expect(list).toHaveLength(50);
    expect(list[0]).toMatchObject({ id: "fresh", createdAt: now.toISOString(), read: false });
    expect(list.some((n) => n.id === "n0")).toBe(false);

    list = addNotification(list, { ...stored(25), title: "again" }, now);
    expect(list).toHaveLength(50);
    expect(list[0]).toMatchObject({ id: "n25", title: "again" });
    expect(list.filter((n) => n.id === "n25")).toHaveLength(1);
  });

  it("falls back to a timed id without a UUID source", () => {
    const saved = globalThis.crypto;
    Object.defineProperty(globalThis, "crypto", { value: undefined, configurable: true });
    try {
      expect(makeNotificationId(1234, () => 0.5)).toBe("notification-1234-5000");
    } finally {
      Object.defineProperty(globalThis, "crypto", { value: saved, configurable: true });
    }
  });

  it("counts unread launcher notifications apart from social ones, and marks all read", () => {
    const list = [stored(1), stored(2, { source: "social" }), stored(3, { read: true })];
    expect(unreadLauncherCount(list)).toBe(1);
    expect(markAllNotificationsRead(list).every((n) => n.read)).toBe(true);
  });
});

describe("download list", () => {
  it("updates only the entry with the event's id and never creates one", () => {
    const list = [entry("a", "queued"), entry("b", "downloading", 40)];
    const next = applyDownloadProgress(list, { id: "a", progress: 12, detail: "Libraries", speed: "2 MB/s", remaining: null });
    expect(next[0]).toEqual({ id: "a", title: "a", detail: "Libraries", status: "downloading", progress: 12, speed: "2 MB/s" });
    expect(next[1]).toBe(list[1]);
    expect(applyDownloadProgress(list, { id: "zzz", progress: 50 })).toBe(list);
  });

  it("marks 100 complete, clears missing values, and revives a finished entry below 100", () => {
    const start = [{ ...entry("a", "downloading", 90), speed: "1 MB/s", remaining: "3 s" }];
    const done = applyDownloadProgress(start, { id: "a", progress: 100, detail: "Done" });
    expect(done[0]).toEqual({ id: "a", title: "a", detail: "Done", status: "complete", progress: 100 });
    for (const status of ["complete", "failed", "paused"] as const) {
      const again = applyDownloadProgress([entry("a", status, 100)], { id: "a", progress: 5 });
      expect(again[0]?.status).toBe("downloading");
    }
  });

  it.each([
    [[], { active: 0, percent: 0, hasFinished: false }],
    [[entry("a", "downloading", 30), entry("b", "queued", 61)], { active: 2, percent: 46, hasFinished: false }],
    [[entry("a", "complete", 100), entry("b", "paused", 20)], { active: 0, percent: 100, hasFinished: true }],
    [[entry("a", "failed", 10)], { active: 0, percent: 0, hasFinished: true }],
    [[entry("a", "downloading", 50), entry("b", "complete", 100)], { active: 1, percent: 50, hasFinished: true }],
  ])("summarises %j", (list, expected) => {
    expect(summarizeDownloads(list)).toEqual(expected);
  });

  it("clear finished keeps running, queued and paused entries", () => {
    const list = [entry("a", "complete"), entry("b", "paused"), entry("c", "failed"), entry("d", "queued"), entry("e", "downloading")];
    expect(clearFinishedDownloads(list).map((e) => e.id)).toEqual(["b", "d", "e"]);
  });

  it("reads payloads defensively", () => {
    expect(readDownloadProgress({ id: "a", progress: 3, detail: 7, speed: "x" })).toEqual({
      id: "a",
      progress: 3,
      detail: null,
      speed: "x",
      remaining: null,
    });
    expect(readDownloadProgress({ id: "a" })).toBeNull();
    expect(readDownloadProgress({ progress: 3 })).toBeNull();
    expect(readDownloadProgress("a")).toBeNull();
  });
});

describe("download watcher", () => {
  it("raises one notification per change to complete or failed, none for entries first seen finished", () => {
    let remembered = new Map<string, DownloadStatus>();
    let step = watchDownloadStatuses(remembered, [entry("a", "downloading", 10, "Pack A"), entry("old", "complete")]);
    expect(step.notifications).toEqual([]);
    remembered = step.next;

    step = watchDownloadStatuses(remembered, [entry("a", "complete", 100, "Pack A"), entry("old", "complete")]);
    expect(step.notifications).toEqual([
      {
        id: "download-complete-a",
        title: "Download complete",
        message: "Pack A was installed successfully.",
        tone: "success",
        source: "download",
      },
    ]);
    remembered = step.next;

    // A second 100 leaves the status unchanged: nothing more.
    step = watchDownloadStatuses(remembered, [entry("a", "complete", 100, "Pack A")]);
    expect(step.notifications).toEqual([]);
    expect([...step.next.keys()]).toEqual(["a"]);
  });

  it("raises the failure notification and forgets ids that left the list", () => {
    const remembered = new Map<string, DownloadStatus>([["b", "queued"], ["gone", "downloading"]]);
    const step = watchDownloadStatuses(remembered, [entry("b", "failed", 0, "Mod B")]);
    expect(step.notifications).toEqual([
      { id: "download-failed-b", title: "Download failed", message: "Mod B could not be installed.", tone: "error", source: "download" },
    ]);
    expect(step.next.has("gone")).toBe(false);
    // An entry re-added with the same id after being forgotten is new again.
    const again = watchDownloadStatuses(new Map(), [entry("gone", "complete")]);
    expect(again.notifications).toEqual([]);
  });
});
