// The application's own commands: the computer's memory and two outside pages.

import type { ArgumentMap } from "./arguments";

/** `SystemMemoryInfo`, in this member order. */
export interface SystemMemoryInfo {
  totalMemoryBytes: number;
  totalMemoryGb: number;
}

export interface CoreResults {
  get_system_memory_info: SystemMemoryInfo;
  open_hosting_tunnel_setup: null;
  open_launcher_downloads: null;
}

export const CORE_ARGUMENTS = {
  get_system_memory_info: {},
  open_hosting_tunnel_setup: {},
  open_launcher_downloads: {},
} as const satisfies ArgumentMap<CoreResults>;
