// The content browser's calls to the back end, each with its rule for the
// browser preview, and the defensive readers of their answers: a field of
// the wrong type takes a neutral value, a row without an id is left out.

import type {
  ContentInstallFile,
  ContentInstallPlan,
  ContentMedia,
  ContentProject,
  ContentProjectDetail,
  ContentRelease,
  ContentReleasePage,
  ContentSearchPage,
} from "../../foundation/commands/content";
import { invokeCommand, isDesktopApp } from "../../foundation/desktop";
import { normalizeCatalogError, type UiError } from "../../foundation/errors";
import type { InstalledModpackSummary } from "../library/library";
import { type Filters, presentOnly, searchArguments } from "./browse";

export const NATIVE_REQUIRED: UiError = Object.freeze({
  code: "native_required",
  message: "Live content browsing is available in the native launcher.",
});
export const MODPACK_NATIVE_ONLY = "Modpack installation is available in the native launcher.";

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}
const text = (v: unknown, fallback = ""): string => (typeof v === "string" ? v : fallback);
const textOrNull = (v: unknown): string | null => (typeof v === "string" ? v : null);
const count = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0);
const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

export function readProject(v: unknown): ContentProject | null {
  if (!isRecord(v) || typeof v.id !== "string" || v.id === "") return null;
  return {
    id: v.id,
    name: text(v.name, v.id),
    author: text(v.author),
    description: text(v.description),
    categories: texts(v.categories),
    downloads: count(v.downloads),
    provider: v.provider === "CurseForge" ? "CurseForge" : "Modrinth",
    versions: texts(v.versions),
    iconUrl: textOrNull(v.iconUrl),
    projectUrl: text(v.projectUrl),
  };
}

export function readSearchPage(v: unknown): ContentSearchPage {
  if (!isRecord(v)) return { projects: [], total: 0 };
  const projects = Array.isArray(v.projects) ? v.projects.map(readProject).filter((p): p is ContentProject => p !== null) : [];
  return { projects, total: count(v.total) };
}

export function readRelease(v: unknown): ContentRelease | null {
  if (!isRecord(v) || typeof v.id !== "string" || v.id === "") return null;
  return {
    id: v.id,
    displayName: text(v.displayName),
    versionNumber: text(v.versionNumber),
    gameVersions: texts(v.gameVersions),
    loaders: texts(v.loaders),
    dependencyCount: count(v.dependencyCount),
    fileName: text(v.fileName),
    downloadUrl: textOrNull(v.downloadUrl),
    fileSize: count(v.fileSize),
  };
}

export function readReleasePage(v: unknown): ContentReleasePage {
  if (!isRecord(v)) return { releases: [], total: 0 };
  const releases = Array.isArray(v.releases) ? v.releases.map(readRelease).filter((r): r is ContentRelease => r !== null) : [];
  return { releases, total: count(v.total) };
}

export function readDetail(v: unknown): ContentProjectDetail {
  const d = isRecord(v) ? v : {};
  const media: ContentMedia[] = Array.isArray(d.media)
    ? d.media
        .filter(isRecord)
        .filter((m) => typeof m.url === "string")
        .map((m) => ({ url: m.url as string, title: textOrNull(m.title), description: textOrNull(m.description) }))
    : [];
  return {
    body: text(d.body),
    bodyFormat: d.bodyFormat === "html" ? "html" : "markdown",
    media,
    license: textOrNull(d.license),
    updated: textOrNull(d.updated),
    sourceUrl: text(d.sourceUrl),
  };
}

function readInstallFile(v: unknown): ContentInstallFile | null {
  if (!isRecord(v) || typeof v.projectId !== "string" || typeof v.releaseId !== "string") return null;
  return {
    projectId: v.projectId,
    releaseId: v.releaseId,
    name: text(v.name),
    versionNumber: text(v.versionNumber),
    fileName: text(v.fileName),
    downloadUrl: text(v.downloadUrl),
    iconUrl: textOrNull(v.iconUrl),
    isDependency: v.isDependency === true,
    sha1: textOrNull(v.sha1),
    sha512: textOrNull(v.sha512),
  };
}

