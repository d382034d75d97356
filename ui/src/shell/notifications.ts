// The stored notifications as a small store of their own: read from local
// storage once, saved whole on every change (not on load, so a broken value
// stays until the next change overwrites it).

import { readStoredText, writeStoredText } from "../foundation/storage";
import { createStore, type ReadableStore } from "../foundation/store";
import { getSettingsStore } from "../settings/settings";
import {
  addNotification,
  dismissNotification,
  type LauncherNotification,
  markAllNotificationsRead,
  markNotificationRead,
  type NotificationInput,
  NOTIFICATIONS_STORAGE_KEY,
  parseStoredNotifications,
  serializeNotifications,
} from "./feedback";

export interface NotificationStore extends ReadableStore<LauncherNotification[]> {
  push(input: NotificationInput): void;
  markRead(id: string): void;
  markAllRead(): void;
  dismiss(id: string): void;
  clear(): void;
}

export function createNotificationStore(): NotificationStore {
  const store = createStore(parseStoredNotifications(readStoredText(NOTIFICATIONS_STORAGE_KEY)));
  // Storage that refuses a write keeps the list for this window only.
  store.subscribe(() => void writeStoredText(NOTIFICATIONS_STORAGE_KEY, serializeNotifications(store.get())));
  return {
    get: store.get,
    subscribe: store.subscribe,
    push(input) {
      // Read at the moment of the push: a notification raised while the
      // setting is off is lost for good.
      if (!getSettingsStore().read().activityNotifications) return;
      store.update((list) => addNotification(list, input));
    },
    markRead: (id) => store.update((list) => markNotificationRead(list, id)),
    markAllRead: () => store.update((list) => markAllNotificationsRead(list)),
    dismiss: (id) => store.update((list) => dismissNotification(list, id)),
    clear: () => store.set([]),
  };
}
