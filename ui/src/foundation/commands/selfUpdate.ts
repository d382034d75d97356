// The launcher's self-update: the signed release check, the installer
// download with its per-call channel, the hand-off and the result of the
// previous update.

import type { ArgumentMap } from "./arguments";

/** The signed update manifest, kept exactly as the check answered it. */
export interface LauncherUpdateManifest {
  version: string;
  name: string;
  description: string;
  publishedAt: string;
  url: string;
  sha256: string;
  signature: string;
}

/** One message of the download's channel. */
export type UpdateDownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

/** The outcome of the previous update, reported once after the restart. */
export interface LauncherUpdateResult {
  success: boolean;
  message: string;
}

export interface SelfUpdateResults {
  check_launcher_update: LauncherUpdateManifest | null;
  download_launcher_update: string;
  install_launcher_update: null;
  take_launcher_update_result: LauncherUpdateResult | null;
}

export const SELF_UPDATE_ARGUMENTS = {
  check_launcher_update: {},
  download_launcher_update: {
    update: { kind: "object" },
    onEvent: { kind: "channel" },
  },
  install_launcher_update: {
    installerPath: { kind: "string" },
  },
  take_launcher_update_result: {},
} as const satisfies ArgumentMap<SelfUpdateResults>;
