// The window's list of Minecraft instances. The back end knows an instance
// only as a folder under `instances`; the list itself lives in local storage
// and every Minecraft page reads and extends the same one. Reads are
// defensive, writes are whole and skipped when nothing changed, and every
// stored change is announced to this window and (through the storage event)
// to others.

import type { InstalledModpackSummary } from "../../foundation/commands";
import { readStoredText, writeStoredText } from "../../foundation/storage";

export const MODPACK_LIBRARY_KEY = "kelvo.modpacks.v1";
export const LIBRARY_CHANGED_EVENT = "kelvo:modpack-library-changed";
export const SECURITY_BLOCKED_KEY = "kelvo.security-blocked-instances.v1";

export type InstanceStatus = "ready" | "updating" | "broken" | "missing-loader" | "running";
export type Tone = "violet" | "forest" | "copper" | "ocean" | "berry" | "storm" | "slate";
export type InstanceIcon = "tree" | "zap" | "sparkles" | "pickaxe" | "package" | "game" | "archive";
export type Provider = "Local" | "Modrinth" | "CurseForge";

/** One entry of the library; `id` is the instance folder's name and the `instanceId` of every command. */
export interface LibraryInstance {
  id: string;
  name: string;
  version: string;
  /** "Fabric", "NeoForge", "Forge", "Quilt" or "Vanilla", sent to commands unchanged. */
  loader: string;
  lastPlayed: string;
  status: InstanceStatus;
  favorite: boolean;
  /** One of `InstanceIcon`; anything else shows a generic cube. */
  icon: string;
  tone: Tone;
  provider?: string;
  iconUrl?: string;
  packVersion?: string;
  projectId?: string;
  releaseId?: string;
  official?: boolean;
  systemProfile?: string;
  chatAttachmentPath?: string;
  /** Left by the retired live sharing of modpacks: the shared modpack, its revisions and owner. */
  sharedModpackId?: string;
  sharedRevision?: number | string;
  sharedLatestRevision?: number | string;
  sharedOwnerName?: string;
}

export const TONES: readonly Tone[] = ["violet", "forest", "copper", "ocean", "berry", "storm", "slate"];
export const INSTANCE_ICONS: readonly InstanceIcon[] = ["tree", "zap", "sparkles", "pickaxe", "package", "game", "archive"];
export const LOADERS = ["Fabric", "NeoForge", "Forge", "Quilt", "Vanilla"] as const;
const STATUSES: ReadonlySet<string> = new Set<InstanceStatus>(["ready", "updating", "broken", "missing-loader", "running"]);

export const STATUS_LABELS: Readonly<Record<InstanceStatus, string>> = {
  ready: "Ready",
  updating: "Updating",
  broken: "Installation broken",
  "missing-loader": "Loader missing",
  running: "Running",
};

export const NEVER_PLAYED = "Never played";

/** The launcher's own client profile: always in the stored list, never on My Modpacks. */
export const MANAGED_PROFILE_ID = "kelvo-1-20-1";
export const MANAGED_PROFILE: Readonly<LibraryInstance> = Object.freeze({
  id: MANAGED_PROFILE_ID,
  name: "Kelvo 1.20.1",
  version: "1.20.1",
  loader: "Fabric",
  lastPlayed: NEVER_PLAYED,
  status: "ready",
  favorite: true,
  icon: "sparkles",
  tone: "violet",
  provider: "Local",
  official: true,
  systemProfile: "kelvo-1.20.1",
});

/** Entries of the sample data of earlier versions; they vanish on the next read. */
export const RETIRED_SAMPLE_IDS: ReadonlySet<string> = new Set([
  "better-minecraft",
  "kelvo-performance",
  "arcane-depths",
  "create-perfect",
  "vanilla-plus",
  "pixelmon",
]);

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const OPTIONAL_TEXT_KEYS = [
  "provider",
  "iconUrl",
  "packVersion",
  "projectId",
  "releaseId",
  "systemProfile",
  "chatAttachmentPath",
] as const;

