// The modpack jobs' commands. Each family of jobs keeps its own section;
// the records are read by the pages through their own readers.

import type { ArgumentMap } from "./arguments";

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
