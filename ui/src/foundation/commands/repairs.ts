// The mod repairs' commands: a repair of one compatibility warning (disable
// the mod, or install a verified catalogue release) and its undo. Both
// answer records the Minecraft pages read through their own readers.

import type { ArgumentMap } from "./arguments";

export interface RepairsResults {
  repair_minecraft_mod: unknown;
  undo_minecraft_mod_repair: unknown;
}

export const REPAIRS_ARGUMENTS = {
  repair_minecraft_mod: {
    instanceId: { kind: "string" },
    gameVersion: { kind: "string" },
    loader: { kind: "string" },
    fileName: { kind: "string" },
    issueIndex: { kind: "number" },
    issueSummary: { kind: "string" },
    action: { kind: "string" },
    provider: { kind: "string", optional: true },
    projectId: { kind: "string", optional: true },
    releaseId: { kind: "string", optional: true },
    downloadId: { kind: "string" },
  },
  undo_minecraft_mod_repair: {
    instanceId: { kind: "string" },
    backupId: { kind: "string" },
    gameVersion: { kind: "string" },
    loader: { kind: "string" },
  },
} as const satisfies ArgumentMap<RepairsResults>;
