// The one application store of the window. It holds the active game and
// page, the open modal, toasts, stored notifications and the download list,
// and runs the download listener and watcher for the window's life.
//
// Screens that own more of the store (accounts, the home profile) add their
// members as slices: a hook that receives the store built so far and answers
// the members it adds or replaces, with the `AppStore` interface widened by
// declaration merging in the slice's own module:
//
//   declare module "../../shell/AppStore" { interface AppStore { signOut: () => void } }
//   export const accountSlice: StoreSlice = (store) => { ...hooks...; return { signOut } };
//
// The root passes the slices once, in a fixed order, for the window's life.

import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from "react";

import { listenWhileLive } from "../foundation/events";
import { readStoredText, writeStoredText } from "../foundation/storage";
import { getSettingsStore } from "../settings/settings";
import {
  type DownloadEntry,
  type DownloadStatus,
  type LauncherNotification,
  type ModalId,
  type NotificationInput,
  NOTIFICATIONS_STORAGE_KEY,
  type SocialTarget,
  type Toast,
  TOAST_LIFETIME_MS,
  type Tone,
  addNotification,
  addToast,
  applyDownloadProgress,
  dismissNotification as dropNotification,
  makeToastId,
  markAllNotificationsRead as markAllRead,
  markNotificationRead as markRead,
  parseStoredNotifications,
  readDownloadProgress,
  removeToast,
  serializeNotifications,
  watchDownloadStatuses,
} from "./feedback";
import {
  ACTIVE_GAME_STORAGE_KEY,
  type GameKey,
  type PageId,
  REFUSED_GAMES,
  parseStoredActiveGame,
} from "./games";

/** The members the store itself provides. */
export interface CoreAppStore {
  activeGame: GameKey;
  setActiveGame: (game: GameKey) => void;
  page: PageId;
  setPage: (page: PageId) => void;

  modal: ModalId | null;
  openModal: (id: ModalId) => void;
  closeModal: () => void;
  socialTarget: SocialTarget;
  openSocials: (tab?: string, friendshipId?: string) => void;

  toasts: Toast[];
  notify: (title: string, message: string, tone?: Tone) => number;
  dismissToast: (id: number) => void;

  notifications: LauncherNotification[];
  pushNotification: (notification: NotificationInput) => void;
  markNotificationRead: (id: string) => void;
  markAllNotificationsRead: () => void;
  dismissNotification: (id: string) => void;
  clearNotifications: () => void;

  downloads: DownloadEntry[];
  setDownloads: (update: (list: DownloadEntry[]) => DownloadEntry[]) => void;
}

/**
 * The whole store: the core members and, by declaration merging, those of
 * the slices (which the core itself does not provide).
 */
export interface AppStore extends CoreAppStore {}

/** A hook adding members to the store; called on every render of the provider. */
export type StoreSlice = (store: AppStore) => Partial<AppStore>;

const AppStoreContext = createContext<AppStore | null>(null);

const NO_SLICES: readonly StoreSlice[] = [];

