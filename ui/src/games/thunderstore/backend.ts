// The pages' calls to the back end, by game. Outside the desktop app the
// pages keep working on their own: detection answers "not installed",
// preparing answers at once, launching refuses, and the outside pages open in
// a new browser tab.

import {
  invokeCommand,
  isDesktopApp,
  type CommandName,
  type ThunderstoreCatalogItem,
  type ThunderstoreInstallation,
  type ThunderstoreLaunchResult,
  type ThunderstorePrepareResult,
} from "../../foundation";
import type { ThunderstoreGameInfo } from "./gameTable";

export const PREVIEW_LAUNCH_MESSAGE = "Game launching is only available in the installed Kelvo app.";
export const PREVIEW_CATALOG_MESSAGE = "The Thunderstore catalog is only available in the installed Kelvo app.";

// The family's names are built from the command word; each is one of the map's commands.
function call<T>(name: string, args: object = {}): Promise<T> {
  return (invokeCommand as (n: CommandName, a: object) => Promise<unknown>)(name as CommandName, args) as Promise<T>;
}

function openTab(address: string): void {
  window.open(address, "_blank", "noopener");
}

export interface ThunderstoreBackend {
  detect(): Promise<ThunderstoreInstallation>;
  catalog(): Promise<ThunderstoreCatalogItem[]>;
  prepare(profileId: string, packageIds: string[]): Promise<ThunderstorePrepareResult>;
  remove(profileId: string): Promise<null>;
  openFolder(profileId: string): Promise<null>;
  launch(profileId: string | null, packageIds: string[]): Promise<ThunderstoreLaunchResult>;
  openStore(): Promise<null>;
  openCommunity(): Promise<null>;
  openPackage(url: string): Promise<null>;
}

export function thunderstoreBackend(game: ThunderstoreGameInfo): ThunderstoreBackend {
  const w = game.word;
  const desktop = isDesktopApp;
  return {
    detect: () =>
      desktop()
        ? call(`detect_${w}_installation`)
        : Promise.resolve({ installed: false, appId: game.appId, installDir: null, executablePath: null, buildId: null }),
    catalog: () => (desktop() ? call(`list_${w}_catalog`) : Promise.reject(new Error(PREVIEW_CATALOG_MESSAGE))),
    prepare: (profileId, packageIds) =>
      desktop()
        ? call(`prepare_${w}_modpack`, { profileId, packageIds })
        : Promise.resolve({
            directPackages: packageIds.length,
            installedPackages: packageIds.length,
            installedFiles: packageIds.length,
            profilePath: "Preview profile",
            runtimeReady: true,
          }),
    remove: (profileId) => (desktop() ? call(`remove_${w}_modpack`, { profileId }) : Promise.resolve(null)),
    openFolder: (profileId) => (desktop() ? call(`open_${w}_modpack_folder`, { profileId }) : Promise.resolve(null)),
    launch: (profileId, packageIds) =>
      desktop()
        ? call(`launch_${w}`, profileId === null ? { packageIds } : { profileId, packageIds })
        : Promise.reject(new Error(PREVIEW_LAUNCH_MESSAGE)),
    openStore: () => {
      if (desktop()) return call(`open_${w}_store`);
      openTab(`https://store.steampowered.com${game.storePath}`);
      return Promise.resolve(null);
    },
    openCommunity: () => {
      if (desktop()) return call(`open_${w}_thunderstore`);
      openTab(`https://thunderstore.io/c/${game.slug}/`);
      return Promise.resolve(null);
    },
    openPackage: (url) => {
      if (desktop()) return call(`open_${w}_package`, { url });
      openTab(url);
      return Promise.resolve(null);
    },
  };
}

export { failureText } from "../common/failureText";
