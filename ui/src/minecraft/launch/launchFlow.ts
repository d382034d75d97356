// Launching a library entry from the window, as plain decisions: the checks
// before anything is sent, what the answer or the failure changes, and how
// the back end's "launch-status" events move an entry and what they tell the
// player. The pages hold the state and carry the decisions out.

import type { DownloadEntry, ModalId, NotificationInput, Tone } from "../../shell/feedback";
import { type CrashHelp, readCrashHelp } from "../backend";
import { type LibraryInstance, patchEntry } from "../library/library";
import { scannerTexts } from "../manager/manager";

export const LAUNCH_STATUS_EVENT = "launch-status";
export const SETTINGS_WARNING_EVENT = "minecraft-settings-warning";
export const CRASH_HELP_EVENT = "kelvo:minecraft-crash-help";

/** `LaunchStatusEvent` as the Minecraft pages read it. */
export interface LaunchStatusEvent {
  instanceId: string;
  status: string;
  detail: string;
  exitCode: number | null;
  crashHelp: CrashHelp | null;
}

/** Reads a "launch-status" payload; null when it names no instance or status. */
export function readLaunchStatus(payload: unknown): LaunchStatusEvent | null {
  if (typeof payload !== "object" || payload === null) return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.instanceId !== "string" || typeof p.status !== "string") return null;
  return {
    instanceId: p.instanceId,
    status: p.status,
    detail: typeof p.detail === "string" ? p.detail : "",
    exitCode: typeof p.exitCode === "number" && Number.isFinite(p.exitCode) ? p.exitCode : null,
    crashHelp: readCrashHelp(p.crashHelp),
  };
}

/** The same event is sent by the other games' launches under their game keys. */
export const OTHER_GAME_IDS: ReadonlySet<string> = new Set([
  "lethal-company",
  "repo",
  "peak",
  "content-warning",
  "btd6",
  "sprocket",
]);

export interface ToastSpec {
  title: string;
  message: string;
  tone: Tone;
}

/** True for a failure about Java: "requires Java", "Java" and a number, or "Java runtime", any case. */
export function isJavaFailure(text: string): boolean {
  return /requires java|java \d|java runtime/i.test(text);
}

export function launchDownloadId(instanceId: string): string {
  return `launch-${instanceId}`;
}

/** The download-list entry a launch puts on top. */
export function launchDownloadEntry(instanceId: string, name: string): DownloadEntry {
  return {
    id: launchDownloadId(instanceId),
    title: `Preparing ${name}`,
    detail: "Checking account session",
    status: "downloading",
    progress: 1,
  };
}

/** Marks the launch's entry failed with the error's text, unchanged. */
export function failDownload(list: readonly DownloadEntry[], id: string, text: string): DownloadEntry[] {
  return list.map((e) => {
    if (e.id !== id) return e;
    const next: DownloadEntry = { id: e.id, title: e.title, detail: text, status: "failed", progress: e.progress };
    return next;
  });
}

// ------------------------------------------------------------ the checks

export interface LaunchContext {
  blocked: boolean;
  scanning: boolean;
  loggedIn: boolean;
}

/** What a click does before anything is sent: go on, or stop with a toast and/or a dialog. */
export type LaunchGate = { kind: "go" } | { kind: "stop"; toast?: ToastSpec; modal?: ModalId };

export function checkLaunch(entry: LibraryInstance, ctx: LaunchContext): LaunchGate {
  if (ctx.scanning) {
    return {
      kind: "stop",
      toast: {
        title: "Security scan still running",
        message: scannerTexts().stillRunning,
        tone: "warning",
      },
    };
  }
  if (ctx.blocked) {
    return {
      kind: "stop",
      toast: {
        title: "Launch blocked for safety",
        message: scannerTexts().blocked,
        tone: "warning",
      },
    };
  }
  if (!ctx.loggedIn) {
    return {
      kind: "stop",
      modal: "add-account",
      toast: {
        title: "Microsoft account required",
        message: "Sign in with the account that owns Minecraft Java Edition.",
        tone: "warning",
      },
    };
  }
  if (entry.status === "broken") return { kind: "stop", modal: "installation-failure" };
  if (entry.status === "missing-loader") return { kind: "stop", modal: "missing-java" };
  if (entry.status === "running") {
    return { kind: "stop", toast: { title: "Already running", message: `${entry.name} is already open.`, tone: "info" } };
  }
  if (entry.status === "updating") {
    return {
      kind: "stop",
      toast: {
        title: "Preparation still running",
        message: `${entry.name} will start when its files are ready.`,
        tone: "info",
      },
    };
  }
  return { kind: "go" };
}

// ------------------------------------------------------ answer and failure

export function launchSucceeded(
  list: readonly LibraryInstance[],
  entry: LibraryInstance,
  versionId: string,
): { list: LibraryInstance[]; toast: ToastSpec } {
  return {
    list: patchEntry(list, entry.id, { status: "running", lastPlayed: "Now" }),
    toast: { title: `${entry.name} started`, message: `Minecraft ${versionId} is running.`, tone: "success" },
  };
}

export function launchFailed(
  list: readonly LibraryInstance[],
  entry: LibraryInstance,
  text: string,
): { list: LibraryInstance[]; toast: ToastSpec; modal?: ModalId } {
  const java = isJavaFailure(text);
  const out = {
    list: patchEntry(list, entry.id, { status: java ? "missing-loader" : "ready" }),
    toast: { title: `${entry.name} could not start`, message: text, tone: "error" as const },
  };
  return java ? { ...out, modal: "missing-java" } : out;
}

// ----------------------------------------------- following on My Modpacks

/** True when an exit needs attention: a crash report, or an exit code other than 0. */
export function isAbnormalExit(event: LaunchStatusEvent): boolean {
  return event.crashHelp !== null || (event.exitCode !== null && event.exitCode !== 0);
}

/**
 * One "launch-status" event on My Modpacks: the entry's status moves, and an
 * exit is told in a toast. Events of the other games are not Minecraft's
 * and change nothing here.
 */
export function followLaunchStatus(
  list: readonly LibraryInstance[],
  event: LaunchStatusEvent,
): { list: LibraryInstance[]; toast: ToastSpec | null } {
  if (OTHER_GAME_IDS.has(event.instanceId)) return { list: [...list], toast: null };
  if (event.status === "preparing") return { list: patchEntry(list, event.instanceId, { status: "updating" }), toast: null };
  if (event.status === "running") {
    return { list: patchEntry(list, event.instanceId, { status: "running", lastPlayed: "Now" }), toast: null };
  }
  const next = patchEntry(list, event.instanceId, { status: "ready" });
  if (event.status !== "exited") return { list: next, toast: null };
  const name = list.find((e) => e.id === event.instanceId)?.name ?? "Minecraft";
  const abnormal = isAbnormalExit(event);
  return {
    list: next,
    toast: {
      title: `${name} ${abnormal ? "stopped" : "closed"}`,
      message: event.crashHelp?.title ?? event.detail,
      tone: abnormal ? "error" : "info",
    },
  };
}

/** The crash hand-off of an event: the dialog to open and the notification to keep, or nothing. */
export function crashHandoff(
  event: LaunchStatusEvent,
  now: number = Date.now(),
): { instanceId: string; report: CrashHelp; notification: NotificationInput } | null {
  if (event.status !== "exited" || event.crashHelp === null) return null;
  return {
    instanceId: event.instanceId,
    report: event.crashHelp,
    notification: {
      id: `minecraft-crash-${event.instanceId}-${now}`,
      title: event.crashHelp.title,
      message: event.crashHelp.explanation,
      tone: "error",
      source: "system",
    },
  };
}
