// The content browser's logic, apart from the page: the tabs and their
// filters, the stored install target, what a search sends, the rows a page
// of results adds, which release an install takes, the texts of its toasts,
// and the two rules that keep installs sound (a dependency already in the
// instance is not installed again; installs into one instance run one after
// another).

import type { ContentInstallFile, ContentProject, ContentRelease } from "../../foundation/commands/content";
import { readStoredText, writeStoredText } from "../../foundation/storage";
import type { InstanceContentItem } from "../backend";
import { type LibraryInstance, MANAGED_PROFILE_ID } from "../library/library";
import { DISCOVERY_TAB_KEY, DISCOVERY_TARGET_KEY, SECTION_NOTES } from "../manager/manager";

export { DISCOVERY_TAB_KEY, DISCOVERY_TARGET_KEY };

export const TABS = ["Modpacks", "Mods", "Resourcepacks", "Shaders", "Datapacks"] as const;
export type Tab = (typeof TABS)[number];
export const DEFAULT_TAB: Tab = "Mods";

export type ProviderName = "Modrinth" | "CurseForge";
export const PROVIDERS: readonly ProviderName[] = ["Modrinth", "CurseForge"];

export const PAGE_SIZE = 30;
export const SEARCH_QUIET_MS = 320;
export const EXPANDER_PAGE = 2;
export const PROJECT_RELEASE_PAGE = 20;
export const INSTALL_RELEASE_PAGE = 20;

export function isTab(value: unknown): value is Tab {
  return typeof value === "string" && (TABS as readonly string[]).includes(value);
}

/** "Mods" and "Modpacks" send a loader and offer loader choices. */
export function isLoaderAware(tab: Tab): boolean {
  return tab === "Mods" || tab === "Modpacks";
}

export function contentTypeOf(tab: Tab): "modpacks" | "mods" | "resourcepacks" | "shaders" | "datapacks" {
  return tab.toLowerCase() as "modpacks" | "mods" | "resourcepacks" | "shaders" | "datapacks";
}

export const BROWSE_VERSIONS: readonly string[] = Object.freeze([
  "26.2", "26.1.2", "26.1.1", "26.1", "1.21.8", "1.21.7", "1.21.6", "1.21.5", "1.21.4", "1.21.3",
  "1.21.2", "1.21.1", "1.21", "1.20.6", "1.20.4", "1.20.2", "1.20.1", "1.19.4", "1.19.2", "1.18.2",
  "1.17.1", "1.16.5", "1.15.2", "1.14.4", "1.13.2", "1.12.2", "1.11.2", "1.10.2", "1.9.4", "1.8.9",
  "1.7.10", "1.6.4", "1.5.2", "1.4.7", "1.3.2", "1.2.5", "1.1", "1.0",
]);
export const DEFAULT_BROWSE_VERSION = "1.21.1";

export const CATEGORIES: Readonly<Record<Tab, readonly string[]>> = {
  Modpacks: ["Adventure", "Technology", "Magic", "Quests", "Lightweight", "Multiplayer"],
  Mods: ["Optimization", "Technology", "Magic", "Adventure", "Utility", "Decoration", "Library"],
  Resourcepacks: ["Realistic", "Simplistic", "Themed", "Vanilla-like", "Audio"],
  Shaders: ["Realistic", "Fantasy", "Vanilla-like", "Performance", "Atmosphere"],
  Datapacks: ["Adventure", "Utility", "Magic", "Technology", "Game Mechanics"],
};

export const BROWSE_LOADERS = ["Fabric", "Forge", "NeoForge", "Quilt"] as const;

export type SortKey = "relevance" | "downloads" | "updated" | "newest";
export const SORTS: readonly { key: SortKey; label: string }[] = [
  { key: "relevance", label: "Relevance" },
  { key: "downloads", label: "Most downloaded" },
  { key: "updated", label: "Recently updated" },
  { key: "newest", label: "Newest" },
];
export const DEFAULT_SORT: SortKey = "downloads";

/** "Game Mechanics" is sent as "game-mechanics". */
export function categorySlug(category: string): string {
  return category.toLowerCase().replace(/\s+/g, "-");
}

export interface Filters {
  tab: Tab;
  provider: ProviderName;
  query: string;
  version: string;
  allVersions: boolean;
  category: string | null;
  loader: string | null;
  sort: SortKey;
}

/** One for a category, one for a loader on loader-aware tabs, one for a sort other than downloads. */
export function activeFilterCount(f: Pick<Filters, "tab" | "category" | "loader" | "sort">): number {
  return (f.category ? 1 : 0) + (f.loader && isLoaderAware(f.tab) ? 1 : 0) + (f.sort !== DEFAULT_SORT ? 1 : 0);
}

export function resetFilterLabel(count: number): string {
  return `RESET ${count} FILTER${count === 1 ? "" : "S"}`;
}

/** The members of `values` that are not null: an argument left out is "none" to the back end. */
export function presentOnly<T extends Record<string, unknown>>(values: T): { [K in keyof T]?: Exclude<T[K], null> } {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(values)) if (v !== null && v !== undefined) out[k] = v;
  return out as { [K in keyof T]?: Exclude<T[K], null> };
}

