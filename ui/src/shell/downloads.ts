// The window's download list as a small store of its own, fed by
// "download-progress": read with `useDownloads` and a selector, so a progress
// event re-renders only the screens that show downloads.

import { listenWhileLive } from "../foundation/events";
import { createStore, type Store } from "../foundation/store";
import { applyDownloadProgress, type DownloadEntry, readDownloadProgress } from "./feedback";

export type DownloadStore = Store<DownloadEntry[]>;

export function createDownloadStore(): DownloadStore {
  return createStore<DownloadEntry[]>([]);
}

/**
 * Follows "download-progress" into the list (inside the desktop app only;
 * the listening pattern registers nothing elsewhere). Answers the stop.
 */
export function followDownloadProgress(store: DownloadStore): () => void {
  return listenWhileLive<unknown>("download-progress", (event) => {
    const progress = readDownloadProgress(event.payload);
    if (progress) store.update((list) => applyDownloadProgress(list, progress));
  });
}
