// Hooks for the end-to-end tests of the frame. They exist only when the test
// set `window.__KELVO_E2E__ = true` before the page loaded, and reach nothing
// a page could not already do: the store's own actions and the bridge, and
// the pages of a game the library refuses (`showGame`), which are the page's
// own.

import { useEffect } from "react";

import { invokeRaw } from "../foundation/desktop";
import { getSettingsStore, type LauncherSettings } from "../settings/settings";
import { useAppMembers } from "./AppStore";
import type { GameKey } from "./games";
import { ROUTES } from "./routes";
import { type DownloadEntry, type ModalId, type NotificationInput, type Tone, startDownloadEntry } from "./feedback";

export interface FrameTestHooks {
  notify: (title: string, message: string, tone?: Tone) => number;
  pushNotification: (notification: NotificationInput) => void;
  startDownload: (entry: DownloadEntry) => void;
  updateSettings: (patch: Partial<LauncherSettings>) => LauncherSettings;
  readSettings: () => LauncherSettings;
  openModal: (id: ModalId) => void;
  invoke: (command: string, args?: object) => Promise<unknown>;
  /** Shows a game whose library entry is missing or not restorable (FiveM). */
  setActiveGame: (game: GameKey) => void;
  /** Shows a game's pages, also one the library refuses (Sprocket); true when shown. */
  showGame: (game: GameKey) => boolean;
}

declare global {
  interface Window {
    __KELVO_E2E__?: boolean;
    __kelvoFrame?: FrameTestHooks;
  }
}

export function E2eHooks() {
  const store = useAppMembers("notify", "pushNotification", "setDownloads", "openModal", "setActiveGame", "showGameForTesting");
  useEffect(() => {
    if (window.__KELVO_E2E__ !== true) return;
    window.__kelvoFrame = {
      notify: store.notify,
      pushNotification: store.pushNotification,
      startDownload: (entry) => store.setDownloads((list) => startDownloadEntry(list, entry)),
      updateSettings: (patch) => getSettingsStore().update(patch),
      readSettings: () => getSettingsStore().read(),
      openModal: store.openModal,
      invoke: (command, args = {}) => invokeRaw(command, args),
      setActiveGame: store.setActiveGame,
      showGame: (game) => {
        if (!(game in ROUTES)) return false;
        store.showGameForTesting(game);
        return true;
      },
    };
  }, [store]);
  return null;
}
