// The content catalogue's commands: search, project pages, releases, the
// install plan of a release with its required dependencies, one file into
// an instance, and a project's page in the browser. Failures of all but the
// file download arrive as { code, message } (a ContentError); the download
// fails with a sentence.

import type { ArgumentMap } from "./arguments";

export type ContentProvider = "modrinth" | "curseforge";
export type ContentType = "mods" | "resourcepacks" | "shaders" | "datapacks" | "modpacks";

export interface ContentProject {
  id: string;
  name: string;
  author: string;
  description: string;
  categories: string[];
  downloads: number;
  provider: "Modrinth" | "CurseForge";
  versions: string[];
  iconUrl: string | null;
  projectUrl: string;
}

export interface ContentSearchPage {
  projects: ContentProject[];
  total: number;
}

export interface ContentMedia {
  url: string;
  title: string | null;
  description: string | null;
}

export interface ContentProjectDetail {
  body: string;
  bodyFormat: "markdown" | "html";
  media: ContentMedia[];
  license: string | null;
  updated: string | null;
  sourceUrl: string;
}

export interface ContentRelease {
  id: string;
  displayName: string;
  versionNumber: string;
  gameVersions: string[];
  loaders: string[];
  dependencyCount: number;
  fileName: string;
  downloadUrl: string | null;
  fileSize: number;
}

export interface ContentReleasePage {
  releases: ContentRelease[];
  total: number;
}

/** One file of a plan; `sha1` and `sha512` go back to the download, which checks them. */
export interface ContentInstallFile {
  projectId: string;
  releaseId: string;
  name: string;
  versionNumber: string;
  fileName: string;
  downloadUrl: string;
  iconUrl: string | null;
  isDependency: boolean;
  sha1: string | null;
  sha512: string | null;
}

export interface ContentInstallPlan {
  files: ContentInstallFile[];
  dependencyCount: number;
}

export interface ContentResults {
  search_content: ContentSearchPage;
  get_content_project_detail: ContentProjectDetail;
  get_content_releases: ContentReleasePage;
  resolve_content_install: ContentInstallPlan;
  download_instance_content: null;
  open_content_project: null;
}

export const CONTENT_ARGUMENTS = {
  search_content: {
    provider: { kind: "string" },
    contentType: { kind: "string" },
    query: { kind: "string" },
    gameVersion: { kind: "string", optional: true },
    category: { kind: "string", optional: true },
    loader: { kind: "string", optional: true },
    sort: { kind: "string" },
    offset: { kind: "number" },
    limit: { kind: "number" },
  },
  get_content_project_detail: { provider: { kind: "string" }, projectId: { kind: "string" } },
  get_content_releases: {
    provider: { kind: "string" },
    projectId: { kind: "string" },
    contentType: { kind: "string", optional: true },
    gameVersion: { kind: "string", optional: true },
    loader: { kind: "string", optional: true },
    offset: { kind: "number" },
    limit: { kind: "number" },
  },
  resolve_content_install: {
    provider: { kind: "string" },
    projectId: { kind: "string" },
    releaseId: { kind: "string" },
    gameVersion: { kind: "string" },
    loader: { kind: "string" },
  },
  download_instance_content: {
    instanceId: { kind: "string" },
    section: { kind: "string" },
    downloadUrl: { kind: "string" },
    fileName: { kind: "string" },
    name: { kind: "string" },
    version: { kind: "string" },
    source: { kind: "string" },
    projectId: { kind: "string" },
    releaseId: { kind: "string" },
    iconUrl: { kind: "string", optional: true },
    downloadId: { kind: "string" },
    sha1: { kind: "string", optional: true },
    sha512: { kind: "string", optional: true },
  },
  open_content_project: { projectUrl: { kind: "string" } },
} as const satisfies ArgumentMap<ContentResults>;
