// "Save to PC" wherever the window offers it (the transfer menu, the
// actions menu's "Export to PC", the host dialog's "Share modpack"): one
// export at a time across all of them, and its toast.

import { useCallback, useSyncExternalStore } from "react";

import { useAppMembers } from "../../shell/AppStore";
import type { LibraryInstance } from "../library/library";
import { isExporting, type SaveDependencies, saveModpackToPc, subscribeExporting } from "./transfer";

export function useExporting(): boolean {
  return useSyncExternalStore(subscribeExporting, isExporting);
}

export interface SaveToPc {
  /** An export runs (from any place): further exports are refused. */
  exporting: boolean;
  /** The save dialog, then the export; its outcome is toasted. */
  save: (entry: LibraryInstance) => Promise<void>;
}

export function useSaveToPc(deps?: SaveDependencies): SaveToPc {
  const { notify } = useAppMembers("notify");
  const exporting = useExporting();
  const save = useCallback(
    async (entry: LibraryInstance) => {
      const toast = await saveModpackToPc(entry, deps);
      if (toast) notify(toast.title, toast.message, toast.tone);
    },
    [deps, notify],
  );
  return { exporting, save };
}
