// Launcher-wide preferences. They live in the window, not in the back end:
// one small record in local storage, read by whichever screen or watcher
// needs it and passed to the back end with the commands that depend on it.

import { localStorageArea, readStoredText, type StorageArea, writeStoredText } from "../foundation/storage";
import { createStore, type ReadableStore, type Store, useStore } from "../foundation/store";

export const SETTINGS_STORAGE_KEY = "kelvo-launcher.settings.v2";

export interface LauncherSettings {
  automaticUpdateChecks: boolean;
  activityNotifications: boolean;
  socialNotifications: boolean;
  onlinePresence: boolean;
  reducedMotion: boolean;
  discordPresence: boolean;
  discordShareModpackName: boolean;
  memoryGb: number;
  syncMinecraftSettings: boolean;
}

export const MIN_MEMORY_GB = 2;
export const MAX_MEMORY_GB = 24;

export const DEFAULT_SETTINGS: Readonly<LauncherSettings> = Object.freeze({
  automaticUpdateChecks: true,
  activityNotifications: true,
  socialNotifications: true,
  onlinePresence: true,
  reducedMotion: false,
  discordPresence: true,
  discordShareModpackName: false,
  memoryGb: 6,
  syncMinecraftSettings: true,
});

// These five switches have always been stored as whatever the page wrote, so
// any present value is kept as it was (a stored 0 stays 0 and reads as off).
const LOOSE_KEYS = [
  "automaticUpdateChecks",
  "activityNotifications",
  "socialNotifications",
  "onlinePresence",
  "reducedMotion",
] as const;

// These only accept a real boolean; anything else falls back to the default.
const STRICT_BOOLEAN_KEYS = ["discordPresence", "discordShareModpackName", "syncMinecraftSettings"] as const;

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function normalizeMemoryGb(value: unknown): number {
  // A stored "8" is a memory size of 8. Values that are no size at all (null,
  // a switch, a blank text) would convert to 0 or 1 and silently clamp to the
  // minimum; they take the default like every other wrong shape.
  let n = Number.NaN;
  if (typeof value === "number") n = value;
  else if (typeof value === "string" && value.trim() !== "") n = Number(value);
  if (!Number.isFinite(n)) return DEFAULT_SETTINGS.memoryGb;
  return Math.min(MAX_MEMORY_GB, Math.max(MIN_MEMORY_GB, Math.round(n)));
}

/** Any value in, a complete settings record out; never throws. */
export function normalizeSettings(value: unknown): LauncherSettings {
  if (!isRecord(value)) return { ...DEFAULT_SETTINGS };
  const out: LauncherSettings = { ...DEFAULT_SETTINGS };
  const writable = out as unknown as Record<string, unknown>;
  for (const key of LOOSE_KEYS) {
    const stored = value[key];
    if (stored !== undefined && stored !== null) writable[key] = stored;
  }
  for (const key of STRICT_BOOLEAN_KEYS) {
    const stored = value[key];
    if (typeof stored === "boolean") writable[key] = stored;
  }
  out.memoryGb = normalizeMemoryGb(value.memoryGb);
  return out;
}

/** Reads the stored text: missing or not JSON gives the defaults. */
export function parseStoredSettings(text: string | null): LauncherSettings {
  if (text === null) return { ...DEFAULT_SETTINGS };
  try {
    return normalizeSettings(JSON.parse(text));
  } catch {
    return { ...DEFAULT_SETTINGS };
  }
}

/** The stylesheet cuts every transition and animation on "reduced". */
export function applyMotionAttribute(settings: LauncherSettings, doc: Document | null = safeDocument()): void {
  doc?.documentElement.setAttribute("data-kelvo-motion", settings.reducedMotion ? "reduced" : "full");
}

function safeDocument(): Document | null {
  return typeof document !== "undefined" ? document : null;
}

type Listener = (settings: LauncherSettings) => void;

/**
 * The one settings store of a window (read, update, resetAll, subscribe):
 * the window's small store of the record, saved whole on every change.
 */
export class SettingsStore implements ReadableStore<LauncherSettings> {
  private readonly state: Store<LauncherSettings>;

  constructor(private readonly storage: StorageArea | null = localStorageArea()) {
    this.state = createStore(parseStoredSettings(readStoredText(SETTINGS_STORAGE_KEY, storage)));
    applyMotionAttribute(this.state.get());
  }

  readonly read = (): LauncherSettings => this.state.get();
  readonly get = this.read;

  /** Merges the patch over the current record, normalises and saves. */
  update(patch: Partial<LauncherSettings>): LauncherSettings {
    return this.save({ ...this.state.get(), ...patch });
  }

  resetAll(): LauncherSettings {
    return this.save({ ...DEFAULT_SETTINGS });
  }

  /** The listener runs after every save; the answer unsubscribes it. */
  readonly subscribe = (listener: Listener): (() => void) => this.state.subscribe(() => listener(this.state.get()));

  private save(next: LauncherSettings): LauncherSettings {
    const saved = normalizeSettings(next);
    // A full or refused storage keeps the record in memory for this window.
    writeStoredText(SETTINGS_STORAGE_KEY, JSON.stringify(saved), this.storage);
    // Before any screen re-renders, so the stylesheet follows at once.
    applyMotionAttribute(saved);
    this.state.set(saved);
    return saved;
  }
}

let sharedStore: SettingsStore | null = null;

/** The window's settings store, made on first use. */
export function getSettingsStore(): SettingsStore {
  sharedStore ??= new SettingsStore();
  return sharedStore;
}

/** Re-reads local storage; for tests that change it between renders. */
export function resetSettingsStoreForTests(store: SettingsStore | null = null): void {
  sharedStore = store;
}

/**
 * The current settings (or a selection of them); the calling screen
 * re-renders on a save that changes what it selected.
 */
export function useLauncherSettings(): LauncherSettings;
export function useLauncherSettings<S>(selector: (settings: LauncherSettings) => S): S;
export function useLauncherSettings<S>(selector?: (settings: LauncherSettings) => S): S | LauncherSettings {
  return useStore(getSettingsStore(), selector ?? ((settings: LauncherSettings) => settings as unknown as S));
}
