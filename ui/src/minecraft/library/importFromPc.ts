// Importing a modpack archive from the computer ("Import" → "From PC"): the
// file dialog, `import_modpack` under a download entry of its own, and the
// new library entry. The transfer menu calls `useImportFromPc` for its
// "From PC" item.

import { useCallback } from "react";

import type { InstalledModpackSummary } from "../../foundation/commands";
import { desktopOrRefuse, invokeCommand, isDesktopApp } from "../../foundation/desktop";
import { errorText } from "../../foundation/errors";
import { openFileDialog } from "../../foundation/shell";
import { useAppMembers } from "../../shell/AppStore";
import { startDownloadEntry } from "../../shell/feedback";
import { importedEntry, type LibraryInstance, makeTimedId } from "./library";

export const IMPORT_NATIVE_ONLY = "Modpack import is available in the native launcher.";
export const IMPORT_TITLE = "Local modpack import";

export function importModpack(instanceId: string, sourcePath: string, downloadId: string): Promise<InstalledModpackSummary> {
  return desktopOrRefuse(IMPORT_NATIVE_ONLY, () => invokeCommand("import_modpack", { instanceId, sourcePath, downloadId }));
}

/** Runs one import from the computer, adding the entry to `setList`'s library on success. */
export function useImportFromPc(
  setList: (update: (list: LibraryInstance[]) => LibraryInstance[]) => void,
): () => Promise<void> {
  const { notify, setDownloads } = useAppMembers("notify", "setDownloads");
  return useCallback(async () => {
    const instanceId = makeTimedId("import");
    const downloadId = makeTimedId("import-download");
    notify("Choose a modpack archive", "Kelvo supports Modrinth .mrpack and CurseForge .zip files.", "info");
    setDownloads((list) =>
      startDownloadEntry(list, {
        id: downloadId,
        title: IMPORT_TITLE,
        detail: "Waiting for archive selection",
        status: "queued",
        progress: 0,
      }),
    );
    const failed = (error: unknown) => {
      const text = errorText(error);
      setDownloads((list) => list.map((e) => (e.id === downloadId ? { ...e, status: "failed", detail: text } : e)));
      notify("Modpack import failed", text, "error");
    };
    try {
      if (!isDesktopApp()) throw new Error(IMPORT_NATIVE_ONLY);
      const path = await openFileDialog({ filters: [{ name: "Minecraft modpacks", extensions: ["mrpack", "zip"] }] });
      if (path === null) {
        setDownloads((list) => list.filter((e) => e.id !== downloadId));
        return;
      }
      const summary = await importModpack(instanceId, path, downloadId);
      setList((list) => [importedEntry(summary, list.length, instanceId), ...list]);
      notify(`${summary.name} imported`, `${summary.installedFiles} files are ready to use.`, "success");
    } catch (error: unknown) {
      failed(error);
    }
  }, [notify, setDownloads, setList]);
}
