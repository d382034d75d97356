// The transfer menu's logic: which ways in and out a mode offers, the file
// name an export suggests, the export request of a library entry, and "Save
// to PC" with its one-export-at-a-time rule and its toasts.

import { invokeCommand, isDesktopApp } from "../../foundation/desktop";
import { errorText } from "../../foundation/errors";
import { type DialogFilter, saveFileDialog } from "../../foundation/shell";
import type { LibraryInstance } from "../library/library";

export const EXPORT_NATIVE_ONLY = "Modpack export is available in the native launcher.";
export const EXPORT_FILTER: DialogFilter = { name: "Shareable Kelvo modpack", extensions: ["zip"] };
export const FALLBACK_FILE_NAME = "Kelvo Modpack";

export type TransferMode = "import" | "export";

export interface TransferItem {
  id: "from-pc" | "via-code" | "save-to-pc" | "create-code" | "install-on-server";
  label: string;
}

const ITEMS: Readonly<Record<TransferMode, readonly TransferItem[]>> = {
  import: [
    { id: "from-pc", label: "From PC" },
    { id: "via-code", label: "Via code" },
  ],
  export: [
    { id: "save-to-pc", label: "Save to PC" },
    { id: "create-code", label: "Create code" },
    { id: "install-on-server", label: "Install on server" },
  ],
};

/** The items a mode shows: those of `available`, in the menu's order. */
export function transferItems(mode: TransferMode, available: ReadonlySet<TransferItem["id"]>): TransferItem[] {
  return ITEMS[mode].filter((item) => available.has(item.id));
}

/**
 * The suggested file name (without ".zip"): characters no system accepts in
 * a name and control characters become '-', runs of white space one space,
 * trimmed; "Kelvo Modpack" when nothing is left.
 */
export function exportFileName(name: string): string {
  // eslint-disable-next-line no-control-regex
  const replaced = name.replace(/[<>:"/\\|?*\u0000-\u001f]/g, "-");
  const spaced = replaced.replace(/\s+/g, " ").trim();
  return spaced === "" ? FALLBACK_FILE_NAME : spaced;
}

export interface ExportRequest {
  instanceId: string;
  name: string;
  version: string;
  gameVersion: string;
  loader: string;
}

/** What every export of a library entry sends: its pack version, else its Minecraft version. */
export function exportRequest(entry: LibraryInstance): ExportRequest {
  return {
    instanceId: entry.id,
    name: entry.name,
    version: entry.packVersion ? entry.packVersion : entry.version,
    gameVersion: entry.version,
    loader: entry.loader,
  };
}

// One export at a time, wherever it was started.
let exporting = false;
const listeners = new Set<() => void>();

export function isExporting(): boolean {
  return exporting;
}

export function subscribeExporting(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function setExporting(value: boolean): void {
  exporting = value;
  for (const listener of [...listeners]) listener();
}

export interface ExportToast {
  title: string;
  message: string;
  tone: "success" | "error";
}

export interface SaveDependencies {
  chooseDestination: (defaultPath: string) => Promise<string | null>;
  exportModpack: (request: ExportRequest & { destinationPath: string }) => Promise<unknown>;
}

export const DESKTOP_SAVE: SaveDependencies = {
  chooseDestination: (defaultPath) => saveFileDialog({ defaultPath, filters: [EXPORT_FILTER] }),
  exportModpack: (request) => {
    if (!isDesktopApp()) return Promise.reject(new Error(EXPORT_NATIVE_ONLY));
    return invokeCommand("export_modpack", request);
  },
};

/**
 * "Save to PC": the save dialog with the suggested name, then the export.
 * Null when nothing happened (cancelled, or another export still runs);
 * otherwise the toast to show.
 */
export async function saveModpackToPc(
  entry: LibraryInstance,
  deps: SaveDependencies = DESKTOP_SAVE,
): Promise<ExportToast | null> {
  if (exporting) return null;
  setExporting(true);
  try {
    const destination = await deps.chooseDestination(`${exportFileName(entry.name)}.zip`);
    if (destination === null) return null;
    await deps.exportModpack({ ...exportRequest(entry), destinationPath: destination });
    return {
      title: "Shareable modpack created",
      message: `${entry.name} was exported. Friends can import this ZIP in My Modpacks.`,
      tone: "success",
    };
  } catch (error: unknown) {
    return { title: "Modpack export failed", message: errorText(error), tone: "error" };
  } finally {
    setExporting(false);
  }
}
