// The Bloons TD 6 pages' calls to the back end. Outside the desktop app the
// pages keep working on their own: detection answers "not installed", the
// mod list is empty, and actions that need the game refuse with a sentence.

import {
  invokeCommand,
  isDesktopApp,
  type Btd6Installation,
  type Btd6LaunchResult,
  type Btd6ModEntry,
} from "../../foundation";

export const PREVIEW_MESSAGE = "Bloons TD 6 mods are only available in the installed Kelvo app.";

export const PREVIEW_INSTALLATION: Btd6Installation = {
  installed: false,
  appId: "960090",
  installDir: null,
  executablePath: null,
  buildId: null,
  melonLoaderReady: false,
  modHelperInstalled: false,
  securityScannerAvailable: false,
  securityScannerName: "",
  enabledModCount: 0,
};

function desktop<T>(work: () => Promise<T>): Promise<T> {
  return isDesktopApp() ? work() : Promise.reject(new Error(PREVIEW_MESSAGE));
}

export const btd6Backend = {
  detect: (): Promise<Btd6Installation> =>
    isDesktopApp() ? invokeCommand("detect_btd6_installation", {}) : Promise.resolve(PREVIEW_INSTALLATION),
  listMods: (): Promise<Btd6ModEntry[]> => (isDesktopApp() ? invokeCommand("list_btd6_mods", {}) : Promise.resolve([])),
  importMod: (sourcePath: string): Promise<string> =>
    desktop(() => invokeCommand("import_btd6_mod", { sourcePath, enabled: false })),
  scan: (fileName: string) => desktop(() => invokeCommand("scan_btd6_mod", { fileName })),
  setEnabled: (fileName: string, enabled: boolean) => desktop(() => invokeCommand("set_btd6_mod_enabled", { fileName, enabled })),
  remove: (fileName: string) => desktop(() => invokeCommand("remove_btd6_mod", { fileName })),
  repair: () => desktop(() => invokeCommand("repair_btd6_runtime", {})),
  launch: (modded: boolean, riskAcknowledged: boolean): Promise<Btd6LaunchResult> =>
    desktop(() => invokeCommand("launch_btd6", { modded, riskAcknowledged })),
  openModsFolder: () => desktop(() => invokeCommand("open_btd6_path", { section: "mods" })),
  openStore: (): Promise<unknown> => {
    if (isDesktopApp()) return invokeCommand("open_btd6_store", {});
    window.open("https://store.steampowered.com/app/960090/", "_blank", "noopener");
    return Promise.resolve(null);
  },
};

export { failureText } from "../common/failureText";
