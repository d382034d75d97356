// @vitest-environment jsdom
import { act, render } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { resetSettingsStoreForTests, SETTINGS_STORAGE_KEY } from "../settings/settings";
import { type AppStore, AppStoreProvider, useAppMembers, useAppStore, useDownloads, useToasts } from "./AppStore";
import { NOTIFICATIONS_STORAGE_KEY, TOAST_LIFETIME_MS } from "./feedback";
import { ACTIVE_GAME_STORAGE_KEY } from "./games";

// The back end's events, delivered by hand.
const handlers = new Map<string, (envelope: { payload: unknown }) => void>();
vi.mock("../foundation/events", () => ({
  listenWhileLive: (name: string, handler: (envelope: { payload: unknown }) => void) => {
    handlers.set(name, handler);
    return () => handlers.delete(name);
  },
}));

function mountStore(): { current: () => AppStore; unmount: () => void } {
  let latest: AppStore | null = null;
  function Probe() {
    latest = useAppStore();
    return null;
  }
  const view = render(
    <AppStoreProvider>
      <Probe />
    </AppStoreProvider>,
  );
  return {
    current: () => {
      if (!latest) throw new Error("store not rendered");
      return latest;
    },
    unmount: view.unmount,
  };
}

beforeEach(() => {
  localStorage.clear();
  handlers.clear();
  resetSettingsStoreForTests();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("toasts", () => {
  it("keeps three and removes each one 4,200 ms after it came, even with newer ones behind it", () => {
    vi.useFakeTimers();
    const store = mountStore();
    act(() => {
      store.current().notify("one", "m");
    });
    act(() => {
      vi.advanceTimersByTime(1000);
      store.current().notify("two", "m", "success");
      store.current().notify("three", "m", "warning");
      store.current().notify("four", "m", "error");
    });
    expect(store.current().toasts.map((t) => t.title)).toEqual(["two", "three", "four"]);

    act(() => {
      vi.advanceTimersByTime(TOAST_LIFETIME_MS - 1);
    });
    expect(store.current().toasts).toHaveLength(3);
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(store.current().toasts).toHaveLength(0);
  });

  it("dismisses a toast at once and its timer then does nothing", () => {
    vi.useFakeTimers();
    const store = mountStore();
    let id = 0;
    act(() => {
      id = store.current().notify("a", "m");
    });
    act(() => store.current().dismissToast(id));
    expect(store.current().toasts).toEqual([]);
    act(() => {
      store.current().notify("b", "m");
      vi.advanceTimersByTime(TOAST_LIFETIME_MS - 10);
    });
    expect(store.current().toasts.map((t) => t.title)).toEqual(["b"]);
  });
});

describe("active game and page", () => {
  it("starts on the stored game and refuses the coming-soon ones", () => {
    localStorage.setItem(ACTIVE_GAME_STORAGE_KEY, "peak");
    const store = mountStore();
    expect(store.current().activeGame).toBe("peak");
    expect(store.current().page).toBe("home");

    act(() => store.current().setPage("mods"));
    act(() => store.current().setActiveGame("sprocket"));
    expect(store.current().activeGame).toBe("peak");
    expect(store.current().page).toBe("mods");

    act(() => store.current().setActiveGame("btd6"));
    expect(store.current().activeGame).toBe("btd6");
    expect(store.current().page).toBe("home");
    expect(localStorage.getItem(ACTIVE_GAME_STORAGE_KEY)).toBe("btd6");
  });

  it("returns to home when the active game is chosen again", () => {
    const store = mountStore();
    act(() => store.current().setPage("settings"));
    act(() => store.current().setActiveGame("minecraft"));
    expect(store.current().page).toBe("home");
  });

  it("fails loudly outside the provider", () => {
    function Orphan() {
      useAppStore();
      return null;
    }
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => render(<Orphan />)).toThrow("useAppStore must be used inside AppStoreProvider");
  });
});

describe("notifications", () => {
  it("writes the list on change but leaves storage alone on load", () => {
    localStorage.setItem(NOTIFICATIONS_STORAGE_KEY, "not json");
    const store = mountStore();
    expect(store.current().notifications).toEqual([]);
    expect(localStorage.getItem(NOTIFICATIONS_STORAGE_KEY)).toBe("not json");

    act(() => store.current().pushNotification({ id: "x", title: "T", message: "M", tone: "info", source: "system" }));
    const saved = JSON.parse(localStorage.getItem(NOTIFICATIONS_STORAGE_KEY) ?? "[]");
    expect(saved).toHaveLength(1);
    expect(saved[0]).toMatchObject({ id: "x", read: false });
  });

  it("drops notifications pushed while activity notifications are off", () => {
    localStorage.setItem(SETTINGS_STORAGE_KEY, JSON.stringify({ activityNotifications: false }));
    resetSettingsStoreForTests();
    const store = mountStore();
    act(() => store.current().pushNotification({ title: "T", message: "M", tone: "info", source: "system" }));
    expect(store.current().notifications).toEqual([]);
  });
});

describe("download list", () => {
  it("follows progress events for known ids only and raises one completion notification", () => {
    const store = mountStore();
    const send = (payload: unknown) => act(() => handlers.get("download-progress")?.({ payload }));
    expect(handlers.has("download-progress")).toBe(true);

    act(() =>
      store.current().setDownloads((list) => [
        { id: "content-1", title: "Sodium", detail: "Queued", status: "queued", progress: 0 },
        ...list,
      ]),
    );
    send({ id: "other", progress: 50, detail: "x", speed: null, remaining: null });
    expect(store.current().downloads).toHaveLength(1);

    send({ id: "content-1", progress: 42, detail: "Downloading", speed: "1.2 MB/s", remaining: "4 s" });
    expect(store.current().downloads[0]).toMatchObject({ status: "downloading", progress: 42, speed: "1.2 MB/s" });

    send({ id: "content-1", progress: 100, detail: "Installed", speed: null, remaining: null });
    send({ id: "content-1", progress: 100, detail: "Installed", speed: null, remaining: null });
    expect(store.current().downloads[0]).toMatchObject({ status: "complete", progress: 100 });
    const raised = store.current().notifications.filter((n) => n.id === "download-complete-content-1");
    expect(raised).toHaveLength(1);
    expect(raised[0]?.message).toBe("Sodium was installed successfully.");
  });

  it("stops listening when the store goes", () => {
    const store = mountStore();
    store.unmount();
    expect(handlers.has("download-progress")).toBe(false);
  });
});

describe("store slices", () => {
  it("add members and may wrap the core's operations", () => {
    const seen: string[] = [];
    const slice = (store: AppStore) => {
      const [count, setCount] = useState(0);
      return {
        sliceCount: count,
        bump: () => setCount((c) => c + 1),
        openModal: (id: Parameters<AppStore["openModal"]>[0]) => {
          seen.push(id);
          store.openModal(id);
        },
      } as Partial<AppStore>;
    };
    let latest: (AppStore & { sliceCount?: number; bump?: () => void }) | null = null;
    function Probe() {
      latest = useAppStore();
      return null;
    }
    render(
      <AppStoreProvider slices={[slice]}>
        <Probe />
      </AppStoreProvider>,
    );
    act(() => latest?.bump?.());
    expect(latest!.sliceCount).toBe(1);
    act(() => latest?.openModal("missing-java"));
    expect(seen).toEqual(["missing-java"]);
    expect(latest!.modal).toBe("missing-java");
  });
});

describe("selectors", () => {
  it("leave a screen that reads no download state alone through ten progress events and a toast", () => {
    const renders = { setPage: 0, downloads: 0, toasts: 0, whole: 0 };
    let store: AppStore | null = null;
    function PageOnly() {
      useAppStore((s) => s.setPage);
      renders.setPage += 1;
      return null;
    }
    function DownloadList() {
      useDownloads();
      renders.downloads += 1;
      return null;
    }
    function Toasts() {
      useToasts();
      renders.toasts += 1;
      return null;
    }
    function Whole() {
      store = useAppStore();
      renders.whole += 1;
      return null;
    }
    render(
      <AppStoreProvider>
        <PageOnly />
        <DownloadList />
        <Toasts />
        <Whole />
      </AppStoreProvider>,
    );
    act(() => store!.setDownloads(() => [{ id: "a", title: "A", detail: "Queued", status: "queued", progress: 0 }]));
    const before = { ...renders };
    for (let i = 1; i <= 10; i++) {
      act(() => handlers.get("download-progress")?.({ payload: { id: "a", progress: i * 5, detail: "Downloading" } }));
    }
    act(() => {
      store!.notify("Saved", "m");
    });
    const after = Object.fromEntries(Object.entries(renders).map(([k, n]) => [k, n - before[k as keyof typeof renders]]));
    expect(after).toEqual({ setPage: 0, downloads: 10, toasts: 1, whole: 11 });
  });

  it("re-render a reader of named members only when one of them changes", () => {
    let renders = 0;
    let store: AppStore | null = null;
    function GameReader() {
      useAppMembers("activeGame", "setActiveGame", "notify");
      renders += 1;
      return null;
    }
    function Whole() {
      store = useAppStore();
      return null;
    }
    render(
      <AppStoreProvider>
        <GameReader />
        <Whole />
      </AppStoreProvider>,
    );
    act(() => store!.setPage("mods"));
    act(() => store!.openModal("missing-java"));
    act(() => store!.pushNotification({ title: "T", message: "M", tone: "info", source: "system" }));
    expect(renders).toBe(1);
    act(() => store!.setActiveGame("btd6"));
    expect(renders).toBe(2);
  });
});
