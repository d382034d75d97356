// The modpack jobs' commands. Each family of jobs keeps its own section;
// the records are read by the pages through their own readers.

import type { ArgumentMap } from "./arguments";

// ------------------------------------------------------- install and import

/** The answer of a pack install or import. */
export interface InstalledModpackSummary {
  name: string;
  version: string;
  gameVersion: string;
  loader: string;
  loaderVersion: string | null;
  installedFiles: number;
}

/** One CurseForge file the player downloads by hand and hands in. */
export interface CurseForgeManualFile {
  projectId: number;
  fileId: number;
  name: string;
  fileName: string;
  bytes: number;
  sha1: string;
  pageUrl: string;
  ready: boolean;
}

/** An installation waiting for the player's CurseForge downloads. */
export interface CurseForgeManualRequest {
  id: string;
  downloadId: string;
  title: string;
  files: CurseForgeManualFile[];
}

export interface ModpackInstallResults {
  install_modpack: InstalledModpackSummary;
  import_modpack: InstalledModpackSummary;
  list_curseforge_manual_downloads: CurseForgeManualRequest[];
  provide_curseforge_manual_file: null;
  finish_curseforge_manual_downloads: null;
}

export const MODPACK_INSTALL_ARGUMENTS = {
  install_modpack: {
    instanceId: { kind: "string" },
    provider: { kind: "string" },
    downloadUrl: { kind: "string" },
    downloadId: { kind: "string" },
  },
  import_modpack: { instanceId: { kind: "string" }, sourcePath: { kind: "string" }, downloadId: { kind: "string" } },
  list_curseforge_manual_downloads: {},
  provide_curseforge_manual_file: { requestId: { kind: "string" }, fileId: { kind: "number" }, sourcePath: { kind: "string" } },
  finish_curseforge_manual_downloads: { requestId: { kind: "string" }, cancel: { kind: "boolean" } },
} as const satisfies ArgumentMap<ModpackInstallResults>;

// ---------------------------------------------------------------- updates

export interface ModpackUpdateResults {
  prepare_modpack_update: unknown;
  apply_modpack_update: unknown;
  cancel_modpack_update: null;
  undo_modpack_update: unknown;
}

export const MODPACK_UPDATE_ARGUMENTS = {
  prepare_modpack_update: {
    instanceId: { kind: "string" },
    gameVersion: { kind: "string" },
    loader: { kind: "string" },
    sourcePath: { kind: "string" },
    downloadId: { kind: "string" },
  },
  apply_modpack_update: {
    instanceId: { kind: "string" },
    planId: { kind: "string" },
    keepExtraMods: { kind: "boolean" },
    downloadId: { kind: "string" },
  },
  cancel_modpack_update: { instanceId: { kind: "string" }, planId: { kind: "string" } },
  undo_modpack_update: { instanceId: { kind: "string" }, backupId: { kind: "string" } },
} as const satisfies ArgumentMap<ModpackUpdateResults>;

// ----------------------------------------------------------------- export

// An own pack archive to a chosen path or into the chat cache, and a code
// snapshot for sharing by code.
export interface ModpackExportResults {
  export_modpack: unknown;
  export_modpack_for_sharing: unknown;
  export_modpack_code_snapshot: unknown;
}

const EXPORT_REQUEST = {
  instanceId: { kind: "string" },
  name: { kind: "string" },
  version: { kind: "string" },
  gameVersion: { kind: "string" },
  loader: { kind: "string" },
} as const;

export const MODPACK_EXPORT_ARGUMENTS = {
  export_modpack: { ...EXPORT_REQUEST, destinationPath: { kind: "string" } },
  export_modpack_for_sharing: EXPORT_REQUEST,
  export_modpack_code_snapshot: { ...EXPORT_REQUEST, jobId: { kind: "string" } },
} as const satisfies ArgumentMap<ModpackExportResults>;
