// The instance manager's logic: sections, the rows a search shows, the
// selection, which items a toggle touches, the compatibility warnings by
// file, and what each answer of the virus scan changes and tells.

import { knownHostFacts } from "../../foundation/host";
import type { DialogFilter } from "../../foundation/shell";
import { readStored, writeStored } from "../../foundation/storage";
import type { NotificationInput } from "../../shell/feedback";
import type { CompatibilityIssue, CompatibilityReport, InstanceContentItem, ScanResult } from "../backend";
import { type InstanceStatus, type LibraryInstance, STATUS_LABELS, withBlocked, withoutBlocked } from "../library/library";
import type { ToastSpec } from "../launch/launchFlow";

export type SectionId = "mods" | "resourcepacks" | "shaders" | "datapacks" | "worlds" | "screenshots";

export interface Section {
  id: SectionId;
  label: string;
  /** The catalogue tab it is browsed in; none for local-only sections. */
  catalogue: string | null;
  toggles: boolean;
}

export const SECTIONS: readonly Section[] = Object.freeze([
  { id: "mods", label: "Mods", catalogue: "Mods", toggles: true },
  { id: "resourcepacks", label: "Resource Packs", catalogue: "Resourcepacks", toggles: true },
  { id: "shaders", label: "Shaders", catalogue: "Shaders", toggles: true },
  { id: "datapacks", label: "Data Packs", catalogue: "Datapacks", toggles: true },
  { id: "worlds", label: "Worlds", catalogue: null, toggles: false },
  { id: "screenshots", label: "Screenshots", catalogue: null, toggles: false },
]);

export function sectionOf(id: SectionId): Section {
  return SECTIONS.find((s) => s.id === id) as Section;
}

export function isToggleable(kind: string): boolean {
  return kind !== "worlds" && kind !== "screenshots";
}

export const SECTION_NOTES: Partial<Record<SectionId, string>> = {
  resourcepacks: "Select installed packs in Minecraft > Options > Resource Packs.",
  shaders: "Requires Iris or a compatible shader loader. Select the pack in Minecraft's Shader Packs menu.",
};

export function searchPlaceholder(section: SectionId): string {
  return `Search ${sectionOf(section).label.toLowerCase()}...`;
}

/** The rows of a section whose name, file name and version hold the trimmed search text. */
export function sectionRows(items: readonly InstanceContentItem[], section: SectionId, search: string): InstanceContentItem[] {
  const q = search.trim().toLowerCase();
  return items.filter(
    (i) => i.kind === section && (q === "" || `${i.name} ${i.fileName} ${i.version}`.toLowerCase().includes(q)),
  );
}

export function sectionCounts(items: readonly InstanceContentItem[]): Record<SectionId, number> {
  const out = { mods: 0, resourcepacks: 0, shaders: 0, datapacks: 0, worlds: 0, screenshots: 0 } as Record<SectionId, number>;
  for (const i of items) if (i.kind in out) out[i.kind as SectionId] += 1;
  return out;
}

export interface EmptyState {
  title: string;
  text: string;
  browseLabel: "Browse content" | "Open folder";
  addLabel: "Add local file" | "Add world";
}

export function emptyState(section: SectionId, search: string): EmptyState {
  const browsable = sectionOf(section).catalogue !== null;
  return {
    title: search.trim() !== "" ? "No matching content" : `No ${section} installed`,
    text: browsable ? "Browse community projects and add them to this instance." : "This local folder does not contain anything yet.",
    browseLabel: browsable ? "Browse content" : "Open folder",
    addLabel: section === "worlds" ? "Add world" : "Add local file",
  };
}

/** The file dialog's filter for adding to a section (worlds are added by folder, not here). */
export function addFileFilter(section: SectionId): DialogFilter {
  if (section === "mods") return { name: "Minecraft mods", extensions: ["jar"] };
  if (section === "screenshots") return { name: "Images", extensions: ["png", "jpg", "jpeg", "webp"] };
  return { name: "Minecraft content", extensions: ["zip"] };
}

// ---------------------------------------------------------------- selection

export function allSelected(rows: readonly InstanceContentItem[], selected: ReadonlySet<string>): boolean {
  return rows.length > 0 && rows.every((r) => selected.has(r.id));
}

