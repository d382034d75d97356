// Local world hosting's commands: a world of an instance as a dedicated
// server on this computer, its per-world settings and its console. Record
// answers are read by the hosting dialog through its own readers
// (minecraft/hosting/hosting.ts).

import type { ArgumentMap } from "./arguments";

export interface HostingResults {
  get_host_server_settings: unknown;
  save_host_server_settings: unknown;
  get_hosted_world_status: unknown;
  start_hosted_world: unknown;
  stop_hosted_world: null;
  get_host_console: unknown;
  send_host_console_command: null;
}

export const HOSTING_ARGUMENTS = {
  get_host_server_settings: { instanceId: { kind: "string" }, worldName: { kind: "string" } },
  save_host_server_settings: { instanceId: { kind: "string" }, worldName: { kind: "string" }, settings: { kind: "object" } },
  get_hosted_world_status: {},
  start_hosted_world: {
    instanceId: { kind: "string" },
    gameVersion: { kind: "string" },
    loader: { kind: "string" },
    worldName: { kind: "string" },
    port: { kind: "number" },
    maxPlayers: { kind: "number" },
    memoryGb: { kind: "number" },
    acceptedEula: { kind: "boolean" },
  },
  stop_hosted_world: { instanceId: { kind: "string" } },
  get_host_console: { instanceId: { kind: "string" }, afterId: { kind: "number", optional: true } },
  send_host_console_command: { instanceId: { kind: "string" }, command: { kind: "string" } },
} as const satisfies ArgumentMap<HostingResults>;
