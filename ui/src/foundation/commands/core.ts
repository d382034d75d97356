// The application's own commands: the computer's memory, the host facts the
// page's sentences name, and two outside pages.

import type { ArgumentMap } from "./arguments";

/** `SystemMemoryInfo`, in this member order. */
export interface SystemMemoryInfo {
  totalMemoryBytes: number;
  totalMemoryGb: number;
}

/** `HostFacts`: the host descriptor's name and where secrets' key is kept. */
export interface HostFacts {
  /** "Linux" or "Windows". */
  platform: string;
  /** "keyring" (the desktop's Secret Service), "key-file" (a 0600 file) or "dpapi" (Windows). */
  secretStore: string;
  /** The host's own virus scanner ("ClamAV", "Microsoft Defender"). */
  scannerName: string;
}

export interface CoreResults {
  get_system_memory_info: SystemMemoryInfo;
  get_host_facts: HostFacts;
  open_hosting_tunnel_setup: null;
  open_launcher_downloads: null;
}

export const CORE_ARGUMENTS = {
  get_system_memory_info: {},
  get_host_facts: {},
  open_hosting_tunnel_setup: {},
  open_launcher_downloads: {},
} as const satisfies ArgumentMap<CoreResults>;
