// The records of the Minecraft commands as the pages read them, and the
// defensive readers of the answers and events that carry them. A field of
// the wrong type takes a neutral value instead of breaking a page.

/** One installed item of `list_instance_content`. */
export interface InstanceContentItem {
  id: string;
  kind: string;
  name: string;
  fileName: string;
  version: string;
  source: string;
  size: string;
  enabled: boolean;
  iconUrl?: string;
  projectId?: string;
}

export interface CompatibilityIssue {
  kind: string;
  summary: string;
  suggestion: string;
  targetModId?: string | null;
  requiredVersions?: unknown;
}

export interface CompatibilityMod {
  fileName: string;
  modIds: string[];
  issues: CompatibilityIssue[];
}

/** `CompatibilityReport` of `check_instance_compatibility`. */
export interface CompatibilityReport {
  mods: CompatibilityMod[];
  checkedFiles: number;
  notes: string[];
}

/** `CrashHelp`: the report of an abnormal exit. */
export interface CrashHelp {
  title: string;
  explanation: string;
  confidence: string;
  steps: string[];
  mods: unknown[];
  evidence: unknown[];
  exitCode: number | null;
  logFiles: unknown[];
}

/** The answer of `scan_instance_mods`. */
export interface ScanResult {
  status: string;
  scannedFiles: number;
  durationMs: number;
  message: string;
  /** The scanner that ran or would run ("ClamAV"); older answers have none. */
  scannerName?: string;
}

/** `LaunchResult` of `launch_instance`; the window reads `versionId`. */
export interface LaunchResult {
  pid: number;
  versionId: string;
  loader: string;
  logPath: string;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const text = (v: unknown, fallback = ""): string => (typeof v === "string" ? v : fallback);
const count = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

/** The items of a `list_instance_content` answer; entries without an id or a file name are left out. */
export function readContentList(value: unknown): InstanceContentItem[] {
  if (!Array.isArray(value)) return [];
  const out: InstanceContentItem[] = [];
  for (const v of value) {
    if (!isRecord(v) || typeof v.id !== "string" || typeof v.fileName !== "string") continue;
    const item: InstanceContentItem = {
      id: v.id,
      kind: text(v.kind),
      name: text(v.name, v.fileName),
      fileName: v.fileName,
      version: text(v.version),
      source: text(v.source),
      size: text(v.size),
      enabled: v.enabled !== false,
    };
    if (typeof v.iconUrl === "string" && v.iconUrl !== "") item.iconUrl = v.iconUrl;
    if (typeof v.projectId === "string" && v.projectId !== "") item.projectId = v.projectId;
    out.push(item);
  }
  return out;
}

export function readCompatibilityReport(value: unknown): CompatibilityReport {
  if (!isRecord(value)) return { mods: [], checkedFiles: 0, notes: [] };
  const mods: CompatibilityMod[] = [];
  if (Array.isArray(value.mods)) {
    for (const m of value.mods) {
      if (!isRecord(m) || typeof m.fileName !== "string") continue;
      const issues: CompatibilityIssue[] = [];
      if (Array.isArray(m.issues)) {
        for (const i of m.issues) {
          if (!isRecord(i)) continue;
          issues.push({
            kind: text(i.kind),
            summary: text(i.summary),
            suggestion: text(i.suggestion),
            targetModId: typeof i.targetModId === "string" ? i.targetModId : null,
            requiredVersions: i.requiredVersions,
          });
        }
      }
      mods.push({ fileName: m.fileName, modIds: texts(m.modIds), issues });
    }
  }
  return { mods, checkedFiles: count(value.checkedFiles), notes: texts(value.notes) };
}

/** A crash report, or null when the value is none. */
export function readCrashHelp(value: unknown): CrashHelp | null {
  if (!isRecord(value) || typeof value.title !== "string") return null;
  return {
    title: value.title,
    explanation: text(value.explanation),
    confidence: text(value.confidence),
    steps: texts(value.steps),
    mods: Array.isArray(value.mods) ? value.mods : [],
    evidence: Array.isArray(value.evidence) ? value.evidence : [],
    exitCode: typeof value.exitCode === "number" ? value.exitCode : null,
    logFiles: Array.isArray(value.logFiles) ? value.logFiles : [],
  };
}

export function readScanResult(value: unknown): ScanResult {
  if (!isRecord(value)) return { status: "failed", scannedFiles: 0, durationMs: 0, message: "" };
  return {
    status: text(value.status, "failed"),
    scannedFiles: count(value.scannedFiles),
    durationMs: count(value.durationMs),
    message: text(value.message),
    ...(typeof value.scannerName === "string" && value.scannerName.trim() !== ""
      ? { scannerName: value.scannerName.trim().slice(0, 80) }
      : {}),
  };
}

export function readLaunchResult(value: unknown): LaunchResult {
  const v = isRecord(value) ? value : {};
  return { pid: count(v.pid), versionId: text(v.versionId), loader: text(v.loader), logPath: text(v.logPath) };
}
