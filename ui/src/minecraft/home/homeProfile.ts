// The home page's one fixed Minecraft profile and the news strip, as plain
// data and decisions. The profile's status lives in memory for the window's
// life and follows the game whichever page is shown.

import type { NotificationInput } from "../../shell/feedback";
import { isJavaFailure, type LaunchStatusEvent, type ToastSpec } from "../launch/launchFlow";

export type HomeStatus = "ready" | "launching" | "missing-java";

/** `HomeProfile`: the first record of the window's `instances` list. */
export interface HomeProfile {
  id: string;
  name: string;
  version: string;
  loader: string;
  status: HomeStatus;
  progress?: number;
}

export const HOME_PROFILE: Readonly<HomeProfile> = Object.freeze({
  id: "main-pack",
  name: "Minecraft 1.21.1",
  version: "1.21.1",
  loader: "Fabric",
  status: "ready",
});

export interface NewsItem {
  title: string;
  category: string;
  image: string;
}

export const NEWS_ITEMS: readonly NewsItem[] = Object.freeze([
  { title: "Kelvo Launcher 0.8.8", category: "Patch Update", image: "/placeholders/news-launcher.svg" },
  { title: "Cosmetics Update Soon", category: "Preview", image: "/placeholders/news-cosmetic.svg" },
  { title: "Community Playtests Opening", category: "Community", image: "/placeholders/news-update.svg" },
  { title: "New Worlds Coming Soon", category: "World Update", image: "/placeholders/news-update.svg" },
  { title: "Combat Features Preview", category: "Gameplay", image: "/placeholders/news-mod.svg" },
  { title: "Experimental Content Testing", category: "Experiments", image: "/placeholders/news-mod.svg" },
]);

/**
 * The status watcher's step for one event of the home profile: "preparing"
 * and "running" keep the button disabled, an end makes it ready again.
 * Events of other instances change nothing.
 */
export function homeStatusAfterEvent(profile: HomeProfile, event: LaunchStatusEvent): HomeProfile {
  if (event.instanceId !== profile.id) return profile;
  if (event.status === "preparing") {
    const { progress: _dropped, ...rest } = profile;
    return { ...rest, status: "launching" };
  }
  if (event.status === "running") return { ...profile, status: "launching" };
  // A failed monitor ends the game as surely as an exit: leaving the status
  // at "launching" would keep the button disabled for the window's life.
  if (event.status === "exited" || event.status === "failed") return { ...profile, status: "ready" };
  return profile;
}

/** What the home page tells while it is shown, for one exit of the home profile. */
export function homeExitMessages(
  profileId: string,
  event: LaunchStatusEvent,
  now: number = Date.now(),
): { toast: ToastSpec; notification: NotificationInput | null } | null {
  if (event.instanceId !== profileId || event.status !== "exited") return null;
  const abnormal = event.exitCode !== null && event.exitCode !== 0;
  return {
    toast: abnormal
      ? { title: "Minecraft stopped", message: event.detail, tone: "error" }
      : { title: "Minecraft closed", message: event.detail, tone: "info" },
    notification: abnormal
      ? {
          id: `launch-failed-${profileId}-${now}`,
          title: "Minecraft stopped unexpectedly",
          message: "The complete output is saved in the instance launch log.",
          tone: "error",
          source: "system",
        }
      : null,
  };
}

/** A failed home launch: the status it leaves and whether the Java dialog opens. */
export function homeLaunchFailure(text: string): { status: HomeStatus; javaDialog: boolean } {
  const java = isJavaFailure(text);
  return { status: java ? "missing-java" : "ready", javaDialog: java };
}