/** The arguments of `search_content` for one page; a filter that is off is left out. */
export function searchArguments(f: Filters, offset: number) {
  return {
    provider: f.provider.toLowerCase(),
    contentType: contentTypeOf(f.tab),
    query: f.query.trim(),
    ...presentOnly({
      gameVersion: f.allVersions || f.version === "" ? null : f.version,
      category: f.provider === "Modrinth" && f.category ? categorySlug(f.category) : null,
      loader: isLoaderAware(f.tab) && f.loader ? f.loader : null,
    }),
    sort: f.sort,
    offset,
    limit: PAGE_SIZE,
  };
}

/** The rows of `page` not yet listed (by provider and id), after `rows`. */
export function appendProjects(rows: readonly ContentProject[], page: readonly ContentProject[]): ContentProject[] {
  const seen = new Set(rows.map(projectKey));
  const out = [...rows];
  for (const p of page) {
    const key = projectKey(p);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(p);
  }
  return out;
}

/** Releases of `page` not yet listed (by id), after `list`. */
export function appendReleases(list: readonly ContentRelease[], page: readonly ContentRelease[]): ContentRelease[] {
  const seen = new Set(list.map((r) => r.id));
  return [...list, ...page.filter((r) => !seen.has(r.id) && (seen.add(r.id), true))];
}

/** The installed-marks key of a project: provider, a colon and its id. */
export function projectKey(p: { provider: string; id: string }): string {
  return `${p.provider}:${p.id}`;
}

// ----------------------------------------------------------- the target

export interface ContentInstallTarget {
  instanceId: string;
  instanceName: string;
  gameVersion: string;
  loader: string;
  contentType: Tab;
  systemProfile?: string | null;
}

/** A stored target counts only with its four texts and one of the five tabs. */
export function readTarget(text: string | null): ContentInstallTarget | null {
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  const texts = ["instanceId", "instanceName", "gameVersion", "loader"] as const;
  if (!texts.every((k) => typeof v[k] === "string")) return null;
  if (!isTab(v.contentType)) return null;
  const target: ContentInstallTarget = {
    instanceId: v.instanceId as string,
    instanceName: v.instanceName as string,
    gameVersion: v.gameVersion as string,
    loader: v.loader as string,
    contentType: v.contentType,
  };
  if (typeof v.systemProfile === "string") target.systemProfile = v.systemProfile;
  return target;
}

export function loadStoredTarget(): ContentInstallTarget | null {
  return readTarget(readStoredText(DISCOVERY_TARGET_KEY));
}

export function storeTarget(target: ContentInstallTarget): void {
  writeStoredText(DISCOVERY_TARGET_KEY, JSON.stringify(target));
}

export function forgetStoredTarget(): void {
  try {
    globalThis.localStorage?.removeItem(DISCOVERY_TARGET_KEY);
  } catch {
    // Without storage there is nothing to forget.
  }
}

export function loadStoredTab(): Tab {
  const stored = readStoredText(DISCOVERY_TAB_KEY);
  return isTab(stored) ? stored : DEFAULT_TAB;
}

export function storeTab(tab: Tab): void {
  writeStoredText(DISCOVERY_TAB_KEY, tab);
}

export function targetFromEntry(entry: LibraryInstance, tab: Tab): ContentInstallTarget {
  return {
    instanceId: entry.id,
    instanceName: entry.name,
    gameVersion: entry.version,
    loader: entry.loader,
    contentType: tab,
    systemProfile: entry.systemProfile ?? null,
  };
}

export function targetPickerLabel(entry: LibraryInstance): string {
  return [entry.name, entry.version, entry.loader].join(" · ");
}

export function isManagedTarget(target: ContentInstallTarget): boolean {
  return target.instanceId === MANAGED_PROFILE_ID || (typeof target.systemProfile === "string" && target.systemProfile !== "");
}

/** The activation note of resource packs and shaders, if any. */
export function activationNote(tab: Tab): string | null {
  if (tab === "Resourcepacks") return SECTION_NOTES.resourcepacks ?? null;
  if (tab === "Shaders") return SECTION_NOTES.shaders ?? null;
  return null;
}

// ---------------------------------------------------------- installed marks

/** The target instance's items from a provider with a project id, as marks. */
export function marksFromContent(items: readonly InstanceContentItem[]): Set<string> {
  const out = new Set<string>();
  for (const i of items)
    if ((i.source === "Modrinth" || i.source === "CurseForge") && i.projectId) out.add(`${i.source}:${i.projectId}`);
  return out;
}

/** The library entries installed from a provider, as marks. */
export function marksFromLibrary(list: readonly LibraryInstance[]): Set<string> {
  const out = new Set<string>();
  for (const e of list) if (e.provider && e.projectId) out.add(`${e.provider}:${e.projectId}`);
  return out;
}

// -------------------------------------------------------------- releases

/** The target's version is listed and, on loader-aware tabs, its loader is vanilla or one of the release's. */
export function isCompatible(release: ContentRelease, target: ContentInstallTarget, tab: Tab): boolean {
  if (!release.gameVersions.includes(target.gameVersion)) return false;
  if (!isLoaderAware(tab)) return true;
  const loader = target.loader.toLowerCase();
  return loader === "vanilla" || release.loaders.some((l) => l.toLowerCase() === loader);
}

