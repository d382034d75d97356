import { describe, expect, it } from "vitest";

import {
  createModpackLibrary,
  duplicateEntry,
  importedEntry,
  type LibraryHost,
  libraryCards,
  MANAGED_PROFILE,
  MANAGED_PROFILE_ID,
  makeTimedId,
  MODPACK_LIBRARY_KEY,
  newLocalEntry,
  normalizeLibrary,
  parseBlockedList,
  parseLibrary,
  randomPart,
  toneByCount,
  visibleInstances,
  withBlocked,
  withoutBlocked,
} from "./library";
import { FIXED_VERSIONS, mergeVersions } from "./versions";
import { libraryEntry } from "../testData";

const entry = libraryEntry;

/** A storage and announcement host that records what the library did. */
function memoryHost(initial: string | null = null) {
  const items = new Map<string, string>();
  if (initial !== null) items.set(MODPACK_LIBRARY_KEY, initial);
  const listeners = new Set<() => void>();
  const record = { announcements: 0, writes: 0 };
  const host: LibraryHost = {
    getItem: (k) => items.get(k) ?? null,
    setItem: (k, v) => {
      record.writes += 1;
      items.set(k, v);
    },
    announce: () => {
      record.announcements += 1;
      for (const l of listeners) l();
    },
    listen: (cb) => {
      listeners.add(cb);
      return () => listeners.delete(cb);
    },
  };
  return { host, items, record };
}

describe("reading the library", () => {
  it("gives only the managed profile for a missing key, text that is not JSON, or a non-list", () => {
    for (const text of [null, "", "{not json", "42", JSON.stringify({ id: "x", name: "y" })]) {
      const list = parseLibrary(text);
      expect(list).toEqual([MANAGED_PROFILE]);
      expect(visibleInstances(list)).toEqual([]);
    }
  });

  it("drops old sample data and entries without a text id or name", () => {
    const list = normalizeLibrary([
      entry("vanilla-plus"),
      entry("pixelmon"),
      { id: 7, name: "numbered" },
      { id: "nameless" },
      "a string",
      null,
      entry("custom-1"),
    ]);
    expect(list.map((e) => e.id)).toEqual([MANAGED_PROFILE_ID, "custom-1"]);
  });

  it("forces the managed profile's identity back but keeps the player's own marks", () => {
    const stored = {
      ...entry(MANAGED_PROFILE_ID),
      name: "Renamed",
      version: "1.21.1",
      loader: "Forge",
      favorite: false,
      icon: "tree",
      lastPlayed: "Now",
      official: false,
      systemProfile: "elsewhere",
    };
    const list = normalizeLibrary([entry("custom-1"), stored]);
    expect(list.map((e) => e.id)).toEqual(["custom-1", MANAGED_PROFILE_ID]);
    expect(list[1]).toMatchObject({
      name: "Kelvo 1.20.1",
      version: "1.20.1",
      loader: "Fabric",
      official: true,
      systemProfile: "kelvo-1.20.1",
      favorite: false,
      icon: "tree",
      lastPlayed: "Now",
    });
  });

  it("never restores a transient running or updating status", () => {
    const list = normalizeLibrary([entry("a", { status: "running" }), entry("b", { status: "updating" }), entry("c", { status: "broken" })]);
    expect(visibleInstances(list).map((e) => e.status)).toEqual(["ready", "ready", "broken"]);
  });

  it("gives wrongly typed fields their defaults without losing the entry, and keeps one entry per folder", () => {
    const [, first, ...rest] = normalizeLibrary([
      { id: "a", name: "A", version: 3, favorite: "yes", status: "flying", tone: "neon", iconUrl: 5 },
      { id: "a", name: "A again" },
    ]);
    expect(rest).toEqual([]);
    expect(first).toEqual({
      id: "a",
      name: "A",
      version: "",
      loader: "Vanilla",
      lastPlayed: "Never played",
      status: "ready",
      favorite: false,
      icon: "archive",
      tone: "slate",
    });
  });

  it("keeps what retired sharing left on a record until its clean-up removes it", () => {
    const [, shared] = normalizeLibrary([
      entry("s", { sharedModpackId: "sm1", sharedRevision: 3, sharedLatestRevision: "4", sharedOwnerName: "Ben", sharedStray: 1 } as never),
    ]);
    expect(shared).toMatchObject({ sharedModpackId: "sm1", sharedRevision: 3, sharedLatestRevision: "4", sharedOwnerName: "Ben" });
    expect(shared).not.toHaveProperty("sharedStray");
  });
});

describe("writing the library", () => {
  it("stores and announces only when the text changes", () => {
    const { host, record } = memoryHost();
    const library = createModpackLibrary(host);
    let heard = 0;
    const stop = library.subscribe(() => (heard += 1));
    expect(library.write([entry("a")])).toBe(true);
    expect(library.write(library.read())).toBe(false);
    // A transient status is not stored, so it is no change either.
    expect(library.write(library.read().map((e) => ({ ...e, status: "running" as const })))).toBe(false);
    expect(record).toEqual({ writes: 1, announcements: 1 });
    expect(heard).toBe(1);
    stop();
    library.write([entry("b")]);
    expect(heard).toBe(1);
  });

  it("adds an entry first and replaces one with the same id", () => {
    const { host } = memoryHost();
    const library = createModpackLibrary(host);
    library.add(entry("a"));
    library.add(entry("b"));
    library.add(entry("a", { name: "A2" }));
    expect(visibleInstances(library.read()).map((e) => [e.id, e.name])).toEqual([
      ["a", "A2"],
      ["b", "Pack b"],
    ]);
    expect(library.read()).toHaveLength(3);
  });
});

