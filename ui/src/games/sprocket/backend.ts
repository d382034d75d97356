// The Sprocket pages' reads from the back end. Outside the desktop app the
// installation is the default "not installed" record and every list is
// empty; the actions go through `invokeDesktopOnly` and refuse there.

import {
  desktopOrNeutral,
  invokeCommand,
  invokeDesktopOnly,
  type SprocketBackup,
  type SprocketBlueprint,
  type SprocketInstallation,
  type SprocketMod,
} from "../../foundation";

export const DEFAULT_INSTALLATION: SprocketInstallation = {
  installed: false,
  appId: "1674170",
  installDir: null,
  executablePath: null,
  steamLibrary: null,
  buildId: null,
  dataDir: "Documents\\My Games\\Sprocket",
  melonLoaderInstalled: false,
  kelvoRuntimeInstalled: false,
  kelvoRuntimeVersion: null,
  securityScannerAvailable: false,
  // The Windows host's scanner, as the window names it when no other is known.
  scannerName: "Microsoft Defender",
};

export const detectInstallation = (): Promise<SprocketInstallation> =>
  desktopOrNeutral(DEFAULT_INSTALLATION, () => invokeCommand("detect_sprocket_installation"));
export const listProfiles = (): Promise<SprocketBlueprint[]> =>
  desktopOrNeutral<SprocketBlueprint[]>([], () => invokeCommand("list_sprocket_profiles"));
export const listMods = (): Promise<SprocketMod[]> =>
  desktopOrNeutral<SprocketMod[]>([], () => invokeCommand("list_sprocket_mods"));
export const listBackups = (): Promise<SprocketBackup[]> =>
  desktopOrNeutral<SprocketBackup[]>([], () => invokeCommand("list_sprocket_backups"));

/** Opens one of the game's folders; a refusal goes to `failed`. */
export function openSprocketFolder(section: "mods" | "blueprints" | "backups", failed: (error: unknown) => void): void {
  void invokeDesktopOnly("open_sprocket_path", { section }).catch(failed);
}

/** A failure's toast text: the back end's sentence as it came. */
export function failureText(error: unknown): string {
  if (typeof error === "string") return error;
  if (typeof error === "object" && error !== null && typeof (error as { message?: unknown }).message === "string")
    return (error as { message: string }).message;
  return String(error);
}

/** "{size} KB" in KiB with `digits` decimals. */
export function kib(bytes: number, digits: number): string {
  return `${(bytes / 1024).toFixed(digits)} KB`;
}

/** The local date and time of seconds since 1970. */
export function localDateTime(seconds: number): string {
  return new Date(seconds * 1000).toLocaleString();
}
