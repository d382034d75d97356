// Bloons TD 6's local modpacks: named selections of mod file names kept only
// in the web view's storage, the target modpack (the one the catalogue
// installs into and the modpacks page selects), and the one-shot request to
// open the target's manager. Names are compared on lower-case base names
// (without a final ".disabled").

import { readStoredText, writeStoredText } from "../../foundation/storage";
import type { Btd6ModEntry } from "../../foundation";
import { storedModpackFields, storedRecords, storedTexts } from "../common/storedModpacks";

export interface Btd6Modpack {
  id: string;
  name: string;
  iconDataUrl: string | null;
  modFileNames: string[];
  createdAt: string;
  updatedAt: string;
}

export const MODPACKS_KEY = "kelvo-launcher.btd6-modpacks.v1";
export const TARGET_KEY = "kelvo-launcher.btd6-target-pack.v1";
export const OPEN_PACK_KEY = "kelvo-launcher.btd6-open-pack.v1";

/** The file name without a final ".disabled" (any case). */
export function baseName(fileName: string): string {
  return fileName.replace(/\.disabled$/i, "");
}

/** The comparison key of a mod file name. */
export function nameKey(fileName: string): string {
  return baseName(fileName).toLowerCase();
}

/**
 * The stored list: text that does not parse or a value that is not an array
 * gives an empty list. Entries are taken as stored; only what the pages would
 * trip over (a missing name list, a non-text name) is read defensively.
 */
export function parseModpacks(text: string | null): Btd6Modpack[] {
  return storedRecords(text).map((entry) => ({
    ...(entry as unknown as Btd6Modpack),
    id: String(entry.id),
    name: typeof entry.name === "string" ? entry.name : String(entry.name ?? ""),
    modFileNames: storedTexts(entry.modFileNames),
    ...storedModpackFields(entry),
  }));
}

export function readModpacks(): Btd6Modpack[] {
  return parseModpacks(readStoredText(MODPACKS_KEY));
}

export function writeModpacks(list: readonly Btd6Modpack[]): void {
  writeStoredText(MODPACKS_KEY, JSON.stringify(list));
}

export function removeKey(key: string): void {
  try {
    globalThis.localStorage?.removeItem(key);
  } catch {
    // A storage that refuses keeps the key; nothing else depends on it.
  }
}

export function readTargetId(): string | null {
  return readStoredText(TARGET_KEY);
}

/** Stores the target id, or removes the key when there is none. */
export function writeTargetId(id: string | null): void {
  if (id === null) removeKey(TARGET_KEY);
  else writeStoredText(TARGET_KEY, id);
}

/** The modpack the stored id names, else the first one, else none. */
export function pickTarget(list: readonly Btd6Modpack[], storedId: string | null): Btd6Modpack | null {
  return list.find((m) => m.id === storedId) ?? list[0] ?? null;
}

export function newModpack(name: string, iconDataUrl: string | null, modFileNames: string[] = []): Btd6Modpack {
  const now = new Date().toISOString();
  return { id: crypto.randomUUID(), name, iconDataUrl, modFileNames, createdAt: now, updatedAt: now };
}

export function holds(pack: Btd6Modpack, fileName: string): boolean {
  const key = nameKey(fileName);
  return pack.modFileNames.some((n) => nameKey(n) === key);
}

/** The pack with the base name added once (compared without case). */
export function withMod(pack: Btd6Modpack, fileName: string): Btd6Modpack {
  if (holds(pack, fileName)) return pack;
  return { ...pack, modFileNames: [...pack.modFileNames, baseName(fileName)], updatedAt: new Date().toISOString() };
}

export function withoutMod(pack: Btd6Modpack, fileName: string): Btd6Modpack {
  const key = nameKey(fileName);
  return { ...pack, modFileNames: pack.modFileNames.filter((n) => nameKey(n) !== key), updatedAt: new Date().toISOString() };
}

/**
 * Every modpack keeps only the names of non-required local files; the list
 * itself is answered unchanged (same object) when no modpack lost a name.
 */
export function pruneModpacks(list: Btd6Modpack[], mods: readonly Btd6ModEntry[]): Btd6Modpack[] {
  const local = new Set(mods.filter((m) => !m.required).map((m) => nameKey(m.fileName)));
  let changed = false;
  const next = list.map((pack) => {
    const kept = pack.modFileNames.filter((n) => local.has(nameKey(n)));
    if (kept.length === pack.modFileNames.length) return pack;
    changed = true;
    return { ...pack, modFileNames: kept };
  });
  return changed ? next : list;
}

/** The switches an activation sends, in list order: required and held mods on, every other off. */
export function activationChanges(pack: Btd6Modpack, mods: readonly Btd6ModEntry[]): { fileName: string; enabled: boolean }[] {
  const wanted = new Set(pack.modFileNames.map(nameKey));
  return mods
    .map((m) => ({ fileName: m.fileName, enabled: m.required || wanted.has(nameKey(m.fileName)), now: m.enabled }))
    .filter((m) => m.enabled !== m.now)
    .map(({ fileName, enabled }) => ({ fileName, enabled }));
}
