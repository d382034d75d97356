// `SocialNotificationWatcher`: while a Kelvo account is signed in and both
// activity and social notifications are on, it polls the friends snapshot
// and the recent messages every 12 seconds and turns new friend requests
// and messages into notifications. Any change of those, and every new
// account record, restarts it; a failing poll is skipped without a trace.

import { useEffect } from "react";

import { startPolling } from "../../foundation/polling";
import { useLauncherSettings } from "../../settings/settings";
import { useAppMembers, useAppStore } from "../../shell/AppStore";
import { loadRecentMessages } from "../chat/chat";
import { loadFriendsSnapshot } from "../friends/friends";
import { messageStep, readSeen, requestStep, SEEN_MESSAGES_KEY, SEEN_REQUESTS_KEY, WATCH_INTERVAL_MS, writeSeen } from "./watcher";

export function SocialNotificationWatcher() {
  const account = useAppStore((s) => s.kelvoAccount);
  const { pushNotification } = useAppMembers("pushNotification");
  const enabled = useLauncherSettings((s) => s.activityNotifications && s.socialNotifications);

  useEffect(() => {
    if (!account || !enabled) return undefined;
    let live = true;
    let firstPoll = true;
    const round = async () => {
      const [snapshot, recent] = await Promise.all([loadFriendsSnapshot(account), loadRecentMessages(account)]);
      if (!live) return;
      const requests = requestStep(snapshot, readSeen(SEEN_REQUESTS_KEY));
      writeSeen(SEEN_REQUESTS_KEY, requests.seen);
      const messages = messageStep(recent, readSeen(SEEN_MESSAGES_KEY), firstPoll);
      writeSeen(SEEN_MESSAGES_KEY, messages.seen);
      firstPoll = false;
      for (const n of [...requests.notifications, ...messages.notifications]) pushNotification(n);
    };
    const stop = startPolling(round, WATCH_INTERVAL_MS);
    return () => {
      live = false;
      stop();
    };
  }, [account, enabled, pushNotification]);

  return null;
}