/** "Select all": clears everything when all shown rows are selected, else selects exactly the shown rows. */
export function toggleSelectAll(rows: readonly InstanceContentItem[], selected: ReadonlySet<string>): Set<string> {
  if (allSelected(rows, selected)) return new Set();
  return new Set(rows.map((r) => r.id));
}

export function toggleSelected(selected: ReadonlySet<string>, id: string): Set<string> {
  const next = new Set(selected);
  if (next.has(id)) next.delete(id);
  else next.add(id);
  return next;
}

/**
 * The items a toggle sends commands for: worlds and screenshots are never
 * enabled or disabled, and an item already in the wanted state is left
 * alone (the back end refuses to enable what is enabled).
 */
export function toggleTargets(items: readonly InstanceContentItem[], enabled: boolean): InstanceContentItem[] {
  return items.filter((i) => isToggleable(i.kind) && i.enabled !== enabled);
}

// ------------------------------------------------------------ compatibility

/** The mods of a report with at least one issue, by file name. */
export function issuesByFile(report: CompatibilityReport | null): Map<string, CompatibilityIssue[]> {
  const out = new Map<string, CompatibilityIssue[]>();
  if (!report) return out;
  for (const m of report.mods) if (m.issues.length > 0) out.set(m.fileName, m.issues);
  return out;
}

/** The issues of a row that shows a warning button: enabled mods only. */
export function rowIssues(item: InstanceContentItem, issues: ReadonlyMap<string, CompatibilityIssue[]>): CompatibilityIssue[] | null {
  if (item.kind !== "mods" || !item.enabled) return null;
  return issues.get(item.fileName) ?? null;
}

export const BROWSER_COMPATIBILITY: CompatibilityReport = Object.freeze({
  mods: [],
  checkedFiles: 0,
  notes: ["Compatibility checks require the native launcher."],
}) as CompatibilityReport;

export const BROWSER_SCAN: ScanResult = Object.freeze({
  status: "unavailable",
  scannedFiles: 0,
  durationMs: 0,
  message: "Microsoft Defender scanning is available in the native launcher.",
});

// ----------------------------------------------------------------- the scan

/** The Windows host's scanner; its texts are the window's when no other is known. */
export const WINDOWS_SCANNER = "Microsoft Defender";
const SCANNER_KEY = "kelvo-scanner-name-v1";
let knownScanner: string | null = null;

/** Keeps the scanner's name from a scan answer, for this run and the next. */
export function rememberScanner(result: ScanResult): void {
  if (!result.scannerName || result.scannerName === knownScanner) return;
  knownScanner = result.scannerName;
  try {
    writeStored(SCANNER_KEY, knownScanner);
  } catch {
    // A full or refused storage only costs the name in the next run.
  }
}

/**
 * The scanner named by the last scan answer (this run or an earlier one),
 * else the host's own (the back end's host facts), else Windows'.
 */
export function currentScanner(): string {
  knownScanner ??= readStored<string | null>(SCANNER_KEY, (v) => (typeof v === "string" && v !== "" ? v : undefined), null);
  const host = knownHostFacts().scannerName;
  return knownScanner ?? (host !== "" ? host : WINDOWS_SCANNER);
}

export function resetScannerForTests(): void {
  knownScanner = null;
}

/** The scan's texts that name the scanner: Windows' own, or the same said of another scanner. */
export function scannerTexts(name: string = currentScanner()) {
  if (name === WINDOWS_SCANNER) {
    return {
      unavailableTitle: "Defender scan unavailable",
      unavailableHeadline: "Microsoft Defender unavailable",
      scanningDetail: "Refreshing content and running Microsoft Defender.",
      stillRunning: "Wait for Microsoft Defender to finish checking the installed mods.",
      blocked: "Review this instance in Windows Security before launching it.",
    };
  }
  return {
    unavailableTitle: `${name} scan unavailable`,
    unavailableHeadline: `${name} unavailable`,
    scanningDetail: `Refreshing content and running ${name}.`,
    stillRunning: `Wait for ${name} to finish checking the installed mods.`,
    blocked: `Review this instance's mods with ${name} before launching it.`,
  };
}

export type ScanPhase = "idle" | "scanning" | "clean" | "no-files" | "attention" | "unavailable" | "failed";

