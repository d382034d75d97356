// The Minecraft diagnostics' commands: compatibility, the mod scan and crash
// help. Their records are read by the pages through their own readers.

import type { ArgumentMap } from "./arguments";

export interface DiagnosticsResults {
  check_instance_compatibility: unknown;
  scan_instance_mods: unknown;
  get_minecraft_crash_help: unknown;
}

export const DIAGNOSTICS_ARGUMENTS = {
  check_instance_compatibility: { instanceId: { kind: "string" }, gameVersion: { kind: "string" }, loader: { kind: "string" } },
  scan_instance_mods: { instanceId: { kind: "string" } },
  get_minecraft_crash_help: { instanceId: { kind: "string" } },
} as const satisfies ArgumentMap<DiagnosticsResults>;