describe("new entries", () => {
  it("makes ids of a prefix, the time and six base-36 characters", () => {
    expect(makeTimedId("custom", 1700000000000, () => "abc123")).toBe("custom-1700000000000-abc123");
    for (let i = 0; i < 50; i++) expect(randomPart()).toMatch(/^[a-z0-9]{6}$/);
    expect(makeTimedId("import")).toMatch(/^import-\d+-[a-z0-9]{6}$/);
  });

  it("gives tones by the library's size, round the seven", () => {
    expect(toneByCount(1)).toBe("forest");
    expect(toneByCount(7)).toBe("violet");
    expect(toneByCount(13)).toBe("slate");
    const created = newLocalEntry({ name: "  My Pack ", version: "1.20.1", loader: "Quilt" }, 7, "custom-1-aaaaaa");
    expect(created).toEqual({
      id: "custom-1-aaaaaa",
      name: "My Pack",
      version: "1.20.1",
      loader: "Quilt",
      lastPlayed: "Never played",
      status: "ready",
      favorite: false,
      icon: "archive",
      tone: "violet",
    });
  });

  it("reads an import's summary into the entry", () => {
    const summary = { name: "Sky", version: "2.1", gameVersion: "1.20.4", loader: "NeoForge", loaderVersion: "20.4.1", installedFiles: 12 };
    expect(importedEntry(summary, 2, "import-1-aaaaaa")).toMatchObject({
      name: "Sky",
      version: "1.20.4",
      packVersion: "2.1",
      loader: "NeoForge",
      provider: "Local",
      tone: "copper",
    });
  });

  it("duplicates without the managed marks or the favourite", () => {
    const copy = duplicateEntry({ ...MANAGED_PROFILE, lastPlayed: "Now" }, "copy-1-aaaaaa");
    expect(copy).toMatchObject({ id: "copy-1-aaaaaa", name: "Kelvo 1.20.1 Copy", lastPlayed: "Never played", favorite: false, official: false });
    expect("systemProfile" in copy).toBe(false);
  });
});

describe("the cards", () => {
  const list = normalizeLibrary([
    entry("a", { name: "Zeta", version: "1.20.1", loader: "Forge" }),
    entry("b", { name: "alpha", favorite: true }),
    entry("c", { name: "Mid" }),
  ]);

  it("leave the managed profile out, put favourites first in recent mode and sort by name otherwise", () => {
    expect(libraryCards(list, "", "recent").map((e) => e.id)).toEqual(["b", "a", "c"]);
    expect(libraryCards(list, "", "name").map((e) => e.name)).toEqual(["alpha", "Mid", "Zeta"]);
  });

  it("match the query against name, version and loader", () => {
    expect(libraryCards(list, "  FORGE ", "recent").map((e) => e.id)).toEqual(["a"]);
    expect(libraryCards(list, "1.21.1 fabric", "recent").map((e) => e.id)).toEqual(["b", "c"]);
    expect(libraryCards(list, "kelvo", "recent")).toEqual([]);
  });
});

describe("the security block list", () => {
  it("reads only a list of texts, and adds an id once", () => {
    expect(parseBlockedList(null)).toEqual([]);
    expect(parseBlockedList('{"a":1}')).toEqual([]);
    expect(parseBlockedList("nope")).toEqual([]);
    expect(parseBlockedList('["a", 3, null, "b", "a"]')).toEqual(["a", "b"]);
    expect(withBlocked(withBlocked(["a"], "b"), "b")).toEqual(["a", "b"]);
    expect(withoutBlocked(["a", "b"], "a")).toEqual(["b"]);
  });
});

describe("the version list", () => {
  it("holds 85 stable versions, newest first, extended by the answer without duplicates", () => {
    expect(FIXED_VERSIONS).toHaveLength(85);
    expect(new Set(FIXED_VERSIONS).size).toBe(85);
    expect(FIXED_VERSIONS.slice(0, 5)).toEqual(["26.2", "26.1.2", "26.1.1", "26.1", "1.21.8"]);
    expect(FIXED_VERSIONS.slice(-2)).toEqual(["1.1", "1.0"]);
    const merged = mergeVersions(FIXED_VERSIONS, ["26.3", "1.21.1", "1.21.11", 7, "26.3"]);
    expect(merged.slice(0, 85)).toEqual(FIXED_VERSIONS);
    expect(merged.slice(85)).toEqual(["26.3", "1.21.11"]);
    expect(mergeVersions(FIXED_VERSIONS, "no")).toEqual(FIXED_VERSIONS);
  });
});