export interface ScanOutcome {
  phase: ScanPhase;
  blocked: string[];
  /** The notification id to dismiss, if any. */
  dismiss: string | null;
  notification: NotificationInput | null;
  toast: ToastSpec;
}

export function securityNotificationId(instanceId: string): string {
  return `mod-security-${instanceId}`;
}

/** What one answer of `scan_instance_mods` changes: the block list, the notification and the toast. */
export function scanOutcome(instance: LibraryInstance, result: ScanResult, blocked: readonly string[]): ScanOutcome {
  rememberScanner(result);
  const noteId = securityNotificationId(instance.id);
  if (result.status === "clean") {
    const files = result.scannedFiles === 1 ? "mod file" : "mod files";
    return {
      phase: "clean",
      blocked: withoutBlocked(blocked, instance.id),
      dismiss: noteId,
      notification: null,
      toast: { title: "Mods checked", message: `${result.scannedFiles} ${files} scanned — no threats found.`, tone: "success" },
    };
  }
  if (result.status === "no-files") {
    return {
      phase: "no-files",
      blocked: withoutBlocked(blocked, instance.id),
      dismiss: noteId,
      notification: null,
      toast: { title: "Content refreshed", message: "No installed mod files need a security scan.", tone: "info" },
    };
  }
  if (result.status === "attention") {
    return {
      phase: "attention",
      blocked: withBlocked(blocked, instance.id),
      dismiss: null,
      notification: {
        id: noteId,
        title: `Check ${instance.name} before launching`,
        message: result.message,
        tone: "error",
        source: "system",
        action: { label: "Review instance", page: "modpacks" },
      },
      toast: { title: "Security attention required", message: result.message, tone: "error" },
    };
  }
  const unavailable = result.status === "unavailable";
  return {
    phase: unavailable ? "unavailable" : "failed",
    blocked: [...blocked],
    dismiss: null,
    notification: null,
    toast: {
      title: unavailable ? scannerTexts(result.scannerName ?? currentScanner()).unavailableTitle : "Security scan failed",
      message: result.message,
      tone: "warning",
    },
  };
}

/** The status strip: its headline and whether it is announced as an alert. */
export function scanHeadline(phase: ScanPhase): { headline: string; alert: boolean } | null {
  switch (phase) {
    case "idle":
      return null;
    case "scanning":
      return { headline: "Scanning installed mods...", alert: false };
    case "clean":
      return { headline: "No threats found", alert: false };
    case "no-files":
      return { headline: "No mods to scan", alert: false };
    case "attention":
      return { headline: "Security attention required", alert: true };
    case "unavailable":
      return { headline: scannerTexts().unavailableHeadline, alert: false };
    default:
      return { headline: "Security scan failed", alert: false };
  }
}

/** The status strip's second line while the scan runs. */
export function scanningDetail(): string {
  return scannerTexts().scanningDetail;
}

/** The launch button's second line and whether the button is disabled. */
export function launchButtonState(
  status: InstanceStatus,
  scanning: boolean,
  blocked: boolean,
): { line: string; disabled: boolean } {
  const disabled = scanning || blocked || status === "updating" || status === "running";
  if (scanning) return { line: "Checking mods...", disabled };
  if (blocked) return { line: "Blocked — review security", disabled };
  if (status === "ready") return { line: "Instance ready", disabled };
  return { line: STATUS_LABELS[status], disabled };
}

// -------------------------------------------------------- catalogue target

export const DISCOVERY_TAB_KEY = "kelvo.discovery-tab";
export const DISCOVERY_TARGET_KEY = "kelvo.discovery-target";

/** The two values the content browser reads to open on this instance and section. */
export function discoveryTarget(instance: LibraryInstance, section: SectionId): { tab: string; target: Record<string, unknown> } | null {
  const catalogue = sectionOf(section).catalogue;
  if (catalogue === null) return null;
  return {
    tab: catalogue,
    target: {
      instanceId: instance.id,
      instanceName: instance.name,
      gameVersion: instance.version,
      loader: instance.loader,
      contentType: catalogue,
      systemProfile: instance.systemProfile ?? null,
    },
  };
}

/** "File details": source, size and version of one item. */
export function fileDetails(item: InstanceContentItem): ToastSpec {
  return { title: item.fileName, message: `${item.source} · ${item.size} · version ${item.version}`, tone: "info" };
}