// Every field the pages read gets its own type back: a stored value of the
// wrong type takes the field's default rather than costing the entry.
function readEntry(value: Record<string, unknown>, id: string, name: string): LibraryInstance {
  const text = (v: unknown, fallback: string) => (typeof v === "string" ? v : fallback);
  const out: LibraryInstance = {
    id,
    name,
    version: text(value.version, ""),
    loader: text(value.loader, "Vanilla"),
    lastPlayed: text(value.lastPlayed, NEVER_PLAYED),
    status: typeof value.status === "string" && STATUSES.has(value.status) ? (value.status as InstanceStatus) : "ready",
    favorite: value.favorite === true,
    icon: text(value.icon, "archive"),
    tone: TONES.includes(value.tone as Tone) ? (value.tone as Tone) : "slate",
  };
  for (const key of OPTIONAL_TEXT_KEYS) {
    const v = value[key];
    if (typeof v === "string") out[key] = v;
  }
  if (typeof value.official === "boolean") out.official = value.official;
  // What retired sharing left behind stays until its clean-up removes it.
  if (typeof value.sharedModpackId === "string") out.sharedModpackId = value.sharedModpackId;
  if (typeof value.sharedOwnerName === "string") out.sharedOwnerName = value.sharedOwnerName;
  for (const key of ["sharedRevision", "sharedLatestRevision"] as const) {
    const v = value[key];
    if (typeof v === "string" || (typeof v === "number" && Number.isFinite(v))) out[key] = v;
  }
  return out;
}

function managedOverlay(stored: LibraryInstance): LibraryInstance {
  // A stored favourite flag, icon or last-played text survives; what makes
  // the entry the managed profile does not.
  return {
    ...MANAGED_PROFILE,
    ...stored,
    id: MANAGED_PROFILE.id,
    name: MANAGED_PROFILE.name,
    version: MANAGED_PROFILE.version,
    loader: MANAGED_PROFILE.loader,
    official: true,
    systemProfile: MANAGED_PROFILE.systemProfile as string,
  };
}

/**
 * Any value in, a clean list out: objects with a text `id` and `name` that
 * are not old sample data, exactly one managed profile (first when it was
 * missing), and no transient "running" or "updating" status.
 */
export function normalizeLibrary(value: unknown): LibraryInstance[] {
  const entries: LibraryInstance[] = [];
  const seen = new Set<string>();
  if (Array.isArray(value)) {
    for (const item of value) {
      if (!isRecord(item)) continue;
      const { id, name } = item;
      if (typeof id !== "string" || typeof name !== "string") continue;
      if (RETIRED_SAMPLE_IDS.has(id)) continue;
      // Two entries for one folder would be two cards driving the same
      // instance; the first (the newest addition) wins.
      if (seen.has(id)) continue;
      seen.add(id);
      entries.push(readEntry(item, id, name));
    }
  }
  const managedAt = entries.findIndex((e) => e.id === MANAGED_PROFILE_ID);
  if (managedAt >= 0) entries[managedAt] = managedOverlay(entries[managedAt] as LibraryInstance);
  else entries.unshift({ ...MANAGED_PROFILE });
  return entries.map((e) => (e.status === "running" || e.status === "updating" ? { ...e, status: "ready" } : e));
}

/** The stored text's list; text that is missing or does not parse gives only the managed profile. */
export function parseLibrary(text: string | null): LibraryInstance[] {
  if (text === null) return normalizeLibrary([]);
  try {
    return normalizeLibrary(JSON.parse(text));
  } catch {
    return normalizeLibrary([]);
  }
}

export function serializeLibrary(list: readonly LibraryInstance[]): string {
  return JSON.stringify(normalizeLibrary(list));
}

/** The entries My Modpacks shows: all but the managed profile. */
export function visibleInstances(list: readonly LibraryInstance[]): LibraryInstance[] {
  return list.filter((e) => e.id !== MANAGED_PROFILE_ID);
}

// ------------------------------------------------------------- the store

/** What the library needs of the window: storage and same-window announcements. */
export interface LibraryHost {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  announce(): void;
  listen(onChange: () => void): () => void;
}

function browserHost(): LibraryHost {
  return {
    getItem: (key) => readStoredText(key),
    // A refused write keeps the library as the page holds it for this window.
    setItem: (key, value) => void writeStoredText(key, value),
    announce: () => window.dispatchEvent(new Event(LIBRARY_CHANGED_EVENT)),
    listen: (onChange) => {
      const onStorage = (event: StorageEvent) => {
        if (event.key === MODPACK_LIBRARY_KEY) onChange();
      };
      window.addEventListener(LIBRARY_CHANGED_EVENT, onChange);
      window.addEventListener("storage", onStorage);
      return () => {
        window.removeEventListener(LIBRARY_CHANGED_EVENT, onChange);
        window.removeEventListener("storage", onStorage);
      };
    },
  };
}

/** `ModpackLibrary`: read, write, add and subscribe over one host. */
export interface ModpackLibrary {
  read(): LibraryInstance[];
  /** Stores the normalised list only when its text differs, then announces the change. Answers whether it stored. */
  write(list: readonly LibraryInstance[]): boolean;
  /** Puts the entry first, dropping any entry with its id. */
  add(entry: LibraryInstance): void;
  subscribe(callback: () => void): () => void;
}

