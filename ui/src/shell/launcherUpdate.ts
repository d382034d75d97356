// The launcher update controller: when to ask the back end for a signed
// update, the download with its channel, the hand-off, and the one status
// that the title bar's notification center and the Settings page show.
// Each view that shows update state has a controller of its own; they share
// nothing (the previous update's result goes to whichever asks first).

import { useCallback, useEffect, useRef, useState } from "react";

import { createChannel } from "../foundation/channel";
import type { LauncherUpdateManifest, UpdateDownloadEvent } from "../foundation/commands";
import { invokeCommand, isDesktopApp } from "../foundation/desktop";
import { BUILT_IN_VERSION, appVersion } from "../foundation/shell";
import { useLauncherSettings } from "../settings/settings";

export type UpdateStatus = "idle" | "checking" | "available" | "up-to-date" | "error" | "downloading" | "installing";

export interface AvailableUpdate {
  currentVersion: string;
  version: string;
  name: string;
  description: string;
  publishedAt: string;
}

export interface LauncherUpdateState {
  status: UpdateStatus;
  currentVersion: string;
  availableUpdate: AvailableUpdate | null;
  progress: number;
  downloadedBytes: number;
  totalBytes: number | null;
  error: string | null;
}

export interface LauncherUpdateController extends LauncherUpdateState {
  checkForUpdates: (manual?: boolean) => Promise<void>;
  installUpdate: () => Promise<void>;
  openManualDownload: () => Promise<void>;
}

export const INITIAL_UPDATE_STATE: Readonly<LauncherUpdateState> = Object.freeze({
  status: "idle",
  currentVersion: BUILT_IN_VERSION,
  availableUpdate: null,
  progress: 0,
  downloadedBytes: 0,
  totalBytes: null,
  error: null,
});

export const AUTOMATIC_CHECK_INTERVAL_MS = 900_000;
export const CHECK_FALLBACK = "The update check failed.";
export const INSTALL_FALLBACK = "The update could not be installed.";
export const DOWNLOAD_PAGE_FALLBACK = "The launcher download page could not be opened.";
export const NO_UPDATE_TEXT = "This update is no longer available. Check again.";
/** The release list opened outside the desktop app. */
export const RELEASE_PAGE = "https://github.com/kelvo-launcher/kelvo-launcher/releases";

/** A non-blank text rejection as it is, a non-blank message of an error object, else `fallback`. */
export function updateErrorText(value: unknown, fallback: string): string {
  if (typeof value === "string") return value.trim() !== "" ? value : fallback;
  if (typeof value === "object" && value !== null) {
    const message = (value as { message?: unknown }).message;
    if (typeof message === "string" && message.trim() !== "") return message;
  }
  return fallback;
}

