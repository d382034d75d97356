// The RAM safety rule shared by the memory choices of the window (the
// settings page's slider and the hosting dialog's server memory): how much
// of the installed memory an allocation may take before it is risky.

import { invokeCommand, isDesktopApp } from "../foundation/desktop";
import { type HostFacts, knownHostFacts, systemWords } from "../foundation/host";

export type RamLevel = "warning" | "critical";

export interface RamVerdict {
  level: RamLevel;
  heading: string;
  message: string;
}

/**
 * The verdict for `allocatedGb` on a computer with `installedGb`, or null
 * when the allocation is safe. Installed T ≥ 1 and allocated A ≥ 0 are
 * rounded; R = max(4, ceil(T / 4)) is kept for the system, M = max(2, T − R).
 * The sentences name the host's system ("Windows", else "your computer").
 */
export function ramVerdict(installedGb: number, allocatedGb: number, host: HostFacts = knownHostFacts()): RamVerdict | null {
  const system = systemWords(host);
  const total = Math.max(1, Math.round(installedGb));
  const allocated = Math.max(0, Math.round(allocatedGb));
  const reserve = Math.max(4, Math.ceil(0.25 * total));
  const recommended = Math.max(2, total - reserve);
  const left = total - allocated;
  if (allocated >= total) {
    return {
      level: "critical",
      heading: "Unsafe RAM allocation",
      message: `${allocated} GB is too much for a PC with ${total} GB installed. Minecraft may fail to start or make ${system} unresponsive.`,
    };
  }
  if (allocated > recommended) {
    return {
      level: "warning",
      heading: "High RAM allocation",
      message: `${allocated} GB leaves only ${left} GB for ${system} and Kelvo. Use ${recommended} GB or less for reliable performance.`,
    };
  }
  return null;
}

const GIB = 1024 ** 3;
let installed: Promise<number | null> | null = null;

function browserMemoryGb(): number | null {
  const reported = (navigator as Navigator & { deviceMemory?: unknown }).deviceMemory;
  return typeof reported === "number" && Number.isFinite(reported) && reported > 0 ? reported : null;
}

/**
 * The installed memory in GB, asked once per window: the back end's
 * `get_system_memory_info`, else the browser's device memory, else null.
 */
export function installedMemoryGb(): Promise<number | null> {
  if (installed === null) {
    const ask = isDesktopApp() ? invokeCommand("get_system_memory_info") : Promise.reject(new Error("browser"));
    installed = ask.then(
      (info) => {
        const bytes = typeof info?.totalMemoryBytes === "number" ? info.totalMemoryBytes : NaN;
        return Number.isFinite(bytes) && bytes > 0 ? bytes / GIB : browserMemoryGb();
      },
      () => browserMemoryGb(),
    );
  }
  return installed;
}

/** Forgets the installed memory, for tests. */
export function resetInstalledMemoryForTests(): void {
  installed = null;
}