export function createModpackLibrary(host: LibraryHost = browserHost()): ModpackLibrary {
  const read = () => parseLibrary(host.getItem(MODPACK_LIBRARY_KEY));
  const write = (list: readonly LibraryInstance[]) => {
    const text = serializeLibrary(list);
    if (host.getItem(MODPACK_LIBRARY_KEY) === text) return false;
    host.setItem(MODPACK_LIBRARY_KEY, text);
    host.announce();
    return true;
  };
  return {
    read,
    write,
    add: (entry) => {
      write([entry, ...read().filter((e) => e.id !== entry.id)]);
    },
    subscribe: (callback) => host.listen(callback),
  };
}

let shared: ModpackLibrary | null = null;

/** The window's library. */
export function modpackLibrary(): ModpackLibrary {
  shared ??= createModpackLibrary();
  return shared;
}

// ------------------------------------------------------ security block list

/** The ids a virus scan flagged; anything that is not an array reads as empty, non-texts are dropped. */
export function parseBlockedList(text: string | null): string[] {
  if (text === null) return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  return [...new Set(value.filter((v): v is string => typeof v === "string"))];
}

export function withBlocked(list: readonly string[], id: string): string[] {
  return list.includes(id) ? [...list] : [...list, id];
}

export function withoutBlocked(list: readonly string[], id: string): string[] {
  return list.filter((v) => v !== id);
}

// -------------------------------------------------------------- new entries

/** Six random base-36 characters (lower-case letters and digits) from the crypto source. */
export function randomPart(): string {
  const bytes = new Uint8Array(6);
  globalThis.crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => (b % 36).toString(36)).join("");
}

/** prefix + "-" + milliseconds + "-" + six random characters. */
export function makeTimedId(prefix: string, now: number = Date.now(), random: () => string = randomPart): string {
  return `${prefix}-${now}-${random()}`;
}

export function makeUuidId(prefix: string): string {
  return `${prefix}-${globalThis.crypto.randomUUID()}`;
}

/** The tone of a new entry: the tone list indexed by the library's size (managed profile included) modulo 7. */
export function toneByCount(count: number): Tone {
  return TONES[((count % TONES.length) + TONES.length) % TONES.length] as Tone;
}

export function newLocalEntry(
  fields: { name: string; version: string; loader: string },
  libraryCount: number,
  id: string = makeTimedId("custom"),
): LibraryInstance {
  return {
    id,
    name: fields.name.trim(),
    version: fields.version,
    loader: fields.loader,
    lastPlayed: NEVER_PLAYED,
    status: "ready",
    favorite: false,
    icon: "archive",
    tone: toneByCount(libraryCount),
  };
}

/** `InstalledModpackSummary`, the answer of a pack import or install. */
export type { InstalledModpackSummary };

export function importedEntry(summary: InstalledModpackSummary, libraryCount: number, id: string): LibraryInstance {
  return {
    id,
    name: summary.name,
    version: summary.gameVersion,
    packVersion: summary.version,
    loader: summary.loader,
    lastPlayed: NEVER_PLAYED,
    status: "ready",
    favorite: false,
    icon: "archive",
    tone: toneByCount(libraryCount),
    provider: "Local",
  };
}

/** A copy under a new id: " Copy" added to the name, never played, not a favourite, never the managed profile. */
export function duplicateEntry(source: LibraryInstance, id: string = makeTimedId("copy")): LibraryInstance {
  const copy: LibraryInstance = {
    ...source,
    id,
    name: `${source.name} Copy`,
    lastPlayed: NEVER_PLAYED,
    status: "ready",
    favorite: false,
    official: false,
  };
  delete copy.systemProfile;
  return copy;
}

// ------------------------------------------------------------------- cards

export type SortMode = "recent" | "name";

/** The cards: search over name, version and loader, then favourites first (recent) or by name. */
export function libraryCards(list: readonly LibraryInstance[], query: string, sort: SortMode): LibraryInstance[] {
  const q = query.trim().toLowerCase();
  const shown = visibleInstances(list).filter(
    (e) => q === "" || `${e.name} ${e.version} ${e.loader}`.toLowerCase().includes(q),
  );
  if (sort === "name") return [...shown].sort((a, b) => a.name.localeCompare(b.name));
  // A stable sort keeps library order (newest additions first) within each group.
  return [...shown].sort((a, b) => Number(b.favorite) - Number(a.favorite));
}

/** Merges a patch into the entry with that id. */
export function patchEntry(list: readonly LibraryInstance[], id: string, patch: Partial<LibraryInstance>): LibraryInstance[] {
  return list.map((e) => (e.id === id ? { ...e, ...patch, id: e.id } : e));
}
