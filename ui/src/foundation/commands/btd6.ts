// Bloons TD 6: detection, the local DLL mods with their scans, the launch
// with or without the managed mod runtime, and the local halves of the
// community catalogue (staging, uploads, installs).

import type { ArgumentMap } from "./arguments";

/** `Btd6Installation` as detection answers it. */
export interface Btd6Installation {
  installed: boolean;
  appId: string;
  installDir: string | null;
  executablePath: string | null;
  buildId: string | null;
  melonLoaderReady: boolean;
  modHelperInstalled: boolean;
  securityScannerAvailable: boolean;
  enabledModCount: number;
  /** The platform's malware scanner the back end checks files with ("ClamAV", "Microsoft Defender"). */
  securityScannerName: string;
}

/** One local mod file. */
export interface Btd6ModEntry {
  fileName: string;
  displayName: string;
  path: string;
  enabled: boolean;
  required: boolean;
  sizeBytes: number;
  sha256: string;
  scanStatus: string;
  riskSignals: string[];
}

export interface Btd6LaunchResult {
  pid: number;
  modded: boolean;
  loader: string;
}

export interface Btd6UploadPreparation {
  stagedPath: string;
  fileName: string;
  displayName: string;
  sizeBytes: number;
  sha256: string;
  riskSignals: string[];
}

export interface Btd6Results {
  detect_btd6_installation: Btd6Installation;
  list_btd6_mods: Btd6ModEntry[];
  import_btd6_mod: string;
  scan_btd6_mod: Btd6ModEntry;
  set_btd6_mod_enabled: unknown;
  remove_btd6_mod: unknown;
  repair_btd6_runtime: unknown;
  launch_btd6: Btd6LaunchResult;
  open_btd6_path: null;
  open_btd6_store: null;
  install_btd6_community_mod: unknown;
  install_btd6_performance_mod: unknown;
  prepare_btd6_mod_upload: Btd6UploadPreparation;
  discard_btd6_mod_upload: unknown;
  upload_btd6_mod_submission: unknown;
  upload_btd6_submission_icon: unknown;
}

const FILE = { fileName: { kind: "string" } } as const;
const UPLOAD_AUTH = { signedUrl: { kind: "string" }, apiKey: { kind: "string" }, accessToken: { kind: "string" } } as const;

export const BTD6_ARGUMENTS = {
  detect_btd6_installation: {},
  list_btd6_mods: {},
  import_btd6_mod: { sourcePath: { kind: "string" }, enabled: { kind: "boolean" } },
  scan_btd6_mod: FILE,
  set_btd6_mod_enabled: { fileName: { kind: "string" }, enabled: { kind: "boolean" } },
  remove_btd6_mod: FILE,
  repair_btd6_runtime: {},
  launch_btd6: { modded: { kind: "boolean" }, riskAcknowledged: { kind: "boolean" } },
  open_btd6_path: { section: { kind: "string" } },
  open_btd6_store: {},
  install_btd6_community_mod: {
    signedUrl: { kind: "string" },
    fileName: { kind: "string" },
    expectedSha256: { kind: "string" },
    enabled: { kind: "boolean" },
  },
  install_btd6_performance_mod: {},
  prepare_btd6_mod_upload: { sourcePath: { kind: "string" } },
  discard_btd6_mod_upload: { stagedPath: { kind: "string" } },
  upload_btd6_mod_submission: { stagedPath: { kind: "string" }, expectedSha256: { kind: "string" }, ...UPLOAD_AUTH },
  upload_btd6_submission_icon: { sourcePath: { kind: "string" }, ...UPLOAD_AUTH },
} satisfies ArgumentMap<Btd6Results>;