export function incompatibleMessage(target: ContentInstallTarget, tab: Tab): string {
  return `Choose a release for Minecraft ${target.gameVersion}${isLoaderAware(tab) ? ` / ${target.loader}` : ""}.`;
}

export const NO_AUTOMATIC_DOWNLOAD = "This release does not provide an automatic download.";
export const CURSEFORGE_NO_AUTOMATIC = "CurseForge does not allow automatic download of this release.";

/** A CurseForge mod's file the back end looks up itself; every other release needs its address. */
export function canDownload(release: ContentRelease, provider: string, tab: Tab): boolean {
  return release.downloadUrl != null || (provider === "CurseForge" && tab === "Mods");
}

export function releaseLoaders(release: ContentRelease, joiner: string): string {
  return release.loaders.length ? release.loaders.join(joiner) : "Universal";
}

export function releaseGameVersions(release: ContentRelease): string {
  if (release.gameVersions.length === 0) return "Minecraft";
  const shown = release.gameVersions.slice(0, 4).join(" · ");
  return release.gameVersions.length > 4 ? `${shown} · …` : shown;
}

export function dependencyWord(count: number): string {
  return `${count} ${count === 1 ? "dependency" : "dependencies"}`;
}

// --------------------------------------------------------------- install

/**
 * The files of a plan still to install: a dependency whose project the
 * instance already holds from the same provider is left out (installing it
 * again would put two copies of one mod side by side). The chosen release
 * itself is always installed.
 */
export function filesToInstall(
  files: readonly ContentInstallFile[],
  installed: readonly InstanceContentItem[],
  provider: ProviderName,
): ContentInstallFile[] {
  const have = new Set(installed.filter((i) => i.source === provider && i.projectId).map((i) => i.projectId as string));
  return files.filter((f) => !f.isDependency || !have.has(f.projectId));
}

export function installedMessage(
  versionNumber: string,
  dependencies: number,
  instanceName: string,
  tab: Tab,
): string {
  if (dependencies > 0) {
    return `${versionNumber} and ${dependencies} required ${dependencies === 1 ? "dependency was" : "dependencies were"} added to ${instanceName}.`;
  }
  const note = activationNote(tab);
  return `${versionNumber} was added to ${instanceName}.${note ? ` ${note}` : ""}`;
}

export function protectedComponentMessage(projectName: string): string {
  return `${projectName} cannot be installed into Kelvo 1.20.1. Use a separate modpack for other mods; Kelvo Client contains only our own mod.`;
}

/** Five random base-36 characters from the crypto source. */
export function randomFive(): string {
  const bytes = new Uint8Array(5);
  globalThis.crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => (b % 36).toString(36)).join("");
}

/** "modpack-" or "content-", milliseconds, a hyphen and five random characters. */
export function makeDownloadId(prefix: "modpack" | "content", now: number = Date.now(), random: () => string = randomFive): string {
  return `${prefix}-${now}-${random()}`;
}

/**
 * One line of work per instance: a job given for an instance starts when
 * every earlier job for it has ended (either way); jobs for other
 * instances run beside it. Two installs into one instance writing its
 * content list at once could lose one of them.
 */
export class InstanceQueue {
  private readonly tails = new Map<string, Promise<unknown>>();

  run<T>(instanceId: string, job: () => Promise<T>): Promise<T> {
    const before = this.tails.get(instanceId) ?? Promise.resolve();
    const result = before.then(job, job);
    const tail = result.then(
      () => undefined,
      () => undefined,
    );
    this.tails.set(instanceId, tail);
    void tail.then(() => {
      if (this.tails.get(instanceId) === tail) this.tails.delete(instanceId);
    });
    return result;
  }

  /** Whether a job for the instance is waiting or running. */
  busy(instanceId: string): boolean {
    return this.tails.has(instanceId);
  }
}

// ----------------------------------------------------------------- texts

const COMPACT = new Intl.NumberFormat("en", { notation: "compact", maximumFractionDigits: 1 });

/** English short scale with K and M suffixes, at most one decimal. */
export function compactDownloads(n: number): string {
  return COMPACT.format(n);
}

export function totalText(total: number): string {
  return `${total.toLocaleString()} projects`;
}

// --------------------------------------------------------------- pictures

/** The providers' picture hosts: icons and gallery pictures load from these only, over https. */
export const IMAGE_HOSTS: readonly string[] = ["cdn.modrinth.com", "media.forgecdn.net"];

/** The address when it is https on one of the providers' picture hosts; null otherwise. */
export function safeImageUrl(value: string | null | undefined): string | null {
  if (typeof value !== "string" || value === "") return null;
  let parsed: URL;
  try {
    parsed = new URL(value);
  } catch {
    return null;
  }
  if (parsed.protocol !== "https:" || parsed.username !== "" || parsed.password !== "" || parsed.port !== "") return null;
  return IMAGE_HOSTS.includes(parsed.hostname) ? parsed.href : null;
}
