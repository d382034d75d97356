// Local storage conventions: one fixed key per piece of state (ending in
// its shape version), JSON written whole on every change, defensive reads.

/** The part of `Storage` the launcher uses; tests hand in their own. */
export type StorageArea = Pick<Storage, "getItem" | "setItem">;

/** The window's local storage; null where there is none or reaching it throws. */
export function localStorageArea(): StorageArea | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

/** The text stored under `key`; null when missing or when the storage refuses the read. */
export function readStoredText(key: string, area: StorageArea | null = localStorageArea()): string | null {
  try {
    return area?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/**
 * Stores `text` under `key`. A full or refusing storage (or none) keeps the
 * state in memory for this window only: the answer is false, nothing throws.
 */
export function writeStoredText(key: string, text: string, area: StorageArea | null = localStorageArea()): boolean {
  if (!area) return false;
  try {
    area.setItem(key, text);
    return true;
  } catch {
    return false;
  }
}

/**
 * Reads `key`: a missing key, text that is not JSON, or a value `read`
 * refuses (answering undefined) gives `defaults`. Never throws.
 */
export function readStored<T>(
  key: string,
  read: (value: unknown) => T | undefined,
  defaults: T,
  area: StorageArea | null = localStorageArea(),
): T {
  const text = readStoredText(key, area);
  if (text === null) return defaults;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return defaults;
  }
  try {
    const out = read(value);
    return out === undefined ? defaults : out;
  } catch {
    return defaults;
  }
}

/** Writes the whole value as JSON; no error handling of its own. */
export function writeStored(key: string, value: unknown): void {
  globalThis.localStorage?.setItem(key, JSON.stringify(value));
}

/** Writes the whole value as JSON like `writeStoredText`: false when the storage refuses it. */
export function saveStored(key: string, value: unknown, area: StorageArea | null = localStorageArea()): boolean {
  return writeStoredText(key, JSON.stringify(value), area);
}

/** A stored list filtered entry by entry (only entries `isEntry` accepts) and capped. */
export function filterEntries<T>(value: unknown, isEntry: (entry: unknown) => entry is T, cap: number): T[] {
  if (!Array.isArray(value)) return [];
  const out: T[] = [];
  for (const entry of value) {
    if (out.length >= cap) break;
    if (isEntry(entry)) out.push(entry);
  }
  return out;
}
