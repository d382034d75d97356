import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { createRequestCounter, startPolling } from "./polling";
import { filterEntries, readStored, writeStored } from "./storage";

class MemoryStorage {
  private readonly items = new Map<string, string>();
  getItem(k: string) {
    return this.items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.items.set(k, v);
  }
}

interface Prefs {
  theme: string;
}
const readPrefs = (v: unknown): Prefs | undefined =>
  typeof v === "object" && v !== null && typeof (v as Prefs).theme === "string" ? { theme: (v as Prefs).theme } : undefined;

describe("local storage", () => {
  beforeEach(() => {
    vi.stubGlobal("localStorage", new MemoryStorage());
  });
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it("gives the defaults for a missing key, text that is not JSON or a wrong shape", () => {
    const defaults = { theme: "dark" };
    expect(readStored("k.v1", readPrefs, defaults)).toBe(defaults);
    localStorage.setItem("k.v1", "{not json");
    expect(readStored("k.v1", readPrefs, defaults)).toBe(defaults);
    localStorage.setItem("k.v1", JSON.stringify({ theme: 3 }));
    expect(readStored("k.v1", readPrefs, defaults)).toBe(defaults);
    writeStored("k.v1", { theme: "light" });
    expect(readStored("k.v1", readPrefs, defaults)).toEqual({ theme: "light" });
  });

  it("filters a stored list entry by entry and caps it", () => {
    const isName = (e: unknown): e is string => typeof e === "string";
    expect(filterEntries(["a", 1, null, "b", "c"], isName, 2)).toEqual(["a", "b"]);
    expect(filterEntries({ not: "a list" }, isName, 5)).toEqual([]);
  });
});

describe("polling guards", () => {
  it("lets only the latest request write, and none after the screen has gone", () => {
    const counter = createRequestCounter();
    const first = counter.next();
    const second = counter.next();
    expect(counter.isLatest(first)).toBe(false);
    expect(counter.isLatest(second)).toBe(true);
    counter.retire();
    expect(counter.isLatest(second)).toBe(false);
  });

  it("skips a round while the previous one is still in flight", async () => {
    vi.useFakeTimers();
    let rounds = 0;
    let finish: () => void = () => undefined;
    const stop = startPolling(
      () =>
        new Promise<void>((resolve) => {
          rounds++;
          finish = resolve;
        }),
      1000,
    );
    expect(rounds).toBe(1);
    await vi.advanceTimersByTimeAsync(3000);
    expect(rounds).toBe(1);
    finish();
    await vi.advanceTimersByTimeAsync(1000);
    expect(rounds).toBe(2);
    stop();
    finish();
    await vi.advanceTimersByTimeAsync(5000);
    expect(rounds).toBe(2);
    vi.useRealTimers();
  });
});
