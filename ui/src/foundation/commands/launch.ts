// The launch's command.

import type { ArgumentMap } from "./arguments";

export interface LaunchResults {
  /** `LaunchResult`, read by the pages through their own reader. */
  launch_instance: unknown;
}

export const LAUNCH_ARGUMENTS = {
  launch_instance: {
    instanceId: { kind: "string" },
    gameVersion: { kind: "string" },
    loader: { kind: "string" },
    memoryGb: { kind: "number" },
    syncSettings: { kind: "boolean", optional: true },
  },
} as const satisfies ArgumentMap<LaunchResults>;
