// Launcher presence: how many launchers are online, through the social
// backend's presence procedures. The title bar runs it for the window's
// life: a heartbeat when it starts, every 30 seconds, when the social
// account or the "online presence" setting changes and when the network
// returns; a leave when the setting is switched off and when it stops.
//
// The shell knows no social code: the social pages hand in the backend
// through `setLauncherPresenceBackend`. Without one the service counts as
// not configured.

import { useCallback, useEffect, useRef, useState } from "react";

import { BUILT_IN_VERSION } from "../foundation/shell";
import { localStorageArea, readStoredText, type StorageArea, writeStoredText } from "../foundation/storage";
import { useLauncherSettings } from "../settings/settings";

export type PresenceStatus = "connecting" | "online" | "auth_required" | "unconfigured" | "offline" | "error";

export interface PresenceSnapshot {
  onlineCount: number | null;
  status: PresenceStatus;
  updatedAt: number | null;
  message: string;
}

/** What the title bar needs of the social backend. */
export interface LauncherPresenceBackend {
  /** Whether a social backend is set up for this installation. */
  isConfigured(): boolean;
  /** Settles once the installation's backend settings are known. */
  ready(): Promise<unknown>;
  /** The signed-in social user (null for none); rejects when the session cannot be read. */
  signedInUser(): Promise<{ anonymous: boolean } | null>;
  /** `launcher_presence_heartbeat`: the number of launchers online, as the service answers it. */
  heartbeat(clientId: string, launcherVersion: string): Promise<unknown>;
  /** `launcher_presence_leave`. */
  leave(clientId: string): Promise<unknown>;
  /** A React hook: the signed-in social account's id, or null; the bar refreshes when it changes. */
  useAccountKey(): string | null;
}

const NO_BACKEND: LauncherPresenceBackend = {
  isConfigured: () => false,
  ready: () => Promise.resolve(),
  signedInUser: () => Promise.resolve(null),
  heartbeat: () => Promise.reject(new Error("Presence service is not configured.")),
  leave: () => Promise.resolve(),
  useAccountKey: () => null,
};

let backend: LauncherPresenceBackend = NO_BACKEND;

/** Installs the social backend's presence procedures (once, before the window renders). */
export function setLauncherPresenceBackend(next: LauncherPresenceBackend | null): void {
  backend = next ?? NO_BACKEND;
}

export function launcherPresenceBackend(): LauncherPresenceBackend {
  return backend;
}

export const PRESENCE_CLIENT_ID_KEY = "kelvo-launcher-presence-client-id";
export const PRESENCE_INTERVAL_MS = 30_000;

export const MESSAGES = {
  connecting: "Connecting to launcher presence...",
  unconfigured: "Presence service is not configured.",
  disabled: "Online presence is disabled in Settings.",
  deviceOffline: "This device is offline.",
  authRequired: "Sign in to Kelvo with your password and email code to connect live launcher presence.",
  invalidCount: "Presence service returned an invalid online count.",
  connected: "Live launcher presence is connected.",
  unreachable: "Live launcher presence could not be reached. Please try again.",
} as const;

let memoryClientId: string | null = null;

