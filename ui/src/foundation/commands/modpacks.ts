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
