// The shell's own facilities the UI uses: file dialogs, local-file
// addresses, the application version, the current window's operations and
// the current deep link.

import { invokeRaw, isDesktopApp } from "./desktop";
import { bridgeObject } from "./transport";

/** The version the UI reports outside the desktop app. */
export const BUILT_IN_VERSION = "0.9.0";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: false;
  directory?: false;
  title?: string;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

function withoutUndefined<T extends object>(options: T): Partial<T> {
  const out: Partial<T> = {};
  for (const [k, v] of Object.entries(options)) if (v !== undefined) (out as Record<string, unknown>)[k] = v;
  return out;
}

/** The chosen path, or null when cancelled; a result that is not a single text counts as cancelled. */
export async function openFileDialog(options: OpenDialogOptions = {}): Promise<string | null> {
  const answer = await invokeRaw("plugin:dialog|open", {
    options: { ...withoutUndefined(options), multiple: false, directory: false },
  });
  return typeof answer === "string" ? answer : null;
}

/** The chosen path, or null when cancelled. */
export async function saveFileDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  const answer = await invokeRaw("plugin:dialog|save", { options: withoutUndefined(options) });
  return typeof answer === "string" ? answer : null;
}

/**
 * An address the web view can load for a file of the launcher data folder,
 * through the shell's asset protocol; null for an empty path or outside the
 * desktop app. Only the `skins` and `instances` folders are served.
 */
export function localFileUrl(path: string | null | undefined): string | null {
  if (!path) return null;
  const bridge = bridgeObject();
  if (!bridge) return null;
  return bridge.assetBase + encodeURIComponent(path);
}

/** The application's version from the shell; the built-in one outside the desktop app. */
export async function appVersion(): Promise<string> {
  if (!isDesktopApp()) return BUILT_IN_VERSION;
  const v = await invokeRaw("plugin:app|version");
  return typeof v === "string" ? v : BUILT_IN_VERSION;
}

/** The current deep link ([url]) or null. The UI does not act on deep links. */
export async function currentDeepLink(): Promise<string[] | null> {
  if (!isDesktopApp()) return null;
  const v = await invokeRaw("plugin:deep-link|get_current");
  return Array.isArray(v) && v.every((x) => typeof x === "string") ? (v as string[]) : null;
}

async function windowOperation(command: "minimize" | "toggle_maximize" | "close" | "start_dragging"): Promise<void> {
  if (!isDesktopApp()) return;
  await invokeRaw(`plugin:window|${command}`);
}

/** The current window's operations, used by the title bar only. */
export const currentWindow = Object.freeze({
  minimize: () => windowOperation("minimize"),
  toggleMaximize: () => windowOperation("toggle_maximize"),
  close: () => windowOperation("close"),
  startDragging: () => windowOperation("start_dragging"),
  async isMaximized(): Promise<boolean> {
    if (!isDesktopApp()) return false;
    return (await invokeRaw("plugin:window|is_maximized")) === true;
  },
});
