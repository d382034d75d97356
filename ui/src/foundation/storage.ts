// Local storage conventions: one fixed key per piece of state (ending in
// its shape version), JSON written whole on every change, defensive reads.

/**
 * Reads `key`: a missing key, text that is not JSON, or a value `read`
 * refuses (answering undefined) gives `defaults`. Never throws.
 */
export function readStored<T>(key: string, read: (value: unknown) => T | undefined, defaults: T): T {
  let text: string | null = null;
  try {
    text = globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return defaults;
  }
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
