// The window's half of Discord presence. The back end keeps the options in
// memory only and starts with presence off; the window owns the stored
// options (`discordPresence`, `discordShareModpackName`), pushes them at
// every start and after every change, and reads the service's status for
// the settings page.

import { useEffect, useState } from "react";

import type { DiscordPresenceStatus } from "../foundation/commands";
import { invokeCommand, isDesktopApp } from "../foundation/desktop";
import { installedLauncherText } from "../foundation/host";
import { useLauncherSettings } from "./settings";

export type { DiscordPresenceStatus } from "../foundation/commands";

export const PRESENCE_STATUS_INTERVAL_MS = 5_000;

/** Before the first answer on the settings page. */
export const WAITING_STATUS: Readonly<DiscordPresenceStatus> = Object.freeze({
  state: "waiting",
  message: "Checking Discord connection\u2026",
});
/** The page is not running inside the desktop app (no back end to name the host). */
export const UNSUPPORTED_STATUS: Readonly<DiscordPresenceStatus> = Object.freeze({
  state: "unsupported",
  message: installedLauncherText(),
});
/** `get_discord_presence_status` failed. */
export const UNAVAILABLE_STATUS: Readonly<DiscordPresenceStatus> = Object.freeze({
  state: "reconnecting",
  message: "Discord status is unavailable. Game launching is unaffected.",
});

function isStatus(value: unknown): value is DiscordPresenceStatus {
  if (typeof value !== "object" || value === null) return false;
  const record = value as Record<string, unknown>;
  return typeof record.state === "string" && typeof record.message === "string";
}

/** Inside the desktop app pushes both options and waits; outside does nothing. */
export async function pushDiscordPresenceSettings(enabled: boolean, shareModpackName: boolean): Promise<void> {
  if (!isDesktopApp()) return;
  await invokeCommand("configure_discord_presence", { enabled, shareModpackName });
}

/**
 * The service's status; outside the desktop app the "unsupported" record
 * without calling anything. An answer of another shape counts as a failure.
 */
export async function readDiscordPresenceStatus(): Promise<DiscordPresenceStatus> {
  if (!isDesktopApp()) return { ...UNSUPPORTED_STATUS };
  const answer: unknown = await invokeCommand("get_discord_presence_status");
  if (!isStatus(answer)) throw new Error("The Discord presence status could not be read.");
  return { state: answer.state, message: answer.message };
}

/**
 * The status record of the settings page: "waiting" until the first answer,
 * then read at once and every 5 s; a failed read shows the "reconnecting"
 * record. A change of either option starts the reading over (the status
 * shown stays until the new answer); answers after unmount, or of the
 * reading before a change, are dropped. Reads are not serialised: a later
 * answer overwrites an earlier one.
 */
export function useDiscordPresenceStatus(): DiscordPresenceStatus {
  const enabled = useLauncherSettings((s) => s.discordPresence);
  const share = useLauncherSettings((s) => s.discordShareModpackName);
  const [status, setStatus] = useState<DiscordPresenceStatus>(WAITING_STATUS);
  useEffect(() => {
    let live = true;
    const read = () => {
      readDiscordPresenceStatus().then(
        (answer) => {
          if (live) setStatus(answer);
        },
        () => {
          if (live) setStatus(UNAVAILABLE_STATUS);
        },
      );
    };
    read();
    const timer = setInterval(read, PRESENCE_STATUS_INTERVAL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [enabled, share]);
  return status;
}

/**
 * Mounted once for the window's life: pushes both options when it mounts and
 * whenever either changes. A failure is swallowed; the next change pushes
 * again.
 */
export function DiscordPresenceFollower(): null {
  const enabled = useLauncherSettings((s) => s.discordPresence);
  const share = useLauncherSettings((s) => s.discordShareModpackName);
  useEffect(() => {
    pushDiscordPresenceSettings(enabled, share).catch(() => undefined);
  }, [enabled, share]);
  return null;
}
