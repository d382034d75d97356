// The tuning tab's logic, apart from its drawing: which category tabs exist,
// which values a tab shows, what counts as changed, and how one edit reaches
// every entry of the same pointer (a weapon's field and the value list's
// entry of one pointer are one value).

import type { SprocketBlueprintValue, SprocketValueUpdate, SprocketWeapon } from "../../foundation";

/** Categories that belong to cannons and loader seats: shown only in the weapon editor. */
export const WEAPON_CATEGORIES: ReadonlySet<string> = new Set(["Weapon", "Crew"]);
export const ALL_TAB = "All";
export const WEAPONS_TAB = "Weapons";

export type Baseline = ReadonlyMap<string, number>;

export interface CategoryTab {
  id: string;
  count: number;
}

const outsideWeapons = (values: readonly SprocketBlueprintValue[]) =>
  values.filter((v) => !WEAPON_CATEGORIES.has(v.category));

/** "All", then "Weapons" when there are weapons, then the other categories in order of first appearance. */
export function categoryTabs(values: readonly SprocketBlueprintValue[], weapons: readonly SprocketWeapon[]): CategoryTab[] {
  const general = outsideWeapons(values);
  const tabs: CategoryTab[] = [{ id: ALL_TAB, count: general.length }];
  if (weapons.length > 0) tabs.push({ id: WEAPONS_TAB, count: weapons.length });
  for (const value of general) {
    const tab = tabs.find((t) => t.id === value.category && t.id !== ALL_TAB && t.id !== WEAPONS_TAB);
    if (tab) tab.count += 1;
    else tabs.push({ id: value.category, count: 1 });
  }
  return tabs;
}

export interface ValueGroup {
  category: string;
  values: SprocketBlueprintValue[];
}

/** The values a tab shows for the search text, grouped by category in order of first appearance. */
export function shownGroups(values: readonly SprocketBlueprintValue[], tab: string, search: string): ValueGroup[] {
  const needle = search.trim().toLowerCase();
  const groups: ValueGroup[] = [];
  for (const value of outsideWeapons(values)) {
    if (tab !== ALL_TAB && value.category !== tab) continue;
    if (!`${value.label} ${value.category} ${value.unit}`.toLowerCase().includes(needle)) continue;
    const group = groups.find((g) => g.category === value.category);
    if (group) group.values.push(value);
    else groups.push({ category: value.category, values: [value] });
  }
  return groups;
}

export function baselineOf(values: readonly SprocketBlueprintValue[]): Map<string, number> {
  return new Map(values.map((v) => [v.pointer, v.value]));
}

export function isChanged(value: SprocketBlueprintValue, baseline: Baseline): boolean {
  const base = baseline.get(value.pointer);
  return base !== undefined && base !== value.value;
}

/** The changed values of the value list, as the updates the back end takes. */
export function changedUpdates(values: readonly SprocketBlueprintValue[], baseline: Baseline): SprocketValueUpdate[] {
  return values.filter((v) => isChanged(v, baseline)).map((v) => ({ pointer: v.pointer, value: v.value }));
}

function setIn(values: readonly SprocketBlueprintValue[], pointer: string, value: number): SprocketBlueprintValue[] {
  return values.map((v) => (v.pointer === pointer ? { ...v, value } : v));
}

/** One edit: every entry with that pointer, in the value list and in every weapon. Non-finite numbers are ignored. */
export function applyEdit(
  values: readonly SprocketBlueprintValue[],
  weapons: readonly SprocketWeapon[],
  pointer: string,
  value: number,
): { values: SprocketBlueprintValue[]; weapons: SprocketWeapon[] } {
  if (!Number.isFinite(value)) return { values: [...values], weapons: [...weapons] };
  return {
    values: setIn(values, pointer, value),
    weapons: weapons.map((w) => ({ ...w, fields: setIn(w.fields, pointer, value) })),
  };
}

/** Every value back to its baseline; a pointer without one keeps its value. */
export function resetToBaseline(
  values: readonly SprocketBlueprintValue[],
  weapons: readonly SprocketWeapon[],
  baseline: Baseline,
): { values: SprocketBlueprintValue[]; weapons: SprocketWeapon[] } {
  const back = (list: readonly SprocketBlueprintValue[]) =>
    list.map((v) => {
      const base = baseline.get(v.pointer);
      return base === undefined ? v : { ...v, value: base };
    });
  return { values: back(values), weapons: weapons.map((w) => ({ ...w, fields: back(w.fields) })) };
}

/** "Speed controls" when a field is the loader's or names reload, firing or shots. */
export function hasSpeedControls(weapon: SprocketWeapon): boolean {
  return weapon.fields.some((f) => f.category === "Operator" || /reload|firing|shots/i.test(f.label));
}

/** The size of a backup: KB below 1,048,576 bytes, else MB, one decimal, units of 1,024. */
export function backupSize(bytes: number): string {
  return bytes < 1048576 ? `${(bytes / 1024).toFixed(1)} KB` : `${(bytes / 1048576).toFixed(1)} MB`;
}

/** The launch options stored under the settings key, laid over the defaults. */
export const LAUNCH_OPTIONS_KEY = "kelvo-launcher.sprocket.settings.v1";
export interface SprocketLaunchOptions {
  safeMode: boolean;
  backupBeforeLaunch: boolean;
  [member: string]: unknown;
}
export function readLaunchOptions(text: string | null): SprocketLaunchOptions {
  const defaults: SprocketLaunchOptions = { safeMode: false, backupBeforeLaunch: true };
  if (text === null) return defaults;
  try {
    const parsed: unknown = JSON.parse(text);
    if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return defaults;
    return { ...defaults, ...(parsed as Record<string, unknown>) };
  } catch {
    return defaults;
  }
}