export function readInstallPlan(v: unknown): ContentInstallPlan {
  if (!isRecord(v)) return { files: [], dependencyCount: 0 };
  const files = Array.isArray(v.files) ? v.files.map(readInstallFile).filter((f): f is ContentInstallFile => f !== null) : [];
  return { files, dependencyCount: count(v.dependencyCount) };
}

export function readModpackSummary(v: unknown): InstalledModpackSummary {
  const d = isRecord(v) ? v : {};
  return {
    name: text(d.name),
    version: text(d.version),
    gameVersion: text(d.gameVersion),
    loader: text(d.loader, "Vanilla"),
    loaderVersion: text(d.loaderVersion),
    installedFiles: count(d.installedFiles),
  };
}

/** Every catalogue failure as {code, message}; anything else as the family's fallback. */
function asUiError(error: unknown): never {
  throw normalizeCatalogError(error);
}

export async function searchContent(filters: Filters, offset: number): Promise<ContentSearchPage> {
  if (!isDesktopApp()) throw { ...NATIVE_REQUIRED };
  return readSearchPage(await invokeCommand("search_content", searchArguments(filters, offset)).catch(asUiError));
}

export interface ReleaseQuery {
  provider: string;
  projectId: string;
  contentType: string;
  gameVersion: string | null;
  loader: string | null;
  offset: number;
  limit: number;
}

export async function getReleases(q: ReleaseQuery): Promise<ContentReleasePage> {
  if (!isDesktopApp()) throw { ...NATIVE_REQUIRED };
  const answer = await invokeCommand("get_content_releases", {
    provider: q.provider.toLowerCase(),
    projectId: q.projectId,
    ...presentOnly({ gameVersion: q.gameVersion, loader: q.loader }),
    contentType: q.contentType,
    offset: q.offset,
    limit: q.limit,
  }).catch(asUiError);
  return readReleasePage(answer);
}

export async function getProjectDetail(provider: string, projectId: string): Promise<ContentProjectDetail> {
  if (!isDesktopApp()) throw { ...NATIVE_REQUIRED };
  const answer = await invokeCommand("get_content_project_detail", { provider: provider.toLowerCase(), projectId }).catch(asUiError);
  return readDetail(answer);
}

export async function resolveInstall(
  provider: string,
  projectId: string,
  releaseId: string,
  gameVersion: string,
  loader: string,
): Promise<ContentInstallPlan> {
  const answer = await invokeCommand("resolve_content_install", {
    provider: provider.toLowerCase(),
    projectId,
    releaseId,
    gameVersion,
    loader,
  }).catch(asUiError);
  return readInstallPlan(answer);
}

export interface ContentFileDownload {
  instanceId: string;
  section: string;
  downloadUrl: string;
  fileName: string;
  name: string;
  version: string;
  source: string;
  projectId: string;
  releaseId: string;
  iconUrl: string | null;
  downloadId: string;
  sha1: string | null;
  sha512: string | null;
}

/** One file into the instance; the digests the plan gave go with it, and the back end checks them. */
export async function downloadContent(d: ContentFileDownload): Promise<void> {
  const { iconUrl, sha1, sha512, ...rest } = d;
  await invokeCommand("download_instance_content", { ...rest, ...presentOnly({ iconUrl, sha1, sha512 }) });
}

export async function installModpack(
  instanceId: string,
  provider: string,
  downloadUrl: string,
  downloadId: string,
): Promise<InstalledModpackSummary> {
  if (!isDesktopApp()) throw new Error(MODPACK_NATIVE_ONLY);
  return readModpackSummary(await invokeCommand("install_modpack", { instanceId, provider, downloadUrl, downloadId }));
}

export async function openProjectPage(projectUrl: string): Promise<void> {
  await invokeCommand("open_content_project", { projectUrl });
}
