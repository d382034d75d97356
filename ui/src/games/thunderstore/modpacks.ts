// A game's local modpacks: named lists of Thunderstore package ids kept in
// the web view's storage, the active one, and the one-shot request to open a
// modpack's manager. Every change writes the whole list back.

import { readStoredText, writeStoredText } from "../../foundation/storage";
import type { ThunderstoreGameKey } from "./gameTable";
import { storedModpackFields, storedRecords, storedTexts } from "../common/storedModpacks";

export interface ThunderstoreModpack {
  id: string;
  name: string;
  iconDataUrl: string | null;
  packageIds: string[];
  createdAt: string;
  updatedAt: string;
}

export const modpacksKey = (slug: ThunderstoreGameKey) => `kelvo-launcher.${slug}-modpacks.v1`;
export const activeModpackKey = (slug: ThunderstoreGameKey) => `kelvo-launcher.${slug}-active-modpack.v1`;
export const openPackKey = (slug: ThunderstoreGameKey) => `kelvo-launcher.${slug}-open-pack.v1`;

/** The stored list: unparsable text or a non-array is empty; entries without a text id and name or a package list go. */
export function parseModpacks(text: string | null): ThunderstoreModpack[] {
  return storedRecords(text)
    .filter((entry) => typeof entry.id === "string" && typeof entry.name === "string" && Array.isArray(entry.packageIds))
    .map((entry) => ({
      id: entry.id as string,
      name: entry.name as string,
      packageIds: storedTexts(entry.packageIds),
      ...storedModpackFields(entry),
    }));
}

export function readModpacks(slug: ThunderstoreGameKey): ThunderstoreModpack[] {
  return parseModpacks(readStoredText(modpacksKey(slug)));
}

export function writeModpacks(slug: ThunderstoreGameKey, list: readonly ThunderstoreModpack[]): void {
  writeStoredText(modpacksKey(slug), JSON.stringify(list));
}

export function readActiveId(slug: ThunderstoreGameKey): string | null {
  return readStoredText(activeModpackKey(slug));
}

/** Stores the active id, or removes the key when there is none. */
export function writeActiveId(slug: ThunderstoreGameKey, id: string | null): void {
  if (id === null) removeKey(activeModpackKey(slug));
  else writeStoredText(activeModpackKey(slug), id);
}

export function removeKey(key: string): void {
  try {
    globalThis.localStorage?.removeItem(key);
  } catch {
    // A storage that refuses keeps the key; nothing else depends on it.
  }
}

/** The modpack named by the stored id, else the first one, else none. */
export function pickActive(list: readonly ThunderstoreModpack[], storedId: string | null): ThunderstoreModpack | null {
  return list.find((m) => m.id === storedId) ?? list[0] ?? null;
}

/** A new modpack with a fresh id and both time stamps now. */
export function newModpack(name: string, iconDataUrl: string | null, packageIds: string[] = []): ThunderstoreModpack {
  const now = new Date().toISOString();
  return { id: crypto.randomUUID(), name, iconDataUrl, packageIds, createdAt: now, updatedAt: now };
}

/** The list with one id appended, without duplicates and in order. */
export function withPackage(ids: readonly string[], id: string): string[] {
  return ids.includes(id) ? [...ids] : [...ids, id];
}