/** Wraps the whole UI once; every screen reads it through `useAppStore`. */
export function AppStoreProvider({ children, slices = NO_SLICES }: { children: ReactNode; slices?: readonly StoreSlice[] }) {
  const [activeGame, setActiveGameState] = useState<GameKey>(() =>
    parseStoredActiveGame(readStoredText(ACTIVE_GAME_STORAGE_KEY)),
  );
  const [page, setPage] = useState<PageId>("home");
  const [modal, setModal] = useState<ModalId | null>(null);
  const [socialTarget, setSocialTarget] = useState<SocialTarget>({ tab: "friends" });
  const [toasts, setToasts] = useState<Toast[]>([]);
  const [notifications, setNotifications] = useState<LauncherNotification[]>(() =>
    parseStoredNotifications(readStoredText(NOTIFICATIONS_STORAGE_KEY)),
  );
  const [downloads, setDownloadList] = useState<DownloadEntry[]>([]);

  const setActiveGame = useCallback((game: GameKey) => {
    if (REFUSED_GAMES.has(game)) return;
    setActiveGameState(game);
    writeStoredText(ACTIVE_GAME_STORAGE_KEY, game);
    // Choosing the active game again still returns to its home page.
    setPage("home");
  }, []);

  const openModal = useCallback((id: ModalId) => setModal(id), []);
  const closeModal = useCallback(() => setModal(null), []);
  const openSocials = useCallback((tab = "friends", friendshipId?: string) => {
    setSocialTarget(friendshipId === undefined ? { tab } : { tab, friendshipId });
    setModal("socials");
  }, []);

  // Each toast leaves 4,200 ms after it came, whatever follows it.
  const toastTimers = useRef(new Map<number, ReturnType<typeof setTimeout>>());
  const dismissToast = useCallback((id: number) => {
    const timer = toastTimers.current.get(id);
    if (timer !== undefined) clearTimeout(timer);
    toastTimers.current.delete(id);
    setToasts((list) => removeToast(list, id));
  }, []);
  const notify = useCallback(
    (title: string, message: string, tone: Tone = "info") => {
      let id = makeToastId();
      while (toastTimers.current.has(id)) id += 1;
      setToasts((list) => addToast(list, { id, title, message, tone }));
      toastTimers.current.set(
        id,
        setTimeout(() => dismissToast(id), TOAST_LIFETIME_MS),
      );
      return id;
    },
    [dismissToast],
  );
  useEffect(() => {
    const timers = toastTimers.current;
    return () => {
      for (const timer of timers.values()) clearTimeout(timer);
      timers.clear();
    };
  }, []);

  const pushNotification = useCallback((input: NotificationInput) => {
    // Read at the moment of the push: a notification raised while the
    // setting is off is lost for good.
    if (!getSettingsStore().read().activityNotifications) return;
    setNotifications((list) => addNotification(list, input));
  }, []);
  const markNotificationRead = useCallback((id: string) => setNotifications((list) => markRead(list, id)), []);
  const markAllNotificationsRead = useCallback(() => setNotifications((list) => markAllRead(list)), []);
  const dismissNotification = useCallback((id: string) => setNotifications((list) => dropNotification(list, id)), []);
  const clearNotifications = useCallback(() => setNotifications([]), []);

  // Saved whole on every change (not on load, so a broken value stays until
  // the next change overwrites it).
  const loadedNotifications = useRef(notifications);
  useEffect(() => {
    if (notifications === loadedNotifications.current) return;
    // Storage that refuses a write keeps the list for this window only.
    writeStoredText(NOTIFICATIONS_STORAGE_KEY, serializeNotifications(notifications));
  }, [notifications]);

  const setDownloads = useCallback(
    (update: (list: DownloadEntry[]) => DownloadEntry[]) => setDownloadList((list) => update(list)),
    [],
  );

  // The download list follows "download-progress" for the window's life
  // (inside the desktop app only; the pattern registers nothing elsewhere).
  useEffect(
    () =>
      listenWhileLive<unknown>("download-progress", (event) => {
        const progress = readDownloadProgress(event.payload);
        if (progress) setDownloadList((list) => applyDownloadProgress(list, progress));
      }),
    [],
  );

  // The watcher turns an entry's change to complete or failed into one
  // lasting notification.
  const seenStatuses = useRef(new Map<string, DownloadStatus>());
  useEffect(() => {
    const step = watchDownloadStatuses(seenStatuses.current, downloads);
    seenStatuses.current = step.next;
    for (const n of step.notifications) pushNotification(n);
  }, [downloads, pushNotification]);

  const core = useMemo<CoreAppStore>(
    () => ({
      activeGame,
      setActiveGame,
      page,
      setPage,
      modal,
      openModal,
      closeModal,
      socialTarget,
      openSocials,
      toasts,
      notify,
      dismissToast,
      notifications,
      pushNotification,
      markNotificationRead,
      markAllNotificationsRead,
      dismissNotification,
      clearNotifications,
      downloads,
      setDownloads,
    }),
    [
      activeGame,
      setActiveGame,
      page,
      modal,
      openModal,
      closeModal,
      socialTarget,
      openSocials,
      toasts,
      notify,
      dismissToast,
      notifications,
      pushNotification,
      markNotificationRead,
      markAllNotificationsRead,
      dismissNotification,
      clearNotifications,
      downloads,
      setDownloads,
    ],
  );

  // The slice list never changes while the window lives, so the hooks inside
  // the slices run in the same order on every render.
  const [fixedSlices] = useState(slices);
  // The slices' members are there once every slice has run.
  let value = core as AppStore;
  for (const slice of fixedSlices) value = { ...value, ...slice(value) };

  return <AppStoreContext.Provider value={value}>{children}</AppStoreContext.Provider>;
}

/** The store; a screen rendered outside the provider fails loudly. */
export function useAppStore(): AppStore {
  const store = useContext(AppStoreContext);
  if (store === null) throw new Error("useAppStore must be used inside AppStoreProvider");
  return store;
}
