// The words and rules of the compatibility, repair and crash-help dialogs,
// apart from React so they can be tested on their own.

import type { ContentRelease } from "../../foundation/commands";
import type { DownloadEntry } from "../../shell/feedback";
import { type CompatibilityIssue, type CompatibilityReport, type CrashHelp, readCompatibilityReport } from "../backend";

/** Issue kinds a catalogue release can settle. */
const INSTALL_KINDS = new Set(["dependency", "dependency-version", "minecraft", "loader"]);

export const LOCK_NOTE = "Close Minecraft and stop its host server before applying a solution.";
export const FOOT_NOTE = "Changes happen only after your click. This is not a malware scan.";
export const PLAN_NOTE =
  "Files are checked before installation. Existing enabled versions with the same mod IDs may be replaced. A backup of affected files is created.";
export const NO_PROJECTS = "No matching projects found. Try the library's project name or another provider.";
export const REPAIR_FALLBACK = "The repair could not be completed.";
export const NO_EVIDENCE = "No clear error signature was found in this launch's logs.";
export const CRASH_NOTE = "Analysed locally. Nothing was uploaded and no mod was changed.";
export const REPAIRS_NATIVE_ONLY = "Mod repairs require the native launcher.";

export function hasInstallSolution(kind: string): boolean {
  return INSTALL_KINDS.has(kind);
}

/** The card's mark: "NOT VERIFIED" for unverified metadata, else "CHECK REQUIRED". */
export function issueBadge(kind: string): string {
  return kind === "unverified" ? "NOT VERIFIED" : "CHECK REQUIRED";
}

/** The install button's label, or null when the kind has no install solution. */
export function installLabel(kind: string): string | null {
  if (!hasInstallSolution(kind)) return null;
  return kind === "dependency" ? "Install dependency" : "Find compatible version";
}

export function requiredVersions(issue: CompatibilityIssue): string[] {
  const v = issue.requiredVersions;
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}

/** The solution picker's first query: the target id, the mod's id, its name, the file name without ".jar". */
export function prefillQuery(issue: CompatibilityIssue, modIds: readonly string[], itemName: string, fileName: string): string {
  const candidates = [issue.targetModId ?? "", modIds[0] ?? "", itemName, fileName.replace(/\.jar$/i, "")];
  return (candidates.find((c) => c.trim() !== "") ?? "").slice(0, 100);
}

export function pickerHeading(version: string, loader: string): string {
  return `Find a solution · ${version} / ${loader}`;
}

export function requiredLine(issue: CompatibilityIssue, modIds: readonly string[]): string {
  const id = issue.targetModId || modIds[0] || "manual identification";
  const versions = requiredVersions(issue);
  return `Required mod ID: ${id}${versions.length > 0 ? ` · ${versions.join(" OR ")}` : ""}`;
}

/** Releases with an address that list the instance's version and loader (letter case aside). */
export function keepReleases(releases: readonly ContentRelease[], version: string, loader: string): ContentRelease[] {
  const l = loader.toLowerCase();
  return releases.filter(
    (r) =>
      typeof r.downloadUrl === "string" &&
      r.downloadUrl !== "" &&
      r.gameVersions.includes(version) &&
      r.loaders.some((x) => x.toLowerCase() === l),
  );
}

export function noReleaseText(version: string, loader: string): string {
  return `No downloadable ${version} / ${loader} release is available.`;
}

export function releaseLabel(r: ContentRelease): string {
  return r.displayName.trim() !== "" ? r.displayName : r.versionNumber;
}

/** The answer of `repair_minecraft_mod` as the dialog keeps it. */
export interface RepairOutcome {
  backupId: string;
  report: CompatibilityReport;
}

export function readRepairResult(value: unknown): RepairOutcome | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.backupId !== "string" || v.backupId === "") return null;
  return { backupId: v.backupId, report: readCompatibilityReport(v.report) };
}

/** A sentence unchanged, else the error's message, else the fixed fallback. */
export function repairErrorText(error: unknown): string {
  if (typeof error === "string" && error !== "") return error;
  if (error instanceof Error && error.message !== "") return error.message;
  if (typeof error === "object" && error !== null && typeof (error as { message?: unknown }).message === "string") {
    const m = (error as { message: string }).message;
    if (m !== "") return m;
  }
  return REPAIR_FALLBACK;
}

export function repairDownloadId(random: () => string = () => crypto.randomUUID()): string {
  return `mod-repair-${random()}`;
}

export function repairDownloadEntry(id: string, name: string, action: "install" | "disable"): DownloadEntry {
  return {
    id,
    title: `Fix ${name}`,
    detail: action === "install" ? "Verifying solution before applying" : "Backing up affected mod",
    status: "downloading",
    progress: 0,
  };
}

export function finishRepairEntry(list: readonly DownloadEntry[], id: string, failure: string | null): DownloadEntry[] {
  return list.map((e) =>
    e.id !== id
      ? e
      : failure === null
        ? { id, title: e.title, detail: "Solution applied · backup available", status: "complete", progress: 100 }
        : { id, title: e.title, detail: failure, status: "failed", progress: e.progress },
  );
}

export function appliedHeadline(report: CompatibilityReport): string {
  return report.mods.some((m) => m.issues.length > 0) ? "Solution applied · review remaining warnings" : "Solution applied";
}

/** Only the newest request counts: each takes a number, an older answer is dropped. */
export class Sequence {
  private current = 0;
  next(): number {
    this.current += 1;
    return this.current;
  }
  isLatest(n: number): boolean {
    return n === this.current;
  }
  /** Voids every request made so far. */
  void(): void {
    this.current += 1;
  }
}

// ------------------------------------------------------------ crash help

export function confidenceLine(report: CrashHelp): string {
  const head =
    report.confidence === "detected" ? "LOG INDICATION" : report.confidence === "likely" ? "POSSIBLE CAUSE" : "CAUSE UNKNOWN";
  return report.exitCode === null ? head : `${head} · EXIT ${report.exitCode}`;
}

export function crashTexts(values: readonly unknown[]): string[] {
  return values.filter((v): v is string => typeof v === "string");
}

/** The detail of `kelvo:minecraft-crash-help`. */
export interface CrashHelpRequest {
  instanceId: string;
  report: CrashHelp;
}
