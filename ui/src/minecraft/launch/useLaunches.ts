// Launching library entries from My Modpacks and the instance manager, and
// following their games through "launch-status" while the page is shown.

import { type Dispatch, type SetStateAction, useCallback, useRef } from "react";

import { errorText } from "../../foundation/errors";
import { useBackendEvent } from "../../foundation/events";
import { useAppMembers } from "../../shell/AppStore";
import { startDownloadEntry } from "../../shell/feedback";
import { launchInstance } from "../commands";
import { type LibraryInstance, patchEntry } from "../library/library";
import { blockedList } from "../library/useLibrary";
import {
  checkLaunch,
  failDownload,
  followLaunchStatus,
  LAUNCH_STATUS_EVENT,
  launchDownloadEntry,
  launchDownloadId,
  launchFailed,
  launchSucceeded,
  readLaunchStatus,
} from "./launchFlow";

export interface Launches {
  /** Runs the launch flow for one entry; `scanning` says whether the manager's scan of it runs. */
  launch: (entry: LibraryInstance, options?: { scanning?: boolean }) => Promise<void>;
}

export function useLaunches(
  list: readonly LibraryInstance[],
  setList: Dispatch<SetStateAction<LibraryInstance[]>>,
): Launches {
  const store = useAppMembers("notify", "openModal", "setDownloads", "loggedIn");
  const latest = useRef(store);
  latest.current = store;
  const currentList = useRef(list);
  currentList.current = list;
  // The end of a game can reach the page before the launch command's answer
  // (a game that stops at once); the answer must then not mark it running.
  const endedSinceLaunch = useRef(new Set<string>());

  useBackendEvent(LAUNCH_STATUS_EVENT, (envelope) => {
    const event = readLaunchStatus(envelope.payload);
    if (!event) return;
    if (event.status === "exited" || event.status === "failed") endedSinceLaunch.current.add(event.instanceId);
    // The toast names the entry as the page shows it now; the status change
    // is applied to whatever the list is when React runs the update.
    const { toast } = followLaunchStatus(currentList.current, event);
    setList((l) => followLaunchStatus(l, event).list);
    if (toast) latest.current.notify(toast.title, toast.message, toast.tone);
  });

  const launch = useCallback(
    async (entry: LibraryInstance, options: { scanning?: boolean } = {}) => {
      const s = latest.current;
      const gate = checkLaunch(entry, {
        blocked: blockedList().has(entry.id),
        scanning: options.scanning === true,
        loggedIn: s.loggedIn === true,
      });
      if (gate.kind === "stop") {
        if (gate.modal) s.openModal(gate.modal);
        if (gate.toast) s.notify(gate.toast.title, gate.toast.message, gate.toast.tone);
        return;
      }
      endedSinceLaunch.current.delete(entry.id);
      setList((list) => patchEntry(list, entry.id, { status: "updating" }));
      s.setDownloads((list) => startDownloadEntry(list, launchDownloadEntry(entry.id, entry.name)));
      try {
        const result = await launchInstance(entry.id, entry.version, entry.loader);
        const ended = endedSinceLaunch.current.has(entry.id);
        const step = launchSucceeded([], entry, result.versionId);
        setList((list) =>
          ended ? patchEntry(list, entry.id, { status: "ready", lastPlayed: "Now" }) : launchSucceeded(list, entry, result.versionId).list,
        );
        latest.current.notify(step.toast.title, step.toast.message, step.toast.tone);
      } catch (error: unknown) {
        const text = errorText(error);
        const step = launchFailed([], entry, text);
        setList((list) => launchFailed(list, entry, text).list);
        latest.current.setDownloads((list) => failDownload(list, launchDownloadId(entry.id), text));
        if (step.modal) latest.current.openModal(step.modal);
        latest.current.notify(step.toast.title, step.toast.message, step.toast.tone);
      }
    },
    [setList],
  );

  return { launch };
}
