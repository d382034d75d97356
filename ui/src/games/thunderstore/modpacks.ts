// A game's local modpacks: named lists of Thunderstore package ids kept in
// the web view's storage, the active one, and the one-shot request to open a
// modpack's manager. Every change writes the whole list back.

import { readStoredText, writeStoredText } from "../../foundation/storage";
import type { ThunderstoreGameKey } from "./gameTable";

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

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The stored list: unparsable text or a non-array is empty; entries without a text id and name or a package list go. */
export function parseModpacks(text: string | null): ThunderstoreModpack[] {
  let value: unknown;
  try {
    value = JSON.parse(text ?? "[]");
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  const out: ThunderstoreModpack[] = [];
  for (const entry of value) {
    if (!isRecord(entry) || typeof entry.id !== "string" || typeof entry.name !== "string" || !Array.isArray(entry.packageIds))
      continue;
    const now = new Date().toISOString();
    out.push({
      id: entry.id,
      name: entry.name,
      iconDataUrl: typeof entry.iconDataUrl === "string" ? entry.iconDataUrl : null,
      packageIds: entry.packageIds.filter((p): p is string => typeof p === "string"),
      createdAt: typeof entry.createdAt === "string" ? entry.createdAt : now,
      updatedAt: typeof entry.updatedAt === "string" ? entry.updatedAt : now,
    });
  }
  return out;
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
