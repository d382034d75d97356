// Saved remote servers (SFTP connections with their optional hosting-panel
// link) and server deployment: previews, installs, one-click deployment and
// restores. Record answers are read by the server deployment dialog through
// its own readers (minecraft/deploy/serverDeploy.ts).

import type { ArgumentMap } from "./arguments";

export interface ServerDeployResults {
  list_server_connections: unknown;
  probe_server_fingerprint: unknown;
  save_server_connection: unknown;
  remove_server_connection: null;
  configure_server_panel: unknown;
  disconnect_server_panel: unknown;
  preview_server_deployment: unknown;
  install_server_deployment: unknown;
  deploy_server_modpack: unknown;
  restore_server_deployment: null;
}

const PREVIEW = {
  serverId: { kind: "string" },
  instanceId: { kind: "string" },
  gameVersion: { kind: "string" },
  loader: { kind: "string" },
  jobId: { kind: "string" },
} as const;

export const SERVER_DEPLOY_ARGUMENTS = {
  list_server_connections: {},
  probe_server_fingerprint: { host: { kind: "string" }, port: { kind: "number" } },
  save_server_connection: { input: { kind: "object" } },
  remove_server_connection: { serverId: { kind: "string" } },
  configure_server_panel: { serverId: { kind: "string" }, input: { kind: "object" } },
  disconnect_server_panel: { serverId: { kind: "string" } },
  preview_server_deployment: PREVIEW,
  install_server_deployment: {
    previewId: { kind: "string" },
    selectedFiles: { kind: "array" },
    replaceMods: { kind: "boolean" },
    serverStopped: { kind: "boolean" },
    jobId: { kind: "string" },
    includeConfigs: { kind: "boolean", optional: true },
  },
  deploy_server_modpack: PREVIEW,
  restore_server_deployment: { serverId: { kind: "string" }, backupId: { kind: "string" }, serverStopped: { kind: "boolean" } },
} as const satisfies ArgumentMap<ServerDeployResults>;