function randomId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const bytes = Array.from({ length: 16 }, () => Math.floor(Math.random() * 256));
  bytes[6] = ((bytes[6] ?? 0) & 0x0f) | 0x40;
  bytes[8] = ((bytes[8] ?? 0) & 0x3f) | 0x80;
  const hex = bytes.map((b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/**
 * This installation's presence id: made the first time it is needed and
 * kept for good (in memory for this window when the storage refuses it).
 */
export function presenceClientId(area: StorageArea | null = localStorageArea()): string {
  const stored = readStoredText(PRESENCE_CLIENT_ID_KEY, area)?.trim();
  if (stored) return stored;
  memoryClientId ??= randomId();
  writeStoredText(PRESENCE_CLIENT_ID_KEY, memoryClientId, area);
  return memoryClientId;
}

/** Forgets the id kept in memory, for tests. */
export function resetPresenceClientIdForTests(): void {
  memoryClientId = null;
}

/** A refusal of the signed-in rights: the codes "42501" or "PGRST301", or the HTTP statuses 401 and 403. */
export function isAuthorisationFailure(error: unknown): boolean {
  if (typeof error !== "object" || error === null) return false;
  const { code, status } = error as { code?: unknown; status?: unknown };
  return code === "42501" || code === "PGRST301" || status === 401 || status === 403;
}

/** The online count: a non-negative safe whole number, given as a number or a text of digits; else null. */
export function parseOnlineCount(value: unknown): number | null {
  let n: number;
  if (typeof value === "number") n = value;
  else if (typeof value === "string" && /^\d+$/.test(value)) n = Number(value);
  else return null;
  return Number.isSafeInteger(n) && n >= 0 ? n : null;
}

function browserOnline(): boolean {
  return typeof navigator === "undefined" || navigator.onLine !== false;
}

const snapshotOf = (status: PresenceStatus, message: string): PresenceSnapshot => ({
  onlineCount: null,
  status,
  updatedAt: null,
  message,
});

export function initialPresenceSnapshot(b: LauncherPresenceBackend = backend): PresenceSnapshot {
  return b.isConfigured() ? snapshotOf("connecting", MESSAGES.connecting) : snapshotOf("unconfigured", MESSAGES.unconfigured);
}

/** One heartbeat and what it means for the bar. Never rejects. */
export async function fetchPresenceSnapshot(
  b: LauncherPresenceBackend,
  clientId: string,
  now: () => number = Date.now,
): Promise<PresenceSnapshot> {
  try {
    await b.ready();
  } catch {
    // The built settings stay; the check below decides.
  }
  if (!b.isConfigured()) return snapshotOf("unconfigured", MESSAGES.unconfigured);
  if (!browserOnline()) return snapshotOf("offline", MESSAGES.deviceOffline);
  let user: { anonymous: boolean } | null;
  try {
    user = await b.signedInUser();
  } catch (error) {
    return isAuthorisationFailure(error)
      ? snapshotOf("auth_required", MESSAGES.authRequired)
      : snapshotOf("error", MESSAGES.unreachable);
  }
  if (!user || user.anonymous) return snapshotOf("auth_required", MESSAGES.authRequired);
  try {
    const count = parseOnlineCount(await b.heartbeat(clientId, BUILT_IN_VERSION));
    // An invalid count is an unreachable service (MESSAGES.invalidCount is its reason).
    if (count === null) return snapshotOf("error", MESSAGES.unreachable);
    return { onlineCount: count, status: "online", updatedAt: now(), message: MESSAGES.connected };
  } catch (error) {
    return isAuthorisationFailure(error)
      ? snapshotOf("auth_required", MESSAGES.authRequired)
      : snapshotOf("error", MESSAGES.unreachable);
  }
}

/** Leaves the presence when there is something to leave; every failure is ignored. */
export async function leavePresence(b: LauncherPresenceBackend, clientId: string): Promise<void> {
  try {
    if (!b.isConfigured() || !browserOnline()) return;
    const user = await b.signedInUser();
    if (!user || user.anonymous) return;
    await b.leave(clientId);
  } catch {
    // A launcher that could not say goodbye drops out by itself.
  }
}

/** The bar's label for a snapshot. */
export function presenceLabel(snapshot: PresenceSnapshot, format: (n: number) => string = defaultFormat): string {
  switch (snapshot.status) {
    case "online": {
      const count = snapshot.onlineCount ?? 0;
      return `${format(count)} ${count === 1 ? "player" : "players"} online now`;
    }
    case "connecting":
      return "Checking launcher network...";
    case "auth_required":
      return "Sign in for online presence";
    case "unconfigured":
      return "Presence setup required";
    case "offline":
      return snapshot.message.includes("disabled") ? "Online presence disabled" : "Device offline";
    default:
      return "Launcher network unavailable";
  }
}

function defaultFormat(n: number): string {
  return new Intl.NumberFormat().format(n);
}

export interface PlayersOnline {
  snapshot: PresenceSnapshot;
  refreshing: boolean;
  refresh: () => void;
}

/** The presence of this window, for as long as the calling component lives. */
export function usePlayersOnline(): PlayersOnline {
  const b = backend;
  const accountKey = b.useAccountKey();
  const enabled = useLauncherSettings((s) => Boolean(s.onlinePresence));
  const [snapshot, setSnapshot] = useState<PresenceSnapshot>(() => initialPresenceSnapshot(b));
  const [refreshing, setRefreshing] = useState(false);
  const latest = useRef(0);
  const mounted = useRef(true);
  const enabledRef = useRef(enabled);
  enabledRef.current = enabled;

  const refresh = useCallback(() => {
    const request = ++latest.current;
    if (!enabledRef.current) {
      setSnapshot(snapshotOf("offline", MESSAGES.disabled));
      setRefreshing(false);
      return;
    }
    setRefreshing(true);
    void fetchPresenceSnapshot(b, presenceClientId()).then((next) => {
      // Only the newest refresh of a live indicator writes.
      if (!mounted.current || request !== latest.current) return;
      setSnapshot(next);
      setRefreshing(false);
    });
  }, [b]);

  useEffect(() => {
    mounted.current = true;
    const leave = () => void leavePresence(b, presenceClientId());
    window.addEventListener("pagehide", leave);
    return () => {
      mounted.current = false;
      window.removeEventListener("pagehide", leave);
      leave();
    };
  }, [b]);

  // A refresh at the start, on every account change and every switch of the setting.
  useEffect(() => refresh(), [refresh, accountKey, enabled]);

  const wasEnabled = useRef(enabled);
  useEffect(() => {
    if (wasEnabled.current && !enabled) void leavePresence(b, presenceClientId());
    wasEnabled.current = enabled;
  }, [b, enabled]);

  useEffect(() => {
    if (!enabled) return;
    const timer = setInterval(refresh, PRESENCE_INTERVAL_MS);
    window.addEventListener("online", refresh);
    return () => {
      clearInterval(timer);
      window.removeEventListener("online", refresh);
    };
  }, [enabled, refresh]);

  return { snapshot, refreshing, refresh };
}
