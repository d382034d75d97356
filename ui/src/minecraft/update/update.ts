// The modpack update flow's records and words: the plan and result as the
// dialog reads them, the change lines, the download entries of the preview
// and the apply, and the four commands behind the desktop-only rule.

import { desktopOrRefuse, invokeCommand } from "../../foundation/desktop";
import type { DownloadEntry } from "../../shell/feedback";
import type { LibraryInstance } from "../library/library";

export const UPDATES_NATIVE_ONLY = "Modpack updates require the desktop launcher.";
export const UPDATE_FAILED = "The modpack update failed.";
export const SIGN_IN_FOR_CODE = "Sign in to your Kelvo account to use a code.";

export type UpdateAction = "add" | "replace" | "remove";

export interface UpdateChange {
  path: string;
  action: UpdateAction;
  extra: boolean;
}

export interface UpdatePlan {
  id: string;
  name: string;
  packVersion: string;
  changes: UpdateChange[];
  keptFiles: string[];
  warningCount: number;
}

export interface UpdateApplyResult {
  backupId: string;
  packVersion: string;
  changedFiles: number;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}
const text = (value: unknown): string => (typeof value === "string" ? value : "");
const count = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) ? value : 0);

/** The plan as the dialog reads it; anything malformed reads as empty. */
export function readUpdatePlan(value: unknown): UpdatePlan {
  const record = isRecord(value) ? value : {};
  const changes = Array.isArray(record.changes) ? record.changes : [];
  return {
    id: text(record.id),
    name: text(record.name),
    packVersion: text(record.packVersion),
    changes: changes.filter(isRecord).flatMap((c): UpdateChange[] => {
      const action = c.action;
      if (action !== "add" && action !== "replace" && action !== "remove") return [];
      return [{ path: text(c.path), action, extra: c.extra === true }];
    }),
    keptFiles: Array.isArray(record.keptFiles) ? record.keptFiles.filter((f): f is string => typeof f === "string") : [],
    warningCount: count(record.warningCount),
  };
}

export function readApplyResult(value: unknown): UpdateApplyResult {
  const record = isRecord(value) ? value : {};
  return { backupId: text(record.backupId), packVersion: text(record.packVersion), changedFiles: count(record.changedFiles) };
}

/** The changes the dialog lists: those marked extra drop out while extra mods are kept. */
export function visibleChanges(plan: UpdatePlan, keepExtraMods: boolean): UpdateChange[] {
  return keepExtraMods ? plan.changes.filter((c) => !c.extra) : plan.changes;
}

export function changeLabel(action: UpdateAction): string {
  if (action === "remove") return "Move to backup";
  if (action === "replace") return "Replace";
  return "Add";
}

export function warningLine(warnings: number): string {
  return `${warnings} compatibility warning${warnings === 1 ? "" : "s"} to review after updating.`;
}

/** The error's message, else its text, else the fixed sentence. */
export function updateErrorText(error: unknown): string {
  if (error instanceof Error && error.message) return error.message;
  if (isRecord(error) && typeof error.message === "string" && error.message) return error.message;
  if (typeof error === "string" && error) return error;
  return UPDATE_FAILED;
}

/** A code as the box shows it: capitals, no white space, at most eight characters. */
export function normalizeCode(input: string): string {
  return input.replace(/\s+/g, "").toUpperCase().slice(0, 8);
}

export function previewDownloadId(): string {
  return `modpack-update-preview-${globalThis.crypto.randomUUID()}`;
}
export function applyDownloadId(): string {
  return `modpack-update-${globalThis.crypto.randomUUID()}`;
}

export function previewEntry(id: string, name: string): DownloadEntry {
  return { id, title: `Prepare update · ${name}`, detail: "Reading update archive", status: "downloading", progress: 0 };
}
export function applyEntry(id: string, name: string): DownloadEntry {
  return { id, title: `Update ${name}`, detail: "Backing up profile", status: "downloading", progress: 0 };
}

/** The entry `id` finished: complete at 100 with `detail`, or failed with it. */
export function finishEntry(
  list: readonly DownloadEntry[],
  id: string,
  outcome: "complete" | "failed",
  detail: string,
): DownloadEntry[] {
  return list.map((e) =>
    e.id === id
      ? { id: e.id, title: e.title, detail, status: outcome, progress: outcome === "complete" ? 100 : e.progress }
      : e,
  );
}

export async function prepareModpackUpdate(args: {
  instanceId: string;
  gameVersion: string;
  loader: string;
  sourcePath: string;
  downloadId: string;
}): Promise<UpdatePlan> {
  return readUpdatePlan(await desktopOrRefuse(UPDATES_NATIVE_ONLY, () => invokeCommand("prepare_modpack_update", args)));
}

export async function applyModpackUpdate(args: {
  instanceId: string;
  planId: string;
  keepExtraMods: boolean;
  downloadId: string;
}): Promise<UpdateApplyResult> {
  return readApplyResult(await desktopOrRefuse(UPDATES_NATIVE_ONLY, () => invokeCommand("apply_modpack_update", args)));
}

export function cancelModpackUpdate(instanceId: string, planId: string): Promise<null> {
  return desktopOrRefuse(UPDATES_NATIVE_ONLY, () => invokeCommand("cancel_modpack_update", { instanceId, planId }));
}

export async function undoModpackUpdate(instanceId: string, backupId: string): Promise<void> {
  await desktopOrRefuse(UPDATES_NATIVE_ONLY, () => invokeCommand("undo_modpack_update", { instanceId, backupId }));
}

/** The entry with the pack version an update left (none: the key goes), ready again. */
export function withPackVersion(entry: LibraryInstance, packVersion: string | undefined): LibraryInstance {
  const { packVersion: _previous, ...rest } = entry;
  return packVersion === undefined ? { ...rest, status: "ready" } : { ...rest, packVersion, status: "ready" };
}