/** Sizes on the update card: "" for none, KiB (at least 1) below a MiB, else MiB with one decimal. */
export function formatUpdateBytes(bytes: number | null | undefined): string {
  if (!bytes || bytes <= 0) return "";
  if (bytes < 1_048_576) return `${Math.max(1, Math.round(bytes / 1024))} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

/** The percentage of `received` of `total`, whole and at most 100; 0 without a total. */
export function downloadPercent(received: number, total: number | null): number {
  if (total === null || total <= 0) return 0;
  return Math.min(100, Math.round((received / total) * 100));
}

function isManifest(value: unknown): value is LauncherUpdateManifest {
  if (typeof value !== "object" || value === null) return false;
  const r = value as Record<string, unknown>;
  return ["version", "name", "description", "publishedAt", "url", "sha256", "signature"].every(
    (k) => typeof r[k] === "string",
  );
}

export function useLauncherUpdateController(): LauncherUpdateController {
  const [state, setState] = useState<LauncherUpdateState>(INITIAL_UPDATE_STATE);
  const automatic = useLauncherSettings((s) => s.automaticUpdateChecks);
  const live = useRef(true);
  const manifest = useRef<LauncherUpdateManifest | null>(null);
  const checking = useRef(false);
  const status = useRef<UpdateStatus>("idle");
  // Set while the error shown is the previous update's failure: a silent
  // check must not replace it before the user has seen it (a manual check
  // does).
  const resultShown = useRef(false);

  const update = useCallback((patch: Partial<LauncherUpdateState>) => {
    if (!live.current) return;
    if (patch.status) status.current = patch.status;
    setState((s) => ({ ...s, ...patch }));
  }, []);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const checkForUpdates = useCallback(
    async (manual = true) => {
      if (checking.current || status.current === "downloading" || status.current === "installing") return;
      checking.current = true;
      if (manual) resultShown.current = false;
      // What a silent check may show while the previous update's failure is up.
      const shown = (patch: Partial<LauncherUpdateState>): Partial<LauncherUpdateState> => {
        if (!resultShown.current) return patch;
        const { status: _status, error: _error, ...rest } = patch;
        return rest;
      };
      try {
        update(shown(manual ? { status: "checking", error: null } : { error: null }));
        const currentVersion = isDesktopApp() ? await appVersion() : BUILT_IN_VERSION;
        update({ currentVersion });
        if (!isDesktopApp()) {
          update({ status: "up-to-date" });
          return;
        }
        try {
          const answer = await invokeCommand("check_launcher_update");
          if (!live.current) return;
          if (isManifest(answer)) {
            manifest.current = answer;
            update(shown({
              status: "available",
              availableUpdate: {
                currentVersion,
                version: answer.version,
                name: answer.name,
                description: answer.description,
                publishedAt: answer.publishedAt,
              },
            }));
          } else {
            manifest.current = null;
            update(shown({ status: "up-to-date", availableUpdate: null }));
          }
        } catch (e) {
          update(shown({ status: "error", error: updateErrorText(e, CHECK_FALLBACK) }));
        }
      } catch (e) {
        update(shown({ status: "error", error: updateErrorText(e, CHECK_FALLBACK) }));
      } finally {
        checking.current = false;
      }
    },
    [update],
  );

  const installUpdate = useCallback(async () => {
    const stored = manifest.current;
    if (!stored) {
      update({ status: "error", error: NO_UPDATE_TEXT });
      return;
    }
    resultShown.current = false;
    update({ status: "downloading", error: null, progress: 0, downloadedBytes: 0, totalBytes: null });
    let total: number | null = null;
    let received = 0;
    const channel = createChannel<UpdateDownloadEvent>((message) => {
      if (message.event === "Started") {
        total = typeof message.data?.contentLength === "number" ? message.data.contentLength : null;
        update({ totalBytes: total });
      } else if (message.event === "Progress") {
        received += message.data?.chunkLength ?? 0;
        const patch: Partial<LauncherUpdateState> = { downloadedBytes: received };
        if (total !== null && total > 0) patch.progress = downloadPercent(received, total);
        update(patch);
      } else {
        update({ progress: 100, status: "installing" });
      }
    });
    try {
      const installerPath = await invokeCommand("download_launcher_update", {
        update: { ...stored },
        onEvent: channel,
      });
      update({ progress: 100, status: "installing" });
      await invokeCommand("install_launcher_update", { installerPath });
      // The application is closing; the new launcher reports the outcome.
    } catch (e) {
      update({ status: "error", error: updateErrorText(e, INSTALL_FALLBACK) });
    }
  }, [update]);

  const openManualDownload = useCallback(async () => {
    try {
      if (isDesktopApp()) await invokeCommand("open_launcher_downloads");
      else window.open(RELEASE_PAGE, "_blank", "noopener,noreferrer");
    } catch (e) {
      update({ status: "error", error: updateErrorText(e, DOWNLOAD_PAGE_FALLBACK) });
    }
  }, [update]);

  // The previous update's result, once per controller.
  useEffect(() => {
    if (!isDesktopApp()) return;
    invokeCommand("take_launcher_update_result").then(
      (result) => {
        if (!result) return;
        if (result.success) {
          update({ status: "up-to-date", error: null });
        } else {
          resultShown.current = true;
          update({ status: "error", error: result.message });
        }
      },
      () => undefined,
    );
  }, [update]);

  // Automatic checks: at once, every 15 minutes and whenever the window
  // shows again; with them off only the version is read.
  useEffect(() => {
    if (!automatic) {
      if (isDesktopApp())
        appVersion().then(
          (currentVersion) => update({ currentVersion }),
          () => undefined,
        );
      return;
    }
    void checkForUpdates(false);
    const timer = window.setInterval(() => void checkForUpdates(false), AUTOMATIC_CHECK_INTERVAL_MS);
    const onVisible = () => {
      if (document.visibilityState === "visible") void checkForUpdates(false);
    };
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.clearInterval(timer);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [automatic, checkForUpdates, update]);

  return { ...state, checkForUpdates, installUpdate, openManualDownload };
}
