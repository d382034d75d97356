// The pure state changes behind the window's feedback: toasts, stored
// notifications and the download list. The store (AppStore.tsx) holds the
// state and the timers; everything here is a plain function of its inputs.

export type Tone = "success" | "info" | "warning" | "error";
export type NotificationSource = "download" | "account" | "social" | "system";
export type ModalId =
  | "socials"
  | "update-log"
  | "kelvo-auth"
  | "kelvo-account"
  | "add-account"
  | "manage-account"
  | "installation-failure"
  | "missing-java";

// ---------------------------------------------------------------- toasts

export interface Toast {
  id: number;
  title: string;
  message: string;
  tone: Tone;
}

export const MAX_TOASTS = 3;
export const TOAST_LIFETIME_MS = 4200;

/** Current time in milliseconds plus a random whole number 0..1000. */
export function makeToastId(now: number = Date.now(), random: () => number = Math.random): number {
  return now + Math.floor(random() * 1001);
}

/** Keeps the last two toasts and appends the new one. */
export function addToast(list: readonly Toast[], toast: Toast): Toast[] {
  return [...list.slice(-(MAX_TOASTS - 1)), toast];
}

export function removeToast(list: readonly Toast[], id: number): Toast[] {
  return list.filter((t) => t.id !== id);
}

// --------------------------------------------------------- notifications

export const NOTIFICATIONS_STORAGE_KEY = "kelvo-launcher.notifications.v1";
export const MAX_NOTIFICATIONS = 50;

export interface SocialTarget {
  tab: string;
  friendshipId?: string;
}

export interface NotificationAction {
  label: string;
  page?: string;
  modal?: string;
  social?: SocialTarget;
}

export interface LauncherNotification {
  id: string;
  title: string;
  message: string;
  tone: Tone;
  source: NotificationSource;
  createdAt: string;
  read: boolean;
  action?: NotificationAction;
}

/** What a feature hands to `pushNotification`: id, time and read are optional. */
export type NotificationInput = Omit<LauncherNotification, "id" | "createdAt" | "read"> &
  Partial<Pick<LauncherNotification, "id" | "createdAt" | "read">>;

const TONES: ReadonlySet<Tone> = new Set<Tone>(["success", "info", "warning", "error"]);
const SOURCES: ReadonlySet<NotificationSource> = new Set<NotificationSource>(["download", "account", "social", "system"]);

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function readAction(value: unknown): NotificationAction | undefined {
  if (!isRecord(value)) return undefined;
  const action: NotificationAction = { label: typeof value.label === "string" ? value.label : "" };
  if (typeof value.page === "string") action.page = value.page;
  if (typeof value.modal === "string") action.modal = value.modal;
  if (isRecord(value.social) && typeof value.social.tab === "string") {
    action.social = { tab: value.social.tab };
    if (typeof value.social.friendshipId === "string") action.social.friendshipId = value.social.friendshipId;
  }
  // The old friends dialog became the socials dialog.
  if (action.modal === "friends") {
    action.modal = "socials";
    if (action.label === "") action.label = "Open Socials";
    action.social ??= { tab: "friends" };
  }
  return action;
}

/** Reads one stored entry; null when its required fields have other types. */
export function readStoredNotification(value: unknown): LauncherNotification | null {
  if (!isRecord(value)) return null;
  const { id, title, message, createdAt, read } = value;
  if (typeof id !== "string" || typeof title !== "string" || typeof message !== "string") return null;
  if (typeof createdAt !== "string" || typeof read !== "boolean") return null;
  const out: LauncherNotification = {
    id,
    title,
    message,
    // Tone and source only pick an icon and a label; an unknown one is shown
    // neutrally rather than losing the entry.
    tone: TONES.has(value.tone as Tone) ? (value.tone as Tone) : "info",
    source: SOURCES.has(value.source as NotificationSource) ? (value.source as NotificationSource) : "system",
    createdAt,
    read,
  };
  const action = readAction(value.action);
  if (action) out.action = action;
  return out;
}

/** The stored list, filtered entry by entry and capped; anything unreadable gives []. */
export function parseStoredNotifications(text: string | null): LauncherNotification[] {
  if (text === null) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const out: LauncherNotification[] = [];
  for (const item of parsed) {
    const n = readStoredNotification(item);
    if (n) out.push(n);
    if (out.length === MAX_NOTIFICATIONS) break;
  }
  return out;
}

export function serializeNotifications(list: readonly LauncherNotification[]): string {
  return JSON.stringify(list.slice(0, MAX_NOTIFICATIONS));
}

/** A random UUID, else "notification-" + time + "-" + a whole number 0..10,000. */
export function makeNotificationId(now: number = Date.now(), random: () => number = Math.random): string {
  const uuid = globalThis.crypto?.randomUUID?.();
  if (uuid) return uuid;
  return `notification-${now}-${Math.floor(random() * 10001)}`;
}

/** Puts the notification on top, drops an older one with its id, cuts to 50. */
export function addNotification(
  list: readonly LauncherNotification[],
  input: NotificationInput,
  now: Date = new Date(),
  makeId: () => string = () => makeNotificationId(now.getTime()),
): LauncherNotification[] {
  const entry: LauncherNotification = {
    ...input,
    id: input.id ?? makeId(),
    createdAt: input.createdAt ?? now.toISOString(),
    read: input.read ?? false,
  };
  return [entry, ...list.filter((n) => n.id !== entry.id)].slice(0, MAX_NOTIFICATIONS);
}

