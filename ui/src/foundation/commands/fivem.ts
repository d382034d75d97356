// The FiveM server's commands: its settings, status, installation, start,
// stop and console, the server resources, joining and the outside pages.

import type { ArgumentMap } from "./arguments";

/** `FiveMSettings` as stored and edited. */
export interface FiveMSettings {
  name: string;
  port: number;
  maxPlayers: number;
  licenseKey: string;
  enabledResources: string[];
  unlockAll: boolean;
}

/** `FiveMStatus`, with the platform's words for the page's texts. */
export interface FiveMStatus {
  installed: boolean;
  clientInstalled: boolean;
  running: boolean;
  pid: number | null;
  port: number;
  lanAddress: string;
  tailscaleAddress: string | null;
  /** The virus scanner's name ("ClamAV", "Microsoft Defender"). */
  scannerName?: string;
  /** "Trash" or "Recycle Bin". */
  trashName?: string;
}

/** One user resource. */
export interface FiveMResource {
  name: string;
  enabled: boolean;
}

export interface FiveMResults {
  get_fivem_settings: FiveMSettings;
  save_fivem_settings: null;
  set_fivem_unlock_all: FiveMSettings;
  get_fivem_status: FiveMStatus;
  install_fivem_server: null;
  start_fivem_server: FiveMStatus;
  stop_fivem_server: null;
  get_fivem_console: string[];
  send_fivem_console_command: null;
  get_fivem_resources: FiveMResource[];
  import_fivem_resource: FiveMResource;
  set_fivem_resource_enabled: null;
  remove_fivem_resource: null;
  open_fivem_resource_folder: null;
  join_fivem_server: null;
  open_fivem_download: null;
  open_fivem_key_portal: null;
  open_fivem_tailscale_setup: null;
}

export const FIVEM_ARGUMENTS = {
  get_fivem_settings: {},
  save_fivem_settings: { settings: { kind: "any" } },
  set_fivem_unlock_all: { enabled: { kind: "boolean" } },
  get_fivem_status: {},
  install_fivem_server: {},
  start_fivem_server: {},
  stop_fivem_server: {},
  get_fivem_console: {},
  send_fivem_console_command: { command: { kind: "string" } },
  get_fivem_resources: {},
  import_fivem_resource: { path: { kind: "string" } },
  set_fivem_resource_enabled: { name: { kind: "string" }, enabled: { kind: "boolean" } },
  remove_fivem_resource: { name: { kind: "string" } },
  open_fivem_resource_folder: {},
  join_fivem_server: { address: { kind: "string" } },
  open_fivem_download: {},
  open_fivem_key_portal: {},
  open_fivem_tailscale_setup: {},
} as const satisfies ArgumentMap<FiveMResults>;