export function markNotificationRead(list: readonly LauncherNotification[], id: string): LauncherNotification[] {
  return list.map((n) => (n.id === id && !n.read ? { ...n, read: true } : n));
}

export function markAllNotificationsRead(list: readonly LauncherNotification[]): LauncherNotification[] {
  return list.map((n) => (n.read ? n : { ...n, read: true }));
}

export function dismissNotification(list: readonly LauncherNotification[], id: string): LauncherNotification[] {
  return list.filter((n) => n.id !== id);
}

/** The bell's count: unread notifications that are not social. */
export function unreadLauncherCount(list: readonly LauncherNotification[]): number {
  return list.filter((n) => !n.read && n.source !== "social").length;
}

export function unreadSocialCount(list: readonly LauncherNotification[]): number {
  return list.filter((n) => !n.read && n.source === "social").length;
}

// --------------------------------------------------------- download list

export type DownloadStatus = "queued" | "downloading" | "paused" | "complete" | "failed";

export interface DownloadEntry {
  id: string;
  title: string;
  detail: string;
  status: DownloadStatus;
  progress: number;
  speed?: string;
  remaining?: string;
}

/** The "download-progress" payload as the back end sends it. */
export interface DownloadProgress {
  id: string;
  progress: number;
  detail?: string | null;
  speed?: string | null;
  remaining?: string | null;
}

function optionalText(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

/** Reads an event payload; null when it names no job or carries no percent. */
export function readDownloadProgress(payload: unknown): DownloadProgress | null {
  if (!isRecord(payload) || typeof payload.id !== "string") return null;
  if (typeof payload.progress !== "number" || !Number.isFinite(payload.progress)) return null;
  return {
    id: payload.id,
    progress: payload.progress,
    detail: optionalText(payload.detail) ?? null,
    speed: optionalText(payload.speed) ?? null,
    remaining: optionalText(payload.remaining) ?? null,
  };
}

/**
 * Applies one progress event: only the entry with its id changes; no entry
 * is ever created by an event. 100 or more marks the entry complete.
 */
export function applyDownloadProgress(list: readonly DownloadEntry[], event: DownloadProgress): DownloadEntry[] {
  if (!list.some((e) => e.id === event.id)) return list as DownloadEntry[];
  return list.map((e) => {
    if (e.id !== event.id) return e;
    const progress = Math.max(0, Math.min(100, Math.round(event.progress)));
    const next: DownloadEntry = {
      id: e.id,
      title: e.title,
      detail: event.detail ?? "",
      status: event.progress >= 100 ? "complete" : "downloading",
      progress,
    };
    if (event.speed != null) next.speed = event.speed;
    if (event.remaining != null) next.remaining = event.remaining;
    return next;
  });
}

/** Puts a job's entry on top, replacing any entry with the same id. */
export function startDownloadEntry(list: readonly DownloadEntry[], entry: DownloadEntry): DownloadEntry[] {
  return [entry, ...list.filter((e) => e.id !== entry.id)];
}

/** Keeps only the entries still running or paused. */
export function clearFinishedDownloads(list: readonly DownloadEntry[]): DownloadEntry[] {
  return list.filter((e) => e.status === "downloading" || e.status === "queued" || e.status === "paused");
}

export interface DownloadSummary {
  active: number;
  percent: number;
  hasFinished: boolean;
}

/** Active entries, their rounded mean percent (100 when only finished ones remain). */
export function summarizeDownloads(list: readonly DownloadEntry[]): DownloadSummary {
  const active = list.filter((e) => e.status === "downloading" || e.status === "queued");
  const hasFinished = list.some((e) => e.status === "complete" || e.status === "failed");
  let percent = 0;
  if (active.length > 0) {
    percent = Math.round(active.reduce((sum, e) => sum + e.progress, 0) / active.length);
  } else if (list.some((e) => e.status === "complete")) {
    percent = 100;
  }
  return { active: active.length, percent, hasFinished };
}

/**
 * The download watcher's step: compares the statuses it remembered with the
 * list and gives the notifications to raise and what to remember next. A
 * change to "complete" or "failed" from a remembered status raises one; an
 * entry first seen already finished raises nothing; ids that left the list
 * are forgotten.
 */
export function watchDownloadStatuses(
  remembered: ReadonlyMap<string, DownloadStatus>,
  list: readonly DownloadEntry[],
): { notifications: NotificationInput[]; next: Map<string, DownloadStatus> } {
  const notifications: NotificationInput[] = [];
  const next = new Map<string, DownloadStatus>();
  for (const entry of list) {
    const before = remembered.get(entry.id);
    next.set(entry.id, entry.status);
    if (before === undefined || before === entry.status) continue;
    if (entry.status === "complete") {
      notifications.push({
        id: `download-complete-${entry.id}`,
        title: "Download complete",
        message: `${entry.title} was installed successfully.`,
        tone: "success",
        source: "download",
      });
    } else if (entry.status === "failed") {
      notifications.push({
        id: `download-failed-${entry.id}`,
        title: "Download failed",
        message: `${entry.title} could not be installed.`,
        tone: "error",
        source: "download",
      });
    }
  }
  return { notifications, next };
}
